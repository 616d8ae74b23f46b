#include "internal/network/proxy/import.h"

#include <gtest/gtest.h>

#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/source_parse.h"

namespace tolv::network::proxy {
namespace {

std::string Doc(const std::vector<std::string>& names, const std::string& extra = "") {
  std::string d = "proxies:\n";
  for (const std::string& n : names)
    d += "  - {name: \"" + n + "\", type: ss, server: " + n +
         ".example.net, port: 8388, cipher: aes-128-gcm, password: p}\n";
  return d + extra;
}

ImportRequest Req(const std::string& content, std::string id = "", std::string name = "Sub",
                  int64_t hours = 24) {
  ImportRequest r;
  r.name = std::move(name);
  r.content = content;
  r.id = std::move(id);
  r.interval_hours = hours;
  return r;
}

TEST(ImportTest, NameAndInterval) {
  std::string doc = Doc({"a"});
  Store s = DefaultStore();
  Store before = s;
  struct Case {
    std::string name;
    int64_t hours;
    std::string err;
  } cases[] = {
      {"   ", 24, "请填写 1–100 字节的来源名称"},
      {std::string(101, 'n'), 24, "请填写 1–100 字节的来源名称"},
      {"Sub", 169, "更新间隔应为 0–168 小时，0 表示手动更新"},
      {"Sub", -1, "更新间隔应为 0–168 小时，0 表示手动更新"},
  };
  for (const Case& c : cases) {
    base::Result<ImportResult> r = Import(s, Req(doc, "", c.name, c.hours));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(s, before);
  }
  base::Result<ImportResult> ok = Import(s, Req(doc, "", "  Trimmed  ", 168));
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.sources[0].name, "Trimmed");
  EXPECT_EQ(ok->id.size(), 16u);
  EXPECT_EQ(s.sources[0].interval_hours, 168);
  EXPECT_NE(s.sources[0].updated_at, kZeroTime);
  EXPECT_EQ(s.sources[0].updated_at, s.sources[0].attempted_at);
}

TEST(ImportTest, RefreshInPlaceKeepsPositionAndClearsTheError) {
  Store s = DefaultStore();
  std::string first = Import(s, Req(Doc({"a", "b"})))->id;
  std::string second = Import(s, Req(Doc({"c"})))->id;
  s.sources[0].error = "last refresh failed";
  ASSERT_TRUE(ImportWithPruned(s, Req(Doc({"a", "b", "n"}), first)));
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[0].id, first);
  EXPECT_EQ(s.sources[0].nodes.size(), 3u);
  EXPECT_EQ(s.sources[0].error, "");
  EXPECT_EQ(s.sources[1].id, second);
}

TEST(ImportTest, RefreshProtectsTheSelectedExit) {
  Store s = DefaultStore();
  std::string id = Import(s, Req(Doc({"a", "e"})))->id;
  std::string e = NodeID(id, "e");
  ASSERT_FALSE(SetRouteHops(s, {RouteHop{e, std::nullopt}}));
  base::Result<ImportResult> fine = ImportWithPruned(s, Req(Doc({"e"}), id));
  ASSERT_TRUE(fine) << "dropping a node off the route is fine: " << fine.error().message();

  Store before = s;
  std::string dup = Doc({"e", "e", "x"});
  base::Result<ImportResult> r = ImportWithPruned(s, Req(dup, id));
  ASSERT_FALSE(r);
  ASSERT_TRUE(base::As<RouteRemovedError>(r.error()));
  EXPECT_EQ(r.error().message(),
            "订阅更新移除或跳过了当前出口或中转节点 "
            "\"e\"：节点名称重复，无法确定代理链引用；原配置已保留，请先应用其他节点再更新");
  EXPECT_EQ(s, before);

  base::Result<ImportResult> gone = ImportWithPruned(s, Req(Doc({"x"}), id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "订阅更新移除或跳过了当前出口或中转节点 "
            "\"e\"：节点未包含在更新中；原配置已保留，请先应用其他节点再更新");

  ASSERT_TRUE(ImportDroppingRoute(s, Req(Doc({"x"}), id)));
  EXPECT_EQ(s.selected, "");
  EXPECT_TRUE(s.chain.empty());
  EXPECT_TRUE(s.route_hops.empty());
  EXPECT_EQ(s.sources[0].nodes[0].name, "x");
}

TEST(ImportTest, RefreshWhoseExitNowNeedsARelay) {
  Store s = DefaultStore();
  std::string id = Import(s, Req(Doc({"e"})))->id;
  ASSERT_FALSE(SetRouteHops(s, {RouteHop{NodeID(id, "e"), std::nullopt}}));
  std::string relayed =
      "proxies:\n  - {name: e, type: ss, server: e.example.net, port: 1, cipher: c, password: p, "
      "dialer-proxy: G}\n"
      "  - {name: a, type: ss, server: a.example.net, port: 1, cipher: c, password: p}\n"
      "  - {name: b, type: ss, server: b.example.net, port: 1, cipher: c, password: p}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [a, b]}\n";
  Store before = s;
  base::Result<ImportResult> r = ImportWithPruned(s, Req(relayed, id));
  ASSERT_FALSE(r);
  ASSERT_TRUE(base::As<RouteRemovedError>(r.error()));
  EXPECT_EQ(r.error().message(), "请在代理链中为此节点配置中转");
  EXPECT_EQ(s, before);
  ASSERT_TRUE(ImportDroppingRoute(s, Req(relayed, id)));
  EXPECT_EQ(s.selected, "");
}

TEST(ImportTest, RefreshWithRouteHopsPrunesNodeLists) {
  Store s = DefaultStore();
  std::string relays = Import(s, Req(Doc({"n0", "n1", "n2", "n3", "n4"})))->id;
  std::string exits = Import(s, Req(Doc({"e"})))->id;
  std::vector<std::string> ids;
  for (const char* n : {"n0", "n1", "n2", "n3", "n4"}) ids.push_back(NodeID(relays, n));
  ASSERT_FALSE(SetRouteHops(s, {RouteHop{"", RelayGroup{"fallback", "", ids}},
                                RouteHop{NodeID(exits, "e"), std::nullopt}}));
  base::Result<ImportResult> r = ImportWithPruned(s, Req(Doc({"n0", "n2", "n4"}), relays));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dropped, 2);
  EXPECT_EQ(s.route_hops[0].relay->node_ids, (std::vector<std::string>{ids[0], ids[2], ids[4]}));
}

TEST(ImportTest, ParserAndLocalFailuresLeaveTheStore) {
  Store s = DefaultStore();
  Store before = s;
  base::Result<ImportResult> r =
      Import(s, Req("proxies:\n  - {name: l, type: socks5, server: 127.0.0.1, port: 1}\n"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLocalProxyNode()));
  EXPECT_EQ(s, before);
}

TEST(ImportTest, NodeDNSIsTakenFromTheDocument) {
  Store s = DefaultStore();
  ASSERT_TRUE(Import(s, Req(Doc({"a"},
                                "dns:\n  proxy-server-nameserver: [https://doh.example/dns-query, "
                                "https://10.0.0.1/q]\n"))));
  EXPECT_EQ(s.sources[0].node_dns, std::vector<std::string>{"https://doh.example/dns-query"});
}

}  // namespace
}  // namespace tolv::network::proxy
