// The shared session against the embedded guest program run locally
// (python3 -I -u -c <program>), without SSH, with a manual clock for the
// idle close and the retry block.
#include "internal/guest/guestlink/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/guest/guestlink/test_util.h"

namespace tolv::guest::guestlink {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    session_ = std::make_unique<Session>(clock_, 3s);
  }
  void TearDown() override { session_.reset(); }

  Session::Opener Local() {
    return [this] {
      ++opens_;
      proc::Command cmd;
      cmd.name = "/usr/bin/python3";
      cmd.args = {"-I", "-u", "-c", std::string(GuestProgram())};
      return cmd;
    };
  }
  // A guest side written in shell for the protocol faults.
  Session::Opener Shell(std::string script) {
    return [this, script] {
      ++opens_;
      proc::Command cmd;
      cmd.name = "/bin/sh";
      cmd.args = {"-c", script};
      return cmd;
    };
  }
  SharedReply Run(std::string_view script, std::optional<std::string_view> input = std::nullopt,
                  int64_t limit = 0, std::chrono::nanoseconds timeout = 30s,
                  Session::Opener opener = {}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    SharedReply r = session_->RunInput(ctx, base::Context::Background(), opener ? opener : Local(),
                                       script, limit, input);
    cancel();
    return r;
  }

  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Session> session_;
  std::atomic<int> opens_{0};
};

TEST_F(SessionTest, GuestProgramIsEmbedded) {
  EXPECT_NE(GuestProgram().find("TOLV-GUEST-SESSION 1"), std::string_view::npos);
}

TEST_F(SessionTest, RequestGivesCodeOutputAndStderr) {
  SharedReply r = Run("echo out; echo err >&2; exit 5");
  EXPECT_TRUE(r.used);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  SharedReply killed = Run("kill -9 $$");
  EXPECT_EQ(killed.code, -9);
  EXPECT_EQ(opens_, 1);
}

TEST_F(SessionTest, ConcurrentRequestsGetTheirOwnReplies) {
  SharedReply slow, fast;
  std::thread a([&] { slow = Run("sleep 1; echo slow"); });
  std::this_thread::sleep_for(200ms);
  std::thread b([&] { fast = Run("echo fast"); });
  a.join();
  b.join();
  EXPECT_EQ(slow.out, "slow\n");
  EXPECT_EQ(fast.out, "fast\n");
  EXPECT_EQ(opens_, 1);
}

TEST_F(SessionTest, InputLimits) {
  const std::string max(1048576, 'a');
  SharedReply r = Run("wc -c", max, 100);
  EXPECT_TRUE(r.used);
  EXPECT_EQ(base::TrimSpace(r.out), "1048576");
  SharedReply over = Run("wc -c", std::string(1048577, 'a'), 100);
  EXPECT_FALSE(over.used);
  EXPECT_EQ(over.error, ErrRequestLimit());
  SharedReply big_limit = Run("true", std::nullopt, 4194561);
  EXPECT_FALSE(big_limit.used);
  EXPECT_EQ(big_limit.error, ErrRequestLimit());
  // Empty input uses the long form: the script reads end of input.
  SharedReply empty = Run("cat; echo done", std::string_view(""), 0);
  EXPECT_EQ(empty.out, "done\n");
}

TEST_F(SessionTest, GuestCutsOutputAtItsLimit) {
  SharedReply r = Run("head -c 100000 /dev/zero; sleep 20");
  EXPECT_TRUE(r.used);
  EXPECT_EQ(r.out.size(), 65792u);
  EXPECT_EQ(r.code, -9);
  SharedReply limited = Run("head -c 1000 /dev/zero", std::nullopt, 10);
  EXPECT_EQ(limited.out.size(), 10u);
}

TEST_F(SessionTest, DeadlinesCancelThenAbandon) {
  auto start = std::chrono::steady_clock::now();
  SharedReply first = Run("sleep 20", std::nullopt, 0, 300ms);
  EXPECT_TRUE(first.used);
  EXPECT_TRUE(base::Is(first.error, base::ErrDeadlineExceeded()));
  SharedReply second = Run("sleep 20", std::nullopt, 0, 300ms);
  EXPECT_TRUE(base::Is(second.error, base::ErrDeadlineExceeded()));
  // The cancelled scripts were killed in the guest: the session still
  // answers at once.
  EXPECT_EQ(Run("echo alive").out, "alive\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(opens_, 1);
}

TEST_F(SessionTest, ThreeDeadlinesWithoutReplyAbandon) {
  // A guest that reads every request and never answers.
  auto silent = Shell("echo TOLV-GUEST-SESSION 1; exec sleep 60");
  for (int i = 0; i < 3; ++i) {
    SharedReply r = Run("sleep 20", std::nullopt, 0, 200ms, silent);
    EXPECT_TRUE(r.used) << i << " " << r.error.message();
    EXPECT_TRUE(base::Is(r.error, base::ErrDeadlineExceeded())) << r.error.message();
  }
  SharedReply blocked = Run("echo x");
  EXPECT_FALSE(blocked.used);
  EXPECT_EQ(blocked.error, ErrSessionEnded());
  clock_->Advance(4s);
  EXPECT_FALSE(Run("echo x").used);
  clock_->Advance(1s);
  SharedReply reopened = Run("echo x");
  EXPECT_TRUE(reopened.used);
  EXPECT_EQ(reopened.out, "x\n");
  EXPECT_EQ(opens_, 2);
}

TEST_F(SessionTest, CancelledRequestSendsCancelLine) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  SharedReply r = session_->RunInput(ctx, base::Context::Background(), Local(),
                                     "sleep 20; echo never", 0, std::nullopt);
  t.join();
  EXPECT_TRUE(r.used);
  EXPECT_TRUE(base::Is(r.error, base::ErrCanceled()));
  EXPECT_EQ(Run("echo next").out, "next\n");
}

