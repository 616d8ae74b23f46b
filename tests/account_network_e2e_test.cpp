// An account's network end to end: the link's SSH session into the stand-in
// guest (its own PID, mount and network namespaces, so the account's
// namespace and files are made inside it and never on this machine), the
// setup script and the relay sent as text, the reverse forward to the link's
// loopback bridge, and the fake gate controller's account-node socket behind
// it. A command routed for the account reaches the node socket for its TCP
// and its names, and ends up without a network once the link is stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/network/accountnet/links.h"
#include "internal/network/accountnet/routing.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/network/gate/client.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/guest_place.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAccount[] = "0a1b2c3d4e5f60718293a4b5";
constexpr char kNode[] = "99aa88bb77cc66dd55ee44ff";

// Whether this machine's kernel makes dummy network interfaces.
bool KernelHasDummyLinks() {
  proc::Command cmd;
  cmd.name = "unshare";
  cmd.args = {"-n", "ip", "link", "add", "probe0", "type", "dummy"};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto out = proc::Run(ctx, std::move(cmd));
  cancel();
  return out.has_value();
}

class AccountNetworkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-acctnet-e2e");
    if (!guest_.error().empty()) return;
    // The guest browser controller's file (its group owns the route folder)
    // and the guest environment file that a routed command gets its own
    // copy of, with the node's time zone.
    std::string prepare =
        "set -e; mkdir -p /etc/workbench; : > /etc/workbench/browser-control.json\n"
        "printf 'LANG=C.UTF-8\\nTZ=UTC\\n' > /etc/workbench/environment\n";
    // The guest's kernel is this machine's: without dummy interfaces the
    // setup's one dummy becomes a bridge without ports (see the ip there).
    if (!KernelHasDummyLinks())
      prepare += "install -D -m 0755 " + base::ShellQuote(TOLV_IP_WITHOUT_DUMMY) +
                 " /usr/local/sbin/ip\n";
    auto o = guest_.Run(prepare + "echo ok\n");
    if (o.out != "ok\n") prepare_error_ = "cannot prepare the guest: " + o.err;
  }
  static void TearDownTestSuite() { guest_.Down(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    ASSERT_EQ(prepare_error_, "");
    gate_ = std::make_unique<testing::FakeGate>(guest_.instance());
    ASSERT_TRUE(gate_->ok());
    place_ = std::make_unique<e2e::FixedGuestPlace>(guest_.instance(), "vuvu-standin");
    link_ = std::make_unique<guest::guestlink::Link>(*place_, "");
  }
  void TearDown() override {
    nets_.reset();
    gate_.reset();
  }

  // The links' core; on a managed host the work user is the guest's tolv.
  network::accountnet::Core LinkCore() {
    network::accountnet::Core c;
    guest::guestlink::Link* link = link_.get();
    const std::string instance = guest_.instance();
    c.lifetime = [] { return base::Context::Background(); };
    c.container_configured = [] { return false; };
    c.managed_host = [this] { return managed_; };
    c.work_identity = [] { return std::pair<std::string, std::string>("tolv", "/home/tolv"); };
    c.ssh_target = [] { return base::Result<std::string>(std::string("vuvu-standin")); };
    c.ssh_command_with_forwarding =
        [this, link](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      ++ssh_sessions_;
      return link->SSH(true, args);
    };
    c.guest = [link](const base::Context& ctx, const std::string& script) {
      return link->Run(ctx, script);
    };
    c.open_gate = [instance]() -> base::Error {
      auto client = network::gate::OpenGateClient(instance);
      return client ? base::Error() : client.error();
    };
    c.prepare_account_node = [instance](const base::Context& ctx, std::string_view node) {
      auto client = network::gate::OpenGateClient(instance);
      if (!client) return std::pair<std::string, base::Error>("", client.error());
      return client->PrepareAccountNode(ctx, node);
    };
    // The proxy store's node checks have tests of their own: the node is
    // taken as a valid exit here.
    c.load_store = [] { return base::Error(); };
    c.node_endpoint = [](std::string_view) { return base::Error(); };
    c.warn = [this](const std::string& m) {
      std::lock_guard lock(mu_);
      warnings_.push_back(m);
    };
    return c;
  }

  network::accountnet::AccountNetworks& Nets() {
    if (!nets_) nets_ = std::make_unique<network::accountnet::AccountNetworks>(LinkCore());
    return *nets_;
  }

  // A guest script as root; its output, or the failure.
  e2e::GuestOutcome InGuest(const std::string& script) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto out = link_->Run(ctx, script);
    cancel();
    e2e::GuestOutcome o;
    if (out) {
      o.code = 0;
      o.out = *out;
    } else {
      o.err = out.error().message();
    }
    return o;
  }

  std::string Warnings() {
    std::lock_guard lock(mu_);
    return base::JoinStrings(warnings_, "\n");
  }

  static e2e::SharedStandinGuest guest_;
  static std::string prepare_error_;
  std::unique_ptr<testing::FakeGate> gate_;
  std::unique_ptr<e2e::FixedGuestPlace> place_;
  std::unique_ptr<guest::guestlink::Link> link_;
  std::unique_ptr<network::accountnet::AccountNetworks> nets_;
  std::atomic<int> ssh_sessions_{0};
  bool managed_ = false;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

