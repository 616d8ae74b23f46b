#include "internal/agents/terminals/login_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tolv::agents::terminals {
namespace {

// A manual clock: a wait returns when the test ticks, or false once its
// context ends. The test waits until the watch has begun its n-th wait, or
// until no wait is parked.
class ManualTicks {
 public:
  bool Wait(const base::Context& ctx) {
    std::function<bool()> stop = base::AfterFunc(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++parked_;
    ++entered_;
    cv_.notify_all();
    const uint64_t seen = ticks_;
    cv_.wait(lock, [&] { return ticks_ != seen || ctx.done(); });
    --parked_;
    cv_.notify_all();
    lock.unlock();
    stop();
    return !ctx.done();
  }
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  void Entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n && parked_ == 1; });
  }
  void NoneParked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return parked_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ticks_ = 0;
  int parked_ = 0;
  int entered_ = 0;
};

class ShellLoginWatchTest : public ::testing::Test {
 protected:
  ShellLoginWatch::Deps Deps() {
    ShellLoginWatch::Deps d;
    d.epoch = [this]() -> std::optional<base::Context> {
      std::lock_guard lock(mu_);
      return epoch_;
    };
    d.live_shell = [this] { return live_.load(); };
    d.inspect = [this](const base::Context&) { inspections_.fetch_add(1); };
    d.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      EXPECT_EQ(d, kShellLoginPeriod);
      return ticks_.Wait(ctx);
    };
    return d;
  }
  void SetEpoch(std::optional<base::Context> e) {
    std::lock_guard lock(mu_);
    epoch_ = std::move(e);
  }

  std::mutex mu_;
  std::optional<base::Context> epoch_;
  std::atomic<bool> live_ = false;
  std::atomic<int> inspections_ = 0;
  ManualTicks ticks_;
};

TEST_F(ShellLoginWatchTest, ReadsOncePerMinuteWhileAShellLivesAndTheAccountIsOpen) {
  auto [epoch, lock] = base::WithCancel(base::Context::Background());
  ShellLoginWatch watch(Deps());
  // Locked, or no shell: nothing starts.
  watch.Refresh();
  EXPECT_FALSE(watch.running());
  SetEpoch(epoch);
  watch.Refresh();
  EXPECT_FALSE(watch.running());

  live_ = true;
  watch.Refresh();
  EXPECT_TRUE(watch.running());
  ticks_.Entered(1);
  EXPECT_EQ(inspections_.load(), 0);
  ticks_.Tick();
  ticks_.Entered(2);
  EXPECT_EQ(inspections_.load(), 1);
  // A refresh for the same epoch keeps the running watch.
  watch.Refresh();
  ticks_.Tick();
  ticks_.Entered(3);
  EXPECT_EQ(inspections_.load(), 2);

  // The lock ends it.
  lock();
  ticks_.NoneParked();
  watch.Stop();
  EXPECT_FALSE(watch.running());
  EXPECT_EQ(inspections_.load(), 2);
}

TEST_F(ShellLoginWatchTest, TheLastShellsEndStopsItAndANewEpochStartsAnother) {
  auto [epoch, lock] = base::WithCancel(base::Context::Background());
  SetEpoch(epoch);
  live_ = true;
  ShellLoginWatch watch(Deps());
  watch.Refresh();
  ticks_.Entered(1);
  live_ = false;
  ticks_.Tick();  // the pass finds no shell and ends the watch
  ticks_.NoneParked();
  watch.Stop();
  EXPECT_EQ(inspections_.load(), 0);
  EXPECT_FALSE(watch.running());

  live_ = true;
  lock();
  auto [fresh, unlock_again] = base::WithCancel(base::Context::Background());
  SetEpoch(fresh);
  watch.Refresh();
  EXPECT_TRUE(watch.running());
  ticks_.Entered(2);
  ticks_.Tick();
  ticks_.Entered(3);
  EXPECT_EQ(inspections_.load(), 1);
  // With the account locked again, a refresh stops it.
  SetEpoch(std::nullopt);
  watch.Refresh();
  EXPECT_FALSE(watch.running());
  unlock_again();
}

}  // namespace
}  // namespace tolv::agents::terminals
