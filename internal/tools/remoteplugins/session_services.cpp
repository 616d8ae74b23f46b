#include "internal/tools/remoteplugins/session_services.h"

#include <utility>

#include "internal/tools/hosttools/pages.h"
#include "internal/tools/plugins/archive.h"
#include "internal/tools/remoteplugins/bridge_client.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/session.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::remoteplugins {

namespace {

constexpr auto kPageLimit = std::chrono::seconds(20);
constexpr size_t kMaxRemotePage = 20u << 20;
constexpr int64_t kBridgeBodyLimit = 8192;

bool Offers(const hosts::remote::Session& s, const std::string& capability) {
  const auto& caps = s.manifest().capabilities;
  auto it = caps.find(capability);
  return it != caps.end() && it->second;
}

class NoClientBridge final : public ClientBridge {
 public:
  explicit NoClientBridge(bool supported) : supported_(supported) {}
  json::Value Snapshot() override {
    json::Value v = json::Value::object();
    v["supported"] = supported_;
    v["connected"] = false;
    v["plugins"] = json::Value::array();
    return v;
  }
  base::Result<json::Value> SetShared(const base::Context&, const std::string&, bool) override {
    return base::Fail(webjson::NotBuiltText("插件"));
  }
  void Close() override {}

 private:
  bool supported_;
};

// The bridge manager behind the set's routes, its status as the routes
// answer it.
class ManagerClientBridge final : public ClientBridge {
 public:
  explicit ManagerClientBridge(const ClientBridgeArgs& a)
      : manager_(BridgeSession{Offers(*a.session, "client_plugin_bridge"), a.session->transport, a.session->origin(),
                               a.session->context()},
                 a.host_name, a.client_dir, a.native_ask) {
    if (a.web_ask) manager_.SetWebAsk(a.web_ask);
  }
  json::Value Snapshot() override {
    auto v = Encode(manager_.Snapshot());
    return v ? std::move(*v) : json::Value::object();
  }
  base::Result<json::Value> SetShared(const base::Context& ctx, const std::string& plugin, bool shared) override {
    auto [status, err] = manager_.SetShared(ctx, plugin, shared);
    if (err) return base::Fail(err);
    return Encode(status);
  }
  void Close() override { manager_.Close(); }

 private:
  static base::Result<json::Value> Encode(const ClientBridgeStatus& status) {
    auto text = EncodeClientBridgeStatus(status);
    if (!text) return base::Fail(text.error());
    return json::Parse(*text);
  }
  ClientPluginBridgeManager manager_;
};

// The body of a plugins/bridge POST.
struct BridgeChange {
  std::string plugin;
  bool shared = false;
};
constexpr auto JsonFields(const BridgeChange*) {
  return json::Fields(json::Field("plugin", &BridgeChange::plugin), json::Field("shared", &BridgeChange::shared));
}

void JSONValueReply(web::ResponseWriter& w, const json::Value& v) { webjson::JSONReply(w, v); }

}  // namespace

std::unique_ptr<ClientBridge> AbsentClientBridge(const ClientBridgeArgs& args) {
  return std::make_unique<NoClientBridge>(args.session && Offers(*args.session, "client_plugin_bridge"));
}

std::unique_ptr<ClientBridge> ManagedClientBridge(const ClientBridgeArgs& args) {
  if (!args.session) return AbsentClientBridge(args);
  return std::make_unique<ManagerClientBridge>(args);
}

void RunSessionApprovalClient(const base::Context& ctx, const std::shared_ptr<hosts::remote::Session>& session,
                              const std::string& host_name, const approvals::NativePrompt& native,
                              const approvals::WebPrompt& web) {
  approvals::RemoteChannelSession channel;
  channel.context = session->context();
  channel.open = [session](const base::Context& c) -> base::Result<approvals::ChannelReply> {
    if (!session->transport) return base::Fail(std::string("no remote session transport"));
    auto req = web::NewRequest(c, "POST", session->origin() + "/api/host-tools/approvals/channel");
    if (!req) return base::Fail(req.error());
    req->header.Set("Connection", "Upgrade");
    req->header.Set("Upgrade", "tolv-approval-v1");
    auto resp = session->transport->RoundTrip(*req);
    if (!resp) return base::Fail(resp.error());
    approvals::ChannelReply reply;
    reply.status = resp->status;
    reply.upgrade = resp->header.Get("Upgrade");
    if (resp->status == 101) {
      auto conn = web::UpgradedConn(std::move(resp->body));
      if (!conn) return base::Fail(conn.error());
      reply.conn = std::move(*conn);
    } else {
      (void)resp->body->Close();
    }
    return reply;
  };
  approvals::RunRemoteApprovalClientWithUI(ctx, channel, host_name, native, web);
}

