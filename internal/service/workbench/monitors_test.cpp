#include "internal/service/workbench/monitors.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/web/mux.h"
#include "internal/service/assembly/assembly.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/service.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"
#include "tests/fixtures/recording_neighbours/neighbour_doubles.h"

namespace tolv::service::workbench {
namespace {

using namespace std::chrono_literals;
using TimePoint = MonitorClock::TimePoint;

// A clock that moves only when told. Waiters park until the time reaches
// their deadline or their context ends; the test sees each parked deadline.
class ManualClock final : public MonitorClock {
 public:
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool WaitUntil(const base::Context& ctx, TimePoint deadline) override {
    auto unregister = base::AfterFunc(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    parked_.push_back(deadline);
    cv_.notify_all();
    cv_.wait(l, [&] { return ctx.done() || now_ >= deadline; });
    l.unlock();
    unregister();
    return !ctx.done();
  }
  // Moves the time forward (a pass "takes" this long when it calls it).
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += d;
    cv_.notify_all();
  }
  void Set(TimePoint t) {
    std::lock_guard l(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Waits until the n-th wait (counting from 1) has parked and gives its
  // deadline.
  TimePoint Parked(size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 10s, [&] { return parked_.size() >= n; })) {
      ADD_FAILURE() << "no wait number " << n;
      return {};
    }
    return parked_[n - 1];
  }
  size_t ParkedCount() {
    std::lock_guard l(mu_);
    return parked_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{std::chrono::hours(1000)};
  std::vector<TimePoint> parked_;
};

// The times at which passes ran, relative to the start.
struct PassLog {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> at;
  void Add(std::chrono::nanoseconds d) {
    std::lock_guard l(mu);
    at.push_back(d);
  }
  std::vector<std::chrono::nanoseconds> Get() {
    std::lock_guard l(mu);
    return at;
  }
};

TEST(MonitorSchedule, TickerKeepsItsGridAndRunsOnceAtOnceAfterALongPass) {
  ManualClock clock;
  const TimePoint t0 = clock.Now();
  PassLog log;
  int n = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task([&, ctx = ctx] {
    RunTicker(ctx, clock, 0s, 5s, [&](const base::Context&) {
      log.Add(clock.Now() - t0);
      if (++n == 2) clock.Advance(12s);  // the second pass takes 12 s
    });
  });
  EXPECT_EQ(clock.Parked(1), t0);  // first pass at once
  EXPECT_EQ(clock.Parked(2), t0 + 5s);
  clock.Set(t0 + 5s);
  // The 5 s pass ran until 17 s: one pass at once (17 s), then the grid
  // goes on at 20 s rather than 22 s.
  EXPECT_EQ(clock.Parked(3), t0 + 20s);
  EXPECT_EQ(log.Get(), (std::vector<std::chrono::nanoseconds>{0s, 5s, 17s}));
  clock.Set(t0 + 20s);
  EXPECT_EQ(clock.Parked(4), t0 + 25s);
  cancel();
  task.join();
  EXPECT_EQ(log.Get(), (std::vector<std::chrono::nanoseconds>{0s, 5s, 17s, 20s}));
}

TEST(MonitorSchedule, AfterEachWaitsFromTheEndOfEveryPass) {
  ManualClock clock;
  const TimePoint t0 = clock.Now();
  PassLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task([&, ctx = ctx] {
    RunAfterEach(ctx, clock, 5s, [&](const base::Context&) {
      log.Add(clock.Now() - t0);
      clock.Advance(2s);  // every pass takes 2 s
    });
  });
  EXPECT_EQ(clock.Parked(1), t0 + 7s);
  clock.Set(t0 + 7s);
  EXPECT_EQ(clock.Parked(2), t0 + 14s);
  cancel();
  task.join();
  EXPECT_EQ(log.Get(), (std::vector<std::chrono::nanoseconds>{0s, 7s}));
}

TEST(MonitorSchedule, AFaultInAPassIsLoggedAndTheMonitorGoesOn) {
  ManualClock clock;
  int calls = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task([&, ctx = ctx] {
    RunTicker(ctx, clock, 0s, 5s, [&](const base::Context&) {
      if (++calls == 1) throw std::runtime_error("pass failed");
    });
  });
  const TimePoint next = clock.Parked(2);
  clock.Set(next);
  clock.Parked(3);
  cancel();
  task.join();
  EXPECT_EQ(calls, 2);
}

TEST(MonitorSchedule, TheEndOfTheLifetimeEndsAWaitingMonitorWithoutAnotherPass) {
  ManualClock clock;
  int calls = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task(
      [&, ctx = ctx] { RunTicker(ctx, clock, 1h, 1h, [&](const base::Context&) { ++calls; }); });
  clock.Parked(1);
  cancel();
  task.join();
  EXPECT_EQ(calls, 0);
}

// The seven monitors of a service: which ones exist and their schedules.
TEST(MonitorSpecs, ScheduleTableAndAbsentPasses) {
  struct Case {
    std::string name;
    MonitorSpec::Kind kind;
    std::chrono::nanoseconds first;
    std::chrono::nanoseconds period;
    bool present_when_absent;
  };
  const std::vector<Case> want = {
      {"token-usage", MonitorSpec::Ticker, 0s, 60s, false},
      {"codex", MonitorSpec::Ticker, 5s, 5s, false},
      {"notifications", MonitorSpec::Own, 0s, 2s, true},
      {"log-cleanup", MonitorSpec::Ticker, 1h, 1h, true},
      {"environment", MonitorSpec::Ticker, 0s, 5s, false},
      {"safety", MonitorSpec::Ticker, 0s, 5s, false},
      {"network", MonitorSpec::AfterEach, 0s, 5s, false},
  };
  Server absent;
  // The areas that install themselves add their monitors.
  web::ServeMux mux;
  std::vector<std::string> patterns;
  RouteTable table(mux, patterns);
  AreaService areas(absent, table);
  // The Codex desktop is a neighbour: absent here.
  for (const serviceapi::Install& line : assembly::Installs())
    if (line.install && line.area != "codexconnector") (void)areas.Install(line);
  std::vector<MonitorSpec> specs = MonitorSpecs(absent);
  ASSERT_EQ(specs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(specs[i].name, want[i].name);
    EXPECT_EQ(specs[i].kind, want[i].kind);
    EXPECT_EQ(specs[i].first, want[i].first);
    EXPECT_EQ(specs[i].period, want[i].period);
    EXPECT_EQ(static_cast<bool>(specs[i].pass), want[i].present_when_absent);
  }

  Server all;
  auto n = std::make_shared<Neighbours>();
  n->all_monitors = true;
  all.neighbours = n;
  for (const MonitorSpec& m : MonitorSpecs(all)) EXPECT_TRUE(m.pass) << m.name;
}

TEST(MonitorSpecs, AMonitorWithoutAPassEndsAtOnce) {
  ManualClock clock;
  MonitorSpec m{"absent", MonitorSpec::Ticker, 0s, 5s, {}};
  RunMonitor(m, base::Context::Background(), clock);  // would block forever otherwise
  EXPECT_EQ(clock.ParkedCount(), 0u);
}

TEST(MonitorSpecs, SafetySkipsWhileAJobRuns) {
  Server s;
  int observations = 0;
  auto n = std::make_shared<Neighbours>();
  auto safety_double = std::make_shared<tolv::testing::FakeSafety>();
  safety_double->pass = [&](const base::Context&) { ++observations; };
  n->safety = safety_double;
  s.neighbours = n;
  MonitorSpec safety = MonitorSpecs(s)[5];
  safety.pass(base::Context::Background());
  EXPECT_EQ(observations, 1);

  std::mutex release_mu;
  std::condition_variable release_cv;
  bool release = false;
  auto job = s.JobRunner().Submit("safety", [&]() -> base::Error {
    std::unique_lock l(release_mu);
    release_cv.wait(l, [&] { return release; });
    return {};
  });
  ASSERT_TRUE(job) << job.error().message();
  safety.pass(base::Context::Background());
  EXPECT_EQ(observations, 1);
  {
    std::lock_guard l(release_mu);
    release = true;
  }
  release_cv.notify_all();
  s.Jobs().Close();
}

TEST(StartMonitors, NothingStartsAfterCloseAndCloseBackgroundDoesNotWait) {
  Server s;
  auto n = std::make_shared<Neighbours>();
  int passes = 0;
  auto safety_double = std::make_shared<tolv::testing::FakeSafety>();
  safety_double->pass = [&](const base::Context&) { ++passes; };
  n->safety = safety_double;
  s.neighbours = n;
  s.BeginClose();
  s.StartMonitors();
  s.CloseBackground();
  EXPECT_EQ(passes, 0);
}

TEST(StartMonitors, MonitorsRunOnTheLifetimeAndEndWithIt) {
  Server s;
  auto clock = std::make_shared<ManualClock>();
  auto n = std::make_shared<Neighbours>();
  std::atomic<int> passes{0};
  auto safety_double = std::make_shared<tolv::testing::FakeSafety>();
  safety_double->pass = [&](const base::Context&) { ++passes; };
  n->safety = safety_double;
  n->clock = clock;
  s.neighbours = n;
  s.StartMonitors();
  s.StartMonitors();  // once only
  // The safety monitor's first pass runs at once, then it parks; the log
  // clean-up parks an hour ahead. The notification monitor keeps its own
  // steady-clock schedule and parks on its hub.
  clock->Parked(3);
  s.CloseBackground();
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
}  // namespace tolv::service::workbench
