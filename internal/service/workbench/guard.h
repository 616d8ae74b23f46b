// The request guard: the one handler every HTTP request of the workbench
// service passes before any route runs. It refuses foreign hosts and origins,
// stamps the security headers, checks the session cookie on the API, offers
// requests to the remote gateway, runs the rest as activities of the service
// behind the workbench account lock and the storage gate, and logs failed
// replies and handler faults (a limited number a minute for each status and
// route, see LogLimiter).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/splice.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The workbench account as the guard sees it: the lock of a full-mode
// service's configuration directory (internal/accounts/workbenchaccount/service_account.h).
using accounts::workbenchaccount::AccountLock;

// What the guard asks of subsystems that live elsewhere. Every member may be
// left empty; an empty member behaves as a service without that subsystem,
// as its comment says. Filled at start-up, before the HTTP server serves.
struct GuardHooks {
  // Plugin views: the remote plugin-view route (true when it answered), then
  // the local plugin-view server. Both empty: 404 "404 page not found".
  std::function<bool(web::ResponseWriter&, web::Request&)> route_remote_plugin_view;
  web::HandlerFunc serve_plugin_view;

  // The workbench account. Null: no account object, so every locked path
  // answers 423 "Tolv 已锁定，请先登录" with X-Tolv-Recovery "account-missing".
  std::shared_ptr<AccountLock> account;
  // The room context of the paired phone a request comes from. Empty: no
  // phone is ever paired.
  std::function<std::optional<base::Context>(const web::Request&)> paired_phone_room;
  // An agent's read of status or job progress while the account is locked;
  // true when it answered. Empty: never answers.
  std::function<bool(web::ResponseWriter&, web::Request&)> locked_agent_read;

  // Loads the guest installation record of the configuration directory (full
  // mode); an absent record is no failure. Empty: always absent.
  std::function<base::Error(const std::string& profile)> load_installation;

  // The host command line's proof of the controller token. Empty: every
  // request of the host command line is refused.
  std::function<std::string(const std::string& token)> host_cli_proof;

  // Requests that stay allowed during storage recovery, and the storage
  // readiness check (its error text is the 409 reply). Empty: storage ready.
  std::function<bool(const web::Request&)> storage_recovery_route;
  std::function<base::Error()> require_storage_ready;
};

// The request guard around the route table. The Server must outlive the
// returned handler; its guard_hooks are read for every request.
web::HandlerFunc Guard(Server& s, web::HandlerFunc routes);

// The context key under which a request admitted while the account is open
// carries the account's unlocked period (a base::Context).
const void* AccountEpochKey();

// Interrupts the request's connection when the request context ends before
// the route returns. Returns the function that stops the watch; it waits for
// a running interruption to finish.
std::function<void()> InterruptHTTPOnCancel(web::ResponseWriter& w, web::Request& r);

// The content-security policy of a service origin (host the origin's
// host-and-port) with these embedding origins.
std::string ContentSecurityPolicy(std::string_view origin, std::string_view host,
                                  const std::vector<std::string>& embed_origins);

// The parts of a service origin the guard needs.
struct OriginParts {
  std::string host;  // host and port, as written ("127.0.0.1:17777")
  std::string port;  // the port's digits; empty when the origin has none
};
// Parses an absolute origin URL ("http://host:port"); nullopt when it does
// not parse (no scheme, no "//" authority, a port that is not a number,
// control characters).
std::optional<OriginParts> ParseOrigin(std::string_view origin);

// A reply writer that remembers the first status written (200 when the body
// is written first; 0 while nothing is). Flushing, writing from a pipe and
// taking over the connection pass through to the wrapped writer, so streams and WebSocket
// upgrades work behind it.
class DiagnosticResponse : public web::ResponseWriter, public web::PipeWriter {
 public:
  explicit DiagnosticResponse(web::ResponseWriter& inner) : inner_(inner) {}

  web::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Error Flush() override { return inner_.Flush(); }
  base::Result<size_t> WriteFromPipe(web::SplicePipe& pipe) override {
    auto* inner = dynamic_cast<web::PipeWriter*>(&inner_);
    if (inner == nullptr) return base::Fail(web::ErrNotSupported());
    if (status_ == 0) status_ = 200;
    return inner->WriteFromPipe(pipe);
  }
  base::Result<std::unique_ptr<web::Conn>> Hijack() override { return inner_.Hijack(); }
  base::Error Interrupt() override { return inner_.Interrupt(); }

  int status() const { return status_; }
  web::ResponseWriter& Unwrap() { return inner_; }

 private:
  web::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace tolv::service::workbench
