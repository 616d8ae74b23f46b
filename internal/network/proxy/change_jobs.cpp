#include "internal/network/proxy/change_jobs.h"

#include "internal/foundation/base/text.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/apply.h"
#include "internal/network/proxy/import.h"
#include "internal/network/proxy/input_rules.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/subscription.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::proxy {

namespace {

constexpr std::string_view kStopReason = "内置代理已停止，外网保持关闭";
constexpr std::string_view kNodeGone = "所选节点已不存在，请刷新列表";
constexpr std::string_view kNoSource = "订阅来源不存在";
constexpr std::string_view kSourceInRelay =
    "该来源正用于当前代理链或自动切换中转组，请先选择并应用其他路由";
constexpr std::string_view kSourceInRoute = "该来源包含当前代理链中的节点，请先选择并应用其他来源的节点";
constexpr std::string_view kSubscriptionNode =
    "订阅节点会在更新订阅时被覆盖，请在服务商处修改；只能编辑本地导入的节点";
constexpr std::string_view kServerBad = "服务器地址无效，请填写 IP 地址或域名";
constexpr std::string_view kServerPortBad = "节点端口应为 1–65535";
constexpr std::string_view kEditBad = "名称或更新间隔无效";
constexpr std::string_view kEditURLBad = "订阅需要完整的 HTTPS 网址";
constexpr std::string_view kConfirmExpired = "这次更新的确认已过期，请重新更新来源";
constexpr std::string_view kNoPasteForSubscription = "订阅来源从订阅链接更新，不能用粘贴的内容替换";
constexpr std::string_view kPastedNeedsContent = "本地来源需要提供新的配置内容才能更新";
constexpr std::string_view kDownloading = "正在下载节点订阅…";
constexpr std::string_view kPrunedHead = "已更新订阅，并从中转组自动移除 ";
constexpr std::string_view kPrunedTail = " 个已下线候选节点";
constexpr std::string_view kRemovedReason = "当前节点已被移除，请选择新节点";
constexpr std::string_view kNeedExit = "请至少选择一个最终出口";
constexpr std::string_view kPortBad = "代理端口应为 1024–65535";
constexpr std::string_view kNoDownloads = "subscription downloads are not available";
constexpr std::string_view kLocalGone =
    "这份配置已经更新或不在原位置，请点击“重新检测”后再导入";

base::Error Fail(std::string_view text) { return base::Error::New(std::string(text)); }

std::string NowText() { return base::FormatRFC3339Nano(std::chrono::system_clock::now()); }

int SourceIndex(const Store& s, const std::string& id) {
  if (id.empty()) return -1;
  for (size_t i = 0; i < s.sources.size(); ++i)
    if (s.sources[i].id == id) return static_cast<int>(i);
  return -1;
}

bool LocalRoute(const Store& s) {
  base::Result<std::vector<std::string>> r = Route(s);
  return !r && base::Is(r.error(), ErrLocalProxyNode());
}

// The server text of an edited node: trimmed, then without brackets.
std::string CleanServer(std::string_view server) {
  return std::string(base::Trim(base::TrimSpace(server), "[]"));
}

}  // namespace

base::Error JobFailure(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded()) ||
      dynamic_cast<const usererror::Failure*>(err.node()) != nullptr)
    return err;
  return usererror::Text(err.message(), err);
}

DiscoverFunc& LocalDiscover() {
  static DiscoverFunc f;
  return f;
}

base::Result<Input> LocalProxyConfig(const std::string& key, const std::string& id) {
  std::vector<LocalConfig> found;
  if (LocalDiscover()) {
    base::Result<std::vector<LocalConfig>> r = LocalDiscover()(key);
    if (!r) return base::Fail(r.error());
    found = std::move(*r);
  }
  for (const LocalConfig& c : found) {
    if (c.id != id) continue;
    if (!c.error.empty()) return base::Fail(c.error);
    Input in;
    in.id = c.source_id;
    in.name = c.client + " · " + c.name;
    in.url = c.url;
    in.content = c.data;
    return in;
  }
  return base::Fail(std::string(kLocalGone));
}

void ProxyChanges::ProxySourceFailure(const std::string& source_id, const base::Error& err) {
  if (source_id.empty()) return;
  base::Result<Store> store = Load(s_.ConfigDir());
  if (!store) return;
  int i = SourceIndex(*store, source_id);
  if (i < 0) return;
  store->sources[static_cast<size_t>(i)].error = err.message();
  store->sources[static_cast<size_t>(i)].attempted_at = NowText();
  (void)Save(*store, s_.ConfigDir());
}

