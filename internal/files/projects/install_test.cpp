// The projects as the service installs them: the network monitor's tick
// under the operation lock, and the managed-host user of a guest whose
// profile names another work user.
#include "internal/files/projects/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/guest/guestprofile/test_util.h"

namespace tolv::files::projects {
namespace {

using guest::guestprofile::testing::kSampleProfile;

// A guest whose profile names another work user: the projects' managed-host
// user is that one, not the base image's "tolv".
TEST(ProjectsInstall, TheManagedHostUserIsTheProfilesWorkUser) {
  platform::testing::TempDir dir("tolv-fileinput-wiring");
  struct Case {
    bool profile;
    std::string user;
  } cases[] = {{false, "tolv"}, {true, "sam42"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.profile) {
      platform::testing::WriteFile(dir.path() + "/guest-profile.json", kSampleProfile, 0600);
    }
    serviceapi::testing::LocalService s;
    s.facts.profile = dir.path();
    // The projects' managed-host user is the same one.
    Core projects = CoreFor(s.View(), std::make_shared<OperationWaits>());
    ASSERT_TRUE(projects.work_user);
    EXPECT_EQ(projects.work_user(), c.user);
  }
}

TEST(NetworkMonitorLock, TheTickHoldsOpAndSignalsItsRelease) {
  serviceapi::testing::LocalService s;
  auto waits = std::make_shared<OperationWaits>();
  std::shared_ptr<base::Signal> seen;
  bool held = false;
  std::string skip;
  guest::environment::MonitorPass tick = WithNetworkMonitorLock(
      s, waits,
      [&](const base::Context&) {
        held = !s.OperationLock().try_lock();
        std::lock_guard lock(s.Lock());
        seen = waits->monitor_done;
      },
      &skip);
  ASSERT_TRUE(tick);
  tick(base::Context::Background());
  EXPECT_TRUE(held);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->notified());
  EXPECT_EQ(waits->monitor_done, nullptr);
  EXPECT_EQ(skip, "");
  ASSERT_TRUE(s.OperationLock().try_lock());
  s.OperationLock().unlock();
}

TEST(NetworkMonitorLock, ATickIsSkippedWhileAProjectOperationWaitsOrOpIsBusy) {
  serviceapi::testing::LocalService s;
  auto waits = std::make_shared<OperationWaits>();
  int runs = 0;
  std::string skip;
  guest::environment::MonitorPass tick =
      WithNetworkMonitorLock(s, waits, [&](const base::Context&) { ++runs; }, &skip);
  {
    std::lock_guard lock(s.Lock());
    waits->waiters = 1;
  }
  tick(base::Context::Background());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(skip, "project_operations_waiting");
  {
    std::lock_guard lock(s.Lock());
    waits->waiters = 0;
  }
  s.OperationLock().lock();
  tick(base::Context::Background());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(skip, "operation_lock_busy");
  s.OperationLock().unlock();
  tick(base::Context::Background());
  EXPECT_EQ(runs, 1);
  // An absent tick stays absent.
  EXPECT_FALSE(WithNetworkMonitorLock(s, waits, {}));
}

}  // namespace
}  // namespace tolv::files::projects
