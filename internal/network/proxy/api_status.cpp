/*
 * Builds the proxy status reply from the environment configuration, the saved store, the running
 * core and the network gate. ProxyStatus loads configuration and store first and fails the request
 * if either cannot be read; later lookups that fail only leave a field empty or a state less
 * favourable. A managed host takes a shorter path that skips the store and the core and asks only
 * the VM and the gate. Both paths fill one StatusView, which the JsonFields overloads turn into
 * JSON.
 */
#include "internal/network/proxy/api_status.h"

#include <chrono>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/routes.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::proxy {

namespace {

// State words and labels.
constexpr std::string_view kUnconfigured = "unconfigured", kUnconfiguredLabel = "尚未配置";
constexpr std::string_view kUnapplied = "unapplied", kUnappliedLabel = "尚未应用";
constexpr std::string_view kStopped = "stopped", kStoppedLabel = "代理已停止";
constexpr std::string_view kPrepared = "prepared", kPreparedLabel = "待启动环境";
constexpr std::string_view kPaused = "paused", kPausedLabel = "外网未放行";
constexpr std::string_view kChecking = "checking", kCheckingLabel = "正在检查";
constexpr std::string_view kReady = "ready", kReadyLabel = "已联网";
constexpr std::string_view kMigration = "migration_required", kMigrationLabel = "需要迁移代理节点";
constexpr std::string_view kManagedHost = "managed-host";
// One deadline shared by the core and gate calls of a reply, not two seconds for each of them.
constexpr auto kStatusBudget = std::chrono::seconds(2);

using Pair = std::pair<std::string, std::string>;
Pair State(std::string_view word, std::string_view label) {
  return {std::string(word), std::string(label)};
}

// The gate's state for a running core and VM.
Pair GateState(Service& s, const base::Context& ctx, const std::string& fingerprint) {
  // A gate that cannot be reached or does not answer counts as paused, not as an error. The reply
  // therefore says "ready" only after the gate itself has confirmed it.
  base::Result<gate::GateClient> client = s.GateClient();
  if (!client) return State(kPaused, kPausedLabel);
  base::Result<gate::GateStatus> g = client->Status(ctx);
  if (!g) return State(kPaused, kPausedLabel);
  // Tested before authorisation: GateAuthorizesNow accepts only the mode "open", so a running
  // check would otherwise be shown as paused.
  if (g->mode == "checking") return State(kChecking, kCheckingLabel);
  if (GateAuthorizesNow(*g, fingerprint)) return State(kReady, kReadyLabel);
  return State(kPaused, kPausedLabel);
}

// The reply's records, in the order of their keys.
struct NodeView {
  std::string id;
  std::string name;
  std::string type;
  json::Value server;  // null: left out
  json::Value port;
  bool relay_required = false;
  std::string blocked_reason;
};
// The pointer is unnamed and never read; its type only selects the overload. Fields marked
// OmitEmpty vanish when they hold an empty value, so a reader must take a missing relay_required
// as false.
constexpr auto JsonFields(const NodeView*) {
  using N = NodeView;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("id", &N::id), Field("name", &N::name), Field("type", &N::type),
                      Field("server", &N::server, OmitEmpty), Field("port", &N::port, OmitEmpty),
                      Field("relay_required", &N::relay_required, OmitEmpty),
                      Field("blocked_reason", &N::blocked_reason, OmitEmpty));
}

struct SourceView {
  std::string id;
  std::string name;
  bool remote = false;
  std::string host;
  int64_t interval_hours = 0;
  std::string updated_at;
  std::string error;
  std::string usage;
  std::vector<NodeView> nodes;
  std::vector<NodeIssue> skipped;
};
constexpr auto JsonFields(const SourceView*) {
  using S = SourceView;
  using json::Field;
  return json::Fields(Field("id", &S::id), Field("name", &S::name), Field("remote", &S::remote),
                      Field("host", &S::host), Field("interval_hours", &S::interval_hours),
                      Field("updated_at", &S::updated_at), Field("error", &S::error),
                      Field("usage", &S::usage), Field("nodes", &S::nodes),
                      Field("skipped", &S::skipped));
}

