#include "internal/network/proxy_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "internal/platform/test_temp_dir.h"
#include "internal/network/test_util.h"
#include "internal/proxy/store.h"
#include "tests/fixtures/fake_gate/fake_gate.h"

namespace tolv::network {
namespace {

using namespace std::chrono_literals;
using nettest::TestCore;

constexpr const char* kWatchConfig =
    R"({"proxy_url":"socks5://tolv:a@127.0.0.1:17896","proxy_revision":"r1",)"
    R"("dns_url":"https://1.1.1.1/dns-query","timezone":"Etc/UTC","locale":"en_US.UTF-8",)"
    R"("browser_language":"en-US","exit_policy":{"mode":"dynamic","scope":"any"}})";

// The host's interfaces and the core as the fake proxy operations see them.
struct FakeProxy {
  base::Result<std::string> bound = std::string("eth0");
  base::Result<std::string> current = std::string("eth0");
  bool route_interfaces_hold = true;
  std::map<std::string, bool> available{{"eth0", true}, {"wlan0", true}};
  base::Error applied;
  bool running = true;
  base::Error retire_error;
  base::Error rebind_error;
  int retired = 0;
  int rebinds = 0;
};

class ProxyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(config_.Path("config.json")) << kWatchConfig;
    core_ = std::make_unique<TestCore>(config_.path(), instance_.path());
    core_->last_job_id = "job-1";
    now_ = Clock::now();
    GateStateOptions o;
    o.core = core_.get();
    o.now = [this] { return now_; };
    state_ = std::make_unique<GateState>(std::move(o));
    ProxyWatchOps ops;
    ops.bound_interface = [this](const std::string&) { return fake_.bound; };
    ops.physical_interface = [this](const base::Context&) { return fake_.current; };
    ops.binding_matches = [this](const std::string&, const std::string& name) {
      return fake_.bound && *fake_.bound == name && fake_.route_interfaces_hold;
    };
    ops.interface_available = [this](const std::string& name) { return fake_.available[name]; };
    ops.applied = [this](const std::string&, const std::string&, const std::string&) {
      return fake_.applied;
    };
    ops.core_running = [this](const base::Context&, const std::string&) { return fake_.running; };
    ops.retire_local_core = [this](const std::string&) {
      ++fake_.retired;
      return fake_.retire_error;
    };
    ops.rebind = [this](const base::Context&, const std::string&, const std::string& url,
                        const std::string& revision) {
      EXPECT_EQ(url, "socks5://tolv:a@127.0.0.1:17896");
      EXPECT_EQ(revision, "r1");
      ++fake_.rebinds;
      return fake_.rebind_error;
    };
    watch_ = std::make_unique<ProxyWatch>(*state_, *core_, std::move(ops), [this] { return now_; });
  }

  void StartGate() {
    gate_ = std::make_unique<testing::FakeGate>(instance_.path());
    ASSERT_TRUE(gate_->ok());
  }
  void Round() { watch_->Apply(watch_->Observe(base::Context::Background())); }
  std::string GateReason() {
    std::lock_guard lock(core_->mu);
    auto g = state_->SafetyLocked().gate;
    return g ? g->reason : "";
  }
  bool Lost() {
    std::lock_guard lock(core_->mu);
    return state_->ProxyNetworkLostLocked();
  }
  bool InterfaceLost() {
    std::lock_guard lock(core_->mu);
    return watch_->InterfaceLostLocked();
  }
  std::string MonitorError() {
    std::lock_guard lock(core_->mu);
    return state_->MonitorErrorLocked();
  }
  // Runs the submitted jobs' bodies, as the job slot would.
  std::vector<std::string> RunJobs() {
    std::vector<std::string> kinds;
    auto jobs = std::move(core_->submitted);
    core_->submitted.clear();
    for (auto& [kind, body] : jobs) {
      kinds.push_back(kind);
      core_->last_job_id = "job-" + std::to_string(++job_count_);
      last_job_error_ = body();
    }
    return kinds;
  }

