#include "internal/network/proxyimport/discover.h"

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/network/proxyimport/readers.h"
#include "internal/network/proxyimport/test_util.h"

namespace tolv::network::proxyimport {
namespace {

using testing::ClashNodes;

constexpr std::string_view kKey = "controller-token-one";

class DiscoverTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    home_ = MakeDirs("home");
  }
  std::vector<Config> ScanLinux(std::string_view key = kKey) {
    return Scan(Locations("linux", home_, "", ""), key);
  }
  std::vector<Config> ScanOne(const std::string& client, const std::string& rel, Layout layout,
                              std::string_view key = kKey) {
    return Scan({{client, Path(rel), layout, ""}}, key);
  }
  std::string home_;
};

std::string Summary(const Config& c) {
  std::string s = c.client + "|" + c.name + "|" + (c.current ? "current" : "-") + "|" +
                  std::to_string(c.nodes);
  if (!c.error.empty()) s += "|error";
  return s;
}

std::vector<std::string> Summaries(const std::vector<Config>& list) {
  std::vector<std::string> out;
  for (const Config& c : list) out.push_back(Summary(c));
  return out;
}

TEST_F(DiscoverTest, EmptyHomeGivesAnEmptyList) {
  std::vector<Config> none = ScanLinux();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(EncodeConfigs(none).value(), R"({"configs":[]})");
}

TEST_F(DiscoverTest, ClashVergeFolder) {
  std::string verge = "home/.config/clash-verge/";
  Put(verge + "clash-verge.yaml",
      ClashNodes({"n1", "n2"}, "proxy-providers:\n  gone: {type: http, path: ./providers/gone.yaml}\n"));
  Put(verge + "config.yaml", ClashNodes({"never"}));
  Put(verge + "profiles/saved.yaml", ClashNodes({"s1"}));
  Put(verge + "profiles/plain.yaml", ClashNodes({"p1"}));
  Put(verge + "profiles/merge.yaml", ClashNodes({"m1"}));
  Put(verge + "profiles/sub/x.yaml", ClashNodes({"x1"}));
  Put("home/.config/x.yaml", ClashNodes({"out"}));
  Put(verge + "profiles.yaml",
      "current: R1\nitems:\n"
      "  - {uid: R1, type: remote, name: 机场, file: saved.yaml, url: \"https://sub.example/api?token=1\"}\n"
      "  - {uid: L1, type: local, name: \"  \", file: plain.yaml, url: \"http://sub.example/x\"}\n"
      "  - {uid: L2, type: local, file: plain.yaml, url: \"https://u:p@sub.example/x\"}\n"
      "  - {uid: L3, type: local, file: plain.yaml, url: \"https://sub.example/x#frag\"}\n"
      "  - {uid: M, type: merge, file: merge.yaml}\n"
      "  - {uid: B1, type: local, file: ../x.yaml}\n"
      "  - {uid: B2, type: local, file: sub/x.yaml}\n"
      "  - {uid: B3, type: local, file: \"\"}\n");
  std::vector<Config> list = ScanLinux();
  EXPECT_EQ(Summaries(list), (std::vector<std::string>{
                                 "Clash Verge|当前生效配置|current|2",
                                 "Clash Verge|机场|current|1",
                                 "Clash Verge|本机配置|-|1",
                                 "Clash Verge|已保存的配置|-|1",
                                 "Clash Verge|已保存的配置|-|1",
                             }));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].warning,
            "有 1 份节点列表未能从本机缓存读取，这些节点不会导入。可先在原软件中更新配置，再重新检测。");
  EXPECT_FALSE(list[0].refreshable);
  EXPECT_TRUE(list[1].refreshable);
  EXPECT_EQ(list[1].url, "https://sub.example/api?token=1");
  for (size_t i = 2; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].refreshable) << i;
    EXPECT_TRUE(list[i].url.empty()) << i;
  }
  // The data handed over on import is the node data itself.
  EXPECT_NE(list[0].data.find("\"n2\""), std::string::npos);
  EXPECT_EQ(list[0].data.find("never"), std::string::npos);
}

