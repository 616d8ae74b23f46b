#include "internal/network/proxy/local_servers.h"

#include <gtest/gtest.h>

#include <regex>

namespace tolv::network::proxy {
namespace {

// Injects the host name and interface addresses for one test.
class LocalServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_host_ = SetHostNameFunc([this] { return host_; });
    old_addrs_ = SetInterfaceAddrsFunc([this]() -> base::Result<std::vector<std::string>> {
      ++listings_;
      return addrs_;
    });
  }
  void TearDown() override {
    SetHostNameFunc(old_host_);
    SetInterfaceAddrsFunc(old_addrs_);
  }

  std::string host_ = "ws7.office.";
  std::vector<std::string> addrs_ = {"192.168.7.20/24", "fe80::1234%eth0/64", "2001:db8::7/64",
                                     "garbage"};
  int listings_ = 0;

 private:
  HostNameFunc old_host_;
  InterfaceAddrsFunc old_addrs_;
};

TEST_F(LocalServersTest, WhichNamesAreThisMachine) {
  struct Case {
    const char* name;
    bool local;
  } cases[] = {
      {"LOCALHOST.", true},
      {"api.localhost", true},
      {"localhost.example", false},
      {"localhost.localdomain", true},
      {"ip6-localhost", true},
      {"ip6-loopback", true},
      {"ws7", true},
      {"ws7.local", true},
      {"ws7.office", true},
      {"WS7.OFFICE.", true},
      {"ws7.office.local", false},
      {"  ws7  ", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"127.1", true},
      {"2130706433", true},
      {"0x7f.0.0.1", true},
      {"127.8.9.10", true},
      {"[0x7f.1]", false},
      {"1.2.3.4.5", false},
      {"0x1g", false},
      {"1_0.0.0.1", false},
      {"192.168.7.20", true},   // this machine's adapter
      {"192.168.7.21", false},  // another computer of the same network
      {"fe80::1234", true},
      {"[2001:db8::7]", true},
      {"2001:db8::8", false},
      {"", false},
      {"example.com", false},
  };
  for (const Case& c : cases) {
    LocalServers local;
    EXPECT_EQ(local.Contains(c.name), c.local) << c.name;
  }
}

TEST_F(LocalServersTest, InterfacesAreListedOnceAndOnlyForAddresses) {
  LocalServers local;
  EXPECT_FALSE(local.Contains("example.com"));
  EXPECT_TRUE(local.Contains("localhost"));
  EXPECT_EQ(listings_, 0) << "names never list interfaces";
  EXPECT_FALSE(local.Contains("198.51.100.1"));
  EXPECT_FALSE(local.Contains("198.51.100.2"));
  EXPECT_EQ(listings_, 1);
}

TEST_F(LocalServersTest, UnreadableHostAndInterfacesOnlyWeakenTheTest) {
  host_.clear();
  SetInterfaceAddrsFunc(
      []() -> base::Result<std::vector<std::string>> { return base::Fail("no listing"); });
  LocalServers local;
  EXPECT_FALSE(local.Contains("ws7"));
  EXPECT_FALSE(local.Contains("192.168.7.20"));
  EXPECT_TRUE(local.Contains("127.0.0.1"));
}

TEST(LegacyIPv4Test, Spellings) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"2130706433", 0x7f000001},
      {"0x7f.1", 0x7f000001},
      {"0177.0.0.1", 0x7f000001},
      {"127.1", 0x7f000001},
      {"0b1111111.0.0.1", 0x7f000001},
      {"0o177.1", 0x7f000001},
      {"1.2.3.4", 0x01020304},
      {"1.2.3.4.5", std::nullopt},
      {"256.1", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"4294967296", std::nullopt},
      {"0x", std::nullopt},
      {"1..2", std::nullopt},
      {"x1", std::nullopt},
      {"1_0.0.0.1", std::nullopt},
      {"+1", std::nullopt},
      {"1.+2", std::nullopt},
      {"09", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyIPv4(c.text), c.want) << c.text;
}

Store StoreWith(std::vector<Node> nodes, std::map<std::string, RelayGroup> relays = {}) {
  Store s;
  s.auth = std::string(48, 'a');
  Source src;
  src.id = "src";
  src.nodes = std::move(nodes);
  src.relays = std::move(relays);
  s.sources.push_back(std::move(src));
  return s;
}