// ---- One set -----------------------------------------------------------------

RemotePluginSessionServices::RemotePluginSessionServices(std::shared_ptr<hosts::remote::Session> session,
                                                         std::string host_name, const SessionServicesEnv& env)
    : session_(std::move(session)), host_name_(std::move(host_name)) {
  ClientBridgeArgs args{session_, host_name_, env.client_dir, env.native_ask, env.web_ask};
  bridge_ = env.bridge ? env.bridge(args) : nullptr;
  if (!bridge_) bridge_ = AbsentClientBridge(args);
  syncer_ = std::make_unique<ClientPluginSyncRunner>(session_, env.client_dir + "/plugins", env.pauses);
  if (Offers(*session_, "remote_approvals")) {
    auto [ctx, cancel] = base::WithCancel(session_->context());
    approval_cancel_ = cancel;
    approval_done_ = std::make_shared<base::Signal>();
    ApprovalClientFunc run = env.approval_client ? env.approval_client : RunSessionApprovalClient;
    approval_ = std::thread([run = std::move(run), ctx, s = session_, name = host_name_, native = env.native_ask,
                             web = env.web_ask, done = approval_done_] {
      run(ctx, s, name, native, web);
      done->notify();
    });
  }
}

RemotePluginSessionServices::~RemotePluginSessionServices() { Close(); }

void RemotePluginSessionServices::Close() {
  std::call_once(closed_, [this] {
    if (approval_cancel_) approval_cancel_();
    syncer_->Cancel();
    syncer_->Done().wait();
    bridge_->Close();
    if (approval_done_) approval_done_->wait();
    if (approval_.joinable()) approval_.join();
  });
}

// ---- The gateway's current set --------------------------------------------------

RemotePluginServices::RemotePluginServices(hosts::remote::Gateway& gateway, SessionServicesEnv env)
    : gateway_(gateway), env_(std::move(env)) {}

RemotePluginServices::~RemotePluginServices() { Close(); }

std::shared_ptr<RemotePluginSessionServices> RemotePluginServices::EnsureSet(
    const std::shared_ptr<hosts::remote::Session>& session, const std::function<std::string()>& host_name) {
  if (!session) return nullptr;
  std::shared_ptr<RemotePluginSessionServices> old, made;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->session() == session && !session->context().done()) return current_;
    made = std::make_shared<RemotePluginSessionServices>(session, host_name ? host_name() : std::string(), env_);
    old = std::exchange(current_, made);
  }
  if (old) {
    if (base::Error err = closing_.Go([old] { old->Close(); })) old->Close();
  }
  return made;
}

void RemotePluginServices::DrainClosed() {
  std::shared_ptr<RemotePluginSessionServices> taken;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->session()->context().done()) taken = std::exchange(current_, nullptr);
  }
  if (taken) taken->Close();
}

void RemotePluginServices::Close() {
  std::shared_ptr<RemotePluginSessionServices> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(current_, nullptr);
  }
  if (taken) taken->Close();
  closing_.Close();
}

std::shared_ptr<RemotePluginSessionServices> RemotePluginServices::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

base::Result<RemotePluginServices::Active> RemotePluginServices::ActiveRemotePluginSession(
    std::string_view connection_id) {
  auto session = gateway_.ClientShareSession(connection_id);
  if (!session) return base::Fail(session.error());
  if (!*session) return base::Fail(std::string("远程连接服务不可用"));
  return Active{*session, gateway_.Context().name};
}

