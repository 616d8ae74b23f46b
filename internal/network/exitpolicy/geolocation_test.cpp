#include "internal/network/exitpolicy/geolocation.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::exitpolicy {
namespace {

// Dereferences the parse result unchecked, so pass valid address literals only.
netip::IPAddr IP(const char* s) { return *netip::ParseIP(s, false); }

TEST(Geolocation, SmallOperations) {
  EXPECT_EQ(ASNValue("AS13335"), 13335u);
  EXPECT_EQ(ASNValue(" as13335 "), 13335u);
  EXPECT_EQ(ASNValue("13335"), 13335u);
  // 4294967296 is 2^32, one more than a uint32_t holds; it must give 0 and not a wrapped number.
  EXPECT_EQ(ASNValue("4294967296"), 0u);
  EXPECT_EQ(ASNValue("x1"), 0u);
  // Placeholders and blanks are passed over, so the fourth candidate wins.
  EXPECT_EQ(NetworkName({"-", "NOT SUPPORTED", " ", "Cloudflare"}), "Cloudflare");
  EXPECT_EQ(NetworkName({std::string(201, 'a')}), std::nullopt);
  // A control character and a byte that is not valid UTF-8 each rule a name out.
  EXPECT_EQ(NetworkName({"a\tb", "\xff"}), std::nullopt);
  EXPECT_EQ(DBCode(" US ", 2), "US");
  EXPECT_EQ(DBCode("us", 2), "");
  EXPECT_EQ(DBCode("USA", 2), "");
  EXPECT_EQ(DBUsageType("ISP/MOB"), "ISP/MOB");
  EXPECT_EQ(DBUsageType("DCH"), "DCH");
  EXPECT_EQ(DBUsageType("DC"), "");
}

TEST(Geolocation, DecodeNetwork) {
  // The "-" inside "connection" is no usable name, so the organization falls back to the outer
  // "org", while the ISP still comes from "connection".
  json::Value a =
      *json::Parse(R"({"connection":{"asn":13335,"org":"-","isp":"Cloudflare"},"org":"CF"})");
  std::optional<NetworkDetails> d = DecodeNetwork(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->asn, 13335u);
  EXPECT_EQ(d->organization, "CF");
  EXPECT_EQ(d->isp, "Cloudflare");
  json::Value b = *json::Parse(R"({"asn":"AS13335"})");
  EXPECT_EQ(DecodeNetwork(b)->asn, 13335u);
  // With a zero number and a placeholder name nothing is left, so the result is none and not an
  // empty record.
  EXPECT_FALSE(DecodeNetwork(*json::Parse(R"({"org":"NOT SUPPORTED","asn":0})")));
}

// Six fake services on one TLS server, each answering under its own prefix.
class GeoRig : public ::testing::Test {
 protected:
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("geo CA");
  web::testing::ThrowAwayCert cert = *web::testing::MakeServerCert(ca, "geo", "IP:127.0.0.1");
  // The handler uses mu, answers and asked. They are declared before site so that they exist when
  // it starts and outlive it on destruction.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;  // prefix -> status, body
  std::vector<std::string> asked;
  netfakes::FakeSite site{
      {cert.cert_pem, cert.key_pem}, "127.0.0.1", [this](web::ResponseWriter& w, web::Request& r) {
        std::string prefix = r.path.substr(0, r.path.find('/', 1));
        std::pair<int, std::string> a{404, ""};
        {
          std::lock_guard lock(mu);
          asked.push_back(r.target);
          if (auto it = answers.find(prefix); it != answers.end()) a = it->second;
        }
        // The reply was copied under the lock, so writing it to the connection does not hold up
        // other users of the map.
        w.WriteHeader(a.first);
        (void)w.Write(a.second);
      }};
  web::Client client{{.transport = std::make_shared<web::Transport>(
                          web::TransportOptions{.tls = {.root_cas_pem = ca.cert_pem}})}};

  std::vector<Provider> Providers(bool extended) {
    std::string base = "https://127.0.0.1:" + std::to_string(site.port());
    std::vector<std::pair<std::string, std::string>> named;
    // Six origins are named even when extended is false; the last is then dropped by
    // ProvidersWith.
    for (int i = 1; i <= 6; ++i)
      named.push_back({"svc" + std::to_string(i), base + "/p" + std::to_string(i)});
    return ProvidersWith(named, extended);
  }
  void Answer(int i, std::string body, int status = 200) {
    std::lock_guard lock(mu);
    answers["/p" + std::to_string(i)] = {status, std::move(body)};
  }
};

// The code is in lower case, the time zone is nested under "id" and the number carries its "AS"
// prefix, so one reply covers three conversions.
constexpr const char* kGood =
    R"({"success":true,"ip":"203.0.113.7","country":"Germany","country_code":"de","region":"Berlin","region_code":"BE","city":"Berlin","timezone":{"id":"Europe/Berlin"},"connection":{"asn":"AS3320","org":"DTAG","isp":"Telekom"}})";

TEST_F(GeoRig, FirstAcceptedAnswer) {
  Answer(1, kGood);
  base::Result<Location> loc = LookupWithOptions(base::Context::Background(), client,
                                                 IP("203.0.113.7"), false, Providers(false));
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->country_code, "DE");
  EXPECT_EQ(loc->country, "Germany");
  EXPECT_EQ(loc->timezone, "Europe/Berlin");
  EXPECT_EQ(loc->city, "Berlin");
  ASSERT_TRUE(loc->network);
  EXPECT_EQ(loc->network->asn, 3320u);
  EXPECT_EQ(loc->network->source, "svc1");
  // One request in total: an accepted answer ends the lookup, and providers two to five are not
  // asked.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("/p1/203.0.113.7?fields=success,ip,")) << asked[0];
}

