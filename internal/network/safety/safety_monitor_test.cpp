#include "internal/network/safety/safety_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/network/safety/check_fake.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::network::safety {
namespace {

using Clock = std::chrono::system_clock;

// The service of a monitor round: the check's fake with a clock the test
// moves, the round's state fields and the re-checks it schedules.
class MonitorFake : public test_util::CheckFakeOf<MonitorHost> {
 public:
  using CheckFakeOf::CheckFakeOf;

  Clock::time_point Now() override { return now ? *now : Clock::now(); }
  std::mutex& MonitorOp() override { return monitor_op; }
  guest::environment::MonitorTimingLog& TimingLog() override { return *timing_log; }
  base::Context Lifetime() override { return base::Context::Background(); }
  bool ExitProbeTransient(const base::Error& err) override { return transient && err; }
  RoundState ReadRoundState() override {
    rounds.fetch_add(1);
    std::lock_guard lock(state_mu);
    RoundState r;
    r.blocked = NetworkMonitorBlocked(false, paused, running_job);
    r.ready = true;
    r.paused = paused;
    if (verified_at != Clock::time_point{}) r.verified_at = verified_at;
    return r;
  }
  bool MonitorBlocked() override {
    std::lock_guard lock(state_mu);
    return NetworkMonitorBlocked(false, paused, running_job);
  }
  void SetMonitorCancel(std::function<void()> cancel) override {
    std::lock_guard lock(state_mu);
    monitor_cancel = std::move(cancel);
  }
  void CancelRound() override {
    std::lock_guard lock(state_mu);
    if (monitor_cancel) monitor_cancel();
  }
  void ForgetGate(const std::string& error) override {
    std::lock_guard lock(state_mu);
    safety_error = error;
  }
  std::string RecoveryRunID() override { return recovery_run; }
  void SetMonitorError(const std::string& text) override {
    std::lock_guard lock(state_mu);
    monitor_error = text;
  }
  void RecordObservationFailure(const std::string& text, const std::string& ip) override {
    std::lock_guard lock(state_mu);
    safety_error = monitor_error = text;
    stored_exit_ip = ip;
  }
  void RecordRenewal(Clock::time_point t, const std::string& ip) override {
    std::lock_guard lock(state_mu);
    verified_at = t;
    safety_error.clear();
    monitor_error.clear();
    stored_exit_ip = ip;
  }
  void ScheduleRecovery(const gate::GateStatus& status) override {
    std::lock_guard lock(state_mu);
    scheduled.push_back(status);
  }

  std::mutex monitor_op;
  std::optional<guest::environment::MonitorTimingLog> timing_log;
  std::optional<Clock::time_point> now;
  bool transient = false;
  std::string running_job, recovery_run;
  std::atomic<int> rounds{0};
  // Under state_mu.
  std::function<void()> monitor_cancel;
  std::string monitor_error;
  std::vector<gate::GateStatus> scheduled;
};

class SafetyMonitorTest : public test_util::CheckFixture<MonitorFake> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CheckFixture::SetUp());
    host_->timing_log.emplace(Path("config/logs"));
    // A good check opens the gate first.
    base::Error err = RunSafetyCheck(*host_, cache_);
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(host_->verified_at, Clock::time_point{});
    report_id_ = host_->reports.back().id;
  }

  std::string Round() {
    return MonitorSafetyWithProbe(*host_, cache_,
                                  [this](const base::Context& ctx, const guest::environment::Config& c) {
                                    return host_->ProbeExitIP(ctx, c);
                                  });
  }
  // A round once the last verification is due.
  std::string DueRound() {
    host_->now = host_->verified_at + kMonitorInterval;
    return Round();
  }
  nlohmann::json Status() const { return gate_->State()["status"]; }
  nlohmann::json LastCommand() const {
    std::vector<nlohmann::json> log = gate_->Requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if ((*it).value("method", "") == "POST")
        return nlohmann::json::parse((*it).value("body", "{}"), nullptr, false);
    return nullptr;
  }
  std::string EventText() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Path("config/logs"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  std::string report_id_;
};

TEST_F(SafetyMonitorTest, ARoundRenewsOnlyOnceDue) {
  host_->now = host_->verified_at + std::chrono::seconds(29);
  EXPECT_EQ(Round(), "not_due");
  EXPECT_EQ(LastCommand()["action"], "grant");
  // The round completes; its finish renews.
  EXPECT_EQ(DueRound(), "completed");
  nlohmann::json renew = LastCommand();
  EXPECT_EQ(renew["action"], "renew");
  EXPECT_EQ(renew["report_id"], report_id_);
  EXPECT_EQ(Status()["mode"], "open");
  EXPECT_EQ(host_->verified_at, *host_->now);
  EXPECT_EQ(host_->stored_exit_ip, "192.0.2.10");
  EXPECT_FALSE(host_->monitor_cancel);
  const std::string events = EventText();
  EXPECT_NE(events.find("monitor=safety"), std::string::npos) << events;
  EXPECT_NE(events.find("result=not_due"), std::string::npos) << events;
  EXPECT_NE(events.find("monitor=renewal"), std::string::npos) << events;
  EXPECT_NE(events.find("result=renewed"), std::string::npos) << events;
}

