#include "internal/hosts/desktopentry/local_routes.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hosts/desktopentry/owners.h"
#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/server.h"
#include "tests/fixtures/recording_neighbours/neighbour_doubles.h"
#include "tests/fixtures/recording_neighbours/recording_neighbours.h"

namespace tolv::service::workbench {
namespace {

using hosts::desktopentry::DesktopLocalReply;
using hosts::desktopentry::DesktopLocalRequest;

class DesktopLocalTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);
    server_->token = "controller-token";
    server_->instance_id = std::string(64, 'c');
    server_->identity = {"1.0", std::string(64, 'b'), 1, 4321};
    server_->shutdown = [this] { ++shutdowns_; };
    options_ = std::make_shared<tolv::testing::RecordingOptions>();
    options_->live_terminals = [this] {
      std::lock_guard lock(terminals_mu_);
      return terminals_;
    };
    SetNeighbours(true);
    platform::SetDesktopSessionIDSource([] { return std::string("linux-session:7"); });
  }
  void TearDown() override {
    server_->JoinShutdownTasks();
    platform::SetDesktopSessionIDSource({});
    RouteTest::TearDown();
  }
  void SetNeighbours(bool account_open) {
    options_->account_open = account_open;
    server_->neighbours = tolv::testing::RecordingNeighbours(options_);
    auto loaded = server_->neighbours->account->Load(dir_);
    ASSERT_TRUE(loaded.has_value());
    auto& account = *loaded;
    ASSERT_TRUE(account);
    // No account: the one given before is locked.
    if (*account) {
      (void)server_->registry.Provide<Account>(*account);
    } else if (std::shared_ptr<Account> held = server_->registry.Find<Account>()) {
      held->Lock();
    }
  }
  void SetTerminals(std::vector<std::string> ids) {
    std::lock_guard lock(terminals_mu_);
    terminals_ = std::move(ids);
  }
  web::ResponseRecorder Post(const std::string& action, DesktopLocalRequest req) {
    if (req.token.empty()) req.token = server_->token;
    return Send("POST", "/api/desktop-local/" + action, *json::Encode(req));
  }
  DesktopLocalReply Status() {
    auto w = Post("status", {});
    DesktopLocalReply out;
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_FALSE(json::DecodeStrict(w.body(), out)) << w.body();
    return out;
  }

  std::shared_ptr<tolv::testing::RecordingOptions> options_;
  std::mutex terminals_mu_;
  std::vector<std::string> terminals_;
  std::atomic<int> shutdowns_{0};
};

TEST_F(DesktopLocalTest, StatusProvesTheServiceAndFingerprintsItsState) {
  platform::testing::ScopedEnv start(hosts::desktopentry::kStartIDEnv, std::string(64, 'd'));
  DesktopLocalReply r = Status();
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.known);
  EXPECT_TRUE(r.service_running);
  EXPECT_FALSE(r.running);
  EXPECT_FALSE(r.busy);
  EXPECT_EQ(r.live_terminals, 0);
  EXPECT_EQ(r.owner_id, hosts::desktopentry::LocalOwnerID("controller-token"));
  EXPECT_EQ(r.instance_id, std::string(64, 'c'));
  EXPECT_EQ(r.launch_id, std::string(64, 'd'));
  EXPECT_EQ(r.session_id, "linux-session:7");
  EXPECT_EQ(r.identity.pid, 4321);
  EXPECT_EQ(r.identity.build, std::string(64, 'b'));
  EXPECT_TRUE(hosts::desktopentry::IsHex64(r.controller_id));
  EXPECT_TRUE(r.message.empty());

  SetTerminals({"term-1"});
  DesktopLocalReply with_terminal = Status();
  EXPECT_EQ(with_terminal.live_terminals, 1);
  EXPECT_NE(with_terminal.controller_id, r.controller_id);
}

TEST_F(DesktopLocalTest, RefusalsOfTheRoute) {
  auto wrong = Post("status", {.token = "other-token-of-same-l"});
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.body(), "Launcher refused\n");
  auto unknown_key =
      Send("POST", "/api/desktop-local/status", R"({"token":"controller-token","x":1})");
  EXPECT_EQ(unknown_key.status(), 400);
  auto wrong_type =
      Send("POST", "/api/desktop-local/status", R"({"token":"controller-token","stop":"yes"})");
  EXPECT_EQ(wrong_type.status(), 400);
  auto other = Post("restart", {});
  EXPECT_EQ(other.status(), 404);
  EXPECT_EQ(other.body(), "404 page not found\n");
  // The trusted-login action is the account area's: with the right token
  // but no workbench account of account.json it is refused before anything.
  auto trusted = Send("POST", "/api/desktop-local/trusted-login",
                      R"({"action":"resume","token":"controller-token","instance_id":")" +
                          std::string(64, 'c') + "\"}");
  EXPECT_EQ(trusted.status(), 401);
  EXPECT_EQ(trusted.body(), "Launcher refused\n");
  EXPECT_EQ(shutdowns_.load(), 0);
}