Node ServerNode(std::string id, json::Value server, std::string dialer = "") {
  json::Value cfg = json::Value::object();
  cfg["name"] = id;
  cfg["server"] = std::move(server);
  if (!dialer.empty()) cfg["dialer-proxy"] = dialer;
  return Node{id, "name-" + id, "ss", cfg};
}

TEST(BlockedNodesTest, DirectAndChainedBlocks) {
  Store s = StoreWith({ServerNode("a", "127.0.0.1"), ServerNode("b", "example.com", "a"),
                       ServerNode("c", "example.org", "relay-g"), ServerNode("d", "example.net"),
                       ServerNode("e", 8080)},
                      {{"relay-g", RelayGroup{"fallback", "", {"b", "d"}}}});
  BlockedMap blocked = BlockedNodes(s);
  EXPECT_EQ(blocked.at("a"), ErrLocalProxyNode().message());
  EXPECT_EQ(blocked.at("b"), kLocalChainText);
  EXPECT_EQ(blocked.at("relay-g"), kLocalChainText);
  EXPECT_EQ(blocked.at("c"), kLocalChainText);
  EXPECT_FALSE(blocked.contains("d"));
  EXPECT_FALSE(blocked.contains("e")) << "a server that is no text counts as empty";
}

TEST(BlockedNodesTest, DirectBlockKeepsItsOwnText) {
  Store s = StoreWith({ServerNode("a", "127.0.0.1"), ServerNode("b", "localhost", "a")});
  BlockedMap blocked = BlockedNodes(s);
  EXPECT_EQ(blocked.at("b"), ErrLocalProxyNode().message());
}

TEST(CheckRouteNodesTest, NamesTheNodeAndWrapsTheSentinel) {
  Store s = StoreWith({ServerNode("a", "127.0.0.1"), ServerNode("b", "example.com", "a"),
                       ServerNode("d", "example.net")},
                      {{"relay-g", RelayGroup{"fallback", "", {"b", "d"}}}});
  BlockedMap blocked = BlockedNodes(s);
  EXPECT_FALSE(CheckRouteNodes(s, {"d"}, blocked));
  base::Error e = CheckRouteNodes(s, {"d", "b"}, blocked);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, ErrLocalProxyNode()));
  EXPECT_EQ(e.message(), "节点 \"name-b\" 需要迁移：" + ErrLocalProxyNode().message());
  base::Error g = CheckRouteNodes(s, {"relay-g"}, blocked);
  EXPECT_EQ(g.message(), "节点 \"\" 需要迁移：" + ErrLocalProxyNode().message());
}

TEST(NodeEndpointTest, UsersAndRefusals) {
  Store s = StoreWith({ServerNode("abc", "example.com"), ServerNode("rej", "example.com", "REJECT"),
                       ServerNode("loc", "127.0.0.1"), ServerNode("via", "example.com", "loc")});
  s.port = 17896;
  base::Result<std::string> ep = NodeEndpoint(s, "abc");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(
      std::regex_match(*ep, std::regex("socks5://node-abc:[0-9a-f]{64}@127\\.0\\.0\\.1:17896")))
      << *ep;
  EXPECT_EQ(*ep, "socks5://node-abc:" + NodePassword(s, "abc") + "@127.0.0.1:17896");

  base::Result<std::string> removed = NodeEndpoint(s, "gone");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "账号绑定的代理节点已移除，请重新选择");
  base::Result<std::string> rej = NodeEndpoint(s, "rej");
  ASSERT_FALSE(rej);
  EXPECT_EQ(rej.error().message(), "请在代理链中为此节点配置中转");
  for (const char* id : {"loc", "via"}) {
    base::Result<std::string> r = NodeEndpoint(s, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), ErrLocalProxyNode().message()) << id;
  }
}

TEST(NodePasswordTest, HmacOfTheAuthText) {
  Store s;
  s.auth = "key";
  // HMAC-SHA256(key = "key", message = "node-abc"), computed with openssl dgst.
  EXPECT_EQ(NodePassword(s, "abc"),
            "8b1da0b9df3560cca0e692c02deabed2f394e2dd24d2d0fcb57b4fab83671dc3");
}

}  // namespace
}  // namespace tolv::network::proxy
