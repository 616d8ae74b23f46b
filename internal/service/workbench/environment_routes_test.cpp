/*
 * Sends requests to a workbench service built in the test process and checks replies, job records,
 * files and the calls its collaborators received. The fixtures create a service over a
 * configuration directory; a test then installs a Neighbours object holding fake runtime, network
 * or gate parts, sends a request, and waits for the job if one was started. Jobs run beside the
 * test thread, so their results are read after WaitIdle. Doubles often capture local variables by
 * reference, which lets one test change the world between two requests.
 */
#include "internal/guest/environment/routes.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/guest/environment/local_runtime.h"
#include "internal/network/gate/client.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/resources.h"
#include "internal/guest/environment/resources_routes.h"
#include "internal/guest/environment/rules.h"
#include "internal/network/netsettings/probes.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/sessions.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/foundation/web/test_certs.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/fullmode.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/agents/terminals/install.h"
#include "tests/fixtures/netfakes/netfakes.h"
#include "tests/fixtures/recording_neighbours/neighbour_doubles.h"

namespace tolv::service::workbench {
namespace {

using guest::environment::UnsupportedSystemText;
using testing::RouteTest;

// Base of the resource and initialization fixtures further down. Tests replace server_ when a case
// needs a service with no earlier jobs or state, and they set server_->neighbours before the first
// request that depends on them.
class EnvironmentRoutesTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);  // a full service
  }

  // The neighbours n with a network state whose instance folder is below
  // the configuration directory, installed on the service.
  void InstallNetworkStateWith(const std::shared_ptr<Neighbours>& n) {
    // The folder exists before the network state starts, and the neighbours are installed first as
    // well: StartNetworkState receives nothing but the server, so it can learn the instance folder
    // only through them.
    const std::string instance = dir_ + "/instance";
    std::filesystem::create_directories(instance);
    Neighbours::NetworkState state;
    state.instance_dir = [instance] { return instance; };
    n->network_state = state;
    server_->neighbours = n;
    StartNetworkState(*server_);
  }

  // Every file below the configuration directory except the event log,
  // with its contents.
  std::set<std::string> Files() const {
    // Each entry is the path, an equals sign and the contents. Comparing two of these sets
    // therefore shows an added file, a removed file and a changed byte alike, which is how the
    // refusal tests prove that nothing was written.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      const std::string p = e.path().string();
      // The filter looks for "/logs" anywhere in the full path, so a file such as /logs-old/x
      // would be left out too. Folders are skipped as well: creating an empty one does not change
      // the result.
      if (p.find("/logs") != std::string::npos || !e.is_regular_file()) continue;
      std::ifstream in(p);
      out.insert(p + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
  }

  // Waits (bounded) until the current job record is finished.
  jobs::Job WaitIdle() {
    // The bound is 1000 rounds of 5 ms, about five seconds. When it runs out the snapshot is
    // returned all the same, possibly of a job still running, so callers check running, error or
    // the recorded effects themselves.
    for (int i = 0; i < 1000 && server_->Jobs().Busy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server_->Jobs().Snapshot();
  }

  // A reply that is no JSON becomes a default value instead of ending the test here. The
  // assertions after it then fail and print the raw body, which says more than a parse error
  // would.
  static json::Value Body(const web::ResponseRecorder& w) {
    auto v = json::Parse(w.body());
    return v ? *v : json::Value();
  }
};

TEST_F(EnvironmentRoutesTest, StatusSnapshotAndRuntimeView) {
  // The presence of this file is what can_restore reports below. An empty object is enough for the
  // flag.
  std::ofstream(dir_ + "/previous-profile.json") << "{}";
  server_->ready = true;
  auto w = Send("GET", "/api/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  json::Value v = Body(w);
  ASSERT_TRUE(v.is_object()) << w.body();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The runtime view further down yields its keys unsorted through the same parser, so iteration
  // follows the order of the reply. This check is thus about the text the service wrote, not about
  // a container that sorts on its own.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << w.body();
  // Every key, with guest_system too: the absent environment has an empty
  // template system, which is not "debian-13".
  EXPECT_EQ(keys.size(), 29u) << w.body();
  EXPECT_EQ(v["guest_system"], "");
  EXPECT_EQ(v["ready"], true);
  EXPECT_EQ(v["can_restore"], true);
  EXPECT_EQ(v["vm_running"], false);
  EXPECT_EQ(v["local_vm_storage"], true);
  EXPECT_EQ(v["storage_recovery"]["repair_allowed"], false);
  EXPECT_TRUE(v["location"].is_null());
  EXPECT_TRUE(v["projects"].is_array());

  auto rt = Send("GET", "/api/status?view=runtime");
  ASSERT_EQ(rt.status(), 200);
  json::Value r = Body(rt);
  std::vector<std::string> rkeys;
  for (auto it = r.begin(); it != r.end(); ++it) rkeys.push_back(it.key());
  // The comparison is exact in names and order. A key added to this short view fails here even
  // though the full status would accept it after a change of its count.
  EXPECT_EQ(rkeys, (std::vector<std::string>{"ready", "vm_running", "network_open",
                                             "network_paused", "job"}));
  EXPECT_EQ(r["ready"], true);
}

// The status shows the network's last located exit as it is; a text that is
// no object shows none.
TEST_F(EnvironmentRoutesTest, StatusShowsTheLocatedExit) {
  auto n = std::make_shared<Neighbours>();
  std::string located = R"({"ip":"8.8.8.8","country_code":"US","city":"Mountain View"})";
  // The double reads located by reference at each status request. Assigning a new text further
  // down is enough to change what the next request sees, with no second installation of the
  // neighbours.
  tolv::testing::DoubleOf<tolv::testing::FakeGate>(n->gate).status = [&located] {
    NetworkStatus st;
    st.location_json = located;
    return st;
  };
  server_->neighbours = n;
  auto w = Send("GET", "/api/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["location"],
            json::Value({{"city", "Mountain View"}, {"country_code", "US"}, {"ip", "8.8.8.8"}}));
  // Valid JSON, but an array. The request still succeeds and the location turns into null, so
  // clients of the status get either an object or nothing.
  located = "[1]";
  w = Send("GET", "/api/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(Body(w)["location"].is_null()) << w.body();
}

TEST_F(EnvironmentRoutesTest, StatusCarriesTheProjectsOrRefusesAnUnreadableList) {
  auto n = std::make_shared<Neighbours>();
  base::Error broken = base::Error::New("projects.json: unexpected end of input");
  tolv::testing::DoubleOf<tolv::testing::FakeProjects>(n->projects).paths =
      [&broken]() -> base::Result<std::vector<std::string>> {
    // While broken holds an error the list cannot be read. The reply then carries a fixed text for
    // the user, and the detail about projects.json stays out of it.
    if (broken) return base::Fail(broken);
    return std::vector<std::string>{"/work/a", "/work/space"};
  };
  server_->neighbours = n;
  auto refused = Send("GET", "/api/status");
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), "无法读取项目列表，请检查项目配置\n");
  // An empty error tests as false, so the double now returns its two paths. The same service
  // answers the next request normally, which shows that the earlier failure was not remembered.
  broken = {};
  auto w = Send("GET", "/api/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  EXPECT_EQ(v["projects"], json::Value::array({"/work/a", "/work/space"}));
}

// The project warning and the workspace of the status follow the project
// open from a client share: its mount not ready yet, or ended, is a
// detached share, which outranks the project share errors.
TEST_F(EnvironmentRoutesTest, StatusReportsADetachedClientShare) {
  auto n = std::make_shared<Neighbours>();
  tolv::testing::DoubleOf<tolv::testing::FakeProjects>(n->projects).share_errors = [] {
    return std::vector<std::string>{R"({"path":"/work/b","message":"未连接"})"};
  };
  server_->neighbours = n;
  {
    // Preferences are shared with the request handlers and are guarded by mu. The value set here
    // is the workspace the status falls back on while no project is open from a share.
    std::lock_guard lock(server_->mu);
    server_->preferences.workspace = "/work/a";
  }
  sharing::folders::ClientMounts& mounts = server_->client_mounts;
  // A base::Error is true when it holds an error, so ASSERT_FALSE on one means that the call
  // succeeded. The same reading applies to the other assertions on errors in these tests.
  ASSERT_FALSE(
      mounts.Recover(base::Context::Background(),
                     [](const base::Context&, const std::string&) { return base::Error(); }));
  const std::string guest =
      std::string(sharing::folders::kClientMountsDir) + "/0123456789abcdef0123456789abcdef";
  auto mount = std::make_shared<sharing::folders::ClientMount>();
  // WithCancel returns a context and the function that ends it. Calling mount->end later cancels
  // exactly this context, which is how a lost client connection is played without a network.
  std::tie(mount->ctx, mount->end) = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(mounts.Add(guest, mount));

  const std::string detached = "当前本机项目已断开，请重新共享或选择其他项目。";
  const std::string share_errors = "部分项目文件夹尚未连接，环境和浏览器可继续使用。";
  struct Case {
    std::string name;
    std::function<void()> step;
    std::string warning;
    std::string workspace;
  };
  // These rows are steps of one story, not independent cases: each builds on the mounts left by
  // the row before. Once the shared project is open its path stays the workspace, even after the
  // mount is removed; the warning alone switches back and forth. Reordering rows or running one
  // alone changes the results.
  const Case cases[] = {
      {"no project open from a share", [] {}, share_errors, "/work/a"},
      {"open, its mount not ready yet", [&] { mounts.SetOpenProject(guest); }, detached, guest},
      {"open and ready", [&] { ASSERT_TRUE(mounts.SetReady(guest)); }, share_errors, guest},
      {"open, its mount ended", [&] { mount->end(); }, detached, guest},
      {"open, its mount gone", [&] { mounts.Remove(guest, mount); }, detached, guest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.step();
    auto w = Send("GET", "/api/status");
    ASSERT_EQ(w.status(), 200) << w.body();
    json::Value v = Body(w);
    EXPECT_EQ(v["project_error"], c.warning);
    EXPECT_EQ(v["workspace"], c.workspace);
  }
}

// A runtime with settings whose exit measurement the test sets.
class ProbeRuntime : public guest::environment::Runtime {
 public:
  bool vm_running = false;
  bool needs_preflight = false;
  guest::environment::LocationProbe probe;
  // Counts the measurements made, which lets a test tell a request refused by the checks before it
  // from one whose measurement failed.
  int probes = 0;

  // Reporting settings is what opens the settings routes. The plain service of this fixture, which
  // has no such runtime, answers them with 501, as SettingsRoutesAreMissingBeforeAnyBodyIsRead
  // shows.
  bool HasSettings() override { return true; }
  // Accepts whatever is proposed and returns default preferences. A refusal seen by a test that
  // uses this runtime therefore comes from the route or a network double, not from this step.
  base::Result<guest::environment::Preferences> ProposedSettings(
      const std::string&, const guest::environment::SettingsProposal&) override {
    return guest::environment::Preferences{};
  }
  bool VMRunning(const base::Context&) override { return vm_running; }
  bool NeedsBootstrapPreflight(const guest::environment::SettingsProposal&) override {
    return needs_preflight;
  }
  guest::environment::LocationProbe ProbeCandidateLocation(const base::Context&,
                                                    const guest::environment::SettingsProposal&) override {
    ++probes;
    return probe;
  }
};

TEST_F(EnvironmentRoutesTest, ExitProbeChecksTheProxyThenMeasuresAndClassifies) {
  // The values are mode, run and epoch. The case where the gate moved on keeps the first two and
  // changes the epoch from 7 to 8, and that alone is enough for the run to count as a different
  // one.
  const guest::environment::GateStatus open_run{"open", "run-1", 7};
  const std::string located = R"({"ip":"203.0.113.9","country":"JP"})";
  const base::Error timeout = base::Error::New("exit lookup timed out");
  // The first group of fields sets up the doubles and has defaults for an ordinary start: a
  // stopped environment, a running proxy core and an open network. A row names what deviates.
  // Designated initializers must follow the order of declaration, so a new field has to be placed
  // with the rows in mind.
  struct Case {
    std::string name;
    bool managed = false;
    bool applied_fails = false;
    bool preflight = false;
    bool vm_running = false;
    bool proxy_running = true;
    std::optional<guest::environment::GateStatus> gate;
    std::string location;
    base::Error error;
    bool finish_fails = false;
    bool network_open = true;
    std::optional<guest::environment::GateStatus> gate_now;
    // What is expected.
    int status;
    std::string body;  // a prefix of the answer
    bool measured;
  };
  const std::string retry = "出口检测暂时超时，正在重试；现有联网许可未延长";
  const Case cases[] = {
      {.name = "proxy core down, environment stopped",
       .proxy_running = false,
       .status = 400,
       .body = "验证代理出口失败：内置代理未就绪；外网保持关闭",
       .measured = false},
      {.name = "proxy store not applied",
       .applied_fails = true,
       .status = 400,
       .body = "proxy store differs",
       .measured = false},
      {.name = "managed host skips the proxy checks",
       .managed = true,
       .applied_fails = true,
       .proxy_running = false,
       .location = located,
       .status = 200,
       .body = R"({"ip":"203.0.113.9","country":"JP","ip_classification":{"usage_type":"ISP"}})",
       .measured = true},
      {.name = "a preflight change does not ask the core",
       .preflight = true,
       .proxy_running = false,
       .location = located,
       .status = 200,
       .body = R"({"ip":"203.0.113.9")",
       .measured = true},
      {.name = "a running environment does not ask the core",
       .vm_running = true,
       .proxy_running = false,
       .location = located,
       .status = 200,
       .body = R"({"ip":"203.0.113.9")",
       .measured = true},
      {.name = "completion of a gated run fails",
       .gate = open_run,
       .location = located,
       .finish_fails = true,
       .status = 400,
       .body = "gate run ended",
       .measured = true},
      {.name = "transient failure on the open run that still holds",
       .gate = open_run,
       .location = "{}",
       .error = timeout,
       .gate_now = open_run,
       .status = 400,
       .body = "验证代理出口失败：本次采样未取得出口地址",
       .measured = true},
      {.name = "probe services blocked by the exit",
       .gate = open_run,
       .location = "{}",
       .error = base::Wrap(ErrExitProbeServicesBlocked(), "lookup"),
       .gate_now = open_run,
       .status = 400,
       .body = "验证代理出口失败：经所选代理可以访问连通性检查地址，但出口地址查询未得到应答",
       .measured = true},
      {.name = "the gate moved on to another epoch",
       .gate = open_run,
       .location = "{}",
       .error = timeout,
       .gate_now = guest::environment::GateStatus{"open", "run-1", 8},
       .status = 400,
       .body = "exit lookup timed out",
       .measured = true},
      {.name = "the network closed meanwhile",
       .gate = open_run,
       .location = "{}",
       .error = timeout,
       .network_open = false,
       .gate_now = open_run,
       .status = 400,
       .body = "exit lookup timed out",
       .measured = true},
      {.name = "the location has an address",
       .gate = open_run,
       .location = located,
       .error = timeout,
       .gate_now = open_run,
       .status = 400,
       .body = "exit lookup timed out",
       .measured = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<ProbeRuntime>();
    rt->vm_running = c.vm_running;
    rt->needs_preflight = c.preflight;
    rt->probe = {c.gate, c.location, c.error};
    auto n = std::make_shared<Neighbours>();
    n->runtime = rt;
    // One log for several doubles, in call order. A failed measurement on the gated run with an
    // empty location is recorded as "finish run-1 failed {}", a successful one as "finish run-1 "
    // and the location text.
    std::vector<std::string> calls;
    auto net = std::make_shared<tolv::testing::FakeNetwork>();
    auto gate = std::make_shared<tolv::testing::FakeGate>();
    auto core = std::make_shared<tolv::testing::FakeProxyCore>();
    n->network = net;
    n->gate = gate;
    n->proxy = core;
    net->load = [&](const std::string&) -> base::Result<NetworkConfig> {
      NetworkConfig cfg;
      cfg.managed_host = c.managed;
      return cfg;
    };
    // This check comes before the question to the proxy core. In the row "proxy store not applied"
    // it fails first and "running" never enters the log; the managed host row sets the same
    // failure and still succeeds, because the check is skipped there.
    net->check_applied = [&](const NetworkConfig&, const guest::environment::SettingsProposal&) {
      calls.push_back("applied");
      return c.applied_fails ? base::Error::New("proxy store differs") : base::Error();
    };
    core->running = [&](const base::Context&) {
      calls.push_back("running");
      return c.proxy_running;
    };
    core->ensure_interface = [&](const base::Context&) {
      calls.push_back("interface");
      return base::Error();
    };
    // The error argument is the result of the measurement, so the completion is reported for
    // failed probes too. An error returned from here replaces an otherwise good result: the row
    // whose completion fails has a location and still answers 400.
    net->finish_location_probe = [&](const guest::environment::GateStatus& g, const base::Error& measured,
                                     const guest::environment::SettingsProposal&,
                                     const std::string& location) {
      calls.push_back("finish " + g.run_id + (measured ? " failed" : "") + " " + location);
      return c.finish_fails ? base::Error::New("gate run ended") : base::Error();
    };
    // Every error counts as transient here. What separates the retry reply from the plain error
    // text in the rows above is then the state of the gate, the network and the location, not the
    // kind of error.
    net->exit_probe_transient = [](const base::Error&) { return true; };
    gate->status = [&] {
      NetworkStatus st;
      st.open = c.network_open;
      return st;
    };
    gate->gate_status = [&] { return c.gate_now; };
    net->lookup_ip_classification = [&](const base::Context&, const std::string& db,
                                        const std::string& ip) -> base::Result<std::string> {
      // Only the file name of the database enters the log, since its folder depends on the test's
      // directory. The address is the one taken from the measured location.
      calls.push_back("classify " + std::filesystem::path(db).filename().string() + " " + ip);
      return std::string(R"({"usage_type":"ISP"})");
    };
    server_ = NewServer(false, false);  // the case's own service
    server_->neighbours = n;

    auto w = Send("POST", "/api/settings/probe", "{}");
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_TRUE(w.body().starts_with(c.body)) << w.body();
    // Even a measurement that ends in an error counts as one. A zero shows that the refusal came
    // before the exit was contacted.
    EXPECT_EQ(rt->probes, c.measured ? 1 : 0);
    const bool asked_core = std::ranges::find(calls, "running") != calls.end();
    // The core is asked when none of the shortcuts apply and the check of the applied store has
    // passed. For the first row all four flags are false, so "running" has to be in the log, and
    // its answer of false causes the refusal.
    EXPECT_EQ(asked_core, !c.managed && !c.preflight && !c.vm_running && !c.applied_fails);
    if (c.status == 200) {
      EXPECT_NE(std::ranges::find(calls, "classify IP2PROXY.BIN 203.0.113.9"), calls.end());
    }
    if (c.gate && c.measured) {
      // A gated run has to be completed exactly once, whether the measurement worked or not. Zero
      // would leave the run without a result, and two would report one measurement twice.
      EXPECT_EQ(std::ranges::count_if(
                    calls, [](const std::string& x) { return x.starts_with("finish run-1"); }),
                1);
    }
  }
}

// The DNS check hands the network the proposal the request made and
// answers its JSON; a refusal is a request error.
TEST_F(EnvironmentRoutesTest, DNSCheckRunsForTheProposal) {
  auto n = std::make_shared<Neighbours>();
  n->runtime = std::make_shared<ProbeRuntime>();
  auto net = std::make_shared<tolv::testing::FakeNetwork>();
  // Keeps the proposals as the network received them, so that the test compares the parsed fields
  // and not the request text. The double records before it decides on a refusal.
  std::vector<guest::environment::SettingsProposal> asked;
  base::Error refusal;
  net->check_dns = [&](const base::Context&,
                       const guest::environment::SettingsProposal& p) -> base::Result<std::string> {
    asked.push_back(p);
    if (refusal) return base::Fail(refusal);
    return std::string(R"({"target":"deb.debian.org","ok":true,"endpoints":[]})");
  };
  n->network = net;
  server_->neighbours = n;
  auto w = Send(
      "POST", "/api/settings/dns-check",
      R"({"dns_url":"https://1.1.1.1/dns-query","dns_fallback_urls":["https://9.9.9.9/dns-query"],"dns_public_fallback":true})");
  EXPECT_EQ(w.status(), 200) << w.body();
  // The JSON of the network is passed on as it stands, with a line end added. Its key order,
  // target before ok, survives for that reason.
  EXPECT_EQ(w.body(), "{\"target\":\"deb.debian.org\",\"ok\":true,\"endpoints\":[]}\n");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].dns_url, "https://1.1.1.1/dns-query");
  EXPECT_EQ(asked[0].dns_fallback_urls, std::vector<std::string>{"https://9.9.9.9/dns-query"});
  EXPECT_TRUE(asked[0].dns_public_fallback);

  // Set after the first reply and seen by the double through its reference. The text reaches the
  // client unchanged with status 400, so what the network returns here is shown to the user.
  refusal = base::Error::New("尚未选择代理节点，请在网络与代理中添加来源并选择节点");
  w = Send("POST", "/api/settings/dns-check", R"({"dns_url":"https://1.1.1.1/dns-query"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "尚未选择代理节点，请在网络与代理中添加来源并选择节点\n");
}

// The route over the network's real probes: the proposal's DoH servers are
// asked through the loaded proxy, and the reply is the check's JSON; the
// requirement of a managed proxy refuses first.
class LoadedProbes : public network::netsettings::ProbingNetwork {
 public:
  using ProbingNetwork::ProbingNetwork;
  NetworkConfig loaded;
  // While false, the real requirement of the base class decides. Setting it true plays a proxy
  // that has been applied, without writing the files such a proxy would need.
  bool applied = false;
  // Returns a filled optional regardless of the path, so the route sees a network that has a
  // loader and a configuration that loaded without error.
  std::optional<base::Result<NetworkConfig>> Load(const std::string&) override { return loaded; }
  base::Error RequireManagedProxy(const NetworkConfig& c, const std::string& profile) override {
    if (applied) return {};
    return ProbingNetwork::RequireManagedProxy(c, profile);
  }
};

TEST_F(EnvironmentRoutesTest, DNSCheckOverTheRealProbes) {
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("doh CA");
  web::testing::ThrowAwayCert cert = *web::testing::MakeServerCert(ca, "doh", "IP:127.0.0.1");
  netfakes::FakeDoH doh({cert.cert_pem, cert.key_pem});
  netfakes::FakeProxy proxy({.kind = netfakes::FakeProxy::Kind::kSOCKS5});
  network::egress::Settings settings = network::egress::DefaultSettings();
  settings.dns_check_target = "deb.example.test";
  settings.extra_roots_pem = ca.cert_pem;
  doh.Script("deb.example.test", {.a = {"10.0.0.1", "1.2.3.4"}});
  auto n = std::make_shared<Neighbours>();
  n->runtime = std::make_shared<ProbeRuntime>();
  auto net = std::make_shared<LoadedProbes>(settings);
  net->loaded.proxy_url = proxy.URL();
  n->network = net;
  server_->neighbours = n;
  const std::string body =
      R"({"dns_url":")" + doh.URL() +
      R"(","timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US"})";

  // Not managed and no applied proxy: the requirement's text, no query.
  auto w = Send("POST", "/api/settings/dns-check", body);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), std::string(network::netconfig::kProxyNotApplied) + "\n");
  // The empty log shows that the refusal comes before the first DNS query, not after a query whose
  // answer is thrown away.
  EXPECT_TRUE(doh.log().empty());

  net->applied = true;
  w = Send("POST", "/api/settings/dns-check", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  EXPECT_EQ(v["target"], "deb.example.test");
  EXPECT_EQ(v["ok"], true);
  ASSERT_EQ(v["endpoints"].size(), 1u);
  EXPECT_EQ(v["endpoints"][0]["role"], "primary");
  EXPECT_EQ(v["endpoints"][0]["status"], "ok");
  EXPECT_EQ(v["endpoints"][0]["addresses"], json::Value::array({"1.2.3.4"}));
  EXPECT_FALSE(v.contains("node_failure"));
  EXPECT_EQ(doh.log(), std::vector<std::string>{"deb.example.test 1"});
  // A reply with the right address could also come from a direct connection. The proxy's own count
  // is the evidence that the query went through it; a lower bound leaves room for more than one
  // connection.
  EXPECT_GE(proxy.connections(), 1);
}

