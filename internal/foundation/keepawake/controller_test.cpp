/*
 * Checks the controller that joins a settings route, a sampling loop and a power-request holder,
 * and the parser that reads program status out of terminal output. The watch tests swap in a fake
 * holder, and mostly a fake sample source, through the controller's options. They set the
 * preferences first, then start the run with stopAgentAwake(true), poll the view until the
 * expected decision appears, and end with stopAgentAwake(false). Polling is needed because the
 * holder blocks on a thread of its own. The terminal tests pass in a fixed time and call the
 * parser directly.
 */
#include "internal/foundation/keepawake/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/foundation/keepawake/test_util.h"

namespace tolv::keepawake {
namespace {

using test_util::kTestBootID;

using namespace std::chrono_literals;


TEST(AgentAwakeRouteTest, ViewAndRefusal) {
  agentAwakeController c({});
  web::ResponseRecorder w;
  web::Request r;
  r.method = "GET";
  c.agentAwakeSettings(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(),
            "{\"enabled\":false,\"pairedMode\":\"always\",\"supported\":false,\"paired\":false,"
            "\"active\":false,\"reason\":\"disabled\"}\n");
  // An empty body, a well-formed setting and text that is not JSON all get the same 403, so the
  // refusal does not depend on what is posted.
  for (std::string body : {"", "{\"enabled\":true}", "not json"}) {
    web::ResponseRecorder pw;
    web::Request pr;
    pr.method = "POST";
    web::StringBody b(body);
    pr.body = &b;
    c.agentAwakeSettings(pw, pr);
    EXPECT_EQ(pw.status(), 403);
    EXPECT_NE(pw.body().find("请在本机 Mac 工作台设置 Agent 防休眠"), std::string::npos);
  }
  EXPECT_FALSE(c.loadAgentAwake());
  c.stopAgentAwake(true);  // disabled: no run
  EXPECT_FALSE(c.Running());
}

// Uses the real sample source. It gives "idle" as a reset reason and not as an error, which
// ResetReasonIsTheDecision below also depends on.
TEST(AgentAwakeRouteTest, SampleOfThisSystemIsIdle) {
  agentAwakeSample s = sampleAgentAwake(base::Context::Background());
  EXPECT_EQ(s.resetReason, "idle");
  EXPECT_FALSE(s.err);
}

// A holder that records its starts and stops; on_release, when set, runs
// once the request is cancelled, before it reports the release.
struct FakeHolder {
  // Atomic because the holder's thread counts while the test thread polls. starts goes up before
  // the active report and stops goes up last, so a view showing active implies a counted start,
  // and stops == 1 means the hook and the release report are both over.
  std::atomic<int> starts{0}, stops{0};
  std::function<void()> on_release;
  HolderFunc Func() {
    return [this](const base::Context& ctx, const std::function<void(const State&)>& report) {
      ++starts;
      report(State{true, ""});
      ctx.wait();
      if (on_release) on_release();
      report(State{false, ""});
      ++stops;
    };
  }
};

template <class F>
bool Eventually(F f) {
  // 300 tries 10 ms apart give a condition about 3 s to come true. It is tried once more after the
  // last sleep.
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(AgentAwakeWatchTest, HolderFollowsTheDecisionAndEverythingJoins) {
  FakeHolder holder;
  std::atomic<int> samples{0};
  std::atomic<bool> busy{true};
  agentAwakeController::Options o;
  o.tick = 20ms;
  o.holder = holder.Func();
  o.sample = [&](const base::Context&) {
    ++samples;
    agentAwakeSample s;
    s.snapshot.BootID = kTestBootID;
    // The list is present but empty. Left absent, Observe would refuse the snapshot as invalid,
    // and the decision after busy ends would be "unknown" instead of "cooldown".
    s.snapshot.Tasks = std::vector<Task>{};
    if (busy) s.snapshot.Tasks->push_back({std::string(32, 'a'), "running", 0});
    return s;
  };
  agentAwakeController c(o);
  c.SetPreferences({true, ""});
  c.stopAgentAwake(true);
  ASSERT_TRUE(c.Running());
  ASSERT_TRUE(Eventually([&] { return c.View().reason == "running"; }));
  // The decision and the holder's report reach the view separately, so active may turn true a
  // little later than the reason.
  EXPECT_TRUE(Eventually([&] { return c.View().active; }));
  EXPECT_EQ(holder.starts, 1);
  EXPECT_FALSE(c.View().expiresAt.empty());
  busy = false;  // cool-down holds, then idle releases
  ASSERT_TRUE(Eventually([&] { return c.View().reason == "cooldown"; }));
  EXPECT_EQ(holder.stops, 0);
  // The stop joins the holder, so stops can be compared at once without polling. The release seen
  // here comes from this call, as the 60 s cool-down is still running.
  c.stopAgentAwake(false);
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(holder.stops, 1);
  EXPECT_EQ(c.View().reason, "disabled");
}

TEST(AgentAwakeWatchTest, TimerReleasesAtTheApprovalDeadline) {
  FakeHolder holder;
  agentAwakeController::Options o;
  o.tick = 1h;  // one sample only
  o.holder = holder.Func();
  o.sample = [&](const base::Context&) {
    agentAwakeSample s;
    s.snapshot.BootID = kTestBootID;
    // An approval aged 599 s has 1 s left of its 600 s window, so the decision expires 1 s after
    // the sample, long before the next tick.
    s.snapshot.Tasks = std::vector<Task>{{std::string(32, 'b'), "approval", 599}};
    return s;
  };
  agentAwakeController c(o);
  // What the view shows while the timer releases the request. The view is
  // read from the holder's own task only while the watch loop is the one
  // releasing it: a stop holds the controller's lock while it joins.
  std::atomic<bool> stopping{false};
  std::mutex seen_mu;
  std::optional<agentAwakeView> seen;
  holder.on_release = [&] {
    if (stopping) return;
    // The view is taken before seen_mu is locked, so the test's mutex is not held during a call
    // into the controller.
    agentAwakeView v = c.View();
    std::lock_guard lock(seen_mu);
    seen = std::move(v);
  };
  struct StopFirst {
    std::atomic<bool>& stopping;
    ~StopFirst() { stopping = true; }
  } stop_first{stopping};
  c.SetPreferences({true, "always"});
  c.stopAgentAwake(true);
  ASSERT_TRUE(Eventually([&] { return c.View().reason == "approval" && c.View().active; }));
  EXPECT_FALSE(c.View().expiresAt.empty());
  // After the 1 s deadline the timer takes a decision without a new sample.
  ASSERT_TRUE(Eventually([&] { return holder.stops == 1; }));
  // The sample is still under 90 s old, so Decide goes on naming the approval, now with no expiry
  // and no hold.
  EXPECT_EQ(c.View().reason, "approval");
  EXPECT_TRUE(c.View().expiresAt.empty());
  {
    // The decision without an expiry was already published when the
    // request was released.
    std::lock_guard lock(seen_mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->expiresAt.empty()) << seen->expiresAt;
    EXPECT_EQ(seen->reason, "approval");
  }
  stopping = true;
  c.stopAgentAwake(false);
}

TEST(AgentAwakeWatchTest, ResetReasonIsTheDecision) {
  FakeHolder holder;
  agentAwakeController::Options o;
  o.tick = 20ms;
  o.holder = holder.Func();
  agentAwakeController c(o);  // the system's own sample source
  c.SetPreferences({true, ""});
  c.stopAgentAwake(true);
  ASSERT_TRUE(Eventually([&] { return c.View().reason == "idle"; }));
  // An idle decision does not hold, so the holder is never started, rather than started and
  // stopped again.
  EXPECT_EQ(holder.starts, 0);
  c.stopAgentAwake(false);
}

// ---- Terminal program status ------------------------------------------------------

const Time kNow = Time{} + std::chrono::hours(10);

TEST(TerminalStatusTest, SplitOpenersAndPayloadLimits) {
  terminalProgramStatus s("t1");
  // The opener is complete here but its payload comes in the next chunk, so the state stays empty
  // until the BEL arrives. The plain text before and after the sequence has no effect.
  s.observe("out\x1b]7501;", kNow);
  EXPECT_EQ(s.state, "");
  s.observe("app=codex:state=working\x07more", kNow);
  EXPECT_EQ(s.state, "running");

  terminalProgramStatus t("t1");
  // The cut falls inside the opener itself. The piece is kept in partial and joined to the next
  // chunk, then cleared once the report ends, here with ESC and a backslash in place of BEL.
  t.observe("abc\x1b]75", kNow);
  EXPECT_EQ(t.partial, "\x1b]75");
  t.observe("01;state=blocked:kind=permission:app=codex\x1b\\", kNow);
  EXPECT_EQ(t.state, "approval");
  EXPECT_EQ(t.partial, "");

  // The prefix is 23 characters, so 137 more make exactly 160, the longest payload accepted. With
  // one more character the report is dropped and the state stays empty.
  const std::string p160 = "app=codex:state=done:x=" + std::string(160 - 23, 'y');
  ASSERT_EQ(p160.size(), 160u);
  terminalProgramStatus u("t1");
  u.observe("\x1b]7501;" + p160 + "\x07", kNow);
  EXPECT_EQ(u.state, "idle");
  terminalProgramStatus v("t1");
  v.observe("\x1b]7501;" + p160 + "y\x07", kNow);
  EXPECT_EQ(v.state, "");
  // An ESC followed by anything else is skipped.
  terminalProgramStatus x("t1");
  x.observe("\x1b]7501;app=codex:state=working\x1bZ", kNow);
  EXPECT_EQ(x.state, "");
}

TEST(TerminalStatusTest, Reports) {
  struct Case {
    std::string payload, want;
  };
  const Case cases[] = {
      {"app=codex:state=blocked:kind=permission", "approval"},
      {"kind=permission:state=blocked:app=codex", "approval"},
      {"app=codex:state=blocked:kind=permission:id=7", "start"},
      {"app=other:state=working", "start"},
      {"app=codex:state=blocked:kind=question", "idle"},
      {"app=codex:state=blocked", "unknown"},
      {"app=codex:state=error", "idle"},
      {"app=codex:state=strange", "start"},
      {"app=codex:state=idle:state=working", "running"},
      {"state=clear", ""},
  };
  for (const auto& c : cases) {
    terminalProgramStatus s("t");
    // Starting from "start" tells ignored reports from applied ones: an unknown app, an unknown
    // state or an extra id field leaves it as it was. When state is given twice, the last one
    // counts.
    s.state = "start";
    s.status(c.payload, kNow);
    EXPECT_EQ(s.state, c.want) << c.payload;
  }
  terminalProgramStatus s("t");
  s.status("app=codex:state=working", kNow);
  EXPECT_EQ(s.since, kNow);
  // Repeating the same state moves lastReport but not since, which keeps the time the state began.
  // A clear empties the state and leaves lastReport alone.
  s.status("app=codex:state=working", kNow + 5s);
  EXPECT_EQ(s.since, kNow);
  EXPECT_EQ(s.lastReport, kNow + 5s);
  s.status("state=clear", kNow + 6s);
  EXPECT_EQ(s.state, "");
  EXPECT_EQ(s.lastReport, kNow + 5s);
}

}  // namespace
}  // namespace tolv::keepawake
