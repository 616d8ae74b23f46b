/*
 * Runs small YAML and JSON documents, built in code or read from fixtures, through
 * ParseSourceNodes and checks the nodes, the skipped entries and the relay groups that come back.
 * Parse gives each call its own relay map, Proxy writes one entry, and Named and ReasonOf look up
 * the outcome by node name. User-visible texts are mostly compared word for word, so rewording one
 * in the parser fails tests here. Expected ids are computed with NodeID from the source id given
 * to Parse, "src0" unless a test passes another. The random-damage test goes further and carries
 * surviving nodes through a Store into RuntimeWithSocket.
 */
#include "internal/network/proxy/source_parse.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/core_config.h"
#include "tests/support/paths.h"

namespace tolv::network::proxy {
namespace {

const std::string kFixtures = PROXY_FIXTURES;

struct Parsed {
  ParsedSource p;
  std::map<std::string, RelayGroup> relays;
};

Parsed Parse(std::string_view content, std::string_view id = "src0") {
  Parsed r;
  r.p = ParseSourceNodes(content, id, r.relays);
  return r;
}

// One proxy entry in flow style; extra options are added, and an extra
// server takes the place of the default one.
std::string Proxy(std::string_view name, std::string_view extra = "",
                  std::string_view type = "ss") {
  // The default server is left out when extra brings its own, since the key would otherwise stand
  // twice in one entry. The test is a plain substring search, so "server:" anywhere in extra, even
  // nested, drops the default.
  std::string server = extra.find("server:") == std::string_view::npos
                           ? ", server: " + std::string(name) + ".example.net"
                           : "";
  return "  - {name: \"" + std::string(name) + "\", type: " + std::string(type) + server +
         ", port: 8388, cipher: aes-128-gcm, password: p" +
         (extra.empty() ? "" : ", " + std::string(extra)) + "}\n";
}

// The pointer leads into p.nodes and lives only as long as p does. Null means the entry was not
// imported, which some tests assert; others must rule it out before they dereference.
const Node* Named(const ParsedSource& p, std::string_view name) {
  for (const Node& n : p.nodes)
    if (n.name == name) return &n;
  return nullptr;
}

// Gives the first matching issue only, so a second one under the same name has to be found by
// walking the issues. An empty result means that no issue carries the name.
std::string ReasonOf(const ParsedSource& p, std::string_view name) {
  for (const NodeIssue& i : p.issues)
    if (i.name == name) return i.reason;
  return "";
}

TEST(ParseSourceTest, WholeContentFailures) {
  EXPECT_EQ(Parse("").p.error.message(), "配置为空或超过 8 MiB");
  // One byte over the limit is refused; SizeAndCountLimits covers the other side, where exactly
  // kMaxSourceBytes passes.
  EXPECT_EQ(Parse(std::string(kMaxSourceBytes + 1, ' ')).p.error.message(), "配置为空或超过 8 MiB");
  EXPECT_EQ(Parse("just words, no nodes\n").p.error.message(),
            "无法读取订阅内容：需要 Clash/Mihomo YAML、分享链接列表或其 Base64 编码");
  // A provider of type http contributes no entries of its own, so the document counts as having
  // none and falls outside 1–3000.
  EXPECT_EQ(Parse("proxy-providers:\n  remote: {type: http, url: 'https://x.example/p'}\n")
                .p.error.message(),
            "配置需要包含 1–3000 个 proxies 节点；仅含远程 provider 的配置请改为导入节点订阅链接");
  std::string yaml = "proxies:\n" + Proxy("a");
  std::string b64 = "cHJveGllczoK";  // a Base64-encoded YAML document is no link list
  EXPECT_EQ(Parse(b64).p.error.message(),
            "无法读取订阅内容：需要 Clash/Mihomo YAML、分享链接列表或其 Base64 编码");
}

TEST(ParseSourceTest, SizeAndCountLimits) {
  std::string doc = "proxies:\n";
  // All entries share one server and port and differ in name only, which shows that equal
  // endpoints do not make entries duplicates.
  for (int i = 0; i < 3000; ++i)
    doc += "  - {name: n" + std::to_string(i) +
           ", type: ss, server: s.example, port: 1, cipher: c, password: p}\n";
  Parsed ok = Parse(doc);
  EXPECT_FALSE(ok.p.error);
  EXPECT_EQ(ok.p.nodes.size(), 3000u);
  std::string more =
      doc + "  - {name: last, type: ss, server: s.example, port: 1, cipher: c, password: p}\n";
  // Entry 3001 fails the whole document; the surplus is not cut off to import the first 3000.
  EXPECT_EQ(Parse(more).p.error.message(),
            "配置需要包含 1–3000 个 proxies 节点；仅含远程 provider 的配置请改为导入节点订阅链接");
  std::string exact = "proxies:\n" + Proxy("a");
  // The padding is a YAML comment, so the document still has one node. The 2 taken off pays for
  // the "#" and the newline, which brings the total to exactly kMaxSourceBytes.
  exact += "#" + std::string(kMaxSourceBytes - exact.size() - 2, 'x') + "\n";
  ASSERT_EQ(exact.size(), kMaxSourceBytes);
  EXPECT_FALSE(Parse(exact).p.error);
}

// A subscription of one line of JSON over 1 MiB, with brackets in it, reads
// as the same document laid out over many lines does.
TEST(ParseSourceTest, OneLineJSONOverAMebibyte) {
  std::string one = "{\"proxies\":[";
  std::string pretty = "{\n  \"proxies\": [\n";
  for (int i = 0; i < 3000; ++i) {
    // The brackets sit inside a quoted path, where they must not count as structure. The path and
    // uuid alone take 336 bytes, and with the keys around them an entry is well over 350, so 3000
    // entries pass 1,048,576 bytes.
    std::string entry = "{\"name\":\"n" + std::to_string(i) +
                        "\",\"type\":\"vless\",\"server\":\"s.example\",\"port\":443,"
                        "\"uuid\":\"" + std::string(36, 'u') +
                        "\",\"ws-opts\":{\"path\":\"/[" + std::string(300, 'p') +
                        "]\",\"headers\":{\"Host\":\"h.example\"}}}";
    one += (i ? "," : "") + entry;
    pretty += std::string(i ? ",\n" : "") + "    " + entry;
  }
  one += "]}";
  pretty += "\n  ]\n}\n";
  // Guards the premise of the test: if the entry above were shortened, the document could slip
  // under 1 MiB and the test would pass without checking anything.
  ASSERT_GT(one.size(), 1u << 20);
  Parsed a = Parse(one);
  ASSERT_FALSE(a.p.error) << a.p.error.message();
  Parsed b = Parse(pretty);
  ASSERT_FALSE(b.p.error) << b.p.error.message();
  EXPECT_EQ(a.p.nodes.size(), 3000u);
  EXPECT_EQ(a.p.nodes, b.p.nodes);
}

TEST(ParseSourceTest, ProxiesPayloadAndInlineProviders) {
  // With both keys present only proxies is read; payload counts only when it stands alone, as in
  // the second document.
  Parsed both = Parse("proxies:\n" + Proxy("a") + "payload:\n" + Proxy("b"));
  ASSERT_EQ(both.p.nodes.size(), 1u);
  EXPECT_EQ(both.p.nodes[0].name, "a");
  Parsed payload = Parse("payload:\n" + Proxy("b"));
  ASSERT_EQ(payload.p.nodes.size(), 1u);
  EXPECT_EQ(payload.p.nodes[0].name, "b");

  Parsed inl = Parse(
      "proxy-providers:\n"
      "  one: {type: inline, payload: [{name: i1, type: ss, server: i1.example, port: 1, cipher: "
      "c, password: p}]}\n"
      "  two: {type: INLINE, Override: {udp: true}, payload: [{name: i2, type: ss, server: "
      "i2.example, port: 1, cipher: c, password: p}, null]}\n");
  // Only provider one is imported. Provider two is refused because of its override, and its
  // spellings INLINE and Override show that neither the type nor the key is matched by case.
  ASSERT_EQ(inl.p.nodes.size(), 1u);
  EXPECT_EQ(inl.p.nodes[0].name, "i1");
  ASSERT_EQ(inl.p.issues.size(), 2u);
  EXPECT_EQ(inl.p.issues[0].reason,
            "inline provider 设置了 override 或过滤规则，暂不支持；请展开为顶层 proxies 后再导入");
  // Entries are numbered from 1 across all providers: i1 is 1, i2 is 2 and the null entry is 3.
  EXPECT_EQ(inl.p.issues[1].index, 3);
}

TEST(ParseSourceTest, EntryRules) {
  std::string long_name(241, 'n');
  std::string doc =
      "proxies:\n" + Proxy("ok", "udp: true, reality-opts: {public-key: K}") +
      "  - {name: dual, Name: other, type: ss, server: x.example, port: 1}\n"
      "  - {Name: only-upper, type: ss, server: up.example, port: 1, cipher: c, password: p}\n" +
      Proxy(long_name) + Proxy("twin") + Proxy("twin") + Proxy("ninja", "", "Ninja") +
      Proxy("vm", "", "VMess") + "  - {name: noserver, type: ss, port: 1}\n" +
      Proxy("local", "server: 127.0.0.1") + Proxy("cafile", "ca: /etc/ssl/x.pem") +
      Proxy("iface", "plugin-opts: {Interface_Name: eth0}") +
      "  - {name: sshfile, type: ssh, server: s.example, port: 22, private-key: /home/u/.ssh/id}\n"
      "  - {name: sshinline, type: ssh, server: s.example, port: 22, private-key: \"-----BEGIN "
      "OPENSSH PRIVATE KEY-----\\nx\\n-----END OPENSSH PRIVATE KEY-----\"}\n"
      "  - {name: direct, type: ss, server: d.example, port: 1, dialer-proxy: DIRECT}\n"
      "  - {name: \"剩余流量：1 GB\", type: ss, server: 8.8.8.8, port: 8}\n"
      "  - {name: \"剩余流量：1 GB\", type: ss, server: 8.8.8.8, port: 443}\n";
  Parsed r = Parse(doc);
  ASSERT_FALSE(r.p.error) << r.p.error.message();
  const Node* ok = Named(r.p, "ok");
  ASSERT_TRUE(ok);
  // The entry asks for udp: true, yet the import turns it off.
  EXPECT_EQ(ok->config["udp"], false);
  // The name inside the config is replaced by the id, which is also what a rewritten dialer-proxy
  // points to; the readable name stays in Node::name.
  EXPECT_EQ(ok->config["name"], ok->id);
  // The entry has reality-opts but no client-fingerprint, so the value is filled in by the import.
  EXPECT_EQ(ok->config["client-fingerprint"], "chrome");
  EXPECT_EQ(ok->id, NodeID("src0", "ok"));
  // A key in another case is accepted by itself. Only two spellings side by side, as in the entry
  // "dual", are an error.
  EXPECT_TRUE(Named(r.p, "only-upper"));
  // Inside YAML double quotes the \n escapes become real line breaks, so this private-key is the
  // key text itself, while the entry "sshfile" holds a path and is refused.
  EXPECT_TRUE(Named(r.p, "sshinline"));

  EXPECT_EQ(ReasonOf(r.p, "dual"), "节点字段 name 存在重复写法，请仅保留一种");
  EXPECT_EQ(ReasonOf(r.p, "twin"), "节点名称重复，无法确定代理链引用");
  EXPECT_TRUE(ReasonOf(r.p, "ninja").starts_with("Clash Verge Ninja"));
  EXPECT_EQ(ReasonOf(r.p, "vm"), "节点协议暂不支持");
  EXPECT_EQ(ReasonOf(r.p, "noserver"), "节点服务器缺失或过长");
  EXPECT_EQ(ReasonOf(r.p, "local"), ErrLocalProxyNode().message());
  EXPECT_EQ(ReasonOf(r.p, "cafile"), "节点不能引用本机文件、网络接口或额外路由");
  EXPECT_EQ(ReasonOf(r.p, "iface"), "节点不能引用本机文件、网络接口或额外路由");
  EXPECT_EQ(ReasonOf(r.p, "sshfile"),
            "SSH 节点的 private-key 必须直接填写私钥内容，不能引用本机文件");
  EXPECT_EQ(ReasonOf(r.p, "direct"),
            "代理链必须引用同一来源中成功导入的具体节点，不能引用 DIRECT 或选择分组");
  // A notice is recorded under its label, without the colon and the amount, so the lookup uses the
  // short form.
  EXPECT_EQ(ReasonOf(r.p, "剩余流量"), "订阅信息占位节点");
  // Both entries bear the full name, and the one on port 8 still counts towards the duplicate
  // check although it is reported as a notice. The one on port 443 is therefore refused as a
  // duplicate.
  EXPECT_EQ(ReasonOf(r.p, "剩余流量：1 GB"), "节点名称重复，无法确定代理链引用")
      << "port 443 is no notice";
  // ReasonOf would stop at the first twin. Counting shows that both copies are refused and that
  // neither wins.
  int twins = 0;
  for (const NodeIssue& i : r.p.issues) {
    if (i.name == "twin") ++twins;
    if (i.reason == "节点名称为空或过长") {
      // The 241-character name is not carried into the issue, so an overlong name cannot reach
      // whoever displays it.
      EXPECT_EQ(i.name, "");
    }
    if (i.reason.starts_with("Clash Verge Ninja")) {
      // The type is recorded in lower case although the entry says Ninja.
      EXPECT_EQ(i.type, "ninja");
    }
    if (i.reason == "节点协议暂不支持") {
      // For an unsupported protocol the type stays empty; the text from the document is not passed
      // on.
      EXPECT_EQ(i.type, "");
    }
  }
  EXPECT_EQ(twins, 2);
  // Strictly rising indexes prove two things: issues come in document order, and no entry is
  // reported twice.
  for (size_t i = 1; i < r.p.issues.size(); ++i)
    EXPECT_LT(r.p.issues[i - 1].index, r.p.issues[i].index);
}

TEST(ParseSourceTest, AllLocalGivesTheSentinelOtherwiseAList) {
  Parsed local =
      Parse("proxies:\n" + Proxy("a", "server: 127.0.0.1") + Proxy("b", "server: localhost"));
  // When every entry is refused as local, the error equals the sentinel, so a caller can recognise
  // this case without comparing texts.
  EXPECT_TRUE(local.p.error == ErrLocalProxyNode());
  // One other reason among the entries is enough to get the list instead. It counts all 4 skipped
  // entries but quotes only the first three, so "d" appears in the issues and not in the message.
  Parsed mixed = Parse("proxies:\n" + Proxy("a", "server: 127.0.0.1") + Proxy("b", "", "nope") +
                       Proxy("c", "", "nope") + Proxy("d", "", "nope"));
  EXPECT_EQ(mixed.p.error.message(),
            "没有可导入的节点，已跳过 4 个；第 1 个节点 \"a\"：" + ErrLocalProxyNode().message() +
                "；第 2 个节点 \"b\"：节点协议暂不支持；第 3 个节点 \"c\"：节点协议暂不支持");
  EXPECT_EQ(mixed.p.issues.size(), 4u);
}

TEST(ParseSourceTest, DialerGroups) {
  std::string plain3 = Proxy("p1") + Proxy("p2") + Proxy("p3");
  std::string doc =
      "proxies:\n" + plain3 + Proxy("chained", "dialer-proxy: p1") +
      Proxy("via-select", "dialer-proxy: Pick") + Proxy("via-auto", "dialer-proxy: Auto") +
      Proxy("via-alias", "dialer-proxy: Alias1") + Proxy("via-deep", "dialer-proxy: g1") +
      Proxy("via-chained-group", "dialer-proxy: Mixed") +
      Proxy("via-rejecting", "dialer-proxy: via-select") + Proxy("via-dup", "dialer-proxy: Dup") +
      "proxy-groups:\n"
      "  - {name: Pick, type: select, proxies: [p1, p2]}\n"
      "  - {name: Auto, type: url-test, proxies: [p1, p2, p3]}\n"
      "  - {name: Unused, type: fallback, proxies: [p2, p3]}\n"
      "  - {name: Mixed, type: fallback, proxies: [p1, chained]}\n"
      "  - {name: Alias1, type: select, proxies: [Alias2]}\n"
      "  - {name: Alias2, type: select, proxies: [p3]}\n"
      "  - {name: Dup, type: select, proxies: [p1]}\n"
      "  - {name: Dup, type: select, proxies: [p2]}\n";
  // Nine one-member groups in a row: one too many to follow.
  for (int i = 1; i <= 9; ++i)
    doc += "  - {name: g" + std::to_string(i) + ", type: select, proxies: [" +
           (i < 9 ? "g" + std::to_string(i + 1) : "p2") + "]}\n";
  Parsed r = Parse(doc, "src1");
  ASSERT_FALSE(r.p.error) << r.p.error.message();
  // A dialer that names a node is rewritten from the name to that node's id, within the same
  // source.
  EXPECT_EQ(Named(r.p, "chained")->config["dialer-proxy"], NodeID("src1", "p1"));
  // Pick offers p1 and p2, which leaves the choice to the user. The node is imported with REJECT
  // as its dialer rather than skipped, so a relay can be configured for it later.
  EXPECT_TRUE(Named(r.p, "via-select")->NeedsRelay());
  EXPECT_TRUE(Named(r.p, "via-chained-group")->NeedsRelay())
      << "a member with its own dialer makes no relay group";
  EXPECT_TRUE(Named(r.p, "via-rejecting")->NeedsRelay())
      << "a node behind a node that needs a relay needs one too";
  // A relay group's name is derived from the source id and the group name in the same way as a
  // node id, so it does not depend on the group's members or its position.
  std::string relay = "relay-" + NodeID("src1", "Auto");
  EXPECT_EQ(Named(r.p, "via-auto")->config["dialer-proxy"], relay);
  ASSERT_EQ(r.relays.size(), 1u) << "unused relay groups are pruned";
  EXPECT_EQ(r.relays[relay].strategy, "url-test");
  EXPECT_EQ(
      r.relays[relay].node_ids,
      (std::vector<std::string>{NodeID("src1", "p1"), NodeID("src1", "p2"), NodeID("src1", "p3")}));
  // Groups with one member are followed to the end: Alias1 leads to Alias2, which leads to p3, and
  // no relay group is made.
  EXPECT_EQ(Named(r.p, "via-alias")->config["dialer-proxy"], NodeID("src1", "p3"));
  // Starting at g1, p2 lies behind nine groups, so the search gives up and the node is refused
  // with the same text as a dialer of DIRECT.
  EXPECT_EQ(ReasonOf(r.p, "via-deep"),
            "代理链必须引用同一来源中成功导入的具体节点，不能引用 DIRECT 或选择分组");
  // Two groups are called Dup and lead to different nodes, so the reference has no single meaning
  // and is refused.
  EXPECT_EQ(ReasonOf(r.p, "via-dup"),
            "代理链必须引用同一来源中成功导入的具体节点，不能引用 DIRECT 或选择分组");

  // The same content again gives the same ids and relay names.
  Parsed again = Parse(doc, "src1");
  // Store::selected refers to a node by its id, so ids must not change when the same content is
  // read again.
  EXPECT_EQ(again.p.nodes, r.p.nodes);
  EXPECT_EQ(again.relays, r.relays);
}

TEST(ParseSourceTest, OversizedRelayGroupRejects) {
  std::string doc = "proxies:\n";
  std::string members;
  // Builds m0 to m300, that is 301 members, all of them importable, so size is the only thing
  // wrong with the group.
  for (int i = 0; i < 301; ++i) {
    doc += Proxy("m" + std::to_string(i));
    members += (i ? ", m" : "m") + std::to_string(i);
  }
  doc += Proxy("via", "dialer-proxy: Big") +
         "proxy-groups:\n  - {name: Big, type: fallback, proxies: [" + members + "]}\n";
  Parsed r = Parse(doc);
  // The node itself is kept and marked as needing a relay; only the group is dropped.
  EXPECT_TRUE(Named(r.p, "via")->NeedsRelay());
  EXPECT_TRUE(r.relays.empty());
}

TEST(ParseSourceTest, ChainLoops) {
  Parsed r = Parse("proxies:\n" + Proxy("A", "dialer-proxy: B") + Proxy("B", "dialer-proxy: A") +
                   Proxy("C"));
  ASSERT_FALSE(r.p.error);
  // A and B point at each other. The loop is reported on A, the first in the list, and B is
  // refused because it relies on A. C has no dialer and is the one node left.
  EXPECT_EQ(ReasonOf(r.p, "A"), "代理链存在循环");
  EXPECT_EQ(ReasonOf(r.p, "B"), "代理链依赖的中转节点不可用或存在循环");
  EXPECT_EQ(r.p.nodes.size(), 1u);
}

// A node chained through a node refused only when its own chain is
// rewritten (one chained to DIRECT) is refused too, before or after it in
// the list, and so is a node chained through that one.
TEST(ParseSourceTest, ChainThroughANodeRefusedLater) {
  Parsed r = Parse("proxies:\n" + Proxy("A", "dialer-proxy: B") +
                   Proxy("B", "dialer-proxy: DIRECT") + Proxy("C", "dialer-proxy: A") +
                   Proxy("D", "dialer-proxy: B") + Proxy("E"));
  ASSERT_FALSE(r.p.error) << r.p.error.message();
  EXPECT_EQ(ReasonOf(r.p, "B"),
            "代理链必须引用同一来源中成功导入的具体节点，不能引用 DIRECT 或选择分组");
  // A stands before B and D after it, and C reaches B only through A, so the refusal has to spread
  // regardless of list order and over more than one step.
  for (std::string_view name : {"A", "C", "D"}) {
    EXPECT_EQ(ReasonOf(r.p, name), "代理链依赖的中转节点不可用或存在循环") << name;
    EXPECT_EQ(Named(r.p, name), nullptr) << name;
  }
  ASSERT_EQ(r.p.nodes.size(), 1u);
  EXPECT_EQ(r.p.nodes[0].name, "E");
}

TEST(ParseSourceTest, TheSampleSubscription) {
  Parsed r =
      Parse(platform::testing::ReadFile(kFixtures + "/sources/clash.yaml"), "1111111111111111");
  ASSERT_FALSE(r.p.error) << r.p.error.message();
  EXPECT_EQ(Named(r.p, "HK 01")->config["udp"], false) << "from the merge key, then rewritten";
  // This password and the one below look like a null and a number. They must stay text, since 1e5
  // read as a number would no longer be the password.
  EXPECT_EQ(Named(r.p, "HK 02")->config["password"], "null");
  EXPECT_EQ(Named(r.p, "SG 01")->config["password"], "1e5");
  EXPECT_EQ(ReasonOf(r.p, "官网"), "订阅信息占位节点");
  EXPECT_EQ(ReasonOf(r.p, "套餐到期"), "订阅信息占位节点");
  EXPECT_EQ(r.relays.size(), 1u);
  EXPECT_TRUE(Named(r.p, "Inline 1"));
  EXPECT_EQ(ReasonOf(r.p, "Inline 2"),
            "inline provider 设置了 override 或过滤规则，暂不支持；请展开为顶层 proxies 后再导入");
}

TEST(ParseSourceTest, ValuesWithoutAJSONFormAreTheEntrysKeyError) {
  Parsed r = Parse("proxies:\n" + Proxy("nan", "weight: .nan") + Proxy("inf", "weight: -.inf") +
                   Proxy("keyed", "extra: {1: one, true: yes}") + Proxy("fine"));
  ASSERT_FALSE(r.p.error) << r.p.error.message();
  // NaN and infinity have no JSON form, so "nan" and "inf" are skipped, while "keyed" and "fine"
  // remain and make 2.
  EXPECT_EQ(r.p.nodes.size(), 2u);
  EXPECT_EQ(ReasonOf(r.p, "nan"),
            "节点字段含有无法保存的键或数值（如 NaN、Infinity 或重名的键），请修改后重新导入");
  EXPECT_EQ(ReasonOf(r.p, "inf"),
            "节点字段含有无法保存的键或数值（如 NaN、Infinity 或重名的键），请修改后重新导入");
  const Node* keyed = Named(r.p, "keyed");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->config["extra"]["1"], "one") << "keys of other kinds are kept as their text";
}

// Damaged copies of the sample subscriptions: every one is either imported
// with at least one node or refused with a text, and the configuration of
// what was imported can be written; nothing crashes on the way.
TEST(ParseSourceTest, DamagedSamplesNeverBreakTheParser) {
  std::vector<std::string> samples;
  for (const char* f : {"/sources/clash.yaml", "/sources/links.txt", "/sources/links-urlsafe.b64",
                        "/sources/done-when.yaml"})
    samples.push_back(platform::testing::ReadFile(kFixtures + f));
  // A fixed seed makes each run damage the samples in the same way, so a failure can be repeated.
  // The state must not be zero, because shifts and xors would then yield zero forever.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Mostly characters with a meaning in YAML, links or Base64, plus two bytes that are not valid
  // UTF-8 where they stand.
  const char kBytes[] = ":-[]{}&*<>#!|'\"\n \t%@?=,/\\0aZ\xff\xe4";
  for (int round = 0; round < 3000; ++round) {
    std::string doc = samples[round % samples.size()];
    // Makes 1 to 6 changes. The check for an empty document must come before each one, since the
    // modulo by doc.size() would divide by zero.
    for (int k = 0, n = 1 + static_cast<int>(next() % 6); k < n && !doc.empty(); ++k) {
      size_t at = next() % doc.size();
      switch (next() % 4) {
        case 0:
          // The 1 taken off sizeof excludes the literal's closing NUL.
          doc[at] = kBytes[next() % (sizeof kBytes - 1)];
          break;
        case 1:
          doc.erase(at, 1 + next() % 16);
          break;
        case 2:
          // substr returns a copy, so the inserted piece may overlap the place it goes to.
          doc.insert(at, doc.substr(next() % doc.size(), 1 + next() % 32));
          break;
        default:
          // With at 0 this empties the document, which ends the loop early.
          doc.resize(at);
          break;
      }
    }
    Parsed r = Parse(doc, "fuzz");
    // Holds only when exactly one of the two is true: there are nodes, or there is an error.
    EXPECT_NE(r.p.nodes.empty(), !r.p.error) << doc;
    if (r.p.nodes.empty()) continue;
    Store s = DefaultStore();
    Source src;
    src.id = "fuzz";
    src.nodes = r.p.nodes;
    src.relays = r.relays;
    s.sources.push_back(src);
    // Selects the first node that works without a relay. If there is none, the round ends before
    // the configuration is built.
    for (const Node& n : r.p.nodes) {
      if (n.NeedsRelay()) continue;
      s.selected = n.id;
      break;
    }
    if (s.selected.empty()) continue;
    // Being refused is allowed here, because damaged values may survive the import, but the
    // refusal must come with a text.
    base::Result<std::string> out = RuntimeWithSocket(s, "/run/x.sock");
    if (!out) {
      EXPECT_FALSE(out.error().message().empty());
    }
  }
}

TEST(SubscriptionNoticeLabelTest, Labels) {
  auto entry = [](json::Value port) {
    json::Value e = json::Value::object();
    e["server"] = "8.8.8.8";
    e["port"] = std::move(port);
    return e;
  };
  EXPECT_EQ(SubscriptionNoticeLabel(" 剩余流量：1 GB", entry(8)), "剩余流量");
  // A port given as text counts like the number, and an ASCII colon ends the label just as the
  // full-width one does.
  EXPECT_EQ(SubscriptionNoticeLabel("距离下次重置剩余: 3 天", entry("8")), "距离下次重置剩余");
  EXPECT_EQ(SubscriptionNoticeLabel("强烈推荐使用官方客户端！", entry(8)),
            "强烈推荐使用官方客户端");
  EXPECT_EQ(SubscriptionNoticeLabel("剩余流量：1 GB", entry(443)), "");
  // Port 8 alone makes no notice; the text before the colon must be a known label too.
  EXPECT_EQ(SubscriptionNoticeLabel("香港：01", entry(8)), "");
  json::Value two = entry(8);
  // With both port and Port present the port is ambiguous, so the entry is not taken for a notice.
  two["Port"] = 8;
  EXPECT_EQ(SubscriptionNoticeLabel("剩余流量：1 GB", two), "");
}

}  // namespace
}  // namespace tolv::network::proxy
