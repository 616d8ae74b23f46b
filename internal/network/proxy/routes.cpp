/*
 * Reads a route out of a Store in one of two ways: RouteLegacy serves a store without route_hops,
 * and the two passes of ResolveRouteWith serve one that has them. RouteWith and Route flatten
 * either result to names. SetRouteHops writes the Store first and then runs those same resolvers
 * as its check, while RefreshRouteHopsForSource runs them on a changed copy. The state lives in
 * the Store passed in, and the first failed check ends a call with its error.
 */
#include "internal/network/proxy/routes.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/foundation/base/text.h"

namespace tolv::network::proxy {

namespace {

// The limit holds for each relay hop, not for the whole route: two hops of 300 candidates each
// pass this check.
constexpr int kMaxCandidates = 300;

constexpr std::string_view kNoExit = "请先选择有效的最终出口";
constexpr std::string_view kLoopOrMissing = "导入的代理链存在循环或缺失节点，请检查来源配置";
constexpr std::string_view kChainExitMismatch = "代理链与最终出口不一致，请重新配置代理";
constexpr std::string_view kChainNodeRemoved = "代理链中的节点已被移除，请重新选择；原配置已保留";
constexpr std::string_view kChainRepeat = "代理链不能重复使用同一个节点";
constexpr std::string_view kExitIsRelay = "最终出口必须为单个固定节点，不能使用自动切换组";
constexpr std::string_view kInvalidRoute = "代理链配置无效，请重新配置代理";
constexpr std::string_view kBadStrategy = "自动切换中转策略无效，请选择故障转移或最低延迟";
constexpr std::string_view kPoolOrList = "自动切换中转组需要指定来源或自选节点列表";
constexpr std::string_view kSourceReused = "多跳代理链不能重复使用同一个中转来源";
constexpr std::string_view kSourceRemoved =
    "自动切换中转组引用的来源已被移除，请重新选择；原配置已保留";
constexpr std::string_view kPoolOverlap = "多跳代理链的中转节点池存在重叠，请调整各跳范围";
constexpr std::string_view kTooManyFmt =
    "自动切换中转组最多包含 %d 个候选节点；请改用自选节点缩小范围";
constexpr std::string_view kNoCandidates =
    "自动切换中转组没有可用的中转节点，请重新选择；原配置已保留";
constexpr std::string_view kTwoCandidates = "自动切换中转组至少需要 2 个可用中转节点";
constexpr std::string_view kInvalidMember = "自动切换中转组包含无效节点";
constexpr std::string_view kRepeatedMember = "自动切换中转组不能包含重复节点";
constexpr std::string_view kMemberRemoved =
    "自动切换中转组中的节点已被移除，请重新选择；原配置已保留";
constexpr std::string_view kMemberFixed = "自动切换中转组不能包含最终出口或其他固定跳节点";
constexpr std::string_view kEmptyRoute = "请至少选择一个最终出口";
// RouteRemovedText fills the two %s in order, node name first and then reason, so a reworded text
// must keep both and their order.
constexpr std::string_view kRemovedFmt =
    "订阅更新移除或跳过了当前出口或中转节点 %s：%s；原配置已保留，请先应用其他节点再更新";
constexpr std::string_view kNotInUpdate = "节点未包含在更新中";
constexpr std::string_view kListEmptied =
    "订阅更新移除了当前自动切换中转组中的全部可用节点；原配置已保留，请先调整代理链再更新";
constexpr std::string_view kPoolsEmpty =
    "订阅更新后当前自动切换中转组无可用节点；原配置已保留，请先调整代理链再更新";

// Takes the number from kMaxCandidates, so the message and the check can't drift apart. The format
// must keep its "%d": without it find returns npos and replace throws.
std::string TooManyText() {
  std::string t(kTooManyFmt);
  t.replace(t.find("%d"), 2, std::to_string(kMaxCandidates));
  return t;
}

// The relay group of that key in the first source that has one.
const RelayGroup* FindRelay(const Store& s, std::string_view key) {
  for (const Source& src : s.sources) {
    auto it = src.relays.find(std::string(key));
    if (it != src.relays.end()) return &it->second;
  }
  return nullptr;
}

// The prefix alone doesn't decide. A name such as "relay-x" that no source has as a group is
// handled as an ordinary node id.
bool IsImportedRelay(const Store& s, std::string_view name) {
  return name.starts_with("relay-") && FindRelay(s, name) != nullptr;
}

std::string_view Dialer(const Node& n) { return ConfigString(n.config, "dialer-proxy"); }

}  // namespace

base::Error NewRouteRemovedError(std::string message) {
  return base::Error(std::make_shared<RouteRemovedError>(std::move(message)));
}

// Without a chain, this walks from the exit towards the first hop and reverses the result:
// selected C dialing through B, and B through A, collects C, B, A and returns A, B, C. With a
// chain, the stored order is already right and is only checked.
base::Result<std::vector<std::string>> RouteLegacy(const Store& s, const BlockedMap* blocked) {
  if (!FindNode(s, s.selected)) return base::Fail(base::Error::New(kNoExit));
  std::vector<std::string> list;
  if (s.chain.empty()) {
    std::string n = s.selected;
    std::unordered_set<std::string> visited;
    while (!n.empty()) {
      // Reached as a dialer name, "REJECT" means the hop before it has nothing to dial through.
      // While validate_pending is set, the walk stops here and the nodes collected so far form the
      // route.
      if (n == "REJECT") {
        if (s.validate_pending) break;
        return base::Fail(ErrNodeNeedsRelay());
      }
      // Tested before the node lookup so that a group key isn't refused as a missing node. The
      // walk ends here, so after the reversal a group can only be the first hop, which
      // HasRelayGroups relies on.
      if (IsImportedRelay(s, n)) {
        list.push_back(n);
        break;
      }
      const Node* node = FindNode(s, n);
      // The visited set is what ends a cycle: with A dialing through B and B through A, the second
      // arrival at A fails instead of looping forever.
      if (!node || visited.contains(n)) return base::Fail(base::Error::New(kLoopOrMissing));
      visited.insert(n);
      list.push_back(n);
      n = std::string(Dialer(*node));
    }
    std::reverse(list.begin(), list.end());
  } else {
    if (s.chain.back() != s.selected) return base::Fail(base::Error::New(kChainExitMismatch));
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < s.chain.size(); ++i) {
      const Node* node = FindNode(s, s.chain[i]);
      if (!node) return base::Fail(base::Error::New(kChainNodeRemoved));
      // Only the first hop is tested, because each later one has the hop in front of it to dial
      // through.
      if (i == 0 && node->NeedsRelay()) return base::Fail(ErrNodeNeedsRelay());
      if (!seen.insert(s.chain[i]).second) return base::Fail(base::Error::New(kChainRepeat));
    }
    list = s.chain;
  }
  // Stands in for a null blocked map, which means that no node counts as blocked.
  static const BlockedMap kNone;
  if (base::Error e = CheckRouteNodes(s, list, blocked ? *blocked : kNone)) return base::Fail(e);
  return list;
}

