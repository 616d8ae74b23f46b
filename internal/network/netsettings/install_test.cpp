#include "internal/network/netsettings/install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/safety/install_keepalive.h"
#include "internal/network/safety/run_cancels.h"

namespace tolv::network::netsettings {
namespace {

// A runtime that counts how often it is asked for its network tick and how
// often that tick runs; without a tick of its own it has none.
class TickRuntime final : public guest::environment::Runtime {
 public:
  explicit TickRuntime(bool has_tick) : has_tick_(has_tick) {}
  guest::environment::MonitorPass NetworkMonitorTick() override {
    ++asked;
    if (!has_tick_) return {};
    return [this](const base::Context&) { ++ticks; };
  }
  int asked = 0;
  int ticks = 0;

 private:
  bool has_tick_;
};

class StartNetworkStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_);
    service_.facts.profile = dir_.path();
    service_.facts.config_path = dir_.Path("config.json");
  }
  StateOptions Options(bool own_check) {
    StateOptions o;
    o.instance_dir = [dir = dir_.path()] { return dir; };
    if (own_check) o.run_safety_check = [](const base::Context&) { return base::Error{}; };
    return o;
  }

  platform::testing::TempDir dir_{"netsettings-start"};
  serviceapi::testing::LocalService service_;
  AbsentNetwork network_;
};

// The state goes into the registry with the network monitor; the service's
// own check, and so its run cancels and install keep-alive, only when the
// options bring no check.
TEST_F(StartNetworkStateTest, TheStateTheMonitorAndTheOwnCheck) {
  for (bool own_check : {true, false}) {
    SCOPED_TRACE(own_check ? "a check of the options" : "the service's own check");
    serviceapi::testing::LocalService service;
    service.facts = service_.facts;
    TickRuntime runtime(false);
    serviceapi::Service view = service.View();
    std::shared_ptr<GateState> state = StartNetworkState(view, Options(own_check), runtime, network_);
    ASSERT_TRUE(state);
    EXPECT_EQ(service.neighbours.Find<GateState>(), state);
    EXPECT_TRUE(state->SafetyCheckRunner());
    EXPECT_EQ(static_cast<bool>(state->Pass()), !own_check);
    EXPECT_EQ(static_cast<bool>(service.neighbours.Find<safety::RunCancels>()), !own_check);
    EXPECT_EQ(static_cast<bool>(service.neighbours.Find<safety::InstallKeepAlive>()), !own_check);

    ASSERT_EQ(service.monitors.count("network"), 1u);
    const serviceapi::Monitor& m = service.monitors.at("network");
    EXPECT_EQ(m.kind, serviceapi::Monitor::AfterEach);
    EXPECT_EQ(m.first, std::chrono::seconds(0));
    EXPECT_EQ(m.period, std::chrono::seconds(5));
    EXPECT_TRUE(m.pass);
  }
}

// The monitor runs the runtime's own tick when the runtime has one; the
// runtime is asked once, when the monitor first passes (it is attached
// after the start).
TEST_F(StartNetworkStateTest, TheMonitorRunsTheRuntimesTick) {
  TickRuntime runtime(true);
  serviceapi::Service view = service_.View();
  ASSERT_TRUE(StartNetworkState(view, Options(true), runtime, network_));
  EXPECT_EQ(runtime.asked, 0);
  const serviceapi::Monitor& m = service_.monitors.at("network");
  m.pass(base::Context::Background());
  m.pass(base::Context::Background());
  EXPECT_EQ(runtime.asked, 1);
  EXPECT_EQ(runtime.ticks, 2);
}

}  // namespace
}  // namespace tolv::network::netsettings
