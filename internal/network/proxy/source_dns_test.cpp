/*
 * Checks the lenient filter, the strict check, the host tests, reading from a document and the
 * final host map. The strict and policy tests run tables in which an empty err means success and a
 * filled one must match the message exactly. DnsNode and DnsSource build the smallest sources that
 * SourceDNSPolicies can work on.
 */
#include "internal/network/proxy/source_dns.h"

#include <gtest/gtest.h>

#include "internal/network/proxy/settings.h"

namespace tolv::network::proxy {
namespace {

// Four entries survive: a, c with its #DIRECT cut off, f and g. The padded second copy of a is a
// duplicate once trimmed, and h qualifies but comes after the limit of four is reached.
TEST(SourceDNSTest, LenientFilter) {
  EXPECT_EQ(FilterNodeDNS({"https://a.example/dns-query", "http://b.example/dns-query",
                           "https://10.0.0.1/q", "https://c.example/q#DIRECT",
                           "https://d.example/q#other", " https://a.example/dns-query ",
                           "https://127.0.0.1/q", "https://localhost/q", "https://u:p@e.example/q",
                           "https://f.example/q", "https://g.example/q", "https://h.example/q"}),
            (std::vector<std::string>{"https://a.example/dns-query", "https://c.example/q",
                                      "https://f.example/q", "https://g.example/q"}));
  // One address each from 192.168/16, fe80/10 and 100.64/10, so a list of nothing but private
  // resolvers comes back empty.
  EXPECT_TRUE(
      FilterNodeDNS({"https://192.168.1.1/q", "https://[fe80::1]/q", "https://100.64.0.1/q"})
          .empty());
  // A colon without digits counts as no port, and the entry keeps its spelling.
  EXPECT_EQ(FilterNodeDNS({"https://x.example:/q"}),
            std::vector<std::string>{"https://x.example:/q"});
}

// The rows pin the order of the checks: a private address is skipped even with plain http, yet
// still counts towards the limit of four; "#DIRECT", which the lenient filter cuts, is an error
// here; and numbering starts at 1.
TEST(SourceDNSTest, StrictCheck) {
  const std::string kRemote =
      "订阅的第 %d 个节点 DNS 需要远程 HTTPS DoH 地址，不支持用户名、密码或 # 路由参数";
  // Takes the format by value, because replace changes it in place and the same constant serves
  // several rows.
  auto text = [](std::string fmt, int n) {
    return fmt.replace(fmt.find("%d"), 2, std::to_string(n));
  };
  // want is compared only when err is empty, so failing rows leave it empty.
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{"https://a.example/q", "https://10.0.0.1/q", "http://192.168.1.1/q"},
       {"https://a.example/q"},
       ""},
      {{"https://a.example/q", " https://a.example/q "}, {"https://a.example/q"}, ""},
      {{"https://a.example/q", "https://b.example/q", "https://c.example/q", "https://d.example/q",
        "https://10.0.0.1/q"},
       {},
       "订阅的节点 DNS 最多支持 4 个 HTTPS DoH 地址"},
      {{"https://a.example/q#DIRECT"}, {}, text(kRemote, 1)},
      {{"https://a.example/q", "http://b.example/q"}, {}, text(kRemote, 2)},
      {{"https://127.0.0.1/q"}, {}, text(kRemote, 1)},
      {{"https://u@a.example/q"}, {}, text(kRemote, 1)},
      {{"https://a.example:0/q"}, {}, "订阅的第 1 个节点 DNS 端口无效"},
      {{"https://a.example:/q"}, {"https://a.example:/q"}, ""},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::string>> r = ValidateSourceDNS(c.list);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.list[0] << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.list[0];
      EXPECT_EQ(r.error().message(), c.err);
      // Callers can recognise the failure in two ways, by the sentinel or by the concrete type,
      // and both must keep working.
      EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedSourceNodeDNS()));
      EXPECT_TRUE(base::As<SourceNodeDNSError>(r.error()));
    }
  }
}