TEST_F(DesktopLocalTest, ReleaseRules) {
  SetTerminals({"t1"});
  const DesktopLocalReply s = Status();
  struct Case {
    const char* what;
    DesktopLocalRequest req;
    int status;
    std::string body;
  } cases[] = {
      {"stale controller id",
       {.controller_id = "0", .terminals = 1},
       409,
       "本机任务或控制服务已变化，请重新确认\n"},
      {"terminal count differs",
       {.controller_id = s.controller_id, .terminals = 0},
       409,
       "本机任务或控制服务已变化，请重新确认\n"},
      {"job id differs",
       {.controller_id = s.controller_id, .terminals = 1, .job_id = "abc"},
       409,
       "本机任务或控制服务已变化，请重新确认\n"},
      {"stop and preserve",
       {.controller_id = s.controller_id, .stop = true, .preserve_vm = true, .terminals = 1},
       409,
       "本机控制请求冲突\n"},
      {"terminals without stop",
       {.controller_id = s.controller_id, .terminals = 1},
       409,
       "本机环境仍在运行\n"},
  };
  for (const auto& c : cases) {
    auto w = Post("release", c.req);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(w.body(), c.body) << c.what;
  }
  // A release while another holds the operation lock.
  {
    std::lock_guard op(server_->op);
    auto w = Post("release", {.controller_id = s.controller_id, .terminals = 1});
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "本机正在执行操作，请稍后重试\n");
  }
  // Stopping needs the open account.
  SetNeighbours(false);
  auto locked = Post("release", {.controller_id = s.controller_id, .stop = true, .terminals = 1});
  EXPECT_EQ(locked.status(), 423);
  EXPECT_EQ(locked.body(), "请先返回本机解锁，再停止本机环境\n");
  EXPECT_EQ(shutdowns_.load(), 0);
  EXPECT_FALSE(server_->Closing());
}

TEST_F(DesktopLocalTest, ReleaseWithStopSubmitsTheStopJob) {
  SetTerminals({"t1"});
  // The stop closes the terminals before the guest goes.
  auto fake = std::dynamic_pointer_cast<tolv::testing::FakeTerminals>(server_->neighbours->terminals);
  ASSERT_TRUE(fake);
  std::atomic<int> closes{0};
  fake->close_all = [&closes] { ++closes; };
  const DesktopLocalReply s = Status();
  auto w = Post("release", {.controller_id = s.controller_id, .stop = true, .terminals = 1});
  ASSERT_EQ(w.status(), 200) << w.body();
  DesktopLocalReply reply;
  ASSERT_FALSE(json::DecodeLenient(w.body(), reply));
  EXPECT_TRUE(reply.job_running);
  EXPECT_EQ(reply.job_id.size(), 12u);
  for (int i = 0; i < 1000 && server_->Jobs().Busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  jobs::Job job = server_->Jobs().Snapshot();
  EXPECT_EQ(job.id, reply.job_id);
  EXPECT_EQ(job.kind, "stop");
  EXPECT_TRUE(job.initiator.empty());
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(shutdowns_.load(), 0) << "a stop job is no hand-over";
}

TEST_F(DesktopLocalTest, IdleReleaseHandsOver) {
  const DesktopLocalReply s = Status();
  auto w = Post("release", {.controller_id = s.controller_id});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"stopping\":true}\n");
  server_->JoinShutdownTasks();
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_TRUE(server_->Closing());
  // A closing service is busy, so a second release no longer matches.
  DesktopLocalReply after = Status();
  EXPECT_TRUE(after.busy);
  EXPECT_NE(after.controller_id, s.controller_id);
}

TEST_F(DesktopLocalTest, OnlyFullServicesHaveTheRoute) {
  for (auto [client_only, desktop_entry] : {std::pair{true, false}, std::pair{false, true}}) {
    auto s = NewServer(client_only, desktop_entry);
    s->token = "controller-token";
    // The table has no such route there (the guard in front answers 404).
    auto w = Send(*s, "POST", "/api/desktop-local/status", R"({"token":"controller-token"})");
    EXPECT_EQ(w.status(), 405) << client_only << desktop_entry;
  }
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

class DesktopOwnerRouteTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, true);
    server_->token = "entry-token";
  }
};

TEST_F(DesktopOwnerRouteTest, RegistrationRules) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"wrong token", R"({"token":"other","pid":)" + me + "}", 403, "桌面窗口身份无效\n"},
      {"pid 1", R"({"token":"entry-token","pid":1})", 403, "桌面窗口身份无效\n"},
      {"unknown key", R"({"token":"entry-token","pid":)" + me + R"(,"x":1})", 400, ""},
      {"wrong type", R"({"token":"entry-token","pid":"12"})", 400, ""},
      {"right", R"({"token":"entry-token","pid":)" + me + "}", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    auto w = Send("POST", "/api/desktop-owner", c.body);
    EXPECT_EQ(w.status(), c.status) << c.what << ": " << w.body();
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body(), c.reply) << c.what;
    }
  }
  ASSERT_TRUE(server_->desktop_owners);
  EXPECT_EQ(server_->desktop_owners->Size(), 1u) << "only the right registration counts";
}

}  // namespace
}  // namespace tolv::service::workbench
