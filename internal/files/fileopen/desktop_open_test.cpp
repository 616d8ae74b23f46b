#include "internal/files/fileopen/desktop_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/session_bus.h"
#include "tests/support/paths.h"

namespace tolv::files::fileopen {
namespace {

using namespace std::chrono_literals;

// Closes the group on another thread and tells whether that finished in
// time: a task that cannot end would hold Close for ever.
bool ClosesInTime(base::TaskGroup& group) {
  auto closed = std::async(std::launch::async, [&group] { group.Close(); });
  bool ok = closed.wait_for(20s) == std::future_status::ready;
  if (!ok) ADD_FAILURE() << "the task group did not join";
  closed.wait();
  return ok;
}

// A desktop whose calls record what they got and answer as told.
struct FakeShell {
  std::atomic<int> calls{0};
  std::string path;
  base::Context ctx;
  base::Error answer;
  std::mutex mu;

  DesktopShell Shell() {
    auto call = [this](const base::Context& c, const std::string& p) {
      std::lock_guard lock(mu);
      calls.fetch_add(1);
      path = p;
      ctx = c;
      return answer;
    };
    return DesktopShell{.open = call, .reveal = call};
  }
};

TEST(DesktopOpen, OutcomesReachTheCallerWithTheirTexts) {
  const base::Error broken = base::Error::New("gio: exit status 4: no application");
  struct Case {
    std::string name;
    bool reveal;
    base::Error answer;
    std::string want;
  };
  const Case cases[] = {
      {"open", false, {}, ""},
      {"open fails", false, broken, std::string(kOpenFailedText)},
      {"reveal", true, {}, ""},
      {"reveal fails", true, broken, std::string(kRevealFailedText)},
  };
  static const int kGroupKey = 0, kCallerKey = 0;
  base::Context owner = base::WithValue(base::Context::Background(), &kGroupKey, 1);
  base::Context caller = base::WithValue(base::Context::Background(), &kCallerKey, 2);
  for (const Case& c : cases) {
    base::TaskGroup group(owner);
    FakeShell fake;
    fake.answer = c.answer;
    auto run = c.reveal ? RevealHostFile : LaunchHostFile;
    base::Error e = run(caller, group, fake.Shell(), "/home/u/a b.txt");
    EXPECT_EQ(e.message(), c.want) << c.name;
    if (c.answer) {
      EXPECT_TRUE(base::Is(e, c.answer)) << c.name << ": the cause is kept";
    }
    EXPECT_EQ(fake.calls.load(), 1) << c.name;
    EXPECT_EQ(fake.path, "/home/u/a b.txt") << c.name;
    // The desktop call runs under the group's context, limited in time, and
    // not under the caller's.
    EXPECT_NE(fake.ctx.value(&kGroupKey), nullptr) << c.name;
    EXPECT_EQ(fake.ctx.value(&kCallerKey), nullptr) << c.name;
    EXPECT_TRUE(fake.ctx.deadline().has_value()) << c.name;
    group.Close();
  }
}

TEST(DesktopOpen, AHangingTaskLeavesTheCallerFreeAndItsLateOutcomeIsDropped) {
  for (bool reveal : {false, true}) {
    base::TaskGroup group;
    base::Signal entered, release, returned;
    DesktopShell shell;
    auto hang = [&](const base::Context&, const std::string&) {
      entered.notify();
      release.wait();
      returned.notify();
      return base::Error();
    };
    shell.open = hang;
    shell.reveal = hang;

    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    base::Error e = (reveal ? RevealHostFile : LaunchHostFile)(ctx, group, shell, "/tmp/x");
    cancel();
    EXPECT_EQ(e.message(), kFileManagerTimeoutText) << reveal;
    EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded())) << reveal;
    // The caller came back while the desktop call was still inside.
    EXPECT_TRUE(entered.notified()) << reveal;
    EXPECT_FALSE(returned.notified()) << reveal;