struct StatusView {
  bool managed_host = false;  // written only on a managed host
  std::vector<std::string> route;
  // Starts as an empty array because the text goes into the reply as raw JSON, where an empty
  // string would not be a valid value.
  json::Raw route_hops{"[]"};
  std::string route_error;
  std::vector<SourceView> sources;
  std::string selected;
  int64_t port = 0;
  bool running = false;
  bool active = false;
  std::string state;
  std::string state_label;
  bool network_open = false;
  bool core_available = false;
  std::string core_error;
  std::string version;
  std::string revision;
  std::string bootstrap_dns;
  // Nothing here assigns these two, so both reply paths report true.
  bool udp_blocked = true;
  bool ipv6_blocked = true;
};
constexpr auto JsonFields(const StatusView*) {
  using S = StatusView;
  using json::Field;
  return json::Fields(
      Field("managed_host", &S::managed_host, json::OmitEmpty), Field("route", &S::route),
      Field("route_hops", &S::route_hops), Field("route_error", &S::route_error),
      Field("sources", &S::sources), Field("selected", &S::selected), Field("port", &S::port),
      Field("running", &S::running), Field("active", &S::active), Field("state", &S::state),
      Field("state_label", &S::state_label), Field("network_open", &S::network_open),
      Field("core_available", &S::core_available), Field("core_error", &S::core_error),
      Field("version", &S::version), Field("revision", &S::revision),
      Field("bootstrap_dns", &S::bootstrap_dns), Field("udp_blocked", &S::udp_blocked),
      Field("ipv6_blocked", &S::ipv6_blocked));
}

// Converts one stored source for display. An empty url marks a pasted source, and that decides
// three things: remote, host, and whether the nodes show their server and port.
SourceView SourceObject(const Source& src, const BlockedMap& blocked) {
  SourceView o;
  o.id = src.id;
  o.name = src.name;
  o.remote = !src.url.empty();
  if (!src.url.empty()) {
    if (base::Result<url::URL> u = url::Parse(src.url)) o.host = u->host;
  }
  o.interval_hours = src.interval_hours;
  o.updated_at = src.updated_at;
  o.error = src.error;
  o.usage = src.usage;
  for (const Node& n : src.nodes) {
    NodeView node{n.id, n.name, n.type};
    // Only pasted nodes reveal where they connect. For a subscription node both values stay null
    // and are left out of the JSON.
    if (src.url.empty() && n.config.is_object()) {
      if (n.config.contains("server")) node.server = n.config["server"];
      if (n.config.contains("port")) node.port = n.config["port"];
    }
    node.relay_required = ConfigString(n.config, "dialer-proxy") == "REJECT";
    if (auto it = blocked.find(n.id); it != blocked.end()) node.blocked_reason = it->second;
    o.nodes.push_back(std::move(node));
  }
  o.skipped = src.skipped;
  return o;
}

// A list that cannot be encoded becomes "[]", so the rest of the status can still be sent.
json::Raw HopsValue(const std::vector<ResolvedHop>& hops) {
  base::Result<std::string> text = EncodeResolvedHops(hops);
  return json::Raw{text ? *text : std::string("[]")};
}

struct VersionReply {
  std::string version;
};
constexpr auto JsonFields(const VersionReply*) {
  return json::Fields(json::Field("version", &VersionReply::version));
}
struct GroupReply {
  std::string now;
};
constexpr auto JsonFields(const GroupReply*) {
  return json::Fields(json::Field("now", &GroupReply::now));
}

void AnswerManagedHost(Service& s, web::ResponseWriter& w, web::Request& r,
                       const guest::environment::Config& config) {
  // Uses the request's own context; the two-second budget is set only on the path that reads the
  // store.
  auto [state, label] = ManagedHostProxyState(s, r.ctx, config);
  StatusView o;
  o.managed_host = true;
  o.selected = o.version = o.revision = std::string(kManagedHost);
  o.running = o.active = o.core_available = true;
  o.state = state;
  o.state_label = label;
  o.network_open = state == kReady;
  webjson::JSONReply(w, o);
}

}  // namespace

bool GateAuthorizesNow(const gate::GateStatus& g, const std::string& fingerprint) {
  if (g.mode != "open" || !g.report) return false;
  const auto now = std::chrono::system_clock::now();
  // Authorizes returns an error, so a true value here means that the report was refused.
  if (g.report->Authorizes(g.run_id, fingerprint, now)) return false;
  base::Result<std::chrono::system_clock::time_point> until = base::ParseRFC3339(g.until);
  // An until that cannot be parsed counts as not authorised, and so does one exactly equal to now.
  return until && *until > now;
}

std::pair<std::string, std::string> ManagedHostProxyState(Service& s, const base::Context& ctx,
                                                          const guest::environment::Config& config) {
  // With the VM off the gate is not asked at all.
  if (!s.VMRunning()) return State(kPrepared, kPreparedLabel);
  return GateState(s, ctx, config.Fingerprint());
}

