// The monitor timing log on a clock the test moves: which rounds are
// logged, which are left out, and the line a logged round writes.
#include "internal/guest/environment/monitor_timing.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/monitor_test_util.h"
#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

class MonitorTimingTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 250ms;
    log_ = std::make_unique<MonitorTimingLog>(dir_ + "/logs", [this] { return now_; });
  }
  // One round of the monitor with this result that lasts d.
  void Round(const std::string& monitor, const std::string& result, std::chrono::milliseconds d,
             std::optional<TimePoint> until = std::nullopt) {
    MonitorTiming t = log_->Start(until);
    t.result = result;
    now_ += d;
    log_->Stage(t, "environment_health");
    log_->Record(monitor, t);
  }
  std::vector<std::string> Lines() { return testing::MonitorLines(dir_ + "/logs"); }

  TimePoint now_;
  std::unique_ptr<MonitorTimingLog> log_;
};

TEST_F(MonitorTimingTest, TheLineOfALoggedRound) {
  MonitorTiming t = log_->Start(now_ + 90s, now_ - 1500ms);
  t.result = "operation_lock_busy";
  now_ += 40ms;
  log_->Stage(t, "environment_health");
  t.stages.push_back("consecutive_lock_skips=3");
  now_ += 10ms;
  EXPECT_EQ(MonitorTimingLog::Message("environment", t, now_, 4),
            "monitor=environment started=" + base::FormatRFC3339Nano(t.started) +
                " duration_ms=50 result=operation_lock_busy verified_age_ms=1500 lease_known=true"
                " lease_remaining_start_ms=90000 lease_remaining_end_ms=89950"
                " unrecorded_steady_rounds=4 environment_health_ms=40 consecutive_lock_skips=3");
  // started: UTC, fraction without trailing zeros.
  EXPECT_NE(base::FormatRFC3339Nano(t.started).find(".25Z"), std::string::npos);
  MonitorTiming bare = log_->Start();
  EXPECT_EQ(MonitorTimingLog::Message("network", bare, now_, 0),
            "monitor=network started=" + base::FormatRFC3339Nano(bare.started) +
                " duration_ms=0 result=completed verified_age_ms=-1 lease_known=false"
                " lease_remaining_start_ms=-1 lease_remaining_end_ms=-1 unrecorded_steady_rounds=0 ");
}

TEST_F(MonitorTimingTest, SteadyRoundsRepeatOncePerTenMinutes) {
  Round("environment", "job_running", 10ms);
  for (int i = 0; i < 5; i++) {
    now_ += 5s;
    Round("environment", "job_running", 10ms);
  }
  ASSERT_EQ(Lines().size(), 1u) << "a job running is logged once";
  // Another monitor keeps its own entry.
  Round("network", "job_running", 10ms);
  EXPECT_EQ(Lines().size(), 2u);
  // Ten minutes on, the repeat is logged with the count left out.
  now_ += 600s;
  Round("environment", "job_running", 10ms);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("unrecorded_steady_rounds=5 "), std::string::npos) << lines[2];
}

TEST_F(MonitorTimingTest, SlowRoundsShortLeasesAndChangesAreAlwaysLogged) {
  struct Case {
    std::string result;
    std::chrono::milliseconds duration;
    std::optional<std::chrono::seconds> lease;  // remaining at the start
    bool logged;
  };
  Round("environment", "completed", 10ms);
  ASSERT_EQ(Lines().size(), 1u);
  size_t want = 1;
  for (const Case& c : std::vector<Case>{
           {"completed", 10ms, std::nullopt, false},
           {"completed", 2000ms, std::nullopt, true},   // a 2 s round
           {"completed", 10ms, 29s, true},              // a lease under 30 s
           {"completed", 10ms, 120s, false},            // a long lease
           {"operation_lock_busy", 10ms, std::nullopt, true},  // not steady
           {"operation_lock_busy", 10ms, std::nullopt, true},
           {"completed", 10ms, std::nullopt, true},     // another result than the last
           {"completed", 10ms, std::nullopt, false},
       }) {
    now_ += 5s;
    std::optional<TimePoint> until;
    if (c.lease) until = now_ + *c.lease;
    Round("environment", c.result, c.duration, until);
    if (c.logged) ++want;
    EXPECT_EQ(Lines().size(), want) << c.result << " " << c.duration.count();
  }
}

TEST_F(MonitorTimingTest, NothingWithoutALogFolder) {
  MonitorTimingLog none("", [this] { return now_; });
  MonitorTiming t = none.Start();
  none.Record("environment", t);
  EXPECT_TRUE(Lines().empty());
}

// ---- The network monitor's round ------------------------------------------------

// The service as the network monitor sees it, recording the calls of the
// round in order.
class NetworkMonitorHost : public testing::FakeHost {
 public:
  std::vector<std::string> calls;
  bool storage_pending = false;
  bool managed = false;
  NetworkMonitorHold::State hold = NetworkMonitorHold::State::kTaken;
  MonitorTimes times;
  MonitorTimes MonitorTimesNow() override { return times; }

