/*
 * Runs the address functions over tables of literal addresses, tracing the row's input so that a
 * failure names it. Parsing is checked by printing the result back, and the prefix and classifier
 * tests then use ParseIP to make their inputs. Rows that concern the family pass unmap as false
 * where a mapped address must stay IPv6.
 */
#include "internal/foundation/netip/netip.h"

#include <gtest/gtest.h>

namespace tolv::netip {
namespace {

TEST(NetIP, ParsesAndPrints) {
  struct Case {
    const char* in;
    bool unmap;
    const char* out;  // nullptr: refused
    size_t size;
  } cases[] = {
      {"192.0.2.1", true, "192.0.2.1", 4},
      {"2001:db8::1", true, "2001:db8::1", 16},
      {"fe80::1%eth0", true, "fe80::1", 16},
      {"fe80::1%", true, nullptr, 0},
      {"::ffff:10.1.2.3", true, "10.1.2.3", 4},
      {"::ffff:10.1.2.3", false, "::ffff:10.1.2.3", 16},
      {"127.1", true, nullptr, 0},
      {"1.2.3.4.5", true, nullptr, 0},
      {"", true, nullptr, 0},
      {"example.test", true, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IPAddr> ip = ParseIP(c.in, c.unmap);
    // A refused row ends here, because there is no address to print or measure.
    if (!c.out) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->bytes.size(), c.size);
  }
  EXPECT_EQ(IPAddr{}.String(), "invalid IP");
  EXPECT_FALSE(IPAddr{}.Valid());
}

TEST(NetIP, V4Numbers) {
  // The bytes 192, 0, 2 and 45 are c0, 00, 02 and 2d, first byte highest.
  EXPECT_EQ(ParseIP("192.0.2.45")->V4(), 0xc000022du);
  EXPECT_EQ(FromV4(0xc000022du).String(), "192.0.2.45");
  // The last byte of ::1 is 1, yet the answer is 0 because the address is not IPv4.
  EXPECT_EQ(ParseIP("::1")->V4(), 0u);
}

TEST(NetIP, PrefixContains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"100.64.0.0/10", "100.127.0.1", true},
      {"100.64.0.0/10", "100.128.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // another family
      {"::/0", "8.8.8.8", false},
      {"fc00::/7", "fdff::1", true},
      {"fc00::/7", "fe00::1", false},
      {"192.0.2.1/32", "192.0.2.1", true},
      {"192.0.2.1/32", "192.0.2.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.ip);
    std::optional<Prefix> p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Contains(*ParseIP(c.ip)), c.in);
  }
  // The texts fail for different reasons: no slash, too many bits for either family, no digits, a
  // non-digit, a zone, and an empty address.
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "fe80::%eth0/64", "/8"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
}

TEST(NetipTest, GlobalUnicastAndPrivate) {
  struct Case {
    const char* ip;
    bool global;
    bool priv;
  } cases[] = {
      {"8.8.8.8", true, false},        {"10.0.0.1", true, true},
      {"172.16.0.1", true, true},      {"172.32.0.1", true, false},
      {"192.168.1.1", true, true},     {"0.0.0.0", false, false},
      {"255.255.255.255", false, false}, {"127.0.0.1", false, false},
      {"224.0.0.1", false, false},     {"169.254.1.1", false, false},
      {"::", false, false},            {"::1", false, false},
      {"fe80::1", false, false},       {"ff02::1", false, false},
      {"fd00::1", true, true},         {"2001:db8::1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::optional<IPAddr> ip = ParseIP(c.ip, false);
    ASSERT_TRUE(ip);
    EXPECT_EQ(IsGlobalUnicast(*ip), c.global);
    EXPECT_EQ(IsPrivate(*ip), c.priv);
  }
}

TEST(NetipTest, LoopbackOrUnspecified) {
  for (const char* yes : {"127.0.0.1", "127.255.255.254", "0.0.0.0", "::", "::1"})
    EXPECT_TRUE(IsLoopbackOrUnspecified(*ParseIP(yes, false))) << yes;
  // A mapped loopback address is IPv6 until it is unmapped.
  for (const char* no : {"128.0.0.1", "0.0.0.1", "::2", "1::", "::ffff:127.0.0.1", "10.0.0.1"})
    EXPECT_FALSE(IsLoopbackOrUnspecified(*ParseIP(no, false))) << no;
  EXPECT_TRUE(IsLoopbackOrUnspecified(*ParseIP("::ffff:127.0.0.1", true)));
  // An unset address is neither Is4() nor Is6(), so it falls through to false.
  EXPECT_FALSE(IsLoopbackOrUnspecified(IPAddr{}));
}

}  // namespace
}  // namespace tolv::netip
