/*
 * Checks how a store of proxy nodes is turned into the core's configuration. Stores come from JSON
 * fixtures or, for the very long chain, from an import. A store goes either through
 * RuntimeWithSocket, whose text is compared with a golden file or whose error is checked, or
 * through RuntimeValue, whose tree is inspected entry by entry. Both get the same fixed socket
 * path, because the golden files must match byte for byte on any machine.
 */
#include "internal/network/proxy/core_config.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/import.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"
#include "tests/support/paths.h"

namespace tolv::network::proxy {
namespace {

using platform::testing::ReadFile;

const std::string kConfigFixtures = PROXY_FIXTURES;

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. After
// a failed parse the test is marked failed and goes on with an empty Store.
Store FixtureStore(const std::string& name) {
  base::Result<Store> s = ParseStore(ReadFile(kConfigFixtures + "/" + name + ".json"));
  EXPECT_TRUE(s) << name;
  return s ? *s : Store{};
}

// The golden files: the same value as the output when both are read as
// YAML, and the same bytes, so that a change of the writer is deliberate.
TEST(CoreConfigTest, GoldenFiles) {
  // Each name needs both a .json store and a .yaml golden file in the fixture folder.
  for (const char* name : {"single", "chain", "relay-url-test", "relay-fallback", "imported-relay",
                           "reject", "local", "ipv6", "node-dns"}) {
    Store s = FixtureStore(name);
    base::Result<std::string> out = RuntimeWithSocket(s, "/run/x.sock");
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    std::string golden = ReadFile(kConfigFixtures + "/" + std::string(name) + ".yaml");
    base::Result<yaml::Value> want = yaml::Read(golden);
    base::Result<yaml::Value> got = yaml::Read(*out);
    ASSERT_TRUE(want && got) << name;
    // When this holds and the byte comparison below fails, only the layout of the text has
    // changed, not its meaning.
    EXPECT_TRUE(*want == *got) << name;
    EXPECT_EQ(*out, golden) << name;
    base::Result<std::string> again = RuntimeWithSocket(s, "/run/x.sock");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out) << name << ": the same store gives the same bytes";
  }
}

json::Value Config(const Store& s) {
  base::Result<json::Value> v = RuntimeValue(s, "/run/x.sock");
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : json::Value();
}

// The pointer points into c, so c must be a named value that outlives it, not a temporary. Null
// means that no proxy has the name.
const json::Value* ProxyNamed(const json::Value& c, std::string_view name) {
  for (const json::Value& p : c["proxies"])
    if (p["name"] == name) return &p;
  return nullptr;
}

// Compares whole elements, so a rule must match in full and not just contain the text.
bool HasText(const json::Value& list, std::string_view t) {
  for (const json::Value& v : list)
    if (v == t) return true;
  return false;
}

// These ids must match those in the fixtures. They are string_views, so the tests wrap them in
// std::string before joining them with +.
constexpr std::string_view A = "0000000000000000000000a1", E = "0000000000000000000000e1",
                           T = "0000000000000000000000c1", L = "0000000000000000000000d1",
                           V = "0000000000000000000000d2", R = "0000000000000000000000f1";

TEST(CoreConfigTest, SingleExit) {
  Store s = FixtureStore("single");
  json::Value c = Config(s);
  EXPECT_EQ(c["proxy-groups"].size(), 1u);
  EXPECT_EQ(c["proxy-groups"][0]["proxies"], json::Value::array({std::string(E)}));
  EXPECT_EQ(c["rules"].front(), "IN-USER,tolv,TOLV");
  EXPECT_EQ(c["rules"][2], "IN-USER,node-" + std::string(E) + "," + std::string(E));
  // MATCH takes whatever no earlier rule took, so it has to stay last; here that remainder is
  // rejected.
  EXPECT_EQ(c["rules"].back(), "MATCH,REJECT");
  EXPECT_EQ(c["authentication"][0], "tolv:" + s.auth);
  // The user name before the colon is the one the IN-USER rule above names, which ties this
  // password to that node's route.
  EXPECT_EQ(c["authentication"][2], "node-" + std::string(E) + ":" + NodePassword(s, E));
  EXPECT_EQ(c["dns"]["nameserver"], json::Value::array({"https://8.8.8.8/dns-query#TOLV"}));
  EXPECT_EQ(c["ipv6"], false);
}

// In the chain E dials through A. E's own user must reach E without A, so its rule targets the
// copy route-E, which has no dialer-proxy. A dials directly already and needs no copy.
TEST(CoreConfigTest, ChainAndItsStandaloneCopy) {
  json::Value c = Config(FixtureStore("chain"));
  EXPECT_EQ((*ProxyNamed(c, E))["dialer-proxy"], A);
  EXPECT_FALSE(ProxyNamed(c, A)->contains("dialer-proxy"));
  const json::Value* copy = ProxyNamed(c, "route-" + std::string(E));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->contains("dialer-proxy"));
  EXPECT_TRUE(HasText(c["rules"], "IN-USER,node-" + std::string(E) + ",route-" + std::string(E)));
  EXPECT_TRUE(HasText(c["rules"], "IN-USER,node-" + std::string(A) + "," + std::string(A)));
}

