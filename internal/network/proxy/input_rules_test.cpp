#include "internal/network/proxy/input_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::network::proxy {
namespace {

struct RuleCase {
  int rule;
  std::string action;
  Input in;
  std::string text;
};

InputHop NodeHop(std::string id) {
  InputHop h;
  h.node_id = std::move(id);
  return h;
}
InputHop RelayHop(std::string strategy, std::string source, std::vector<std::string> ids = {}) {
  InputHop h;
  h.relay = InputRelay{std::move(strategy), std::move(source), std::move(ids)};
  return h;
}
Input With(auto f) {
  Input in;
  f(in);
  return in;
}
Input Import(auto f) {
  return With([&](Input& in) {
    in.name = "来源";
    in.content = "socks5://a:b@192.0.2.1:1080";
    f(in);
  });
}

TEST(ProxyInputRules, EachRuleGivesItsText) {
  const std::vector<RuleCase> cases = {
      {1, "refresh", With([](Input& in) { in.id = "s"; in.confirm_refresh = "j"; in.host_download = true; }),
       "确认更新时仅需提供来源 id 和首次更新的作业 confirm_refresh"},
      {1, "select", With([](Input& in) { in.node_id = "n"; in.confirm_refresh = "j"; }),
       "确认更新时仅需提供来源 id 和首次更新的作业 confirm_refresh"},
      {2, "route", With([](Input& in) { in.node_id = "n"; in.node_ids = {"n"}; }),
       "proxy.route 只接受 node_ids 或 hops：按入口到最终出口的顺序填写节点 ID 或中转组"},
      {3, "route", With([](Input& in) { in.node_ids = {"n"}; in.hops = {NodeHop("n")}; }),
       "node_ids 与 hops 只能填写一个"},
      {4, "route", Input{}, "请至少选择一个最终出口"},
      {5, "route", With([](Input& in) { in.hops = {NodeHop("a"), RelayHop("fallback", "s")}; }),
       "最终出口必须为单个固定节点，不能使用自动切换组"},
      {6, "route", With([](Input& in) {
         InputHop both = RelayHop("fallback", "s");
         both.node_id = "a";
         in.hops = {both, NodeHop("b")};
       }),
       "代理链配置无效，请重新配置代理"},
      {6, "route", With([](Input& in) { in.hops = {InputHop{}, NodeHop("b")}; }),
       "代理链配置无效，请重新配置代理"},
      {7, "route", With([](Input& in) { in.hops = {RelayHop("load-balance", "s"), NodeHop("b")}; }),
       "自动切换中转策略无效，请选择故障转移或最低延迟"},
      {8, "route", With([](Input& in) { in.hops = {RelayHop("url-test", "  "), NodeHop("b")}; }),
       "自动切换中转组需要指定来源或自选节点列表"},
      {8, "route", With([](Input& in) { in.hops = {RelayHop("url-test", "s", {"x"}), NodeHop("b")}; }),
       "自动切换中转组需要指定来源或自选节点列表"},
      {9, "import", Import([](Input& in) { in.id = "x"; }),
       "proxy.import 不按 id 导入：GET /api/proxy/local-configs 列出的配置只能在本机 Tolv "
       "窗口中导入；请在 content 中提供整份配置，或在 url 中提供订阅链接"},
      {10, "import", Import([](Input& in) { in.name = "   "; }), "请填写 1–100 字节的来源名称"},
      {10, "import", Import([](Input& in) { in.name = std::string(101, 'a'); }),
       "请填写 1–100 字节的来源名称"},
      {11, "import", Import([](Input& in) { in.interval_hours = 169; }),
       "更新间隔应为 0–168 小时，0 表示手动更新"},
      {12, "import", Import([](Input& in) { in.content = " \n"; }),
       "缺少 content 或 url：content 填写整份 Clash/Mihomo 配置或节点分享链接文本，url 填写 HTTPS "
       "订阅链接"},
      {13, "import", Import([](Input& in) { in.url = "https://u:p@example.com/sub"; }),
       "订阅需要完整的 HTTPS 网址，不支持地址内用户名和密码"},
      {13, "import", Import([](Input& in) { in.url = "http://example.com/sub"; }),
       "订阅需要完整的 HTTPS 网址，不支持地址内用户名和密码"},
      {14, "import", Import([](Input& in) { in.content = std::string(kMaxSourceContent + 1, 'a'); }),
       "配置为空或超过 8 MiB"},
      {15, "select", With([](Input& in) { in.node_id = "n"; in.node_ids = {"n"}; }),
       "proxy.select 只接受 node_id；多跳代理链请使用 proxy.route 的 node_ids 或 hops"},
      {16, "select", Input{}, "缺少 node_id：请填写 proxy.status 返回的节点 ID"},
      {17, "delete", Input{}, "缺少 id：请填写 proxy.status 返回的来源 id"},
      {18, "refresh", With([](Input& in) { in.id = "s"; in.content = std::string(kMaxSourceContent + 1, 'a'); }),
       "配置为空或超过 8 MiB"},
      {19, "edit", With([](Input& in) { in.id = "s"; in.name = " "; }), "名称或更新间隔无效"},
      {20, "edit", With([](Input& in) { in.id = "s"; in.name = "n"; in.url = "https://x.test/#f"; }),
       "订阅需要完整的 HTTPS 网址"},
      {21, "edit-node", With([](Input& in) { in.id = "s"; }),
       "缺少 node_id：请填写 proxy.status 返回的节点 ID"},
      {22, "edit-node", With([](Input& in) { in.id = "s"; in.node_id = "n"; in.server = "a_b.test"; in.server_port = 1; }),
       "服务器地址无效，请填写 IP 地址或域名"},
      {22, "edit-node", With([](Input& in) { in.id = "s"; in.node_id = "n"; in.server = "-a.test"; in.server_port = 1; }),
       "服务器地址无效，请填写 IP 地址或域名"},
      {23, "edit-node", With([](Input& in) { in.id = "s"; in.node_id = "n"; in.server = "[2001:db8::1]"; in.server_port = 65536; }),
       "节点端口应为 1–65535"},
      {24, "import-local", Input{}, "缺少 id：请填写 GET /api/proxy/local-configs 返回的配置 id"},
      {25, "select", With([](Input& in) { in.node_id = "n"; in.port = 80; }), "代理端口应为 1024–65535"},
      {25, "restart", With([](Input& in) { in.port = 65536; }), "代理端口应为 1024–65535"},
  };
  for (const RuleCase& c : cases) {
    base::Error e = CheckProxyInput(c.action, c.in);
    ASSERT_TRUE(e) << "rule " << c.rule << " (" << c.action << ") passed";
    EXPECT_EQ(e.message(), c.text) << "rule " << c.rule << " (" << c.action << ")";
  }
}

TEST(ProxyInputRules, AcceptedInputs) {
  const std::vector<std::pair<std::string, Input>> cases = {
      {"stop", Input{}},
      {"restart", Input{}},
      {"select", With([](Input& in) { in.node_id = "n"; })},
      {"select", With([](Input& in) { in.node_id = "n"; in.port = 1024; })},
      {"route", With([](Input& in) { in.hops = {RelayHop("fallback", "s"), NodeHop("b")}; })},
      {"route", With([](Input& in) { in.hops = {RelayHop("url-test", "", {"x", "y"}), NodeHop("b")}; })},
      {"import", Import([](Input& in) { in.content = ""; in.url = "HTTPS://Example.com/sub?x=1"; })},
      {"import", Import([](Input& in) { in.name = std::string(100, 'a'); in.interval_hours = 168; })},
      {"refresh", With([](Input& in) { in.id = "s"; in.confirm_refresh = "job"; })},
      {"edit-node", With([](Input& in) { in.id = "s"; in.node_id = "n"; in.server = " [2001:db8::1] "; in.server_port = 65535; })},
      {"edit-node", With([](Input& in) { in.id = "s"; in.node_id = "n"; in.server = "Node-1.Example.test"; in.server_port = 1; })},
      {"import-local", With([](Input& in) { in.id = "c"; })},
  };
  for (const auto& [action, in] : cases) EXPECT_FALSE(CheckProxyInput(action, in)) << action;
}

TEST(ProxyInputRules, HopsAreCheckedInOrder) {
  // The first hop's strategy (rule 7) is found before the second hop's
  // missing node (rule 6).
  Input in;
  in.hops = {RelayHop("bad", "s"), InputHop{}, NodeHop("c")};
  EXPECT_EQ(CheckProxyInput("route", in).message(), "自动切换中转策略无效，请选择故障转移或最低延迟");
  in.hops = {RelayHop("fallback", "s"), InputHop{}, NodeHop("c")};
  EXPECT_EQ(CheckProxyInput("route", in).message(), "代理链配置无效，请重新配置代理");
}

TEST(ProxyInputRules, ActionTables) {
  for (std::string_view a : {"import", "import-local", "refresh", "edit", "edit-node", "delete",
                             "select", "restart", "stop", "route"})
    EXPECT_TRUE(KnownProxyAction(a)) << a;
  EXPECT_FALSE(KnownProxyAction("delay"));
  for (std::string_view a : {"edit", "delete", "stop"}) EXPECT_FALSE(ReapplyingProxyAction(a)) << a;
  for (std::string_view a : {"import", "import-local", "refresh", "edit-node", "select", "restart", "route"})
    EXPECT_TRUE(ReapplyingProxyAction(a)) << a;
}

}  // namespace
}  // namespace tolv::network::proxy
