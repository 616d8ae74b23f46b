#include "internal/foundation/platform/test_util.h"
#include "internal/network/netconfig/netconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::network::netconfig {
namespace {

Config Valid() {
  Config c;
  c.proxy_url = "socks5://127.0.0.1:17896";
  c.dns_url = std::string(kDefaultDoHURL);
  c.timezone = "Etc/UTC";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  return c;
}

class Env : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    ::unsetenv("TOLV_MANAGED_HOST");
    ::unsetenv("TOLV_MANAGED_EGRESS_URL");
  }
};

TEST_F(Env, ProxyURLRules) {
  struct Case {
    const char* url;
    const char* err;  // empty: valid
  } cases[] = {
      {"socks5://127.0.0.1:1080", ""},
      {"SOCKS5://127.0.0.1:1080", ""},
      {"socks5h://u:p@127.0.0.1:1080", ""},
      {"http://[::1]:8080", ""},
      {"https://203.0.113.5:443", ""},
      {"socks5://proxy.example:1080",
       "proxy endpoint must be a numeric IP address; DNS bootstrap is not allowed"},
      {"http://127.0.0.1", "proxy requires a valid explicit port"},
      {"http://127.0.0.1:0", "proxy requires a valid explicit port"},
      {"http://127.0.0.1:8080/", "proxy URL must not contain a path, query or fragment"},
      {"http://127.0.0.1:8080?x", "proxy URL must not contain a path, query or fragment"},
      {"http://127.0.0.1:8080#f", "proxy URL must not contain a path, query or fragment"},
      {"ftp://127.0.0.1:21", "proxy must use http, https or socks5"},
      {"direct", "proxy must use http, https or socks5"},
      {"", "proxy must use http, https or socks5"},
      {"http://bad host:1", "invalid proxy URL"},
  };
  for (const Case& c : cases) {
    Config cfg = Valid();
    cfg.proxy_url = c.url;
    base::Error e = Validate(cfg);
    EXPECT_EQ(e ? e.message() : "", c.err) << c.url;
  }
}

TEST_F(Env, OtherRules) {
  struct Case {
    std::function<void(Config&)> change;
    const char* err;
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.dns_url = "http://1.1.1.1/dns-query"; },
       "DNS URL must be an HTTPS DNS-over-HTTPS endpoint"},
      {[](Config& c) { c.dns_url = "https://u@1.1.1.1/dns-query"; },
       "DNS URL must be an HTTPS DNS-over-HTTPS endpoint"},
      {[](Config& c) { c.dns_url = "https://dns.example:8443/q?x=1"; }, ""},
      {[](Config& c) { c.timezone = ""; }, "timezone must be an explicit IANA name, e.g. Etc/UTC"},
      {[](Config& c) { c.timezone = "Local"; },
       "timezone must be an explicit IANA name, e.g. Etc/UTC"},
      {[](Config& c) { c.timezone = "UTC"; }, ""},
      {[](Config& c) { c.timezone = "Nowhere/City"; }, "unknown tolv timezone"},
      {[](Config& c) { c.timezone = "../../etc/passwd"; }, "unknown tolv timezone"},
      {[](Config& c) { c.locale = "en_US.utf8"; }, "locale must have the form en_US.UTF-8"},
      {[](Config& c) { c.browser_language = "en_US"; }, "invalid browser language tag"},
      {[](Config& c) { c.browser_language = "zh-Hans-CN"; }, ""},
      {[](Config& c) { c.browser_language = "en-"; }, "invalid browser language tag"},
      {[](Config& c) { c.locale = "zh_CN.UTF-8"; }, ""},
      {[](Config& c) { c.locale = "z_CN.UTF-8"; }, "locale must have the form en_US.UTF-8"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Config cfg = Valid();
    cases[i].change(cfg);
    base::Error e = Validate(cfg);
    EXPECT_EQ(e ? e.message() : "", cases[i].err) << i;
  }
}

