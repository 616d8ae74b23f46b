#include "internal/network/proxyimport/readers.h"

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/network/proxyimport/test_util.h"

namespace tolv::network::proxyimport {
namespace {

using testing::U;

using testing::ClashNodes;

class ReadersTest : public testing::HomeTest {};

TEST(LocalPathTest, Table) {
  struct Case {
    const char* path;
    bool local;
  } cases[] = {
      {"a.yaml", true},        {"sub/a.yaml", true},    {"a/../b.yaml", true},
      {"./a.yaml", true},      {"", false},             {"/etc/passwd", false},
      {"..\\x.yaml", false},   {"../x.yaml", false},    {"a/../../x", false},
      {"C:x.yaml", false},     {"NUL", false},          {"nul.txt", false},
      {"sub/COM1", false},     {"con ", false},         {"\\x.yaml", false},
      {"console.yaml", true},  {"LPT0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalPath(c.path), c.local) << c.path;
}

TEST_F(ReadersTest, PathsThatAreNotLocalFailBeforeTheDisk) {
  // The folder does not even exist: the refusal comes first.
  for (const char* rel : {"..\\x.yaml", "C:x.yaml", "/abs.yaml", "NUL"}) {
    auto r = ReadWithin(Path("missing"), rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().message(), kUnsupportedPathText) << rel;
    auto l = ListWithin(Path("missing"), rel);
    ASSERT_FALSE(l) << rel;
    EXPECT_EQ(l.error().message(), kUnsupportedPathText) << rel;
  }
}

TEST_F(ReadersTest, ReadWithinStaysInsideAndKeepsTheLimit) {
  Put("c/a.yaml", "inside");
  Put("outside.yaml", "outside");
  Put("c/exact.bin", std::string(kMaxConfigBytes, 'x'));
  Put("c/over.bin", std::string(kMaxConfigBytes + 1, 'x'));
  MakeDirs("c/dir");
  Link("a.yaml", "c/in_link");
  Link("../outside.yaml", "c/out_link");
  Link(Path("c/a.yaml"), "c/abs_link");  // absolute, even though it names a file inside
  std::string c = Path("c");

  EXPECT_EQ(ReadWithin(c, "in_link").value(), "inside");
  EXPECT_EQ(ReadWithin(c, "dir/../a.yaml").value(), "inside");
  EXPECT_EQ(ReadWithin(c, "exact.bin").value().size(), kMaxConfigBytes);
  for (const char* rel : {"out_link", "abs_link"}) {
    auto r = ReadWithin(c, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_FALSE(base::Is(r.error(), base::ErrNotExist())) << rel;
  }
  for (const char* rel : {"over.bin", "dir"}) {
    auto r = ReadWithin(c, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().message(), kUnreadableFileText) << rel;
  }
  auto missing = ReadWithin(c, "nothing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

TEST_F(ReadersTest, ListWithinSortsAndTellsDirectories) {
  Put("c/b.yaml", "");
  Put("c/A.yaml", "");
  Put("c/sub/x.yaml", "");
  Link("sub", "c/sublink");
  std::string c = Path("c");
  auto top = ListWithin(c, "");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const DirEntry& e : *top) names.push_back(e.name + (e.dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"A.yaml", "b.yaml", "sub/", "sublink"}));
  auto sub = ListWithin(c, "sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  auto file = ListWithin(c, "b.yaml");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), kUnreadableDirText);
}

TEST(AgeTest, Recognition) {
  struct Case {
    std::string content;
    bool age;
  } cases[] = {
      {"age-encryption.org/v1\n-> X25519 abc\n", true},
      {"age-encryption.org/v1\r\n-> X25519 abc\n", true},
      {"\xEF\xBB\xBF" "age-encryption.org/v1\n", true},
      {"\xEF\xBB\xBF\n \t\r\n-----BEGIN AGE ENCRYPTED FILE-----\r\nYWdl\n", true},
      {"-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n", true},
      {"age-encryption.org/v1x\n", false},
      {"age-encryption.org/v1", false},
      {"proxies: []\n# age-encryption.org/v1\n-----BEGIN AGE ENCRYPTED FILE-----\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAgeEncrypted(c.content), c.age) << c.content;
}

// The proxies of node data, as parsed JSON.
json::Value Proxies(const std::string& data) {
  auto v = json::Parse(data);
  EXPECT_TRUE(v) << data;
  return v ? (*v)["proxies"] : json::Value();
}

TEST_F(ReadersTest, NodeDataTakesNodesPayloadDNSAndDropsTheRest) {
  std::string c = MakeDirs("c");
  auto r = NodeData(c, "", ClashNodes({"a", "b"}) +
                               "dns:\n  proxy-server-nameserver: [\"https://1.1.1.1/dns-query\", "
                               "\"udp://8.8.8.8\"]\nproxy-groups:\n  - {name: g, type: select, "
                               "proxies: [a]}\nrules: [MATCH,g]\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->warning.empty());
  auto doc = json::Parse(r->data).value();
  EXPECT_EQ(doc["proxies"].size(), 2u);
  EXPECT_EQ(U(doc["dns"]["proxy-server-nameserver"]), U(R"(["https://1.1.1.1/dns-query"])"));
  EXPECT_FALSE(doc.contains("proxy-groups"));
  EXPECT_FALSE(doc.contains("rules"));
  // Keys of every object in sorted order.
  EXPECT_EQ(r->data.find("{\"dns\":"), 0u) << r->data;
  EXPECT_NE(r->data.find("{\"cipher\":\"aes-128-gcm\",\"name\":\"a\",\"password\":\"pw\",\"port\":8300,"
                         "\"server\":\"203.0.113.10\",\"type\":\"ss\"}"),
            std::string::npos)
      << r->data;

  auto payload = NodeData(c, "", "payload:\n  - {name: p, type: ss, server: h, port: 1, cipher: x, password: y}\n");
  ASSERT_TRUE(payload);
  EXPECT_EQ(Proxies(payload->data)[0]["name"], "p");

  auto bad = NodeData(c, "", "proxies: 5\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kInvalidFormatText);
  auto broken = NodeData(c, "", "proxies: [\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), kInvalidFormatText);
}

TEST_F(ReadersTest, ProvidersAreReadFromTheCacheWithinLimits) {
  Put("other/p.yaml", ClashNodes({"elsewhere"}));
  std::string providers = "proxy-providers:\n";
  for (int i = 0; i < 40; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "p%02d", i);
    Put(std::string("c/work/providers/") + name + ".yaml", ClashNodes({name}));
    providers += std::string("  ") + name + ": {type: http, path: ./providers/" + name + ".yaml}\n";
  }
  std::string c = Path("c");
  auto many = NodeData(c, "work", providers);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(Proxies(many->data).size(), 32u);
  EXPECT_EQ(Proxies(many->data)[31]["name"], "p31");
  EXPECT_EQ(many->warning,
            "有 8 份节点列表未能从本机缓存读取，这些节点不会导入。可先在原软件中更新配置，再重新检测。");

  // An absolute path inside the folder counts; one into another client's
  // folder, a missing file and one without nodes are missed; the node that
  // the provider repeats is kept once.
  Put("c/empty.yaml", "proxies: []\n");
  Put("c/dup.yaml", ClashNodes({"a"}));
  auto mixed = NodeData(c, "", ClashNodes({"a"}) + "proxy-providers:\n  abs: {path: " + Path("c/work/providers/p00.yaml") +
                                   "}\n  dup: {path: dup.yaml}\n  empty: {path: empty.yaml}\n"
                                   "  gone: {path: gone.yaml}\n  other: {path: " + Path("other/p.yaml") + "}\n");
  ASSERT_TRUE(mixed) << mixed.error().message();
  json::Value nodes = Proxies(mixed->data);
  ASSERT_EQ(nodes.size(), 2u) << mixed->data;
  EXPECT_EQ(nodes[0]["name"], "a");
  EXPECT_EQ(nodes[1]["name"], "p00");
  EXPECT_EQ(mixed->warning,
            "有 3 份节点列表未能从本机缓存读取，这些节点不会导入。可先在原软件中更新配置，再重新检测。");

  // The running total: a configuration near the limit misses its provider.
  std::string big = ClashNodes({"z"}) + "# " + std::string(kMaxConfigBytes - 200, 'x') +
                    "\nproxy-providers:\n  p: {path: dup.yaml}\n";
  auto full = NodeData(c, "", big);
  ASSERT_TRUE(full);
  EXPECT_EQ(Proxies(full->data).size(), 1u);
  EXPECT_NE(full->warning.find("有 1 份"), std::string::npos);
}

TEST_F(ReadersTest, ProviderPathResolution) {
  std::string c = MakeDirs("c");
  MakeDirs("c/real");
  Link("real", "c/linked");
  std::string rel;
  EXPECT_TRUE(ProviderPath(c, "work", "./p/x.yaml", &rel));
  EXPECT_EQ(rel, "work/p/x.yaml");
  EXPECT_TRUE(ProviderPath(c, "", c + "/a/x.yaml", &rel));
  EXPECT_EQ(rel, "a/x.yaml");
  // Through a link in the configuration's own path to the folder.
  MakeDirs("alias_parent");
  Link(c, "alias_parent/alias");
  EXPECT_TRUE(ProviderPath(c, "", Path("alias_parent/alias/real/x.yaml"), &rel));
  EXPECT_EQ(rel, "real/x.yaml");
  EXPECT_FALSE(ProviderPath(c, "work", "../../x.yaml", &rel));
  EXPECT_FALSE(ProviderPath(c, "", "", &rel));
  EXPECT_FALSE(ProviderPath(c, "", Path("elsewhere/x.yaml"), &rel));
}

TEST(ShadowsocksTest, NamesAndFields) {
  auto two = ShadowsocksNodes(R"({"configs":[
    {"server":"h1","server_port":1,"method":"aes-256-gcm","password":"p"},
    {"server":"h2","server_port":2,"method":"aes-256-gcm","password":"p"}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0]["name"], "节点 1");
  EXPECT_EQ((*two)[1]["name"], "节点 2");
  EXPECT_EQ((*two)[0]["cipher"], "aes-256-gcm");
  EXPECT_EQ((*two)[0]["port"], 1);

  auto same = ShadowsocksNodes(R"({"configs":[
    {"server":"h","server_port":1,"method":"m","remarks":"A"},
    {"server":"h","server_port":2,"method":"m","remarks":"A"},
    {"server":"h","server_port":3,"method":"m","remarks_base64":"QQ=="}]})");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)[0]["name"], "A");
  EXPECT_EQ((*same)[1]["name"], "A (2)");
  EXPECT_EQ((*same)[2]["name"], "A (3)");

  auto ssr = ShadowsocksNodes(R"({"server":"h","server_port":9,"method":"m","protocol":"auth_aes128_md5",
    "protocolparam":"","protocol_param":"pp","obfs":"tls1.2_ticket_auth","obfsparam":"op"})");
  ASSERT_TRUE(ssr);
  ASSERT_EQ(ssr->size(), 1u);
  EXPECT_EQ((*ssr)[0]["type"], "ssr");
  EXPECT_EQ((*ssr)[0]["protocol-param"], "pp");
  EXPECT_EQ((*ssr)[0]["obfs-param"], "op");
}

TEST(ShadowsocksTest, Refusals) {
  std::string many = R"({"configs":[)";
  for (size_t i = 0; i <= kMaxServers; ++i)
    many += std::string(i ? "," : "") + R"({"server":"h","server_port":1,"method":"m"})";
  many += "]}";
  struct Case {
    std::string content;
    const char* text;
  } cases[] = {
      {"not json", "不是受支持的节点配置"},
      {R"({"configs":5})", "不是受支持的节点配置"},
      {R"({"configs":[]})", "没有节点"},
      {R"({"other":1})", "没有节点"},
      {many, "节点过多"},
      {R"({"configs":[{"server":"h","server_port":1,"method":"m"},
                      {"server":"h","server_port":2,"method":"m","plugin":"v2ray-plugin"}]})",
       "节点不完整或插件暂不支持"},
      {R"({"configs":[{"server":"h","server_port":70000,"method":"m"}]})", "节点不完整或插件暂不支持"},
      {R"({"configs":[{"server":"h","server_port":1,"method":""}]})", "节点不完整或插件暂不支持"},
      {R"({"configs":[{"server":"h","server_port":1,"method":"m","protocol":"origin"}]})", "SSR 混淆字段缺失"},
  };
  for (const Case& c : cases) {
    auto r = ShadowsocksNodes(c.content);
    ASSERT_FALSE(r) << c.content.substr(0, 80);
    EXPECT_EQ(r.error().message(), c.text) << c.content.substr(0, 80);
  }
}

TEST_F(ReadersTest, GuiConfigThroughNodeData) {
  std::string c = MakeDirs("c");
  auto r = NodeData(c, "", R"({"configs":[{"server":"h","server_port":1,"method":"m","password":"p"}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Proxies(r->data)[0]["name"], "节点 1");
}

}  // namespace
}  // namespace tolv::network::proxyimport