// Handles fixed hops in a first pass and relay groups in a second, since a pool must leave out
// fixed nodes that come later too: for a pool followed by exit X, X is dropped from the pool. min
// applies to route_hops only, not to the old-style branch.
base::Result<std::vector<ResolvedHop>> ResolveRouteWith(const Store& s, const BlockedMap& blocked,
                                                        int min) {
  std::vector<ResolvedHop> out;
  if (s.route_hops.empty()) {
    base::Result<std::vector<std::string>> names = RouteLegacy(s, &blocked);
    if (!names) return base::Fail(names.error());
    for (const std::string& n : *names) {
      ResolvedHop h;
      if (n.starts_with("relay-")) {
        if (const RelayGroup* g = FindRelay(s, n)) {
          h.relay = *g;
          h.group_name = n;
          // An imported group keeps its member list as it stands; the filtering and limits further
          // down are for route_hops.
          h.candidates = g->node_ids;
          h.candidate_count = static_cast<int64_t>(g->node_ids.size());
          out.push_back(std::move(h));
          continue;
        }
      }
      h.node_id = n;
      out.push_back(std::move(h));
    }
    return out;
  }

  if (!FindNode(s, s.selected)) return base::Fail(base::Error::New(kNoExit));
  const RouteHop& last = s.route_hops.back();
  if (last.relay) return base::Fail(base::Error::New(kExitIsRelay));
  if (last.node_id != s.selected) return base::Fail(base::Error::New(kChainExitMismatch));

  std::vector<std::string> fixed;
  std::unordered_set<std::string> fixed_set;
  for (size_t i = 0; i < s.route_hops.size(); ++i) {
    const RouteHop& hop = s.route_hops[i];
    // Equal flags mean a malformed hop: both true is neither a node nor a group, both false is a
    // node and a group at once. Exactly one must be set.
    if (hop.node_id.empty() == !hop.relay.has_value())
      return base::Fail(base::Error::New(kInvalidRoute));
    if (hop.relay) continue;
    const Node* node = FindNode(s, hop.node_id);
    if (!node) return base::Fail(base::Error::New(kChainNodeRemoved));
    if (i == 0 && node->NeedsRelay()) return base::Fail(ErrNodeNeedsRelay());
    if (!fixed_set.insert(hop.node_id).second) return base::Fail(base::Error::New(kChainRepeat));
    fixed.push_back(hop.node_id);
  }
  // A blocked fixed node is put to this check, whereas a blocked node in a source's pool is just
  // left out below.
  if (base::Error e = CheckRouteNodes(s, fixed, blocked)) return base::Fail(e);

  std::unordered_set<std::string> used_sources;
  // Candidates of the earlier relay hops. Pools must be disjoint, or one node could be picked for
  // two hops of the same route.
  std::unordered_set<std::string> pool;
  for (size_t k = 0; k < s.route_hops.size(); ++k) {
    const RouteHop& hop = s.route_hops[k];
    ResolvedHop h;
    if (!hop.relay) {
      h.node_id = hop.node_id;
      out.push_back(std::move(h));
      continue;
    }
    const RelayGroup& g = *hop.relay;
    if (g.strategy != "fallback" && g.strategy != "url-test")
      return base::Fail(base::Error::New(kBadStrategy));
    std::string_view source_id = base::TrimSpace(g.source_id);
    // Exactly one of source and node list must be given; a source_id of blanks counts as none.
    if (source_id.empty() == g.node_ids.empty()) return base::Fail(base::Error::New(kPoolOrList));
    std::vector<std::string> candidates;
    if (!source_id.empty()) {
      if (used_sources.contains(std::string(source_id)))
        return base::Fail(base::Error::New(kSourceReused));
      used_sources.insert(std::string(source_id));
      const Source* src = nullptr;
      for (const Source& x : s.sources)
        if (x.id == g.source_id) {
          src = &x;
          break;
        }
      if (!src) return base::Fail(base::Error::New(kSourceRemoved));
      for (const Node& n : src->nodes) {
        // A source's pool is worked out anew on each call, so unsuitable nodes are skipped
        // quietly. The hand-picked list below reports the same conditions instead, since its
        // members were named one by one.
        if (blocked.contains(n.id) || fixed_set.contains(n.id)) continue;
        if (k == 0 && n.NeedsRelay()) continue;
        // Overlap is refused, not skipped: if hop 0 lists a node of source B and hop 1 takes
        // source B as its pool, the route fails.
        if (pool.contains(n.id)) return base::Fail(base::Error::New(kPoolOverlap));
        candidates.push_back(n.id);
      }
      // Counted after the skipping, so a source of 310 nodes with 12 left out gives 298 and
      // passes. A node list is measured by its raw length before any lookup.
      if (static_cast<int>(candidates.size()) > kMaxCandidates) return base::Fail(TooManyText());
    } else {
      if (static_cast<int>(g.node_ids.size()) > kMaxCandidates) return base::Fail(TooManyText());
      std::unordered_set<std::string> seen;
      for (const std::string& id : g.node_ids) {
        if (id.empty()) return base::Fail(base::Error::New(kInvalidMember));
        if (!seen.insert(id).second) return base::Fail(base::Error::New(kRepeatedMember));
        const Node* n = FindNode(s, id);
        if (!n) return base::Fail(base::Error::New(kMemberRemoved));
        if (k == 0 && n->NeedsRelay()) return base::Fail(ErrNodeNeedsRelay());
        if (blocked.contains(id)) {
          if (base::Error e = CheckRouteNodes(s, {id}, blocked)) return base::Fail(e);
        }
        if (fixed_set.contains(id)) return base::Fail(base::Error::New(kMemberFixed));
        if (pool.contains(id)) return base::Fail(base::Error::New(kPoolOverlap));
        candidates.push_back(id);
      }
    }
    // With min 1 only an empty pool fails; with min 2 a single candidate fails as well, and the
    // message follows min.
    if (static_cast<int>(candidates.size()) < min)
      return base::Fail(base::Error::New(min < 2 ? kNoCandidates : kTwoCandidates));
    // Added once the hop is complete, so that during the checks above pool holds earlier hops
    // only.
    for (const std::string& c : candidates) pool.insert(c);
    h.relay = g;
    // The number is the position among all hops, fixed ones included: node, group, exit names the
    // group TOLV-RELAY-1. The size is read before candidates is moved away.
    h.group_name = "TOLV-RELAY-" + std::to_string(k);
    h.candidate_count = static_cast<int64_t>(candidates.size());
    h.candidates = std::move(candidates);
    out.push_back(std::move(h));
  }
  return out;
}

