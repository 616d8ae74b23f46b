/*
 * Calls the hand-over handlers directly on a Server held by the fixture: a request is built in
 * memory and a recorder keeps the reply. The base fixture supplies a token and a shutdown
 * operation that only counts its calls. The full-service fixture adds switches for terminals,
 * phone and proxy core, and a process record on disk. The shutdown runs on a task of its own, so a
 * test must call JoinShutdownTasks before it reads the count.
 */
#include "internal/workbench/handoff.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/web/mux.h"  // Server's members need it complete
#include "internal/platform/test_temp_dir.h"
#include "internal/workbench/neighbours.h"

namespace tolv::workbench {
namespace {

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.token = std::string(64, 'c');
    s_.shutdown = [this] { ++shutdowns_; };
  }
  // Waits while the fixture is still whole: the shutdown callback captures this and raises
  // shutdowns_, which is destroyed before s_ because it is declared after it.
  void TearDown() override { s_.JoinShutdownTasks(); }

  // The token is pasted into the JSON without escaping, so it must hold no quote or backslash.
  web::ResponseRecorder Post(const std::string& token, bool full = false) {
    return PostBody(R"({"token":")" + token + "\"}", full);
  }
  web::ResponseRecorder PostBody(const std::string& body, bool full) {
    web::Request r;
    r.method = "POST";
    r.path = "/api/handoff";
    r.header.Set("Content-Type", "application/json");
    web::StringBody b(body);
    // The request only points at the local body, so the handler has to finish reading it before
    // this function returns.
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    if (full) {
      HandleFullHandoff(s_, w, r);
    } else {
      HandleHandoff(s_, w, r);
    }
    return w;
  }

  Server s_;
  std::atomic<int> shutdowns_{0};
};

TEST_F(HandoffTest, AnswersStoppingThenShutsDownOnce) {
  auto w = Post(s_.token);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"stopping\":true}\n");
  // The JSON object takes 17 characters and the newline makes 18, the same number the
  // Content-Length header must carry.
  EXPECT_EQ(w.body().size(), 18u);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "18");
  EXPECT_TRUE(w.flushed());
  EXPECT_TRUE(s_.Closing());
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 1);

  // A second hand-over finds the service closing.
  auto again = Post(s_.token);
  EXPECT_EQ(again.status(), 503);
  EXPECT_EQ(again.body(), "后台正在更新，请重新打开 Tolv。\n");
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 1);
}

TEST_F(HandoffTest, WrongTokenKeepsTheServiceRunning) {
  // Same length as the real token and different only in the last of its 64 characters, so neither
  // a length check nor a prefix match is enough to pass.
  auto w = Post(std::string(63, 'c') + "d");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "Launcher refused\n");
  EXPECT_FALSE(s_.Closing());
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 0);
}

TEST_F(HandoffTest, RefusedBeforeStartUpMadeTheShutdown) {
  s_.shutdown = nullptr;
  auto w = Post(s_.token);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "后台尚未准备好交接。\n");
  EXPECT_FALSE(s_.Closing());
}

// The full service hands over only when nothing of the environment is left.
class FullHandoffTest : public HandoffTest {
 protected:
  void SetUp() override {
    HandoffTest::SetUp();
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    dir_ = temp_.path();
    s_.client_only = false;
    s_.profile = dir_;
    auto n = std::make_shared<Neighbours>();
    n->areas.has_live_terminals = [this] { return terminals_; };
    n->areas.phone_conversations = [this] { return phone_ ? 2 : 0; };
    // Counts the call before it decides whether to fail, so a refused stop shows up in core_stops_
    // too.
    n->network.stop_windows_core = [this](const std::string&) -> base::Error {
      ++core_stops_;
      if (core_fails_) return base::Error::New("core still running");
      return {};
    };
    s_.neighbours = n;
  }
  void Record(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/state/vuvu/standin");
    // The stream is a temporary that closes at the end of this statement, so the record is
    // complete on disk before a handler looks for it.
    std::ofstream(dir_ + "/state/vuvu/standin/tolv-running.json") << text;
  }

