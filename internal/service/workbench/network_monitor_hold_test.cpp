// The network monitor's hold of the operation lock in a service with its
// routes: the environment runtime's host asks the projects for it, so a
// project operation waits for the tick instead of being refused.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/files/projects/area.h"
#include "internal/guest/environment/runtime.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class NetworkMonitorHoldTest : public testing::RouteTest {};

TEST_F(NetworkMonitorHoldTest, AProjectOperationWaitsForTheTickThatHoldsOp) {
  using Hold = guest::environment::Host::NetworkMonitorHold;
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  std::shared_ptr<files::projects::Area> projects = s->registry.Find<files::projects::Area>();
  ASSERT_TRUE(projects);
  {
    std::lock_guard lock(s->mu);
    s->ready = true;
  }
  Hold tick = s->RuntimeHost().HoldForNetworkMonitor();
  ASSERT_EQ(tick.state, Hold::State::kTaken);
  std::future<bool> operation = std::async(std::launch::async, [&] {
    return projects->LockProjectOperation(base::Context::Background());
  });
  // The next tick leaves op to the waiting operation once it waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Hold next;
  do {
    next = s->RuntimeHost().HoldForNetworkMonitor();
    ASSERT_NE(next.state, Hold::State::kTaken);
  } while (next.state != Hold::State::kProjectsWaiting && std::chrono::steady_clock::now() < deadline &&
           operation.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout);
  EXPECT_EQ(next.state, Hold::State::kProjectsWaiting);
  tick.release();
  EXPECT_TRUE(operation.get());
  s->op.unlock();
}

}  // namespace
}  // namespace tolv::service::workbench