void ProxyStatus(Service& s, web::ResponseWriter& w, web::Request& r) {
  // 1.
  base::Result<guest::environment::Config> config = netconfig::Load(s.ConfigPath());
  if (!config) return webjson::RequestError(w, config.error());
  // 2.
  if (config->IsManagedHost()) return AnswerManagedHost(s, w, r, *config);
  // 3.
  const std::string dir = s.ConfigDir();
  base::Result<Store> loaded = Load(dir);
  if (!loaded) return webjson::RequestError(w, loaded.error());
  const Store& store = *loaded;
  const BlockedMap blocked = BlockedNodes(store);
  std::vector<SourceView> sources;
  for (const Source& src : store.sources) sources.push_back(SourceObject(src, blocked));
  // 4.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kStatusBudget);
  // 5.
  const bool active = !CheckApplied(store, config->proxy_url, config->proxy_revision) &&
                      !RetiredRouteCheck(dir);
  // RunningStage gives an empty string when the core runs as this store describes; any text counts
  // as not running.
  const bool running = RunningStage(ctx, dir, store).empty();
  const bool selected_exists = !store.selected.empty() && Find(store, store.selected).has_value();
  // 6.
  Pair state;
  // The first unmet condition names the state: route applied, core running, VM running, then the
  // gate. An applied route with a stopped core is therefore "stopped", whatever the VM does.
  if (!active) {
    state = selected_exists ? State(kUnapplied, kUnappliedLabel)
                            : State(kUnconfigured, kUnconfiguredLabel);
  } else if (!running) {
    state = State(kStopped, kStoppedLabel);
  } else if (!s.VMRunning()) {
    state = State(kPrepared, kPreparedLabel);
  } else {
    state = GateState(s, ctx, config->Fingerprint());
  }
  // 7.
  std::string version;
  if (running) {
    VersionReply v;
    // API returns an error, so the version is copied only when the call succeeded. A failed call
    // leaves it empty but does not change running.
    if (!API(ctx, dir, "GET", "/version", nullptr, &v)) version = v.version;
  }
  base::Result<std::string> core = Ops().core_path ? Ops().core_path() : CorePath();
  // 8.
  base::Result<std::vector<std::string>> route = Route(store);
  // When the route does not resolve, the saved chain is shown in its place, so the user can still
  // see what was chosen.
  std::vector<std::string> route_names = route ? *route : store.chain;
  json::Raw hops{"[]"};
  // The hops come from the best source at hand: the resolved route, else the hops saved in the
  // store, else one plain hop for each name in the route or chain.
  base::Result<std::vector<ResolvedHop>> resolved = ResolveRoute(store);
  if (resolved) {
    std::vector<ResolvedHop> list = *resolved;
    if (running) {
      for (ResolvedHop& hop : list) {
        // Only a relay hop with a group has a choice that the core makes, so only those are looked
        // up. The name is escaped because it becomes a single path segment of the request.
        if (!hop.relay || hop.group_name.empty()) continue;
        GroupReply g;
        if (!API(ctx, dir, "GET", "/proxies/" + url::PathSegmentEscape(hop.group_name), nullptr,
                 &g))
          hop.active_node_id = g.now;
      }
    }
    hops = HopsValue(list);
  } else if (!store.route_hops.empty()) {
    std::vector<ResolvedHop> list;
    for (const RouteHop& h : store.route_hops) list.push_back(ResolvedHop{h.node_id, h.relay});
    hops = HopsValue(list);
  } else {
    std::vector<ResolvedHop> list;
    for (const std::string& n : route ? *route : store.chain) list.push_back(ResolvedHop{n});
    hops = HopsValue(list);
  }
  // The last call that uses ctx is done, and there is no return between its creation and this
  // line, so the timer is released on every path.
  cancel();
  // 9.
  std::string route_error;
  // A selected node that no longer exists is reported through the state "unconfigured" alone,
  // without a route error beside it.
  if (!route && selected_exists) route_error = route.error().message();
  // Replaces the state worked out above. A route through this machine cannot count as applied, so
  // without this line it would read "unapplied" and hide that the node itself must be changed.
  if (selected_exists && !route && base::Is(route.error(), ErrLocalProxyNode()))
    state = State(kMigration, kMigrationLabel);
  std::string resolvers;
  for (const std::string& d : NodeResolvers(store)) {
    if (!resolvers.empty()) resolvers += "、";
    resolvers += d;
  }
  StatusView o;
  o.route = std::move(route_names);
  o.route_hops = std::move(hops);
  o.route_error = route_error;
  o.sources = std::move(sources);
  o.selected = store.selected;
  // An automatic port means nothing until an apply has reserved it. With auto_port and no revision
  // a stored 23456 is shown as 0; once a revision exists, 23456 is shown.
  o.port = (store.auto_port && store.revision.empty()) ? 0 : store.port;
  o.running = running;
  o.active = active;
  o.state = state.first;
  o.state_label = state.second;
  // Taken from the final state, after a possible change to "migration_required", so the flag and
  // the state word cannot disagree.
  o.network_open = state.first == kReady;
  o.core_available = core.has_value();
  o.core_error = core ? std::string() : core.error().message();
  o.version = version;
  o.revision = store.revision;
  o.bootstrap_dns = resolvers;
  webjson::JSONReply(w, o);
}

}  // namespace tolv::network::proxy
