#include "internal/network/safety/settings_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/network/safety/test_util.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::network::safety {
namespace {

guest::environment::Config Configured() {
  guest::environment::Config c;
  c.timezone = "Asia/Tokyo";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  return c;
}

// A guest that agrees with Configured() in every way.
GuestObservation Agreeing() {
  GuestObservation g;
  g.tz = "Asia/Tokyo";
  g.lang = "en_US.utf8";
  g.lc_all = "en_US.UTF-8";
  g.system_timezone = "Asia/Tokyo";
  g.locale_valid = true;
  g.locale_expected = "en_US.UTF-8";
  g.locale_generated = true;
  g.locale_loadable = true;
  g.localtime_target = "/usr/share/zoneinfo/Asia/Tokyo";
  g.utc_offset_expected = g.utc_offset_actual = g.utc_offset_system = 32400;
  return g;
}

TEST(SettingsChecksTest, LocaleNames) {
  struct Case {
    std::string name, normal;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", "en_US.utf8"},     {" en_US.utf8 ", "en_US.utf8"},
      {"de_DE.8859-1", "de_DE.iso88591"}, {"sr_RS.UTF-8@Latin", "sr_RS.utf8@Latin"},
      {"C", "C"},                         {"ja_JP@x", "ja_JP@x"},
      {"xx.---", "xx."},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizedLocale(c.name), c.normal) << c.name;
  EXPECT_TRUE(SameLocale("en_US.utf8", "en_US.UTF-8"));
  EXPECT_FALSE(SameLocale("", ""));
  EXPECT_FALSE(SameLocale("en_GB.UTF-8", "en_US.UTF-8"));
}

TEST(SettingsChecksTest, GuestSettingsDifferences) {
  const guest::environment::Config c = Configured();
  EXPECT_EQ(LinuxGuestSettingsMismatch(Agreeing(), c), "");
  struct Case {
    std::string name;
    void (*change)(GuestObservation&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unset LANG", [](GuestObservation& g) { g.lang = ""; },
       "LANG 不一致（期望 \"en_US.UTF-8\"，实际 \"\"）"},
      {"TZ", [](GuestObservation& g) { g.tz = "UTC"; },
       "TZ 变量不一致（期望 \"Asia/Tokyo\"，实际 \"UTC\"）"},
      {"system zone", [](GuestObservation& g) { g.system_timezone = "Etc/UTC"; },
       "系统时区文件不一致（期望 \"Asia/Tokyo\"，实际 \"Etc/UTC\"）"},
      {"LC_ALL", [](GuestObservation& g) { g.lc_all = "C.UTF-8"; },
       "LC_ALL 不一致（期望 \"en_US.UTF-8\"，实际 \"C.UTF-8\"）"},
      {"tested locale", [](GuestObservation& g) { g.locale_expected = "C.UTF-8"; },
       "语言环境检测对象不一致（期望 \"en_US.UTF-8\"，实际 \"C.UTF-8\"）"},
      {"no locale list", [](GuestObservation& g) { g.locale_generated.reset(); },
       "未能读取客机已生成的语言环境列表（locale -a），无法确认 \"en_US.UTF-8\" 已生成"},
      {"not generated", [](GuestObservation& g) { g.locale_generated = false; },
       "配置的语言环境 \"en_US.UTF-8\" 未在客机中生成（locale -a 中没有 en_US.utf8）"},
      {"no load result", [](GuestObservation& g) { g.locale_loadable.reset(); },
       "未读到语言环境 \"en_US.UTF-8\" 的加载结果"},
      {"not loadable",
       [](GuestObservation& g) {
         g.locale_loadable = false;
         g.locale_error = "unsupported locale setting";
       },
       "配置的语言环境 \"en_US.UTF-8\" 无法加载：unsupported locale setting"},
      {"not loadable, no text", [](GuestObservation& g) { g.locale_loadable = false; },
       "配置的语言环境 \"en_US.UTF-8\" 无法加载"},
      {"process locale", [](GuestObservation& g) { g.locale_valid = false; },
       "客机进程无法加载 LANG/LC_ALL 指定的系统语言环境"},
      {"no offsets", [](GuestObservation& g) { g.utc_offset_actual.reset(); },
       "未读到客机的实际 UTC 偏移"},
      {"process offset", [](GuestObservation& g) { g.utc_offset_actual = 0; },
       "实际 UTC 偏移与时区不一致（期望 +32400 秒，实际 +0 秒）"},
      {"no system offset", [](GuestObservation& g) { g.utc_offset_system.reset(); },
       "未读到系统时区文件的实际 UTC 偏移"},
      {"system offset", [](GuestObservation& g) { g.utc_offset_system = -3600; },
       "系统时区文件的 UTC 偏移不一致（期望 +32400 秒，实际 -3600 秒）"},
      {"another zone with the same offset",
       [](GuestObservation& g) { g.localtime_target = "/usr/share/zoneinfo/Asia/Seoul"; },
       "系统本地时间链接不一致（期望 \"/usr/share/zoneinfo/Asia/Tokyo\"，实际 "
       "\"/usr/share/zoneinfo/Asia/Seoul\"）"},
      {"a copied zone file", [](GuestObservation& g) { g.localtime_target = ""; }, ""},
  };
  for (const Case& k : cases) {
    GuestObservation g = Agreeing();
    k.change(g);
    EXPECT_EQ(LinuxGuestSettingsMismatch(g, c), k.text) << k.name;
  }
  // Several differences, in order, joined.
  GuestObservation g = Agreeing();
  g.tz = "UTC";
  g.locale_valid = false;
  g.utc_offset_actual = 0;
  EXPECT_EQ(LinuxGuestSettingsMismatch(g, c),
            "客机进程无法加载 LANG/LC_ALL 指定的系统语言环境；TZ 变量不一致（期望 \"Asia/Tokyo\"，"
            "实际 \"UTC\"）；实际 UTC 偏移与时区不一致（期望 +32400 秒，实际 +0 秒）");
}

TEST(SettingsChecksTest, BrowserDifferences) {
  struct Case {
    std::string configured_language, language, timezone, expected_timezone, platform, text;
  };
  const std::vector<Case> cases = {
      {"en-US", "en-US", "Asia/Tokyo", "Asia/Tokyo", "Linux x86_64", ""},
      {"ja-JP", "ja", "Asia/Tokyo", "Asia/Tokyo", "Linux x86_64", ""},
      {"ja-jp", "ja", "Asia/Tokyo", "Asia/Tokyo", "Linux x86_64", ""},
      {"en-US", "EN-us", "Asia/Tokyo", "Asia/Tokyo", "Linux aarch64", ""},
      {"en-US", "en", "Asia/Tokyo", "Asia/Tokyo", "Linux x86_64",
       "语言不一致（期望 \"en-US\"，实际 \"en\"）"},
      {"en-US", "en-US", "Asia/Shanghai", "Asia/Tokyo", "Linux x86_64",
       "时区不一致（期望 \"Asia/Tokyo\"，实际 \"Asia/Shanghai\"）"},
      {"en-US", "en-US", "", "", "Linux x86_64", "时区不一致（期望 \"Asia/Tokyo\"，实际 \"\"）"},
      {"en-US", "en-US", "Asia/Tokyo", "Asia/Tokyo", "linux x86_64",
       "系统标识不一致（期望 Linux，实际 \"linux x86_64\"）"},
      {"en-US", "fr", "UTC", "Asia/Tokyo", "Win32",
       "时区不一致（期望 \"Asia/Tokyo\"，实际 \"UTC\"）；语言不一致（期望 \"en-US\"，实际 "
       "\"fr\"）；系统标识不一致（期望 Linux，实际 \"Win32\"）"},
  };
  for (const Case& k : cases) {
    guest::environment::Config c = Configured();
    c.browser_language = k.configured_language;
    BrowserObservation b;
    b.language = k.language;
    b.timezone = k.timezone;
    b.expected_timezone = k.expected_timezone;
    b.platform = k.platform;
    EXPECT_EQ(BrowserSettingsMismatch(b, c), k.text) << k.language << " " << k.platform;
  }
}

TEST(SettingsChecksTest, DNSBypass) {
  auto confined = [] {
    GuestObservation g;
    g.dns_udp_attempted = true;
    g.dns_tcp_connected = false;
    g.dot_connected = false;
    g.resolvers = {2, true};
    return g;
  };
  struct Case {
    std::string name;
    void (*change)(GuestObservation&);
    std::string text;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"confined", [](GuestObservation&) {}, "", false},
      {"TCP/53", [](GuestObservation& g) { g.dns_tcp_connected = true; },
       "客机直接连通了公共 DNS 的 TCP/53", true},
      {"DoT whatever the resolvers",
       [](GuestObservation& g) {
         g.dot_connected = true;
         g.resolvers = {-1, false};
       },
       "客机直接连通了公共 DNS 的 DoT/853", true},
      {"no UDP probe", [](GuestObservation& g) { g.dns_udp_attempted = false; },
       "客机的 UDP/53 直连探针没有发出", false},
      {"no DoT result", [](GuestObservation& g) { g.dot_connected.reset(); },
       "未读到公共 DNS 的 TCP/53 或 DoT/853 直连结果", false},
      {"no resolvers", [](GuestObservation& g) { g.resolvers = {0, false}; },
       "客机没有配置任何解析器", false},
      {"outside resolvers", [](GuestObservation& g) { g.resolvers = {3, false}; },
       "客机解析器指向环境外的地址，查询可能绕过加密 DNS", true},
      {"unreadable resolvers", [](GuestObservation& g) { g.resolvers = {-1, false}; },
       "未能读取客机的解析器配置", false},
  };
  for (const Case& k : cases) {
    GuestObservation g = confined();
    k.change(g);
    DNSBypass d = DNSBypassIssue(g);
    EXPECT_EQ(d.text, k.text) << k.name;
    EXPECT_EQ(d.failed, k.failed) << k.name;
  }
}