// Uses a minimum of 1, so a stored group that has shrunk to one candidate still resolves.
base::Result<std::vector<ResolvedHop>> ResolveRoute(const Store& s) {
  return ResolveRouteWith(s, BlockedNodes(s), 1);
}

base::Result<std::vector<std::string>> RouteWith(const Store& s, const BlockedMap& blocked) {
  if (s.route_hops.empty()) return RouteLegacy(s, &blocked);
  base::Result<std::vector<ResolvedHop>> hops = ResolveRouteWith(s, blocked, 1);
  if (!hops) return base::Fail(hops.error());
  std::vector<std::string> names;
  for (const ResolvedHop& h : *hops) names.push_back(h.relay ? h.group_name : h.node_id);
  return names;
}

base::Result<std::vector<std::string>> Route(const Store& s) {
  return RouteWith(s, BlockedNodes(s));
}

// Picks the stored form from the hops. Any relay group puts them in route_hops and empties chain;
// fixed nodes alone go to chain when there are two or more. A single hop X leaves both empty, so
// its route then follows X's own dialer-proxy links.
base::Error SetRouteHops(Store& s, const std::vector<RouteHop>& hops) {
  if (hops.empty()) return base::Error::New(kEmptyRoute);
  if (hops.back().relay) return base::Error::New(kExitIsRelay);
  if (hops.back().node_id.empty()) return base::Error::New(kNoExit);
  bool any_relay =
      std::any_of(hops.begin(), hops.end(), [](const RouteHop& h) { return h.relay.has_value(); });
  if (any_relay) {
    // The store is written before the check because ResolveRouteWith reads the route from it, and
    // it requires selected to equal the last hop.
    s.selected = hops.back().node_id;
    s.chain.clear();
    s.route_hops = hops;
    base::Result<std::vector<ResolvedHop>> r = ResolveRouteWith(s, BlockedNodes(s), 2);
    return r ? base::Error() : r.error();
  }
  std::vector<std::string> ids;
  for (const RouteHop& h : hops) {
    if (h.node_id.empty()) return base::Error::New(kInvalidRoute);
    ids.push_back(h.node_id);
  }
  // Copied before ids is moved into chain. Clearing route_hops matters too: Route would otherwise
  // resolve the previous hops.
  s.selected = ids.back();
  s.route_hops.clear();
  if (ids.size() >= 2)
    s.chain = std::move(ids);
  else
    s.chain.clear();
  base::Result<std::vector<std::string>> r = Route(s);
  return r ? base::Error() : r.error();
}