TEST_F(GeoRig, RefusalsAndTheCombinedText) {
  Answer(1,
         R"({"ip":"203.0.113.7","country_code":"DE","timezone":"Europe/Berlin"})");  // no success
  Answer(2, R"({"ip":"203.0.113.8","country_code":"DE","timezone":"Europe/Berlin"})");  // other ip
  // Address, country and time zone are all valid here; "bogon" alone causes the refusal.
  Answer(
      3,
      R"({"success":true,"bogon":true,"ip":"203.0.113.7","country_code":"DE","timezone":"Europe/Berlin"})");
  // The IPv4-mapped form counts as the same address, since the reason reported for svc4 is the
  // three-letter country code and not a mismatch.
  Answer(4, R"({"ip":"::ffff:203.0.113.7","country_code":"DEU","timezone":"Europe/Berlin"})");
  Answer(5, R"({"ip":"203.0.113.7","country_code":"DE","timezone":"Local"})");
  base::Result<Location> loc = LookupWithOptions(base::Context::Background(), client,
                                                 IP("203.0.113.7"), false, Providers(false));
  ASSERT_FALSE(loc);
  // The reasons stand in provider order, one per service, so the text also proves that all five
  // were tried.
  EXPECT_EQ(loc.error().message(),
            "已测得出口 IP，但位置查询均失败（svc1：响应无效或 IP 不匹配；svc2：响应无效或 IP "
            "不匹配；svc3：响应无效或 IP 不匹配；svc4：缺少有效国家或地区；svc5：缺少有效时区）；"
            "请重试或切换节点。未使用直连回退");
}

TEST_F(GeoRig, OtherShapes) {
  // Three different failures come first: an HTTP error status, a time zone that does not exist and
  // a body that is not JSON. Each must lead on to the next provider.
  Answer(1, "", 502);
  Answer(
      2,
      R"({"ip":"203.0.113.7","country":"Germany","country_code":"DE","timezone":"Nowhere/Land"})");
  Answer(3, "<html>");
  // Here "asn" is a plain number at the top level, and it is enough for network details without
  // any name.
  Answer(
      4,
      R"({"ip":"203.0.113.7","country":"Germany","country_code":"DE","timezone":"Europe/Berlin","asn":3320})");
  base::Result<Location> loc = LookupWithOptions(base::Context::Background(), client,
                                                 IP("203.0.113.7"), false, Providers(false));
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->country, "Germany");  // no country_name: the country
  EXPECT_EQ(loc->network->source, "svc4");
  EXPECT_EQ(asked.size(), 4u);
}

TEST_F(GeoRig, ExtendedSixthEntry) {
  // Providers one to five have no reply set and fail with 404, so the lookup reaches the sixth.
  Answer(
      6,
      R"({"ip":"203.0.113.7","country":"JP","region":"Tokyo","city":"Tokyo","timezone":"Asia/Tokyo","org":"AS2516 KDDI"})");
  base::Result<Location> loc = LookupWithOptions(base::Context::Background(), client,
                                                 IP("203.0.113.7"), true, Providers(true));
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->country_code, "JP");
  // The reply does carry region, city and org; this provider keeps country and time zone only, so
  // they must be dropped.
  EXPECT_TRUE(loc->region.empty());
  EXPECT_TRUE(loc->city.empty());
  EXPECT_FALSE(loc->network);
  EXPECT_TRUE(asked.back().starts_with("/p6/203.0.113.7/json")) << asked.back();
  // Without the extended flag the sixth is never asked.
  asked.clear();
  // The table passed in still has six entries; the false flag is what limits the lookup to five.
  EXPECT_FALSE(LookupWithOptions(base::Context::Background(), client, IP("203.0.113.7"), false,
                                 Providers(true)));
  EXPECT_EQ(asked.size(), 5u);
}

TEST_F(GeoRig, CancelStopsBeforeTheNextEntry) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<Location> loc =
      LookupWithOptions(ctx, client, IP("203.0.113.7"), false, Providers(false));
  ASSERT_FALSE(loc);
  // The context's own error comes back, not the combined text about failed providers.
  EXPECT_TRUE(base::Is(loc.error(), base::ErrCanceled()));
  EXPECT_TRUE(asked.empty());
}

TEST_F(GeoRig, HandshakeFailures) {
  // A client that does not trust the server: the handshake starts and fails.
  web::Client untrusting{{.transport = std::make_shared<web::Transport>()}};
  base::Result<Location> loc =
      QueryLocation(base::Context::Background(), untrusting,
                    "https://127.0.0.1:" + std::to_string(site.port()) + "/p1/x", false, false,
                    IP("203.0.113.7"));
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().message(), "TLS 握手失败");
  // Nobody listening: no handshake.
  int port;
  {
    // The inner scope takes a port and gives it up again, leaving a port number on which this
    // server no longer listens.
    netfakes::FakeServer gone("127.0.0.1", [](const std::string&) { return std::string(); });
    port = gone.port();
  }
  loc = QueryLocation(base::Context::Background(), client,
                      "https://127.0.0.1:" + std::to_string(port) + "/x", false, false,
                      IP("203.0.113.7"));
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().message(), "连接失败或超时");
  EXPECT_EQ(QueryLocation(base::Context::Background(), client, "not a url", false, false,
                          IP("203.0.113.7"))
                .error()
                .message(),
            "查询地址无效");
}

}  // namespace
}  // namespace tolv::network::exitpolicy
