#include "internal/network/netsettings/probes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/network/egress/dial_failure.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::netsettings {
namespace {

// The probes with the configuration members a later loader brings: the
// loaded configuration names the proxy, and the requirement is the test's.
class LoadedNetwork : public ProbingNetwork {
 public:
  using ProbingNetwork::ProbingNetwork;
  NetworkConfig loaded;
  base::Error refusal;
  std::vector<std::string> required;  // "proxy_url revision profile"

  std::optional<base::Result<NetworkConfig>> Load(const std::string&) override { return loaded; }
  base::Error RequireManagedProxy(const NetworkConfig& c, const std::string& profile) override {
    required.push_back(c.proxy_url + " " + c.proxy_revision + " " + profile);
    return refusal;
  }
};

SettingsProposal Proposal(const std::string& dns_url) {
  SettingsProposal p;
  p.dns_url = dns_url;
  p.timezone = "Etc/UTC";
  p.locale = "en_US.UTF-8";
  p.browser_language = "en-US";
  return p;
}

class NetworkProbes : public ::testing::Test {
 protected:
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("doh CA");
  web::testing::ThrowAwayCert cert = *web::testing::MakeServerCert(ca, "doh", "IP:127.0.0.1");
  netfakes::FakeDoH doh{{cert.cert_pem, cert.key_pem}};
  netfakes::FakeDoH pub{{cert.cert_pem, cert.key_pem}};
  netfakes::FakeProxy proxy{{.kind = netfakes::FakeProxy::Kind::kSOCKS5}};

