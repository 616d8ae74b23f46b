// The core configuration file: the YAML bytes the outside proxy core runs,
// made from a store. A loopback mixed listener with the main user `tolv`
// (whose traffic follows the route) and one user per usable node, the
// proxies with the route written into their dialer-proxy links, the relay
// groups, a DNS section reached through the route, and IN-USER rules that
// end in MATCH,REJECT.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// The file for the core of the configuration directory (control socket
// Socket(config_dir)).
base::Result<std::string> Runtime(const Store& s, const std::string& config_dir);
// The file with the given control socket path.
base::Result<std::string> RuntimeWithSocket(const Store& s, const std::string& socket_path);
// The same configuration as a value, before it is written as YAML.
base::Result<json::Value> RuntimeValue(const Store& s, const std::string& socket_path);

// The groups of the file: the main group TOLV, the relay hops of the route
// and the relay groups of the sources.
json::Value RelayProxyGroups(const Store& s, const std::vector<ResolvedHop>& route,
                             const BlockedMap& blocked,
                             const std::function<std::string(const std::string&)>& standalone);

// Whether a server of the route is an IPv6 address.
bool ResolvedRouteHasIPv6Server(const std::vector<ResolvedHop>& route,
                                const std::map<std::string, json::Value>& own);
bool RouteHasIPv6Server(const std::vector<std::string>& ids,
                        const std::map<std::string, json::Value>& own);

}  // namespace tolv::network::proxy
