#include "internal/vm/network/client/usernet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/vm/config/doradize/config.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/vm/network/config.h"
#include "internal/foundation/web/server.h"

namespace tolv::vm::network::usernet {
namespace {

using namespace std::chrono_literals;

// A control socket whose routes answer what the test sets, and that keeps
// each request it saw.
class FakeControl {
 public:
  FakeControl() {
    dir_ = std::filesystem::temp_directory_path() / ("usernet-client-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path = dir_ + "/default_ep.sock";
    web::ServerOptions opts;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) {
      std::string body = web::ReadAll(r.body).value_or("");
      std::pair<int, std::string> answer{404, "404 page not found\n"};
      {
        std::lock_guard lock(mu);
        seen.push_back(r.method + " " + r.target + (body.empty() ? "" : " " + body));
        if (auto it = routes.find(r.path); it != routes.end()) answer = it->second;
      }
      w.WriteHeader(answer.first);
      (void)w.Write(answer.second);
    };
    server = std::move(*web::Server::ListenUnix(path, std::move(opts)));
    (void)server->Start();
  }
  ~FakeControl() {
    server->Close();
    server.reset();
    std::filesystem::remove_all(dir_);
  }
  void Route(std::string path, int status, std::string body) {
    std::lock_guard lock(mu);
    routes[std::move(path)] = {status, std::move(body)};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::string path;
  std::unique_ptr<web::Server> server;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> routes;
  std::vector<std::string> seen;

 private:
  static inline int counter_ = 0;
  std::string dir_;
};

std::unique_ptr<Client> ClientOf(FakeControl& fake) {
  auto c = Client::Create(fake.path, *netip::ParseIP("192.168.5.0"));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

constexpr std::string_view kLeases = R"({"192.168.5.15":"52:55:55:12:34:56","192.168.5.2":"5a:94:ef:e4:0c:dd"})";

TEST(ControlClient, OperationsUseTheirRoutesAndReportFailures) {
  FakeControl fake;
  auto http = *config::httpclientutil::NewHTTPClientWithSocketPath(fake.path);
  network::client::Client c(http, "http://vuvu");

  fake.Route("/services/forwarder/all", 200, R"([{"local":"127.0.0.1:2222","remote":"192.168.5.15:22","protocol":"tcp"}])" "\n");
  auto list = c.List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].remote, "192.168.5.15:22");
  fake.Route("/services/forwarder/all", 404, "404 page not found\n");
  EXPECT_EQ(c.List().error().message(), "unexpected status: 404");

  fake.Route("/services/forwarder/expose", 500, "proxy already running\n");
  EXPECT_EQ(c.Expose({"127.0.0.1:2222", "192.168.5.15:22", "tcp"}).message(), "proxy already running");
  fake.Route("/services/forwarder/unexpose", 200, "");
  EXPECT_FALSE(c.Unexpose({"127.0.0.1:2222", "tcp"}));

  fake.Route("/services/dns/all", 200, "null\n");
  EXPECT_TRUE(c.ListDNS()->empty());
  fake.Route("/services/dns/add", 200, "");
  EXPECT_FALSE(c.AddDNS({"internal.", std::nullopt, ""}));
  fake.Route("/services/dhcp/leases", 200, std::string(kLeases) + "\n");
  EXPECT_EQ(c.ListDHCPLeases()->at("192.168.5.15"), "52:55:55:12:34:56");

