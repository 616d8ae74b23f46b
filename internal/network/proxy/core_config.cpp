#include "internal/network/proxy/core_config.h"

#include <unordered_map>

#include "internal/foundation/base/text.h"
#include "internal/network/proxy/clash_document.h"
#include "internal/network/proxy/node_options.h"
#include "internal/network/proxy/settings.h"
#include "internal/network/proxy/source_dns.h"

namespace tolv::network::proxy {

namespace {

json::Value RelayGroupValue(const std::string& name, const std::string& strategy,
                            const std::vector<std::string>& members, bool lazy) {
  json::Value g = json::Value::object();
  g["name"] = name;
  g["type"] = strategy;
  g["proxies"] = members;
  g["url"] = std::string(kRelayHealthCheckURL);
  g["interval"] = 180;
  g["timeout"] = 5000;
  g["lazy"] = lazy;
  if (strategy == "url-test") g["tolerance"] = 50;
  return g;
}

bool ServerIsIPv6(const json::Value* entry) {
  if (!entry) return false;
  std::string_view server = base::TrimSpace(ConfigString(*entry, "server"));
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']')
    server = server.substr(1, server.size() - 2);
  return IsIPv6Literal(server);
}

}  // namespace

bool RouteHasIPv6Server(const std::vector<std::string>& ids,
                        const std::map<std::string, json::Value>& own) {
  for (const std::string& id : ids) {
    auto it = own.find(id);
    if (ServerIsIPv6(it == own.end() ? nullptr : &it->second)) return true;
  }
  return false;
}

bool ResolvedRouteHasIPv6Server(const std::vector<ResolvedHop>& route,
                                const std::map<std::string, json::Value>& own) {
  std::vector<std::string> ids;
  for (const ResolvedHop& h : route) {
    if (h.relay)
      ids.insert(ids.end(), h.candidates.begin(), h.candidates.end());
    else
      ids.push_back(h.node_id);
  }
  return RouteHasIPv6Server(ids, own);
}

json::Value RelayProxyGroups(const Store& s, const std::vector<ResolvedHop>& route,
                             const BlockedMap& blocked,
                             const std::function<std::string(const std::string&)>& standalone) {
  json::Value groups = json::Value::array();
  json::Value main = json::Value::object();
  main["name"] = "TOLV";
  main["type"] = "select";
  main["proxies"] = json::Value::array({s.selected});
  groups.push_back(std::move(main));
  auto imported = [&](const std::string& key) {
    for (const Source& src : s.sources)
      if (src.relays.contains(key)) return true;
    return false;
  };
  for (const ResolvedHop& h : route) {
    if (!h.relay || imported(h.group_name)) continue;
    groups.push_back(RelayGroupValue(h.group_name, h.relay->strategy, h.candidates, false));
  }
  std::string first = route.empty() ? std::string() : route.front().group_name;
  for (const Source& src : s.sources) {
    for (const auto& [key, g] : src.relays) {  // std::map: ascending keys
      if (blocked.contains(key)) continue;
      std::vector<std::string> members;
      for (const std::string& id : g.node_ids) members.push_back(standalone(id));
      groups.push_back(RelayGroupValue(key, g.strategy, members, key != first));
    }
  }
  return groups;
}

