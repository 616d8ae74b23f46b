// Where client connections come from. A Dialer opens a byte stream to a
// network address; the HTTP transport picks one per transport, so the same
// client code runs over TCP, a Unix socket or a channel of an SSH connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network "tcp" (address "host:port", IPv6 as "[::1]:80") or "unix" (a
  // socket path). The context bounds the whole dial: its deadline and its
  // cancellation end a lookup or a connect in progress.
  virtual base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) = 0;
};

struct TCPDialerOptions {
  // The longest a dial may take, lookup included; zero for no limit other
  // than the context's.
  std::chrono::nanoseconds timeout{0};
  // Sends small writes at once (TCP_NODELAY).
  bool no_delay = true;
  // TCP keep-alive probes after this much idle time and then at this
  // interval (whole seconds, at least one); zero leaves the system's
  // setting.
  std::chrono::nanoseconds keep_alive{0};
};

// A dial begun without waiting: `now` holds its end when it ended at once
// (connected, or failed); otherwise `wait` waits for it with the context
// and returns the end. A dial whose wait is never called is abandoned.
struct BegunDial {
  std::optional<base::Result<std::unique_ptr<Conn>>> now;
  std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&)> wait;
};

// Dials "tcp", "tcp4" and "tcp6" with a non-blocking connect. Names are
// resolved with getaddrinfo on a helper thread, so a cancelled or expired
// context returns at once even while the resolver is still busy; the
// addresses found are tried in order until one connects.
class TCPDialer : public Dialer {
 public:
  explicit TCPDialer(TCPDialerOptions options = {}) : options_(options) {}
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                           std::string_view address) override;
  // Begins Dial without waiting: a literal address is connected to at
  // once, and a connection complete when connect returns (a local
  // listener's, most often) or refused by then is the dial's end; the rest
  // (a name to look up, a connect in progress) is left to the wait. The
  // options' timeout counts from the wait's start.
  BegunDial Begin(std::string_view network, std::string_view address);

 private:
  TCPDialerOptions options_;
};

// Dials "unix": address is the path of a stream socket.
class UnixDialer : public Dialer {
 public:
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                           std::string_view address) override;
};

// A Dialer made of a function, for adapters and tests.
class DialerFunc : public Dialer {
 public:
  using Func = std::function<base::Result<std::unique_ptr<Conn>>(
      const base::Context&, std::string_view, std::string_view)>;
  explicit DialerFunc(Func f) : f_(std::move(f)) {}
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                           std::string_view address) override {
    return f_(ctx, network, address);
  }

 private:
  Func f_;
};

// TCPDialer with default options and a timeout.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view address,
                                            std::chrono::nanoseconds timeout = {});

}  // namespace tolv::web