TEST(SettingsChecksTest, ProxyEndpointAsTheGuestSeesIt) {
  ::unsetenv("TOLV_MANAGED_HOST");
  struct Case {
    std::string url, host;
    int64_t port;
  };
  const std::vector<Case> cases = {
      {"socks5://tolv:secret@127.0.0.1:7890", "192.168.5.2", 7890},
      {"http://localhost:8080", "192.168.5.2", 8080},
      {"socks5://LOCALHOST:8080", "192.168.5.2", 8080},
      {"socks5://0.0.0.0:1080", "192.168.5.2", 1080},
      {"socks5://[::1]:1080", "192.168.5.2", 1080},
      {"socks5://[2001:db8::1]:1080", "2001:db8::1", 1080},
      {"socks5://192.0.2.7:1080", "192.0.2.7", 1080},
      {"socks5://127.0.0.1", "", 0},
      {"socks5://127.0.0.1:0", "", 0},
      {"not a url", "", 0},
      {"", "", 0},
  };
  for (const Case& k : cases) {
    guest::environment::Config c = Configured();
    c.proxy_url = k.url;
    ProxyEndpoint e = GuestProxyEndpoint("192.168.5.2", c);
    EXPECT_EQ(e.host, k.host) << k.url;
    EXPECT_EQ(e.port, k.port) << k.url;
  }
  // The managed host's direct egress has no endpoint.
  guest::environment::Config direct = Configured();
  direct.managed_host = true;
  direct.proxy_url = "direct";
  ::setenv("TOLV_MANAGED_EGRESS_URL", "direct", 1);
  EXPECT_EQ(GuestProxyEndpoint("192.168.5.2", direct).port, 0);
  ::unsetenv("TOLV_MANAGED_EGRESS_URL");
}

