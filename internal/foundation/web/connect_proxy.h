// The client side of an HTTP CONNECT tunnel over an already open connection
// to the proxy (plain TCP, or TLS to an https proxy): the request, the
// proxy's answer and the bytes the proxy sent right behind it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

struct ConnectRequest {
  // The tunnel's target, "host:port" ("[v6]:port"); it is both the request
  // target and the Host field.
  std::string target;
  // Basic Proxy-Authorization with user ":" password when set.
  bool has_user = false;
  std::string user;
  std::string password;
};

// The proxy answered with a status other than 200:
// "proxy CONNECT rejected with HTTP <status>".
class ConnectStatusError : public base::ErrorNode {
 public:
  explicit ConnectStatusError(int status) : status_(status) {}
  std::string message() const override;
  int status() const { return status_; }

 private:
  int status_;
};

// Reading the proxy's answer failed (the cause says how: a time-out, the
// connection closed, an answer that is no HTTP):
// "read proxy CONNECT response: <cause>".
class ConnectResponseError : public base::ErrorNode {
 public:
  explicit ConnectResponseError(base::Error cause) : cause_(std::move(cause)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override { return {cause_}; }

 private:
  base::Error cause_;
};

// Closes a connection when a context ends, until Release. Release waits
// for a close that is under way, so the connection may be destroyed right
// after it.
class CloseWhenDone {
 public:
  CloseWhenDone(const base::Context& ctx, Conn* conn);
  ~CloseWhenDone() { Release(); }
  CloseWhenDone(const CloseWhenDone&) = delete;
  CloseWhenDone& operator=(const CloseWhenDone&) = delete;
  // True when the context had not closed the connection.
  bool Release();

 private:
  std::function<bool()> stop_;
  bool released_ = false;
  bool kept_ = true;
};

// The context's error when err came from its end: the context is done, or
// its deadline has passed and err is a time-out (a connection deadline set
// from it fires first); empty otherwise.
base::Error EndedBy(const base::Context& ctx, const base::Error& err);

// Sends CONNECT over conn and reads the answer through a 4096-byte buffer.
// The context's deadline is set on conn for the exchange and cleared after
// it; its cancellation closes conn. On 200 the result is the tunnel: conn
// itself, or, when bytes arrived behind the answer, conn with those bytes
// served first. On any failure conn is closed.
base::Result<std::unique_ptr<Conn>> ConnectTunnel(const base::Context& ctx,
                                                  std::unique_ptr<Conn> conn,
                                                  const ConnectRequest& req);

// A connection whose first reads return prefix; everything else goes to the
// wrapped connection.
std::unique_ptr<Conn> NewBufferedConn(std::unique_ptr<Conn> conn, std::string prefix);
// The wrapped connection of a NewBufferedConn; nullptr for any other.
Conn* BufferedConnInner(Conn& c);

}  // namespace tolv::web
