#include "internal/network/exitpolicy/policy.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/foundation/json/codec.h"

namespace tolv::network::exitpolicy {
namespace {

// Values are stored as given, so a row can pass raw text such as " cn ". The fields left at their
// defaults are not read by the judging code.
Location At(std::string ip, std::string country, std::string region = "", std::string city = "") {
  Location l;
  l.ip = std::move(ip);
  l.country_code = std::move(country);
  l.region = std::move(region);
  l.city = std::move(city);
  return l;
}

// The address comes before the country, so a dynamic policy passes "" in third place. Nothing is
// normalised here; that is left to the function under test.
Policy Make(std::string mode, std::string scope, std::string ip = "", std::string country = "",
            std::string region = "", std::string city = "") {
  Policy p;
  p.mode = std::move(mode);
  p.scope = std::move(scope);
  p.ip = std::move(ip);
  p.country_code = std::move(country);
  p.region = std::move(region);
  p.city = std::move(city);
  return p;
}

TEST(ExitPolicyTest, EmptyPolicyIsDynamicCountryAndWritesBoth) {
  Policy p = Policy{}.Normalized();
  EXPECT_EQ(p.mode, "dynamic");
  EXPECT_EQ(p.scope, "country");
  EXPECT_EQ(*json::Encode(p), R"({"mode":"dynamic","scope":"country"})");
  // An empty error converts to false, so this says the default policy is valid, although it still
  // has no country bound.
  EXPECT_FALSE(Validate(Policy{}));
}

// A capital or a leading space in mode or scope is refused, so normalising leaves those two words
// alone, while the address and the country code are trimmed. The length rows sit on both sides of
// the limit: 120 bytes pass and 121 fail. The "planet" row shows that static mode does not excuse
// a bad scope.
TEST(ExitPolicyTest, Validation) {
  struct Case {
    Policy policy;
    std::string want;  // "" for valid
  } cases[] = {
      {Make("Static", "any"), "请选择静态或动态 IP"},
      {Make(" static", "any"), "请选择静态或动态 IP"},
      {Make("static", "planet"), "请选择动态 IP 的允许范围"},
      {Make("static", " any"), "请选择动态 IP 的允许范围"},
      {Make("static", "any", "10.0.0.1"), "固定出口应填写公网 IPv4 地址"},
      {Make("static", "any", "::1"), "固定出口应填写公网 IPv4 地址"},
      {Make("static", "any", "2001:4860::8888"), "固定出口应填写公网 IPv4 地址"},
      {Make("static", "any", "::ffff:8.8.8.8"), "固定出口应填写公网 IPv4 地址"},
      {Make("static", "any", " 8.8.8.8 "), ""},
      {Make("dynamic", "country", "", " us "), ""},
      {Make("dynamic", "country", "", "USA"), "国家或地区代码应为两个字母，例如 US"},
      {Make("dynamic", "region", "", "US", std::string(121, 'a')), "地区名称过长"},
      {Make("dynamic", "city", "", "US", "x", std::string(121, 'a')), "地区名称过长"},
      {Make("dynamic", "region", "", "US", std::string(120, 'a')), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*json::Encode(c.policy));
    base::Error e = Validate(c.policy);
    EXPECT_EQ(e ? e.message() : "", c.want);
  }
  EXPECT_EQ(Make("dynamic", "country", "", " us ").Normalized().country_code, "US");
}

// Static mode looks at the address alone, so its city scope asks for nothing more. The dynamic
// rows add one field at a time: US with CA is enough for region scope, but city scope still needs
// a city such as LA.
TEST(ExitPolicyTest, NeedsBinding) {
  EXPECT_TRUE(NeedsBinding(Make("static", "city")));
  EXPECT_FALSE(NeedsBinding(Make("static", "city", "8.8.8.8")));
  EXPECT_FALSE(NeedsBinding(Make("dynamic", "any")));
  EXPECT_TRUE(NeedsBinding(Make("dynamic", "country")));
  EXPECT_FALSE(NeedsBinding(Make("dynamic", "country", "", "US")));
  EXPECT_TRUE(NeedsBinding(Make("dynamic", "region", "", "US")));
  EXPECT_FALSE(NeedsBinding(Make("dynamic", "region", "", "US", "CA")));
  EXPECT_TRUE(NeedsBinding(Make("dynamic", "city", "", "US", "CA")));
  EXPECT_FALSE(NeedsBinding(Make("dynamic", "city", "", "US", "CA", "LA")));
}

TEST(ExitPolicyTest, MainlandCheck) {
  struct Case {
    std::string ip;
    std::optional<Location> loc;
    Judgement want;
  } cases[] = {
      {"2001:4860::8888", At("2001:4860::8888", "US"), {"unknown", "尚未取得有效的检测出口"}},
      {"::ffff:8.8.8.8", At("8.8.8.8", "US"), {"unknown", "尚未取得有效的检测出口"}},
      {"10.1.2.3", At("10.1.2.3", "US"), {"unknown", "尚未取得有效的检测出口"}},
      {"nonsense", std::nullopt, {"unknown", "尚未取得有效的检测出口"}},
      {"1.0.8.1",
       At("1.0.8.1", "US"),
       {"failed", "检测出口命中中国大陆 IP 网段，Tolv 禁止使用大陆出口，外网保持关闭"}},
      {"1.0.8.1",
       std::nullopt,
       {"failed", "检测出口命中中国大陆 IP 网段，Tolv 禁止使用大陆出口，外网保持关闭"}},
      {"8.8.8.8", At("8.8.4.4", "US"), {"unknown", "无法确认出口国家或地区，外网保持关闭"}},
      {"8.8.8.8", std::nullopt, {"unknown", "无法确认出口国家或地区，外网保持关闭"}},
      {"8.8.8.8",
       At("8.8.8.8", " cn "),
       {"failed", "检测出口位于中国大陆，Tolv 禁止使用大陆出口，外网保持关闭"}},
      {"8.8.8.8",
       At("8.8.8.8", "Cn"),
       {"failed", "检测出口位于中国大陆，Tolv 禁止使用大陆出口，外网保持关闭"}},
      {"8.8.8.8",
       At("8.8.8.8", "HK"),
       {"passed", "检测出口未命中大陆网段，国家或地区信息符合非大陆出口要求"}},
      {"8.8.8.8", At("8.8.8.8", "ZZ"), {"unknown", "无法确认出口国家或地区，外网保持关闭"}},
      {"8.8.8.8", At("8.8.8.8", "xx"), {"unknown", "无法确认出口国家或地区，外网保持关闭"}},
      {"8.8.8.8", At("8.8.8.8", "USA"), {"unknown", "无法确认出口国家或地区，外网保持关闭"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + (c.loc ? c.loc->country_code : "-"));
    EXPECT_EQ(CheckExitCountry(c.ip, c.loc), c.want);
  }
}

// Two static rows have no location and differ in outcome: an exit away from the bound address
// fails at once, while a matching one stays unknown because its country cannot be confirmed. The
// last row shows that scope "any" does not lift the block list.
TEST(ExitPolicyTest, EvaluateSteps) {
  // The repeated spaces check that observed names are collapsed before the comparison, so "New
  // York" matches a bound "new york".
  Location us = At("8.8.8.8", "US", "New  York", "New   York");
  struct Case {
    Policy policy;
    std::string ip;
    std::optional<Location> loc;
    Judgement want;
  } cases[] = {
      {Make("Static", "any"), "8.8.8.8", us, {"unknown", "请选择静态或动态 IP"}},
      {Make("static", "any", "203.0.113.5"),
       "198.51.100.7",
       std::nullopt,
       {"failed", "检测出口已偏离绑定的静态 IP"}},
      {Make("static", "any", "8.8.8.8"), "8.8.8.8", us, {"passed", "检测出口与绑定的静态 IP 一致"}},
      {Make("static", "any", "8.8.8.8"),
       "8.8.8.8",
       std::nullopt,
       {"unknown", "无法确认出口国家或地区，外网保持关闭"}},
      {Make("static", "any"),
       "8.8.8.8",
       us,
       {"unknown", "尚未绑定出口规则，请在设置中确认检测到的 IP 或地区"}},
      {Make("dynamic", "country"),
       "8.8.8.8",
       us,
       {"unknown",
        "动态 IP 的允许国家或地区尚未绑定，外网保持关闭。请在网络与代理设置中确认出口地区"}},
      {Make("dynamic", "region", "", "US"),
       "8.8.8.8",
       us,
       {"unknown", "尚未绑定出口规则，请在设置中确认检测到的 IP 或地区"}},
      {Make("dynamic", "any"),
       "8.8.8.8",
       us,
       {"passed", "动态 IP 可在非中国大陆地区变化，流量仍须经指定代理"}},
      {Make("dynamic", "country", "", "JP"),
       "8.8.8.8",
       us,
       {"failed", "检测出口超出允许的国家或地区"}},
      {Make("dynamic", "country", "", "us"),
       "8.8.8.8",
       us,
       {"passed", "检测出口位于允许的国家或地区"}},
      {Make("dynamic", "region", "", "US", "CA"),
       "8.8.8.8",
       At("8.8.8.8", "US"),
       {"unknown", "当前位置缺少州或省，不能确认允许范围"}},
      {Make("dynamic", "region", "", "US", "California"),
       "8.8.8.8",
       us,
       {"failed", "检测出口超出允许的州或省范围"}},
      {Make("dynamic", "region", "", "US", "new york"),
       "8.8.8.8",
       us,
       {"passed", "检测出口位于允许的州或省"}},
      {Make("dynamic", "city", "", "US", "New York", "x"),
       "8.8.8.8",
       At("8.8.8.8", "US", "New York"),
       {"unknown", "当前位置缺少州、省或城市，不能确认城市范围"}},
      {Make("dynamic", "city", "", "US", "New York", "new york"),
       "8.8.8.8",
       us,
       {"passed", "检测出口位于允许的城市及其所属州、省"}},
      {Make("dynamic", "city", "", "US", "New York", "Buffalo"),
       "8.8.8.8",
       us,
       {"failed", "检测出口超出允许的城市范围"}},
      {Make("dynamic", "any"),
       "1.0.8.1",
       At("1.0.8.1", "US"),
       {"failed", "检测出口命中中国大陆 IP 网段，Tolv 禁止使用大陆出口，外网保持关闭"}},
  };
  for (const Case& c : cases) {
    // Several rows share one address, so the trace needs the encoded policy to tell which row
    // failed.
    SCOPED_TRACE(*json::Encode(c.policy) + " " + c.ip);
    EXPECT_EQ(Evaluate(c.policy, c.ip, c.loc), c.want);
  }
}

TEST(ExitPolicyTest, BindMissing) {
  Location us = At("8.8.8.8", "US", "California", "Los Angeles");
  // A country-scoped policy without a code binds from a passing location.
  Policy bound = BindMissing(Make("dynamic", "country"), us);
  EXPECT_EQ(bound.country_code, "US");
  // The unbound policy stays unknown for the very exit that the bound copy passes, so binding
  // alone makes the difference.
  EXPECT_EQ(Evaluate(Make("dynamic", "country"), "8.8.8.8", us).state, "unknown");
  EXPECT_EQ(Evaluate(bound, "8.8.8.8", us),
            (Judgement{"passed", "检测出口位于允许的国家或地区"}));
  // City scope fills all three; static fills the address.
  Policy city = BindMissing(Make("dynamic", "city"), us);
  // Comparing whole policies also proves that the address stays empty, since a dynamic policy does
  // not bind one.
  EXPECT_EQ(city, Make("dynamic", "city", "", "US", "California", "Los Angeles"));
  EXPECT_EQ(BindMissing(Make("static", "country"), us).ip, "8.8.8.8");
  // A bound field is never replaced, and a region never comes from a
  // country other than the bound one.
  EXPECT_EQ(BindMissing(Make("dynamic", "region", "", "JP"), us),
            Make("dynamic", "region", "", "JP"));
  // Keeping the old address matters to Evaluate, which could not report drift if each new exit
  // replaced it.
  EXPECT_EQ(BindMissing(Make("static", "any", "203.0.113.5"), us).ip, "203.0.113.5");
  // Nothing binds from a mainland exit, a CN location or an unplaced one.
  EXPECT_EQ(BindMissing(Make("dynamic", "city"), At("1.0.8.1", "US", "CA", "LA")),
            Make("dynamic", "city"));
  EXPECT_EQ(BindMissing(Make("dynamic", "city"), At("8.8.8.8", "CN", "BJ", "BJ")),
            Make("dynamic", "city"));
  EXPECT_EQ(BindMissing(Make("static", "any"), At("8.8.8.8", "ZZ")), Make("static", "any"));
  // "any" needs nothing.
  EXPECT_EQ(BindMissing(Make("dynamic", "any"), us), Make("dynamic", "any"));
}

TEST(ExitPolicyTest, BundledListShape) {
  std::string_view text = BundledMainlandText();
  ASSERT_FALSE(text.empty());
  // Fixed first and last rows catch a list that was cut short or embedded under the wrong path.
  EXPECT_TRUE(text.starts_with("1.0.1.0/24\n1.0.2.0/23\n1.0.8.0/21\n"));
  EXPECT_TRUE(text.ends_with("\n223.255.252.0/23\n"));
  EXPECT_FALSE(BundledMainland().error);
  base::Result<std::vector<netip::Prefix>> rows = parseMainlandPrefixes(text);
  ASSERT_TRUE(rows);
  // Equal sizes show that the constructor skipped none of the parsed blocks. The strict order
  // checked next also rules out two blocks with the same start.
  EXPECT_EQ(BundledMainland().list.size(), rows->size());
  // Sorted by address, as the list promises.
  for (size_t i = 1; i < rows->size(); ++i)
    ASSERT_LT((*rows)[i - 1].addr.V4(), (*rows)[i].addr.V4()) << i;
}

TEST(ExitPolicyTest, ListParsing) {
  EXPECT_EQ(parseMainlandPrefixes("").error().message(), "bundled mainland prefix list is empty");
  EXPECT_EQ(parseMainlandPrefixes(" \n\t").error().message(),
            "bundled mainland prefix list is empty");
  EXPECT_EQ(parseMainlandPrefixes("1.0.1.0/24\n1.0.1.1/24\n").error().message(),
            "invalid bundled mainland prefix \"1.0.1.1/24\"");
  EXPECT_EQ(parseMainlandPrefixes("1.0.0.0/7\n").error().message(),
            "invalid bundled mainland prefix \"1.0.0.0/7\"");
  EXPECT_EQ(parseMainlandPrefixes("::/8\n").error().message(),
            "invalid bundled mainland prefix \"::/8\"");
  // /8 is the shortest prefix allowed, and a space separates fields as well as a newline does.
  base::Result<std::vector<netip::Prefix>> ok = parseMainlandPrefixes("1.0.0.0/8 2.0.0.0/16\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

TEST(ExitPolicyTest, BrokenListMakesEveryCheckUnknown) {
  MainlandList broken = MainlandList::FromText("1.0.1.0/24\nnot-a-prefix\n");
  ASSERT_TRUE(broken.error);
  Judgement want{"unknown", "大陆出口网段库不可用，外网保持关闭"};
  EXPECT_EQ(CheckExitCountry(broken, "8.8.8.8", At("8.8.8.8", "US")), want);
  // The first row of the broken text covers this address, yet the answer is unknown and not
  // failed: one bad field discards the whole list.
  EXPECT_EQ(CheckExitCountry(broken, "1.0.1.1", At("1.0.1.1", "US")), want);
  // An unparsable exit is still said to be one first.
  EXPECT_EQ(CheckExitCountry(broken, "::1", std::nullopt).message, "尚未取得有效的检测出口");
}

TEST(ExitPolicyTest, SortedSearchAnswersAsTheScan) {
  base::Result<std::vector<netip::Prefix>> rows = parseMainlandPrefixes(BundledMainlandText());
  ASSERT_TRUE(rows);
  PrefixList sorted(*rows);
  // The reference answer walks the blocks one by one and so depends on neither order nor overlap.
  auto scan = [&](const netip::IPAddr& ip) {
    for (const netip::Prefix& p : *rows)
      if (p.Contains(ip)) return true;
    return false;
  };
  // A fixed seed makes a failure repeat with the same addresses.
  std::mt19937 rng(47);
  int hits = 0;
  for (int i = 0; i < 20000; ++i) {
    uint32_t v = rng();
    // Every fourth address is taken near a block edge, where a search errs.
    if (i % 4 == 0) {
      const netip::Prefix& p = (*rows)[rng() % rows->size()];
      uint32_t size = p.bits == 32 ? 1 : uint32_t{1} << (32 - p.bits);
      v = p.addr.V4() + (i % 8 == 0 ? size : size - 1) + (rng() % 3) - 1;
    }
    netip::IPAddr ip = netip::FromV4(v);
    bool want = scan(ip);
    hits += want;
    ASSERT_EQ(sorted.Contains(ip), want) << ip.String();
  }
  // Without a hit, a search that answered false every time would have passed the loop.
  EXPECT_GT(hits, 0);
  // Overlapping and unsorted input answers as the scan too.
  std::vector<netip::Prefix> odd = {*netip::ParsePrefix("10.0.0.0/8"),
                                    *netip::ParsePrefix("10.1.0.0/16"),
                                    *netip::ParsePrefix("9.255.255.255/32")};
  PrefixList o(odd);
  for (const char* a : {"10.2.0.1", "10.1.0.1", "11.0.0.0", "9.255.255.255", "9.255.255.254"})
    EXPECT_EQ(o.Contains(*netip::ParseIP(a)),
              std::any_of(odd.begin(), odd.end(),
                          [&](const netip::Prefix& p) { return p.Contains(*netip::ParseIP(a)); }))
        << a;
}

}  // namespace
}  // namespace tolv::network::exitpolicy