TEST_F(SessionTest, OpenFailures) {
  // A short open limit, for the opens that must time out.
  session_ = std::make_unique<Session>(clock_, 500ms);
  SharedReply silent = Run("true", std::nullopt, 0, 30s, Shell("sleep 30"));
  EXPECT_FALSE(silent.used);
  EXPECT_EQ(silent.error, ErrSessionStartTime());
  // A failed open blocks new opens for 5 s.
  SharedReply blocked = Run("true", std::nullopt, 0, 30s, Local());
  EXPECT_FALSE(blocked.used);
  EXPECT_EQ(blocked.error, ErrSessionEnded());
  // Close clears the block: the next open is tried again.
  session_->Close();
  SharedReply again = Run("true", std::nullopt, 0, 30s, Shell("sleep 30"));
  EXPECT_FALSE(again.used);
  EXPECT_EQ(again.error, ErrSessionStartTime());

  // The banner cases do not depend on time: a limit a busy machine keeps.
  session_ = std::make_unique<Session>(clock_, 30s);
  SharedReply chatter = Run("true", std::nullopt, 0, 30s,
                            Shell("i=0; while [ $i -lt 64 ]; do echo banner; i=$((i+1)); done; "
                                  "echo TOLV-GUEST-SESSION 1; sleep 30"));
  EXPECT_FALSE(chatter.used);
  EXPECT_EQ(chatter.error, ErrSessionNoStart());
  session_->Close();
  // The guest takes the request in whole (its header line, then the script)
  // and ends without a reply: the request ends with the session. Ending
  // before the request is written would leave it unsent, not used.
  const std::string script = "echo ok";
  SharedReply banner =
      Run(script, std::nullopt, 0, 30s,
          Shell("echo Welcome; echo '  TOLV-GUEST-SESSION 1  '; read -r header; head -c " +
                std::to_string(script.size()) + " >/dev/null"));
  EXPECT_TRUE(banner.used) << banner.error.message();
  EXPECT_EQ(banner.error, ErrSessionEnded());
}

TEST_F(SessionTest, BadReplyEndsTheSession) {
  const char* cases[] = {
      "echo TOLV-GUEST-SESSION 1; read line; echo 'D 1 0 0 0 0'; sleep 30",
      "echo TOLV-GUEST-SESSION 1; read line; echo 'D 1 0 0 65537'; sleep 30",
      "echo TOLV-GUEST-SESSION 1; read line; echo 'D 1 0 -1 0'; sleep 30",
      "echo TOLV-GUEST-SESSION 1; read line; echo 'X 1 0 0 0'; sleep 30",
  };
  for (const char* guest : cases) {
    session_->Close();
    SharedReply r = Run("true", std::nullopt, 0, 20s, Shell(guest));
    EXPECT_TRUE(r.used) << guest;
    EXPECT_EQ(r.error, ErrSessionEnded()) << guest;
  }
}

TEST_F(SessionTest, IdleCloseAfter120Seconds) {
  EXPECT_EQ(Run("echo a").out, "a\n");
  EXPECT_EQ(clock_->Armed(), 1);
  clock_->Advance(119s);
  EXPECT_EQ(Run("echo b").out, "b\n");
  EXPECT_EQ(opens_, 1);
  // The request re-armed the timer: 119 s later it has not fired.
  clock_->Advance(119s);
  EXPECT_EQ(Run("echo c").out, "c\n");
  EXPECT_EQ(opens_, 1);
  clock_->Advance(121s);
  // The close runs as a task of the session; the next request opens anew.
  for (int i = 0; i < 3000 && session_->Connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Run("echo d").out, "d\n");
  EXPECT_EQ(opens_, 2);
}

TEST_F(SessionTest, GuestEndsOnInvalidRequests) {
  // The guest program ends the whole session on an empty script: the host
  // side must never send one (the link leaves it to the one-shot path).
  std::atomic<bool> done{false};
  SharedReply waiting;
  std::thread t([&] {
    waiting = Run("sleep 2; echo late");
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  SharedReply empty = Run("");
  t.join();
  EXPECT_TRUE(empty.used);
  EXPECT_EQ(empty.error, ErrSessionEnded());
  EXPECT_EQ(waiting.error, ErrSessionEnded());
}

}  // namespace
}  // namespace tolv::guest::guestlink
