// The state cache: one probe for concurrent readers, 2 s of reuse on the
// clock, invalidation while a probe runs, bad results never kept, and the
// ends of both contexts.
#include "internal/desktop/claudedesktop/status_cache.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"

namespace tolv::desktop::claudedesktop {
namespace {

using namespace std::chrono_literals;

// A probe that counts its runs and, while latched, waits for release.
class LatchProbe {
 public:
  explicit LatchProbe(std::string reply = R"({"installed":true})") : reply_(std::move(reply)) {}
  StatusProbe Fn() {
    // The returned function holds a plain pointer to this object, so the LatchProbe must outlive
    // each run, including one that goes on after its reader has given up.
    return [this](const base::Context& ctx) -> base::Result<std::string> {
      // The run is counted before the latch, so runs() already includes a probe that is still
      // waiting or that will end with its context's error.
      int n = ++runs_;
      started_.notify();
      if (latched_) {
        // The wait is cut into 5 ms pieces so that a latched probe notices the end of its own
        // context and returns that error instead of hanging until Release.
        while (!released_.wait_for(5ms)) {
          if (ctx.done()) return base::Fail(ctx.err());
        }
      }
      // SetReply may be called from the test's thread while a probe runs on another, hence the
      // lock. The reply is read after the latch, so a latched run returns what is set at its
      // release.
      std::lock_guard lock(mu_);
      return reply_ + (numbered_ ? std::to_string(n) : "");
    };
  }
  void Latch() { latched_ = true; }
  void Release() { released_.notify(); }
  void WaitStarted() { started_.wait(); }
  void SetReply(std::string r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  int runs() const { return runs_; }

 private:
  std::mutex mu_;
  std::string reply_;
  bool numbered_ = false;
  std::atomic<int> runs_{0};
  std::atomic<bool> latched_{false};
  base::Signal started_;
  base::Signal released_;
};

// Time stands at 0 until a test stores a new value in ms. The function captures this object, so
// the clock is declared before the cache that uses it and is destroyed after it.
struct ManualClock {
  std::atomic<int64_t> ms{0};
  std::function<StatusCache::Clock::time_point()> Fn() {
    return [this] { return StatusCache::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

TEST(StatusCache, TenConcurrentReadsShareOneProbe) {
  StatusCache cache;
  LatchProbe probe;
  probe.Latch();
  const base::Context bg = base::Context::Background();
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> got(10);
  std::vector<std::thread> readers;
  for (int i = 0; i < 10; ++i) {
    readers.emplace_back([&, i] {
      auto r = cache.Read(bg, bg, probe.Fn());
      // A failed read is stored as text, so the comparison at the end shows its message.
      got[i] = r ? *r : "error: " + r.error().message();
    });
  }
  probe.WaitStarted();
  // WaitStarted proves only that one reader has set the probe going. The pause gives the other
  // nine time to arrive while it is still latched.
  std::this_thread::sleep_for(50ms);
  probe.Release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(probe.runs(), 1);
  for (const auto& g : got) EXPECT_EQ(g, R"({"installed":true})");
}

TEST(StatusCache, AGoodResultServesUntilItExpires) {
  ManualClock clock;
  StatusCache cache(clock.Fn());
  LatchProbe probe;
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE(cache.Read(bg, bg, probe.Fn()));
  // The result was stored at 0 and lives 2000 ms: 1999 is the last whole millisecond that is
  // served from the cache, and 2000 already counts as expired.
  clock.ms = 1999;
  ASSERT_TRUE(cache.Read(bg, bg, probe.Fn()));
  EXPECT_EQ(probe.runs(), 1);
  clock.ms = 2000;  // at expires: probed again
  ASSERT_TRUE(cache.Read(bg, bg, probe.Fn()));
  EXPECT_EQ(probe.runs(), 2);
}

// What a reader receives and what the cache keeps are separate matters here: the first two replies
// come back as successes, yet two reads must still cost two runs. The cache is shared by the
// cases, so a result wrongly kept from one would show as a missing run in the next.
TEST(StatusCache, ResultsThatAreNotGoodAreNeverKept) {
  StatusCache cache;
  const base::Context bg = base::Context::Background();
  struct Case {
    const char* name;
    StatusProbe probe;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"error member", [](const base::Context&) -> base::Result<std::string> {
         return std::string(R"({"error":"guest busy"})");
       }, true},
      {"not an object", [](const base::Context&) -> base::Result<std::string> {
         return std::string("[1]");
       }, true},
      {"probe error", [](const base::Context&) -> base::Result<std::string> {
         return base::Fail(std::string("ssh failed"));
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    StatusProbe counted = [&](const base::Context& ctx) {
      ++runs;
      return c.probe(ctx);
    };
    for (int i = 0; i < 2; ++i) {
      auto r = cache.Read(bg, bg, counted);
      EXPECT_EQ(bool(r), c.ok);
    }
    EXPECT_EQ(runs.load(), 2);
  }
  // An empty error member is a good state.
  EXPECT_TRUE(StatusCache::GoodState(R"({"error":"","running":true})"));
  // A numeric error member also passes as good, while text that does not parse as JSON does not.
  EXPECT_TRUE(StatusCache::GoodState(R"({"error":3})"));
  EXPECT_FALSE(StatusCache::GoodState("not json"));
}

TEST(StatusCache, AWaiterWhoseContextEndsLeavesTheProbeToFillTheCache) {
  StatusCache cache;
  LatchProbe probe;
  probe.Latch();
  const base::Context bg = base::Context::Background();
  // Only the reader's context ends after 30 ms. The probe runs under the second argument, which
  // has no deadline, so it stays latched after its reader has left.
  auto [wait, cancel] = base::WithTimeout(bg, 30ms);
  auto r = cache.Read(wait, bg, probe.Fn());
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base::ErrDeadlineExceeded().message());
  probe.Release();
  // The next reader gets the same probe's result, then the cached one.
  auto next = cache.Read(bg, bg, probe.Fn());
  ASSERT_TRUE(next);
  ASSERT_TRUE(cache.Read(bg, bg, probe.Fn()));
  EXPECT_EQ(probe.runs(), 1);
}

TEST(StatusCache, AnInvalidationDuringAProbeKeepsItsResultOutOfTheCache) {
  StatusCache cache;
  LatchProbe probe;
  probe.Latch();
  const base::Context bg = base::Context::Background();
  base::Result<std::string> first = base::Fail(std::string("unset"));
  // Read blocks until the probe ends, so it needs a thread of its own while the test invalidates
  // the cache in the middle of the run.
  std::thread reader([&] { first = cache.Read(bg, bg, probe.Fn()); });
  probe.WaitStarted();
  cache.Invalidate();
  probe.Release();
  reader.join();
  ASSERT_TRUE(first);  // its waiter still got it
  EXPECT_EQ(*first, R"({"installed":true})");
  // The changed reply tells a fresh run from a cached one: a kept first result would still say
  // true.
  probe.SetReply(R"({"installed":false})");
  auto second = cache.Read(bg, bg, probe.Fn());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"installed":false})");
  EXPECT_EQ(probe.runs(), 2);
}

// The invalidation detaches the old probe, a new one becomes pending, and then the old one ends
// first. If that end cleared the pending entry, the third reader would start another run and the
// count would be 3 instead of 2.
TEST(StatusCache, AnOldProbeNeverClearsANewerPendingOne) {
  StatusCache cache;
  const base::Context bg = base::Context::Background();
  base::Signal old_go, new_go, new_started;
  std::atomic<int> runs{0};
  StatusProbe old_probe = [&](const base::Context&) -> base::Result<std::string> {
    ++runs;
    old_go.wait();
    return std::string(R"({"v":"old"})");
  };
  StatusProbe new_probe = [&](const base::Context&) -> base::Result<std::string> {
    ++runs;
    new_started.notify();
    new_go.wait();
    return std::string(R"({"v":"new"})");
  };
  std::thread a([&] { (void)cache.Read(bg, bg, old_probe); });
  while (runs.load() < 1) std::this_thread::sleep_for(1ms);
  cache.Invalidate();
  base::Result<std::string> b_result = base::Fail(std::string("unset"));
  std::thread b([&] { b_result = cache.Read(bg, bg, new_probe); });
  // The newer probe must be running before the old one is let go, or there would be no newer entry
  // for the old one to disturb.
  new_started.wait();
  old_go.notify();
  a.join();
  // A third reader joins the newer probe instead of starting one.
  base::Result<std::string> c_result = base::Fail(std::string("unset"));
  std::thread c([&] { c_result = cache.Read(bg, bg, new_probe); });
  // This gives the third reader time to enter Read while the new probe is still blocked.
  std::this_thread::sleep_for(30ms);
  new_go.notify();
  b.join();
  c.join();
  EXPECT_EQ(runs.load(), 2);
  ASSERT_TRUE(c_result);
  EXPECT_EQ(*c_result, R"({"v":"new"})");
}

TEST(StatusCache, EndedContextsFailAtOnceWithoutProbing) {
  StatusCache cache;
  LatchProbe probe;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const base::Context bg = base::Context::Background();
  // One context has ended in each call, first the reader's and then the probe's. Either is enough
  // to refuse the read, and the count of 0 shows that neither call reached the probe.
  EXPECT_FALSE(cache.Read(ended, bg, probe.Fn()));
  EXPECT_FALSE(cache.Read(bg, ended, probe.Fn()));
  EXPECT_EQ(probe.runs(), 0);
}

TEST(StatusCache, AProbePastItsLimitIsCutOffAndNotCached) {
  StatusCache cache;
  const base::Context bg = base::Context::Background();
  // The probe context carries a deadline shorter than the 12 s limit; a
  // probe that ignores its end and still answers is not kept.
  auto [probe_ctx, cancel] = base::WithTimeout(bg, 20ms);
  std::atomic<int> runs{0};
  StatusProbe slow = [&](const base::Context& ctx) -> base::Result<std::string> {
    ++runs;
    // The probe sits out its context and then answers with a state that would otherwise be good,
    // so lateness is the only reason not to keep it.
    ctx.wait();
    return std::string(R"({"late":true})");
  };
  auto r = cache.Read(bg, probe_ctx, slow);
  cancel();
  ASSERT_TRUE(r);  // its waiter gets it
  StatusProbe quick = [&](const base::Context&) -> base::Result<std::string> {
    ++runs;
    return std::string(R"({"late":false})");
  };
  // If the late state had been kept, this read would return it and quick would not run, leaving
  // the count at 1.
  auto again = cache.Read(bg, bg, quick);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, R"({"late":false})");
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace tolv::desktop::claudedesktop
