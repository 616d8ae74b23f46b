#include "internal/network/egressallow/egressallow.h"

#include <gtest/gtest.h>

namespace tolv::network::egressallow {
namespace {

using netip::IPAddr;

IPAddr IP(const char* s) { return *netip::ParseIP(s, false); }

platform::InterfaceAddress Entry(const char* ip, int bits) {
  platform::InterfaceAddress e;
  e.name = "eth0";
  e.address = IP(ip).bytes;
  e.mask.assign(e.address.size(), '\0');
  for (int i = 0; i < bits; ++i) e.mask[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  return e;
}

// This machine in the tests: loopback, a LAN address and a public one.
InterfaceAddrsFunc Host() {
  return []() -> base::Result<std::vector<platform::InterfaceAddress>> {
    return std::vector<platform::InterfaceAddress>{Entry("127.0.0.1", 8), Entry("192.168.1.20", 24),
                                                   Entry("93.184.216.34", 24),
                                                   Entry("2a00:1450::20", 64)};
  };
}

TEST(NetGuard, EmptyPolicyDecisions) {
  struct Case {
    const char* network;
    const char* ip;
    bool allowed;
  } cases[] = {
      {"tcp", "1.2.3.4", true},
      {"udp", "1.2.3.4", true},
      {"tcp4", "1.2.3.4", false},
      {"icmp", "1.2.3.4", false},
      {"", "1.2.3.4", false},
      {"tcp", "10.1.2.3", false},
      {"tcp", "::ffff:10.1.2.3", false},
      {"tcp", "::ffff:1.2.3.4", true},
      {"tcp", "100.64.0.1", false},
      {"tcp", "198.18.0.1", false},
      {"tcp", "192.0.2.1", false},
      {"tcp", "0.1.2.3", false},
      {"tcp", "240.0.0.1", false},
      {"tcp", "255.255.255.255", false},
      {"tcp", "127.0.0.1", false},
      {"tcp", "169.254.1.1", false},
      {"tcp", "224.0.0.251", false},
      {"tcp", "239.1.1.1", false},
      {"tcp", "0.0.0.0", false},
      {"tcp", "172.20.0.1", false},
      {"tcp", "172.32.0.1", true},
      {"tcp", "93.184.216.34", false},  // this machine's own public address
      {"tcp", "::ffff:93.184.216.34", false},
      {"tcp", "2a00:1450::20", false},
      {"tcp", "2a00:1450::21", true},
      {"tcp", "2001:db8::1", false},
      {"tcp", "fec0::1", false},
      {"tcp", "::1.2.3.4", false},
      {"tcp", "100::1", false},
      {"tcp", "ff02::1", false},
      {"tcp", "ff01::1", false},
      {"tcp", "fe80::1%eth0", false},
      {"tcp", "fd00::1", false},
      {"tcp", "::", false},
      {"tcp", "::1", false},
      {"tcp", "64:ff9b:1::1", false},
      {"tcp", "64:ff9b::102:304", true},                       // NAT64 of 1.2.3.4
      {"tcp", "64:ff9b::a00:1", false},                        // NAT64 of 10.0.0.1
      {"tcp", "2002:c0a8:101::", false},                       // 6to4 of 192.168.1.1
      {"tcp", "2002:102:304::1", true},                        // 6to4 of 1.2.3.4
      {"tcp", "2001:0:4136:e378:8000:63bf:3fff:fdd2", false},  // Teredo, client 192.0.2.45
      {"tcp", "2001:0:a00:1::1", false},                       // Teredo, server 10.0.0.1
      {"tcp", "2001:0:102:304:0:0:fefd:fcfb", true},  // Teredo, server 1.2.3.4, client 1.2.3.4
  };
  Policy empty;
  for (const Case& c : cases) {
    std::optional<IPAddr> ip = netip::ParseIP(c.ip, false);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(empty.Allows(c.network, *ip, 443, Host()), c.allowed) << c.network << " " << c.ip;
  }
}

TEST(NetGuard, UnsetAddressOnlyWhenOpen) {
  Policy empty;
  EXPECT_FALSE(empty.Allows("tcp", IPAddr{}, 443, Host()));
  Policy open(true, {});
  EXPECT_TRUE(open.Allows("tcp", IPAddr{}, 443, Host()));
  EXPECT_TRUE(open.Allows("icmp", IP("10.0.0.1"), 1, Host()));
}

TEST(NetGuard, InterfaceListDoubtsRefuse) {
  Policy empty;
  InterfaceAddrsFunc failing = []() -> base::Result<std::vector<platform::InterfaceAddress>> {
    return base::Fail("getifaddrs: no access");
  };
  InterfaceAddrsFunc none = []() -> base::Result<std::vector<platform::InterfaceAddress>> {
    return std::vector<platform::InterfaceAddress>{};
  };
  InterfaceAddrsFunc odd = []() -> base::Result<std::vector<platform::InterfaceAddress>> {
    platform::InterfaceAddress bad = Entry("192.168.1.20", 24);
    bad.address += "x";  // five bytes
    return std::vector<platform::InterfaceAddress>{Entry("127.0.0.1", 8), bad};
  };
  InterfaceAddrsFunc no_mask = []() -> base::Result<std::vector<platform::InterfaceAddress>> {
    platform::InterfaceAddress bad = Entry("192.168.1.20", 24);
    bad.mask.clear();
    return std::vector<platform::InterfaceAddress>{bad};
  };
  for (const InterfaceAddrsFunc& f : {failing, none, odd, no_mask, InterfaceAddrsFunc{}})
    EXPECT_FALSE(empty.Allows("tcp", IP("1.2.3.4"), 443, f));
  // A rule still allows what it names.
  Policy rules(false, {Rule{*netip::ParsePrefix("1.2.3.0/24"), 0}});
  EXPECT_TRUE(rules.Allows("tcp", IP("1.2.3.4"), 443, failing));
}

TEST(NetGuard, InterfacesAreAskedPerDecision) {
  int calls = 0;
  InterfaceAddrsFunc counted = [&]() -> base::Result<std::vector<platform::InterfaceAddress>> {
    ++calls;
    return std::vector<platform::InterfaceAddress>{Entry("127.0.0.1", 8)};
  };
  Policy empty;
  EXPECT_TRUE(empty.Allows("tcp", IP("1.2.3.4"), 443, counted));
  EXPECT_TRUE(empty.Allows("tcp", IP("1.2.3.5"), 443, counted));
  EXPECT_FALSE(empty.Allows("tcp", IP("10.0.0.1"), 443, counted));  // refused before the list
  EXPECT_EQ(calls, 2);
}

TEST(NetGuard, RulesAllowInsideRefusedRanges) {
  Policy any_port(false, {Rule{*netip::ParsePrefix("10.0.0.0/8"), 0}});
  Policy one_port(false, {Rule{*netip::ParsePrefix("10.0.0.0/8"), 443}});
  for (uint16_t port : {uint16_t{22}, uint16_t{443}, uint16_t{8080}}) {
    EXPECT_TRUE(any_port.Allows("tcp", IP("10.1.2.3"), port, Host())) << port;
    EXPECT_EQ(one_port.Allows("tcp", IP("10.1.2.3"), port, Host()), port == 443) << port;
  }
  // Mapped addresses match an IPv4 rule; an IPv6 rule never matches IPv4.
  EXPECT_TRUE(any_port.Allows("tcp", IP("::ffff:10.1.2.3"), 1, Host()));
  Policy v6(false, {Rule{*netip::ParsePrefix("::/0"), 0}});
  EXPECT_FALSE(v6.Allows("tcp", IP("10.1.2.3"), 1, Host()));
  EXPECT_TRUE(v6.Allows("tcp", IP("fd00::1"), 1, Host()));
  // The network must still be tcp or udp.
  EXPECT_FALSE(any_port.Allows("tcp6", IP("10.1.2.3"), 443, Host()));
}

TEST(NetGuard, DomainsAllowOnlyAnsweredAddresses) {
  Policy p(false, {}, {"Example.TEST."});
  Policy::Clock::time_point now = Policy::Clock::now();
  p.SetClock([&] { return now; });
  EXPECT_FALSE(p.Allows("tcp", IP("1.2.3.4"), 443, Host()));
  p.Answered("other.test", {IP("1.2.3.4")}, std::chrono::seconds(60));
  EXPECT_FALSE(p.Allows("tcp", IP("1.2.3.4"), 443, Host()));
  p.Answered("api.example.test", {IP("1.2.3.4"), IP("10.0.0.1")}, std::chrono::seconds(60));
  EXPECT_TRUE(p.Allows("tcp", IP("1.2.3.4"), 443, Host()));
  EXPECT_TRUE(p.Allows("tcp", IP("::ffff:1.2.3.4"), 443, Host()));
  EXPECT_FALSE(p.Allows("tcp", IP("10.0.0.1"), 443, Host()));  // internal stays refused
  now += std::chrono::seconds(59);
  EXPECT_TRUE(p.Allows("tcp", IP("1.2.3.4"), 443, Host()));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(p.Allows("tcp", IP("1.2.3.4"), 443, Host()));
}

TEST(NetGuard, Names) {
  Policy p(false, {}, {"example.test"});
  EXPECT_TRUE(p.Name("example.test"));
  EXPECT_TRUE(p.Name("A.Example.Test."));
  EXPECT_FALSE(p.Name("badexample.test"));
  EXPECT_FALSE(p.Name("test"));
  EXPECT_FALSE(p.Name(""));
  EXPECT_FALSE(Policy().Name("example.test"));
}

TEST(NetGuard, InternalAndOffHost) {
  EXPECT_TRUE(Internal(IPAddr{}));
  EXPECT_TRUE(Internal(IP("::ffff:127.0.0.1")));
  EXPECT_FALSE(Internal(IP("8.8.8.8")));
  EXPECT_FALSE(OffHost(IP("192.168.1.20"), Host()));
  EXPECT_FALSE(OffHost(IP("::ffff:192.168.1.20"), Host()));
  EXPECT_TRUE(OffHost(IP("192.168.1.21"), Host()));
}

// The real interface list refuses this machine's own addresses.
TEST(NetGuard, SystemInterfaces) {
  InterfaceAddrsFunc sys = platform::InterfaceAddresses;
  base::Result<std::vector<platform::InterfaceAddress>> list = sys();
  ASSERT_TRUE(list);
  for (const platform::InterfaceAddress& a : *list)
    EXPECT_FALSE(OffHost(IPAddr{a.address}, sys)) << IPAddr{a.address}.String();
  EXPECT_TRUE(Policy().Allows("tcp", IP("1.2.3.4"), 443, sys));
}

}  // namespace
}  // namespace tolv::network::egressallow
