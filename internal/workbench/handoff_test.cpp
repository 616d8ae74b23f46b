#include "internal/workbench/handoff.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "internal/web/mux.h"  // Server's members need it complete

namespace tolv::workbench {
namespace {

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.token = std::string(64, 'c');
    s_.shutdown = [this] { ++shutdowns_; };
  }
  void TearDown() override { s_.JoinShutdownTasks(); }

  web::ResponseRecorder Post(const std::string& token) {
    const std::string body = R"({"token":")" + token + "\"}";
    web::Request r;
    r.method = "POST";
    r.path = "/api/handoff";
    r.header.Set("Content-Type", "application/json");
    web::StringBody b(body);
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    HandleHandoff(s_, w, r);
    return w;
  }

  Server s_;
  std::atomic<int> shutdowns_{0};
};

TEST_F(HandoffTest, AnswersStoppingThenShutsDownOnce) {
  auto w = Post(s_.token);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"stopping\":true}\n");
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

}  // namespace
}  // namespace tolv::workbench