TEST_F(DiscoverTest, SerialisedFormKeyOrderAndSignature) {
  Put("home/.config/mihomo/config.yaml", ClashNodes({"a"}));
  Put("home/.config/mihomo/other.yaml", "age-encryption.org/v1\n-> X25519 abc\n");
  std::vector<Config> list = ScanLinux();
  ASSERT_EQ(list.size(), 2u);
  std::string text = EncodeConfigs(list).value();
  const Config& good = list[0];
  const Config& bad = list[1];
  EXPECT_EQ(text, R"({"configs":[{"id":")" + good.id +
                      R"(","client":"Mihomo","name":"config.yaml","current":true,"nodes":1,"skipped":0,"refreshable":false},)"
                      R"({"id":")" + bad.id +
                      R"(","client":"Mihomo","name":"other.yaml","current":false,"nodes":0,"skipped":0,"error":")" +
                      std::string(kAgeRefusalText) + R"(","refreshable":false}]})");

  // The id of the error entry, recomputed.
  std::string real = paths::Resolve(Path("home/.config/mihomo/other.yaml")).value();
  std::string message;
  for (std::string_view part : {std::string_view(real), std::string_view("Mihomo"),
                                std::string_view("other.yaml"), std::string_view(""),
                                std::string_view(""), kAgeRefusalText, std::string_view("false"),
                                std::string_view("")}) {
    message.append(part);
    message.push_back('\0');
  }
  crypto::SecureBytes mac = crypto::HmacSha256(crypto::AsBytes(kKey), crypto::AsBytes(message));
  EXPECT_EQ(bad.id, base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
  EXPECT_TRUE(base::IsLowerHex(bad.id, 64));
  EXPECT_EQ(bad.source_id, "local-" + crypto::Sha256Hex(real).substr(0, 24));

  // Another key: other ids, the same source ids.
  std::vector<Config> again = ScanLinux("controller-token-two");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].id, good.id);
  EXPECT_NE(again[1].id, bad.id);
  EXPECT_EQ(again[0].source_id, good.source_id);
}

TEST_F(DiscoverTest, ALinkedFolderIsReadOnceUnderTheEarlierRow) {
  Put("home/.config/clash-verge/config.yaml", ClashNodes({"a"}));
  MakeDirs("home/.local/share");
  Link(Path("home/.config/clash-verge"), "home/.local/share/io.github.clash-verge-rev.clash-verge-rev");
  EXPECT_EQ(Summaries(ScanLinux()), (std::vector<std::string>{"Clash Verge Rev|当前生效配置|current|1"}));
}

TEST_F(DiscoverTest, OrderErrorsLastCurrentFirst) {
  Put("home/.config/mihomo/config.yaml", "\xEF\xBB\xBF\n-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n");
  Put("home/.config/mihomo/b.yaml", ClashNodes({"b"}));
  Put("home/.config/mihomo/c.yaml", "just: text\n");
  Put("home/.config/clash/a.yml", ClashNodes({"a"}));
  Put("home/.config/clash/gui-config.json",
      R"({"configs":[{"server":"h","server_port":1,"method":"aes-128-gcm","password":"p"}]})");
  std::vector<Config> list = ScanLinux();
  EXPECT_EQ(Summaries(list), (std::vector<std::string>{
                                 "Clash / ClashX|gui-config.json|current|1",
                                 "Clash / ClashX|a.yml|-|1",
                                 "Mihomo|b.yaml|-|1",
                                 "Mihomo|config.yaml|current|0|error",
                                 "Mihomo|c.yaml|-|0|error",
                             }));
  EXPECT_EQ(list[3].error, kAgeRefusalText);
  EXPECT_EQ(list[4].error, "这份配置没有可导入的节点，或格式暂不支持；请从原软件导出 Clash/Mihomo 配置");
}