  base::Error RequireStorageReady() override {
    return storage_pending ? base::Error::New("pending") : base::Error{};
  }
  bool IsManagedHost() override { return managed; }
  NetworkMonitorHold HoldForNetworkMonitor() override {
    NetworkMonitorHold h;
    h.state = hold;
    if (hold == NetworkMonitorHold::State::kTaken) {
      calls.push_back("hold");
      h.release = [this] { calls.push_back("release"); };
    }
    return h;
  }
  std::any ObserveProxyInterface(const base::Context&) override {
    calls.push_back("observeProxyInterface");
    return std::string("eth0");
  }
  void ApplyProxyInterfaceObservation(const std::any& o) override {
    const std::string* name = std::any_cast<std::string>(&o);
    calls.push_back("applyProxyInterfaceObservation " + (name ? *name : std::string("?")));
  }
  void CheckProxyHealth(const base::Context&) override { calls.push_back("checkProxyHealth"); }
  void RecoverNetwork() override { calls.push_back("recoverNetwork"); }
  void RefreshProxySubscriptions(const base::Context&) override {
    calls.push_back("refreshProxySubscriptions");
  }
};

class NetworkMonitorTest : public MonitorTimingTest {
 protected:
  // One round, then the clock past the steady window so each round logs.
  std::string Round(const base::Context& ctx = base::Context::Background()) {
    host_.calls.clear();
    monitor_->Tick(ctx);
    now_ += 11min;
    std::vector<std::string> lines = Lines();
    return lines.empty() ? "" : lines.back();
  }
  static std::string Tail(const std::string& line) {
    return line.substr(line.find(" result=") + 1);
  }
  void SetUp() override {
    MonitorTimingTest::SetUp();
    monitor_ = std::make_unique<NetworkMonitor>(host_, *log_);
  }
  NetworkMonitorHost host_;
  std::unique_ptr<NetworkMonitor> monitor_;
};

TEST_F(NetworkMonitorTest, ARoundOffAManagedHostRunsEveryStepUnderTheLock) {
  const std::string line = Round();
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"observeProxyInterface", "hold",
                                      "applyProxyInterfaceObservation eth0", "checkProxyHealth",
                                      "recoverNetwork", "refreshProxySubscriptions", "release"}));
  EXPECT_TRUE(line.starts_with("monitor=network started=")) << line;
  EXPECT_NE(Tail(line).find("result=completed "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" physical_interface_ms=0 physical_interface_apply_ms=0"
                             " proxy_health_ms=0 recovery_ms=0 subscriptions_ms=0"))
      << line;
}

TEST_F(NetworkMonitorTest, AManagedHostSkipsTheInterfaceAndSubscriptions) {
  host_.managed = true;
  const std::string line = Round();
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"hold", "checkProxyHealth", "recoverNetwork",
                                                   "release"}));
  EXPECT_TRUE(line.ends_with(" proxy_health_ms=0 recovery_ms=0")) << line;
}

TEST_F(NetworkMonitorTest, SkippedRoundsSayWhyAndCountTheLockSkips) {
  host_.hold = Host::NetworkMonitorHold::State::kBusy;
  EXPECT_TRUE(Round().ends_with("result=operation_lock_busy verified_age_ms=-1 lease_known=false"
                                " lease_remaining_start_ms=-1 lease_remaining_end_ms=-1"
                                " unrecorded_steady_rounds=0 physical_interface_ms=0"
                                " consecutive_lock_skips=1"));
  EXPECT_TRUE(Round().ends_with(" consecutive_lock_skips=2"));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"observeProxyInterface"}));

  // Waiting project operations reset the count.
  host_.hold = Host::NetworkMonitorHold::State::kProjectsWaiting;
  EXPECT_NE(Round().find("result=project_operations_waiting"), std::string::npos);
  host_.hold = Host::NetworkMonitorHold::State::kBusy;
  EXPECT_TRUE(Round().ends_with(" consecutive_lock_skips=1"));

  host_.storage_pending = true;
  EXPECT_NE(Round().find("result=storage_recovery_pending"), std::string::npos);
  EXPECT_TRUE(host_.calls.empty());

  host_.storage_pending = false;
  host_.hold = Host::NetworkMonitorHold::State::kTaken;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_NE(Round(ctx).find("result=cancelled"), std::string::npos);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"observeProxyInterface"}));
}

TEST_F(NetworkMonitorTest, TheRoundCarriesTheLeaseAndTheLastVerification) {
  host_.times.until = now_ + 20s;
  host_.times.verified = now_ - 3s;
  const std::string line = Round();
  EXPECT_NE(line.find(" verified_age_ms=3000 lease_known=true lease_remaining_start_ms=20000"
                      " lease_remaining_end_ms=20000 "),
            std::string::npos)
      << line;
  // A lease under 30 s is never left out, however steady the round.
  now_ -= 11min;
  now_ += 5s;
  host_.times.until = now_ + 20s;
  EXPECT_EQ(Lines().size(), 1u);
  monitor_->Tick(base::Context::Background());
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(NetworkMonitorTest, SteadyRoundsAreLoggedOncePerWindow) {
  monitor_->Tick(base::Context::Background());
  now_ += 5s;
  monitor_->Tick(base::Context::Background());
  now_ += 5s;
  monitor_->Tick(base::Context::Background());
  EXPECT_EQ(Lines().size(), 1u);
  now_ += 10min;
  monitor_->Tick(base::Context::Background());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" unrecorded_steady_rounds=2 "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tolv::guest::environment