// A settings save is a "project" job only when the project folder is all
// that changes besides preferences that need no environment change. The
// proposed configuration never marks a managed host and carries the
// proposal's ClientHello split, so a managed host, or a split other than
// the loaded configuration's, makes it a "settings" job.
TEST_F(EnvironmentRoutesTest, SettingsSaveKind) {
  auto n = std::make_shared<Neighbours>();
  n->runtime = std::make_shared<ProbeRuntime>();
  NetworkConfig loaded;
  auto net = std::make_shared<tolv::testing::FakeNetwork>();
  // The loader reads the variable of the test at each call, so the loop below can change the
  // configuration on disk, so to speak, without building a new service per case.
  net->load = [&loaded](const std::string&) -> base::Result<NetworkConfig> { return loaded; };
  n->network = net;
  server_->neighbours = n;
  struct Case {
    std::string name;
    bool managed_host;
    bool split;  // the loaded configuration's, and the current preference
    std::string body;
    std::string kind;
  };
  // These two members end each body, so that rows differ only in what stands before them. Leaving
  // them out would add a possible difference in the two automatic settings to the one under test.
  const std::string same = R"("auto_timezone":true,"auto_language":true)";
  const Case cases[] = {
      {"only the project", false, false, R"({"workspace":"/new",)" + same + "}", "project"},
      {"the project and the keyboard", false, false,
       R"({"workspace":"/new","keyboard":"mac",)" + same + "}", "project"},
      {"the project with the split on as loaded", false, true,
       R"({"workspace":"/new",)" + same + "}", "project"},
      {"the project on a managed host", true, false, R"({"workspace":"/new",)" + same + "}",
       "settings"},
      {"the project and the split", false, false,
       R"({"workspace":"/new","tls_client_hello_split":true,)" + same + "}", "settings"},
      {"the project and the split off", false, true,
       R"({"workspace":"/new","tls_client_hello_split":false,)" + same + "}", "settings"},
      {"the project and a DNS address", false, false,
       R"({"workspace":"/new","dns_url":"https://dns.example/dns-query",)" + same + "}",
       "settings"},
      {"the same project", false, false, R"({"workspace":"/old",)" + same + "}", "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loaded.managed_host = c.managed_host;
    loaded.tls_client_hello_split = c.split;
    {
      // Each case starts again from the defaults with /old open. Posting /old therefore changes no
      // project and gives a "settings" job, while /new gives a "project" job if nothing else of
      // weight differs.
      std::lock_guard lock(server_->mu);
      server_->preferences = guest::environment::DefaultPreferences();
      server_->preferences.workspace = "/old";
      // The split is set in the preferences as well as in the loaded configuration. With both
      // true, a body that does not mention it remains a "project" job, and a body that says false
      // turns it into "settings".
      server_->preferences.tls_client_hello_split = c.split;
    }
    auto w = Send("POST", "/api/settings", c.body);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(Body(w)["kind"], c.kind);
    // The job has to end before the next round. That round overwrites loaded and the preferences,
    // and the loader hands out loaded by reference to whoever calls it.
    EXPECT_FALSE(WaitIdle().running);
  }
}

// A runtime whose settings apply saves its settings and then lifts the
// network pause, with a step of the test's in between.
class ApplyRuntime : public ProbeRuntime {
 public:
  // Runs on the job's side between the save and the lifting of the pause. The test uses it to put
  // an event into the middle of an apply without relying on timing.
  std::function<void()> after_save;
  int applies = 0;
  base::Error ApplyWithOptions(const base::Context&, const guest::environment::SettingsProposal&,
                               bool) override {
    ++applies;
    if (after_save) after_save();
    // Uses the host received through Attach, so the test attaches the runtime before it posts the
    // first settings. The error of the resume becomes the error of the whole apply.
    return guest::environment::ResumeNetworkIntentAfterApply(*host_);
  }
};

// A settings apply lifts the network pause at the pause counter of its
// job's submission: not after a pause that came meanwhile, and a failed
// save of the intent fails the apply and keeps the network paused.
TEST_F(EnvironmentRoutesTest, SettingsApplyResumesTheNetworkIntentOfItsSubmission) {
  auto n = std::make_shared<Neighbours>();
  auto rt = std::make_shared<ApplyRuntime>();
  n->runtime = rt;
  // The network state has to exist before the gate is taken from the server below, and the runtime
  // is already among the neighbours when they are installed.
  InstallNetworkStateWith(n);
  rt->Attach(server_->RuntimeHost());
  ASSERT_NE(server_->network_state, nullptr);
  network::gate::Gate& g = server_->Gate();
  const std::string intent = dir_ + "/network-intent.json";
  auto read_intent = [&] {
    std::ifstream in(intent);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Without the file the network starts paused; the apply lifts it.
  ASSERT_FALSE(g.RestoreNetworkIntent());
  ASSERT_TRUE(g.NetworkPaused());
  auto w = Send("POST", "/api/settings", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  jobs::Job j = WaitIdle();
  EXPECT_EQ(j.error, "");
  EXPECT_EQ(rt->applies, 1);
  EXPECT_FALSE(g.NetworkPaused());
  // The file is compared byte for byte, including indentation and the last line end. The counter
  // is still 0, since no pause by the user has happened so far.
  EXPECT_EQ(read_intent(), "{\n  \"version\": 1,\n  \"paused\": false,\n  \"pause_version\": 0\n}\n");

  // The user pauses while the apply runs: the pause stands.
  rt->after_save = [&] { (void)g.RevokeNetworkNow("已手动暂停外网；离线终端和文件仍可使用", true); };
  w = Send("POST", "/api/settings", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  j = WaitIdle();
  EXPECT_EQ(j.error, "");
  EXPECT_EQ(rt->applies, 2);
  EXPECT_TRUE(g.NetworkPaused());
  // The apply was submitted at counter 0 and the pause in the middle raised it to 1. The resume
  // belongs to 0, so it no longer applies: the network remains paused, and the job still ends
  // without an error because the apply itself went well.
  EXPECT_EQ(g.PauseVersion(), 1u);
  EXPECT_EQ(read_intent(), "{\n  \"version\": 1,\n  \"paused\": true,\n  \"pause_version\": 1\n}\n");

  // The intent cannot be saved (its path is a folder that is not empty):
  // the apply fails and the network stays paused with the save text.
  rt->after_save = nullptr;
  // The file is removed first because a folder cannot be created under a name in use. The entry
  // inside the new folder keeps it from being cleared away by a plain remove, so the save has to
  // fail.
  std::filesystem::remove(intent);
  std::filesystem::create_directories(intent + "/held");
  w = Send("POST", "/api/settings", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  j = WaitIdle();
  EXPECT_TRUE(j.error.starts_with(
      "无法保存网络暂停状态，当前外网保持关闭；请解决配置写入问题后重试："))
      << j.error;
  EXPECT_EQ(rt->applies, 3);
  // Two effects are checked apart: the job reports the failed save to whoever started it, and the
  // gate keeps its own text in its status, where later readers find it. The pause outlasts both.
  EXPECT_TRUE(g.NetworkPaused());
  EXPECT_EQ(g.Status().error, "无法保存网络暂停状态，外网保持关闭；请解决配置写入问题后重试。");
  EXPECT_TRUE(std::filesystem::is_directory(intent));
}

TEST_F(EnvironmentRoutesTest, SettingsRoutesAreMissingBeforeAnyBodyIsRead) {
  // The service has no runtime with settings here, so the four routes share one text. A reader of
  // bodies placed before this check would answer the malformed POST with a different status.
  const std::string text = NotBuiltText("环境状态与设置") + "\n";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/settings"},
                                                        {"POST", "/api/settings"},
                                                        {"POST", "/api/settings/probe"},
                                                        {"POST", "/api/settings/dns-check"}}) {
    // A body that no reader would accept: the answer is still 501.
    auto w = Send(method, path, method == "POST" ? "not json" : "", "text/plain");
    EXPECT_EQ(w.status(), 501) << path;
    EXPECT_EQ(w.body(), text) << path;
  }
}

TEST_F(EnvironmentRoutesTest, StartRefusalsStartNoJobAndChangeNoFile) {
  std::ofstream(dir_ + "/workbench.json") << R"({"workspace":"/w"})";
  // Taken after workbench.json is written, so the file counts as part of the initial state. The
  // comparison at the end covers all the refused requests together.
  const auto before = Files();
  struct Case {
    std::string body;
    int status;
    std::string text;  // empty: only the status is checked
  } cases[] = {
      {R"({"guest_system":"debian-13","force":true})", 400, ""},
      {R"({"guest_system":"macos"})", 409, UnsupportedSystemText("macos")},
      {R"({"guest_system":"ubuntu-24.04"})", 409, UnsupportedSystemText("ubuntu-24.04")},
      {R"({"reset_disk_token":"abc"})", 403, "请从本机 Tolv 终端命令确认重建虚拟磁盘"},
      {R"({"set_aside_abandoned":true})", 403,
       "请在本机 Tolv 窗口确认保留旧 Ubuntu 环境并新建 Debian"},
      {"[1]", 400, ""},
  };
  for (const Case& c : cases) {
    auto w = Send("POST", "/api/start", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << " -> " << w.body();
    if (!c.text.empty()) {
      EXPECT_EQ(w.body(), c.text + "\n") << c.body;
    }
    // An empty id means that no job was ever recorded on this service, which is stronger than
    // finding none running: a job that started and failed quickly would leave its record behind.
    EXPECT_TRUE(server_->Jobs().Snapshot().id.empty()) << c.body;
  }
  EXPECT_EQ(Files(), before);
}

TEST_F(EnvironmentRoutesTest, RestoreNeedsThePreviousProfile) {
  auto w = Send("POST", "/api/restore");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "没有可恢复的配置\n");
  // The baseline is a private file, as the apply writes it.
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/previous-profile.json",
                                          R"({"config":{},"preferences":{}})"));
  // A baseline for DNS is optional but has to be readable if present. With this file the restore
  // is refused in the same words as with no profile at all; once it is removed below, the same
  // profile is accepted.
  std::ofstream(dir_ + "/previous-dns.json") << "not json";
  w = Send("POST", "/api/restore");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "没有可恢复的配置\n");
  EXPECT_TRUE(server_->Jobs().Snapshot().id.empty());

  std::filesystem::remove(dir_ + "/previous-dns.json");
  w = Send("POST", "/api/restore");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Acceptance and outcome are separate. The request answers 200 with the record of the new job,
  // and whether the restore works is known only from the job's error afterwards.
  EXPECT_EQ(Body(w)["kind"], "restore");
  // This service cannot bring an environment up: the restore job fails,
  // and its text names the reason.
  jobs::Job done = WaitIdle();
  EXPECT_EQ(done.kind, "restore");
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.error,
            "恢复配置失败：此版本尚未提供该功能：本机环境。" + std::string(jobs::kFailureAdvice));
  // So does a start.
  auto start = Send("POST", "/api/start");
  ASSERT_EQ(start.status(), 200) << start.body();
  done = WaitIdle();
  EXPECT_EQ(done.kind, "start");
  EXPECT_EQ(done.message, "启动环境失败");
  EXPECT_EQ(done.error,
            "启动环境失败：此版本尚未提供该功能：本机环境。" + std::string(jobs::kFailureAdvice));
}