TEST_F(DiscoverTest, PlainFolderBudgetCountsEveryEvaluation) {
  for (int i = 0; i < 40; ++i) Put("home/.config/clash/f" + std::to_string(100 + i) + ".yaml", "x: 1\n");
  Put("home/.config/clash/config.yaml", ClashNodes({"a"}));
  Put("home/.config/clash/readme.txt", ClashNodes({"t"}));
  std::vector<Config> list = ScanLinux();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list[0].name, "config.yaml");
}

TEST(DisplayNameTest, Table) {
  std::string seventy(70, 'a');
  std::string cjk;
  for (int i = 0; i < 25; ++i) cjk += "节";  // 75 bytes
  EXPECT_EQ(DisplayName(seventy), std::string(60, 'a'));
  EXPECT_EQ(DisplayName("  x  "), "x");
  EXPECT_EQ(DisplayName("   "), "本机配置");
  EXPECT_EQ(DisplayName(cjk).size(), 60u);
  EXPECT_EQ(DisplayName("a" + cjk).size(), 58u);
}

TEST_F(DiscoverTest, PartyNyanpasuFlClashAndClashMi) {
  std::string party = "home/.config/mihomo-party/";
  Put(party + "work/config.yaml", ClashNodes({"w"}, "proxy-providers:\n  p: {path: cache/p.yaml}\n"));
  Put(party + "work/cache/p.yaml", ClashNodes({"wp"}));
  Put(party + "profiles/abc.yaml", ClashNodes({"x"}));
  Put(party + "profile.yaml",
      "current: abc\nitems:\n  - {id: abc, type: remote, name: Sub, url: \"https://s.example/\"}\n"
      "  - {id: \"..\", type: local}\n  - {id: abc, type: override}\n");
  std::vector<Config> p = Scan({{"Clash Party", Path("home/.config/mihomo-party"), Layout::kParty, ""}}, kKey);
  EXPECT_EQ(Summaries(p), (std::vector<std::string>{"Clash Party|当前生效配置|current|2",
                                                    "Clash Party|Sub|current|1"}));

  std::string ny = "home/.config/clash-nyanpasu/";
  Put(ny + "runtime/clash-config.yaml", "not: nodes\n");
  Put(ny + "clash-config.yaml", ClashNodes({"active"}));
  Put(ny + "profiles/r.yaml", ClashNodes({"r"}));
  Put(ny + "profiles/l.yaml", ClashNodes({"l"}));
  Put(ny + "profiles/b.yaml", ClashNodes({"b"}));
  Put(ny + "profiles.yaml",
      "current: [r1, '']\nitems:\n"
      "  - {uid: r1, type: remote, name: R, file: r.yaml, url: \"https://r.example/\"}\n"
      "  - {uid: l1, type: local, file: l.yaml}\n"
      "  - {uid: c1, type: config, name: C, config: {type: file, source: {type: local, binding: {file: b.yaml}}}}\n"
      "  - {uid: c2, type: config, config: {type: script}}\n"
      "  - {uid: bad, type: local, file: ../l.yaml}\n");
  std::vector<Config> n = ScanOne("Clash Nyanpasu", "home/.config/clash-nyanpasu", Layout::kNyanpasu);
  EXPECT_EQ(Summaries(n), (std::vector<std::string>{"Clash Nyanpasu|当前生效配置|current|1",
                                                    "Clash Nyanpasu|R|current|1",
                                                    "Clash Nyanpasu|已保存的配置|-|1",
                                                    "Clash Nyanpasu|C|-|1"}));
  EXPECT_NE(n[0].data.find("active"), std::string::npos);
  // The single-text form of current.
  auto one = NyanpasuProfiles("current: l1\nitems:\n  - {uid: l1, type: local, file: l.yaml}\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].current);

  std::string fl = "fl/";
  Put(fl + "shared_preferences.json", R"({"flutter.config":"{\"currentProfileId\":1712}"})");
  Put(fl + "config.yaml", ClashNodes({"c"}));
  Put(fl + "broken.json", "{");
  Put(fl + "broken.yaml", "x: 1\n");
  Put(fl + "profiles/1712.yaml", ClashNodes({"p"}));
  Put(fl + "profiles/99.yaml", ClashNodes({"q"}));
  Put(fl + "profiles/LibCachedImageData.json", ClashNodes({"ignored"}));
  EXPECT_EQ(FlclashCurrentProfile(Path("fl")), "1712");
  EXPECT_EQ(Summaries(ScanOne("FlClash", "fl", Layout::kFlClash)),
            (std::vector<std::string>{"FlClash|当前生效配置|current|1", "FlClash|1712.yaml|current|1",
                                      "FlClash|99.yaml|-|1", "FlClash|broken.yaml|-|0|error"}));

  Put("mi/profiles/a.yaml", ClashNodes({"a"}));
  Put("mi/profiles/b.yaml", ClashNodes({"b"}));
  Put("mi/profiles.json", R"({"current_id":"none","profiles":[{"id":"a.yaml","remark":"A"},
      {"id":"b.yaml","remark":""},{"id":"c.txt"}]})");
  EXPECT_EQ(Summaries(ScanOne("Clash Mi", "mi", Layout::kClashMi)),
            (std::vector<std::string>{"Clash Mi|A|current|1", "Clash Mi|已保存的配置|-|1"}));
  Put("mi/profiles.json", R"({"current_id":"b.yaml","profiles":[{"id":"a.yaml","remark":"A"},{"id":"b.yaml","remark":"B"}]})");
  EXPECT_EQ(Summaries(ScanOne("Clash Mi", "mi", Layout::kClashMi)),
            (std::vector<std::string>{"Clash Mi|B|current|1", "Clash Mi|A|-|1"}));
}

