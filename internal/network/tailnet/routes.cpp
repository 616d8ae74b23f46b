// The tailnet routes and the tool call behind them.
#include <chrono>

#include "internal/foundation/json/decode_impl.h"
#include "internal/network/tailnet/control_url.h"
#include "internal/network/tailnet/tailnet.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::tailnet {

namespace {

using namespace std::chrono_literals;

// Counted in bytes of the decoded key: 8192 pass, 8193 are refused.
constexpr size_t kMaxKeyBytes = 8192;
const char* kNotDone =
    "Tailscale 操作未完成。请在「插件」里确认 Tailscale 已启用并重新加载；原设备身份和 SSH 公钥会保留。";
const char* kInvalidState = "Tailscale 组件返回了无效状态";

// One body serves all tool actions. A field missing from the JSON keeps its empty or zero default,
// and Handle passes on just the fields that differ from it.
struct ActionBody {
  std::string key;
  std::string host;
  int64_t port = 0;
  std::string control_url;
};
constexpr auto JsonFields(const ActionBody*) {
  return json::Fields(json::Field("key", &ActionBody::key), json::Field("host", &ActionBody::host),
                      json::Field("port", &ActionBody::port), json::Field("control_url", &ActionBody::control_url));
}

// The fixed status objects the service answers itself.
struct StatusRecord {
  // ReplyStatus leaves enabled and the three lists at their defaults, so these answers carry false
  // and empty arrays rather than missing fields.
  bool installed = false;
  bool enabled = false;
  std::string backend;
  std::string control_url;
  std::vector<std::string> ips, peers, keys;
};
constexpr auto JsonFields(const StatusRecord*) {
  return json::Fields(json::Field("installed", &StatusRecord::installed),
                      json::Field("enabled", &StatusRecord::enabled), json::Field("backend", &StatusRecord::backend),
                      json::Field("control_url", &StatusRecord::control_url), json::Field("ips", &StatusRecord::ips),
                      json::Field("peers", &StatusRecord::peers), json::Field("keys", &StatusRecord::keys));
}

// Having no fields makes ReadJSON accept {} and refuse a body such as {"x":1}.
struct EmptyBody {};
constexpr auto JsonFields(const EmptyBody*) { return json::Fields(); }

void ReplyStatus(web::ResponseWriter& w, bool installed, const std::string& backend, const std::string& control_url) {
  StatusRecord r;
  r.installed = installed;
  r.backend = backend;
  r.control_url = control_url;
  webjson::JSONReply(w, r);
}

}  // namespace

// Callers compare with base::Is, so an error that wraps this one as its cause matches too.
const base::Error& ErrCallRefused() { return base::Sentinel<&ErrCallRefused>("the call was not allowed"); }

// The table is also the list of permitted actions: Handle answers 404 for a word that is not in
// it. "install" is absent because it runs as a job, not as a tool call.
const std::map<std::string, std::string, std::less<>>& ActionTools() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"status", "status"},
      {"connect", "connect"},
      {"login", "login"},
      {"disconnect", "disconnect"},
      {"logout", "logout"},
      {"control-server", "set_control_url"},
      {"add-key", "add_key"},
      {"remove-key", "remove_key"},
      {"open-service", "open_service"},
      {"acknowledge-rename", "acknowledge_rename"},
  };
  return table;
}

Tailnet::Tailnet(Env env) : env_(std::move(env)) {}

std::vector<std::pair<std::string, web::HandlerFunc>> Tailnet::Routes() {
  // The handler keeps a bare this, so the panel must stay at its address for as long as the routes
  // can be called.
  auto h = [this](web::ResponseWriter& w, web::Request& r) { Handle(w, r); };
  return {{"GET /api/tailscale", h}, {"POST /api/tailscale/{action}", h}};
}

base::Result<Value> Tailnet::CallTailnet(const base::Context& ctx, const std::string& tool, const std::string& args) {
  // The replacement wins even when a plugin call is provided.
  if (tailnet_tool) return tailnet_tool(ctx, tool, args);
  if (!env_.plugin_call) return base::Fail("the plugin is not running");
  return env_.plugin_call(ctx, tool, args);
}

