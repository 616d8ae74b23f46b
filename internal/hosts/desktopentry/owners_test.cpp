/*
 * Drives Owners with a process list that the tests edit, so an owner can exit on cue without a
 * real process. The table cases cover registration and the environment seed, and the others follow
 * the closing mark through direct checks and through a watcher thread. The watcher case runs in
 * real time, with sleeps several periods long.
 */
#include "internal/hosts/desktopentry/owners.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::hosts::desktopentry {
namespace {

using platform::testing::ScopedEnv;

// Processes are ids in a set the test controls.
struct FakeProcesses {
  // The watcher thread reads the set through Fn while the test thread kills, so both take this
  // lock.
  std::mutex mu;
  std::set<int64_t> alive;
  // The returned function keeps a pointer to this object, which must therefore outlive the Owners
  // built from it.
  Owners::Alive Fn() {
    return [this](int64_t pid) {
      std::lock_guard lock(mu);
      return alive.count(pid) > 0;
    };
  }
  void Kill(int64_t pid) {
    std::lock_guard lock(mu);
    alive.erase(pid);
  }
};

TEST(OwnersTest, RegistrationRules) {
  FakeProcesses procs;
  // Pid 1 is alive here, so its refusal comes from the lower bound on ids and not from the
  // liveness check.
  procs.alive = {1, 500};
  Owners owners(procs.Fn());
  struct Case {
    const char* what;
    std::string token;
    int64_t pid;
    Owners::Registered want;
  } cases[] = {
      {"wrong token", "other", 500, Owners::Registered::kRefused},
      {"empty token", "", 500, Owners::Registered::kRefused},
      {"pid 1", "secret", 1, Owners::Registered::kRefused},
      {"pid 0", "secret", 0, Owners::Registered::kRefused},
      {"no such process", "secret", 777, Owners::Registered::kRefused},
      {"right", "secret", 500, Owners::Registered::kOk},
      {"twice", "secret", 500, Owners::Registered::kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owners.Register(c.token, "secret", c.pid), c.want) << c.what;
  }
  // 500 was accepted twice but is held once, because the owners are a set.
  EXPECT_EQ(owners.Size(), 1u);
}

TEST(OwnersTest, ClosesWhenTheLastOwnerExitsAndRefusesLaterRegistrations) {
  FakeProcesses procs;
  procs.alive = {10, 11, 12};
  Owners owners(procs.Fn());
  EXPECT_FALSE(owners.Check()) << "an empty table never closes";
  ASSERT_EQ(owners.Register("t", "t", 10), Owners::Registered::kOk);
  ASSERT_EQ(owners.Register("t", "t", 11), Owners::Registered::kOk);
  procs.Kill(10);
  EXPECT_FALSE(owners.Check());
  EXPECT_EQ(owners.Size(), 1u);
  procs.Kill(11);
  EXPECT_TRUE(owners.Check());
  EXPECT_TRUE(owners.Closing());
  // 12 is alive and the token matches, so the closing mark alone turns it away.
  EXPECT_EQ(owners.Register("t", "t", 12), Owners::Registered::kClosing);
  EXPECT_EQ(owners.Register("x", "t", 12), Owners::Registered::kRefused)
      << "identity is checked before the closing state";
}

TEST(OwnersTest, SeedsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    size_t want;
  } cases[] = {{"4242", 1}, {"1", 0}, {"0", 0}, {"-5", 0}, {"12x", 0}, {"", 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    ScopedEnv env(kOwnerPIDEnv, c.value);
    // Liveness is fixed to true, so the expected sizes depend on parsing and on the lower bound.
    Owners owners([](int64_t) { return true; });
    owners.SeedFromEnvironment();
    EXPECT_EQ(owners.Size(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(OwnersTest, WatcherShutsDownOnceTheOwnerIsGoneAndStopsWithItsContext) {
  FakeProcesses procs;
  procs.alive = {20};
  Owners owners(procs.Fn());
  ASSERT_EQ(owners.Register("t", "t", 20), Owners::Registered::kOk);
  std::atomic<int> shutdowns{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watcher([&, ctx = ctx] {
    owners.Watch(
        ctx, [&] { ++shutdowns; }, std::chrono::milliseconds(10));
  });
  // Several 10 ms periods pass with the owner alive, and none of them may call shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shutdowns.load(), 0);
  procs.Kill(20);
  // The join returns without a cancel, which shows that Watch ends by itself after calling
  // shutdown.
  watcher.join();
  EXPECT_EQ(shutdowns.load(), 1);
  cancel();

  // Without owners the watcher runs until its context ends, and then does
  // not shut the service down.
  Owners idle(procs.Fn());
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread idle_watcher([&, ctx2 = ctx2] {
    idle.Watch(
        ctx2, [&] { ++shutdowns; }, std::chrono::milliseconds(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  cancel2();
  idle_watcher.join();
  // Still the one call from the first watcher: ending by context added none.
  EXPECT_EQ(shutdowns.load(), 1);
}

}  // namespace
}  // namespace tolv::hosts::desktopentry