// A running environment whose browser control is recovered before the
// start job's hook.
class RunningRuntime : public guest::environment::Runtime {
 public:
  // Atomic because the hook runs on the job's side while the test thread reads the count.
  std::atomic<int> hooks{0};
  bool VMRunning(const base::Context&) override { return true; }
  base::Error HookStartEnv(const base::Context&) override {
    ++hooks;
    return {};
  }
};

TEST_F(EnvironmentRoutesTest, AStartOfARunningEnvironmentEndsWithTheBrowserRecoverysError) {
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "recovery fails" : "recovery succeeds");
    auto rt = std::make_shared<RunningRuntime>();
    auto control = std::make_shared<tolv::testing::FakeBrowserControl>();
    std::atomic<int> recoveries{0};
    // Both outcomes are driven through one lambda, with fails captured by value for the round. The
    // user text and the cause are separate parts of the error, and the job is expected to show the
    // first.
    control->recover = [&recoveries, fails] {
      ++recoveries;
      return fails ? usererror::Text("隔离浏览器重启后仍未就绪：等待响应超时",
                                     base::Error::New("no answer"))
                   : base::Error();
    };
    auto n = std::make_shared<Neighbours>();
    n->runtime = rt;
    n->browser_control = control;
    server_ = NewServer(false, false);  // the case's own service
    server_->neighbours = n;
    auto start = Send("POST", "/api/start");
    ASSERT_EQ(start.status(), 200) << start.body();
    jobs::Job done = WaitIdle();
    EXPECT_EQ(done.kind, "start");
    EXPECT_EQ(recoveries, 1);
    if (fails) {
      EXPECT_NE(done.error.find("隔离浏览器重启后仍未就绪：等待响应超时"), std::string::npos)
          << done.error;
      // No hook after a failed recovery shows the order: the browser control comes first, and its
      // error ends the job before the hook. In the other round the same counter reaches one.
      EXPECT_EQ(rt->hooks, 0);
    } else {
      EXPECT_TRUE(done.error.empty()) << done.error;
      EXPECT_EQ(rt->hooks, 1);
    }
  }
}