void RemotePluginServices::ClientRequest(std::string_view path, web::ResponseWriter& w, web::Request& r) {
  auto active = ActiveRemotePluginSession(hosts::remote::RequestConnection(r));
  if (!active) return web::Error(w, "工作环境已切换，请重新选择远程主机", 409);
  const std::string name = active->host_name;
  std::shared_ptr<RemotePluginSessionServices> set = EnsureSet(active->session, [&name] { return name; });
  const bool trusted = env_.trusted_view && env_.trusted_view(r);
  if (path == "plugins/sync" && r.method == "GET") return webjson::JSONReply(w, set->syncer().Snapshot());
  if (path == "plugins/sync" && r.method == "POST") {
    if (!trusted) return web::Error(w, "请在本机 Tolv 窗口同步插件", 403);
    set->syncer().Trigger();
    return webjson::JSONReply(w, set->syncer().Snapshot());
  }
  if (path == "plugins/bridge" && r.method == "GET") return JSONValueReply(w, set->bridge().Snapshot());
  if (path == "plugins/bridge" && r.method == "POST") {
    if (!trusted) return web::Error(w, "请在本机 Tolv 窗口共享本机插件", 403);
    BridgeChange change;
    if (!webjson::ReadJSON(w, r, change, kBridgeBodyLimit)) return;
    auto status = set->bridge().SetShared(r.ctx, change.plugin, change.shared);
    if (!status) return webjson::RequestError(w, status.error());
    return JSONValueReply(w, *status);
  }
  web::NotFound(w);
}

bool RemotePluginServices::RouteRemotePluginView(web::ResponseWriter& w, web::Request& r) {
  // 1-3: the selected remote connection's session; not handled without one.
  std::optional<base::Result<std::shared_ptr<hosts::remote::Session>>> selected = gateway_.SelectedRemoteSession();
  if (!selected) return false;
  if (!*selected || !**selected) {
    web::NotFound(w);
    return true;
  }
  const std::shared_ptr<hosts::remote::Session> session = **selected;

  // 4-6: the method and the path.
  if (r.method != "GET" && r.method != "HEAD") {
    web::NotFound(w);
    return true;
  }
  constexpr std::string_view kPrefix = "/plugin-views/";
  std::string_view rest = r.path;
  if (!rest.starts_with(kPrefix)) {
    web::NotFound(w);
    return true;
  }
  rest.remove_prefix(kPrefix.size());
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      web::NotFound(w);
      return true;
    }
    parts[i] = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  parts[3] = rest;
  if (!plugins::ValidPluginName(parts[0]) || parts[1].size() != 32 || parts[2].empty() ||
      parts[2].find('\\') != std::string_view::npos ||
      (!parts[3].empty() && !hosttools::CleanPageRelative(parts[3]))) {
    web::NotFound(w);
    return true;
  }

  // 7-9: the same path of the remote workbench, without the query, within
  // 20 s and the session's life.
  auto [limited, cancel] = base::WithTimeout(r.ctx, kPageLimit);
  std::function<bool()> stop_follow = base::AfterFunc(session->context(), cancel);
  struct Stop {
    base::CancelFunc& cancel;
    std::function<bool()>& follow;
    ~Stop() {
      (void)follow();
      cancel();
    }
  } stop{cancel, stop_follow};
  std::string_view target = r.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(kPrefix)) {
    web::NotFound(w);
    return true;
  }
  auto req = web::NewRequest(limited, r.method, session->origin() + std::string(target));
  if (!req || !session->transport) {
    web::NotFound(w);
    return true;
  }
  auto resp = session->transport->RoundTrip(*req);
  if (!resp) {
    web::Error(w, "无法读取远程插件页面", 502);
    return true;
  }
  if (resp->status != 200) {
    (void)resp->body->Close();
    web::NotFound(w);
    return true;
  }

  // 10: the body, at most 20 MiB.
  std::string body;
  if (r.method == "GET") {
    auto read = web::ReadAllLimited(resp->body.get(), kMaxRemotePage);
    if (!read) {
      (void)resp->body->Close();
      web::Error(w, "远程插件页面资源无效或过大", 502);
      return true;
    }
    body = std::move(*read);
  }
  (void)resp->body->Close();

  // 11-13: this service's page headers.
  const std::string_view type =
      parts[3].empty() ? std::string_view("text/html; charset=utf-8") : hosttools::PluginViewContentType(parts[3]);
  hosttools::SetPluginViewHeaders(w.header(), env_.origin ? env_.origin() : "", parts[0], type);
  if (r.method == "GET") {
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(body);
  } else {
    w.WriteHeader(200);
  }
  return true;
}

}  // namespace tolv::tools::remoteplugins
