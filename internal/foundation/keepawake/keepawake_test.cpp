/*
 * Pins the policy's decisions at exact times, the order of Run's reports and waits, and the
 * platform's power request over D-Bus. The policy tests move time by passing later values, so
 * limits of 90 s or 600 s cost no waiting. The Run tests replace the sleep, and mostly the hold,
 * and end the loop by cancelling from inside one of these callbacks. The power tests point
 * DBUS_SYSTEM_BUS_ADDRESS at a bus of their own or at a missing socket, which keeps the machine's
 * real system bus out of them.
 */
#include "internal/foundation/keepawake/keepawake.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/foundation/keepawake/test_util.h"
#include "internal/foundation/platform/power.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/session_bus.h"
#include "tests/support/paths.h"

namespace tolv::keepawake {
namespace {

using test_util::kTestBootID;

using std::chrono::seconds;

const std::string kTask = std::string(32, 'a');
const std::string kTask2 = std::string(32, 'b');
// Must differ from Time{}, which the policy reads as "no sample yet".
const Time kT0 = Time{} + std::chrono::hours(1000);

// Tasks is present even when the list is empty. A snapshot without it comes only from decoding a
// record that lacks the field.
Snapshot Snap(std::vector<Task> tasks, bool unknown = false, std::string boot = kTestBootID) {
  Snapshot s;
  s.BootID = std::move(boot);
  s.Unknown = unknown;
  s.Tasks = std::move(tasks);
  return s;
}

TEST(AgentPolicyTest, SnapshotRecordAndAbsentTasks) {
  Snapshot s;
  // Decoding accepts a record without tasks; it is Observe that refuses it.
  ASSERT_FALSE(json::DecodeStrict("{\"bootId\":\"" + kTestBootID + "\",\"unknown\":false}", s));
  AgentPolicy p;
  EXPECT_EQ(p.Observe(kT0, s).message(), "invalid activity snapshot");
  EXPECT_EQ(p.Decide(kT0), (Decision{"unknown", Time{}, false}));
  ASSERT_FALSE(json::DecodeStrict("{\"bootId\":\"" + kTestBootID + "\",\"unknown\":false,\"tasks\":[]}", s));
  EXPECT_FALSE(p.Observe(kT0, s));
  EXPECT_EQ(p.Decide(kT0), (Decision{"idle", Time{}, false}));
  // An age of 0 is left out of the encoded record.
  EXPECT_EQ(*json::Encode(Snap({{kTask, "running", 0}})),
            "{\"bootId\":\"" + kTestBootID + "\",\"unknown\":false,\"tasks\":[{\"id\":\"" + kTask +
                "\",\"state\":\"running\"}]}");
  EXPECT_EQ(p.Observe(kT0, Snap({}, false, "0B1E7C34-4E1A-4C55-9A8E-2F4D9F0E6A11")).message(),
            "invalid activity snapshot");
}

TEST(AgentPolicyTest, RunningThenCooldownThenIdle) {
  AgentPolicy p;
  ASSERT_FALSE(p.Observe(kT0, Snap({{kTask, "running", 5}})));
  EXPECT_EQ(p.Decide(kT0), (Decision{"running", kT0 + seconds(90), true}));
  const Time t1 = kT0 + seconds(30);
  // The lease from kT0 has 60 s left here, so the empty snapshot starts a cool-down that ends at
  // t1 + 60 s.
  ASSERT_FALSE(p.Observe(t1, Snap({})));
  EXPECT_EQ(p.Decide(t1), (Decision{"cooldown", t1 + seconds(60), true}));
  EXPECT_EQ(p.Decide(t1 + seconds(59)), (Decision{"cooldown", t1 + seconds(60), true}));
  // The end of the cool-down is exclusive: at exactly 60 s it no longer holds. At 91 s the sample
  // is older than the 90 s for which it can confirm idleness, so the answer turns to unknown.
  EXPECT_EQ(p.Decide(t1 + seconds(60)), (Decision{"idle", Time{}, false}));
  EXPECT_EQ(p.Decide(t1 + seconds(91)), (Decision{"unknown", Time{}, false}));
}

TEST(AgentPolicyTest, ApprovalNeverGainsTime) {
  AgentPolicy p;
  ASSERT_FALSE(p.Observe(kT0, Snap({{kTask, "approval", 590}})));
  EXPECT_EQ(p.Decide(kT0), (Decision{"approval", kT0 + seconds(10), true}));
  const Time t1 = kT0 + seconds(5);
  // Taken alone, age 1 would leave 599 s and the lease would last its full 90 s. The deadline from
  // the first sample, 600 - 590 = 10 s after kT0, is kept instead.
  ASSERT_FALSE(p.Observe(t1, Snap({{kTask, "approval", 1}})));
  EXPECT_EQ(p.Decide(t1), (Decision{"approval", kT0 + seconds(10), true}));
  // Past the deadline the approval still waits, without holding.
  EXPECT_EQ(p.Decide(kT0 + seconds(20)), (Decision{"approval", Time{}, false}));
}

TEST(AgentPolicyTest, NewBootDropsLeases) {
  AgentPolicy p;
  ASSERT_FALSE(p.Observe(kT0, Snap({{kTask, "running", 0}})));
  // Under the same boot id this empty snapshot would start a cool-down, as the lease is still
  // live. The new id drops the lease first, so the answer is idle at once.
  ASSERT_FALSE(p.Observe(kT0 + seconds(1), Snap({}, false, "1b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11")));
  EXPECT_EQ(p.Decide(kT0 + seconds(1)), (Decision{"idle", Time{}, false}));
}

TEST(AgentPolicyTest, UnknownSnapshotKeepsLeasesAsUnknown) {
  AgentPolicy p;
  ASSERT_FALSE(p.Observe(kT0, Snap({{kTask, "running", 0}})));
  ASSERT_FALSE(p.Observe(kT0 + seconds(10), Snap({{kTask2, "running", 0}}, true)));
  // The carried lease counts as unknown; the listed one as running.
  EXPECT_EQ(p.Decide(kT0 + seconds(10)), (Decision{"running", kT0 + seconds(100), true}));
  // Neither task is listed now, so both leases are carried as unknown. They end at kT0 + 90 s and
  // kT0 + 100 s, and the later one is given.
  ASSERT_FALSE(p.Observe(kT0 + seconds(20), Snap({}, true)));
  EXPECT_EQ(p.Decide(kT0 + seconds(20)), (Decision{"unknown", kT0 + seconds(100), true}));
  // Both leases have run out, but the last snapshot was marked unknown, so this does not count as
  // idle although the sample is fresh.
  EXPECT_EQ(p.Decide(kT0 + seconds(101)), (Decision{"unknown", Time{}, false}));
}

TEST(AgentPolicyTest, InvalidTasks) {
  // In order: an ID listed twice, upper-case digits, a state outside the two allowed, a negative
  // age, and an ID one digit short.
  const std::vector<std::vector<Task>> bad = {
      {{kTask, "running", 0}, {kTask, "approval", 0}},
      {{std::string(32, 'A'), "running", 0}},
      {{kTask, "waiting", 0}},
      {{kTask, "running", -1}},
      {{std::string(31, 'a'), "running", 0}},
  };
  for (const auto& tasks : bad) {
    // A fresh policy for each case, so that an earlier refusal can't be what makes the decision
    // unknown.
    AgentPolicy p;
    EXPECT_EQ(p.Observe(kT0, Snap(tasks)).message(), "invalid activity task");
    EXPECT_EQ(p.Decide(kT0), (Decision{"unknown", Time{}, false}));
  }
  AgentPolicy p;
  ASSERT_FALSE(p.Observe(kT0, Snap({{kTask, "running", 0}})));
  EXPECT_EQ(p.Observe(kT0 + seconds(10), Snap({{kTask, "waiting", 0}})).message(),
            "invalid activity task");
  // The refused snapshot neither renews nor drops the earlier lease. It holds until its own end at
  // kT0 + 90 s, with its reason turned to unknown.
  EXPECT_EQ(p.Decide(kT0 + seconds(10)), (Decision{"unknown", kT0 + seconds(90), true}));
}

TEST(RunTest, FailingHoldBacksOffAndReportsOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<State> reports;
  RunOptions o;
  o.hold = [](const base::Context&, const std::function<void()>&) {
    return base::Error::New("无法创建主机防休眠请求：no bus");
  };
  // The eighth wait both cancels the context and returns false, which ends the loop after eight
  // attempts without real waiting.
  o.sleep = [&, c = cancel](const base::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (waits.size() == 8) c();
    return waits.size() < 8;
  };
  keepawake::Run(ctx, [&](const State& s) { reports.push_back(s); }, o);
  // The wait doubles from 1 s to 16 s; the next step would be 32 s and is capped at 30 s.
  const std::vector<std::chrono::nanoseconds> want = {seconds(1), seconds(2),  seconds(4),
                                                      seconds(8), seconds(16), seconds(30),
                                                      seconds(30), seconds(30)};
  EXPECT_EQ(waits, want);
  // Eight failures with the same text make one report. The second report is the closing one, which
  // clears the error.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (State{false, "无法创建主机防休眠请求：no bus"}));
  EXPECT_EQ(reports[1], (State{false, ""}));
}

TEST(RunTest, ActiveResetsBackoffAndEndsInactive) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<State> reports;
  RunOptions o;
  // Three calls take three paths: a failure before the request is in force, an active request that
  // ends by itself, and an active one ended by cancellation.
  o.hold = [&, c = cancel](const base::Context& hctx, const std::function<void()>& on_active) {
    ++calls;
    if (calls == 1) return base::Error::New("first");
    on_active();
    if (calls == 2) return base::Error();  // ended without an error
    c();
    hctx.wait();
    return hctx.err();
  };
  o.sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return true;
  };
  keepawake::Run(ctx, [&](const State& s) { reports.push_back(s); }, o);
  // The second wait is 1 s and not 2 s because on_active reset the back-off. The third call adds
  // no wait, since Run leaves the loop before sleeping once the context is done.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(1)}));
  const std::vector<State> want = {{false, "first"}, {true, ""}, {false, "主机防休眠请求已结束"},
                                   {true, ""}, {false, ""}};
  EXPECT_EQ(reports, want);
}

