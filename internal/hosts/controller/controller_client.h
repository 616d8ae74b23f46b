// The client of the running workbench service of a configuration directory
// (the controller), used by every command that talks to one.
//
// A controller publishes itself in control.json and holds control.lock for
// its whole life. OpenController reads and checks the record and binds a
// client to the service's loopback origin; ConnectController also proves the
// controller token at POST /api/launch and checks the launch entry and the
// service's identity. Requests carry the service's own Origin, a JSON
// Content-Type and, when set, the connection id; refusals become one-line
// texts. Nothing here ever terminates a process, removes a control file or
// breaks a lock: every path that cannot prove a service idle or gone ends
// with a message and leaves it running.
//
// The controller token, session cookies and launch tickets travel only in
// request bodies and the client's own cookie jar; no error text of this file
// carries them.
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
#include "internal/hosts/controller/control_files.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"

namespace tolv::hosts::remote {
struct ClientContext;
}  // namespace tolv::hosts::remote

namespace tolv::hosts::controller {

// "control service is unavailable": no controller runs, or the one holding
// control.lock does not answer yet. Callers test for it with base::Is and
// take it as a signal to start one or to wait.
const base::Error& ErrControllerUnavailable();
// "本机后台尚未退出或仍未响应，请稍后重试": a readiness wait ran out while a
// process held control.lock without answering.
const base::Error& ErrControllerNotReady();
// "后台记录无效，请保留现有环境并检查私有配置。"
const base::Error& ErrControlRecordInvalid();
// "redirect refused": the client follows no redirect of the service.
const base::Error& ErrRedirectRefused();
// "后台返回了无效入口，未连接旧工作台。": a launch URL that is not on the
// service's origin or carries no ticket.
const base::Error& ErrInvalidLaunchEntry();
// "后台响应无效，未继续更新。": a 200 reply that does not decode.
const base::Error& ErrInvalidReply();

// The overall time-out of a controller client's requests.
inline constexpr auto kControllerRequestTimeout = std::chrono::seconds(5);
// The largest reply decoded into a reply target, and the part of a refusal
// read for its text.
inline constexpr size_t kControllerReplyLimit = 262'144;
inline constexpr size_t kRefusalReadLimit = 512;

// The longer time-out of a path, or zero for the client's own.
std::chrono::nanoseconds ControllerPathTimeout(std::string_view path);

// One client per command invocation, owned by its creator and used by one
// task at a time. Destroying it closes its idle connections.
class ControllerClient {
 public:
  ControllerClient(std::string profile, std::string origin, ControlFile record);
  ~ControllerClient();
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;

  // The configuration directory (the folder holding control.json).
  std::string profile;
  // "http://localhost:<port>" or "http://127.0.0.1:<port>".
  std::string origin;
  // Sent as X-Tolv-Connection when not empty.
  std::string connection_id;
  // The control record as read.
  ControlFile record;
  // The launch reply; empty until ConnectController fills it.
  LaunchResponse launch;

  // How WaitForExit polls control.lock: `exit_tries` attempts, `exit_step`
  // apart (about 10 s by default).
  int exit_tries = 100;
  std::chrono::milliseconds exit_step{100};

  web::Client& http() { return *client_; }
  web::CookieJar& jar() { return *jar_; }
  // The same jar, for a session that outlives this client.
  std::shared_ptr<web::CookieJar> shared_jar() const { return jar_; }
  // A client sharing this one's transport and cookies with another overall
  // time-out.
  web::Client WithTimeout(std::chrono::nanoseconds timeout) const;
  // Closes the connections waiting in the pool.
  void CloseIdle();

