// The network monitor's tick under the operation lock.
#include "internal/service/workbench/projects_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

// The username "sam42" differs from the default "tolv", so the test below can tell a user read
// from the profile from the fallback.
constexpr char kProfile[] =
    R"({"version":1,"hostname":"desk7","username":"sam42","browser_username":"robin07",)"
    R"("audio_name":"alsa_output.usb-desk7.analog-stereo","audio_description":"USB Audio",)"
    R"("display_width":1920,"display_height":1080,"browser_width":1280,"browser_height":800,)"
    R"("extension_name":"Pane tools","webgl":"native","canvas":"native",)"
    R"("extension_suffix":"0123456789abcdef"})";

// A guest whose profile names another work user: the projects' managed-host
// user is that one, not the base image's "tolv".
TEST(ProjectsWiring, TheManagedHostUserIsTheProfilesWorkUser) {
  platform::testing::TempDir dir("tolv-fileinput-wiring");
  // The order matters, as both cases share one directory: the first must run before
  // guest-profile.json is written and expects "tolv", the second writes the file and expects
  // "sam42". Swapped, the file would still lie there for the case without a profile.
  struct Case {
    bool profile;
    std::string user;
  } cases[] = {{false, "tolv"}, {true, "sam42"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.profile) platform::testing::WriteFile(dir.path() + "/guest-profile.json", kProfile, 0600);
    Server s;
    s.profile = dir.path();
    // The projects' managed-host user is the same one.
    files::projects::Core projects = ProjectsCoreFor(s);
    ASSERT_TRUE(projects.work_user);
    EXPECT_EQ(projects.work_user(), c.user);
  }
}

TEST(NetworkMonitorLock, TheTickHoldsOpAndSignalsItsRelease) {
  Server s;
  // A second owner of the signal: the tick clears the server's pointer at its end, and this copy
  // keeps the signal readable afterwards.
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
  // Both halves count: whoever took the pointer during the tick is woken, and whoever looks later
  // finds null and has nothing to wait for.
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
    // Nobody holds op here, so the skip comes from the waiter count alone.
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
  // The same wrapped tick runs once neither obstacle is left, so an earlier skip leaves nothing
  // behind: runs goes from 0 to 1.
  tick(base::Context::Background());
  EXPECT_EQ(runs, 1);
  // An absent tick stays absent.
  EXPECT_FALSE(WithNetworkMonitorLock(s, {}));
}

}  // namespace
}  // namespace tolv::service::workbench