TEST_F(DiscoverTest, PrivateAndEncryptedFormats) {
  Put("oix/config.yaml", ClashNodes({"ok"}));
  Put("oix/profiles/flen.yaml", "FLEN\x01\x02private");
  Put("oix/profiles/sealed.age", "age-encryption.org/v1\n-> X25519 x\n");
  Put("oix/profiles/plain.age", ClashNodes({"hidden"}));
  Put("oix/profiles/failed.yaml", "x: 1\n");
  std::vector<Config> oix = ScanOne("FlClash for oixCloud", "oix", Layout::kOixCloud);
  EXPECT_EQ(Summaries(oix), (std::vector<std::string>{"FlClash for oixCloud|config.yaml|current|1",
                                                      "FlClash for oixCloud|加密配置|-|0|error",
                                                      "FlClash for oixCloud|私有格式配置|-|0|error"}));
  EXPECT_EQ(oix[1].error, kAgeRefusalText);
  EXPECT_EQ(oix[2].error, kOixPrivateText);

  // Only failures: they are listed.
  Put("oix2/a.yaml", "x: 1\n");
  EXPECT_EQ(Summaries(ScanOne("FlClash for oixCloud", "oix2", Layout::kOixCloud)),
            (std::vector<std::string>{"FlClash for oixCloud|a.yaml|-|0|error"}));

  Put("sakura/config.json", "\x00\x01private");
  Put("sakura/offline_cache.json", "\x02");
  std::vector<Config> sakura = ScanOne("SakuraCat", "sakura", Layout::kSakuraCat);
  ASSERT_EQ(sakura.size(), 1u);
  EXPECT_EQ(sakura[0].name, "私有格式配置");
  EXPECT_TRUE(sakura[0].error.starts_with("SakuraCat 的配置使用私有格式保存"));
  EXPECT_TRUE(sakura[0].data.empty());
  Put("sakura2/config.json", R"({"configs":[{"server":"h","server_port":1,"method":"aes-128-gcm"}]})");
  EXPECT_EQ(Summaries(ScanOne("SakuraCat", "sakura2", Layout::kSakuraCat)),
            (std::vector<std::string>{"SakuraCat|当前生效配置|current|1"}));

  // The shared folder: reported by the file's existence, a link does not count.
  Put("vortex/config.yaml", ClashNodes({"v"}), 0);
  std::vector<Config> vortex = ScanOne("Vortex (蓝天云 / SakuraCat)", "vortex", Layout::kSharedCache);
  ASSERT_EQ(vortex.size(), 1u);
  EXPECT_EQ(vortex[0].name, "本机配置");
  EXPECT_TRUE(vortex[0].migration_guide);
  EXPECT_EQ(vortex[0].error, "检测到共享配置目录。私有缓存不能直接导入；如有服务商提供的明文 YAML 或订阅链接，请使用“添加来源”。");
  EXPECT_NE(EncodeConfigs(vortex).value().find(R"("migration_guide":true)"), std::string::npos);
  MakeDirs("vortex2");
  Link(Path("vortex/config.yaml"), "vortex2/config.yaml");
  EXPECT_TRUE(ScanOne("Vortex", "vortex2", Layout::kSharedCache).empty());
}

