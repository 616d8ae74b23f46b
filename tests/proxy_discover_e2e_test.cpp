// Local proxy-client discovery from outside, through tolv-netlab on home
// trees the tests build: the exact serialised list, the signatures under two
// keys, the folder tables of the three systems and a home left unchanged.
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/tool_run.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::ordered_json;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

class DiscoverToolTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = Path("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
  }
  void Put(const std::string& rel, const std::string& bytes) {
    for (size_t s = rel.find('/'); s != std::string::npos; s = rel.find('/', s + 1))
      ::mkdir((home_ + "/" + rel.substr(0, s)).c_str(), 0755);
    WriteFile(home_ + "/" + rel, bytes, 0644);
  }
  testing::ToolResult Discover(const std::string& key, const std::string& system,
                               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"discover", "--key", key, "--system", system, "--home", home_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunTool(NETLAB_PATH, args);
  }
  std::string home_;
};

std::string Nodes(std::initializer_list<const char*> names) {
  std::string out = "proxies:\n";
  int port = 9000;
  for (const char* n : names)
    out += std::string("  - {name: ") + n + ", type: trojan, server: 198.51.100.7, port: " +
           std::to_string(port++) + ", password: pw, sni: t.example}\n";
  return out;
}

TEST_F(DiscoverToolTest, AnEmptyHomePrintsAnEmptyList) {
  for (const char* system : {"linux", "darwin", "windows"}) {
    testing::ToolResult r = Discover("k", system);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"configs\":[]}\n") << system;
  }
}

