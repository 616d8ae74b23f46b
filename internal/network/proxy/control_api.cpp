/*
 * Speaks HTTP to the proxy core over its Unix socket, for plain calls, delay tests and the check
 * that the running core matches the store. RequestOnSocketRaw makes the exchange and reports a
 * failure as a CoreError, which carries a stage name, a cause if there is one and the HTTP status
 * of a refusal. Later layers build on those fields: DelayError picks the user's text from the
 * status, and RunningStageError reduces an error to its stage. CheckRunning wraps lower failures
 * in readiness stages, and Running is true when no stage comes back.
 */
#include "internal/network/proxy/control_api.h"

#include <memory>

#include "internal/foundation/base/net_error.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/routes.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

// Names the first node of a known kind that the walk over the error and its causes reaches;
// returning true stops the walk. An error with no such node is called "error".
std::string ErrorKindName(const base::Error& err) {
  std::string name = "error";
  base::detail::Walk(err, [&](const base::ErrorNode& n) {
    if (dynamic_cast<const base::NetError*>(&n)) {
      name = "NetError";
    } else if (dynamic_cast<const base::DNSError*>(&n)) {
      name = "DNSError";
    } else if (dynamic_cast<const base::CertificateError*>(&n)) {
      name = "CertificateError";
    } else if (dynamic_cast<const base::TLSRecordHeaderError*>(&n)) {
      name = "TLSRecordHeaderError";
    } else if (dynamic_cast<const base::PlainHTTPOverTLSError*>(&n)) {
      name = "PlainHTTPOverTLSError";
    } else if (dynamic_cast<const base::PathError*>(&n)) {
      name = "PathError";
    } else if (dynamic_cast<const base::SysError*>(&n)) {
      name = "SysError";
    } else if (dynamic_cast<const json::DecodeError*>(&n)) {
      name = "DecodeError";
    } else if (dynamic_cast<const web::BodyTooLargeError*>(&n)) {
      name = "BodyTooLargeError";
    } else {
      return false;
    }
    return true;
  });
  return name;
}

// The order of the tests decides the text. A nested CoreError comes first and adds its whole
// message, so readiness.configs around api.transport with errno 2 shows both stages and then
// "errno 2". Cancellation and deadline come before the errno and timeout tests, so an error that
// fits several reads as the context's.
std::string CoreError::message() const {
  std::string base = "Tolv 代理核心操作失败（" + stage_ + "）";
  if (!cause_) return base;
  if (const CoreError* inner = base::As<CoreError>(cause_)) return base + ": " + inner->message();
  if (base::Is(cause_, base::ErrCanceled())) return base + ": context canceled";
  if (base::Is(cause_, base::ErrDeadlineExceeded())) return base + ": context deadline exceeded";
  if (int code = base::ErrnoOf(cause_); code != 0) return base + ": errno " + std::to_string(code);
  if (base::IsNetTimeout(cause_)) return base + ": timeout";
  return base + ": " + ErrorKindName(cause_);
}

// Exposing the cause lets base::Is and base::As see through a CoreError, which DelayError and
// RunningStageError rely on. Without a cause the list is empty rather than holding an empty error.
std::vector<base::Error> CoreError::causes() const {
  if (!cause_) return {};
  return {cause_};
}

base::Error NewCoreError(std::string stage, base::Error cause, int status) {
  return base::Error(std::make_shared<CoreError>(std::move(stage), std::move(cause), status));
}

namespace {

// A client whose only connection goes to the socket; closed after the call.
std::shared_ptr<web::Transport> CoreTransport(const std::string& socket) {
  web::TransportOptions t;
  t.dialer = std::make_shared<web::DialerFunc>(
      [socket](const base::Context& ctx, std::string_view, std::string_view) {
        // Dialing has its own limit inside that of the call, so whichever ends first applies. The
        // address asked for is ignored in favour of the socket.
        auto [dial_ctx, cancel] = base::WithTimeout(ctx, kCoreDialTimeout);
        web::UnixDialer unix;
        auto conn = unix.Dial(dial_ctx, "unix", socket);
        cancel();
        return conn;
      });
  t.disable_keep_alives = true;
  t.max_idle_conns = 0;
  return std::make_shared<web::Transport>(t);
}

}  // namespace

