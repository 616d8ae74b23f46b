// The service's own safety check, monitor round and install keep-alive
// through a whole service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/safety/install_keepalive.h"
#include "internal/network/safety/run_cancels.h"
#include "internal/service/workbench/fullmode.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class SafetyCheckRouteTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);  // a full service
    instance_ = dir_ + "/instance";
    std::filesystem::create_directories(instance_);
    auto n = std::make_shared<Neighbours>();
    Neighbours::NetworkState state;
    state.instance_dir = [dir = instance_] { return dir; };
    n->network_state = state;
    server_->neighbours = n;
    StartNetworkState(*server_);
  }

  // The cancel functions the service's own check and monitor leave.
  const network::safety::RunCancels& Cancels() {
    std::shared_ptr<network::safety::RunCancels> runs = server_->registry.Find<network::safety::RunCancels>();
    EXPECT_TRUE(runs);
    static const network::safety::RunCancels none;
    return runs ? *runs : none;
  }

  jobs::Job WaitIdle() {
    for (int i = 0; i < 2000 && server_->Jobs().Busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server_->Jobs().Snapshot();
  }

  std::string instance_;
};

TEST_F(SafetyCheckRouteTest, BeforeTheStartTheJobEndsWithTheAttachError) {
  const base::Error attach_err = server_->Runtime().AttachGuest(base::Context::Background());
  ASSERT_TRUE(attach_err);
  // The job shows the attach error as the reason of its operation's
  // failure, not the unknown reason.
  ASSERT_EQ(attach_err.message(), "环境尚未启动");
  const std::string attach =
      "检查联网条件失败：环境尚未启动。" + std::string(jobs::kFailureAdvice);
  // A paused network: the job clears the pause first, so the check runs
  // (and fails at the attach, not at the pause).
  // Without a gate the pause route answers the missing gate record, but the
  // pause itself is kept.
  web::ResponseRecorder pause = Send("POST", "/api/safety/close");
  ASSERT_TRUE(server_->network_state->NetworkPaused()) << pause.body();

  web::ResponseRecorder w = Send("POST", "/api/safety/check");
  ASSERT_EQ(w.status(), 200) << w.body();
  base::Result<json::Value> v = json::Parse(w.body());
  ASSERT_TRUE(v) << w.body();
  EXPECT_EQ((*v)["kind"], "safety") << w.body();
  jobs::Job job = WaitIdle();
  EXPECT_EQ(job.kind, "safety");
  EXPECT_EQ(job.error, attach);
  EXPECT_FALSE(server_->network_state->NetworkPaused());
  // Nothing reached a gate and no report was written.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/last-safety-report.json"));
  std::lock_guard lock(server_->mu);
  EXPECT_FALSE(server_->network_state->SafetyLocked().report);
  EXPECT_FALSE(Cancels().check);
}

TEST_F(SafetyCheckRouteTest, AMonitorRoundWithoutAGateRecordShowsItsError) {
  {
    std::lock_guard lock(server_->mu);
    server_->ready = true;
  }
  network::safety::ObservationPass pass = server_->Safety().Pass();
  ASSERT_TRUE(pass);
  pass(base::Context::Background());
  std::lock_guard lock(server_->mu);
  const network::netsettings::SafetyStateView v = server_->network_state->SafetyLocked();
  EXPECT_TRUE(v.error.starts_with("网络门槛控制记录不存在")) << v.error;
  EXPECT_FALSE(v.gate);
  EXPECT_FALSE(Cancels().monitor);
}

TEST_F(SafetyCheckRouteTest, TheInstallKeepAliveRunsMonitorRounds) {
  {
    std::lock_guard lock(server_->mu);
    server_->ready = true;
  }
  std::function<void()> stop =
      server_->registry.Get<network::safety::InstallKeepAlive>().During(base::Context::Background());
  std::string error;
  for (int i = 0; i < 300 && error.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(server_->mu);
    error = server_->network_state->SafetyLocked().error;
  }
  stop();
  // The round found no gate record.
  EXPECT_TRUE(error.starts_with("网络门槛控制记录不存在")) << error;
  std::lock_guard lock(server_->mu);
  EXPECT_FALSE(Cancels().monitor);
}

}  // namespace
}  // namespace tolv::service::workbench