TEST_F(EnvironmentRoutesTest, StopSupersedesARunningStart) {
  // The start waits for the operation lock, so it is still running when the
  // next requests arrive.
  std::unique_lock op(server_->op);
  auto start = Send("POST", "/api/start");
  ASSERT_EQ(start.status(), 200) << start.body();
  json::Value rec = Body(start);
  const std::string id = rec["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(rec["kind"], "start");
  EXPECT_EQ(rec["message"], "正在准备…");
  EXPECT_EQ(rec["initiator"], "desktop");
  EXPECT_EQ(rec["running"], true);

  // A second start is turned away while the first is pending, whereas the stop below is accepted
  // and replaces it. Of the two, only the stop takes precedence over a running job.
  auto second = Send("POST", "/api/start");
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(second.body(), "另一个操作仍在进行，请稍候\n");

  auto stop = Send("POST", "/api/stop");
  ASSERT_EQ(stop.status(), 200) << stop.body();
  const std::string stop_id = Body(stop)["id"];
  EXPECT_EQ(Body(stop)["kind"], "stop");
  // The current record now belongs to the stop, so the replaced start is looked up by its id. It
  // is marked as canceled and no longer running, although the operation lock has not been released
  // yet.
  auto previous = server_->Jobs().Find(id);
  ASSERT_TRUE(previous);
  EXPECT_TRUE(previous->canceled);
  EXPECT_FALSE(previous->running);
  EXPECT_EQ(previous->superseded_by, stop_id);
  EXPECT_EQ(previous->canceled_by, "desktop");
  EXPECT_EQ(previous->message, "已取消：已被停止环境替换");

  // A stop while the stop runs answers the running stop.
  auto again = Send("POST", "/api/stop");
  ASSERT_EQ(again.status(), 200);
  EXPECT_EQ(Body(again)["id"], stop_id);

  // The stop needs the lock as well. Without this release WaitIdle would use up its time and
  // return a job that is still running.
  op.unlock();
  jobs::Job done = WaitIdle();
  EXPECT_EQ(done.id, stop_id);
  EXPECT_FALSE(done.running);
  EXPECT_TRUE(done.error.empty()) << done.error;
}

TEST_F(EnvironmentRoutesTest, StopWaitsForPendingStorageRecovery) {
  {
    // The field is shared with the handlers and therefore set under mu. Its text is appended to a
    // fixed sentence in the reply, as the expected body shows.
    std::lock_guard lock(server_->mu);
    server_->storage_recovery_error = "磁盘未挂载";
  }
  auto w = Send("POST", "/api/stop");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境存储待恢复，请在设置中恢复后继续。磁盘未挂载\n");
  EXPECT_TRUE(server_->Jobs().Snapshot().id.empty());
}

TEST_F(EnvironmentRoutesTest, RouteListOfAFullService) {
  auto w = Send("GET", "/api/agent/routes");
  ASSERT_EQ(w.status(), 200);
  json::Value list = Body(w);
  ASSERT_TRUE(list.is_array());
  // The exact count makes a route that was added or lost by accident visible. A deliberate change
  // to the route table has to change this number as well.
  EXPECT_EQ(list.size(), 207u);
  auto has = [&](std::string_view p) {
    return std::find(list.begin(), list.end(), std::string(p)) != list.end();
  };
  EXPECT_TRUE(has("POST /api/handoff"));
  EXPECT_TRUE(has("POST /api/desktop-local/{action}"));
  // The counterpart to the checks around it: this path must be absent from a full service, so the
  // list is tested for an unwanted entry too and not just for missing ones.
  EXPECT_FALSE(has("POST /api/desktop-owner"));
  for (const char* p :
       {"GET /api/status", "GET /api/settings", "POST /api/settings", "POST /api/settings/probe",
        "POST /api/settings/dns-check", "POST /api/start", "POST /api/stop", "POST /api/restore"}) {
    EXPECT_TRUE(has(p)) << p;
  }
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

TEST_F(EnvironmentRoutesTest, AGuestInstallRequiresTheConfigurationsManagedProxy) {
  // A reference into the current server. The test changes the neighbours but keeps server_, since
  // a new service would leave this reference dangling.
  guest::environment::Host& host = server_->RuntimeHost();
  // The network without a loader: the default configuration, nothing to require.
  EXPECT_FALSE(host.RequireInstallConfiguration(base::Context::Background()));

  auto n = std::make_shared<Neighbours>();
  auto net = std::make_shared<tolv::testing::FakeNetwork>();
  n->network = net;
  server_->neighbours = n;
  bool managed = false;
  net->load = [&](const std::string&) -> base::Result<NetworkConfig> {
    NetworkConfig cfg;
    cfg.managed_host = managed;
    return cfg;
  };
  int asked = 0;
  net->require_managed_proxy = [&](const NetworkConfig&, const std::string&) {
    ++asked;
    return base::Error::New("尚未配置有效节点");
  };
  EXPECT_EQ(host.RequireInstallConfiguration(base::Context::Background()).message(),
            "尚未配置有效节点");
  // The requirement was asked once for a configuration that is not managed. After managed turns
  // true the count is still 1, so the call is skipped and not merely ignored when it fails.
  EXPECT_EQ(asked, 1);
  managed = true;
  EXPECT_FALSE(host.RequireInstallConfiguration(base::Context::Background()))
      << "a managed host's egress is always there";
  EXPECT_EQ(asked, 1);
  // A configuration that cannot be loaded ends the install check with the loader's own text. It
  // must not pass for the default configuration, which requires nothing.
  net->load = [](const std::string&) -> base::Result<NetworkConfig> {
    return base::Fail(std::string("config.json: bad"));
  };
  EXPECT_EQ(host.RequireInstallConfiguration(base::Context::Background()).message(),
            "config.json: bad");
}

// The host command line's running uses: the stop's job cancels every one
// before the guest goes, and the account choice counts those that name an
// account.
TEST_F(EnvironmentRoutesTest, StopCancelsTheHostCommandLineUses) {
  ASSERT_EQ(Send("GET", "/api/terminals").status(), 200);  // the table is built
  std::shared_ptr<agents::terminals::HostCLIUses> host_cli_uses =
      server_->registry.Find<agents::terminals::HostCLIUses>();
  ASSERT_TRUE(host_cli_uses);
  std::atomic<int> cancelled = 0;
  // Two uses, one with an account and one with only a workspace. The account count below is
  // therefore one for "acct", while the stop has to reach both, which gives two cancellations.
  host_cli_uses->Add({.account_id = "acct", .cancel = [&] { ++cancelled; }});
  host_cli_uses->Add({.workspace = "/w", .cancel = [&] { ++cancelled; }});
  accounts::claudeaccounts::Core core = server_->registry.Find<accounts::claudeaccounts::Accounts>()->core();
  // The callback is checked before it is called, because calling an empty std::function would
  // throw.
  ASSERT_TRUE(core.active_account_runs);
  EXPECT_EQ(core.active_account_runs(), (std::map<std::string, int>{{"acct", 1}}));

  auto stop = Send("POST", "/api/stop");
  ASSERT_EQ(stop.status(), 200) << stop.body();
  jobs::Job done = WaitIdle();
  EXPECT_EQ(done.kind, "stop");
  EXPECT_FALSE(done.running);
  EXPECT_EQ(cancelled.load(), 2);
}

// The host tools' project check follows the host command line's running
// uses: a folder of none of the uses that belong to a workspace or profile
// is refused, and uses without either do not bind.
TEST_F(EnvironmentRoutesTest, TheHostToolsProjectCheckFollowsTheHostCommandLineUses) {
  ASSERT_EQ(Send("GET", "/api/terminals").status(), 200);  // the table is built
  std::shared_ptr<agents::terminals::HostCLIUses> host_cli_uses =
      server_->registry.Find<agents::terminals::HostCLIUses>();
  ASSERT_TRUE(host_cli_uses);
  const std::string refused = "多个终端使用不同项目，无法确认此工具的目标目录。请在对应项目中执行。";
  // With no uses recorded there is nothing to compare with, and an arbitrary folder passes. The
  // last line returns to this state after both uses are removed.
  EXPECT_FALSE(agents::terminals::CheckCLIHostProject(server_->registry, "/anywhere"));
  // The use names a folder but neither workspace nor profile. It does not restrict the check, so
  // /anywhere passes although /a is its only folder.
  const uint64_t loose = host_cli_uses->Add({.account_id = "acct", .folders = {"/a"}});
  EXPECT_FALSE(agents::terminals::CheckCLIHostProject(server_->registry, "/anywhere"));
  const uint64_t bound = host_cli_uses->Add(
      {.workspace = "/w", .folders = {"/w", "/w2"}, .extra = {"/shared"}});
  for (const char* folder : {"/w", "/w2", "/shared"})
    EXPECT_FALSE(agents::terminals::CheckCLIHostProject(server_->registry, folder)) << folder;
  // Once a use with a workspace exists, its folders and extras form the permitted set: /w, /w2 and
  // /shared. The folder /a is refused now because the loose use adds nothing to that set, and an
  // empty path is refused like an unknown one.
  for (const char* folder : {"/a", "/anywhere", ""})
    EXPECT_EQ(agents::terminals::CheckCLIHostProject(server_->registry, folder).message(), refused) << folder;
  host_cli_uses->Remove(bound);
  host_cli_uses->Remove(loose);
  EXPECT_FALSE(agents::terminals::CheckCLIHostProject(server_->registry, "/anywhere"));
}

// ---- The resource routes ------------------------------------------------------------

// A runtime whose VM runs as the test says, and whose start, stop and guest
// control calls are recorded.
class ResourceRuntime : public guest::environment::Runtime {
 public:
  bool VMRunning(const base::Context&) override { return running; }
  base::Error StopEnvironment(const base::Context&) override {
    calls.push_back("stop");
    return {};
  }
  base::Error StartEnvironmentDisk(const base::Context&,
                                   const guest::environment::StartOptions& o) override {
    // The log separates a start with one of these two options from a bare one. A request to
    // /api/start shows up as "start with options", the restart after a change of resources as
    // "start".
    calls.push_back(o.allow_offline || o.reset_disk ? "start with options" : "start");
    return {};
  }
  base::Result<std::string> GuestControl(const base::Context&, const std::string& script,
                                         const std::string& source) override {
    // The call and its script are recorded before the error is considered, so a test can examine a
    // script whose run it made fail.
    calls.push_back("guest " + source);
    scripts.push_back(script);
    if (grow_error) return base::Fail(grow_error);
    return std::string();
  }
  // Set by the test alone. StopEnvironment and StartEnvironmentDisk do not change it, so the
  // runtime keeps reporting the same state throughout a restart job.
  bool running = false;
  base::Error grow_error;
  // Filled from the job and not protected by a lock, so tests read or clear it after WaitIdle has
  // returned.
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
};

// Gives the service a recording runtime. Tests keep access through rt_, so they can switch the
// state of the VM or set an error after the service has received the object.
class ResourceRoutesTest : public EnvironmentRoutesTest {
 protected:
  void SetUp() override {
    EnvironmentRoutesTest::SetUp();
    rt_ = std::make_shared<ResourceRuntime>();
    auto n = std::make_shared<Neighbours>();
    n->runtime = rt_;
    server_->neighbours = n;
  }
  // Writes the instance's vuvu.yaml.
  void Instance(const std::string& yaml) {
    // The folder is derived by the same function the environment code offers, not spelled out
    // here. A later call replaces the whole file, so a test states the complete set of values.
    const std::string dir = guest::environment::InstanceDir(dir_);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/vuvu.yaml") << yaml;
  }
  std::shared_ptr<ResourceRuntime> rt_;
};

TEST_F(ResourceRoutesTest, StatusOfAStoppedVM) {
  auto w = Send("GET", "/api/environment/resources");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Names and order of the reply are fixed together. A client that relies on the layout, and a new
  // field placed in the middle, would both be noticed here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "running", "automatic", "memory_gib", "cpus", "disk_gib", "max_memory_gib",
                      "max_cpus", "min_disk_gib", "max_disk_gib", "resource_error",
                      "recommended_memory_bytes", "recommended_cpus", "recommended_disk_bytes",
                      "configured_memory_bytes", "configured_cpus", "configured_disk_bytes",
                      "host_disk_allocated_bytes", "disk_change_pending", "restart_required",
                      "observation"}));
  EXPECT_EQ(v["running"], false);
  // This is 24 GiB in bytes: 24 × 1073741824 = 25769803776. It agrees with disk_gib, which is
  // given in GiB.
  EXPECT_EQ(v["recommended_disk_bytes"], 25769803776);
  EXPECT_TRUE(v["observation"].is_null());
  EXPECT_EQ(v["disk_gib"], 24);
  EXPECT_EQ(v["min_disk_gib"], 16);
  // Without an instance file there is no configured value, and -1 stands in for it so that it
  // cannot be confused with a real size.
  EXPECT_EQ(v["configured_memory_bytes"], -1);
  EXPECT_EQ(v["restart_required"], false);
  EXPECT_EQ(v["max_cpus"], guest::environment::ResourceLimits().cpus);

  // The instance's own values, in bytes.
  Instance("memory: 4GiB\ncpus: 2\ndisk: 24GiB\n");
  v = Body(Send("GET", "/api/environment/resources"));
  // The cast matters: 4 << 30 does not fit a 32-bit int. In 64 bits it gives 4294967296, the 4GiB
  // of the file.
  EXPECT_EQ(v["configured_memory_bytes"], int64_t{4} << 30);
  EXPECT_EQ(v["configured_cpus"], 2);
  EXPECT_EQ(v["configured_disk_bytes"], int64_t{24} << 30);
  // The lower bound follows the instance. It was 16 without one and is 24 now, because an existing
  // disk can be enlarged but not made smaller.
  EXPECT_EQ(v["min_disk_gib"], 24);
  EXPECT_EQ(v["disk_change_pending"], false);
}