  EXPECT_EQ(fake.Seen(), (std::vector<std::string>{
                             "GET /services/forwarder/all",
                             "GET /services/forwarder/all",
                             R"(POST /services/forwarder/expose {"local":"127.0.0.1:2222","remote":"192.168.5.15:22","protocol":"tcp"})",
                             R"(POST /services/forwarder/unexpose {"local":"127.0.0.1:2222","protocol":"tcp"})",
                             "GET /services/dns/all",
                             R"(POST /services/dns/add {"Name":"internal.","Records":null,"DefaultIP":""})",
                             "GET /services/dhcp/leases",
                         }));
}

TEST(NetworkClient, ConfigureDriverForwardsSSHAndPublishesTheNames) {
  FakeControl fake;
  fake.Route("/services/dhcp/leases", 200, std::string(kLeases) + "\n");
  fake.Route("/services/forwarder/expose", 200, "");
  fake.Route("/services/dns/add", 200, "");
  auto client = ClientOf(fake);
  config::doradize::Instance instance;
  instance.hostname = "vuvu-x";
  instance.config = std::make_shared<config::doradize::ZeviZEZI>();
  instance.config->guest_identity.emplace();
  instance.config->guest_identity->mac_address = "52:55:55:12:34:56";

  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(client->ConfigureDriver(base::Context::Background(), instance, 41022));
  auto took = std::chrono::steady_clock::now() - start;
  // The lease is there at the first poll, half a second in.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(fake.Seen(), (std::vector<std::string>{
                             "GET /services/dhcp/leases",
                             R"(POST /services/forwarder/expose {"local":"127.0.0.1:41022","remote":"192.168.5.15:22","protocol":"tcp"})",
                             R"(POST /services/dns/add {"Name":"internal.","Records":[{"Name":"host.vuvu","IP":"192.168.5.2"},{"Name":"vuvu-x","IP":"192.168.5.15"}],"DefaultIP":""})",
                         }));
  // The names went into the instance's own table.
  EXPECT_EQ(instance.config->host_resolver.hosts,
            (std::map<std::string, std::string>{{"host.vuvu.internal", "192.168.5.2"}, {"vuvu-x.internal", "192.168.5.15"}}));

  // Without an SSH port nothing is forwarded; the zones still go.
  {
    std::lock_guard lock(fake.mu);
    fake.seen.clear();
  }
  ASSERT_FALSE(client->ConfigureDriver(base::Context::Background(), instance, 0));
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].starts_with("POST /services/dns/add")) << seen[1];
}

TEST(NetworkClient, ResolveFailsAtOnceWithANonPositiveTimeAndMatchesCase) {
  FakeControl fake;
  fake.Route("/services/dhcp/leases", 200, std::string(kLeases) + "\n");
  auto client = ClientOf(fake);
  ::setenv("VUVU_USERNET_RESOLVE_IP_ADDRESS_TIMEOUT", "0", 1);
  auto start = std::chrono::steady_clock::now();
  auto r = client->ResolveIPAddress(base::Context::Background(), "52:55:55:12:34:56");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "usernet unable to resolve IP for SSH forwarding");
  ::setenv("VUVU_USERNET_RESOLVE_IP_ADDRESS_TIMEOUT", "-3", 1);
  EXPECT_FALSE(client->ResolveIPAddress(base::Context::Background(), "52:55:55:12:34:56"));
  ::unsetenv("VUVU_USERNET_RESOLVE_IP_ADDRESS_TIMEOUT");

  // Upper case never matches; the caller's context ends the search.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1200ms);
  auto upper = client->ResolveIPAddress(ctx, "52:55:55:12:34:5A");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "usernet unable to resolve IP for SSH forwarding");
  EXPECT_GE(fake.Seen().size(), 2u);

  // A failing lease query is returned at once.
  fake.Route("/services/dhcp/leases", 500, "broken\n");
  auto failed = client->ResolveIPAddress(base::Context::Background(), "52:55:55:12:34:56");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message(), "usernet unable to resolve IP for SSH forwarding");
}

TEST(NetworkClient, WaitOpeningSSHPortAsksTheWaitRoute) {
  FakeControl fake;
  fake.Route("/services/dhcp/leases", 200, std::string(kLeases) + "\n");
  fake.Route("/extension/wait_port", 200, "");
  auto client = ClientOf(fake);
  config::doradize::Instance instance;
  instance.config = std::make_shared<config::doradize::ZeviZEZI>();
  instance.config->guest_identity.emplace();
  instance.config->guest_identity->mac_address = "52:55:55:12:34:56";
  EXPECT_FALSE(client->WaitOpeningSSHPort(base::Context::Background(), instance));
  EXPECT_EQ(fake.Seen().back(), "GET /extension/wait_port?ip=192.168.5.15&port=22&timeout=599");
  fake.Route("/extension/wait_port", 204, "");
  EXPECT_EQ(client->WaitOpeningSSHPort(base::Context::Background(), instance).message(), "failed to wait for SSH port");
  fake.Route("/services/forwarder/unexpose", 500, "proxy not found\n");
  EXPECT_EQ(client->UnExposeSSH(41022).message(), "proxy not found");
  EXPECT_EQ(fake.Seen().back(), R"(POST /services/forwarder/unexpose {"local":"127.0.0.1:41022","protocol":"tcp"})");
}

