// Routes: the path the core takes from this machine to the internet, zero or
// more relay hops then one exit. A store holds it as a single exit (whose
// imported dialer-proxy links give the hops in front), an old-style fixed
// chain, or route hops with automatic relay groups. This turns each form into
// one list of hops, refuses routes that cannot work, stores a new route, and
// updates route hops when a source is refreshed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// The refusal of a request that names a node the store does not hold.
inline constexpr std::string_view kNoNode = "节点不存在";

// One hop of a resolved route: a fixed node (node_id) or a relay group.
struct ResolvedHop {
  std::string node_id;
  std::optional<RelayGroup> relay;
  // "TOLV-RELAY-<position>", or the key of an imported relay group.
  std::string group_name;
  std::vector<std::string> candidates;  // never written
  int64_t candidate_count = 0;
  std::string active_node_id;  // filled by the proxy status from the core
  friend bool operator==(const ResolvedHop&, const ResolvedHop&) = default;
};

// A refresh would take away a node or relay pool the route needs. Callers
// tell it apart with base::As<RouteRemovedError>.
class RouteRemovedError : public base::ErrorNode {
 public:
  explicit RouteRemovedError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};
base::Error NewRouteRemovedError(std::string message);

// Hop names from the first hop to the exit: node ids, and group names of
// relay hops.
base::Result<std::vector<std::string>> Route(const Store& s);
base::Result<std::vector<std::string>> RouteWith(const Store& s, const BlockedMap& blocked);
// The old-style route: a walk along dialer-proxy links, or the chain.
base::Result<std::vector<std::string>> RouteLegacy(const Store& s, const BlockedMap* blocked);
base::Result<std::vector<ResolvedHop>> ResolveRoute(const Store& s);
// min is the least number of candidates of a relay hop (1 for a stored
// route, 2 for a new one).
base::Result<std::vector<ResolvedHop>> ResolveRouteWith(const Store& s, const BlockedMap& blocked,
                                                        int min);
// Stores a new route (exit last) and checks it; the store is changed even
// when the check fails, so a caller saves nothing on error.
base::Error SetRouteHops(Store& s, const std::vector<RouteHop>& hops);
bool UsesSource(const Store& s, std::string_view source_id);
bool HasRelayGroups(const Store& s);
// The route hops once source `index` is replaced by `refreshed`, and the
// number of node-list entries dropped; the store is not changed.
struct RefreshedHops {
  std::vector<RouteHop> hops;
  int dropped = 0;
};
base::Result<RefreshedHops> RefreshRouteHopsForSource(const Store& s, size_t index,
                                                      const Source& refreshed);
// Whether a running group (its type and members as the core reports them)
// is the expected relay hop.
bool RelayGroupMatches(std::string_view type, const std::vector<std::string>& members,
                       const ResolvedHop& hop);

// The text of RouteRemovedError for a removed fixed node or exit.
std::string RouteRemovedText(const std::string& node_name, const Source& refreshed);

// The JSON form the proxy status uses.
base::Result<std::string> EncodeResolvedHops(const std::vector<ResolvedHop>& hops);

}  // namespace tolv::network::proxy
