// The exit-location lookup over a fake egress dialer that sends every
// connection to a local TLS site: the services' answer, the refusal of
// redirects, the overall limit and a bad address.
#include "internal/network/netsettings/location_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/network/netsettings/gate_state.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::netsettings {
namespace {

using namespace std::chrono_literals;

class LocationLookupRig : public ::testing::Test {
 protected:
  // A stalled answer waits until the rig ends, so the site can close.
  ~LocationLookupRig() override {
    {
      std::lock_guard lock(mu);
      ending = true;
    }
    wake.notify_all();
  }

  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("lookup CA");
  web::testing::ThrowAwayCert cert =
      *web::testing::MakeServerCert(ca, "geo", "DNS:geo.example");
  std::mutex mu;
  std::condition_variable wake;
  bool ending = false;
  std::string mode = "answer";  // "answer", "redirect" or "stall"
  std::vector<std::string> dialed;
  std::vector<std::string> paths;  // every request the site saw
  netfakes::FakeSite site{{cert.cert_pem, cert.key_pem}, "127.0.0.1",
                          [this](web::ResponseWriter& w, web::Request& r) {
                            std::string m;
                            {
                              std::lock_guard lock(mu);
                              m = mode;
                              paths.push_back(r.path);
                            }
                            if (m == "redirect") {
                              w.header().Set("Location", "https://geo.example/elsewhere");
                              w.WriteHeader(302);
                              return;
                            }
                            if (m == "stall") {
                              // Stalls well past the limit the test sets.
                              std::unique_lock lock(mu);
                              wake.wait_for(lock, 60s, [this] { return ending; });
                              return;
                            }
                            (void)w.Write(
                                R"({"success":true,"ip":"192.0.2.10","country":"Japan","country_code":"JP","region":"Tokyo","city":"Tokyo","timezone":{"id":"Asia/Tokyo"}})");
                          }};

  // The egress of the test: every dial goes to the local site.
  LocationLookupOptions Options() {
    LocationLookupOptions o;
    o.tls.root_cas_pem = ca.cert_pem;
    o.dialer = std::make_shared<web::DialerFunc>(
        [this](const base::Context& ctx, std::string_view network, std::string_view address) {
          {
            std::lock_guard lock(mu);
            dialed.push_back(std::string(address));
          }
          return web::TCPDialer().Dial(ctx, network, "127.0.0.1:" + std::to_string(site.port()));
        });
    o.providers = exitpolicy::ProvidersWith({{"geo", "https://geo.example/p1"}}, false);
    return o;
  }
};

TEST_F(LocationLookupRig, TheLookupGoesThroughTheEgressAndCarriesTheSuggestions) {
  auto [location, err] =
      ProbeLocationForIP(base::Context::Background(), "192.0.2.10", false, {}, Options());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(location.country_code, "JP");
  EXPECT_EQ(location.timezone, "Asia/Tokyo");
  ASSERT_FALSE(dialed.empty());
  EXPECT_EQ(dialed[0], "geo.example:443");
  const std::string record = LocationJSON(location);
  EXPECT_NE(record.find("\"suggested_locale\":\"ja_JP.UTF-8\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"suggested_browser_language\":\"ja-JP\""), std::string::npos);
}

TEST_F(LocationLookupRig, ARedirectIsRefused) {
  mode = "redirect";
  LocationLookupOptions o = Options();
  web::Client client = LookupClient(
      std::make_shared<web::Transport>(web::TransportOptions{.dialer = o.dialer, .tls = o.tls}));
  auto reply = client.Get(base::Context::Background(), "https://geo.example/p1/192.0.2.10");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("redirect refused"), std::string::npos)
      << reply.error().message();

  auto [location, err] =
      ProbeLocationForIP(base::Context::Background(), "192.0.2.10", false, {}, o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(location.ip.empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(paths, (std::vector<std::string>{"/p1/192.0.2.10", "/p1/192.0.2.10"}));
}

TEST_F(LocationLookupRig, TheOverallLimitEndsAStalledLookup) {
  EXPECT_EQ(LocationLookupOptions{}.limit, std::chrono::nanoseconds(8s));
  mode = "stall";
  LocationLookupOptions o = Options();
  o.limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto [location, err] = ProbeLocationForIP(base::Context::Background(), "192.0.2.10", false, {}, o);
  EXPECT_TRUE(err);
  // The site never answers: only the limit ends the lookup, long before
  // the stall would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(LocationLookupRig, AnAddressThatDoesNotParseIsRefusedBeforeAnyDial) {
  for (const char* bad : {"", "192.0.2", "not an address"}) {
    auto [location, err] = ProbeLocationForIP(base::Context::Background(), bad, false, {}, Options());
    EXPECT_EQ(err.message(), "出口地址无效") << bad;
  }
  EXPECT_TRUE(dialed.empty());
}

}  // namespace
}  // namespace tolv::network::netsettings
