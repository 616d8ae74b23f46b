#include "internal/guest/environment/fingerprint.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::ScopedEnv;

Config PlainConfig() {
  Config c;
  c.proxy_url = "socks5://127.0.0.1:17896";
  c.dns_url = "https://1.1.1.1/dns-query";
  c.timezone = "Etc/UTC";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  return c;
}

// The vectors were worked out from the rules once and are written down with
// the bytes they hash.
TEST(Fingerprint, PlainConfigurationHashesItsCompactRecord) {
  ScopedEnv managed("TOLV_MANAGED_HOST", std::nullopt);
  // {"proxy_url":"socks5://127.0.0.1:17896","dns_url":"https://1.1.1.1/dns-query",
  //  "timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US",
  //  "exit_policy":{"mode":"dynamic","scope":"country"}}
  EXPECT_EQ(PlainConfig().Fingerprint(),
            "8f1988e21d3ab59daf01a5b240762f0ac49f822c050509b2f82b25da7ddf3c3b");
}

TEST(Fingerprint, NormalisedPolicyEscapesDNSOptionsAndTLSSplit) {
  ScopedEnv managed("TOLV_MANAGED_HOST", std::nullopt);
  Config c = PlainConfig();
  c.proxy_revision = "r<1>&";
  c.exit_policy.scope = "region";
  c.exit_policy.country_code = " us ";
  c.exit_policy.region = "  New   York ";
  c.dns = NewDNSOptions({" https://a/ ", "https://a/", ""}, {}, true);
  c.tls_client_hello_split = true;
  // {"proxy_url":"socks5://127.0.0.1:17896","proxy_revision":"r\u003c1\u003e\u0026",
  //  "dns_url":"https://1.1.1.1/dns-query","timezone":"Etc/UTC","locale":"en_US.UTF-8",
  //  "browser_language":"en-US","exit_policy":{"mode":"dynamic","scope":"region",
  //  "country_code":"US","region":"New York"}}
  // \n{"fallback_urls":["https://a/"],"public_fallback":true}
  // \ntls_client_hello_split=1
  EXPECT_EQ(c.Fingerprint(), "5f68443dd568b9ccc590848459b6947c10f2ea8f8d2645405bcdd1c7e41890a1");
  Config off = c;
  off.tls_client_hello_split = false;
  EXPECT_NE(off.Fingerprint(), c.Fingerprint());
}

TEST(Fingerprint, ManagedHostAddsItsEffectiveEgress) {
  Config c;
  c.managed_host = true;
  {
    ScopedEnv egress("TOLV_MANAGED_EGRESS_URL", std::nullopt);
    // {"managed_host":true,"proxy_url":"","dns_url":"","timezone":"","locale":"",
    //  "browser_language":"","exit_policy":{"mode":"dynamic","scope":"country"}}
    // \nmanaged_host=1\negress=socks5://127.0.0.1:17896
    EXPECT_EQ(c.EffectiveProxyURL(), "socks5://127.0.0.1:17896");
    EXPECT_EQ(c.Fingerprint(), "df9ce7de33341f2e317f2038aecb46c0521e102b9f94c62daf97ca3f9a4c3789");
  }
  ScopedEnv egress("TOLV_MANAGED_EGRESS_URL", "  http://egress.example:8080 ");
  EXPECT_EQ(c.EffectiveProxyURL(), "http://egress.example:8080");
  EXPECT_EQ(c.Fingerprint(), "a75ecbdac6965e83005bebc2d92a82fb3767a92cf275c50cadcf72de4ad16506");
}

TEST(Fingerprint, ManagedHostByEnvironment) {
  Config c = PlainConfig();
  {
    ScopedEnv managed("TOLV_MANAGED_HOST", " Yes ");
    EXPECT_TRUE(c.IsManagedHost());
    ScopedEnv egress("TOLV_MANAGED_EGRESS_URL", "");
    EXPECT_EQ(c.EffectiveProxyURL(), c.proxy_url);
  }
  ScopedEnv managed("TOLV_MANAGED_HOST", "no");
  EXPECT_FALSE(c.IsManagedHost());
  ScopedEnv egress("TOLV_MANAGED_EGRESS_URL", "http://ignored");
  EXPECT_EQ(c.EffectiveProxyURL(), c.proxy_url);
}

TEST(DNSOptions, CleanListTrimsAndKeepsFirstAppearances) {
  EXPECT_EQ(cleanList({" b ", "a", "", "b", "  ", "a "}), (std::vector<std::string>{"b", "a"}));
  DNSOptions o = NewDNSOptions({"x", " x"}, {"y"}, false);
  EXPECT_EQ(o.FallbackURLs(), std::vector<std::string>{"x"});
  EXPECT_EQ(o.BootstrapURLs(), std::vector<std::string>{"y"});
  EXPECT_TRUE(o.Set());
  EXPECT_FALSE(DNSOptions().Set());
  EXPECT_TRUE(DNSOptions().FallbackURLs().empty());
  EXPECT_EQ(NewDNSOptions({}, {}, false), DNSOptions());
}

TEST(ExitPolicy, Normalized) {
  ExitPolicy p{" Static", "", " 1.2.3.4 ", "gb", " a\t b ", "c  d"};
  ExitPolicy n = p.Normalized();
  EXPECT_EQ(n.mode, " Static");  // neither trimmed nor folded
  EXPECT_EQ(n.scope, "country");
  EXPECT_EQ(n.ip, "1.2.3.4");
  EXPECT_EQ(n.country_code, "GB");
  EXPECT_EQ(n.region, "a b");
  EXPECT_EQ(n.city, "c d");
  EXPECT_EQ(ExitPolicy{}.Normalized().mode, "dynamic");
}

}  // namespace
}  // namespace tolv::guest::environment
