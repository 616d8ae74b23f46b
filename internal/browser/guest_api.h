// The client of the browser controller in the guest: each connection is a
// process (`ssh -W 127.0.0.1:18500` through the guest link) whose pipes
// carry one HTTP/1.1 connection. Idle connections are kept 30 s, at most 4;
// a redirect is refused. Every request carries the controller's token as a
// bearer credential; the token never appears in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proc/proc.h"

namespace tolv::web {
class Client;
class Transport;
}  // namespace tolv::web

namespace tolv::browser {

// Where the controller listens inside the guest.
inline constexpr std::string_view kControllerAddress = "127.0.0.1:18500";
// The limit of the health and home page requests.
inline constexpr std::chrono::seconds kControlTimeout{5};

// The process of one new connection: the SSH client's forwarding to the
// controller address (`ssh -W 127.0.0.1:18500 <target>`), or the failure
// to build it (no running guest).
using TunnelCommand = std::function<base::Result<proc::Command>()>;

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

class GuestAPI {
 public:
  explicit GuestAPI(TunnelCommand tunnel);
  ~GuestAPI();
  GuestAPI(const GuestAPI&) = delete;
  GuestAPI& operator=(const GuestAPI&) = delete;

  // One request (body: a JSON text, or empty for none): the reply's body
  // for a 2xx status, else an error naming the path and the status.
  base::Result<std::string> Request(const base::Context& ctx, const std::string& token,
                                    std::string_view method, std::string_view path,
                                    std::string body = {});
  // Closes the pooled connections (their processes end).
  void CloseIdleConnections();
  // The connections opened so far.
  uint64_t Dials() const;

 private:
  std::shared_ptr<web::Transport> transport_;
  std::unique_ptr<web::Client> client_;
};

// GET /health within kControlTimeout; a failure is a BrowserControlError.
base::Error CheckHealth(GuestAPI& api, const base::Context& ctx, const std::string& token);
// POST /homepage {"url": url} within kControlTimeout.
base::Error SetBrowserHome(GuestAPI& api, const base::Context& ctx, const std::string& token,
                           const std::string& url);

}  // namespace tolv::browser