bool HasRelayGroups(const Store& s) {
  // A store with route_hops or a chain never follows dialer-proxy links, so imported groups play
  // no part in it.
  if (!s.route_hops.empty() || !s.chain.empty())
    return std::any_of(s.route_hops.begin(), s.route_hops.end(),
                       [](const RouteHop& h) { return h.relay.has_value(); });
  bool any = std::any_of(s.sources.begin(), s.sources.end(),
                         [](const Source& src) { return !src.relays.empty(); });
  if (!any) return false;
  // Blocked nodes are not considered here, and a route that fails to resolve counts as having no
  // group.
  base::Result<std::vector<std::string>> names = RouteLegacy(s, nullptr);
  if (!names || names->empty()) return false;
  return IsImportedRelay(s, names->front());
}

bool UsesSource(const Store& s, std::string_view source_id) {
  std::unordered_set<std::string> ids;
  for (const Source& src : s.sources) {
    if (src.id != source_id) continue;
    for (const Node& n : src.nodes) ids.insert(n.id);
    break;
  }
  if (!s.route_hops.empty()) {
    for (const RouteHop& h : s.route_hops) {
      if (!h.node_id.empty() && ids.contains(h.node_id)) return true;
      if (!h.relay) continue;
      // Matches a pool by its source id, even if that source has no nodes at present.
      if (h.relay->source_id == source_id) return true;
      for (const std::string& id : h.relay->node_ids)
        if (ids.contains(id)) return true;
    }
    return false;
  }
  if (s.chain.size() >= 2) {
    for (const std::string& id : s.chain)
      if (ids.contains(id)) return true;
  }
  // A lone exit from this source counts only if its walk ends at an imported relay group; an exit
  // with plain links gives false.
  if (ids.contains(s.selected)) return HasRelayGroups(s);
  return false;
}