TEST_F(ResourceRoutesTest, ARunningVMWithoutAnObservationNeedsARestart) {
  Instance("memory: 4GiB\ncpus: 2\ndisk: 24GiB\n");
  rt_->running = true;
  json::Value v = Body(Send("GET", "/api/environment/resources"));
  EXPECT_EQ(v["running"], true);
  EXPECT_TRUE(v["observation"].is_null());
  // With no observation of the running VM its actual resources are unknown, and the reply then
  // asks for a restart instead of assuming that they match.
  EXPECT_EQ(v["restart_required"], true);
}

TEST_F(ResourceRoutesTest, RefusalsWriteNothing) {
  Instance("memory: 4GiB\ncpus: 2\ndisk: 24GiB\n");
  // The upper limits depend on the machine that runs the test. The texts and the value just above
  // the CPU limit are computed from them, so no fixed core count is assumed.
  const guest::environment::LimitPair caps = guest::environment::ResourceLimits();
  const std::set<std::string> before = Files();
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::string cap = std::to_string(caps.cpus);
  // One row per bound: 1 GiB of memory is below the minimum of 2, the CPU count is one above the
  // maximum, and a disk of 20 is smaller than the instance's 24. The other values in each row lie
  // within their bounds, so the reply can be traced to one cause.
  for (const Case& c : std::vector<Case>{
           {R"({"allocation":{"automatic":false,"memory_gib":1,"cpus":1}})", 400,
            "内存上限须为 2–" + std::to_string(caps.memory_gib) + " GiB，CPU 须为 1–" + cap +
                " 个逻辑核心"},
           {R"({"allocation":{"automatic":false,"memory_gib":2,"cpus":)" +
                std::to_string(caps.cpus + 1) + "}}",
            400, "CPU 须为 1–" + cap + " 个逻辑核心"},
           {R"({"allocation":{"automatic":false,"memory_gib":2,"cpus":1,"disk_gib":20}})", 400,
            "暂不支持缩小硬盘：当前版本只能扩大硬盘上限，已有数据和硬盘大小保持不变"},
       }) {
    auto w = Send("POST", "/api/environment/resources", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << " " << w.body();
    EXPECT_NE(w.body().find(c.text), std::string::npos) << w.body();
  }
  {
    // The test thread itself holds the operation lock during the request. The route has to try the
    // lock and refuse; if it waited, this call would never return. The inner scope releases the
    // lock before the next check.
    std::lock_guard busy(server_->op);
    auto w = Send("POST", "/api/environment/resources",
                  R"({"allocation":{"automatic":false,"memory_gib":2,"cpus":1}})");
    EXPECT_EQ(w.status(), 409);
    EXPECT_NE(w.body().find("另一个操作仍在进行，请稍候"), std::string::npos) << w.body();
  }
  std::ofstream(dir_ + "/container.json") << "{}";
  auto w = Send("POST", "/api/environment/resources", "{}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("容器资源由服务器部署配置管理"), std::string::npos) << w.body();
  // The test wrote this file after the snapshot was taken, so it has to go before the comparison.
  // What remains would be a change made by the service.
  std::filesystem::remove(dir_ + "/container.json");
  EXPECT_EQ(Files(), before);
  EXPECT_FALSE(server_->Jobs().Busy());
}

TEST_F(ResourceRoutesTest, AValidChoiceIsSavedPrivately) {
  auto w = Send("POST", "/api/environment/resources",
                R"({"allocation":{"automatic":false,"memory_gib":2,"cpus":1}})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // A body with an allocation saves the choice and answers with ok, not with a job record.
  // Applying it is a separate request with an empty object, as the next test shows.
  EXPECT_EQ(Body(w), json::Value({{"ok", true}}));
  const std::string path = dir_ + "/resource-limits.json";
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\n  \"automatic\": false,\n  \"memory_gib\": 2,\n  \"cpus\": 1\n}\n");
  // Masked with perms::all to compare just the permission bits. The file must be readable and
  // writable for its owner and closed to the group and others.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ResourceRoutesTest, ApplyingRestartsAndGrowsTheDisk) {
  Instance("memory: 4GiB\ncpus: 2\ndisk: 24GiB\n");
  rt_->running = true;
  auto w = Send("POST", "/api/environment/resources", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["kind"], "resources");
  jobs::Job job = WaitIdle();
  EXPECT_EQ(job.error, "");
  // The disk stays at the size of the instance, so the job ends after the restart and sends
  // nothing to the guest.
  EXPECT_EQ(rt_->calls, (std::vector<std::string>{"stop", "start"})) << "no growth: no script";

  // A larger disk: the script runs after the start; its failure ends the job.
  std::ofstream(dir_ + "/resource-limits.json")
      << R"({"automatic":false,"memory_gib":2,"cpus":1,"disk_gib":30})";
  // Emptied between two jobs, after the first has ended. Otherwise the list for the second would
  // begin with the calls of the first.
  rt_->calls.clear();
  rt_->grow_error = base::Error::New("growpart failed");
  ASSERT_EQ(Send("POST", "/api/environment/resources", "{}").status(), 200);
  job = WaitIdle();
  EXPECT_EQ(rt_->calls, (std::vector<std::string>{"stop", "start", "guest disk-grow"}));
  // The disk itself has grown by then and just the step inside the guest failed. The text says
  // both, followed by the guest's error, so the user does not take the enlargement for undone.
  EXPECT_EQ(job.error, "虚拟磁盘已扩大，但客机自动扩展分区失败：growpart failed");
  ASSERT_EQ(rt_->scripts.size(), 1u);
  EXPECT_EQ(rt_->scripts[0], guest::environment::DiskGrowScript());
  EXPECT_NE(rt_->scripts[0].find("ROOTFS_GROW_EOF"), std::string::npos);
  EXPECT_NE(rt_->scripts[0].find("32768"), std::string::npos);
}

// A device reset's start hook replaces the bring-up of a start.
class HookRuntime : public ResourceRuntime {
 public:
  // Returning success without calling the base class makes the log unambiguous: "hook" alone means
  // that StartEnvironmentDisk was not reached.
  base::Error HookStartEnv(const base::Context&) override {
    calls.push_back("hook");
    return {};
  }
};

TEST_F(EnvironmentRoutesTest, TheStartHookReplacesTheBringUp) {
  auto plain = std::make_shared<ResourceRuntime>();
  auto n = std::make_shared<Neighbours>();
  n->runtime = plain;
  server_->neighbours = n;
  ASSERT_EQ(Send("POST", "/api/start", "{}").status(), 200);
  jobs::Job job = WaitIdle();
  EXPECT_EQ(job.error, "");
  // The body was empty, yet the options are set: the start route adds them on its own. The bare
  // "start" belongs to the resource job.
  EXPECT_EQ(plain->calls, std::vector<std::string>{"start with options"}) << "its own form starts";

  auto hooked = std::make_shared<HookRuntime>();
  n->runtime = hooked;
  server_ = NewServer(false, false);  // a service given the hooked runtime
  server_->neighbours = n;
  ASSERT_EQ(Send("POST", "/api/start", "{}").status(), 200);
  job = WaitIdle();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(hooked->calls, std::vector<std::string>{"hook"});
}

// ---- First-run initialization --------------------------------------------------------

using InitAccount = testing::UnlockedAccount;

// Requests here need an account period, the session cookie of the desktop window and an initiator
// header, so they are built by Ask. The runtime is the real local one, attached to the service's
// host, and the first-run record is a real file.
class InitializationRoutesTest : public EnvironmentRoutesTest {
 protected:
  void SetUp() override {
    EnvironmentRoutesTest::SetUp();
    // The port is part of the name of the cookie that Ask sends. Changing it here without changing
    // it there makes trusted requests look untrusted.
    server_->origin = "http://127.0.0.1:17777";
    server_->token = std::string(64, 'c');
    rt_ = std::make_shared<guest::environment::LocalRuntime>();
    auto n = std::make_shared<Neighbours>();
    n->runtime = rt_;
    server_->neighbours = n;
    rt_->Attach(server_->RuntimeHost());
    account_ = std::make_shared<InitAccount>();
    (void)server_->registry.Provide<Account>(account_);
  }
  // A request admitted under the account's epoch, from the desktop window
  // when trusted, with an initiator header when one is given.
  web::ResponseRecorder Ask(std::string method, std::string target, std::string body, bool trusted,
                            std::string initiator = "",
                            std::optional<base::Context> epoch = std::nullopt) {
    web::Request r;
    r.method = std::move(method);
    // Target and path receive the same text, so a target with a query string would not be split.
    // The callers pass plain paths.
    r.target = r.path = target;
    // The request carries the account period under which it was admitted. By default that is the
    // current one; a caller can pass an earlier one to play a request that was overtaken by a
    // change of the account.
    r.ctx = base::WithValue(base::Context::Background(), AccountEpochKey(),
                            epoch ? *epoch : account_->epoch);
    if (trusted) {
      // The proof is computed from the server's token, so it matches whatever token SetUp has
      // chosen. Leaving the cookie out is what makes a request untrusted.
      r.header.Add("Cookie", "tolv_session_17777-desktop=" + TrustedViewProof(server_->token));
    }
    if (!initiator.empty()) r.header.Set("X-Tolv-Initiator", initiator);
    // The request holds a pointer to this object, so it has to live until the handler has
    // returned. Both are locals of the same call.
    web::StringBody b(body);
    if (!body.empty()) {
      r.header.Set("Content-Type", "application/json");
      r.content_length = static_cast<int64_t>(body.size());
      r.body = &b;
    }
    web::ResponseRecorder w;
    server_->Routes()(w, r);
    return w;
  }
  // A missing file and an empty one both give an empty text. The tests read an empty result as no
  // record written.
  std::string Record() {
    std::ifstream in(dir_ + "/initialization.json");
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  }

  std::shared_ptr<guest::environment::LocalRuntime> rt_;
  std::shared_ptr<InitAccount> account_;
};

TEST_F(InitializationRoutesTest, AFreshConfiguration) {
  auto w = Ask("GET", "/api/environment/initialization", "", false);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"required\":true,\"started\":false,\"tracked\":false,\"prepared\":false}\n");
  // A poll from the setup window renews the lease.
  w = Ask("GET", "/api/environment/initialization", "", false, "setup");
  // The key appears only while the lease is held. It is left out instead of being false, which is
  // why the later check after the release searches for the name alone.
  EXPECT_EQ(w.body(),
            "{\"required\":true,\"started\":false,\"tracked\":false,\"prepared\":false,"
            "\"desktop_active\":true}\n");
}

TEST_F(InitializationRoutesTest, RefusalsWriteNothing) {
  auto w = Ask("POST", "/api/environment/initialization", R"({"action":"begin"})", false);
  EXPECT_EQ(w.status(), 403);
  EXPECT_NE(w.body().find("请在本机 Tolv 窗口完成初始化"), std::string::npos) << w.body();
  // Sent from the trusted window, so the refusal is due to the unknown action. The request before
  // it had a valid action and failed on trust.
  w = Ask("POST", "/api/environment/initialization", R"({"action":"dance"})", true);
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("未知的初始化操作"), std::string::npos) << w.body();
  EXPECT_EQ(Record(), "");
  // A request admitted in an account period that has ended writes nothing.
  const base::Context old = account_->epoch;
  // The copy made above keeps the ended period. The account itself gets a new one on the next
  // line, so the refusal is caused by the request's old period and not by an account without a
  // period.
  account_->end();
  std::tie(account_->epoch, account_->end) = base::WithCancel(base::Context::Background());
  w = Ask("POST", "/api/environment/initialization", R"({"action":"begin"})", true, "", old);
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("Tolv 登录状态已变化，请重新进入工作台"), std::string::npos) << w.body();
  {
    // The test thread holds the account's lock while it asks. As with the operation lock, the
    // route has to refuse at once; waiting would block this thread against itself.
    std::lock_guard held(account_->hold);
    w = Ask("POST", "/api/environment/initialization", R"({"action":"begin"})", true);
    EXPECT_EQ(w.status(), 400);
    EXPECT_NE(w.body().find("账户状态正在更新，请稍后重新进入工作台"), std::string::npos) << w.body();
  }
  EXPECT_EQ(Record(), "");
}