  egress::Settings Settings() {
    egress::Settings s = egress::DefaultSettings();
    s.dns_check_target = "deb.example.test";
    s.public_fallback_doh = pub.URL();
    s.extra_roots_pem = ca.cert_pem;
    return s;
  }
};

TEST_F(NetworkProbes, ChecksTheProposalsServersThroughTheLoadedProxy) {
  LoadedNetwork net(Settings());
  net.loaded.proxy_url = proxy.URL();
  net.loaded.proxy_revision = "r7";
  doh.Script("deb.example.test", {.a = {"1.2.3.4"}});
  pub.Script("deb.example.test", {.a = {"5.6.7.8"}});
  SettingsProposal p = Proposal(doh.URL());
  p.dns_public_fallback = true;
  base::Result<std::string> r =
      net.CheckDNS(base::Context::Background(), "/profile", "/profile/config.json", p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with(
      R"({"target":"deb.example.test","ok":true,"endpoints":[{"host":"127.0.0.1","role":"primary","status":"ok","addresses":["1.2.3.4"],"duration_ms":)"))
      << *r;
  EXPECT_NE(r->find(R"("role":"public_fallback","status":"ok","addresses":["5.6.7.8"])"),
            std::string::npos)
      << *r;
  EXPECT_EQ(net.required, std::vector<std::string>{proxy.URL() + " r7 /profile"});
  EXPECT_GE(proxy.connections(), 2);
}

TEST_F(NetworkProbes, TheManagedProxyRequirementComesFirst) {
  LoadedNetwork net(Settings());
  net.loaded.proxy_url = proxy.URL();
  net.refusal = base::Error::New("尚未选择代理节点，请在网络与代理中添加来源并选择节点");
  base::Result<std::string> r =
      net.CheckDNS(base::Context::Background(), "/p", "/p/config.json", Proposal(doh.URL()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "尚未选择代理节点，请在网络与代理中添加来源并选择节点");
  EXPECT_TRUE(doh.log().empty());
  EXPECT_EQ(proxy.connections(), 0);

}

// The configuration members of the same object: config.json is loaded from
// disk and the proxy store's applied check decides.
TEST_F(NetworkProbes, LoadsTheConfigurationAndAsksTheAppliedCheck) {
  platform::testing::TempDir dir;
  netconfig::Config saved = netconfig::DefaultConfig();
  saved.proxy_url = proxy.URL();
  saved.proxy_revision = "rev-3";
  base::Result<std::string> text = json::Encode(saved);
  ASSERT_TRUE(text);
  std::ofstream(dir.path() + "/config.json") << *text;
  doh.Script("deb.example.test", {.a = {"1.2.3.4"}});

  // No applied check: nothing counts as applied.
  ProbingNetwork bare(Settings());
  base::Result<std::string> r = bare.CheckDNS(base::Context::Background(), dir.path(),
                                              dir.path() + "/config.json", Proposal(doh.URL()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), netconfig::kProxyNotApplied);
  EXPECT_TRUE(doh.log().empty());

  std::vector<std::string> asked;
  ProbingNetwork applied(Settings(), [&asked](const std::string& d, const std::string& url,
                                              const std::string& revision) {
    asked.push_back(d + " " + url + " " + revision);
    return base::Error();
  });
  r = applied.CheckDNS(base::Context::Background(), dir.path(), dir.path() + "/config.json",
                       Proposal(doh.URL()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with(R"({"target":"deb.example.test","ok":true,)")) << *r;
  EXPECT_EQ(asked, std::vector<std::string>{dir.path() + " " + proxy.URL() + " rev-3"});
}

TEST_F(NetworkProbes, AProposalThatFailsValidationIsRefused) {
  LoadedNetwork net(Settings());
  net.loaded.proxy_url = proxy.URL();
  SettingsProposal p = Proposal("http://127.0.0.1/dns-query");
  base::Result<std::string> r = net.CheckDNS(base::Context::Background(), "/p", "/p/c.json", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), netconfig::Validate(ProposalConfig(p, net.loaded)).message());
  EXPECT_TRUE(doh.log().empty());
}

TEST(ProposalConfig, TakesTheProxyFromTheCurrentConfigurationAndTheRestFromTheProposal) {
  SettingsProposal p = Proposal("https://1.1.1.1/dns-query");
  p.dns_fallback_urls = {" https://9.9.9.9/dns-query ", ""};
  p.dns_bootstrap_urls = {"https://8.8.8.8/dns-query"};
  p.tls_client_hello_split = true;
  p.exit_policy.country_code = " jp ";
  NetworkConfig current;
  current.managed_host = true;
  current.proxy_url = "socks5://127.0.0.1:7890";
  current.proxy_revision = "abc";
  guest::environment::Config c = ProposalConfig(p, current);
  EXPECT_FALSE(c.managed_host);
  EXPECT_EQ(c.proxy_url, "socks5://127.0.0.1:7890");
  EXPECT_EQ(c.proxy_revision, "abc");
  EXPECT_EQ(c.dns_url, "https://1.1.1.1/dns-query");
  EXPECT_EQ(c.dns.FallbackURLs(), std::vector<std::string>{"https://9.9.9.9/dns-query"});
  EXPECT_EQ(c.dns.BootstrapURLs(), std::vector<std::string>{"https://8.8.8.8/dns-query"});
  EXPECT_TRUE(c.tls_client_hello_split);
  EXPECT_EQ(c.exit_policy.country_code, "JP");
  EXPECT_TRUE(ProposalConfig(p, std::nullopt).proxy_url.empty());
}

TEST(NetworkProbesSmall, TransientAndClassification) {
  ProbingNetwork net;
  EXPECT_TRUE(net.ExitProbeTransient(base::Wrap(egress::ErrExitProbeTimedOut(), "probe")));
  EXPECT_TRUE(net.ExitProbeTransient(egress::ErrNodeDialAndAllTimedOut()));
  EXPECT_FALSE(net.ExitProbeTransient(egress::ErrTLSHandshakeFailed()));
  platform::testing::TempDir dir;
  base::Result<std::string> c = net.LookupIPClassification(base::Context::Background(),
                                                           dir.path() + "/IP2PROXY.BIN", "8.8.8.8");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no address classification");
}

}  // namespace
}  // namespace tolv::network::netsettings
