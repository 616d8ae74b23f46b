// The login watch against the fake ssh: nothing while locked, one
// inspection per exact "changed" line, one watcher however often it is
// asked for, exactly one restart after it ends, and its end with the
// unlocked period. The watcher program runs here too, with no session.
#include <string>

#include <gtest/gtest.h>

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/claudedesktop/test_util.h"
#include "tests/fixtures/process_probe.h"

namespace tolv::desktop::claudedesktop {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

class WatchTest : public testing::DesktopsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopsFixture::SetUp());
    std::tie(epoch_, end_epoch_) = base::WithCancel(base::Context::Background());
    core_.op = &op_;
    core_.access = [this]() -> std::optional<base::Context> {
      if (locked_) return std::nullopt;
      return epoch_;
    };
    core_.begin_activity = [this](const base::Context& ctx) -> base::Result<Core::Activity> {
      ++activities_;
      return Core::Activity{ctx, [this] { --activities_; }};
    };
    core_.raise_catalog_revision = [this] { ++revision_; };
    UseAccountList();
    guest_reply_ = std::string("{}");
  }
  void TearDown() override {
    end_epoch_();
    if (desktops_) desktops_->Close();
    DesktopsFixture::TearDown();
  }
  int Inspections() {
    std::lock_guard lock(record_mu_);
    int n = 0;
    for (const std::string& c : guest_calls_) n += c.find("/usr/bin/python3 -I -c") != std::string::npos;
    return n;
  }

  std::mutex op_;
  base::Context epoch_;
  base::CancelFunc end_epoch_;
  std::atomic<int> activities_{0};
  std::atomic<int> revision_{0};
};

TEST_F(WatchTest, NothingStartsOrCountsWhileLocked) {
  locked_ = true;
  Make();
  desktops_->WatchDesktopLogins();
  EXPECT_EQ(desktops_->WatchStarts(), 0u);
  EXPECT_FALSE(desktops_->Watching());
  EXPECT_EQ(Runs(), 0);
}

TEST_F(WatchTest, OnlyExactChangedLinesRunAnInspection) {
  WriteFile(Path("lines-1"), "changed\nchanged \nsomething else\n" + std::string(70000, 'x') +
                                 "changed\nchanged\n",
            0644);
  Behaviour(1, "lines");
  Make();
  desktops_->WatchDesktopLogins();
  ASSERT_TRUE(e2e::Eventually([&] { return !desktops_->Watching() && activities_ == 0; }));
  EXPECT_EQ(Inspections(), 2);
  EXPECT_EQ(revision_.load(), 2);
  // The program goes as one shell-quoted word (its lines split the record).
  EXPECT_EQ(ReadFile(Path("run-1/args")).rfind("-T\ntolv-guest\n--\nexec /usr/bin/python3 -I -c '", 0),
            0u);
  EXPECT_EQ(Runs(), 1);  // no restart: nobody asked meanwhile

  // A failed inspection leaves the revision as it was.
  guest_reply_ = base::Fail(std::string("ssh: broken"));
  WriteFile(Path("lines-2"), "changed\n", 0644);
  Behaviour(2, "lines");
  desktops_->WatchDesktopLogins();
  ASSERT_TRUE(e2e::Eventually([&] { return Runs() == 2 && !desktops_->Watching(); }));
  EXPECT_EQ(revision_.load(), 2);

  // Each ended watcher's thread is joined when the next one starts: a
  // service that watches again and again keeps one thread, not one per
  // watch.
  for (int n = 3; n <= 5; ++n) {
    Behaviour(n, "ok");
    ASSERT_TRUE(e2e::Eventually([&] { return activities_ == 0 && !desktops_->Watching(); }));
    desktops_->WatchDesktopLogins();
    ASSERT_TRUE(e2e::Eventually([&] { return Runs() == n && !desktops_->Watching(); }));
  }
  ASSERT_TRUE(e2e::Eventually([&] { return activities_ == 0; }));
  EXPECT_EQ(desktops_->WatcherThreads(), 1u);
}

TEST_F(WatchTest, TwoCallsStartOneWatcherAndExactlyOneRestartFollows) {
  Behaviour(1, "waitfor");
  Make();
  desktops_->WatchDesktopLogins();
  desktops_->WatchDesktopLogins();
  ASSERT_TRUE(e2e::Eventually([&] { return Runs() == 1; }));
  EXPECT_EQ(desktops_->WatchStarts(), 2u);
  EXPECT_TRUE(desktops_->Watching());
  WriteFile(Path("go-1"), "", 0644);
  ASSERT_TRUE(e2e::Eventually([&] { return Runs() == 2 && !desktops_->Watching(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(desktops_->WatchStarts(), 3u);
  EXPECT_EQ(activities_.load(), 0);
}

TEST_F(WatchTest, LockingEndsTheWatcher) {
  Behaviour(1, "sleep");
  Make();
  desktops_->WatchDesktopLogins();
  ASSERT_TRUE(e2e::Eventually([&] { return Runs() == 1; }));
  end_epoch_();
  ASSERT_TRUE(e2e::Eventually([&] { return !desktops_->Watching() && activities_ == 0; }));
}

TEST_F(WatchTest, TheWatcherProgramWithNoSessionSaysChangedOnceAndEnds) {
  // This machine's /run holds no desktop runtime directory.
  auto out = proc::Run(base::Context::Background(),
                       proc::Command{"/usr/bin/python3", {"-I", "-c", std::string(LoginWatcherProgram())}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "changed\n");
}

}  // namespace
}  // namespace tolv::desktop::claudedesktop
