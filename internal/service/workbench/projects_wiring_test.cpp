// The network monitor's tick under the operation lock.
#include "internal/service/workbench/projects_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

TEST(NetworkMonitorLock, TheTickHoldsOpAndSignalsItsRelease) {
  Server s;
  std::shared_ptr<base::Signal> seen;
  bool held = false;
  std::string skip;
  guest::environment::MonitorPass tick = WithNetworkMonitorLock(
      s,
      [&](const base::Context&) {
        held = !s.op.try_lock();
        std::lock_guard lock(s.mu);
        seen = s.network_monitor_done;
      },
      &skip);
  ASSERT_TRUE(tick);
  tick(base::Context::Background());
  EXPECT_TRUE(held);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->notified());
  EXPECT_EQ(s.network_monitor_done, nullptr);
  EXPECT_EQ(skip, "");
  ASSERT_TRUE(s.op.try_lock());
  s.op.unlock();
}

TEST(NetworkMonitorLock, ATickIsSkippedWhileAProjectOperationWaitsOrOpIsBusy) {
  Server s;
  int runs = 0;
  std::string skip;
  guest::environment::MonitorPass tick =
      WithNetworkMonitorLock(s, [&](const base::Context&) { ++runs; }, &skip);
  {
    std::lock_guard lock(s.mu);
    s.project_operation_waiters = 1;
  }
  tick(base::Context::Background());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(skip, "project_operations_waiting");
  {
    std::lock_guard lock(s.mu);
    s.project_operation_waiters = 0;
  }
  s.op.lock();
  tick(base::Context::Background());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(skip, "operation_lock_busy");
  s.op.unlock();
  tick(base::Context::Background());
  EXPECT_EQ(runs, 1);
  // An absent tick stays absent.
  EXPECT_FALSE(WithNetworkMonitorLock(s, {}));
}

}  // namespace
}  // namespace tolv::service::workbench
