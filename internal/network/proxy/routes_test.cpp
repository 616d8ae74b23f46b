#include "internal/network/proxy/routes.h"

#include <gtest/gtest.h>

namespace tolv::network::proxy {
namespace {

Node N(std::string id, std::string dialer = "", std::string server = "example.com") {
  json::Value cfg = json::Value::object();
  cfg["name"] = id;
  cfg["server"] = server;
  if (!dialer.empty()) cfg["dialer-proxy"] = dialer;
  return Node{id, "name-" + id, "ss", cfg};
}

Source Src(std::string id, std::vector<Node> nodes, std::map<std::string, RelayGroup> relays = {}) {
  Source s;
  s.id = std::move(id);
  s.name = s.id;
  s.nodes = std::move(nodes);
  s.relays = std::move(relays);
  return s;
}

Store StoreOf(std::vector<Source> sources) {
  Store s;
  s.auth = std::string(48, 'a');
  s.sources = std::move(sources);
  return s;
}

RouteHop Fixed(std::string id) { return RouteHop{std::move(id), std::nullopt}; }
RouteHop Relay(std::string strategy, std::string source, std::vector<std::string> ids = {}) {
  return RouteHop{"", RelayGroup{std::move(strategy), std::move(source), std::move(ids)}};
}

std::vector<std::string> Ids(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(RouteTest, LegacyWalkAlongDialerLinks) {
  Store s = StoreOf({Src("S", {N("a"), N("e", "a")})});
  s.selected = "e";
  base::Result<std::vector<std::string>> r = Route(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "e"}));
}

TEST(RouteTest, LegacyRefusals) {
  struct Case {
    const char* what;
    Store store;
    std::string want;
  };
  Store loop = StoreOf({Src("S", {N("a", "b"), N("b", "a")})});
  loop.selected = "a";
  Store none = StoreOf({Src("S", {N("a")})});
  none.selected = "x";
  Store reject = StoreOf({Src("S", {N("e", "REJECT")})});
  reject.selected = "e";
  Store chain_first_reject = StoreOf({Src("S", {N("a", "REJECT"), N("e")})});
  chain_first_reject.selected = "e";
  chain_first_reject.chain = {"a", "e"};
  Store mismatch = StoreOf({Src("S", {N("a"), N("e")})});
  mismatch.selected = "e";
  mismatch.chain = {"e", "a"};
  Store removed = StoreOf({Src("S", {N("e")})});
  removed.selected = "e";
  removed.chain = {"gone", "e"};
  Store repeat = StoreOf({Src("S", {N("a"), N("e")})});
  repeat.selected = "e";
  repeat.chain = {"a", "a", "e"};
  Case cases[] = {
      {"loop", loop, "导入的代理链存在循环或缺失节点，请检查来源配置"},
      {"no exit", none, "请先选择有效的最终出口"},
      {"single exit needing a relay", reject, ErrNodeNeedsRelay().message()},
      {"chain whose first node needs a relay", chain_first_reject, ErrNodeNeedsRelay().message()},
      {"chain not ending at the exit", mismatch, "代理链与最终出口不一致，请重新配置代理"},
      {"chain node removed", removed, "代理链中的节点已被移除，请重新选择；原配置已保留"},
      {"chain repeats a node", repeat, "代理链不能重复使用同一个节点"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::string>> r = Route(c.store);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  EXPECT_TRUE(base::Is(Route(reject).error(), ErrNodeNeedsRelay()));
}

TEST(RouteTest, ValidationCopyStopsAtTheRelayMarker) {
  Store s = StoreOf({Src("S", {N("e", "REJECT")})});
  base::Result<std::vector<std::string>> r = Route(ForNodeValidation(s, "e"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"e"});
}

TEST(RouteTest, ChainMayHoldARelayNodeAfterTheFirstHop) {
  Store s = StoreOf({Src("S", {N("a"), N("e", "REJECT")})});
  s.selected = "e";
  s.chain = {"a", "e"};
  EXPECT_TRUE(Route(s));
}

TEST(RouteTest, LocalNodeOnTheRouteIsRefusedWithItsName) {
  Store s = StoreOf({Src("S", {N("a", "", "127.0.0.1"), N("e", "a")})});
  s.selected = "e";
  base::Result<std::vector<std::string>> r = Route(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLocalProxyNode()));
  EXPECT_EQ(r.error().message(), "节点 \"name-a\" 需要迁移：" + ErrLocalProxyNode().message());
}

TEST(RouteTest, ImportedRelayGroupEndsTheWalk) {
  Store s = StoreOf({Src("S", {N("a"), N("b"), N("e", "relay-x")},
                         {{"relay-x", RelayGroup{"url-test", "", {"a", "b"}}}})});
  s.selected = "e";
  base::Result<std::vector<ResolvedHop>> hops = ResolveRoute(s);
  ASSERT_TRUE(hops);
  ASSERT_EQ(hops->size(), 2u);
  EXPECT_EQ((*hops)[0].group_name, "relay-x");
  EXPECT_EQ((*hops)[0].candidates, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*hops)[1].node_id, "e");
  EXPECT_TRUE(HasRelayGroups(s));
}

TEST(SetRouteHopsTest, RelayHopsAndTheirGroupNames) {
  Store s = StoreOf(
      {Src("S1", {N("a"), N("b")}), Src("S2", {N("c"), N("d")}), Src("X", {N("e"), N("f")})});
  ASSERT_FALSE(SetRouteHops(s, {Relay("fallback", "S1"), Relay("url-test", "S2"), Fixed("e")}));
  base::Result<std::vector<std::string>> names = Route(s);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"TOLV-RELAY-0", "TOLV-RELAY-1", "e"}));
  EXPECT_TRUE(s.chain.empty());
  EXPECT_EQ(s.selected, "e");

  ASSERT_FALSE(SetRouteHops(s, {Fixed("f"), Relay("fallback", "S1"), Fixed("e")}));
  names = Route(s);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"f", "TOLV-RELAY-1", "e"}));
}

