#include "internal/network/proxy/import.h"

#include <chrono>
#include <unordered_set>

#include "internal/foundation/base/text.h"
#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/source_dns.h"
#include "internal/network/proxy/source_parse.h"

namespace tolv::network::proxy {

namespace {

void ClearRoute(Store& s) {
  s.selected.clear();
  s.chain.clear();
  s.route_hops.clear();
}

}  // namespace

base::Result<ImportResult> ImportSource(Store& s, const ImportRequest& r, bool drop_route) {
  std::string_view name = base::TrimSpace(r.name);
  if (name.empty() || name.size() > 100) return base::Fail("请填写 1–100 字节的来源名称");
  if (r.interval_hours < 0 || r.interval_hours > 168)
    return base::Fail("更新间隔应为 0–168 小时，0 表示手动更新");
  std::string id = r.id.empty() ? Token().substr(0, 16) : r.id;

  Source src;
  ParsedSource parsed = ParseSourceNodes(r.content, id, src.relays);
  if (parsed.error) return base::Fail(parsed.error);
  src.node_dns = SubscriptionNodeDNS(r.content);
  src.id = id;
  src.name = std::string(name);
  src.url = r.url;
  src.interval_hours = r.interval_hours;
  src.updated_at = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  src.attempted_at = src.updated_at;
  src.nodes = std::move(parsed.nodes);
  src.skipped = std::move(parsed.issues);
  src.usage = r.usage;

  size_t index = s.sources.size();
  for (size_t i = 0; i < s.sources.size(); ++i)
    if (s.sources[i].id == id) {
      index = i;
      break;
    }
  if (index == s.sources.size()) {
    s.sources.push_back(std::move(src));
    return ImportResult{id, 0};
  }

  if (!s.route_hops.empty()) {
    base::Result<RefreshedHops> hops = RefreshRouteHopsForSource(s, index, src);
    if (!hops) {
      if (drop_route && base::As<RouteRemovedError>(hops.error())) {
        s.sources[index] = std::move(src);
        ClearRoute(s);
        return ImportResult{id, 0};
      }
      return base::Fail(hops.error());
    }
    s.sources[index] = std::move(src);
    s.route_hops = std::move(hops->hops);
    return ImportResult{id, hops->dropped};
  }

  std::vector<std::string> names;
  if (!s.selected.empty()) {
    base::Result<std::vector<std::string>> route = Route(s);
    if (!route && !base::Is(route.error(), ErrLocalProxyNode())) return base::Fail(route.error());
    if (route) {
      names = std::move(*route);
    } else if (base::Result<std::vector<std::string>> walk = RouteLegacy(s, nullptr)) {
      // The route runs through a node of this machine: its names still
      // count, so that the refresh does not take one of them away unseen.
      names = std::move(*walk);
    }
  }
  std::unordered_set<std::string> on_route(names.begin(), names.end());
  std::unordered_set<std::string> fresh;
  for (const Node& n : src.nodes) fresh.insert(n.id);
  for (const Node& n : s.sources[index].nodes) {
    if (!on_route.contains(n.id) || fresh.contains(n.id)) continue;
    if (!drop_route) return base::Fail(NewRouteRemovedError(RouteRemovedText(n.name, src)));
    s.sources[index] = std::move(src);
    ClearRoute(s);
    return ImportResult{id, 0};
  }
  const std::string& first = !s.chain.empty() ? s.chain.front() : s.selected;
  for (const Node& n : src.nodes) {
    if (n.id != first || !n.NeedsRelay() || first.empty()) continue;
    if (!drop_route) return base::Fail(NewRouteRemovedError(ErrNodeNeedsRelay().message()));
    ClearRoute(s);
    break;
  }
  s.sources[index] = std::move(src);
  return ImportResult{id, 0};
}

base::Result<ImportResult> Import(Store& s, const ImportRequest& r) {
  return ImportSource(s, r, false);
}
base::Result<ImportResult> ImportWithPruned(Store& s, const ImportRequest& r) {
  return ImportSource(s, r, false);
}
base::Result<ImportResult> ImportDroppingRoute(Store& s, const ImportRequest& r) {
  return ImportSource(s, r, true);
}

}  // namespace tolv::network::proxy