// A null body sends none, and a null reply leaves the answer's body unread. *reply is written on
// success alone, so a caller's text survives a failure.
base::Error RequestOnSocketRaw(const base::Context& ctx, const std::string& socket,
                               std::string_view method, std::string_view path,
                               const json::Value* body, std::string* reply) {
  std::shared_ptr<web::Transport> transport = CoreTransport(socket);
  struct IdleCloser {
    web::Transport* t;
    ~IdleCloser() { t->CloseIdleConnections(); }
  } idle{transport.get()};

  std::string encoded;
  if (body != nullptr) {
    base::Result<std::string> text = json::Write(*body);
    if (!text) return NewCoreError("api.encode", text.error());
    encoded = std::move(*text);
  }
  // The host is a placeholder that is never looked up, since the dialer goes to the socket
  // whatever the URL says.
  const std::string target = "http://tolv-core" + std::string(path);
  base::Result<web::ClientRequest> req = body != nullptr
                                             ? web::NewRequest(ctx, method, target, encoded)
                                             : web::NewRequest(ctx, method, target);
  if (!req) return NewCoreError("api.request", req.error());
  req->header.Set("Content-Type", "application/json");
  req->close = true;

  web::ClientOptions o;
  o.transport = transport;
  o.check_redirect = web::RefuseRedirects(base::Error::New("redirect refused"));
  web::Client client(o);
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  if (!resp) return NewCoreError("api.transport", resp.error());
  // Locals are destroyed in reverse order: this closes the body while resp still owns it, and
  // idle, declared earlier, closes the idle connections afterwards.
  struct BodyCloser {
    web::ResponseBody* b;
    ~BodyCloser() {
      if (b) (void)b->Close();
    }
  } closer{resp->body.get()};
  // A refusal keeps its code twice, as text in the stage and as the status: 404 gives
  // "api.http-404" and 404. DelayError needs the number.
  if (resp->status < 200 || resp->status > 299)
    return NewCoreError("api.http-" + std::to_string(resp->status), {}, resp->status);
  if (reply == nullptr) return {};
  base::Result<std::string> text = web::ReadAllLimited(resp->body.get(), kCoreReplyLimit);
  if (!text) return NewCoreError("api.decode", text.error());
  *reply = std::move(*text);
  return {};
}

base::Result<std::string> APIRaw(const base::Context& ctx, const std::string& config_dir,
                                 std::string_view method, std::string_view path) {
  // One deadline covers the dial, the request and the reading of the reply. It is cancelled before
  // the error is looked at, so both outcomes release it.
  auto [child, cancel] = base::WithTimeout(ctx, kCoreCallTimeout);
  std::string reply;
  base::Error e = RequestOnSocketRaw(child, Socket(config_dir), method, path, nullptr, &reply);
  cancel();
  if (e) return base::Fail(e);
  return reply;
}

// ---- Delay tests -------------------------------------------------------------

namespace {

struct DelayReply {
  int64_t delay = 0;
};
constexpr auto JsonFields(const DelayReply*) {
  return json::Fields(json::Field("delay", &DelayReply::delay));
}

}  // namespace

// Name and URL are escaped separately, so a slash in a node name cannot split the path and an
// ampersand in the URL cannot end its parameter. Name "a/b" with 5 s gives a path that starts with
// "/proxies/a%2Fb/delay?timeout=5000&url=".
std::string DelayPath(std::string_view name, std::string_view url,
                      std::chrono::milliseconds timeout) {
  return "/proxies/" + url::PathSegmentEscape(name) +
         "/delay?timeout=" + std::to_string(timeout.count()) + "&url=" + url::QueryEscape(url);
}

base::Result<int64_t> ProbeDelay(const base::Context& ctx, const std::string& config_dir,
                                 std::string_view name, std::string_view url,
                                 std::chrono::milliseconds timeout) {
  // The core gets the plain timeout and this side waits 5 s longer, so the core's own timeout
  // answer can arrive before the local deadline. A test of 5 s is given 10 s here.
  auto [child, cancel] = base::WithTimeout(ctx, timeout + std::chrono::seconds(5));
  DelayReply reply;
  base::Error e = RequestOnSocket(child, Socket(config_dir), "GET", DelayPath(name, url, timeout),
                                  nullptr, &reply);
  cancel();
  if (e) return base::Fail(e);
  return reply.delay;
}

// Chooses the text by what the core answered and keeps err as the cause, so the stage and status
// remain available to callers. An error without a CoreError in it gets the general text.
base::Error DelayError(const base::Error& err) {
  const CoreError* ce = base::As<CoreError>(err);
  if (ce == nullptr) return base::WithCause("测速失败：" + err.message(), err);
  switch (ce->status()) {
    // No HTTP refusal was recorded. A transport stage means the core could not be reached; other
    // stages, such as a reply that cannot be decoded, get the general text.
    case 0:
      if (ce->stage().starts_with("api.transport"))
        return base::WithCause("代理核心未运行或无法连接；请先应用节点。" + err.message(), err);
      return base::WithCause("测速失败：" + err.message(), err);
    case 404:
      return base::WithCause("节点未载入核心；请先应用节点以载入当前列表", err);
    // For the codes from here on the core did answer, so the texts point at the node or the
    // upstream proxy instead of a core that is not running.
    case 408:
    case 504:
      return base::WithCause(
          "测速超时：节点已载入核心，但 5 秒内没有收到测速地址的响应；请检查节点或上游代理", err);
    case 503:
      return base::WithCause(
          "测速失败：节点已载入核心，但连接节点或上游代理时出错；请检查节点或上游代理", err);
    default:
      return base::WithCause("测速失败：代理核心返回 HTTP " + std::to_string(ce->status()), err);
  }
}

// ---- Readiness ---------------------------------------------------------------