base::Error ProxyChanges::Finish(Store& store, const guest::environment::Config& before, bool local_route,
                                 std::optional<uint64_t> pause_version, int pruned) {
  const std::string dir = s_.ConfigDir();
  auto pruned_message = [&] {
    if (pruned > 0) s_.SetMessage(std::string(kPrunedHead) + std::to_string(pruned) + std::string(kPrunedTail));
  };
  if (local_route) {
    store.revision.clear();
    return Save(store, dir);
  }
  const bool applied = !before.proxy_revision.empty() && before.proxy_revision == store.revision &&
                       before.proxy_url == Endpoint(store);
  if (applied && !store.selected.empty()) {
    base::Error e = ApplyProxy(s_, pause_version, false, store, before);
    if (!e) pruned_message();
    return e;
  }
  if (applied) {
    if (base::Error e = CloseProxyGate(s_, kRemovedReason)) return e;
    if (base::Error e = Ops().stop(dir)) return e;
    return Save(store, dir);
  }
  base::Error e = Save(store, dir);
  if (!e) pruned_message();
  return e;
}

base::Error ProxyChanges::ChangeProxy(std::string_view action,
                                      std::optional<uint64_t> pause_version, Input in,
                                      const std::string& job_id) {
  const std::string dir = s_.ConfigDir();
  const base::Context ctx = s_.Operation();
  // Common start.
  if (pause_version && in.confirm_refresh.empty()) pending_.reset();
  base::Result<Store> loaded = Load(dir);
  if (!loaded) return loaded.error();
  Store store = std::move(*loaded);
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config) return config.error();
  const guest::environment::Config& before = *config;
  if (action == "import-local") {
    base::Result<Input> local = LocalProxyConfig(discovery_key_, in.id);
    if (!local) return local.error();
    in = std::move(*local);
  }

  if (action == "stop") {
    if (base::Error e = CloseProxyGate(s_, kStopReason)) return e;
    return Ops().stop(dir);
  }

  if (action == "select" || action == "restart" || action == "route") {
    if (action == "route") {
      if (!in.hops.empty()) {
        std::vector<RouteHop> hops;
        for (const InputHop& h : in.hops) {
          RouteHop hop;
          hop.node_id = h.node_id;
          if (!h.relay.strategy.empty() || !h.relay.source_id.empty() || !h.relay.node_ids.empty())
            hop.relay = RelayGroup{h.relay.strategy, h.relay.source_id, h.relay.node_ids};
          hops.push_back(std::move(hop));
        }
        if (base::Error e = SetRouteHops(store, hops)) return e;
      } else if (!in.node_ids.empty()) {
        store.chain = in.node_ids.size() > 1 ? in.node_ids : std::vector<std::string>{};
        store.selected = in.node_ids.back();
        store.route_hops.clear();
        if (base::Result<std::vector<std::string>> r = Route(store); !r) return r.error();
      } else {
        return Fail(kNeedExit);
      }
    }
    if (action == "select") {
      if (!Find(store, in.node_id)) return Fail(kNodeGone);
      store.selected = in.node_id;
      store.chain.clear();
      store.route_hops.clear();
    }
    if (in.port != 0) {
      if (in.port < 1024 || in.port > 65535) return Fail(kPortBad);
      store.port = in.port;
      store.auto_port = false;
    }
    return ApplyProxy(s_, pause_version, action != "restart", std::move(store), before);
  }

  const bool local_route = LocalRoute(store);
  const int index = SourceIndex(store, in.id);

  if (action == "delete") {
    if (index < 0) return Fail(kNoSource);
    if (UsesSource(store, in.id)) return Fail(HasRelayGroups(store) ? kSourceInRelay : kSourceInRoute);
    store.sources.erase(store.sources.begin() + index);
    if (!store.selected.empty() && !Find(store, store.selected)) {
      store.selected.clear();
      store.chain.clear();
      store.route_hops.clear();
    }
    return Finish(store, before, local_route, pause_version, 0);
  }

  if (action == "edit-node") {
    if (index < 0) return Fail(kNoSource);
    Source& source = store.sources[static_cast<size_t>(index)];
    if (!source.url.empty()) return Fail(kSubscriptionNode);
    const std::string server = CleanServer(in.server);
    if (!ValidServerAddress(server)) return Fail(kServerBad);
    if (in.server_port < 1 || in.server_port > 65535) return Fail(kServerPortBad);
    bool found = false;
    for (Node& node : source.nodes) {
      if (node.id != in.node_id) continue;
      json::Value c = node.config;
      c["server"] = server;
      c["port"] = in.server_port;
      node.config = std::move(c);
      found = true;
    }
    if (!found) return Fail(kNoNode);
    const Store trial = store.selected.empty() ? ForNodeValidation(store, in.node_id) : store;
    if (base::Error e = Ops().validate(ctx, dir, trial)) return e;
    return Finish(store, before, local_route, pause_version, 0);
  }

  if (action == "edit") {
    if (index < 0) return Fail(kNoSource);
    const std::string_view name = base::TrimSpace(in.name);
    if (name.empty() || in.name.size() > 100 || in.interval_hours < 0 || in.interval_hours > 168)
      return Fail(kEditBad);
    Source& source = store.sources[static_cast<size_t>(index)];
    source.name = std::string(name);
    source.interval_hours = in.interval_hours;
    if (!in.url.empty()) {
      if (!SubscriptionURL(in.url)) return Fail(kEditURLBad);
      source.url = in.url;
    }
    return Save(store, dir);
  }

  // import, import-local, refresh: the material.
  ImportRequest req;
  std::string material = in.content;
  std::string usage;
  bool confirmed = false;
  if (action == "import") {
    in.id.clear();
  }
  req.name = std::string(base::TrimSpace(in.name));
  req.url = in.url;
  req.interval_hours = in.interval_hours;
  req.id = in.id;
  if (action == "refresh") {
    if (index < 0) return Fail(kNoSource);
    const Source& source = store.sources[static_cast<size_t>(index)];
    req.name = source.name;
    req.url = source.url;
    req.interval_hours = source.interval_hours;
    if (!in.confirm_refresh.empty()) {
      if (!pending_ || pending_->job_id != in.confirm_refresh || pending_->source_id != source.id ||
          pending_->source_url != source.url || pending_->updated != source.updated_at ||
          pending_->revision != store.revision)
        return Fail(kConfirmExpired);
      material = pending_->data;
      usage = pending_->usage;
      confirmed = true;
    } else if (!source.url.empty()) {
      if (!in.content.empty()) return Fail(kNoPasteForSubscription);
    } else if (base::TrimSpace(in.content).empty()) {
      return Fail(kPastedNeedsContent);
    }
  }
  // Download.
  if (!req.url.empty() && action != "import-local" && !confirmed) {
    s_.SetMessage(kDownloading);
    base::Result<std::shared_ptr<web::Client>> client =
        client_factory_ ? client_factory_(s_, in.host_download)
                        : base::Result<std::shared_ptr<web::Client>>(
                              base::Fail(std::string(kNoDownloads)));
    if (!client) {
      ProxySourceFailure(in.id, client.error());
      return client.error();
    }
    base::Result<FetchResult> got = Fetch(ctx, **client, req.url);
    if ((*client)->options().transport) (*client)->options().transport->CloseIdleConnections();
    if (!got) {
      if (index >= 0) {
        Source& source = store.sources[static_cast<size_t>(index)];
        source.error = got.error().message();
        source.attempted_at = NowText();
        (void)Save(store, dir);
      }
      return got.error();
    }
    material = std::move(got->body);
    usage = std::move(got->usage);
  }
  req.content = material;
  req.usage = usage;
  base::Result<ImportResult> imported =
      confirmed ? ImportDroppingRoute(store, req) : ImportWithPruned(store, req);
  if (!imported) {
    if (action == "refresh" && pause_version && base::As<RouteRemovedError>(imported.error())) {
      const Source& source = store.sources[static_cast<size_t>(index)];
      pending_ = PendingProxyRefresh{job_id,         source.id, source.url, store.revision,
                                     source.updated_at, material,  usage};
    }
    ProxySourceFailure(in.id, imported.error());
    return imported.error();
  }
  // Validation.
  const bool selected_gone = store.selected.empty() || !Find(store, store.selected);
  Store trial = store;
  if (selected_gone || local_route) {
    int at = SourceIndex(store, imported->id);
    if (at < 0) at = static_cast<int>(store.sources.size()) - 1;
    const Source& source = store.sources[static_cast<size_t>(at)];
    if (!source.nodes.empty()) trial = ForNodeValidation(store, source.nodes.front().id);
  }
  if (base::Error e = Ops().validate(ctx, dir, trial)) {
    ProxySourceFailure(imported->id, e);
    return e;
  }
  if (selected_gone) store.selected.clear();
  base::Error e = Finish(store, before, local_route, pause_version, imported->dropped);
  if (!e && confirmed) pending_.reset();
  return e;
}

