#include "internal/network/proxy/binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/store.h"
#include "internal/foundation/yaml/yaml.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::proxy {
namespace {

const std::string kMacA("\x02\x11\x22\x33\x44\x55", 6);
const std::string kMacB("\x02\x11\x22\x33\x44\x66", 6);

AdapterInfo Adapter(uint32_t index, std::string name, bool hardware, bool ipv4, uint32_t metric,
                    std::string mac = kMacA, std::string description = "") {
  return AdapterInfo{index, std::move(name), std::move(description), metric, hardware, ipv4, mac};
}

RouteRow Default(uint32_t index, uint32_t metric, std::array<uint8_t, 4> hop = {192, 168, 1, 1}) {
  RouteRow r;
  r.interface_index = index;
  r.metric = metric;
  r.next_hop = hop;
  return r;
}

std::string Choose(const std::vector<AdapterInfo>& adapters, const std::vector<RouteRow>& routes) {
  return BestUplink(SelectPhysicalInterface(UplinkAdapters(adapters), routes));
}

TEST(UplinkRanking, MetricsIndexAndGateways) {
  // Route metric 0, interface metrics 25 and 35: 25 wins.
  EXPECT_EQ(Choose({Adapter(7, "Ethernet", true, true, 35), Adapter(9, "Wi-Fi", true, true, 25)},
                   {Default(7, 0), Default(9, 0)}),
            "Wi-Fi");
  // Equal sums: the lower index.
  EXPECT_EQ(Choose({Adapter(9, "B", true, true, 10), Adapter(4, "A2", true, true, 10)},
                   {Default(9, 5), Default(4, 5)}),
            "A2");
  // Two default routes: the cheaper counts.
  EXPECT_EQ(Choose({Adapter(1, "A", true, true, 10), Adapter(2, "B", true, true, 10)},
                   {Default(1, 50), Default(1, 1), Default(2, 20)}),
            "A");
  // A default route without a gateway never qualifies.
  EXPECT_EQ(Choose({Adapter(1, "A", true, true, 0), Adapter(2, "B", true, true, 0)},
                   {Default(1, 1, {0, 0, 0, 0}), Default(2, 100)}),
            "B");
  // Loopback rows and non-default prefixes do not count.
  RouteRow loop = Default(1, 1);
  loop.loopback = true;
  RouteRow prefix = Default(1, 1);
  prefix.prefix_length = 24;
  EXPECT_EQ(Choose({Adapter(1, "A", true, true, 0)}, {loop, prefix}), "");
  // Ties on metric and order fall to the name.
  EXPECT_EQ(RankUplinks({{"b", true, true, true, 5, 1},
                         {"a", true, true, true, 5, 1},
                         {"c", true, true, false, 1, 1}}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(UplinkRanking, VirtualSwitchAndHyperV) {
  // A hardware port without IPv4 handing its MAC to vEthernet (External).
  std::vector<AdapterInfo> external = {Adapter(3, "Ethernet", true, false, 5),
                                       Adapter(8, "vEthernet (External)", false, true, 5)};
  EXPECT_EQ(Choose(external, {Default(8, 0)}), "vEthernet (External)");
  // Two hardware ports share that MAC: the virtual adapter is no candidate.
  external.push_back(Adapter(4, "Ethernet 2", true, false, 5));
  EXPECT_TRUE(UplinkAdapters(external).empty());
  // The Hyper-V fallback.
  EXPECT_EQ(Choose({Adapter(5, "vEthernet", false, true, 5, kMacB,
                            "Hyper-V Virtual Ethernet Adapter #3")},
                   {Default(5, 0)}),
            "vEthernet");
  EXPECT_TRUE(UplinkAdapters({Adapter(5, "vEthernet", false, true, 5, kMacB,
                                      "Hyper-V Virtual Ethernet Adapter #3a")})
                  .empty());
  struct Case {
    const char* description;
    bool want;
  } cases[] = {{"Hyper-V Virtual Ethernet Adapter", true},
               {"  Hyper-V Virtual Ethernet Adapter #12 ", true},
               {"Hyper-V Virtual Ethernet Adapter #", false},
               {"Hyper-V Virtual Ethernet Adapter #3a", false},
               {"Hyper-V Virtual Ethernet Adapter 2", false}};
  for (const Case& c : cases) EXPECT_EQ(IsHyperVVirtualEthernet(c.description), c.want);
  EXPECT_FALSE(ValidMAC(std::string(6, '\0')));
  EXPECT_FALSE(ValidMAC(std::string("\x01\x11\x22\x33\x44\x55", 6)));  // multicast
  EXPECT_FALSE(ValidMAC("\x02\x11\x22"));
}

std::string SockaddrIn(std::array<uint8_t, 4> a) {
  std::string s(16, '\0');
  s[0] = 2;
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>(a[i]);
  return s;
}

std::string SockaddrIn6Mapped(std::array<uint8_t, 4> a) {
  std::string s(28, '\0');
  s[0] = 23;
  s[18] = '\xff';
  s[19] = '\xff';
  for (int i = 0; i < 4; ++i) s[20 + i] = static_cast<char>(a[i]);
  return s;
}

TEST(UplinkAdapters, PreferredIPv4AndEnumeration) {
  EXPECT_TRUE(HasPreferredIPv4({{kDadPreferred, SockaddrIn({192, 168, 1, 2})}}));
  EXPECT_TRUE(HasPreferredIPv4({{kDadPreferred, SockaddrIn6Mapped({10, 0, 0, 2})}}));
  EXPECT_FALSE(HasPreferredIPv4({{kDadPreferred, SockaddrIn({169, 254, 3, 4})}}));
  EXPECT_FALSE(HasPreferredIPv4({{1, SockaddrIn({192, 168, 1, 2})}}));  // tentative
  EXPECT_FALSE(HasPreferredIPv4({{kDadPreferred, SockaddrIn({127, 0, 0, 1})}}));
  EXPECT_FALSE(HasPreferredIPv4({{kDadPreferred, SockaddrIn({192, 168, 1, 2}).substr(0, 15)}}));

  std::vector<AdapterRecord> adapters = {
      {0, 1, "zero", "", kMacA, 1, {}},
      {2, 2, "down", "", kMacA, 1, {}},
      {3, 1, "row down", "", kMacA, 1, {}},
      {4, 1, "no row", "", kMacA, 1, {}},
      {5,
       1,
       "Ethernet",
       "Intel",
       std::string(10, '\x02'),
       25,
       {{kDadPreferred, SockaddrIn({192, 168, 1, 2})}}},
  };
  std::map<uint32_t, InterfaceRow> rows = {{2, {1, true}}, {3, {2, true}}, {5, {1, true}}};
  base::Result<std::vector<AdapterInfo>> got =
      PhysicalAdapters(base::Context::Background(), adapters, rows);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "Ethernet");
  EXPECT_TRUE((*got)[0].hardware && (*got)[0].ipv4);
  EXPECT_EQ((*got)[0].mac.size(), 8u);
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(PhysicalAdapters(done, adapters, rows));
}

TEST(UplinkAdapters, QueryBufferGrowth) {
  std::vector<uint32_t> sizes;
  auto growing = [&](uint32_t need, int grow_times) {
    return [&sizes, need, grow_times](uint32_t size) {
      sizes.push_back(size);
      AdapterQuery q;
      if (static_cast<int>(sizes.size()) <= grow_times) {
        q.code = 111;
        q.needed = need + static_cast<uint32_t>(sizes.size());
        return q;
      }
      q.adapters = {AdapterRecord{7, 1, "eth0", "", kMacA, 0, {}}};
      return q;
    };
  };
  base::Result<std::vector<AdapterRecord>> r =
      QueryAdapters(base::Context::Background(), growing(20000, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{15000, 20001}));
  sizes.clear();
  // Still too small after four calls: the overflow is the answer.
  r = QueryAdapters(base::Context::Background(), growing(20000, 9));
  EXPECT_FALSE(r);
  EXPECT_EQ(sizes.size(), 4u);
  sizes.clear();
  // A smaller size asked for is no reason to call again.
  r = QueryAdapters(base::Context::Background(), [&](uint32_t size) {
    sizes.push_back(size);
    return AdapterQuery{111, 100, {}};
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(sizes.size(), 1u);
  r = QueryAdapters(base::Context::Background(), [](uint32_t) { return AdapterQuery{232, 0, {}}; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(QueryAdapters(done, [](uint32_t) { return AdapterQuery{}; }));
}

TEST(ChoosePhysicalInterfaceTest, FailuresAndDeadlines) {
  UplinkSource s;
  s.system = "Linux";
  s.adapters = [](const base::Context&) -> base::Result<std::vector<AdapterInfo>> {
    return std::vector<AdapterInfo>{};
  };
  s.routes = [](const base::Context&) -> base::Result<std::optional<std::vector<RouteRow>>> {
    return std::optional<std::vector<RouteRow>>(std::vector<RouteRow>{});
  };
  base::Result<std::string> r = ChoosePhysicalInterface(base::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNoPhysicalIPv4Interface());
  EXPECT_EQ(r.error().message(),
            "未找到可用的物理 IPv4 网卡。请连接以太网或 Wi-Fi；仅有虚拟网卡的虚拟机和云主机"
            "暂不可用。Tolv 外网保持关闭");

  base::Error cause = base::Error::New("netlink broke");
  s.adapters = [cause](const base::Context&) -> base::Result<std::vector<AdapterInfo>> {
    return base::Fail(cause);
  };
  r = ChoosePhysicalInterface(base::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法读取 Linux 物理网卡信息；Tolv 外网保持关闭: netlink broke");
  EXPECT_TRUE(base::Is(r.error(), cause));

  s.adapters = [](const base::Context&) -> base::Result<std::vector<AdapterInfo>> {
    return std::vector<AdapterInfo>{Adapter(1, "eth0", true, true, 0)};
  };
  s.routes = [cause](const base::Context&) -> base::Result<std::optional<std::vector<RouteRow>>> {
    return base::Fail(cause);
  };
  r = ChoosePhysicalInterface(base::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法读取 Linux IPv4 路由；Tolv 外网保持关闭: netlink broke");
  s.routes = [](const base::Context& ctx) -> base::Result<std::optional<std::vector<RouteRow>>> {
    ctx.wait();  // the deadline passes during the read
    return std::optional<std::vector<RouteRow>>(std::vector<RouteRow>{Default(1, 0)});
  };
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  r = ChoosePhysicalInterface(ctx, s);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Linux IPv4 路由查询超时；Tolv 外网保持关闭: context deadline exceeded");
  s.routes = [](const base::Context&) -> base::Result<std::optional<std::vector<RouteRow>>> {
    return std::optional<std::vector<RouteRow>>();
  };
  r = ChoosePhysicalInterface(base::Context::Background(), s);
  EXPECT_FALSE(r);
  s.routes = [](const base::Context&) -> base::Result<std::optional<std::vector<RouteRow>>> {
    return std::optional<std::vector<RouteRow>>(std::vector<RouteRow>{Default(1, 0)});
  };
  r = ChoosePhysicalInterface(base::Context::Background(), s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "eth0");
}

TEST(StaleInterfaceErrorTest, Texts) {
  EXPECT_EQ(StaleInterfaceError("Ethernet", "Wi-Fi").message(),
            "代理核心当前绑定的出口网卡（Ethernet）已失效或不再是默认物理网卡（当前为 "
            "Wi-Fi）；请重启代理核心以重新绑定");
  for (auto [b, c] : {std::pair{"Ethernet", ""}, std::pair{"", "Wi-Fi"}, std::pair{"x", "x"}})
    EXPECT_EQ(StaleInterfaceError(b, c).message(),
              "代理核心当前绑定的出口网卡或节点路由接口已变化；请重启代理核心以重新绑定");
}

class BindingFileTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& yaml) {
    // A new name each time: the cached reader keys on the path.
    std::string path = dir_.path() + "/config-" + std::to_string(++n_) + ".yaml";
    std::ofstream(path) << yaml;
    return path;
  }
  platform::testing::TempDir dir_{"tolv-binding"};
  int n_ = 0;
};

TEST_F(BindingFileTest, BindInterface) {
  base::Result<std::string> out = BindInterface(
      "mixed-port: 1\n"
      "proxies:\n"
      "  - {name: a, type: socks5, server: 203.0.113.1, port: 1}\n"
      "  - {name: b, type: socks5, server: 203.0.113.2, port: 2, dialer-proxy: a, interface-name: "
      "old}\n"
      "  - {name: c, type: socks5, server: 203.0.113.3, port: 3, dialer-proxy: a}\n"
      "  - just text\n",
      "eth0");
  ASSERT_TRUE(out) << out.error().message();
  base::Result<RuntimeBindings> b = ParseRuntimeBindings(*out);
  ASSERT_FALSE(b);  // the text entry is no mapping for the reader
  base::Result<yaml::Value> doc = yaml::Read(*out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("interface-name")->as_string(), "eth0");
  const yaml::Sequence& proxies = doc->find("proxies")->as_sequence();
  EXPECT_FALSE(proxies[0].contains("interface-name"));
  EXPECT_EQ(proxies[1].find("interface-name")->as_string(), "eth0");
  EXPECT_FALSE(proxies[2].contains("interface-name"));
  EXPECT_EQ(proxies[3].as_string(), "just text");

  EXPECT_EQ(BindInterface("{}", "eth0").value_or(""), "\"interface-name\": \"eth0\"\n");
  for (const char* bad : {"", "null", "[1, 2]", "a: [", "just text"}) {
    base::Result<std::string> r = BindInterface(bad, "eth0");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "代理运行配置无效") << bad;
  }
  EXPECT_EQ(BindInterface("{}", "").error().message(), "缺少物理网卡，不能启动代理");
}

TEST_F(BindingFileTest, MatchesAndBoundInterface) {
  std::string good =
      Put("interface-name: eth0\n"
          "proxies:\n"
          "  - {name: a, server: 203.0.113.1, port: 1, interface-name: eth0}\n"
          "  - {name: b, server: 203.0.113.2, port: 2, dialer-proxy: a}\n");
  EXPECT_TRUE(BindingMatches(good, "eth0"));
  EXPECT_FALSE(BindingMatches(good, "eth1"));
  EXPECT_FALSE(BindingMatches(good, ""));
  base::Result<std::string> good_bound = BoundInterface(good);
  ASSERT_TRUE(good_bound) << good_bound.error().message();
  EXPECT_EQ(*good_bound, "eth0");
  std::string list =
      Put("interface-name: eth0\n"
          "proxies:\n  - {name: a, server: 203.0.113.1, port: 1, dialer-proxy: [x, y]}\n");
  EXPECT_FALSE(BindingMatches(list, "eth0"));
  std::string other =
      Put("interface-name: eth0\n"
          "proxies:\n  - {name: a, server: 203.0.113.1, port: 1, interface-name: wlan9}\n");
  EXPECT_FALSE(BindingMatches(other, "eth0"));
  std::string local =
      Put("interface-name: eth0\nproxies:\n  - {name: a, server: localhost, port: 1}\n");
  EXPECT_FALSE(BindingMatches(local, "eth0"));
  base::Result<std::string> bound = BoundInterface(local);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(base::Is(bound.error(), ErrLocalProxyNode()));
  EXPECT_FALSE(BindingMatches(dir_.path() + "/missing.yaml", "eth0"));
  EXPECT_FALSE(BoundInterface(dir_.path() + "/missing.yaml"));
}

// The cached reader decodes an unchanged file once: a changed file is read
// again, an unchanged one gives the very same value.
TEST_F(BindingFileTest, CachedReader) {
  std::string path = Put("interface-name: a\n");
  auto first = ReadRuntimeBindings(path);
  auto again = ReadRuntimeBindings(path);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  std::ofstream(path) << "interface-name: b\n";
  auto changed = ReadRuntimeBindings(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->interface, "b");
}

TEST(InterfaceAvailableTest, FlagsAndAddresses) {
  CoreOps saved = Ops();
  Ops().interfaces = []() -> base::Result<std::vector<platform::NetLink>> {
    return std::vector<platform::NetLink>{{1, "lo", true, true, true, ""},
                                          {2, "eth0", true, false, false, ""},
                                          {3, "eth0", true, true, false, ""},
                                          {4, "ll", true, true, false, ""},
                                          {5, "bad", true, true, false, ""}};
  };
  Ops().addresses = [](const platform::NetLink& l) -> base::Result<std::vector<std::string>> {
    if (l.index == 3) return std::vector<std::string>{"fe80::1/64", "192.168.1.2/24"};
    if (l.index == 4) return std::vector<std::string>{"169.254.1.1/16", "127.0.0.2/8"};
    if (l.index == 5) return base::Fail("no list");
    return std::vector<std::string>{"10.0.0.1/8"};
  };
  EXPECT_TRUE(InterfaceAvailable("eth0"));  // the first eth0 is not running
  EXPECT_FALSE(InterfaceAvailable("lo"));
  EXPECT_FALSE(InterfaceAvailable("ll"));
  EXPECT_FALSE(InterfaceAvailable("bad"));
  EXPECT_FALSE(InterfaceAvailable("missing"));
  EXPECT_FALSE(InterfaceAvailable(""));
  Ops() = saved;
}

// The rtnetlink provider in a namespace of its own: a hardware-looking veth
// end (the sysfs root is the test's) with two default routes, and a dummy
// pair whose end has no device link (as a dummy interface would).
TEST(LinuxUplinkTest, InANamespace) {
  platform::testing::TempDir sysfs("tolv-sysfs");
  ASSERT_EQ(::mkdir((sysfs.path() + "/v0").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sysfs.path() + "/v0/device").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sysfs.path() + "/v2").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sysfs.path() + "/v2/device").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sysfs.path() + "/d0").c_str(), 0700), 0);
  std::string root = sysfs.path();
  int code = netfakes::RunInNetNamespace(
      {"ip link add v0 type veth peer name v1", "ip link add v2 type veth peer name v3",
       "ip link add d0 type veth peer name d1", "ip addr add 192.168.50.2/24 dev v0",
       "ip addr add 192.168.60.2/24 dev v2", "ip addr add 10.9.0.2/24 dev d0", "ip link set v0 up",
       "ip link set v1 up", "ip link set v2 up", "ip link set v3 up", "ip link set d0 up",
       "ip link set d1 up", "ip route add default via 192.168.50.1 dev v0 metric 300",
       "ip route add default via 192.168.60.1 dev v2 metric 100",
       "ip route add default via 10.9.0.1 dev d0 metric 1"},
      [root] {
        UplinkSource s = LinuxUplinkSource(root);
        base::Result<std::vector<AdapterInfo>> adapters = s.adapters(base::Context::Background());
        EXPECT_TRUE(adapters);
        if (!adapters) return 1;
        bool saw_dummy = false;
        for (const AdapterInfo& a : *adapters) {
          if (a.name == "d0") {
            saw_dummy = true;
            EXPECT_FALSE(a.hardware);
            EXPECT_TRUE(a.ipv4);
          }
          if (a.name == "v0") {
            EXPECT_TRUE(a.hardware && a.ipv4 && a.mac.size() == 6);
          }
          EXPECT_NE(a.name, "lo");
        }
        EXPECT_TRUE(saw_dummy);
        base::Result<std::string> name = ChoosePhysicalInterface(base::Context::Background(), s);
        EXPECT_TRUE(name);
        if (name) {
          EXPECT_EQ(*name, "v2");  // the lower metric of the two hardware ports
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
      });
  if (code == 77) GTEST_SKIP() << "no network namespace (needs root)";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tolv::network::proxy
