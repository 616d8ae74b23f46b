// The client of the browser controller in the guest, the one gateway through
// which the service reaches the guest's browser: HTTP/1.1 to
// http://127.0.0.1:18500<path> over connections its dialer opens (for a
// virtual machine each one an `ssh -W 127.0.0.1:18500` child, see
// ssh_transport.h; for a container a TCP connection to its browser
// address). Idle connections are kept 30 s, at most 4; a redirect is
// refused; no proxy, no TLS. Every request carries the controller's token
// as a bearer credential; the token never appears in an error text or a
// log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::web {
class Body;
class Client;
class Conn;
class ResponseBody;
class Transport;
struct ClientResponse;
}  // namespace tolv::web

namespace tolv::browser::browser {

// Where the controller listens inside the guest.
inline constexpr std::string_view kControllerAddress = "127.0.0.1:18500";
// The limit of the health and home page requests.
inline constexpr std::chrono::seconds kControlTimeout{5};
// The largest reply Request reads.
inline constexpr size_t kMaxControllerReply = size_t{1} << 20;

// "环境尚未就绪": the guest is not attached or the container is not ready
// (answered 409).
const base::Error& ErrNotReady();
// "环境正在执行其他操作": the environment operation lock is held (409).
const base::Error& ErrOperationBusy();
// "redirect refused": the cause of a call whose reply was a redirect.
const base::Error& ErrRedirectRefused();

// The time-out and the user-facing operation name of a request, by the
// whole path (query included).
std::chrono::seconds RequestTimeout(std::string_view path);
std::string_view OperationName(std::string_view path);
// The user text of a controller "error" text that has one of its own.
std::optional<std::string_view> ControllerMessage(std::string_view error);

// The process of one new connection: the SSH client's forwarding to the
// controller address (`ssh -W 127.0.0.1:18500 <target>`), or the failure
// to build it (no running guest).
using TunnelCommand = std::function<base::Result<proc::Command>()>;

// Opens one connection to the controller: dial bounds the dial, life is the
// client's lifetime (a process behind the connection hangs on it).
using ControllerDial = std::function<base::Result<std::unique_ptr<web::Conn>>(
    const base::Context& dial, const base::Context& life)>;

// Dials through `ssh -W`: each connection is a child made by tunnel.
ControllerDial SSHControllerDial(TunnelCommand tunnel);
// Dials a TCP address within 3 s; address gives it per dial, or fails (a
// container that is not ready gives ErrNotReady()).
ControllerDial TCPControllerDial(std::function<base::Result<std::string>()> address);

// A failed controller request: its text is the wrapped text, and it
// unwraps to the wrapped error.
class BrowserControlError : public base::ErrorNode {
 public:
  explicit BrowserControlError(base::Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  std::vector<base::Error> causes() const override { return {cause_}; }

 private:
  base::Error cause_;
};
base::Error WrapBrowserControl(const base::Error& cause);

// A reply of Open; its body must be closed (closing it releases the call).
struct ControllerReply {
  int status = 0;
  int64_t content_length = -1;
  std::string content_type;
  std::unique_ptr<web::ResponseBody> body;
  // The reply's other header fields, as (name, value) in order.
  std::vector<std::pair<std::string, std::string>> headers;
  ControllerReply();
  ControllerReply(ControllerReply&&) noexcept;
  ControllerReply& operator=(ControllerReply&&) noexcept;
  ~ControllerReply();
};

// The client. Safe for concurrent use; its pool lock is its own.
class GuestAPI {
 public:
  // life: the client's lifetime ends when life ends or Close is called.
  GuestAPI(ControllerDial dial, const base::Context& life);
  // A client over `ssh -W` children made by tunnel, living until Close.
  explicit GuestAPI(TunnelCommand tunnel);
  ~GuestAPI();
  GuestAPI(const GuestAPI&) = delete;
  GuestAPI& operator=(const GuestAPI&) = delete;

  // One streaming call: a body (with its content type; length -1 sends it
  // chunked) or none; a time-out of zero means none. Any status is a
  // reply; only transport failures are errors, and they are not worded.
  base::Result<ControllerReply> Open(const base::Context& ctx, const std::string& token,
                                     std::string_view method, std::string_view path,
                                     std::string_view content_type,
                                     std::shared_ptr<web::Body> body, int64_t content_length,
                                     std::chrono::nanoseconds timeout);
  // One JSON call (a body is sent as application/json, even an empty one):
  // the bytes of a 200 reply (at most 1 MiB), else an error whose text is
  // complete for the user and begins with the operation's name.
  base::Result<std::string> Request(const base::Context& ctx, const std::string& token,
                                    std::string_view method, std::string_view path,
                                    std::optional<std::string> body = std::nullopt);
  // The open event stream of GET /events; the caller reads and closes it.
  base::Result<std::unique_ptr<web::ResponseBody>> Events(const base::Context& ctx,
                                                          const std::string& token);
  // Closes the pooled idle connections (their processes end).
  void CloseIdleConnections();
  // Ends the client: calls in flight fail, later calls fail at once
  // without dialling.
  void Close();
  // The connections opened so far.
  uint64_t Dials() const;

 private:
  base::Context life_;
  base::CancelFunc cancel_;
  std::shared_ptr<web::Transport> transport_;
  std::unique_ptr<web::Client> client_;
};

// GET /health within kControlTimeout; a failure is a BrowserControlError.
base::Error CheckHealth(GuestAPI& api, const base::Context& ctx, const std::string& token);
// POST /homepage {"url": url} within the home page's time-out.
base::Error SetBrowserHome(GuestAPI& api, const base::Context& ctx, const std::string& token,
                           const std::string& url);

}  // namespace tolv::browser::browser