TEST_F(InitializationRoutesTest, BeginClaimsTheLeaseAndHoldsAgentsBack) {
  auto w = Ask("POST", "/api/environment/initialization", R"({"action":"begin"})", true);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w), json::Value({{"completed", false}}));
  EXPECT_EQ(Record(), "{\n  \"version\": 1,\n  \"completed\": false\n}\n");
  EXPECT_EQ(std::filesystem::status(dir_ + "/initialization.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The agent is held back by the lease the desktop window has just claimed. The header gives a
  // fixed key next to the status, so a client can recognize the reason without reading the text.
  auto start = Ask("POST", "/api/start", "{}", false, "agent");
  EXPECT_EQ(start.status(), 409) << start.body();
  EXPECT_EQ(start.sent_header().Get("X-Tolv-Recovery"), "initialization.set");
  EXPECT_FALSE(server_->Jobs().Busy());
  // Refused before its body is read: even a malformed body gets the 409.
  start = Ask("POST", "/api/start", "{not json", false, "agent");
  EXPECT_EQ(start.status(), 409) << start.body();
  EXPECT_EQ(start.sent_header().Get("X-Tolv-Recovery"), "initialization.set");
  // A desktop start is not held back by its own lease.
  auto desktop = Ask("POST", "/api/start", "{not json", false, "desktop");
  // A malformed body is sent on purpose. Status 400 shows that the request got past the lease and
  // failed while its body was read, and no real start is set off.
  EXPECT_EQ(desktop.status(), 400) << desktop.body();

  // Released: the setup window's polls no longer renew the lease.
  ASSERT_EQ(Ask("POST", "/api/environment/initialization", R"({"action":"release"})", true).status(),
            200);
  // The same poll made the lease active on a fresh configuration. After a release it does not, so
  // an open setup window cannot keep agents out, while the record is still reported as tracked.
  auto poll = Ask("GET", "/api/environment/initialization", "", false, "setup");
  EXPECT_EQ(poll.body().find("desktop_active"), std::string::npos) << poll.body();
  EXPECT_NE(poll.body().find("\"tracked\":true"), std::string::npos) << poll.body();

  // Install marks the record started and claims the lease again.
  ASSERT_EQ(Ask("POST", "/api/environment/initialization", R"({"action":"install"})", true).status(),
            200);
  // The started key is written once it is true and was absent from the record after begin. The
  // version and completed keys keep their places.
  EXPECT_EQ(Record(), "{\n  \"version\": 1,\n  \"completed\": false,\n  \"started\": true\n}\n");
  poll = Ask("GET", "/api/environment/initialization", "", false, "setup");
  EXPECT_NE(poll.body().find("\"started\":true"), std::string::npos) << poll.body();
  EXPECT_NE(poll.body().find("\"desktop_active\":true"), std::string::npos) << poll.body();

  // Completion needs a ready guest; the record stays as it was.
  const std::string before = Record();
  // The installation was marked as started, but no guest is ready. The refusal must leave the
  // record alone, or the first run would count as finished too early.
  w = Ask("POST", "/api/environment/initialization", R"({"action":"complete"})", true);
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("客机尚未就绪，请继续安装并完成启动检查"), std::string::npos) << w.body();
  EXPECT_EQ(Record(), before);
}