TEST(SetRouteHopsTest, FixedHopsMakeAChainOrASingleExit) {
  Store s = StoreOf({Src("S", {N("a"), N("e", "a")})});
  ASSERT_FALSE(SetRouteHops(s, {Fixed("a"), Fixed("e")}));
  EXPECT_EQ(s.chain, (std::vector<std::string>{"a", "e"}));
  EXPECT_TRUE(s.route_hops.empty());
  ASSERT_FALSE(SetRouteHops(s, {Fixed("e")}));
  EXPECT_TRUE(s.chain.empty());
  EXPECT_EQ(*Route(s), (std::vector<std::string>{"a", "e"})) << "the exit's own links apply again";
}

TEST(SetRouteHopsTest, Refusals) {
  Store base = StoreOf({Src("S", {N("s0"), N("s1"), N("s2"), N("e")}), Src("T", {N("t0"), N("t1")}),
                        Src("P", {N("p0", "REJECT"), N("p1")}), Src("Two", {N("w0"), N("e2")}),
                        Src("Big", [] {
                          std::vector<Node> v;
                          for (const std::string& id : Ids("big", 301)) v.push_back(N(id));
                          return v;
                        }())});
  struct Case {
    const char* what;
    std::vector<RouteHop> hops;
    std::string want;
  } cases[] = {
      {"empty", {}, "请至少选择一个最终出口"},
      {"relay exit", {Relay("fallback", "S")}, "最终出口必须为单个固定节点，不能使用自动切换组"},
      {"exit without node", {Fixed("s0"), RouteHop{}}, "请先选择有效的最终出口"},
      {"load-balance",
       {Relay("load-balance", "T"), Fixed("e")},
       "自动切换中转策略无效，请选择故障转移或最低延迟"},
      {"same source twice",
       {Relay("fallback", "T"), Relay("fallback", "T"), Fixed("e")},
       "多跳代理链不能重复使用同一个中转来源"},
      {"overlapping lists",
       {Relay("fallback", "", {"t0", "t1"}), Relay("fallback", "", {"t1", "s0"}), Fixed("e")},
       "多跳代理链的中转节点池存在重叠，请调整各跳范围"},
      {"both pool and list",
       {Relay("fallback", "T", {"t0", "t1"}), Fixed("e")},
       "自动切换中转组需要指定来源或自选节点列表"},
      {"neither",
       {Relay("fallback", "  "), Fixed("e")},
       "自动切换中转组需要指定来源或自选节点列表"},
      {"list of 301",
       {Relay("fallback", "", Ids("big", 301)), Fixed("e")},
       "自动切换中转组最多包含 300 个候选节点；请改用自选节点缩小范围"},
      {"pool of 301",
       {Relay("fallback", "Big"), Fixed("e")},
       "自动切换中转组最多包含 300 个候选节点；请改用自选节点缩小范围"},
      {"pool with the exit and one more",
       {Relay("fallback", "Two"), Fixed("e2")},
       "自动切换中转组至少需要 2 个可用中转节点"},
      {"list with the exit",
       {Relay("fallback", "", {"s0", "e"}), Fixed("e")},
       "自动切换中转组不能包含最终出口或其他固定跳节点"},
      {"list with an empty entry",
       {Relay("fallback", "", {"s0", ""}), Fixed("e")},
       "自动切换中转组包含无效节点"},
      {"list repeats",
       {Relay("fallback", "", {"s0", "s0"}), Fixed("e")},
       "自动切换中转组不能包含重复节点"},
      {"list names a removed node",
       {Relay("fallback", "", {"s0", "gone"}), Fixed("e")},
       "自动切换中转组中的节点已被移除，请重新选择；原配置已保留"},
      {"first list holds a relay node",
       {Relay("fallback", "", {"p0", "p1"}), Fixed("e")},
       ErrNodeNeedsRelay().message()},
      {"removed source",
       {Relay("fallback", "Gone"), Fixed("e")},
       "自动切换中转组引用的来源已被移除，请重新选择；原配置已保留"},
      {"fixed hop removed",
       {Fixed("gone"), Fixed("e")},
       "代理链中的节点已被移除，请重新选择；原配置已保留"},
  };
  for (const Case& c : cases) {
    Store s = base;
    base::Error e = SetRouteHops(s, c.hops);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.message(), c.want) << c.what;
  }
}