TEST(SourceDNSTest, PrivateAndExactHosts) {
  // The last address is an IPv4 one mapped into IPv6 and must be judged by its IPv4 part.
  for (const char* h : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "[fc00::1]", "fe80::1",
                        "100.64.0.1", "169.254.1.1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(PrivateDNSHost(h)) << h;
  for (const char* h : {"127.0.0.1", "8.8.8.8", "dns.example", "172.32.0.1", "100.128.0.1"})
    EXPECT_FALSE(PrivateDNSHost(h)) << h;
  EXPECT_TRUE(ExactDNSHost("a-b_c.example"));
  EXPECT_FALSE(ExactDNSHost("*.example"));
  EXPECT_FALSE(ExactDNSHost("A.example"));
  EXPECT_FALSE(ExactDNSHost("例子.example"));
  EXPECT_FALSE(ExactDNSHost("a..example"));
  // A label of 64 characters is one over the limit of 63.
  EXPECT_FALSE(ExactDNSHost(std::string(64, 'a') + ".example"));
}

// The three malformed or differently shaped documents must give an empty list, not a failure.
TEST(SourceDNSTest, DocumentList) {
  EXPECT_EQ(SubscriptionNodeDNS("dns:\n  proxy-server-nameserver: [https://a.example/q, "
                                "'https://b.example/q#DIRECT', tls://c.example]\n"),
            (std::vector<std::string>{"https://a.example/q", "https://b.example/q"}));
  EXPECT_TRUE(SubscriptionNodeDNS("dns: on\n").empty());
  EXPECT_TRUE(SubscriptionNodeDNS("not: [valid\n").empty());
  EXPECT_TRUE(SubscriptionNodeDNS("dns:\n  proxy-server-nameserver: {a: b}\n").empty());
}

// The server is a JSON value, so a test could also pass something other than a string. The id
// doubles as the node's name.
Node DnsNode(std::string id, json::Value server) {
  json::Value cfg = json::Value::object();
  cfg["server"] = std::move(server);
  return Node{id, id, "ss", cfg};
}

// Leaving out dns gives a source without an own list, which SourceDNSPolicies then compares by the
// fallback.
Source DnsSource(std::string id, std::vector<Node> nodes, std::vector<std::string> dns = {}) {
  Source s;
  s.id = id;
  s.nodes = std::move(nodes);
  s.node_dns = std::move(dns);
  return s;
}

// Since no row sets bootstrap_dns, the fallback is the builtin list. A default source therefore
// conflicts with an own list, unless that list equals the builtin one.
TEST(SourceDNSTest, Policies) {
  std::vector<std::string> own = {"https://a.example/q", "https://b.example/q"};
  // Shows that order is no conflict, and that the later source's order is the one stored.
  std::vector<std::string> reversed = {own[1], own[0]};
  std::vector<std::string> builtin(kBuiltinNodeResolvers.begin(), kBuiltinNodeResolvers.end());
  const std::string kConflict =
      "多个来源对同一节点域名指定了不同 DNS，无法隔离解析；请统一这些来源的节点 DNS "
      "或移除冲突来源，原配置已保留";
  struct Case {
    const char* what;
    std::vector<Source> sources;
    std::map<std::string, std::vector<std::string>> want;
    std::string err;
  } cases[] = {
      {"same lists in another order",
       {DnsSource("1", {DnsNode("x", "Host.example.")}, own),
        DnsSource("2", {DnsNode("y", "host.example")}, reversed)},
       {{"host.example", reversed}},
       ""},
      {"own list against the default",
       {DnsSource("1", {DnsNode("x", "host.example")}, own),
        DnsSource("2", {DnsNode("y", "host.example")})},
       {},
       kConflict},
      {"own list equal to the default",
       {DnsSource("1", {DnsNode("x", "host.example")}, builtin),
        DnsSource("2", {DnsNode("y", "host.example")})},
       {{"host.example", builtin}},
       ""},
      {"IPv6 literal skipped",
       {DnsSource("1", {DnsNode("x", "[2001:db8::1]"), DnsNode("y", "1.2.3.4")}, own)},
       {},
       ""},
      {"wildcard",
       {DnsSource("1", {DnsNode("x", "*.example")}, own)},
       {},
       "使用订阅节点 DNS 时，节点服务器必须是具体域名或 IP，不能包含通配符或匹配规则"},
      {"non-ASCII",
       {DnsSource("1", {DnsNode("x", "例子.example")}, own)},
       {},
       "使用订阅节点 DNS 时，节点服务器必须是具体域名或 IP，不能包含通配符或匹配规则"},
      {"no own lists",
       {DnsSource("1", {DnsNode("x", "h.example")}), DnsSource("2", {DnsNode("y", "h.example")})},
       {},
       ""},
  };
  for (const Case& c : cases) {
    Store s;
    s.sources = c.sources;
    base::Result<std::map<std::string, std::vector<std::string>>> r = SourceDNSPolicies(s, {});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.err) << c.what;
    }
  }
  // Blocked nodes play no part, also in conflicts.
  Store s;
  // The same pair conflicts in the table above; blocking y removes its claim on the host, which
  // leaves the entry from x.
  s.sources = {DnsSource("1", {DnsNode("x", "host.example")}, own),
               DnsSource("2", {DnsNode("y", "host.example")})};
  BlockedMap blocked = {{"y", "blocked"}};
  base::Result<std::map<std::string, std::vector<std::string>>> r = SourceDNSPolicies(s, blocked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

}  // namespace
}  // namespace tolv::network::proxy
