#include "internal/network/netsettings/config_network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::network::netsettings {
namespace {

TEST(ConfigNetworkTest, LoadsFactsAndDefault) {
  ::unsetenv("TOLV_MANAGED_HOST");
  platform::testing::TempDir dir;
  std::string path = dir.path() + "/config.json";
  ConfigNetwork net;
  std::optional<base::Result<NetworkConfig>> missing = net.Load(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  std::optional<base::Result<std::string>> def = net.DefaultConfig();
  ASSERT_TRUE(def && *def);
  std::ofstream(path) << **def;
  std::ofstream(dir.path() + "/workbench.json") << R"({"tls_client_hello_split":true})";
  std::optional<base::Result<NetworkConfig>> loaded = net.Load(path);
  ASSERT_TRUE(loaded && *loaded) << loaded->error().message();
  EXPECT_EQ((*loaded)->proxy_url, "socks5://127.0.0.1:17896");
  EXPECT_FALSE((*loaded)->managed_host);
  EXPECT_TRUE((*loaded)->tls_client_hello_split);

  // Without an applied check nothing counts as applied.
  EXPECT_EQ(net.RequireManagedProxy(**loaded, dir.path()).message(),
            netconfig::kProxyNotApplied);
  NetworkConfig managed = **loaded;
  managed.managed_host = true;
  EXPECT_FALSE(net.RequireManagedProxy(managed, dir.path()));
  ConfigNetwork applied([](const std::string&, const std::string& url, const std::string& rev) {
    return url == "socks5://127.0.0.1:17896" && rev == "r" ? base::Error{}
                                                           : base::Error::New("stale");
  });
  NetworkConfig with_rev = **loaded;
  with_rev.proxy_revision = "r";
  EXPECT_FALSE(applied.RequireManagedProxy(with_rev, dir.path()));
  EXPECT_EQ(applied.RequireManagedProxy(**loaded, dir.path()).message(), "stale");
}

TEST(ConfigNetworkTest, DNSOptionsText) {
  platform::testing::TempDir dir;
  std::string path = dir.path() + "/dns.json";
  ConfigNetwork net;
  std::optional<base::Result<std::string>> none = net.LoadDNSOptions(path);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, "{}");
  std::ofstream(path) << R"({"fallback_urls":[" https://9.9.9.9/q ",""],"public_fallback":true})";
  std::optional<base::Result<std::string>> some = net.LoadDNSOptions(path);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, R"({"fallback_urls":["https://9.9.9.9/q"],"public_fallback":true})");
  std::ofstream(path, std::ios::trunc) << "";
  std::optional<base::Result<std::string>> bad = net.LoadDNSOptions(path);
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().message(), "DNS 设置文件无效");
}

}  // namespace
}  // namespace tolv::network::netsettings