void Tailnet::Handle(web::ResponseWriter& w, web::Request& r) {
  // Set before the first branch, so refusals carry it as well as results.
  w.header().Set("Cache-Control", "no-store");
  // The GET pattern has no {action}, so its action is fixed here and its body is not read.
  const bool get = r.method == "GET" || r.method == "HEAD";
  const std::string action = get ? "status" : r.PathValue("action");
  // Handled ahead of the table and the configuration, so a broken control server file does not
  // stop an install.
  if (action == "install") {
    EmptyBody empty;
    if (!webjson::ReadJSON(w, r, empty)) return;
    if (!env_.launch_request) {
      web::Error(w, "请先启动 Tolv 环境", 409);
      return;
    }
    // launch_request writes the reply itself, so nothing may be written after it. The job body
    // holds this, so the panel must outlive the job.
    env_.launch_request(w, r, "tailscale-install", [this] { return InstallNow(); });
    return;
  }
  auto tool = ActionTools().find(action);
  if (tool == ActionTools().end()) {
    web::NotFound(w);
    return;
  }
  ActionBody body;
  if (!get && !webjson::ReadJSON(w, r, body)) return;
  if (body.key.size() > kMaxKeyBytes) {
    web::Error(w, "SSH 公钥过长", 400);
    return;
  }
  // A port left out of the body arrives as 0 and fails the lower bound, just as a missing host
  // arrives empty.
  if (action == "open-service" && (body.host.empty() || body.host.size() > 253 || body.port < 1 || body.port > 65535)) {
    web::Error(w, "请选择私网设备并填写 1–65535 之间的端口", 400);
    return;
  }
  // A damaged file blocks every tool action except control-server, which overwrites it and is
  // therefore the way to repair it.
  auto loaded = LoadConfig(env_.profile);
  std::string saved = loaded ? *loaded : std::string();
  if (!loaded && action != "control-server") {
    web::Error(w, "Tailscale 控制服务器配置已损坏，已拒绝连接；请重新保存控制服务器设置", 500);
    return;
  }
  if (action == "control-server") {
    auto normalized = NormalizeControlURL(body.control_url);
    if (!normalized) {
      web::Error(w, normalized.error().message(), 400);
      return;
    }
    // SaveConfig returns an error, so a true condition means the save failed.
    if (SaveConfig(env_.profile, *normalized)) {
      web::Error(w, "保存控制服务器地址失败", 500);
      return;
    }
    saved = *normalized;
  }
  // Asked after the save, so a chosen address is kept even while the environment is stopped.
  // Without a readiness function the panel counts as not ready.
  auto [ready, busy] = env_.readiness ? env_.readiness() : std::pair{false, false};
  if (!ready || busy) {
    if (action == "control-server") {
      ReplyStatus(w, PluginInstalled(), "Stopped", saved);
    } else {
      web::Error(w, "请先启动 Tolv 环境，并等待当前操作完成", 409);
    }
    return;
  }
  if (!tailnet_tool && !PluginInstalled()) {
    ReplyStatus(w, false, "NotInstalled", saved);
    return;
  }

  Value args = Value::object();
  if (!body.key.empty()) args["key"] = body.key;
  if (!body.host.empty()) args["host"] = body.host;
  if (body.port != 0) args["port"] = body.port;
  // These three actions send the saved address even when it is empty; the other actions do not
  // mention it.
  if (action == "login" || action == "connect" || action == "control-server") args["control_url"] = saved;
  // The limit hangs on the request's context, so the call's context ends with the request or after
  // 15 seconds, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 15s);
  auto result = CallTailnet(ctx, tool->second, args.dump());
  cancel();
  if (!result) {
    if (base::Is(result.error(), ErrCallRefused())) {
      web::Error(w, "这次 Tailscale 操作没有获得允许", 403);
    } else {
      web::Error(w, kNotDone, 502);
    }
    return;
  }
  if (!result->is_object()) {
    web::Error(w, kNotDone, 502);
    return;
  }
  std::string text;
  // Just the first content item is looked at. If it is not a text item, text stays empty and the
  // parse below ends in kInvalidState.
  if (auto c = result->find("content"); c != result->end() && c->is_array() && !c->empty()) {
    const Value& first = (*c)[0];
    if (first.is_object() && first.value("type", "") == "text" && first.contains("text") && first["text"].is_string())
      text = first["text"].get<std::string>();
  }
  // Tested before parsing because an error's text is a plain message, not JSON; it goes to the
  // page unchanged.
  if (result->value("isError", false)) {
    web::Error(w, text, 502);
    return;
  }
  json::DecodeOptions one;
  auto parsed = json::Parse(text, one);
  if (!parsed || !parsed->is_object()) {
    web::Error(w, kInvalidState, 502);
    return;
  }
  std::string auth;
  if (auto a = parsed->find("auth_url"); a != parsed->end() && a->is_string()) auth = a->get<std::string>();
  // The login address comes from the tool and is shown to the user, so it must fit the saved
  // control server before it is passed on.
  if (!auth.empty() && !ValidAuthURLFor(auth, saved)) {
    web::Error(w, "Tailscale 登录地址无效，请重新发起登录", 502);
    return;
  }
  if (saved.empty()) parsed->erase("control_url");
  else (*parsed)["control_url"] = saved;
  // Encoded before the status line is sent, so a failure can still become a 502.
  auto encoded = json::Write(*parsed);
  if (!encoded) {
    web::Error(w, kInvalidState, 502);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*encoded);
}

}  // namespace tolv::network::tailnet