std::string RouteRemovedText(const std::string& node_name, const Source& refreshed) {
  std::string reason(kNotInUpdate);
  for (const NodeIssue& is : refreshed.skipped) {
    if (is.name == node_name) {
      reason = is.reason;
      break;
    }
  }
  std::string t(kRemovedFmt);
  size_t p = t.find("%s");
  t.replace(p, 2, base::Quote(node_name));
  // The search resumes past the inserted name, so a "%s" inside a node's name isn't mistaken for
  // the reason's placeholder.
  p = t.find("%s", p + base::Quote(node_name).size());
  t.replace(p, 2, reason);
  return t;
}

// Compares nodes by id, so a renamed node with the same id survives. A removed fixed hop refuses
// the refresh, while a node list just shrinks. index must be a valid position in s.sources.
base::Result<RefreshedHops> RefreshRouteHopsForSource(const Store& s, size_t index,
                                                      const Source& refreshed) {
  const std::vector<Node>& old_nodes = s.sources[index].nodes;
  std::unordered_set<std::string> fresh;
  for (const Node& n : refreshed.nodes) fresh.insert(n.id);
  std::unordered_map<std::string, const Node*> removed;
  for (const Node& n : old_nodes)
    if (!fresh.contains(n.id)) removed.emplace(n.id, &n);

  for (const RouteHop& h : s.route_hops) {
    if (h.relay || h.node_id.empty()) continue;
    auto it = removed.find(h.node_id);
    if (it != removed.end())
      return base::Fail(NewRouteRemovedError(RouteRemovedText(it->second->name, refreshed)));
  }
  RefreshedHops out;
  out.hops = s.route_hops;
  for (RouteHop& h : out.hops) {
    // Groups fed by a source have no list to trim; the trial below works out their pools from the
    // refreshed nodes.
    if (!h.relay || h.relay->node_ids.empty()) continue;
    std::vector<std::string> kept;
    // Moves ids out of the copy in out.hops, never out of s; the remains are replaced by kept.
    for (std::string& id : h.relay->node_ids) {
      if (removed.contains(id))
        ++out.dropped;
      else
        kept.push_back(std::move(id));
    }
    if (kept.empty()) return base::Fail(NewRouteRemovedError(std::string(kListEmptied)));
    h.relay->node_ids = std::move(kept);
  }
  // Blocked nodes are computed from the trial, so the refreshed nodes are judged and not the old
  // ones. A list cut from 2 members to 1 still passes, as the minimum here is 1.
  Store trial = s;
  trial.sources[index] = refreshed;
  trial.route_hops = out.hops;
  base::Result<std::vector<ResolvedHop>> r = ResolveRouteWith(trial, BlockedNodes(trial), 1);
  if (!r) {
    // This error keeps its identity for the caller; the others become a RouteRemovedError.
    if (base::Is(r.error(), ErrLocalProxyNode())) return base::Fail(r.error());
    return base::Fail(NewRouteRemovedError(std::string(kPoolsEmpty)));
  }
  return out;
}

// Member order counts: a running group of B, A doesn't match candidates A, B. Letter case is
// ignored in the type but not in the strategy, and an unknown strategy matches nothing.
bool RelayGroupMatches(std::string_view type, const std::vector<std::string>& members,
                       const ResolvedHop& hop) {
  if (!hop.relay) return false;
  std::string_view want = hop.relay->strategy == "fallback"   ? "Fallback"
                          : hop.relay->strategy == "url-test" ? "URLTest"
                                                              : "";
  if (want.empty() || !base::AsciiEqualFold(type, want)) return false;
  return members == hop.candidates;
}

// The candidates list is left out, so a pool shows up in the JSON only through candidate_count.
constexpr auto JsonFields(const ResolvedHop*) {
  return json::Fields(
      json::Field("node_id", &ResolvedHop::node_id, json::OmitEmpty),
      json::Field("relay", &ResolvedHop::relay, json::OmitEmpty),
      json::Field("group_name", &ResolvedHop::group_name, json::OmitEmpty),
      json::Field("candidate_count", &ResolvedHop::candidate_count, json::OmitEmpty),
      json::Field("active_node_id", &ResolvedHop::active_node_id, json::OmitEmpty));
}

base::Result<std::string> EncodeResolvedHops(const std::vector<ResolvedHop>& hops) {
  return json::Encode(hops);
}

}  // namespace tolv::network::proxy