  platform::testing::TempDir config_{"cfg"};
  platform::testing::TempDir instance_{"inst"};
  std::unique_ptr<TestCore> core_;
  std::unique_ptr<GateState> state_;
  std::unique_ptr<ProxyWatch> watch_;
  std::unique_ptr<testing::FakeGate> gate_;
  FakeProxy fake_;
  Clock::time_point now_;
  int job_count_ = 1;
  base::Error last_job_error_;
};

TEST_F(ProxyWatchTest, AHeldBindingObservesNothingToDo) {
  core_->vm_running = true;
  Round();
  EXPECT_TRUE(core_->submitted.empty());
  EXPECT_FALSE(Lost());

  // A job running, an unapplied store or an unreadable configuration: the
  // observation is the zero one.
  fake_.current = std::string("wlan0");
  core_->running_job = "start";
  EXPECT_TRUE(watch_->Observe(base::Context::Background()).Zero());
  core_->running_job.clear();
  fake_.applied = base::Error::New("代理节点尚未应用");
  EXPECT_TRUE(watch_->Observe(base::Context::Background()).Zero());
  fake_.applied = {};
  std::ofstream(config_.Path("config.json")) << "{";
  EXPECT_TRUE(watch_->Observe(base::Context::Background()).Zero());
}

TEST_F(ProxyWatchTest, ANewDefaultInterfaceWhileRunningClosesTheGateAndRebinds) {
  StartGate();
  core_->vm_running = true;
  struct Case {
    const char* name;
    std::string current;
    bool route_interfaces_hold;
    const char* reason;
  };
  const Case cases[] = {
      {"new default interface", "wlan0", true, "物理网卡已变化，正在重新绑定代理并检查出口"},
      {"route interface changed", "eth0", false,
       "代理节点路由接口已变化，正在重新绑定代理并检查出口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.bound = std::string("eth0");
    fake_.current = c.current;
    fake_.route_interfaces_hold = c.route_interfaces_hold;
    fake_.rebinds = 0;
    Round();
    EXPECT_EQ(GateReason(), c.reason);
    EXPECT_TRUE(Lost());
    EXPECT_FALSE(InterfaceLost());
    EXPECT_EQ(RunJobs(), std::vector<std::string>{"proxy-network"});
    EXPECT_FALSE(last_job_error_);
    EXPECT_EQ(fake_.rebinds, 1);
    EXPECT_FALSE(Lost());
    EXPECT_EQ(MonitorError(), "");
    EXPECT_EQ(core_->messages.back(), "正在识别物理网卡并重新绑定代理…");
    fake_.bound = c.current;
    fake_.route_interfaces_hold = true;
    Round();
    EXPECT_TRUE(core_->submitted.empty());
  }
}

TEST_F(ProxyWatchTest, AFailedRebindIsRetriedNoSoonerThanFifteenSeconds) {
  StartGate();
  core_->vm_running = true;
  fake_.current = std::string("wlan0");
  fake_.rebind_error = base::Error::New("core refused");
  Round();
  EXPECT_EQ(RunJobs(), std::vector<std::string>{"proxy-network"});
  EXPECT_TRUE(last_job_error_);
  EXPECT_TRUE(Lost());
  EXPECT_NE(MonitorError().find("恢复代理连接"), std::string::npos) << MonitorError();
  EXPECT_NE(MonitorError().find("连接恢复后会自动重试，也可手动重新检测。"), std::string::npos);

  now_ += 10s;
  Round();
  EXPECT_TRUE(core_->submitted.empty());
  now_ += 6s;
  // The same interface as bound now, but the network is still lost: the
  // reason names the interface change again.
  fake_.bound = std::string("wlan0");
  Round();
  EXPECT_EQ(GateReason(), "物理网卡已变化，正在重新绑定代理并检查出口");
  EXPECT_EQ(RunJobs(), std::vector<std::string>{"proxy-network"});
}

TEST_F(ProxyWatchTest, AJobBetweenObservationAndApplicationMakesTheObservationStale) {
  StartGate();
  core_->vm_running = true;
  fake_.current = std::string("wlan0");
  InterfaceObservation o = watch_->Observe(base::Context::Background());
  ASSERT_FALSE(o.Zero());
  core_->last_job_id = "job-2";
  watch_->Apply(o);
  EXPECT_TRUE(core_->submitted.empty());
  EXPECT_FALSE(Lost());

  // A changed configuration likewise.
  o = watch_->Observe(base::Context::Background());
  std::ofstream(config_.Path("config.json"))
      << R"({"proxy_url":"socks5://tolv:a@127.0.0.1:17896","proxy_revision":"r2",)"
         R"("dns_url":"https://1.1.1.1/dns-query","timezone":"Etc/UTC","locale":"en_US.UTF-8",)"
         R"("browser_language":"en-US","exit_policy":{"mode":"dynamic","scope":"any"}})";
  watch_->Apply(o);
  EXPECT_TRUE(core_->submitted.empty());
}

TEST_F(ProxyWatchTest, EnvironmentDownWithTheCoreOnAVanishedInterface) {
  core_->vm_running = false;
  fake_.available["eth0"] = false;
  fake_.current = std::string("wlan0");
  Round();
  ASSERT_EQ(core_->events.size(), 1u);
  EXPECT_EQ(core_->events[0].level, "warn");
  EXPECT_EQ(core_->events[0].message, "代理核心绑定的出口网卡已失效，正在自动重新绑定");
  EXPECT_TRUE(Lost());
  EXPECT_TRUE(InterfaceLost());
  EXPECT_EQ(RunJobs(), std::vector<std::string>{"proxy-network"});
  EXPECT_FALSE(InterfaceLost());
  EXPECT_FALSE(Lost());

  // A core that no longer runs there: nothing to do.
  fake_.running = false;
  Round();
  EXPECT_TRUE(core_->submitted.empty());
}

TEST_F(ProxyWatchTest, NoPhysicalInterfaceKeepsTheLossUntilTheInterfaceIsBack) {
  core_->vm_running = false;
  fake_.available["eth0"] = false;
  fake_.current = base::Fail(std::string("未找到可用的物理网卡"));
  Round();
  EXPECT_TRUE(core_->submitted.empty());
  EXPECT_TRUE(Lost());
  EXPECT_TRUE(InterfaceLost());
  EXPECT_EQ(MonitorError(), "未找到可用的物理网卡");

  // The bound interface comes back while the environment is down.
  fake_.available["eth0"] = true;
  Round();
  EXPECT_TRUE(core_->submitted.empty());
  EXPECT_FALSE(Lost());
  EXPECT_FALSE(InterfaceLost());
  EXPECT_EQ(MonitorError(), "");
}

TEST_F(ProxyWatchTest, ACoreThatSendsAProxyToThisMachineIsRetired) {
  StartGate();
  core_->vm_running = true;
  fake_.bound = base::Fail(proxy::ErrLocalProxyNode());
  fake_.retire_error = base::Error::New("still running");
  Round();
  EXPECT_EQ(fake_.retired, 1);
  EXPECT_EQ(GateReason().rfind("本机代理端口不能用作节点", 0), 0u) << GateReason();
  ASSERT_EQ(core_->events.size(), 1u);
  EXPECT_EQ(core_->events[0].level, "error");
  EXPECT_EQ(core_->events[0].source, "proxy");
  EXPECT_EQ(core_->events[0].message, "停止旧代理核心失败：still running");
  EXPECT_FALSE(Lost());

  fake_.retire_error = {};
  Round();
  EXPECT_EQ(fake_.retired, 2);
  EXPECT_TRUE(Lost());
  EXPECT_TRUE(core_->submitted.empty());
}

}  // namespace
}  // namespace tolv::network