class PowerTest : public platform::testing::TempDirTest {};

TEST_F(PowerTest, HoldsALogindInhibitorUntilTheContextEnds) {
  auto bus = testing::SessionBus::Start(dir_);
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string log = dir_ + "/logind.log";
  proc::Command cmd;
  cmd.name = TOLV_FAKE_LOGIND_PATH;
  cmd.args = {log};
  auto logind = (*bus)->StartService(std::move(cmd));
  ASSERT_TRUE(logind) << logind.error().message();
  platform::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> active{false};
  base::Error result;
  // HoldPowerRequest blocks until the context ends, so it needs its own thread. The result is read
  // only after the join.
  std::thread holder([&, c = ctx] {
    result = platform::HoldPowerRequest(c, [&] { active = true; });
  });
  for (int i = 0; i < 200 && !active; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(active);
  // Leaves time for an inhibitor that was let go too early to show up in the log as an extra "eof"
  // line.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(platform::testing::ReadFile(log), "inhibit sleep:idle|Tolv|Tolv 远程连接待机|block\n");
  cancel();
  holder.join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled()) || result) << result.message();
  std::string text;
  // The service runs as its own process and logs the release in its own time, so the log is polled
  // after the join.
  for (int i = 0; i < 200; ++i) {
    text = platform::testing::ReadFile(log);
    if (text.find("eof") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "inhibit sleep:idle|Tolv|Tolv 远程连接待机|block\neof\n");
}

TEST_F(PowerTest, NoBusIsReportedOnce) {
  // Nothing listens at this path, so each attempt to reach the bus fails. The replaced sleep lets
  // three attempts pass without delay.
  platform::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ + "/none");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<State> reports;
  RunOptions o;
  int waits = 0;
  o.sleep = [&, c = cancel](const base::Context&, std::chrono::nanoseconds) {
    if (++waits == 3) c();
    return waits < 3;
  };
  keepawake::Run(ctx, [&](const State& s) { reports.push_back(s); }, o);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].Active);
  // Only the prefix is compared, which leaves the detail after it open.
  EXPECT_TRUE(reports[0].Error.starts_with("无法创建主机防休眠请求：")) << reports[0].Error;
  EXPECT_EQ(reports[1], (State{false, ""}));
}

}  // namespace
}  // namespace tolv::keepawake