TEST_F(InitializationRoutesTest, AnUnreadableRecord) {
  // A version other than the 1 the service writes. Both reading and beginning are refused, and the
  // last check shows that begin did not replace the file with a new record.
  std::ofstream(dir_ + "/initialization.json") << R"({"version":2,"completed":false})";
  auto get = Ask("GET", "/api/environment/initialization", "", false);
  EXPECT_EQ(get.status(), 400);
  EXPECT_NE(get.body().find("初始化记录无法读取，请保留现有数据并导出诊断包"), std::string::npos)
      << get.body();
  auto post = Ask("POST", "/api/environment/initialization", R"({"action":"begin"})", true);
  EXPECT_EQ(post.status(), 400);
  EXPECT_NE(post.body().find("初始化记录无法读取，请保留现有数据并导出诊断包"), std::string::npos)
      << post.body();
  EXPECT_EQ(Record(), R"({"version":2,"completed":false})");
}

TEST_F(InitializationRoutesTest, ClientOnlyAndContainerReportNothing) {
  std::ofstream(dir_ + "/container.json") << "{}";
  EXPECT_EQ(Ask("GET", "/api/environment/initialization", "", false).body(),
            "{\"required\":false,\"started\":false,\"tracked\":false,\"prepared\":false}\n");
  // Removed so that the second half tests client_only by itself. With the file still there the
  // same reply would prove nothing about the flag.
  std::filesystem::remove(dir_ + "/container.json");
  server_->client_only = true;
  EXPECT_EQ(Ask("GET", "/api/environment/initialization", "", false).body(),
            "{\"required\":false,\"started\":false,\"tracked\":false,\"prepared\":false}\n");
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

// The network of config.json with a fixed exit location in place of the
// probe through the egress.
class LocatedNetwork : public network::netsettings::ProbingNetwork {
 public:
  // Returned word for word as the measured exit. The rest of the network, loading and saving of
  // the configuration included, is that of the base class.
  std::string location;
  std::pair<std::string, base::Error> ProbeLocation(const base::Context&, const guest::environment::Config&,
                                                    bool) override {
    return {location, {}};
  }
};

TEST_F(EnvironmentRoutesTest, TheStartsExitProbeBindsAndJudgesThePolicyOfTheConfiguration) {
  guest::environment::Host& host = server_->RuntimeHost();
  // Without a loader: no exit can be reached and nothing is judged.
  EXPECT_TRUE(host.ProbeStartExit(base::Context::Background(), false).probe_error);
  EXPECT_EQ(host.EvaluateExit("{}"), "unknown");

  auto n = std::make_shared<Neighbours>();
  auto net = std::make_shared<LocatedNetwork>();
  net->location = R"({"ip":"192.0.2.10","country":"Japan","country_code":"JP","region":"Tokyo",)"
                  R"("city":"Tokyo","timezone":"Asia/Tokyo"})";
  n->network = net;
  server_->neighbours = n;
  std::ofstream(server_->config_path) << R"({
  "proxy_url": "socks5://tolv:pw@127.0.0.1:17000",
  "dns_url": "https://1.1.1.1/dns-query",
  "timezone": "Etc/UTC",
  "locale": "en_US.UTF-8",
  "browser_language": "en-US",
  "exit_policy": {"mode": "dynamic", "scope": "country"}
}
)";
  ::chmod(server_->config_path.c_str(), 0600);
  // The result has two layers. The outer one tells whether there is a loader at all, the inner one
  // whether the configuration loaded, and the second assertion is meaningful only after the first.
  ASSERT_TRUE(host.LoadConfig());
  ASSERT_TRUE(*host.LoadConfig()) << host.LoadConfig()->error().message();

  guest::environment::Host::StartProbe probe = host.ProbeStartExit(base::Context::Background(), false);
  EXPECT_FALSE(probe.error);
  EXPECT_FALSE(probe.probe_error);
  EXPECT_EQ(probe.location, net->location);
  // The dynamic policy takes the observed country and is saved with it.
  ASSERT_FALSE(host.BindExitPolicy(probe.location));
  // The configuration is loaded again here, so the value comes from what was saved. The file named
  // no country; JP was taken from the location, and from now on the policy is tied to it.
  EXPECT_EQ((*host.LoadConfig())->exit_policy.country_code, "JP");
  EXPECT_EQ(host.EvaluateExit(probe.location), "passed");
  // The same policy is asked about another country. DE does not match the bound JP, so the
  // judgement is "failed", whereas before the binding there was no country to compare with.
  EXPECT_EQ(host.EvaluateExit(R"({"ip":"203.0.113.9","country_code":"DE","timezone":"Europe/Berlin"})"),
            "failed");
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