TEST(CoreConfigTest, RelayHopsBecomeGroups) {
  json::Value c = Config(FixtureStore("relay-url-test"));
  const json::Value& g = c["proxy-groups"][1];
  EXPECT_EQ(g["name"], "TOLV-RELAY-0");
  EXPECT_EQ(g["tolerance"], 50);
  EXPECT_EQ(g["interval"], 180);
  EXPECT_EQ(g["timeout"], 5000);
  EXPECT_EQ(g["lazy"], false);
  // The exit dials through the group's name, not a single node's, so the group can change its
  // member without a change to the exit's entry.
  EXPECT_EQ((*ProxyNamed(c, E))["dialer-proxy"], "TOLV-RELAY-0");
  json::Value f = Config(FixtureStore("relay-fallback"));
  // Tolerance is a setting of url-test groups; a fallback group goes by member order, so the key
  // must be absent.
  EXPECT_FALSE(f["proxy-groups"][1].contains("tolerance"));
  EXPECT_EQ(f["proxy-groups"][1]["type"], "fallback");
}

TEST(CoreConfigTest, ImportedRelayGroupAsFirstHopIsNotLazy) {
  json::Value c = Config(FixtureStore("imported-relay"));
  ASSERT_EQ(c["proxy-groups"].size(), 2u);
  EXPECT_EQ(c["proxy-groups"][1]["name"], "relay-00000000000000000000abcd");
  // A lazy group skips its health checks while it is not in use.
  EXPECT_EQ(c["proxy-groups"][1]["lazy"], false);
  EXPECT_EQ((*ProxyNamed(c, E))["dialer-proxy"], "relay-00000000000000000000abcd");
}

// A reject node is still written as a proxy but gets no user and no rule, while a local node
// leaves no trace at all.
TEST(CoreConfigTest, RejectAndLocalNodes) {
  json::Value c = Config(FixtureStore("reject"));
  EXPECT_TRUE(ProxyNamed(c, R));
  for (const json::Value& a : c["authentication"])
    EXPECT_EQ(a.get<std::string>().find(R), std::string::npos);
  for (const json::Value& r : c["rules"])
    EXPECT_EQ(r.get<std::string>().find(R), std::string::npos);

  json::Value l = Config(FixtureStore("local"));
  for (std::string_view id : {L, V}) {
    EXPECT_FALSE(ProxyNamed(l, id)) << id;
    // Searches the whole serialized tree, so an id left in a group, a rule or a dialer-proxy is
    // caught too.
    EXPECT_EQ(l.dump().find(id), std::string::npos) << id;
  }
}

TEST(CoreConfigTest, IPv6Servers) {
  EXPECT_EQ(Config(FixtureStore("ipv6"))["ipv6"], true);
  std::map<std::string, json::Value> own;
  auto entry = [](std::string server) {
    json::Value e = json::Value::object();
    e["server"] = server;
    return e;
  };
  own["a"] = entry("[2001:db8::1]");
  // An IPv4-mapped address counts as IPv4, although it is written in IPv6 form.
  own["b"] = entry("::ffff:192.0.2.1");
  own["c"] = entry("v6.example");
  // The surrounding spaces and the zone after % must not hide the IPv6 address.
  own["d"] = entry(" fe80::1%eth0 ");
  EXPECT_TRUE(RouteHasIPv6Server({"a"}, own));
  EXPECT_FALSE(RouteHasIPv6Server({"b", "c"}, own));
  EXPECT_TRUE(RouteHasIPv6Server({"d"}, own));
}

TEST(CoreConfigTest, NodeDNSPolicy) {
  json::Value c = Config(FixtureStore("node-dns"));
  const json::Value& p = c["dns"]["proxy-server-nameserver-policy"];
  // Unlike the general nameserver below, these carry no #TOLV: a node's own server name has to be
  // resolved before a tunnel through that node can exist.
  EXPECT_EQ(p["e.example"],
            json::Value::array({"https://dns.example/dns-query", "https://doh.example:8443/q"}));
  EXPECT_EQ(c["dns"]["nameserver"], json::Value::array({"https://guest.example/dns-query#TOLV"}));
}

TEST(CoreConfigTest, ThousandsOfNodesInOneImportedChain) {
  std::string doc = "proxies:\n";
  for (int i = 0; i < 3000; ++i) {
    // n0 dials directly and each later node dials through the one before it, so n2999 depends on
    // all the others.
    doc += "  - {name: n" + std::to_string(i) + ", type: ss, server: s" + std::to_string(i) +
           ".example, port: 1, cipher: c, password: p" +
           (i ? ", dialer-proxy: n" + std::to_string(i - 1) : "") + "}\n";
  }
  Store s = DefaultStore();
  ImportRequest r;
  r.name = "Chain";
  r.content = doc;
  r.id = "0123456789abcdef";
  ASSERT_TRUE(Import(s, r));
  ASSERT_EQ(s.sources[0].nodes.size(), 3000u);
  // Selecting the last node makes the route run through all 3000.
  s.selected = s.sources[0].nodes.back().id;
  base::Result<std::vector<std::string>> route = Route(s);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->size(), 3000u);
  json::Value c = Config(s);
  // One rule per node, plus the tolv user's rule at the front and MATCH at the end: 3000 + 2 =
  // 3002.
  EXPECT_EQ(c["rules"].size(), 3002u);
}

TEST(CoreConfigTest, RefusalsProduceNothing) {
  Store s = FixtureStore("single");
  s.selected = "missing";
  base::Result<std::string> r = RuntimeWithSocket(s, "/run/x.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "请先选择有效的最终出口");

  Store ws = FixtureStore("single");
  // The first node is of a type that does not take this field, so the whole configuration is
  // refused, with the node named in the message, rather than the field being dropped silently.
  ws.sources[0].nodes[0].config["ws-path"] = "/old";
  base::Result<std::string> w = RuntimeWithSocket(ws, "/run/x.sock");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "节点 \"香港 A\"：旧 WebSocket 字段仅适用于 VMess、VLESS 或 Trojan 节点");
}

}  // namespace
}  // namespace tolv::network::proxy