TEST_F(DiscoverTest, SurgeFolder) {
  Put("surge/Main.conf", "[Proxy]\nA = ss, h, 1, encrypt-method=aes-128-gcm, password=p\n");
  Put("surge/Empty.CONF", "[Proxy]\nD = direct\n");
  Put("surge/notes.txt", "[Proxy]\nB = ss, h, 2, encrypt-method=aes-128-gcm\n");
  std::vector<Config> list = Scan({{"Surge", Path("surge"), Layout::kSurge, "Main.conf"}}, kKey);
  EXPECT_EQ(Summaries(list), (std::vector<std::string>{"Surge|Main|current|1", "Surge|Empty|-|0|error"}));
  EXPECT_EQ(list[1].error, "这份 Surge 配置没有可导入的节点");
}

TEST_F(DiscoverTest, LocationTables) {
  auto dirs = [](const std::vector<Location>& locs) {
    std::vector<std::string> out;
    for (const Location& l : locs) out.push_back(l.client + "=" + l.directory);
    return out;
  };
  EXPECT_EQ(dirs(Locations("linux", "/h", "", "")),
            (std::vector<std::string>{
                "FlClash=/h/.local/share/com.follow.clash",
                "FlClash for oixCloud=/h/.local/share/com.oixcloud.clash",
                "Clash Verge Rev=/h/.local/share/io.github.clash-verge-rev.clash-verge-rev",
                "Clash Neo=/h/.local/share/io.github.clash-neo",
                "Clash Party=/h/.config/mihomo-party",
                "Clash Nyanpasu=/h/.config/clash-nyanpasu",
                "Clash Verge=/h/.config/clash-verge",
                "Clash / ClashX=/h/.config/clash",
                "Mihomo=/h/.config/mihomo",
                "ShadowsocksR=/h/.config/shadowsocksr",
                "Shadowsocks=/h/.config/shadowsocks",
            }));
  std::vector<std::string> linux_xdg = dirs(Locations("linux", "/h", "/d", "/c"));
  ASSERT_EQ(linux_xdg.size(), 12u);
  EXPECT_EQ(linux_xdg[0], "FlClash=/d/com.follow.clash");
  EXPECT_EQ(linux_xdg[5], "Clash Nyanpasu=/c/clash-nyanpasu");
  EXPECT_EQ(linux_xdg[11], "Clash Nyanpasu=/h/.config/clash-nyanpasu");

  std::vector<std::string> mac = dirs(Locations("darwin", "/Users/u", "", ""));
  EXPECT_EQ(mac, (std::vector<std::string>{
                     "FlClash=/Users/u/Library/Application Support/com.follow.clash",
                     "FlClash for oixCloud=/Users/u/Library/Application Support/com.oixcloud.clash",
                     "Clash Verge Rev=/Users/u/Library/Application Support/io.github.clash-verge-rev.clash-verge-rev",
                     "Clash Neo=/Users/u/Library/Application Support/io.github.clash-neo",
                     "Clash Party=/Users/u/Library/Application Support/mihomo-party",
                     "Clash Nyanpasu=/Users/u/Library/Application Support/Clash Nyanpasu/config",
                     "Clash Verge=/Users/u/.config/clash-verge",
                     "Clash / ClashX=/Users/u/.config/clash",
                     "Mihomo=/Users/u/.config/mihomo",
                     "ShadowsocksR=/Users/u/.config/shadowsocksr",
                     "Shadowsocks=/Users/u/.config/shadowsocks",
                     "Clash Nyanpasu=/Users/u/.config/clash-nyanpasu",
                     "ClashX Meta=/Users/u/.config/clash.meta",
                     "ShadowsocksX-NG=/Users/u/.ShadowsocksX-NG",
                     "Vortex (蓝天云 / SakuraCat)=/Users/u/.config/com.vortex.helper",
                     "Surge=/Users/u/Library/Application Support/Surge/Profiles",
                     "Surge=/Users/u/Library/Mobile Documents/iCloud~com~nssurge~inc/Documents",
                 }));
  EXPECT_EQ(dirs(Locations("darwin", "/Users/u", "", "/x"))[13], "ClashX Meta=/x/clash.meta");

  std::vector<Location> win = Locations("windows", "C:\\Users\\u", "", "");
  std::vector<std::string> w = dirs(win);
  ASSERT_EQ(w.size(), 21u);
  EXPECT_EQ(w[0], "FlClash=C:\\Users\\u\\AppData\\Roaming\\com.follow.clash");
  EXPECT_EQ(w[4], "Clash Party=C:\\Users\\u\\AppData\\Roaming\\mihomo-party");
  EXPECT_EQ(w[5], "Clash Nyanpasu=C:\\Users\\u\\AppData\\Roaming\\Clash Nyanpasu\\config");
  EXPECT_EQ(w[6], "Clash Verge=C:\\Users\\u\\.config\\clash-verge");
  EXPECT_EQ(w[11], "Clash Nyanpasu=C:\\Users\\u\\.config\\clash-nyanpasu");
  EXPECT_EQ(w[12], "FlClash=C:\\Users\\u\\AppData\\Roaming\\com.follow\\FlClash");
  EXPECT_EQ(w[16], "SakuraCat=C:\\Users\\u\\AppData\\Roaming\\SakuraCat\\SakuraCat");
  EXPECT_EQ(w[17], "Clash Mi=C:\\Users\\u\\AppData\\Roaming\\clashmi\\clashmi");
  EXPECT_EQ(w[18], "Clash / Mihomo=C:\\Users\\u\\.config\\clash");
  EXPECT_EQ(w[20], "ShadowsocksR=C:\\Users\\u\\AppData\\Roaming\\ShadowsocksR");
  EXPECT_EQ(win[16].layout, Layout::kSakuraCat);
  EXPECT_EQ(win[17].layout, Layout::kClashMi);
}