    // Now the call ends; its outcome goes into a slot nobody reads, and the
    // task ends without waiting for a reader.
    release.notify();
    EXPECT_TRUE(ClosesInTime(group)) << reveal;
    EXPECT_TRUE(returned.notified()) << reveal;
  }
}

TEST(DesktopOpen, ClosingTheGroupEndsAWaitingTaskAndItsCallerHearsOfIt) {
  base::TaskGroup group;
  base::Signal entered;
  DesktopShell shell;
  // A desktop call that only ends with its context, as a hung opener that
  // is killed does.
  shell.open = [&](const base::Context& c, const std::string&) {
    entered.notify();
    c.wait();
    return base::Wrap(c.err(), "gio");
  };
  auto caller = std::async(std::launch::async, [&] {
    return LaunchHostFile(base::Context::Background(), group, shell, "/tmp/x");
  });
  ASSERT_TRUE(entered.wait_for(20s));
  EXPECT_TRUE(ClosesInTime(group));
  ASSERT_EQ(caller.wait_for(20s), std::future_status::ready);
  base::Error e = caller.get();
  EXPECT_EQ(e.message(), kOpenFailedText);
  EXPECT_TRUE(base::Is(e, base::ErrCanceled()));

  // A closed group starts nothing.
  std::atomic<int> calls{0};
  shell.open = [&](const base::Context&, const std::string&) {
    calls.fetch_add(1);
    return base::Error();
  };
  EXPECT_EQ(LaunchHostFile(base::Context::Background(), group, shell, "/tmp/x").message(),
            "task group closed");
  EXPECT_EQ(calls.load(), 0);
}

TEST(DesktopOpen, ARevealTaskForACallerThatLeftAsksNobody) {
  std::atomic<int> calls{0};
  DesktopShell shell;
  shell.reveal = [&](const base::Context&, const std::string&) {
    calls.fetch_add(1);
    return base::Error();
  };
  auto [caller, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  OutcomeQueue queue;
  RevealTask(caller, base::Context::Background(), shell, queue, "/tmp/x");
  auto outcome = queue.Wait(base::Context::Background());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(base::Is(*outcome, base::ErrCanceled()));
  EXPECT_EQ(calls.load(), 0);
}

// The system desktop against a file manager on a private session bus that
// answers late: the caller is free at its limit, the answer arrives after it
// left and the group still joins.
class DesktopOpenBusTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) saved_ = old;
    auto bus = tolv::testing::SessionBus::Start(dir_);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override {
    file_manager_.reset();
    bus_.reset();
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    TempDirTest::TearDown();
  }

  std::optional<std::string> saved_;
  std::unique_ptr<tolv::testing::SessionBus> bus_;
  std::unique_ptr<proc::Child> file_manager_;
};

TEST_F(DesktopOpenBusTest, AFileManagerThatAnswersLateLeavesTheCallerFree) {
  std::string calls = Path("calls.jsonl");
  auto fm = bus_->StartService(proc::Command{.name = TOLV_FAKE_FILE_MANAGER_PATH,
                                             .args = {"--record", calls, "--delay-ms", "1500"}});
  ASSERT_TRUE(fm) << fm.error().message();
  file_manager_ = std::move(*fm);
  platform::testing::WriteFile(Path("report.txt"), "x", 0600);

  base::TaskGroup group;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::Error e = RevealHostFile(ctx, group, SystemDesktopShell(), Path("report.txt"));
  cancel();
  EXPECT_EQ(e.message(), kFileManagerTimeoutText);
  // The task is still waiting for the answer (or has just put it where
  // nobody reads it); closing the group ends and joins it either way.
  EXPECT_TRUE(ClosesInTime(group));
  std::string recorded = platform::testing::ReadFile(calls);
  EXPECT_NE(recorded.find("\"file://" + dir_ + "/report.txt\""), std::string::npos) << recorded;
}

}  // namespace
}  // namespace tolv::files::fileopen
