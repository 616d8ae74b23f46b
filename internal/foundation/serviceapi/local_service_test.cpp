/*
 * Checks testing::LocalService from an area's side: what an install adds to the schedule, how
 * CloseAll runs the close steps, and how activities, jobs, events and the environment behave
 * before and after Close.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::serviceapi {
namespace {

using namespace std::chrono_literals;

// An InstallFunc is a plain function pointer and cannot capture, so the close steps reach the
// test's vector through this pointer. It must be set before CloseAll runs them.
std::vector<std::string>* g_closed = nullptr;

base::Error InstallWithSchedule(Service& s) {
  if (base::Error err = s.schedule.AddMonitor({"codex", Monitor::Ticker, 5s, 5s,
                                               [](const base::Context&) {}}))
    return err;
  for (const char* step : {"display", "terminals"}) {
    if (base::Error err = s.schedule.AddCloseStep(step, [step] {
          g_closed->push_back(step);
          return std::string(step) == "display" ? base::Error::New("still open") : base::Error{};
        }))
      return err;
  }
  // The refusal leaves the first "display" step in place, which is why the close still reports
  // "still open".
  return s.schedule.AddCloseStep("display", [] { return base::Error{}; });  // refused: twice
}

TEST(LocalService, KeepsWhatAnInstallAddsAndClosesInTheGivenOrder) {
  std::vector<std::string> closed;
  g_closed = &closed;
  testing::LocalService s;
  base::Error err = s.Run(InstallWithSchedule);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "close step display is added twice");
  ASSERT_EQ(s.monitors.count("codex"), 1u);
  EXPECT_EQ(s.monitors["codex"].period, 5s);
  // Neither the order of adding nor the order by name, so the result can only come from
  // close_order.
  s.close_order = {"terminals", "display"};
  base::Error close_err = s.CloseAll();
  EXPECT_EQ(closed, (std::vector<std::string>{"terminals", "display"}));
  EXPECT_EQ(close_err.message(), "still open");
  EXPECT_TRUE(s.Closing());
  g_closed = nullptr;
}

TEST(LocalService, ActivitiesJobsEventsAndEnvironment) {
  testing::LocalService s;
  Service v = s.View();
  auto a = v.lifetime.BeginActivity(base::Context::Background());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->ctx.done());

  auto job = v.job_runner.Submit("test", [] { return base::Error{}; });
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->kind, "test");

  v.events.Log("info", "area", "hello");
  EXPECT_EQ(s.Logged(), (std::vector<testing::LocalService::Event>{{"info", "area", "hello"}}));

  s.guest_token = "t";
  s.storage_pending = "（待恢复）";
  EXPECT_EQ(v.environment.GuestTokenLocked(), "t");
  EXPECT_EQ(v.environment.RequireStorageReady().message(),
            "环境存储待恢复，请在设置中恢复后继续。（待恢复）");
  v.environment.RaiseDesktopCatalogRevision();
  EXPECT_EQ(v.environment.DesktopCatalogRevision(), 1u);

  // The activity's parent is Background, which does not end by itself; Close reaches it through
  // the lifetime context.
  s.Close();
  EXPECT_TRUE(a->ctx.done());
  // Needed even after Close: the destructor of s waits until each begun activity has ended.
  a->end();
  EXPECT_FALSE(v.lifetime.BeginActivity(base::Context::Background()));
}

}  // namespace
}  // namespace tolv::serviceapi