e2e::SharedStandinGuest AccountNetworkE2E::guest_;
std::string AccountNetworkE2E::prepare_error_;

// What a routed command does inside the account's network: a TCP
// connection to a public documentation address, a name looked up, and its
// time zone.
constexpr char kRoutedCommand[] =
    "python3 -c '\n"
    "import socket\n"
    "s = socket.create_connection((\"203.0.113.5\", 443), timeout=20)\n"
    "s.sendall(b\"through the node\"); s.shutdown(socket.SHUT_WR)\n"
    "data = b\"\"\n"
    "while True:\n"
    "    c = s.recv(100)\n"
    "    if not c: break\n"
    "    data += c\n"
    "print(\"echo=\" + data.decode())\n"
    "'\n"
    "echo \"name=$(getent ahostsv4 example.test | head -n 1 | cut -d\" \" -f1)\"\n"
    "echo \"tz=$TZ\"\n"
    "echo \"file=$(grep ^TZ= /etc/workbench/environment)\"\n"
    "echo \"browser=$BROWSER\"\n"
    "echo \"no_new_privs=$(grep ^NoNewPrivs: /proc/self/status | cut -f2)\"\n";

TEST_F(AccountNetworkE2E, RoutedCommandLeavesOnlyThroughTheNodeUntilTheLinkStops) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  base::Error up = Nets().EnsureAccountNetwork(ctx, kAccount, kNode);
  ASSERT_FALSE(up) << up.message() << "\n" << Warnings();
  const int relay = Nets().LinkPid(kAccount);
  EXPECT_GT(relay, 0);
  EXPECT_EQ(ssh_sessions_, 1);
  // The same node again: the live link, without another SSH session.
  EXPECT_FALSE(Nets().EnsureAccountNetwork(ctx, kAccount, kNode));
  EXPECT_EQ(ssh_sessions_, 1);
  EXPECT_EQ(Nets().LinkPid(kAccount), relay);

  // The namespace and its files are the guest's; this machine has none.
  const std::string ns = std::string("net-") + kAccount;
  struct stat st {};
  EXPECT_NE(::stat(("/run/netns/" + ns).c_str(), &st), 0);
  EXPECT_NE(::stat(("/etc/netns/" + ns).c_str(), &st), 0);
  EXPECT_NE(::stat((std::string("/run/account-routes/") + kAccount).c_str(), &st), 0);
  auto files = InGuest("test -e /run/netns/" + ns + " && stat -c %a /run/account-routes/" +
                       kAccount + " /usr/local/lib/account-routes/" + kAccount + "/open");
  EXPECT_EQ(files.out, "2750\n755\n") << files.err;

  network::accountnet::RoutingCore rc;
  rc.managed_host = [] { return false; };
  rc.region_zone = [](std::string_view node) {
    return node == kNode ? std::string("Asia/Tokyo") : std::string();
  };
  network::accountnet::Routing routing(Nets(), rc);
  accounts::claudeaccounts::ClaudeAccount account;
  account.id = kAccount;
  account.proxy_node_id = kNode;
  auto routed = routing.RouteSelected(ctx, kRoutedCommand, account);
  ASSERT_TRUE(routed) << routed.error().message();
  auto ran = InGuest(*routed);
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::string opener = std::string("/usr/local/lib/account-routes/") + kAccount + "/open";
  EXPECT_EQ(ran.out, "echo=through the node\nname=203.0.113.7\ntz=Asia/Tokyo\nfile=TZ=Asia/Tokyo\n"
                     "browser=" + opener + "\nno_new_privs=1\n");
  // Neither the command nor the relay may gain privileges: the login user's
  // sudo is no way out of the namespace.
  auto relay_status = InGuest("grep ^NoNewPrivs: /proc/" + std::to_string(relay) + "/status");
  EXPECT_EQ(relay_status.out, "NoNewPrivs:\t1\n") << relay_status.err;
  // The guest's own environment file is unchanged outside the command.
  EXPECT_EQ(guest_.Read("/etc/workbench/environment"), "LANG=C.UTF-8\nTZ=UTC\n");

  // The node socket saw the connection's target and the name's query, each
  // without the link's token.
  bool connect_seen = false, dns_seen = false;
  for (const json& r : gate_->NodeRequests()) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r.value("node", ""), kNode);
    for (const json& h : r.value("headers", json::array()))
      EXPECT_NE(base::AsciiLower(h.get<std::string>()), "proxy-authorization");
    if (r.value("method", "") == "CONNECT") {
      EXPECT_EQ(r.value("path", ""), "203.0.113.5:443");
      connect_seen = true;
    }
    if (r.value("method", "") == "POST" && r.value("path", "") == "/dns" &&
        r.value("body", "").find("076578616d706c650474657374") != std::string::npos)
      dns_seen = true;
  }
  EXPECT_TRUE(connect_seen);
  EXPECT_TRUE(dns_seen);

  // Only the relay is inside: idle. Another process inside: busy.
  EXPECT_FALSE(Nets().CheckAccountNetworkIdle(ctx, kAccount, "unknown", "busy"));
  auto sleeper = InGuest("ip netns exec " + ns + " setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(sleeper.code, 0) << sleeper.err;
  base::Error busy = Nets().CheckAccountNetworkIdle(ctx, kAccount, "unknown", "busy");
  EXPECT_EQ(busy.message(), "busy");
  (void)InGuest("kill " + std::string(base::TrimSpace(sleeper.out)));

  // Stopped: the relay ends and the namespace stays, without a network.
  Nets().StopAccountNetworkLink(kAccount);
  EXPECT_EQ(Nets().LinkPid(kAccount), 0);
  std::string pids = "?";
  for (int i = 0; i < 200 && !pids.empty(); ++i) {
    auto o = InGuest("ip netns pids " + ns);
    pids = o.code == 0 ? std::string(base::TrimSpace(o.out)) : "?";
    if (!pids.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pids, "") << "the relay is still inside its namespace";
  auto after = InGuest(
      "test -e /run/netns/" + ns + " && ip netns exec " + ns + " python3 -c '\n"
      "import socket\n"
      "try:\n"
      "    socket.create_connection((\"203.0.113.5\", 443), timeout=5); print(\"connected\")\n"
      "except OSError as e:\n"
      "    print(\"refused\" if isinstance(e, ConnectionRefusedError) else type(e).__name__)\n"
      "'");
  EXPECT_EQ(after.out, "refused\n") << after.err;
  cancel();
}

TEST_F(AccountNetworkE2E, AnotherNodeReplacesTheLinkAndItsSession) {
  constexpr char kMovingAccount[] = "c0ffee00c0ffee00c0ffee00";
  constexpr char kOtherNode[] = "0f1e2d3c4b5a69788796a5b4";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  ASSERT_FALSE(Nets().EnsureAccountNetwork(ctx, kMovingAccount, kNode)) << Warnings();
  const int first = Nets().LinkPid(kMovingAccount);
  // The other node: the old session ends before the new one starts, whose
  // setup finds the namespace made.
  base::Error moved = Nets().EnsureAccountNetwork(ctx, kMovingAccount, kOtherNode);
  ASSERT_FALSE(moved) << moved.message() << "\n" << Warnings();
  const int second = Nets().LinkPid(kMovingAccount);
  EXPECT_EQ(ssh_sessions_, 2);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // The old relay ends once the guest sees its session's end.
  auto gone = InGuest("for i in $(seq 200); do kill -0 " + std::to_string(first) +
                      " 2>/dev/null || { echo gone; exit 0; }; sleep 0.05; done");
  EXPECT_EQ(gone.out, "gone\n");
  // The old session's watcher has ended and left the new entry.
  EXPECT_EQ(Nets().LinkPid(kMovingAccount), second);

  network::accountnet::RoutingCore rc;
  rc.managed_host = [] { return false; };
  network::accountnet::Routing routing(Nets(), rc);
  accounts::claudeaccounts::ClaudeAccount account;
  account.id = kMovingAccount;
  account.proxy_node_id = kOtherNode;
  auto routed = routing.RouteSelected(
      ctx,
      "python3 -c 'import socket; s = socket.create_connection((\"198.51.100.9\", 8443), "
      "timeout=20); s.sendall(b\"moved\"); print(s.recv(5).decode())'",
      account);
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(InGuest(*routed).out, "moved\n");
  std::vector<std::string> nodes;
  for (const json& r : gate_->NodeRequests())
    if (r.value("path", "") == "198.51.100.9:8443") nodes.push_back(r.value("node", ""));
  EXPECT_EQ(nodes, std::vector<std::string>{kOtherNode});
  auto links = InGuest("ip netns list | grep -c " + std::string(kMovingAccount));
  EXPECT_EQ(links.out, "1\n");
  Nets().StopAccountNetworkLink(kMovingAccount);
  cancel();
}

TEST_F(AccountNetworkE2E, OnAManagedHostTheRelayAndTheCommandRunAsTheWorkUser) {
  constexpr char kWorkAccount[] = "5b4a39281706f5e4d3c2b1a0";
  managed_ = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  base::Error up = Nets().EnsureAccountNetwork(ctx, kWorkAccount, kNode);
  ASSERT_FALSE(up) << up.message() << "\n" << Warnings();
  const std::string routes = std::string("/run/account-routes/") + kWorkAccount;
  auto owners = InGuest("stat -c '%a %U' " + routes + " " + routes + "/browser.sock; ps -o user= -p " +
                        std::to_string(Nets().LinkPid(kWorkAccount)));
  EXPECT_EQ(owners.out, "2750 tolv\n660 tolv\ntolv\n") << owners.err;

  network::accountnet::RoutingCore rc;
  rc.managed_host = [] { return true; };
  rc.work_identity = [] { return std::pair<std::string, std::string>("tolv", "/home/tolv"); };
  network::accountnet::Routing routing(Nets(), rc);
  accounts::claudeaccounts::ClaudeAccount account;
  account.id = kWorkAccount;
  account.proxy_node_id = kNode;
  auto routed = routing.RouteSelected(
      ctx, "echo \"$(id -un) $HOME\"; getent ahostsv4 example.test | head -n 1 | cut -d' ' -f1",
      account);
  ASSERT_TRUE(routed) << routed.error().message();
  auto ran = InGuest(*routed);
  EXPECT_EQ(ran.out, "tolv /home/tolv\n203.0.113.7\n") << ran.err;
  Nets().StopAccountNetworkLink(kWorkAccount);
  cancel();
}

TEST_F(AccountNetworkE2E, NodeTheGateRefusesStartsNoSession) {
  gate_->Control({{"next", {{"status", 409}, {"body", R"({"error":"no such node"})"}}}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::Error err = Nets().EnsureAccountNetwork(ctx, kAccount, kNode);
  cancel();
  EXPECT_EQ(err.message(), "账号节点尚未就绪，请更新 Tolv 环境并应用代理配置");
  EXPECT_TRUE(base::Is(err, accounts::claudeaccounts::ErrAccountNetworkFailed()));
  EXPECT_EQ(ssh_sessions_, 0);
  EXPECT_EQ(Nets().LinkPid(kAccount), 0);
  EXPECT_NE(Warnings().find("prepare node failed err=no such node"), std::string::npos) << Warnings();
}

}  // namespace
}  // namespace tolv