TEST(HostTables, ZonesAndAliases) {
  std::map<std::string, std::string> hosts = {
      {"myhost", "10.0.0.1"},          {"alpha.lan", "beta.lan"},   {"beta.lan", "10.0.0.2"},
      {"gone.lan", "nowhere.lan"},     {"loop.lan", "loop2.lan"},   {"loop2.lan", "loop.lan"},
      {".lan", "10.0.0.9"},            {"six.lan", "2001:db8::1"},
  };
  auto zones = ExtractZones(hosts);
  std::map<std::string, ZoneJSON> by_name;
  for (auto& z : zones) by_name[z.Name] = z;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["myhost"].DefaultIP, "10.0.0.1");
  EXPECT_FALSE(by_name["myhost"].Records);
  const ZoneJSON& lan = by_name["lan."];
  EXPECT_EQ(lan.DefaultIP, "10.0.0.9");
  std::map<std::string, std::string> records;
  for (const auto& r : *lan.Records) records[r.Name] = r.IP;
  EXPECT_EQ(records, (std::map<std::string, std::string>{{"alpha", "10.0.0.2"},
                                                         {"beta", "10.0.0.2"},
                                                         {"gone", ""},
                                                         {"loop", ""},
                                                         {"loop2", ""},
                                                         {"six", "2001:db8::1"}}));
  EXPECT_EQ(HostIP(hosts, "alpha.lan")->String(), "10.0.0.2");
  EXPECT_FALSE(HostIP(hosts, "loop.lan"));
  EXPECT_FALSE(HostIP(hosts, "absent"));
  EXPECT_FALSE(HostIP({{"empty", ""}}, "empty"));
}

TEST(HostTables, GatewayOfASubnet) {
  EXPECT_EQ(network::GatewayIP(*netip::ParseIP("192.168.5.0")), "192.168.5.2");
  EXPECT_EQ(network::GatewayIP(*netip::ParseIP("10.0.0.255")), "10.0.1.1");
  EXPECT_EQ(network::GatewayIP(*netip::ParseIP("192.168.5.7")), "192.168.5.9");
}

TEST(Netmask, PrefixFromAMask) {
  struct Case {
    std::optional<std::string> base;
    std::string mask;
    std::string prefix;  // the network, or the error
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.104.1", "255.255.255.0", "192.168.104.0/24"},
           {"192.168.104.1", "::ffff:255.255.0.0", "192.168.0.0/16"},
           {"192.168.104.1", "255.0.255.0", "0.0.0.0/0"},
           {"192.168.104.1", "2001:db8::", "0.0.0.0/0"},
           {std::nullopt, "255.255.255.0", "invalid CIDR address: <nil>/24"},
       }) {
    auto mask = *netip::ParseIP(c.mask, false);
    std::optional<netip::IPAddr> base;
    if (c.base) base = *netip::ParseIP(*c.base);
    auto r = NetmaskToCidr(base, mask);
    std::string got = r ? r->second.addr.String() + "/" + std::to_string(r->second.bits) : r.error().message();
    EXPECT_EQ(got, c.prefix) << c.mask;
    if (r) EXPECT_EQ(r->first.String(), *c.base);
  }
}

TEST(Netmask, SubnetOfTheDefaultNetworksFile) {
  std::string home = std::filesystem::temp_directory_path() / ("usernet-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  ::setenv("VUVU_HOME", home.c_str(), 1);
  auto subnet = Subnet("user-v2");
  if (!subnet) GTEST_SKIP() << "networks.yaml cannot be made here: " << subnet.error().message();
  EXPECT_EQ(subnet->String(), "192.168.104.0");
  EXPECT_FALSE(Subnet("no-such-network"));
  EXPECT_EQ(NewClientByName("no-such-network"), nullptr);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tolv::vm::network::usernet
