#include "internal/netconfig/netconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "internal/platform/test_temp_dir.h"

namespace tolv::netconfig {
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

}  // namespace
}  // namespace tolv::netconfig