  platform::testing::TempDir temp_{"tolv-handoff"};
  std::string dir_;
  bool terminals_ = false;
  bool phone_ = false;
  bool core_fails_ = false;
  int core_stops_ = 0;
};

TEST_F(FullHandoffTest, RefusalsKeepTheServiceServing) {
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  const std::string me = std::to_string(::getpid());
  // Each row sets up one reason to refuse. The row with live terminals also sets phone and still
  // expects the terminal message, which pins the order of those two checks. An empty text means
  // that only the status is compared.
  struct Case {
    std::string name;
    std::string record;  // empty: none
    bool terminals, phone, core_fails;
    std::string body;  // empty: the right token
    int status;
    std::string text;
  } cases[] = {
      {"wrong token", "", false, false, false, R"({"token":"x"})", 401, "Launcher refused"},
      {"unknown key", "", false, false, false, R"({"token":")" + s_.token + R"(","force":true})",
       400, ""},
      {"environment runs", R"({"pid":)" + me + R"(,"started":")" + *started + R"("})", false, false,
       false, "", 409, "环境仍在运行。"},
      {"record with pid 0", R"({"pid":0,"started":"1"})", false, false, false, "", 409,
       "无法确认环境是否已停止。"},
      {"live terminals", "", true, true, false, "", 409, "仍有终端会话在运行。"},
      {"phone", "", false, true, false, "", 409, "手机仍在使用此环境。"},
      {"proxy core keeps running", "", false, false, true, "", 409,
       "代理尚未停止，未继续后台更新。"},
  };
  for (const Case& c : cases) {
    // Clears the record of the previous row; otherwise a row without one would be refused for the
    // wrong reason.
    std::filesystem::remove_all(dir_ + "/state");
    if (!c.record.empty()) Record(c.record);
    terminals_ = c.terminals;
    phone_ = c.phone;
    core_fails_ = c.core_fails;
    auto w = c.body.empty() ? Post(s_.token, true) : PostBody(c.body, true);
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(w.body(), c.text + "\n") << c.name;
    }
    EXPECT_FALSE(s_.Closing()) << c.name;
    // Every path gave the operation lock back.
    EXPECT_TRUE(s_.op.try_lock()) << c.name;
    s_.op.unlock();
  }
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 0);
  EXPECT_EQ(core_stops_, 1);  // only the case that got as far as the core
}

TEST_F(FullHandoffTest, HeldOperationLockRefuses) {
  std::lock_guard held(s_.op);
  auto w = Post(s_.token, true);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "后台正在执行其他操作。\n");
  EXPECT_FALSE(s_.Closing());
}

// The pid in the record is alive, being the test's own, but its start value "1" is not that of
// this process. Both must match for the environment to count as running, so the hand-over goes
// through.
TEST_F(FullHandoffTest, ReusedPidIsNoOwnerAndTheHandOverGoesAhead) {
  Record(R"({"pid":)" + std::to_string(::getpid()) +
         R"(,"started":"1","fingerprint":"standin","job_id":"0123456789ab"})");
  auto w = Post(s_.token, true);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"stopping\":true}\n");
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "18");
  EXPECT_TRUE(w.flushed());
  EXPECT_TRUE(s_.Closing());
  EXPECT_EQ(core_stops_, 1);
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_TRUE(s_.op.try_lock());
  s_.op.unlock();
}

TEST_F(FullHandoffTest, KeepingTheEnvironmentSkipsOwnersAndTheCore) {
  // The same pid 0 makes the full hand-over answer 409. This path must answer 200, which shows
  // that it does not consult the record.
  Record(R"({"pid":0})");
  // The function expects its caller to hold the lock and releases it itself, so the test does not
  // unlock.
  s_.op.lock();
  web::ResponseRecorder w;
  HandoffPreservingVMLocked(s_, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(core_stops_, 0);
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 1);
}

}  // namespace
}  // namespace tolv::workbench