TEST(SetRouteHopsTest, SourcePoolSkipsTheExitAndRelayNodesAtTheFront) {
  Store s = StoreOf({Src("S", {N("a"), N("b", "REJECT"), N("c"), N("e")})});
  ASSERT_FALSE(SetRouteHops(s, {Relay("fallback", "S"), Fixed("e")}));
  base::Result<std::vector<ResolvedHop>> hops = ResolveRoute(s);
  ASSERT_TRUE(hops);
  EXPECT_EQ((*hops)[0].candidates, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*hops)[0].candidate_count, 2);
}

TEST(SetRouteHopsTest, StoredRouteResolvesWithOneCandidate) {
  Store s = StoreOf({Src("S", {N("a"), N("e")})});
  s.selected = "e";
  s.route_hops = {Relay("fallback", "S"), Fixed("e")};
  EXPECT_TRUE(ResolveRoute(s));
  Store fresh = s;
  EXPECT_EQ(SetRouteHops(fresh, s.route_hops).message(), "自动切换中转组至少需要 2 个可用中转节点");
}

TEST(UsesSourceTest, Forms) {
  Store s = StoreOf({Src("A", {N("a1"), N("a2")}), Src("B", {N("b1")})});
  s.selected = "b1";
  EXPECT_FALSE(UsesSource(s, "B")) << "a source holding only the single exit is not in use";
  s.chain = {"a1", "b1"};
  EXPECT_TRUE(UsesSource(s, "A"));
  EXPECT_TRUE(UsesSource(s, "B"));
  s.chain.clear();
  s.route_hops = {Relay("fallback", "A"), Fixed("b1")};
  EXPECT_TRUE(UsesSource(s, "A"));
  EXPECT_TRUE(UsesSource(s, "B"));
  EXPECT_FALSE(UsesSource(s, "C"));
}

TEST(RefreshRouteHopsTest, RemovedExitAndPrunedLists) {
  Store s = StoreOf({Src("S", {N("n0"), N("n1"), N("n2"), N("n3"), N("n4"), N("e")})});
  ASSERT_FALSE(
      SetRouteHops(s, {Relay("url-test", "", {"n0", "n1", "n2", "n3", "n4"}), Fixed("e")}));

  Source fewer = Src("S", {N("n0"), N("n2"), N("n4"), N("e")});
  base::Result<RefreshedHops> r = RefreshRouteHopsForSource(s, 0, fewer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped, 2);
  EXPECT_EQ(r->hops[0].relay->node_ids, (std::vector<std::string>{"n0", "n2", "n4"}));

  Source no_exit = Src("S", {N("n0"), N("n1")});
  no_exit.skipped = {NodeIssue{3, "name-e", "", "节点名称重复，无法确定代理链引用"}};
  base::Result<RefreshedHops> gone = RefreshRouteHopsForSource(s, 0, no_exit);
  ASSERT_FALSE(gone);
  ASSERT_TRUE(base::As<RouteRemovedError>(gone.error()));
  EXPECT_EQ(gone.error().message(),
            "订阅更新移除或跳过了当前出口或中转节点 "
            "\"name-e\"：节点名称重复，无法确定代理链引用；原配置已保留，请先应用其他节点再更新");

  Source empty_list = Src("S", {N("e")});
  base::Result<RefreshedHops> emptied = RefreshRouteHopsForSource(s, 0, empty_list);
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message(),
            "订阅更新移除了当前自动切换中转组中的全部可用节点；原配置已保留，请先调整代理链再更新");
}

TEST(RelayGroupMatchesTest, TypeWithoutCaseMembersInOrder) {
  ResolvedHop h;
  h.relay = RelayGroup{"url-test", "", {}};
  h.candidates = {"a", "b"};
  EXPECT_TRUE(RelayGroupMatches("urltest", {"a", "b"}, h));
  EXPECT_TRUE(RelayGroupMatches("URLTest", {"a", "b"}, h));
  EXPECT_FALSE(RelayGroupMatches("URLTest", {"b", "a"}, h));
  EXPECT_FALSE(RelayGroupMatches("Fallback", {"a", "b"}, h));
  ResolvedHop fixed;
  fixed.node_id = "a";
  EXPECT_FALSE(RelayGroupMatches("Fallback", {"a"}, fixed));
}

}  // namespace
}  // namespace tolv::network::proxy
