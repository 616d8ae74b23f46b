// Browser control recovery with a fake attach, restart and clock.
#include "internal/browser/browser/recovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/browser/browser/area.h"
#include "internal/browser/browser/guest_api.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::browser::browser {
namespace {

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    clock_.now = [this] { return now_; };
    clock_.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      if (cancel_after_sleeps_ >= 0 && sleeps_++ >= cancel_after_sleeps_) cancel_();
      now_ += std::chrono::duration_cast<base::Clock::duration>(d);
      return !ctx.done();
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  static base::Error Unavailable() {
    return WrapBrowserControl(base::Error::New("读取浏览器检测结果失败：服务返回 HTTP 503"));
  }
  base::Error Run(std::function<base::Error(int)> attach_result) {
    AttachFunc attach = [&, attach_result] { return attach_result(++attaches_); };
    RestartFunc restart = [this](const base::Context&) -> base::Error {
      restarts_at_.push_back(now_ - start_);
      return restart_error_;
    };
    ProgressFunc progress = [this](std::string_view m) { messages_.emplace_back(m); };
    return RecoverBrowserControl(ctx_, attach, restart, progress, clock_);
  }

  base::Clock::time_point start_ = base::Clock::time_point{} + std::chrono::hours(1000);
  base::Clock::time_point now_ = start_;
  RecoveryClock clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int cancel_after_sleeps_ = -1;
  int sleeps_ = 0;
  int attaches_ = 0;
  base::Error restart_error_;
  std::vector<base::Clock::duration> restarts_at_;
  std::vector<std::string> messages_;
};

TEST_F(RecoveryTest, AControllerAnsweringOnTheThirdAttachNeedsNoRestart) {
  base::Error err = Run([](int n) { return n < 3 ? Unavailable() : base::Error(); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(attaches_, 3);
  EXPECT_TRUE(restarts_at_.empty());
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(now_ - start_, std::chrono::seconds(4));
}

TEST_F(RecoveryTest, AControllerThatNeverAnswersIsRestartedOnceThenReported) {
  base::Error err = Run([](int) { return Unavailable(); });
  ASSERT_TRUE(err);
  ASSERT_EQ(restarts_at_.size(), 1u);
  EXPECT_EQ(restarts_at_[0], std::chrono::seconds(10));
  EXPECT_EQ(messages_, std::vector<std::string>{std::string(kRestartMessage)});
  EXPECT_TRUE(err.message().starts_with("隔离浏览器重启后仍未就绪：")) << err.message();
  EXPECT_TRUE(err.message().ends_with(" 请停止并重新启动环境后再检测；外网保持关闭。"));
  EXPECT_EQ(now_ - start_, std::chrono::seconds(100));
}

TEST_F(RecoveryTest, OtherOutcomesEndRecoveryAtOnce) {
  const base::Error attach_code = usererror::Coded("连接环境控制通道", "读取环境连接信息超时", "请重新连接。",
                                                   "environment.control.attach", {});
  EXPECT_EQ(Run([&](int) { return attach_code; }), attach_code);
  EXPECT_EQ(attaches_, 1);
  attaches_ = 0;
  EXPECT_FALSE(Run([](int) { return base::Error::New("环境尚未启动"); }));
  EXPECT_EQ(attaches_, 1);
  EXPECT_TRUE(restarts_at_.empty());

  restart_error_ = base::Error::New("guest control script: exit status 1");
  base::Error err = Run([](int) { return Unavailable(); });
  EXPECT_TRUE(err.message().starts_with("重启隔离浏览器失败：")) << err.message();
  EXPECT_TRUE(err.message().ends_with("请停止并重新启动环境后再检测；外网保持关闭。"));
}

TEST_F(RecoveryTest, ACancelledWaitIsTheCancellation) {
  cancel_after_sleeps_ = 1;
  base::Error err = Run([](int) { return Unavailable(); });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.message();
  EXPECT_TRUE(restarts_at_.empty());
}

// The manual safety check over the area's seams: recovery passes at once.
struct SafetyCase {
  base::Error check;
  bool recorded;
};

TEST(ManualSafetyCheckTest, AFailedCheckIsRecordedOnTheNotedInterruptionUnlessCancelled) {
  for (const SafetyCase& c : {SafetyCase{base::ErrCanceled(), false},
                              SafetyCase{base::Error::New("exit address unknown"), true},
                              SafetyCase{base::Error(), false}}) {
    std::mutex mu;
    std::vector<std::string> recorded;
    Core core;
    core.mu = &mu;
    core.attach = [](const base::Context&) { return base::Error(); };
    core.run_safety_check = [&c](const base::Context&) { return c.check; };
    core.interruption_locked = []() -> std::optional<uint64_t> { return 7; };
    core.record_interruption_check_locked = [&recorded](const std::string& reason) {
      recorded.push_back(reason);
    };
    Area area(std::move(core));
    base::Error err = area.RunManualSafetyCheck();
    EXPECT_EQ(err, c.check);
    EXPECT_EQ(recorded.size(), c.recorded ? 1u : 0u) << c.check.message();
    if (c.recorded) {
      EXPECT_TRUE(recorded[0].starts_with("检查联网条件失败：")) << recorded[0];
    }
  }
}

}  // namespace
}  // namespace tolv::browser::browser