TEST_F(SafetyMonitorTest, FailuresCloseTheGateAndTheUnconfirmedOnesScheduleARecheck) {
  struct Row {
    std::string name;
    std::function<void(MonitorFake&)> fault;
    std::string result, reason;  // result: the round's, or the renewal's in the log
    bool rescheduled;
  };
  const std::vector<Row> rows = {
      {"guest zone", [](MonitorFake& h) {
         h.tweak_environment = [](GuestObservation& g) { g.tz = "Asia/Tokyo"; };
       },
       "observation_failed", "系统时区或语言的运行状态无法确认，请重新检测", false},
      {"guest unreachable",
       [](MonitorFake& h) { h.environment_error = base::Error::New("ssh: connection refused"); },
       "observation_failed", "系统时区或语言的运行状态无法确认，请重新检测", true},
      {"browser zone", [](MonitorFake& h) { h.browser_audit = {{"timezone", "Asia/Shanghai"}}; },
       "observation_failed", "浏览器配置检查未通过：时区不一致（期望 ", false},
      {"mainland exit", [](MonitorFake& h) { h.exit_ip = "1.0.1.1"; }, "observation_failed", "",
       false},
      {"refused renewal", [](MonitorFake& h) {
         // The renewal is the first gate request after the guest's answer.
         h.on_probe = [&h](const std::string& stage) {
           if (stage == "environment")
             h.gate.Control(
                 {{"next", {{"status", 409}, {"body", R"({"error":"nothing to renew"})"}}}});
         };
       },
       "result=renew_failed", "运行监测未能续期，请重新检测", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_->tweak_environment = nullptr;
    host_->environment_error = {};
    host_->browser_audit = nullptr;
    host_->on_probe = nullptr;
    host_->exit_ip = "192.0.2.10";
    host_->scheduled.clear();
    host_->now.reset();
    ASSERT_FALSE(RunSafetyCheck(*host_, cache_));
    ASSERT_EQ(Status()["mode"], "open");

    row.fault(*host_);
    const std::string result = DueRound();
    if (row.result.starts_with("result="))
      EXPECT_NE(EventText().find(row.result), std::string::npos);
    else
      EXPECT_EQ(result, row.result);
    nlohmann::json status = Status();
    EXPECT_EQ(status["mode"], "closed");
    const std::string reason = status["reason"];
    EXPECT_TRUE(reason.starts_with(row.reason)) << reason;
    EXPECT_EQ(LastCommand()["action"], "close-observed");
    EXPECT_EQ(host_->scheduled.size(), row.rescheduled ? 1u : 0u);
    EXPECT_EQ(host_->safety_error, reason);
  }
}

TEST_F(SafetyMonitorTest, ATimedOutExitProbeNeitherClosesNorRenews) {
  host_->transient = true;
  host_->now = host_->verified_at + kMonitorInterval;
  const size_t requests = gate_->Requests().size();
  EXPECT_EQ(MonitorSafetyWithProbe(*host_, cache_,
                                   [](const base::Context&, const guest::environment::Config&)
                                       -> base::Result<std::string> {
                                     return base::Fail("exit probe timed out");
                                   }),
            "exit_timeout_retry");
  EXPECT_EQ(host_->monitor_error, "出口检测暂时超时，正在重试；现有联网许可未延长");
  EXPECT_EQ(Status()["mode"], "open");
  for (size_t i = requests; i < gate_->Requests().size(); ++i)
    EXPECT_EQ(gate_->Requests()[i].value("method", ""), "GET");
}

TEST_F(SafetyMonitorTest, OnlyTheLongInstallsLetARoundRunBesideAJob) {
  struct Case {
    bool closing, paused;
    std::string kind;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {false, false, "", false},
      {true, false, "", true},
      {false, true, "", true},
      {false, false, "proxy", true},
      {false, false, "safety", true},
      {false, false, "claude-desktop-update", false},
      {false, false, "environment-tools", false},
      {false, false, "desktop-app-install", false},
      {false, true, "claude-desktop-install", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NetworkMonitorBlocked(c.closing, c.paused, c.kind), c.blocked) << c.kind;
  host_->now = host_->verified_at + kMonitorInterval;
  host_->running_job = "proxy";
  EXPECT_EQ(Round(), "job_running");
  host_->running_job = "claude-desktop-update";
  EXPECT_EQ(Round(), "completed");
  EXPECT_EQ(LastCommand()["action"], "renew");
}

TEST_F(SafetyMonitorTest, TheInstallKeepAliveRunsARoundAfterTenSeconds) {
  const auto started = std::chrono::steady_clock::now();
  const int before = host_->rounds.load();
  std::function<void()> stop = KeepNetworkAliveDuringInstall(
      *host_, cache_, base::Context::Background(),
      [this](const base::Context& ctx, const guest::environment::Config& c) {
        return host_->ProbeExitIP(ctx, c);
      });
  while (host_->rounds.load() == before &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kKeepAliveInterval);
  EXPECT_EQ(host_->rounds.load(), before + 1);
  stop();
  const int after = host_->rounds.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_->rounds.load(), after);
  // A loop whose stop is dropped unused ends with it.
  {
    std::function<void()> dropped = KeepNetworkAliveDuringInstall(
        *host_, cache_, base::Context::Background(),
        [](const base::Context&, const guest::environment::Config&) -> base::Result<std::string> {
          return std::string("192.0.2.10");
        });
  }
  EXPECT_EQ(host_->rounds.load(), after);
  EXPECT_FALSE(host_->monitor_cancel);
}

}  // namespace
}  // namespace tolv::network::safety