TEST(SettingsChecksTest, VMLayoutVariants) {
  const std::string good =
      "mountType: reverse-sshfs\n"
      "mounts:\n"
      "  - location: /home/u/Tolv\n"
      "    mountPoint: /home/u/Tolv\n"
      "    writable: true\n"
      "    sshfs: {sftpDriver: builtin}\n"
      "networks: []\n";
  struct Case {
    std::string name, yaml;
    bool shares, network;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string y = good;
    y.replace(y.find(from), from.size(), to);
    return y;
  };
  const std::vector<Case> cases = {
      {"as designed", good, true, true},
      {"no networks key", replaced("networks: []\n", ""), true, true},
      {"a second mount",
       replaced("mounts:\n", "mounts:\n  - {location: /tmp, mountPoint: /tmp, writable: true}\n"),
       false, true},
      {"read-only", replaced("writable: true", "writable: false"), false, true},
      {"another SFTP driver", replaced("sftpDriver: builtin", "sftpDriver: openssh-sftp-server"),
       false, true},
      {"another mount type", replaced("reverse-sshfs", "9p"), false, true},
      {"another folder", replaced("location: /home/u/Tolv", "location: /home/u"), false, true},
      {"another guest path", replaced("mountPoint: /home/u/Tolv", "mountPoint: /mnt"), false, true},
      {"an extra network", replaced("networks: []", "networks:\n  - lima: shared"), true, false},
      {"not YAML", "mounts: [\n", false, false},
  };
  for (const Case& k : cases) {
    LayoutFacts f = VMLayout(k.yaml, "/home/u/Tolv", "/home/u/Tolv");
    EXPECT_EQ(f.shares_confined, k.shares) << k.name;
    EXPECT_EQ(f.network_confined, k.network) << k.name;
  }
}

