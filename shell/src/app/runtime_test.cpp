/*
 * Checks how exceptions and long waits pass through the runtime, the dispatcher and the poisonable
 * lock, and how a notifier swaps its callback. Work that throws must come back as the fixed text,
 * and waiting tasks must leave room for others. Results of spawned and dispatched tasks are
 * awaited with a limit of 20 seconds.
 */
#include "shell/src/app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/src/app/app_state.h"
#include "shell/src/app/commands.h"
#include "shell/src/app/poison_lock.h"

namespace tolv::shell {
namespace {

TEST(CommandRuntime, AnExceptionInBlockingWorkAnswersTheFixedText) {
  CommandRuntime rt(2);
  // Called from the test's own thread, which is no task thread, so BlockingWait counts nothing;
  // the exception is caught on the blocking pool and its text is dropped.
  auto thrown = rt.Blocking<int>([]() -> base::Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), kTaskFailed);

  auto value = rt.Blocking<int>([]() -> base::Result<int> { return 7; });
  EXPECT_EQ(value.value_or(0), 7);
  auto failed = rt.Blocking<int>([]() -> base::Result<int> { return base::Fail("own text"); });
  EXPECT_EQ(failed.error().message(), "own text");
}

// Tasks that wait for long blocking work do not starve the small pool:
// with every task thread waiting, a new task still runs.
TEST(CommandRuntime, WaitingForBlockingWorkLeavesRoomForOtherTasks) {
  CommandRuntime rt(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::vector<std::future<void>> long_tasks;
  // Each wait lowers running minus waiting below the size of 2, so a helper starts for queued
  // work. Four waiting threads and one for the quick task need at least five alive.
  for (int i = 0; i < 4; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    long_tasks.push_back(done->get_future());
    ASSERT_TRUE(rt.Spawn([&, done] {
      ++waiting;
      (void)rt.Blocking<int>([released]() -> base::Result<int> {
        released.wait();
        return 0;
      });
      done->set_value();
    }));
  }
  std::promise<void> quick;
  auto quick_done = quick.get_future();
  ASSERT_TRUE(rt.Spawn([&] { quick.set_value(); }));
  EXPECT_EQ(quick_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.load(), 4);

  release.set_value();
  for (auto& f : long_tasks)
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The helpers end once the waits are over: the pool shrinks back to size.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The futures are set before the tasks return, so helpers may still be on their way out and the
  // count is polled.
  while (rt.task_threads() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rt.task_threads(), 2u);
}

// Answers with one fixed page address and drops events, so the dispatcher can run without a
// window.
class NullHost : public WebViewHost {
 public:
  std::optional<std::string> CurrentUrl(const ViewRef&) override {
    return "quillbox://localhost/index.html";
  }
  bool Emit(std::string_view, std::string_view) override { return true; }
  void CloseMainWindow() override {}
  void* MainWindowHandle() override { return nullptr; }
};

TEST(Dispatcher, AHandlerThatThrowsAnswersTheFixedTextOnce) {
  CommandRuntime rt(1);
  NullHost host;
  Dispatcher d(AppState{}, host, rt);
  ASSERT_TRUE(d.SetHandler("cloud_workspace_disconnect",
                           [](const CommandContext&, const Json&) -> base::Result<Json> {
                             throw std::logic_error("handler bug");
                           }));
  std::atomic<int> replies{0};
  std::promise<std::string> answer;
  Call call;
  call.command = "cloud_workspace_disconnect";
  call.view = {"main", 1};
  call.origin = "quillbox://localhost";
  call.reply = [&](base::Result<Json> r) {
    // Setting a promise twice throws, so later replies are counted but not stored.
    if (++replies == 1) answer.set_value(r ? r->dump() : r.error().message());
  };
  ASSERT_TRUE(d.Dispatch(std::move(call)));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), kTaskFailed);
  // Joining the task threads first lets a late second reply from them be counted before the check.
  rt.Shutdown();
  EXPECT_EQ(replies.load(), 1);
}

TEST(PoisonableMutex, AGuardUnwoundByAnExceptionBreaksTheLockForGood) {
  PoisonableMutex mu("QuillBox进程状态锁异常。");
  {
    auto g = mu.Lock();
    ASSERT_TRUE(g.has_value());
  }
  EXPECT_FALSE(mu.broken());
  try {
    auto g = mu.Lock();
    ASSERT_TRUE(g.has_value());
    // The guard recorded 0 uncaught exceptions when taken and sees 1 when destroyed; 1 > 0 marks
    // the lock broken.
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.broken());
  // The second round shows that a refused Lock() has released the mutex; otherwise it would block
  // here.
  for (int i = 0; i < 2; ++i) {
    auto g = mu.Lock();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), "QuillBox进程状态锁异常。");
  }
}

TEST(PoisonableMutex, AGuardTakenDuringUnwindingAndReleasedNormallyLeavesItWhole) {
  PoisonableMutex mu("broken");
  struct Cleanup {
    PoisonableMutex& mu;
    ~Cleanup() {
      // Runs while an exception propagates, but takes and releases the
      // lock without a new exception: the lock stays usable.
      auto g = mu.Lock();
    }
  };
  try {
    Cleanup c{mu};
    // The guard in the destructor is taken with 1 uncaught exception and released with 1, and 1 >
    // 1 is false.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.broken());
}

TEST(ChangeNotifier, ReplacesTheCallbackAndRunsItOutsideTheLock) {
  ChangeNotifier n;
  n.Notify();  // empty slot: nothing happens
  int first = 0, second = 0;
  ASSERT_FALSE(n.Set([&] { ++first; }));
  n.Notify();
  ASSERT_FALSE(n.Set([&] {
    ++second;
    // A callback may itself replace the slot (it runs outside the lock).
    (void)n.Set([&] { second += 10; });
  }));
  n.Notify();
  n.Notify();
  EXPECT_EQ(first, 1);
  // The second callback adds 1 and replaces itself; its successor adds 10 on the last Notify,
  // giving 11.
  EXPECT_EQ(second, 11);
}

}  // namespace
}  // namespace tolv::shell