void ProxyChanges::RefreshProxySubscriptions(StoreReader& reader,
                                             std::chrono::system_clock::time_point now) {
  if (s_.JobSnapshot().running) return;
  if (base::Result<guest::environment::Config> c = netconfig::Load(s_.ConfigPath()); c && c->IsManagedHost())
    return;
  // Every tick looks: the cached reader parses the store only when it changed.
  base::Result<std::shared_ptr<const Store>> store = reader.Load(s_.ConfigDir());
  if (!store) return;
  for (const Source& source : (*store)->sources) {
    if (source.url.empty() || source.interval_hours <= 0) continue;
    base::Result<std::chrono::system_clock::time_point> updated = base::ParseRFC3339(source.updated_at);
    base::Result<std::chrono::system_clock::time_point> attempted =
        base::ParseRFC3339(source.attempted_at);
    if (!updated || !attempted) continue;
    if (now - *updated < std::chrono::hours(source.interval_hours)) continue;
    if (now - *attempted <= std::chrono::minutes(15)) continue;
    if (LocalRoute(**store)) return;
    Input in;
    in.id = source.id;
    (void)s_.SubmitJob("proxy-update", [this, in]() -> base::Error {
      return JobFailure(ChangeProxy("refresh", std::nullopt, in, s_.JobSnapshot().id));
    });
    return;
  }
}

}  // namespace tolv::network::proxy