TEST_F(Env, ManagedHost) {
  Config c = Valid();
  EXPECT_FALSE(c.IsManagedHost());
  for (const char* v : {"Yes", " TRUE ", "1", "on"}) {
    ::setenv("TOLV_MANAGED_HOST", v, 1);
    EXPECT_TRUE(c.IsManagedHost()) << v;
  }
  for (const char* v : {"2", "enabled", ""}) {
    ::setenv("TOLV_MANAGED_HOST", v, 1);
    EXPECT_FALSE(c.IsManagedHost()) << v;
  }
  ::setenv("TOLV_MANAGED_HOST", "yes", 1);
  c.proxy_url = "";
  EXPECT_EQ(c.EffectiveProxyURL(), "socks5://127.0.0.1:17896");
  EXPECT_FALSE(IsDirectManagedEgress(c));
  ::setenv("TOLV_MANAGED_EGRESS_URL", "  direct  ", 1);
  EXPECT_TRUE(IsDirectManagedEgress(c));
  EXPECT_FALSE(Validate(c));
  ::setenv("TOLV_MANAGED_EGRESS_URL", "direct://other", 1);
  EXPECT_EQ(Validate(c).message(), "invalid managed host direct egress URL");
  ::setenv("TOLV_MANAGED_EGRESS_URL", "Direct", 1);
  EXPECT_FALSE(IsDirectManagedEgress(c));
  ::unsetenv("TOLV_MANAGED_HOST");
  c.proxy_url = "socks5://127.0.0.1:1";
  EXPECT_EQ(c.EffectiveProxyURL(), "socks5://127.0.0.1:1");
}

TEST(NetConfig, CleanListAndEndpoints) {
  EXPECT_EQ(cleanList({" https://a/dns-query ", "", "https://b/dns-query", "https://a/dns-query"}),
            (std::vector<std::string>{"https://a/dns-query", "https://b/dns-query"}));
  Config c = Valid();
  c.dns =
      NewDNSOptions({c.dns_url, std::string(kPublicFallbackDoHURL), "https://9.9.9.9/q"}, {}, true);
  EXPECT_EQ(DNSEndpoints(c),
            (std::vector<std::string>{c.dns_url, std::string(kPublicFallbackDoHURL),
                                      "https://9.9.9.9/q"}));
  EXPECT_EQ(DNSEndpoints(c, "https://9.9.9.9/q"),
            (std::vector<std::string>{c.dns_url, std::string(kPublicFallbackDoHURL),
                                      "https://9.9.9.9/q"}));
  c.dns = NewDNSOptions({}, {}, true);
  EXPECT_EQ(DNSEndpoints(c, "https://9.9.9.9/q"),
            (std::vector<std::string>{c.dns_url, "https://9.9.9.9/q"}));
  EXPECT_EQ(BootstrapEndpoints(c).size(), 4u);
  c.dns = NewDNSOptions({}, {"https://9.9.9.9/q"}, false);
  EXPECT_EQ(BootstrapEndpoints(c), std::vector<std::string>{"https://9.9.9.9/q"});
  EXPECT_EQ(DNSHost("https://dns.example:8443/q"), "dns.example");
  EXPECT_EQ(DNSHost("https://[2001:db8::1]/q"), "2001:db8::1");
  EXPECT_EQ(DNSHost("not a url"), "DoH");
}

TEST(NetConfig, DNSOptionsRules) {
  std::vector<std::string> five(5);
  for (int i = 0; i < 5; ++i) five[i] = "https://10.0.0." + std::to_string(i) + "/q";
  EXPECT_EQ(Validate(NewDNSOptions(five, {}, false)).message(),
            "备用加密 DNS 与节点域名解析各最多 4 个");
  EXPECT_EQ(Validate(NewDNSOptions({"http://1.1.1.1/q"}, {}, false)).message(),
            "备用加密 DNS 需要 HTTPS DoH 地址：DNS URL must be an HTTPS DNS-over-HTTPS endpoint");
  EXPECT_EQ(Validate(NewDNSOptions({}, {"https://dns.example/q"}, false)).message(),
            "节点域名解析的 DoH 地址必须使用数字 IP，例如 "
            "https://1.1.1.1/dns-query；它在没有其他解析器时运行");
  EXPECT_FALSE(Validate(NewDNSOptions({"https://dns.example/q"}, {"https://1.1.1.1/q"}, true)));
  EXPECT_FALSE(DNSOptions().Set());
  EXPECT_EQ(DNSOptions(), NewDNSOptions({" "}, {}, false));
}

TEST(NetConfig, LoadDNSOptionsFile) {
  platform::testing::TempDir dir;
  std::string path = dir.path() + "/dns.json";
  base::Result<DNSOptions> o = LoadDNSOptionsFile(path);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Set());
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  write(R"({"fallback_urls":[" https://9.9.9.9/q "],"public_fallback":true})");
  o = LoadDNSOptionsFile(path);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->FallbackURLs(), std::vector<std::string>{"https://9.9.9.9/q"});
  EXPECT_TRUE(o->PublicFallback());
  for (std::string bad : {std::string(""), std::string("{\"other\":1}"), std::string("[]"),
                          std::string(16385, ' ')}) {
    write(bad);
    o = LoadDNSOptionsFile(path);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "DNS 设置文件无效");
  }
  write(R"({"bootstrap_urls":["https://dns.example/q"]})");
  EXPECT_FALSE(LoadDNSOptionsFile(path));
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0700);
  EXPECT_EQ(LoadDNSOptionsFile(path).error().message(), "DNS 设置文件无效");
}

