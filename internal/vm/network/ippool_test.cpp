/*
 * Checks how the pool picks, keeps and runs out of addresses, also under parallel calls, and how
 * Outbound consults its hook. Each test builds its own pool, so the expected addresses follow from
 * its reservations and the order of its calls.
 */
#include "internal/vm/network/ippool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/vm/network/config.h"

namespace tolv::vm::network {
namespace {

// A /24 with .2 and .15 taken before the first request, so that the scan has leases to step over.
struct GatewayPool : IPPool {
  GatewayPool() : IPPool(*netip::ParsePrefix("192.168.5.0/24")) {
    Reserve(*netip::ParseIP("192.168.5.2"), "5a:94:ef:e4:0c:dd");
    Reserve(*netip::ParseIP("192.168.5.15"), "52:55:55:12:34:56");
  }
};

TEST(IPPool, NewMacsTakeTheLowestFreeAddresses) {
  GatewayPool pool;
  EXPECT_EQ(pool.GetOrAssign("02:00:00:00:00:01")->String(), "192.168.5.1");
  EXPECT_EQ(pool.GetOrAssign("02:00:00:00:00:02")->String(), "192.168.5.3");
  EXPECT_EQ(pool.GetOrAssign("02:00:00:00:00:03")->String(), "192.168.5.4");
  // The holder of a static lease keeps it; asking again gives the same.
  EXPECT_EQ(pool.GetOrAssign("52:55:55:12:34:56")->String(), "192.168.5.15");
  EXPECT_EQ(pool.GetOrAssign("02:00:00:00:00:02")->String(), "192.168.5.3");
  auto leases = pool.Leases();
  // Two reserved leases and three assigned ones; the repeated requests added none.
  EXPECT_EQ(leases.size(), 5u);
  EXPECT_EQ(leases["192.168.5.4"], "02:00:00:00:00:03");
}

TEST(IPPool, NeverHandsOutTheBroadcastAddress) {
  IPPool pool(*netip::ParsePrefix("192.168.5.0/24"));
  pool.Reserve(*netip::ParseIP("192.168.5.2"), "gw");
  // Takes the host numbers 1 to 254, so that just .0 and .255 are unleased when the next MAC asks.
  for (int i = 1; i <= 254; i++) {
    if (i == 2) continue;
    pool.Reserve(netip::FromV4((192u << 24) | (168u << 16) | (5u << 8) | static_cast<uint32_t>(i)), "x" + std::to_string(i));
  }
  auto r = pool.GetOrAssign("02:00:00:00:00:09");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot find available IP");
  EXPECT_FALSE(pool.Leases().contains("192.168.5.255"));
}

// A /30 has 2 host bits: 77 & ~3 gives 76 as the network and 79 as the broadcast address, which
// leaves 77 and 78.
TEST(IPPool, UnalignedBaseStillCountsFromTheNetwork) {
  IPPool pool(*netip::ParsePrefix("10.1.2.77/30"));
  EXPECT_EQ(pool.GetOrAssign("a")->String(), "10.1.2.77");
  EXPECT_EQ(pool.GetOrAssign("b")->String(), "10.1.2.78");
  auto r = pool.GetOrAssign("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot find available IP");
}

TEST(IPPool, ReserveReplacesTheHolder) {
  GatewayPool pool;
  pool.Reserve(*netip::ParseIP("192.168.5.2"), "52:55:55:00:00:01");
  EXPECT_EQ(pool.Leases()["192.168.5.2"], "52:55:55:00:00:01");
}

TEST(IPPool, ParallelAssignmentsNeverShareAnAddress) {
  GatewayPool pool;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so got needs no lock.
  std::vector<std::string> got(50);
  for (int i = 0; i < 50; i++) {
    threads.emplace_back([&, i] { got[i] = pool.GetOrAssign("mac" + std::to_string(i))->String(); });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  // The 2 reserved leases and 50 new ones.
  EXPECT_EQ(pool.Leases().size(), 52u);
}

TEST(Outbound, AllowsEverythingWithoutAHookAndAsksTheHookOtherwise) {
  Outbound none;
  EXPECT_TRUE(none.Allows("tcp", *netip::ParseIP("169.254.169.254"), 80));
  Outbound only_udp([](std::string_view network, const netip::IPAddr& ip, uint16_t port) {
    return network == "udp" && ip.String() == "127.0.0.1" && port == 53;
  });
  // One call matches the hook; the next two differ from it in the protocol or the port alone.
  EXPECT_TRUE(only_udp.Allows("udp", *netip::ParseIP("127.0.0.1"), 53));
  EXPECT_FALSE(only_udp.Allows("tcp", *netip::ParseIP("127.0.0.1"), 53));
  EXPECT_FALSE(only_udp.Allows("udp", *netip::ParseIP("127.0.0.1"), 54));
}

}  // namespace
}  // namespace tolv::vm::network
