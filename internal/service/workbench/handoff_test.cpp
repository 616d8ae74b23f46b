#include "internal/service/workbench/handoff.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "internal/hosts/controller/controller_test_util.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/web/mux.h"  // Server's members need it complete
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/service/workbench/neighbours.h"
#include "tests/fixtures/recording_neighbours/neighbour_doubles.h"

namespace tolv::service::workbench {
namespace {

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.token = std::string(64, 'c');
    s_.shutdown = [this] { ++shutdowns_; };
  }
  void TearDown() override { s_.JoinShutdownTasks(); }

  web::ResponseRecorder Post(const std::string& token, bool full = false) {
    return PostBody(R"({"token":")" + token + "\"}", full);
  }
  web::ResponseRecorder PostBody(const std::string& body, bool full) {
    web::Request r;
    r.method = "POST";
    r.path = "/api/handoff";
    r.header.Set("Content-Type", "application/json");
    web::StringBody b(body);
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
    auto terminals = std::make_shared<tolv::testing::FakeTerminals>();
    terminals->has_live = [this] { return terminals_; };
    n->terminals = terminals;
    auto phone = std::make_shared<tolv::testing::FakePhone>();
    phone->conversations = [this] { return phone_ ? 2 : 0; };
    n->phone = phone;
    auto core = std::make_shared<tolv::testing::FakeProxyCore>();
    core->stop_windows_core = [this](const std::string&) -> base::Error {
      ++core_stops_;
      if (core_fails_) return base::Error::New("core still running");
      return {};
    };
    n->proxy = core;
    s_.neighbours = n;
  }
  void Record(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/state/vuvu/standin");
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
  Record(R"({"pid":0})");
  s_.op.lock();
  web::ResponseRecorder w;
  HandoffPreservingVMLocked(s_, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(core_stops_, 0);
  s_.JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 1);
}

TEST(LauncherAuthenticatedTest, LauncherMustProveTheControllerToken) {
  Server s;
  s.token = std::string(64, 'a');
  struct Case {
    std::string body;
    int status;  // 0: accepted
    std::string reply;
  } cases[] = {
      {R"({"token":")" + std::string(64, 'a') + "\"}", 0, ""},
      {R"({"token":")" + std::string(63, 'a') + "b\"}", 401, "Launcher refused\n"},
      {R"({"token":")" + std::string(65, 'a') + "\"}", 401, "Launcher refused\n"},
      {R"({"token":""})", 401, "Launcher refused\n"},
      {R"({})", 401, "Launcher refused\n"},
  };
  for (const auto& c : cases) {
    web::Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/json");
    web::StringBody body(c.body);
    r.body = &body;
    r.content_length = static_cast<int64_t>(c.body.size());
    web::ResponseRecorder w;
    const bool ok = LauncherAuthenticated(s, w, r);
    EXPECT_EQ(ok, c.status == 0) << c.body;
    if (c.status == 0) {
      EXPECT_FALSE(w.wrote_header()) << c.body;
    } else {
      EXPECT_EQ(w.status(), c.status) << c.body;
      EXPECT_EQ(w.body(), c.reply) << c.body;
    }
  }

  // The JSON reader refuses unknown keys and answers itself.
  const std::string unknown = R"({"token":")" + s.token + R"(","pid":1})";
  web::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "application/json");
  web::StringBody body(unknown);
  r.body = &body;
  r.content_length = static_cast<int64_t>(unknown.size());
  web::ResponseRecorder w;
  EXPECT_FALSE(LauncherAuthenticated(s, w, r));
  EXPECT_EQ(w.status(), 400);
}

// The configuration directory of a controller stand-in.
class VMOwnersTest : public ::testing::Test {
 protected:
  hosts::controller::testing::FakeController fake_;
};

// A runtime whose environment runs in a container of the given state.
class ContainerRuntime : public guest::environment::Runtime {
 public:
  explicit ContainerRuntime(base::Result<guest::environment::ContainerState> state)
      : state_(std::move(state)) {}
  bool ContainerConfigured() override { return true; }
  base::Result<guest::environment::ContainerState> ContainerStateOf(const base::Context& ctx) override {
    EXPECT_TRUE(ctx.deadline().has_value()) << "the state is asked within a limit";
    return state_;
  }

 private:
  base::Result<guest::environment::ContainerState> state_;
};

TEST_F(VMOwnersTest, AContainerEnvironmentIsOwnedByItsRunningContainer) {
  const std::string dir = fake_.dir();
  // A live running record the container branch must not read.
  const std::string inst = dir + "/state/vuvu/a";
  std::filesystem::create_directories(inst);
  std::ofstream(inst + "/tolv-running.json") << "{\"pid\":" << ::getpid() << "}";

  ContainerRuntime running(guest::environment::ContainerState{true, "c0ffee", 4242});
  auto owners = ControllerVMOwners(dir, running);
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, std::vector<std::string>{"c0ffee/4242"});

  ContainerRuntime stopped(guest::environment::ContainerState{false, "c0ffee", 0});
  owners = ControllerVMOwners(dir, stopped);
  ASSERT_TRUE(owners);
  EXPECT_TRUE(owners->empty());

  ContainerRuntime failing(base::Fail("container runtime unavailable"));
  owners = ControllerVMOwners(dir, failing);
  ASSERT_FALSE(owners);
  EXPECT_EQ(owners.error().message(), "container runtime unavailable");

  // Without a container the records decide.
  owners = ControllerVMOwners(dir, *guest::environment::AbsentRuntime());
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, std::vector<std::string>{"a/" + std::to_string(::getpid())});
}

}  // namespace
}  // namespace tolv::service::workbench