namespace {

struct ConfigsReply {
  int64_t mixed_port = 0;
  std::string interface_name;
  bool unified_delay = false;
};
constexpr auto JsonFields(const ConfigsReply*) {
  return json::Fields(json::Field("mixed-port", &ConfigsReply::mixed_port),
                      json::Field("interface-name", &ConfigsReply::interface_name),
                      json::Field("unified-delay", &ConfigsReply::unified_delay));
}

// The parts of a group's answer that are compared: now with the store's selection for the main
// group, type and all with the expected hop for relay groups.
struct GroupReply {
  std::string now;
  std::string type;
  std::vector<std::string> all;
};
constexpr auto JsonFields(const GroupReply*) {
  return json::Fields(json::Field("now", &GroupReply::now), json::Field("type", &GroupReply::type),
                      json::Field("all", &GroupReply::all));
}

}  // namespace

// Compares the core behind the socket with the store and stops at the first difference, whose
// stage names it. Port, interface and unified delay come from one call; the selection and each
// relay group take one more.
base::Error CheckRunningSocket(const base::Context& ctx, const std::string& socket,
                               const std::string& bound_interface, const Store& s) {
  ConfigsReply configs;
  // The wrapper's stage is the one RunningStageError reports, so a core that cannot be reached
  // shows as readiness.configs rather than api.transport.
  if (base::Error e = APIOnSocket(ctx, socket, "GET", "/configs", nullptr, &configs))
    return NewCoreError("readiness.configs", e);
  if (configs.mixed_port != s.port) return NewCoreError("readiness.port");
  if (configs.interface_name != bound_interface) return NewCoreError("readiness.interface");
  if (!configs.unified_delay) return NewCoreError("readiness.unified-delay");
  GroupReply group;
  if (base::Error e = APIOnSocket(ctx, socket, "GET", "/proxies/TOLV", nullptr, &group))
    return NewCoreError("readiness.group", e);
  if (group.now != s.selected) return NewCoreError("readiness.selection");
  // Without relay groups the selection was the last thing to compare, and the route need not be
  // resolved.
  if (!HasRelayGroups(s)) return {};
  base::Result<std::vector<ResolvedHop>> hops = ResolveRoute(s);
  // Returned without a readiness stage, since this is a fault of the stored route and not of the
  // running core.
  if (!hops) return hops.error();
  for (const ResolvedHop& hop : *hops) {
    if (!hop.relay) continue;
    GroupReply relay;
    if (base::Error e =
            APIOnSocket(ctx, socket, "GET", "/proxies/" + hop.group_name, nullptr, &relay))
      return NewCoreError("readiness.relay-group", e);
    // A group that cannot be read and one that differs share a stage; the former also carries a
    // cause.
    if (!RelayGroupMatches(relay.type, relay.all, hop))
      return NewCoreError("readiness.relay-group");
  }
  return {};
}

// The route is checked first, so a store without a usable one fails before the core is contacted.
// The bound interface is read from the runtime configuration, and an empty one is a failure
// because there is nothing to compare the core with.
base::Error CheckRunning(const base::Context& ctx, const std::string& config_dir, const Store& s) {
  if (base::Result<std::vector<std::string>> route = Route(s); !route) return route.error();
  base::Result<std::string> bound = BoundInterface(RuntimePath(config_dir));
  if (!bound) return NewCoreError("readiness.bound-interface", bound.error());
  if (bound->empty()) return NewCoreError("readiness.bound-interface");
  return CheckRunningSocket(ctx, Socket(config_dir), *bound, s);
}

// Gives the first non-empty stage the walk reaches, with ".timeout" added when a deadline lies
// anywhere in the error: readiness.configs over an expired call becomes
// "readiness.configs.timeout". No error gives an empty text, which Running reads as success.
std::string RunningStageError(const base::Error& err) {
  if (!err) return "";
  const CoreError* outer = nullptr;
  base::detail::Walk(err, [&](const base::ErrorNode& n) {
    const auto* ce = dynamic_cast<const CoreError*>(&n);
    if (ce != nullptr && !ce->stage().empty()) outer = ce;
    return outer != nullptr;
  });
  if (outer != nullptr) {
    std::string stage = outer->stage();
    if (base::Is(err, base::ErrDeadlineExceeded())) stage += ".timeout";
    return stage;
  }
  // From here on no CoreError carried a stage. The local node test comes before the deadline test,
  // and whatever is left counts as a route failure.
  if (base::Is(err, ErrLocalProxyNode())) return "route.local_node";
  if (base::Is(err, base::ErrDeadlineExceeded())) return "timeout";
  return "route";
}

std::string RunningStage(const base::Context& ctx, const std::string& config_dir, const Store& s) {
  return RunningStageError(CheckRunning(ctx, config_dir, s));
}

// False covers every failure alike, a timeout included; use RunningStage where the reason matters.
bool Running(const base::Context& ctx, const std::string& config_dir, const Store& s) {
  return RunningStage(ctx, config_dir, s).empty();
}

}  // namespace tolv::network::proxy