 private:
  std::shared_ptr<web::Transport> transport_;
  std::shared_ptr<web::MemoryCookieJar> jar_;
  std::unique_ptr<web::Client> client_;
};

using ControllerClientPtr = std::unique_ptr<ControllerClient>;

// Reads control.json of the configuration directory and builds a client for
// it with an empty launch reply. A missing record gives
// ErrControllerUnavailable(); a record that fails the checks gives
// ErrControlRecordInvalid().
base::Result<ControllerClientPtr> OpenController(const std::string& profile);
// OpenController plus the launcher's POST /api/launch; the launch reply is
// checked and kept.
base::Result<ControllerClientPtr> ConnectController(const std::string& profile);
// Repeats ConnectController while a process holds control.lock without
// answering, every 100 ms, until ctx ends (ErrControllerNotReady()). A free
// lock gives ErrControllerUnavailable().
base::Result<ControllerClientPtr> WaitControllerReady(const base::Context& ctx,
                                                      const std::string& profile);

// ---- Requests -----------------------------------------------------------------

// A request body: the JSON encoding of a value, or none.
struct CallBody {
  std::optional<std::string> json;
  base::Error err;  // an encoding failure, returned before sending
};

inline CallBody NoBody() { return {}; }
template <class T>
CallBody JsonBody(const T& value) {
  auto text = json::Encode(value);
  if (!text) return {std::nullopt, text.error()};
  return {std::move(*text), {}};
}
// A body of bytes that already are JSON (sent unchanged).
inline CallBody RawJsonBody(std::string bytes) { return {std::move(bytes), {}}; }

// Decodes a 200 reply; empty when the reply is not read.
using ReplyDecoder = std::function<base::Error(std::string_view)>;
template <class T>
ReplyDecoder Into(T& out) {
  return [&out](std::string_view text) { return json::DecodeLenient(text, out); };
}

// A request to origin + path with the service's headers: Origin, the JSON
// content type (on every method) and X-Tolv-Connection when the client has a
// connection id. For callers that read the reply themselves.
base::Result<web::ClientRequest> NewControllerRequest(ControllerClient& c, const base::Context& ctx,
                                                      std::string_view method,
                                                      std::string_view path,
                                                      const std::optional<std::string>& json = {});

// The outcome of a request that reached the service.
struct CallReply {
  int status = 0;
  // The refusal's one-line text for a status other than 200.
  std::string reason;
};

// Sends one request to origin + path. A transport failure (or an encoding
// failure) is the error. A 200 reply is decoded into `reply` when one is
// given, at most kControllerReplyLimit bytes, and a reply that does not
// decode fails with ErrInvalidReply(). Any other status is a
// CallReply with its refusal text: the caller decides what it means.
base::Result<CallReply> CallReason(ControllerClient& c, const base::Context& ctx,
                                   std::string_view method, std::string_view path,
                                   const CallBody& body, const ReplyDecoder& reply = {});
// CallReason with a context that never ends; the status only.
base::Result<int> Call(ControllerClient& c, std::string_view method, std::string_view path,
                       const CallBody& body, const ReplyDecoder& reply = {});

// The first line of at most 512 bytes of a refusal, invalid UTF-8 dropped and
// white space trimmed.
std::string RefusalText(web::Body& body);
std::string RefusalText(std::string_view bytes);

// Parses a launch URL; a failure never quotes it (it holds a ticket).
base::Result<url::URL> ParseLaunchURL(std::string_view launch_url);

// Trades the launch reply's ticket for the session cookie (POST
// /api/session); the cookies stay in the client's jar. A launch URL that
// does not parse or a transport failure is the error.
base::Result<CallReply> OpenSession(ControllerClient& c, const base::Context& ctx);

// Checks that the service still shows the connection a command acts for
// (connection_id, may be empty; see remote::BindConnection) and then makes
// every later request of the client carry the bound connection id. Gives
// the client context read, or the refusal.
base::Result<remote::ClientContext> BindConnection(ControllerClient& c, const base::Context& ctx,
                                                   std::string_view connection_id);

// Adds the trusted desktop view cookie for the launch URL's origin.
base::Error SetTrustedViewCookie(ControllerClient& c, std::string_view launch_url);

// ---- Exit and hand-over -----------------------------------------------------------

// Returns once the controller has released control.lock, else ExitTimeout.
base::Error WaitForExit(ControllerClient& c);
// The error of a controller that has not exited: names the old pid, and the
// new one when another controller published itself meanwhile.
base::Error ExitTimeout(ControllerClient& c);

// Stops the environment of a connected controller safely and hands the
// service over; success means its process has exited. `poll_step` and
// `stop_deadline` shorten the stop job's polling in tests.
struct StopOptions {
  std::chrono::milliseconds poll_step{200};
  std::chrono::seconds stop_deadline{420};
};
base::Error StopAndHandoff(ControllerClient& c, const StopOptions& opts = {});

}  // namespace tolv::hosts::controller
