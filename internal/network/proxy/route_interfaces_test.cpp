/*
 * Tests the placement of proxy nodes from text parsing up to the real system probes. The table
 * tests call the pure functions with a fixed set of interfaces, Machine(), and matching fake
 * routes, Routes(). The RouteRig tests put these and a counting DNS lookup into the process-wide
 * slots, and put the old functions back afterwards. The last test runs the system probes against a
 * veth pair in a network namespace and is skipped where none can be made.
 */
#include "internal/network/proxy/route_interfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/netfakes/netfakes.h"
#include "internal/network/proxy/test_util.h"

namespace tolv::network::proxy {
namespace {

using namespace std::chrono_literals;

using test_util::IP;
// Dereferences without a check, so the text must be a valid prefix.
netip::Prefix Pfx(const char* s) { return *netip::ParsePrefix(s); }

// An empty result means that no lookup may be made. The cases cover loopback names, addresses in
// normal and legacy form, text with a port, path or inner space, and ".", which is empty once its
// dot is dropped.
TEST(RouteInterfaces, NormalizeLookupHostname) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Relay-A. ", "relay-a"},
      {"relay-a", "relay-a"},
      {"localhost", ""},
      {"db.localhost", ""},
      {"0x7f.1", ""},
      {"relay-a:443", ""},
      {"[::1]", ""},
      {"10.0.0.1", ""},
      {"2001:db8::1", ""},
      {"a b", ""},
      {"a/b", ""},
      {"", ""},
      {".", ""},
      {"Node.Example.TEST", "node.example.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeLookupHostname(c.in), c.out) << c.in;
}

TEST(RouteInterfaces, ParseLiteralServerIP) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no literal address
  } cases[] = {
      {"192.168.50.10", "192.168.50.10"},
      {" [fd7a:115c:a1e0::5] ", "fd7a:115c:a1e0::5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"fe80::1%eth0", nullptr},
      {"10.1", "10.0.0.1"},
      {"127.0.0.1", nullptr},
      {"0x7f.1", nullptr},
      {"0.0.0.0", nullptr},
      {"::", nullptr},
      {"169.254.1.1", nullptr},
      {"224.0.0.1", nullptr},
      {"ff02::1", nullptr},
      {"node.test", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<netip::IPAddr> ip = ParseLiteralServerIP(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
}

// Close pairs mark the limits of the patterns: br-0a1b2c has a hexadecimal suffix and br-xyz has
// not, and weave must match whole, so weave1 is no match. utun3 is deliberately not virtual, and a
// blank name is not either.
TEST(RouteInterfaces, LocalVirtualNames) {
  struct Case {
    const char* name;
    bool virt;
  } cases[] = {
      {"utun3", false},
      {"vmnet8", true},
      {"VMNET8", true},
      {"bridge0", true},
      {"ap1", true},
      {"en0", false},
      {"vEthernet (WSL)", true},
      {"本地连接* 2", true},
      {"區域連線* 3", true},
      {"Local Area Connection* 11", true},
      {"VirtualBox Host-Only Ethernet Adapter", true},
      {"VMware Network Adapter VMnet1", true},
      {"docker0", true},
      {"br-0a1b2c", true},
      {"br-xyz", false},
      {"veth12ab", true},
      {"weave", true},
      {"weave1", false},
      {"kube-ipvs0", true},
      {"Ethernet 2", false},
      {"tailscale0", false},
      {"  ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalVirtualInterfaceName(c.name), c.virt) << c.name;
}

TEST(RouteInterfaces, CandidateInterfaces) {
  struct Case {
    const char* name;
    std::vector<const char*> prefixes;
    bool candidate;
  } cases[] = {
      {"Ethernet 2", {"192.168.50.2/24"}, true},
      {"Wi-Fi", {"192.168.1.5/24"}, false},  // the uplink
      {"", {"192.168.50.2/24"}, false},
      {"Ethernet 3", {"10.9.9.9/32"}, false},
      {"Ethernet 4", {"203.0.113.5/24"}, false},
      {"Tailscale", {"100.70.1.2/32"}, true},
      {"Meta", {"198.18.0.1/16", "100.70.1.2/32"}, false},
      {"docker0", {"172.17.0.1/16"}, false},
      {"utun3", {"100.70.1.2/32"}, true},
      {"vmnet8", {"100.70.1.2/32"}, true},  // a tailnet address comes before the name
      {"Ethernet 5", {"fd00:1::2/64"}, true},
      {"Ethernet 6", {"fd00:1::2/128"}, false},
      {"Ethernet 7", {"::ffff:10.1.0.2/120"}, true},
  };
  for (const Case& c : cases) {
    std::vector<netip::Prefix> p;
    for (const char* t : c.prefixes) p.push_back(Pfx(t));
    EXPECT_EQ(IsCandidateDNSInterface(c.name, p, "Wi-Fi"), c.candidate) << c.name;
  }
}

// Wi-Fi is the uplink throughout. Ethernet 2 and Ethernet 4 are two separate candidates, needed
// for a name whose addresses disagree; Ethernet 3 has a private address without a subnet; docker0
// is virtual by name.
std::vector<HostInterface> Machine() {
  return {
      {"Wi-Fi", {Pfx("192.168.1.5/24")}},
      {"Ethernet 2", {Pfx("192.168.50.2/24")}},
      {"Tailscale", {Pfx("100.70.1.2/32"), Pfx("fd7a:115c:a1e0::2/128")}},
      {"Ethernet 3", {Pfx("10.9.9.9/32")}},
      {"docker0", {Pfx("172.17.0.1/16")}},
      {"Ethernet 4", {Pfx("10.20.0.2/24")}},
  };
}

RouteSourceFunc Routes() {
  return [](const netip::IPAddr& ip) -> std::optional<netip::IPAddr> {
    std::string t = ip.String();
    if (t == "192.168.50.10" || t == "192.168.50.11") return IP("192.168.50.2");
    if (t == "192.168.1.9") return IP("192.168.1.5");
    if (t.starts_with("100.")) return IP("100.70.1.2");
    if (t.starts_with("fd7a:")) return IP("fd7a:115c:a1e0::2");
    if (t == "10.0.0.5") return IP("10.9.9.9");
    if (t.starts_with("172.17.")) return IP("172.17.0.1");
    if (t.starts_with("10.20.")) return IP("10.20.0.2");
    if (t == "10.66.0.1") return IP("127.0.0.1");
    return std::nullopt;
  };
}

// docker0 is a valid answer here because a literal address is not held to the candidate rule; the
// host test below expects the opposite for the same address.
TEST(RouteInterfaces, SelectNodeRouteInterface) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"192.168.50.10", "Ethernet 2"},
      {"192.168.1.9", ""},  // source on the uplink
      {"100.101.102.103", "Tailscale"},
      {"fd7a:115c:a1e0::5", "Tailscale"},
      {"10.0.0.5", ""},  // owner holds a /32 only
      {"172.17.0.2", "docker0"},
      {"8.8.8.8", ""},  // public: the uplink
      {"10.66.0.1", ""},
      {"10.99.0.1", ""},  // loopback source, none
  };
  for (const Case& c : cases)
    EXPECT_EQ(SelectNodeRouteInterface(IP(c.ip), "Wi-Fi", Machine(), Routes()), c.want) << c.ip;
}

// The answer must hold for all addresses of a name, so one public address or a second interface
// empties it. An empty list is no agreement either.
TEST(RouteInterfaces, SelectHostRouteInterface) {
  struct Case {
    std::vector<const char*> addrs;
    const char* want;
  } cases[] = {
      {{"192.168.50.10", "192.168.50.11"}, "Ethernet 2"},
      {{"192.168.50.10", "10.20.0.9"}, ""},  // two candidate interfaces
      {{"192.168.50.10", "8.8.8.8"}, ""},    // one public address
      {{"172.17.0.2"}, ""},                  // docker0 is no candidate for names
      {{"100.101.102.103"}, "Tailscale"},
      {{"::ffff:192.168.50.10"}, "Ethernet 2"},
      {{"127.0.0.1"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<netip::IPAddr> addrs;
    for (const char* a : c.addrs) addrs.push_back(IP(a));
    EXPECT_EQ(SelectHostRouteInterface(addrs, "Wi-Fi", Machine(), Routes()), c.want)
        << (c.addrs.empty() ? "none" : c.addrs[0]);
  }
}

TEST(RouteInterfaces, NodeDNSConfig) {
  // With no proxy server list, both default nameservers become the resolvers, but only the one
  // with an address as host can bootstrap. Of three policies one remains: "localhost" normalises
  // to nothing and "empty.test" has no servers.
  NodeDNSConfig c =
      NewNodeDNSConfig(true, {}, {"https://9.9.9.9/dns-query", "https://doh.example/dns-query"},
                       {{"Relay-A.", {"https://1.1.1.1/dns-query"}},
                        {"localhost", {"https://1.1.1.1/dns-query"}},
                        {"empty.test", {}}});
  EXPECT_TRUE(c.ipv6);
  EXPECT_EQ(c.default_resolvers, (std::vector<std::string>{"https://9.9.9.9/dns-query",
                                                           "https://doh.example/dns-query"}));
  EXPECT_EQ(c.bootstrap_resolvers, std::vector<std::string>{"https://9.9.9.9/dns-query"});
  ASSERT_EQ(c.policies.size(), 1u);
  EXPECT_EQ(c.policies.begin()->first, "relay-a");

  // doh.example would itself need a lookup, so no given server can bootstrap and the built-in list
  // steps in. The expected 4 must follow the length of kBuiltinNodeResolvers.
  NodeDNSConfig none = NewNodeDNSConfig(false, {}, {"https://doh.example/dns-query"}, {});
  EXPECT_EQ(none.bootstrap_resolvers.size(), 4u);  // the built-in list

  // Without a dns mapping only the ipv6 flag is read.
  yaml::Value doc = yaml::Value::EmptyMapping();
  doc.set("ipv6", true);
  EXPECT_TRUE(ExtractNodeDNSConfigFromMap(doc).default_resolvers.empty());
  EXPECT_TRUE(ExtractNodeDNSConfigFromMap(doc).ipv6);
  yaml::Value dns = yaml::Value::EmptyMapping();
  // A plain string is given here on purpose: it must be read like a list of one.
  dns.set("proxy-server-nameserver", "https://1.1.1.1/dns-query");
  yaml::Value defaults = yaml::Value::EmptySequence();
  defaults.push_back("https://8.8.8.8/dns-query");
  // A number among the nameservers must be skipped without spoiling the rest of the list.
  defaults.push_back(5);
  dns.set("default-nameserver", defaults);
  yaml::Value policy = yaml::Value::EmptyMapping();
  policy.set("Node.Test", "https://9.9.9.9/dns-query");
  dns.set("proxy-server-nameserver-policy", policy);
  doc.set("dns", dns);
  NodeDNSConfig e = ExtractNodeDNSConfigFromMap(doc);
  EXPECT_EQ(e.default_resolvers, std::vector<std::string>{"https://1.1.1.1/dns-query"});
  EXPECT_EQ(e.bootstrap_resolvers, std::vector<std::string>{"https://8.8.8.8/dns-query"});
  EXPECT_EQ(e.policies.at("node.test"), std::vector<std::string>{"https://9.9.9.9/dns-query"});
}

// The slots of the system probes and of the cache's lookup for one test.
class RouteRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function reads ifaces_ when it is called, so a test can change that member before its
    // resolver is made.
    old_ifaces_ = SetHostInterfacesFunc(
        [this]() -> base::Result<std::vector<HostInterface>> { return ifaces_; });
    old_routes_ = SetRouteSourceFunc(Routes());
    old_lookup_ = ServerDNS().SetLookup(
        [this](const std::string& host, const std::vector<std::string>&,
               const std::vector<std::string>&, bool) -> base::Result<std::vector<netip::IPAddr>> {
          // Keeps the highest number of lookups running at once. A failed exchange loads the
          // current maximum into seen, and the loop ends when this count is no longer above it or
          // has been stored.
          int now = ++in_flight_;
          int seen = max_in_flight_.load();
          while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
          }
          ++lookups_;
          // Holds every lookup open long enough for the workers to overlap; with instant answers
          // the maximum in the prefetch test might stay below 4.
          std::this_thread::sleep_for(20ms);
          --in_flight_;
          // The start of the host name selects the answer: "fail" an error, "lan" an address
          // behind Ethernet 2, anything else a public address.
          if (host.starts_with("fail")) return base::Fail("timeout");
          if (host.starts_with("lan")) return std::vector<netip::IPAddr>{IP("192.168.50.10")};
          return std::vector<netip::IPAddr>{IP("8.8.8.8")};
        });
    // Fresh, unique names per test keep the process-wide cache out of the way.
    static std::atomic<int> run{0};
    tag_ = std::to_string(++run);
  }
  // The installed lambdas capture this fixture, so they must leave the process-wide slots before
  // it is destroyed.
  void TearDown() override {
    SetHostInterfacesFunc(old_ifaces_);
    SetRouteSourceFunc(old_routes_);
    ServerDNS().SetLookup(old_lookup_);
  }
  // The tag goes behind the base, as in "lan-3.test", so that the lookup can still choose its
  // answer by the start of the name.
  std::string Name(const std::string& base) { return base + "-" + tag_ + ".test"; }

  std::vector<HostInterface> ifaces_ = Machine();
  NodeDNSConfig dns_ = NewNodeDNSConfig(false, {"https://1.1.1.1/dns-query"}, {}, {});
  std::atomic<int> lookups_{0}, in_flight_{0}, max_in_flight_{0};
  std::string tag_;

 private:
  HostInterfacesFunc old_ifaces_;
  RouteSourceFunc old_routes_;
  ServerDNSCache::LookupFunc old_lookup_;
};

TEST_F(RouteRig, ResolveNodeInterface) {
  std::unique_ptr<NodeInterfaceResolver> slot;
  NodeInterface r = ResolveNodeInterface("192.168.50.10", "", "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(r.name, "Ethernet 2");
  EXPECT_FALSE(r.unknown);
  // A dialer proxy leaves the name empty even for an address that was placed just before.
  EXPECT_EQ(ResolveNodeInterface("192.168.50.10", " relay ", "Wi-Fi", slot, false, dns_).name, "");
  EXPECT_EQ(ResolveNodeInterface("[fd7a:115c:a1e0::5]", "", "Wi-Fi", slot, false, dns_).name,
            "Tailscale");
  r = ResolveNodeInterface(Name("lan"), "", "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(r.name, "Ethernet 2");
  // A failed lookup sets unknown; the public name below resolves properly and has an empty name
  // with unknown false.
  r = ResolveNodeInterface(Name("fail"), "", "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(r.name, "");
  EXPECT_TRUE(r.unknown);
  r = ResolveNodeInterface(Name("public"), "", "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(r.name, "");
  EXPECT_FALSE(r.unknown);
  // None of the following texts may reach the lookup, so the count must stand still.
  int before = lookups_;
  for (const char* s : {"localhost", "db.localhost", "0x7f.1", "relay-a:443"})
    EXPECT_EQ(ResolveNodeInterface(s, "", "Wi-Fi", slot, false, dns_).name, "") << s;
  EXPECT_EQ(lookups_, before);
  // Answers are kept for the rest of the call.
  ResolveNodeInterface(Name("lan"), "", "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(lookups_, before);
}

TEST_F(RouteRig, NoResolversOrNoCandidateMeansNoLookup) {
  std::unique_ptr<NodeInterfaceResolver> slot;
  // A default configuration has no resolvers, so the call ends before it makes a resolver or a
  // lookup.
  NodeDNSConfig none;
  NodeInterface r = ResolveNodeInterface(Name("lan"), "", "Wi-Fi", slot, false, none);
  EXPECT_EQ(r.name, "");
  EXPECT_FALSE(r.unknown);
  // Uplink and docker0 leave no candidate interface, which alone must prevent the lookup although
  // dns_ has a resolver. The change takes effect because the snapshot is taken when slot2 is
  // filled.
  ifaces_ = {{"Wi-Fi", {Pfx("192.168.1.5/24")}}, {"docker0", {Pfx("172.17.0.1/16")}}};
  std::unique_ptr<NodeInterfaceResolver> slot2;
  r = ResolveNodeInterface(Name("lan"), "", "Wi-Fi", slot2, false, dns_);
  EXPECT_FALSE(r.unknown);
  EXPECT_EQ(lookups_, 0);
  // Literal addresses still get theirs.
  EXPECT_EQ(ResolveNodeInterface("172.17.0.2", "", "Wi-Fi", slot2, false, dns_).name, "docker0");
}

TEST_F(RouteRig, FailedInterfaceListPlacesNothing) {
  // Replaces the function from SetUp. The value returned can be dropped, since old_ifaces_ still
  // holds the one that TearDown restores.
  SetHostInterfacesFunc(
      []() -> base::Result<std::vector<HostInterface>> { return base::Fail("no list"); });
  std::unique_ptr<NodeInterfaceResolver> slot;
  EXPECT_EQ(ResolveNodeInterface("192.168.50.10", "", "Wi-Fi", slot, false, dns_).name, "");
}

TEST_F(RouteRig, Prefetch) {
  std::unique_ptr<NodeInterfaceResolver> slot;
  // The literal address and localhost are filtered out, which leaves one name, too few to start
  // workers.
  PrefetchNodeHosts({Name("one"), "10.0.0.5", "localhost"}, "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(lookups_, 0);
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(Name("lan" + std::to_string(i)));
  // The repeat must not cause a tenth lookup.
  nine.push_back(nine[0]);  // a repeat
  PrefetchNodeHosts(nine, "Wi-Fi", slot, false, dns_);
  EXPECT_EQ(lookups_, 9);
  // Nine names keep four workers busy and the sleep makes them overlap, so the limit is both
  // reached and kept.
  EXPECT_EQ(max_in_flight_, 4);
  // The answers are the call's now.
  EXPECT_EQ(ResolveNodeInterface(nine[3], "", "Wi-Fi", slot, false, dns_).name, "Ethernet 2");
  EXPECT_EQ(lookups_, 9);
}

// The uplink and docker0 are present but are no candidates, and a name outside the snapshot is
// none either.
TEST_F(RouteRig, ActiveCandidates) {
  std::unique_ptr<NodeInterfaceResolver> slot;
  NodeInterfaceResolver& r = InitNodeInterfaceResolver("Wi-Fi", slot, dns_);
  EXPECT_TRUE(r.HasCandidateNIC());
  EXPECT_TRUE(r.HasActiveCandidateInterface("Ethernet 2"));
  EXPECT_FALSE(r.HasActiveCandidateInterface("Wi-Fi"));
  EXPECT_FALSE(r.HasActiveCandidateInterface("docker0"));
  EXPECT_FALSE(r.HasActiveCandidateInterface("missing"));
  // A filled slot wins over the arguments: another uplink and an empty configuration still give
  // the same resolver.
  EXPECT_EQ(&InitNodeInterfaceResolver("Other", slot, {}), &r);
}

// The real probes inside a namespace: a veth pair whose one end holds a
// private network and a tailnet address.
TEST(RouteInterfacesSystem, InANamespace) {
  int code = netfakes::RunInNetNamespace(
      {"ip link add v0 type veth peer name v1", "ip addr add 10.77.0.1/24 dev v0",
       "ip addr add 100.100.1.2/32 dev v0", "ip link set v0 up", "ip link set v1 up",
       "ip route add 100.64.0.0/10 dev v0 src 100.100.1.2"},
      [] {
        // EXPECT is used throughout because this lambda returns an int, and a fatal ASSERT needs a
        // function returning void.
        base::Result<std::vector<HostInterface>> list = SystemHostInterfaces();
        EXPECT_TRUE(list);
        const HostInterface* v0 = nullptr;
        for (const HostInterface& h : *list) {
          EXPECT_NE(h.name, "lo");
          if (h.name == "v0") v0 = &h;
        }
        EXPECT_TRUE(v0);
        // A failed EXPECT does not stop the lambda, so the pointer is tested before use.
        if (v0) {
          bool lan = false, tail = false;
          for (const netip::Prefix& p : v0->prefixes) {
            if (p.addr.String() == "10.77.0.1" && p.bits == 24) lan = true;
            if (p.addr.String() == "100.100.1.2" && p.bits == 32) tail = true;
          }
          EXPECT_TRUE(lan && tail);
        }
        std::optional<netip::IPAddr> src = SystemRouteSourceIP(IP("10.77.0.9"));
        EXPECT_TRUE(src && src->String() == "10.77.0.1");
        src = SystemRouteSourceIP(IP("100.101.1.1"));
        EXPECT_TRUE(src && src->String() == "100.100.1.2");
        EXPECT_FALSE(SystemRouteSourceIP(IP("8.8.8.8")));  // no route out
        std::unique_ptr<NodeInterfaceResolver> slot;
        // An empty configuration is enough here, as literal addresses consult no DNS server.
        NodeDNSConfig dns;
        EXPECT_EQ(ResolveNodeInterface("10.77.0.9", "", "eth9", slot, false, dns).name, "v0");
        EXPECT_EQ(ResolveNodeInterface("100.101.1.1", "", "eth9", slot, false, dns).name, "v0");
        // The slot still holds the resolver made with eth9, but the selection uses the uplink
        // passed in this call, so v0 is now refused as the uplink.
        EXPECT_EQ(ResolveNodeInterface("10.77.0.9", "", "v0", slot, false, dns).name, "");
        // Failures are reported to the caller through this return value, which the check at the
        // end expects to be 0.
        return ::testing::Test::HasFailure() ? 1 : 0;
      });
  // 77 is the result that stands for a namespace that could not be made, and it skips the test
  // instead of failing it.
  if (code == 77) GTEST_SKIP() << "no network namespace (needs root)";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tolv::network::proxy
