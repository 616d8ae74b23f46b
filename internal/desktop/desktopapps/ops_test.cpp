// The open and close operations: joining a running open, the refusals of
// the job gate and of a running other action, the error kept until it is
// cleared, cancellation without an error, and the closed manager.
#include "internal/desktop/desktopapps/ops.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"

namespace tolv::desktop::desktopapps {
namespace {

// The hooks put into core_ read the fixture's fields when they are called, so a test can change
// job_ or closing_ between calls and the next Start sees it.
class DesktopAppOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.plugin = "viewer-kit";
    target_.app.id = "viewer";
    target_.app.title = "Viewer";
    target_.id = "0123456789abcdef01234567";
    core_.running_job = [this] { return job_; };
    // Counts begun activities. The second member of the Activity lowers the count again, so a
    // return to zero shows that every begun activity was ended.
    core_.begin_activity = [this]() -> base::Result<OpsCore::Activity> {
      if (closing_) return base::Fail(std::string("后台正在更新，请重新打开 Tolv。"));
      ++activities_;
      return OpsCore::Activity{base::Context::Background(), [this] { --activities_; }};
    };
    core_.log = [this](std::string_view level, std::string_view source, std::string_view message) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(std::string(level) + "/" + std::string(source) + ": " + std::string(message));
    };
    int n = 0;
    // The count lives inside the function object, and a copy of it carries its own count. The
    // first id is eleven zeros and "1", the 000000000001 expected below.
    core_.new_id = [n]() mutable { return "00000000000" + std::to_string(++n); };
  }
  // A run that waits until released (or cancelled) and then fails when
  // told to.
  Ops::Run Held() {
    // Polls every 5 ms. Cancellation is checked before fail_, so a cancelled run returns the
    // context's error even when fail_ is set. fail_ is a plain bool, so set it before Start.
    return [this](const base::Context& ctx) -> base::Error {
      while (!release_.load() && !ctx.done()) ctx.wait_for(std::chrono::milliseconds(5));
      if (ctx.done()) return ctx.err();
      return fail_ ? base::Error::New("exit status 1") : base::Error{};
    };
  }
  bool Idle(Ops& ops) {
    // At most 500 waits of 5 ms, about 2.5 seconds, so a stuck operation fails the test instead of
    // hanging it.
    for (int i = 0; i < 500; ++i) {
      if (!ops.Snap(target_.id).busy) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  desktopAppTarget target_;
  OpsCore core_;
  OpsCore::RunningJob job_;
  bool closing_ = false;
  std::atomic<int> activities_{0};
  // Atomic because the test sets it while a run is polling it.
  std::atomic<bool> release_{false};
  bool fail_ = false;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(DesktopAppOpsTest, ASecondOpenJoinsAndACloseWaits) {
  Ops ops(core_);
  Ops::Started a = ops.Start("start", Held(), target_);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::Encode(a.reply).value(),
            R"({"id":"000000000001","kind":"desktop-app-start","target":"viewer-kit/viewer","running":true,)"
            R"("message":"正在打开 Viewer…","local":true})");
  // The first open is still held, since release_ is false, so this call must return that open's id
  // and not a new one.
  Ops::Started b = ops.Start("start", Held(), target_);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.reply.id, a.reply.id);
  Ops::Started c = ops.Start("stop", Held(), target_);
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.error, "Viewer 正在打开，请稍候");
  Ops::Snapshot s = ops.Snap(target_.id);
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.action, "start");
  EXPECT_EQ(s.message, "正在打开 Viewer…");
  EXPECT_EQ(activities_.load(), 1);  // the joined and refused ones ended theirs
  release_ = true;
  ASSERT_TRUE(Idle(ops));
  EXPECT_EQ(ops.Snap(target_.id).error, "");
}

TEST_F(DesktopAppOpsTest, TheJobGateLetsOnlyCompatibleJobsBeside) {
  struct Case {
    const char* kind;
    const char* target;
    int status;
    const char* error;
  };
  // A job on the same app is refused with the app's title, and an install of another app may run
  // beside the open. The same install kind without a target is refused.
  const Case cases[] = {
      {"desktop-app-update", "viewer-kit/viewer", 409, "Viewer 正在进行维护操作，请稍候"},
      {"start", "", 409, "另一个操作仍在进行，请稍候：当前正在启动环境。请等待完成，或先停止当前操作。"},
      {"desktop-app-install", "viewer-kit/notes", 200, ""},
      {"desktop-app-install", "", 409, nullptr},
      {"claude-desktop-update", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.target);
    job_ = {true, c.kind, c.target};
    // A new manager for each case, so no open from an earlier case can be joined. job_ is set
    // before Start because the gate reads it there.
    Ops ops(core_);
    release_ = true;
    Ops::Started s = ops.Start("start", Held(), target_);
    EXPECT_EQ(s.status, c.status);
    // A null error leaves the text unchecked, while an empty one requires that there is no error.
    if (c.error) {
      EXPECT_EQ(s.error, c.error);
    }
  }
}

TEST_F(DesktopAppOpsTest, AFailureIsKeptUntilClearedAndACancelLeavesNone) {
  Ops ops(core_);
  fail_ = true;
  // Released in advance, so the run does not wait and fails at once with "exit status 1".
  release_ = true;
  ASSERT_EQ(ops.Start("start", Held(), target_).status, 200);
  ASSERT_TRUE(Idle(ops));
  const std::string error = ops.Snap(target_.id).error;
  EXPECT_NE(error.find("打开应用"), std::string::npos) << error;
  {
    std::lock_guard lock(log_mu_);
    ASSERT_EQ(logs_.size(), 1u);
    // The raw failure goes to the log, while the snapshot's error must hold the text for the user.
    EXPECT_EQ(logs_[0], "error/desktop-app: " + target_.id + " start: exit status 1");
  }
  ops.ClearError(target_.id);
  EXPECT_EQ(ops.Snap(target_.id).error, "");

  // Holds the next run, so that only the cancellation can end it.
  release_ = false;
  ASSERT_EQ(ops.Start("stop", Held(), target_).status, 200);
  EXPECT_EQ(ops.Snap(target_.id).message, "正在关闭 Viewer…");
  ops.CancelAndWait(target_.id);
  // No polling here: once CancelAndWait returns, the operation must already be idle.
  EXPECT_FALSE(ops.Snap(target_.id).busy);
  // fail_ is still true, but the cancelled run returned the context's error, which must not be
  // kept as a failure.
  EXPECT_EQ(ops.Snap(target_.id).error, "");
  // The activity ends right after the done signal.
  for (int i = 0; i < 500 && activities_.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(activities_.load(), 0);
}

TEST_F(DesktopAppOpsTest, AClosedManagerRefusesEveryOpen) {
  Ops ops(core_);
  ASSERT_EQ(ops.Start("start", Held(), target_).status, 200);
  ops.Close();
  // The run was never released, so becoming idle shows that Close cancelled it.
  ASSERT_TRUE(Idle(ops));
  EXPECT_EQ(ops.Snap(target_.id).error, "");  // cancelled, not failed
  // closing_ is still false here, so this refusal comes from the closed manager and not from
  // begin_activity.
  Ops::Started s = ops.Start("start", Held(), target_);
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.error, "后台正在更新，请重新打开 Tolv。");
  closing_ = true;
  // This manager was not closed. Its 503 comes from begin_activity, which now refuses.
  Ops other(core_);
  EXPECT_EQ(other.Start("start", Held(), target_).status, 503);
}

}  // namespace
}  // namespace tolv::desktop::desktopapps