TEST(NetConfig, ClientHelloSplitSetting) {
  platform::testing::TempDir dir;
  EXPECT_FALSE(loadTLSClientHelloSplit(dir.path()));
  std::string path = dir.path() + "/workbench.json";
  std::ofstream(path) << R"({"tls_client_hello_split":true,"other":1})";
  EXPECT_TRUE(loadTLSClientHelloSplit(dir.path()));
  std::ofstream(path, std::ios::trunc) << "{bad";
  EXPECT_FALSE(loadTLSClientHelloSplit(dir.path()));
}

TEST(NetConfig, JSONForm) {
  Config c = Valid();
  base::Result<std::string> text = json::Encode(c);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->substr(0, 40), R"({"proxy_url":"socks5://127.0.0.1:17896",)");
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
    ::closedir(d);
  }
  return out;
}

constexpr const char* kGoodConfig =
    R"({"proxy_url":"socks5://127.0.0.1:1080","dns_url":"https://1.1.1.1/dns-query",)"
    R"("timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US",)"
    R"("exit_policy":{"mode":"","scope":"","country_code":" jp "}})";

TEST_F(Env, LoadWhole) {
  platform::testing::TempDir dir;
  std::string path = dir.path() + "/config.json";
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  base::Result<Config> missing = Load(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot read tolv configuration: "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));

  write(kGoodConfig);
  std::ofstream(dir.path() + "/workbench.json") << R"({"tls_client_hello_split":true})";
  std::ofstream(dir.path() + "/dns.json") << R"({"fallback_urls":["https://9.9.9.9/q"]})";
  std::optional<guest::guestprofile::Profile> profile;
  base::Result<Config> c = Load(path, &profile);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->exit_policy.mode, "dynamic");
  EXPECT_EQ(c->exit_policy.scope, "country");
  EXPECT_EQ(c->exit_policy.country_code, "JP");
  EXPECT_TRUE(c->tls_client_hello_split);
  EXPECT_EQ(c->dns.FallbackURLs(), std::vector<std::string>{"https://9.9.9.9/q"});
  EXPECT_FALSE(profile);

  // The errors of the later steps come back as they are.
  std::ofstream(dir.path() + "/dns.json", std::ios::trunc) << "";
  EXPECT_EQ(Load(path).error().message(), "DNS 设置文件无效");
  ::unlink((dir.path() + "/dns.json").c_str());
  std::ofstream(dir.path() + "/guest-profile.json") << "{bad";
  EXPECT_FALSE(Load(path));
  ::unlink((dir.path() + "/guest-profile.json").c_str());

  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"proxy_url":"socks5://127.0.0.1:1080","extra":1})", "invalid tolv JSON configuration"},
      {R"({"exit_policy":{"mode":"dynamic","planet":"x"}})", "invalid tolv JSON configuration"},
      {"", "invalid tolv JSON configuration"},
      {"[1]", "invalid tolv JSON configuration"},
      {std::string(kGoodConfig) + std::string(kGoodConfig),
       "tolv configuration must contain one JSON object"},
      {std::string(kGoodConfig) + " x", "tolv configuration must contain one JSON object"},
      {R"({"extra":1} {})", "invalid tolv JSON configuration"},
      {R"({"proxy_url":"socks5://127.0.0.1:1080","dns_url":"https://1.1.1.1/dns-query",)"
       R"("locale":"en_US.UTF-8","browser_language":"en-US"})",
       "timezone must be an explicit IANA name, e.g. Etc/UTC"},
      {R"({"proxy_url":"socks5://127.0.0.1:1080","dns_url":"https://1.1.1.1/dns-query",)"
       R"("timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US",)"
       R"("exit_policy":{"mode":"Static"}})",
       "请选择静态或动态 IP"},
      // Beyond 64 KiB the object cannot close.
      {R"({"proxy_url":")" + std::string(70000, 'a') + R"("})", "invalid tolv JSON configuration"},
  };
  for (const Case& k : cases) {
    write(k.text);
    base::Result<Config> r = Load(path);
    ASSERT_FALSE(r) << k.text.substr(0, 80);
    EXPECT_EQ(r.error().message(), k.err) << k.text.substr(0, 80);
  }
  // Trailing white space is fine.
  write(std::string(kGoodConfig) + "\n\n");
  EXPECT_TRUE(Load(path));
}