// A runtime whose installed template cannot be told.
class TemplateRuntime : public guest::environment::Runtime {
 public:
  // To be set before a start is requested: TemplateSystem returns it as its failure, and the kind
  // of error decides the status of the reply.
  base::Error failure;
  base::Result<std::string> TemplateSystem() override { return base::Fail(failure); }
  base::Error StartEnvironmentDisk(const base::Context&, const guest::environment::StartOptions&) override {
    // Evidence that the start got as far as the disk. The test expects it to stay false, since
    // both refusals have to come before that point.
    started = true;
    return {};
  }
  bool started = false;
};

TEST_F(EnvironmentRoutesTest, AnAbandonedOrUnreadableTemplateRefusesTheStart) {
  auto rt = std::make_shared<TemplateRuntime>();
  auto n = std::make_shared<Neighbours>();
  n->runtime = rt;
  server_->neighbours = n;

  // An abandoned system is told apart from other failures by the type of this error. It gives 409
  // and the text for an unsupported system; the ordinary error below gives 400 with its own
  // message.
  rt->failure = guest::hostimage::NewAbandonedSystemError("ubuntu-24.04");
  auto w = Send("POST", "/api/start", "{}");
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(w.body(), guest::environment::UnsupportedSystemText("ubuntu-24.04") + "\n");

  rt->failure = base::Error::New("host-system.yaml: unreadable");
  w = Send("POST", "/api/start", "{}");
  EXPECT_EQ(w.status(), 400) << w.body();
  EXPECT_NE(w.body().find("host-system.yaml: unreadable"), std::string::npos) << w.body();
  EXPECT_TRUE(server_->Jobs().Snapshot().id.empty());
  EXPECT_FALSE(rt->started);
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

TEST_F(EnvironmentRoutesTest, TheMonitorsTimesComeFromTheGateStatusAndTheSafetyState) {
  guest::environment::Host& host = server_->RuntimeHost();
  // Without a network state: neither.
  EXPECT_FALSE(host.MonitorTimesNow().until);
  EXPECT_FALSE(host.MonitorTimesNow().verified);

  InstallNetworkStateWith(std::make_shared<Neighbours>());
  ASSERT_NE(server_->network_state, nullptr);
  // Starting the network state is not enough for an end time. One appears only after a gate status
  // has been published, as happens below.
  EXPECT_FALSE(host.MonitorTimesNow().until) << "no gate status yet";

  network::gate::GateStatus status;
  status.mode = "closed";
  status.run_id = "run-1";
  status.epoch = 1;
  // The half second is there on purpose: the time is parsed from this text and formatted back
  // below, and a loss of the fraction would show.
  status.until = "2030-01-02T03:04:05.5Z";
  server_->network_state->publishGate(status);
  const guest::environment::Host::MonitorTimes times = host.MonitorTimesNow();
  ASSERT_TRUE(times.until);
  EXPECT_EQ(base::FormatRFC3339Nano(*times.until), "2030-01-02T03:04:05.5Z");
  // The gate status supplies the end time, but the time of verification is kept in the safety
  // state, and publishing a gate status does not set it.
  EXPECT_FALSE(times.verified) << "never verified";
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

// The status shows the safety state, and its gate status, with their
// record's keys in the record's order.
TEST_F(EnvironmentRoutesTest, StatusWritesTheSafetyStateInRecordOrder) {
  InstallNetworkStateWith(std::make_shared<Neighbours>());
  ASSERT_NE(server_->network_state, nullptr);
  network::gate::GateStatus status;
  // The fields are filled in an order that differs from the expected one, for instance policy
  // before run and reason last. The order in the reply therefore comes from the writer and not
  // from this test.
  status.epoch = 3;
  status.policy = "tolv-safety/3";
  status.run_id = "run-1";
  status.check_id = "check-1";
  status.configuration = "cfg";
  status.mode = "closed";
  status.until = "2030-01-02T03:04:05Z";
  status.reason = "检测未启动，外网保持关闭";
  server_->network_state->publishGate(status);
  server_->network_state->publishReport(network::gate::NewSafetyReport(
      "0123456789abcdef0123456789abcdef", "run-1", "check-1", "cfg",
      std::chrono::system_clock::now(), false));
  {
    std::lock_guard lock(server_->mu);
    // The reference points into shared state, so mu is held while it is used and it does not leave
    // this scope. The request below runs after the lock is released.
    network::netsettings::SafetyStateView& s = server_->network_state->SafetyRefLocked();
    // Stored as raw JSON. Its keys are not in alphabetical order, so finding them unchanged below
    // shows that the text was not sorted on its way into the reply.
    s.host_isolation = json::Raw{R"({"passed_count":1,"total_count":1,"all_green":true})"};
    s.error = "出口未确认";
    s.exit_ip = "192.0.2.10";
  }
  auto w = Send("GET", "/api/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  // Collects the keys as they stand in the reply. The top level of the full status is sorted, but
  // these nested records are not, so each level is compared with its own list.
  auto keys = [](const json::Value& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  ASSERT_TRUE(v["safety"].is_object()) << w.body();
  // The verified_at key is present although this test sets no such time. Fields without a value
  // are written too, so a reader can rely on the whole set of names.
  EXPECT_EQ(keys(v["safety"]), (std::vector<std::string>{"gate", "report", "host_isolation",
                                                         "error", "exit_ip", "verified_at"}))
      << w.body();
  EXPECT_EQ(keys(v["safety"]["gate"]),
            (std::vector<std::string>{"epoch", "policy_verified", "policy", "run_id", "check_id",
                                      "check_started_at", "configuration", "mode", "fault",
                                      "until", "reason", "counters", "connections"}))
      << w.body();
  EXPECT_EQ(keys(v["safety"]["host_isolation"]),
            (std::vector<std::string>{"passed_count", "total_count", "all_green"}));
  EXPECT_EQ(v["safety"]["error"], "出口未确认");
}

}  // namespace
}  // namespace tolv::service::workbench