TEST_F(DiscoverToolTest, ClashVergeListAndSignatures) {
  Put(".config/clash-verge/clash-verge.yaml",
      Nodes({"n1", "n2"}) + "proxy-providers:\n  cached: {type: http, path: ./providers/missing.yaml}\n");
  Put(".config/clash-verge/config.yaml", Nodes({"runtime"}));
  Put(".config/clash-verge/profiles/r.yaml", Nodes({"r1", "r2", "r3"}));
  Put(".config/clash-verge/profiles.yaml",
      "current: R\nitems:\n  - {uid: R, type: remote, name: 订阅, file: r.yaml, url: \"https://s.example/sub\"}\n");
  Put(".config/mihomo/config.yaml", "age-encryption.org/v1\n-> X25519 abc\n");
  Put(".config/mihomo/extra.yaml", Nodes({"m"}));

  struct stat before {};
  ASSERT_EQ(::stat((home_ + "/.config/clash-verge/profiles.yaml").c_str(), &before), 0);
  auto tree = platform::testing::Tree(home_, {});

  testing::ToolResult r = Discover("key-one", "linux");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  ordered_json doc = ordered_json::parse(r.out);
  ordered_json& list = doc["configs"];
  ASSERT_EQ(list.size(), 4u) << r.out;
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "client", "name", "current", "nodes", "skipped",
                                            "warning", "refreshable"}));
  EXPECT_EQ(list[0]["name"], "当前生效配置");
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[0]["nodes"], 2);
  EXPECT_EQ(list[0]["warning"],
            "有 1 份节点列表未能从本机缓存读取，这些节点不会导入。可先在原软件中更新配置，再重新检测。");
  EXPECT_EQ(list[1]["name"], "订阅");
  EXPECT_EQ(list[1]["current"], true);
  EXPECT_EQ(list[1]["nodes"], 3);
  EXPECT_EQ(list[1]["refreshable"], true);
  EXPECT_EQ(list[2]["client"], "Mihomo");
  EXPECT_EQ(list[2]["name"], "extra.yaml");
  EXPECT_EQ(list[3]["name"], "config.yaml");
  EXPECT_FALSE(list[3].contains("warning"));
  EXPECT_EQ(list[3]["error"],
            "配置文件使用 age 加密，Tolv 不会解密私有配置，无法直接导入。请从原客户端或服务商导出明文 "
            "Clash/Mihomo YAML 后通过“添加来源”导入，或手动添加节点");
  for (const ordered_json& e : list) {
    std::string id = e["id"];
    EXPECT_TRUE(base::IsLowerHex(id, 64)) << id;
  }

  // The error entry's signature, recomputed: its data is empty.
  char* real = ::realpath((home_ + "/.config/mihomo/config.yaml").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string path = real;
  ::free(real);
  std::string message;
  for (std::string part : {path, std::string("Mihomo"), std::string("config.yaml"), std::string(),
                           std::string(), list[3]["error"].get<std::string>(),
                           std::string("true"), std::string()}) {
    message += part;
    message.push_back('\0');
  }
  crypto::SecureBytes mac = crypto::HmacSha256(crypto::AsBytes("key-one"), crypto::AsBytes(message));
  EXPECT_EQ(list[3]["id"],
            base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));

  testing::ToolResult other = Discover("key-two", "linux");
  ASSERT_EQ(other.code, 0);
  ordered_json again = ordered_json::parse(other.out)["configs"];
  ASSERT_EQ(again.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(again[i]["id"], list[i]["id"]) << i;

  // Nothing under the home changed.
  EXPECT_EQ(platform::testing::Tree(home_, {}), tree);
  struct stat after {};
  ASSERT_EQ(::stat((home_ + "/.config/clash-verge/profiles.yaml").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(DiscoverToolTest, SystemsAndFolders) {
  // Darwin: the Surge profile folder and ShadowsocksX-NG.
  Put("Library/Application Support/Surge/Profiles/Home.conf",
      "[Proxy]\nA = trojan, 198.51.100.8, 443, password=p\nW = wireguard\n");
  Put(".ShadowsocksX-NG/gui-config.json",
      R"({"configs":[{"server":"198.51.100.9","server_port":8388,"method":"aes-256-gcm","password":"p"}]})");
  testing::ToolResult mac = Discover("k", "darwin");
  ASSERT_EQ(mac.code, 0) << mac.err;
  ordered_json list = ordered_json::parse(mac.out)["configs"];
  ASSERT_EQ(list.size(), 2u) << mac.out;
  EXPECT_EQ(list[0]["client"], "ShadowsocksX-NG");
  EXPECT_EQ(list[1]["client"], "Surge");
  EXPECT_EQ(list[1]["warning"], "以下节点未导入：WireGuard 暂不支持（1 个）");
  // Not searched on Linux.
  EXPECT_EQ(Discover("k", "linux").out, "{\"configs\":[]}\n");

  // The data and configuration folders given explicitly.
  Put("d/com.follow.clash/config.yaml", Nodes({"f"}));
  Put("c/shadowsocks/gui-config.json",
      R"({"configs":[{"server":"198.51.100.9","server_port":1,"method":"m","plugin":"obfs-local"}]})");
  testing::ToolResult linux = Discover("k", "linux", {"--data", home_ + "/d", "--config", home_ + "/c"});
  ASSERT_EQ(linux.code, 0) << linux.err;
  list = ordered_json::parse(linux.out)["configs"];
  ASSERT_EQ(list.size(), 2u) << linux.out;
  EXPECT_EQ(list[0]["client"], "FlClash");
  EXPECT_EQ(list[1]["client"], "Shadowsocks");
  EXPECT_EQ(list[1]["error"], "这份配置没有可导入的节点，或格式暂不支持；请从原软件导出 Clash/Mihomo 配置");
}

TEST_F(DiscoverToolTest, ABadCommandLinePrintsNothing) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"discover"}, {"discover", "--key", "k", "--system", "linux"},
           {"discover", "--key", "k", "--system", "linux", "--home", home_, "--bogus", "x"},
           {"bridge"}}) {
    testing::ToolResult r = testing::RunTool(NETLAB_PATH, args);
    EXPECT_EQ(r.code, 2) << base::JoinStrings(args, " ");
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace tolv