TEST_F(Env, DefaultConfigIsValidAndStable) {
  Config d = DefaultConfig();
  EXPECT_FALSE(Validate(d));
  EXPECT_EQ(d.proxy_url, "socks5://127.0.0.1:17896");
  EXPECT_EQ(d.dns_url, kDefaultDoHURL);
  EXPECT_EQ(*json::Encode(d),
            R"({"proxy_url":"socks5://127.0.0.1:17896","dns_url":"https://1.1.1.1/dns-query",)"
            R"("timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US",)"
            R"("exit_policy":{"mode":"","scope":""}})");
  // Written and loaded again it is the same record, policy normalised.
  platform::testing::TempDir dir;
  std::ofstream(dir.path() + "/config.json") << *json::Encode(d);
  base::Result<Config> back = Load(dir.path() + "/config.json");
  ASSERT_TRUE(back) << back.error().message();
  Config want = d;
  want.exit_policy = want.exit_policy.Normalized();
  EXPECT_EQ(*back, want);
}

TEST_F(Env, RequireManagedProxy) {
  Config c = Valid();
  c.proxy_revision = "r1";
  std::string seen;
  AppliedCheck applied = [&](const std::string& dir, const std::string& url,
                             const std::string& rev) {
    seen = dir + "|" + url + "|" + rev;
    return rev == "r1" ? base::Error{} : base::Error::New("not applied");
  };
  EXPECT_FALSE(RequireManagedProxy(c, "/cfg", applied));
  EXPECT_EQ(seen, "/cfg|socks5://127.0.0.1:17896|r1");
  c.proxy_revision = "r2";
  EXPECT_EQ(RequireManagedProxy(c, "/cfg", applied).message(), "not applied");
  EXPECT_EQ(RequireManagedProxy(c, "/cfg", nullptr).message(), kProxyNotApplied);
  // A managed host needs no applied node.
  seen.clear();
  ::setenv("TOLV_MANAGED_HOST", "Yes", 1);
  EXPECT_FALSE(RequireManagedProxy(c, "/cfg", applied));
  EXPECT_FALSE(RequireManagedProxy(c, "/cfg", nullptr));
  EXPECT_EQ(seen, "");
}

TEST(NetConfig, SaveDNSOptions) {
  platform::testing::TempDir dir;
  std::string config = dir.path() + "/config.json";
  std::string path = dir.path() + "/dns.json";
  DNSOptions o = NewDNSOptions({"https://9.9.9.9/q"}, {"https://1.0.0.1/dns-query"}, true);
  ASSERT_FALSE(SaveDNSOptions(config, o));
  EXPECT_EQ(platform::testing::ReadFile(path),
            "{\n  \"fallback_urls\": [\n    \"https://9.9.9.9/q\"\n  ],\n"
            "  \"bootstrap_urls\": [\n    \"https://1.0.0.1/dns-query\"\n  ],\n"
            "  \"public_fallback\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Result<DNSOptions> back = loadDNSOptions(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);

  // A refused option leaves the file as it was.
  std::string before = platform::testing::ReadFile(path);
  EXPECT_EQ(SaveDNSOptionsFile(path, NewDNSOptions({}, {"https://dns.example/q"}, false)).message(),
            "节点域名解析的 DoH 地址必须使用数字 IP，例如 "
            "https://1.1.1.1/dns-query；它在没有其他解析器时运行");
  EXPECT_EQ(platform::testing::ReadFile(path), before);

  // A write that fails midway (the file size limit) leaves the old file
  // byte for byte and no temporary file.
  {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto* prev = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    base::Error err = SaveDNSOptionsFile(
        path, NewDNSOptions({"https://9.9.9.9/q", "https://149.112.112.112/q"}, {}, false));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(platform::testing::ReadFile(path), before);
  for (const std::string& n : Names(dir.path())) EXPECT_FALSE(n.starts_with(".tolv-dns-")) << n;

  // The defaults remove the file; a missing file is success.
  ASSERT_FALSE(SaveDNSOptionsFile(path, DNSOptions{}));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(SaveDNSOptionsFile(path, DNSOptions{}));
  back = loadDNSOptions(dir.path());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Set());
}

}  // namespace
}  // namespace tolv::network::netconfig