// The transfer share is current only with the one confined share of the
// workspace; no share at all, any other share, or a definition that cannot
// be read, is an older layout.
TEST(SettingsChecksTest, TransferShareLayoutCurrent) {
  const std::string share =
      "mounts:\n"
      "  - location: /home/u/Tolv\n"
      "    mountPoint: /home/u/Tolv\n"
      "    writable: true\n"
      "    sshfs: {sftpDriver: builtin}\n";
  struct Case {
    std::string name, yaml;
    bool current;
  } cases[] = {
      {"the confined share", "mountType: reverse-sshfs\n" + share, true},
      {"no mounts key", "cpus: 2\nmemory: 4GiB\n", false},
      {"no mounts", "cpus: 2\nmounts: []\n", false},
      {"the share and a second one",
       "mountType: reverse-sshfs\n" + share + "  - {location: /home/u/Tolv/x, mountPoint: /x, writable: true, "
                                              "sshfs: {sftpDriver: builtin}}\n",
       false},
      {"the share served by another SFTP server",
       "mountType: reverse-sshfs\n" + share.substr(0, share.find("    sshfs")) + "    sshfs: {sftpDriver: openssh-sftp-server}\n",
       false},
      {"a read-only share", "mountType: reverse-sshfs\n" + share.substr(0, share.find("writable")) +
                                "writable: false\n    sshfs: {sftpDriver: builtin}\n",
       false},
      {"a 9p share", "mountType: 9p\n" + share, false},
      {"another folder", "mountType: reverse-sshfs\nmounts:\n  - {location: /home/u, mountPoint: /home/u, "
                         "writable: true, sshfs: {sftpDriver: builtin}}\n",
       false},
      {"not YAML", "mounts: [\n", false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(TransferShareLayoutCurrent(VMLayout(k.yaml, "/home/u/Tolv", "/home/u/Tolv")), k.current)
        << k.name;
}

TEST(SettingsChecksTest, LayoutFromTheContainerOrTheVMDefinition) {
  test_util::FakeHost host;
  // No definition to read: confined on neither side.
  LayoutFacts f = InspectVMLayout(host, base::Context::Background());
  EXPECT_FALSE(f.shares_confined || f.network_confined);
  host.vm = Host::VMDefinition{
      "mountType: reverse-sshfs\nmounts:\n  - {location: /w, mountPoint: /w, writable: true, "
      "sshfs: {sftpDriver: builtin}}\nnetworks: []\n",
      "/w", "/w"};
  f = InspectVMLayout(host, base::Context::Background());
  EXPECT_TRUE(f.shares_confined && f.network_confined);
  // A container environment answers from its inspection alone.
  host.container = true;
  host.inspected = Host::ContainerConfinement{true, false};
  f = InspectVMLayout(host, base::Context::Background());
  EXPECT_TRUE(f.shares_confined);
  EXPECT_FALSE(f.network_confined);
  host.inspected = base::Fail("engine down");
  f = InspectVMLayout(host, base::Context::Background());
  EXPECT_FALSE(f.shares_confined || f.network_confined);
}

TEST(SettingsChecksTest, OnlyA401ShowsTheSessionIsRequired) {
  int status = 401;
  web::testing::TestServer server([&](web::ResponseWriter& w, web::Request& r) {
    if (r.path != "/api/settings" || r.header.Get("Cookie") != "") return web::Error(w, "bad", 400);
    if (status == 302) return web::Redirect(w, r, "/login", 302);
    w.WriteHeader(status);
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(ManagementRequiresSession(base::Context::Background(), origin));
  for (int other : {302, 200, 403}) {
    status = other;
    EXPECT_FALSE(ManagementRequiresSession(base::Context::Background(), origin)) << other;
  }
  EXPECT_FALSE(ManagementRequiresSession(base::Context::Background(), "http://127.0.0.1:1"));
}

}  // namespace
}  // namespace tolv::network::safety