base::Result<json::Value> RuntimeValue(const Store& s, const std::string& socket_path) {
  BlockedMap blocked = BlockedNodes(s);
  base::Result<std::vector<ResolvedHop>> route = ResolveRouteWith(s, blocked, 1);
  if (!route) return base::Fail(route.error());

  // Who each node of the route connects through.
  std::unordered_map<std::string, std::string> pred;
  if (!s.route_hops.empty() || !s.chain.empty()) {
    for (size_t j = 0; j < route->size(); ++j) {
      std::string before;
      if (j > 0)
        before = (*route)[j - 1].relay ? (*route)[j - 1].group_name : (*route)[j - 1].node_id;
      const ResolvedHop& h = (*route)[j];
      if (h.relay)
        for (const std::string& c : h.candidates) pred[c] = before;
      else
        pred[h.node_id] = before;
    }
  }

  json::Value proxies = json::Value::array();
  std::map<std::string, json::Value> own;
  for (const Source& src : s.sources) {
    for (const Node& n : src.nodes) {
      if (blocked.contains(n.id)) continue;
      json::Value entry = n.config.is_object() ? n.config : json::Value::object();
      if (base::Error e = NormalizeWebSocket(entry))
        return base::Fail(base::WithCause("节点 " + base::Quote(n.name) + "：" + e.message(), e));
      own[n.id] = entry;
      if (auto p = pred.find(n.id); p != pred.end()) {
        entry.erase("dialer-proxy");
        if (!p->second.empty()) entry["dialer-proxy"] = p->second;
      }
      proxies.push_back(std::move(entry));
    }
  }

  json::Value extras = json::Value::array();
  std::unordered_map<std::string, std::string> memo;
  // The name through which a node user or a source relay group reaches a
  // node over its own imported chain: the node itself, or a copy
  // "route-<id>" whose dialer is the standalone name of its own dialer.
  // Computed once per id; a chain is walked forward, remembering each id as
  // itself (which ends loops), then named backward without recursion.
  auto dialer_of = [&](const std::string& id) -> std::string {
    auto o = own.find(id);
    return o == own.end() ? std::string() : std::string(ConfigString(o->second, "dialer-proxy"));
  };
  std::function<std::string(const std::string&)> standalone =
      [&](const std::string& x) -> std::string {
    std::vector<std::string> path;
    for (std::string cur = x; !cur.empty() && !memo.contains(cur); cur = dialer_of(cur)) {
      memo[cur] = cur;
      path.push_back(cur);
    }
    for (size_t k = path.size(); k-- > 0;) {
      const std::string& id = path[k];
      std::string d = dialer_of(id);
      std::string t = d.empty() ? std::string() : memo[d];
      auto p = pred.find(id);
      bool needs = t != d || (p != pred.end() && p->second != d);
      auto o = own.find(id);
      if (!needs || o == own.end()) continue;
      json::Value copy = o->second;
      copy["name"] = "route-" + id;
      if (!t.empty())
        copy["dialer-proxy"] = t;
      else
        copy.erase("dialer-proxy");
      extras.push_back(std::move(copy));
      memo[id] = "route-" + id;
    }
    return memo[x];
  };

  json::Value auth = json::Value::array({"tolv:" + s.auth});
  json::Value rules = json::Value::array({"IN-USER,tolv,TOLV"});
  for (const Source& src : s.sources) {
    for (const Node& n : src.nodes) {
      if (blocked.contains(n.id) || n.NeedsRelay()) continue;
      std::string user = "node-" + n.id;
      auth.push_back(user + ":" + NodePassword(s, n.id));
      rules.push_back("IN-USER," + user + "," + standalone(n.id));
    }
  }
  json::Value groups = RelayProxyGroups(s, *route, blocked, standalone);
  for (json::Value& e : extras) proxies.push_back(std::move(e));
  rules.push_back("MATCH,REJECT");

  base::Result<std::map<std::string, std::vector<std::string>>> policy =
      SourceDNSPolicies(s, blocked);
  if (!policy) return base::Fail(policy.error());
  json::Value dns = json::Value::object();
  dns["enable"] = true;
  dns["ipv6"] = false;
  dns["use-hosts"] = false;
  dns["use-system-hosts"] = false;
  dns["default-nameserver"] = NodeResolvers(s);
  dns["proxy-server-nameserver"] = NodeResolvers(s);
  json::Value ns = json::Value::array();
  for (const std::string& r : CoreDNS(s)) ns.push_back(r + "#TOLV");
  dns["nameserver"] = std::move(ns);
  if (!policy->empty()) {
    json::Value p = json::Value::object();
    for (const auto& [host, list] : *policy) p[host] = list;
    dns["proxy-server-nameserver-policy"] = std::move(p);
  }

  json::Value c = json::Value::object();
  c["mixed-port"] = s.port;
  c["bind-address"] = "127.0.0.1";
  c["allow-lan"] = false;
  c["skip-auth-prefixes"] = json::Value::array();
  c["authentication"] = std::move(auth);
  c["mode"] = "rule";
  c["ipv6"] = ResolvedRouteHasIPv6Server(*route, own);
  c["log-level"] = "warning";
  c["find-process-mode"] = "off";
  c["external-controller-unix"] = socket_path;
  c["tun"] = json::Value{{"enable", false}};
  c["dns"] = std::move(dns);
  c["geo-auto-update"] = false;
  c["profile"] = json::Value{{"store-selected", false}};
  c["proxies"] = std::move(proxies);
  c["proxy-groups"] = std::move(groups);
  c["rules"] = std::move(rules);
  c["unified-delay"] = true;
  return c;
}

base::Result<std::string> RuntimeWithSocket(const Store& s, const std::string& socket_path) {
  base::Result<json::Value> v = RuntimeValue(s, socket_path);
  if (!v) return base::Fail(v.error());
  return EmitYAML(*v);
}

base::Result<std::string> Runtime(const Store& s, const std::string& config_dir) {
  return RuntimeWithSocket(s, Socket(config_dir));
}

}  // namespace tolv::network::proxy