TEST_F(DiscoverTest, AScanWritesNothing) {
  Put("home/.config/clash-verge/clash-verge.yaml", ClashNodes({"a"}));
  Put("home/.config/clash-verge/profiles.yaml", "items: []\n");
  Put("home/.config/mihomo/config.yaml", "age-encryption.org/v1\n");
  Put("home/.local/share/com.follow.clash/shared_preferences.json", "{}");
  Put("home/.local/share/com.follow.clash/profiles/1.yaml", ClashNodes({"b"}));
  Put("home/.local/share/com.oixcloud.clash/config.yaml", "FLEN");
  auto before = State();
  std::vector<Config> list = ScanLinux();
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(State(), before);
}

TEST_F(DiscoverTest, DiscoverReadsTheHomeOfThisUser) {
  Put("home/.config/mihomo/config.yaml", ClashNodes({"a"}));
  platform::testing::ScopedEnv home("HOME", home_);
  platform::testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  platform::testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  auto list = Discover(kKey);
  ASSERT_TRUE(list);
  EXPECT_EQ(Summaries(*list), (std::vector<std::string>{"Mihomo|config.yaml|current|1"}));
  platform::testing::ScopedEnv other("XDG_CONFIG_HOME", Path("elsewhere"));
  EXPECT_TRUE(Discover(kKey).value().empty());
}

}  // namespace
}  // namespace tolv::network::proxyimport
