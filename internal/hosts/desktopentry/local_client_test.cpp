#include "internal/hosts/desktopentry/local_client.h"

#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hosts/controller/control_files.h"
#include "internal/hosts/controller/controller_test_util.h"
#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/version/version.h"

namespace tolv::hosts::desktopentry {
namespace {

using controller::ControlFile;
using controller::ControllerClient;

TEST(CheckLocalIdentityTest, TheReplyMustProveTheRecordsService) {
  ControlFile record;
  record.token = "the-token";
  record.pid = 77;
  record.controller = {"1.0", std::string(64, 'b'), 1, 77};
  auto good = [&] {
    DesktopLocalReply r;
    r.owner_id = LocalOwnerID("the-token");
    r.identity = {"1.0", std::string(64, 'b'), 1, 77};
    r.instance_id = std::string(64, 'c');
    return r;
  };
  EXPECT_FALSE(CheckLocalIdentity(record, good()));
  struct Case {
    const char* what;
    std::function<void(DesktopLocalReply&)> change;
  } cases[] = {
      {"owner id of another token", [](auto& r) { r.owner_id = LocalOwnerID("other-token"); }},
      {"instance id in upper case", [](auto& r) { r.instance_id = std::string(64, 'C'); }},
      {"short instance id", [](auto& r) { r.instance_id = std::string(63, 'c'); }},
      {"other pid", [](auto& r) { r.identity.pid = 78; }},
      {"protocol 2", [](auto& r) { r.identity.protocol = 2; }},
      {"other build", [](auto& r) { r.identity.build = std::string(64, 'd'); }},
      {"no build", [](auto& r) { r.identity.build.clear(); }},
  };
  for (const auto& c : cases) {
    auto r = good();
    c.change(r);
    EXPECT_EQ(CheckLocalIdentity(record, r).message(), "无法确认本机控制服务身份") << c.what;
  }
}

TEST(ReleaseDesktopEntryTest, RefusesAServiceThatIsNoDesktopEntry) {
  ControlFile record;
  record.token = "t";
  ControllerClient c("/nonexistent", "http://127.0.0.1:1", record);
  c.launch.desktop_gateway = false;
  EXPECT_EQ(ReleaseDesktopEntry(c).message(), "无法核对桌面连接服务身份");
}

}  // namespace
}  // namespace tolv::hosts::desktopentry

namespace tolv::hosts::desktopentry {
namespace {

namespace testing = controller::testing;
using controller::ControllerIdentity;
using controller::ControllerLockStatus;

// The entry's side against an in-process stand-in for the local
// controller: a controller of an older version that lacks the
// desktop-local route, and one of another desktop session. The stand-in
// "runs" in this process, so its pid is alive.
void Older(testing::FakeController& f) {
  const int64_t me = ::getpid();
  f.record.pid = me;
  f.record.controller = {"0.9.0", std::string(64, 'b'), 1, me};
  f.launch.controller = f.record.controller;
  f.launch.client_only = false;
  f.launch.session_id.clear();
}

// A pid that no process has any more.
int64_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A status reply that proves the stand-in's identity.
DesktopLocalReply ValidReply(const testing::FakeController& f, std::string session) {
  DesktopLocalReply r;
  r.available = r.known = r.service_running = true;
  const ControllerIdentity& id = f.record.controller;
  r.identity = {id.version, id.build, id.protocol, id.pid};
  r.owner_id = LocalOwnerID(f.record.token);
  r.instance_id = std::string(64, 'c');
  r.controller_id = std::string(64, 'e');
  r.session_id = std::move(session);
  return r;
}

class DesktopLocalEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDesktopSessionIDSource([] { return std::string(); });
    MakeProgram();
  }
  // The local program: a copy, so that a test can take it away.
  void MakeProgram() {
    executable_ = fake_.dir() + "/program";
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream(executable_, std::ios::binary) << in.rdbuf();
    ASSERT_EQ(::chmod(executable_.c_str(), 0700), 0);
  }
  void TearDown() override { platform::SetDesktopSessionIDSource({}); }

  std::shared_ptr<LocalController> Entry(const testing::FakeController& f) {
    return NewDesktopLocalController(f.dir() + "/config.json", executable_, false);
  }

  // A route that acts as an exiting service: control.json goes and the lock
  // is let go. The local program goes too, so that Connect fails at once
  // where it would start a controller of its own.
  testing::FakeController::Route Exits(testing::FakeController& f, std::string reply) {
    return [this, &f, reply](web::ResponseWriter& w, web::Request&, const std::string&) {
      ::unlink((f.dir() + "/control.json").c_str());
      ::unlink(executable_.c_str());
      f.Release();
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(reply);
    };
  }

  testing::FakeController fake_;
  std::string executable_;
};

constexpr char kExisting[] =
    "请用 tolv desktop --existing 打开已有本机工作台，保存并停止任务后重试";

TEST_F(DesktopLocalEntryTest, AnOlderControllerIsHandedOverWhenIdleInLocalMode) {
  for (const char* context : {"local", "404", "423"}) {
    testing::FakeController f;
    Older(f);
    if (std::string_view(context) == "local") {
      f.On("/api/client/context",
           testing::Answer(200, R"({"client_only":false,"mode":"local","connection_id":"x"})"));
    } else {
      f.On("/api/client/context", testing::Answer(std::stoi(context), "x"));
    }
    f.On("/api/handoff", Exits(f, "{\"stopping\":true}"));
    f.Run();
    auto got = Entry(f)->Connect(base::Context::Background());
    // Handed over, the entry goes on to start a controller of its own.
    ASSERT_FALSE(got) << context;
    EXPECT_EQ(f.Count("/api/handoff"), 1u) << context;
    EXPECT_EQ(f.paths(), (std::vector<std::string>{
                             "POST /api/desktop-local/status",  // Status: 404
                             "POST /api/launch",                // it answers its launcher
                             "POST /api/desktop-local/status",  // Status again
                             "POST /api/launch",                // the hand-over's connection
                             "POST /api/session",
                             "POST /api/desktop-local/status",  // the probe, with a session
                             "GET /api/client/context",
                             "POST /api/handoff",
                         }))
        << context;
    for (const auto& r : f.requests()) {
      if (r.path == "/api/desktop-local/status" || r.path == "/api/handoff") {
        EXPECT_EQ(r.body, "{\"token\":\"" + f.record.token + "\"}") << r.path;
      }
    }
    // It started nothing: the program was gone.
    auto free = ControllerLockStatus(f.dir());
    ASSERT_TRUE(free);
    EXPECT_TRUE(*free) << context;
    ASSERT_NO_FATAL_FAILURE(MakeProgram());
  }
}

TEST_F(DesktopLocalEntryTest, AnOlderControllerIsKeptWhenItCannotBeHandedOver) {
  auto digest = version::ExecutableDigest(executable_);
  ASSERT_TRUE(digest);
  struct Case {
    const char* what;
    std::function<void(testing::FakeController&)> setup;
    std::string reason;
  } cases[] = {
      {"a desktop entry", [](auto& f) { f.launch.desktop_gateway = true; },
       "已有本机后台身份或协议不兼容。"},
      {"a build that is no digest",
       [](auto& f) { f.record.controller.build = f.launch.controller.build = "build-7"; },
       "已有本机后台身份或协议不兼容。"},
      {"another build than its record",
       [](auto& f) { f.launch.controller.build = std::string(64, 'd'); },
       "已有本机后台身份或协议不兼容。"},
      {"no session cookie",
       [](auto& f) { f.On("/api/session", testing::Answer(200, "{\"ok\":true}")); },
       "无法建立已有本机后台的会话。"},
      {"a refusal of the route other than 404, 405 or 423",
       [](auto& f) { f.On("/api/desktop-local/status", testing::Answer(500, "x")); },
       "无法确认已有本机后台版本。"},
      {"this very program",
       [&](auto& f) { f.record.controller.build = f.launch.controller.build = *digest; },
       "本机后台的启动器接口不可用。"},
      {"connected to a remote host",
       [](auto& f) {
         f.On("/api/client/context",
              testing::Answer(200, R"({"client_only":false,"mode":"remote"})"));
       },
       "已有工作台正在管理其他连接。"},
      {"client-only",
       [](auto& f) {
         f.On("/api/client/context",
              testing::Answer(200, R"({"client_only":true,"mode":"local"})"));
       },
       "已有工作台正在管理其他连接。"},
      {"an unreadable context",
       [](auto& f) { f.On("/api/client/context", testing::Answer(502, "x")); },
       "无法确认旧工作台的连接状态。"},
      {"a hand-over refused", [](auto& f) { f.On("/api/handoff", testing::Answer(409, "busy")); },
       "旧版本机后台仍在使用，或尚未确认空闲退出。"},
      {"a hand-over that does not stop",
       [](auto& f) { f.On("/api/handoff", testing::Answer(200, "{\"stopping\":false}")); },
       "旧版本机后台仍在使用，或尚未确认空闲退出。"},
  };
  for (const auto& c : cases) {
    testing::FakeController f;
    Older(f);
    f.On("/api/client/context", testing::Answer(200, R"({"client_only":false,"mode":"local"})"));
    f.On("/api/handoff", testing::Answer(200, "{\"stopping\":true}"));
    c.setup(f);
    f.Run();
    auto got = Entry(f)->Connect(base::Context::Background());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.reason + kExisting) << c.what;
    // Nothing was taken from it: the record and the lock stay.
    EXPECT_EQ(::access((f.dir() + "/control.json").c_str(), F_OK), 0) << c.what;
    auto free = ControllerLockStatus(f.dir());
    ASSERT_TRUE(free);
    EXPECT_FALSE(*free) << c.what;
  }
}

TEST_F(DesktopLocalEntryTest, AControllerThatAnswersTheRouteAfterAllIsNotHandedOver) {
  Older(fake_);
  fake_.Run();
  // 200 to the probe, but never a reply that proves the service.
  fake_.On("/api/desktop-local/status", testing::Answer(200, "{}"));
  auto got = Entry(fake_)->Connect(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "无法确认本机控制服务身份");
  EXPECT_EQ(fake_.Count("/api/handoff"), 0u);
  EXPECT_EQ(fake_.Count("/api/client/context"), 0u);
}

TEST_F(DesktopLocalEntryTest, AnIdleControllerOfAnotherDesktopSessionIsRestarted) {
  for (bool running : {false, true}) {
    testing::FakeController f;
    Older(f);
    // Its process is gone once it has handed over.
    f.record.pid = f.record.controller.pid = DeadPid();
    f.launch.controller = f.record.controller;
    DesktopLocalReply r = ValidReply(f, "linux-session:1");
    r.running = running;
    f.On("/api/desktop-local/status", testing::Answer(200, *json::Encode(r)));
    f.On("/api/desktop-local/release", Exits(f, "{\"stopping\":true}"));
    f.Run();
    platform::SetDesktopSessionIDSource([] { return std::string("linux-session:2"); });
    auto got = Entry(f)->Connect(base::Context::Background());
    // Released, the entry goes on to start a controller of its own.
    ASSERT_FALSE(got);
    ASSERT_EQ(f.Count("/api/desktop-local/release"), 1u) << running;
    for (const auto& req : f.requests()) {
      if (req.path != "/api/desktop-local/release") continue;
      DesktopLocalRequest sent;
      ASSERT_FALSE(json::DecodeStrict(req.body, sent)) << req.body;
      EXPECT_EQ(sent.controller_id, r.controller_id);
      EXPECT_FALSE(sent.stop);
      // Its environment keeps running for the controller that follows.
      EXPECT_EQ(sent.running, running);
      EXPECT_EQ(sent.preserve_vm, running);
      EXPECT_EQ(sent.terminals, 0);
    }
    EXPECT_EQ(f.Count("/api/launch"), 0u) << "no session with the old controller";
    ASSERT_NO_FATAL_FAILURE(MakeProgram());
  }
}

TEST_F(DesktopLocalEntryTest, AControllerOfTheSameOrNoSessionIsKept) {
  struct Case {
    const char* what;
    std::string mine;
    std::string theirs;
  } cases[] = {
      {"same session", "linux-session:2", "linux-session:2"},
      {"controller without a session", "linux-session:2", ""},
      {"entry without a session", "", "linux-session:1"},
  };
  for (const auto& c : cases) {
    testing::FakeController f;
    Older(f);
    f.On("/api/desktop-local/status", testing::Answer(200, *json::Encode(ValidReply(f, c.theirs))));
    f.Run();
    platform::SetDesktopSessionIDSource([mine = c.mine] { return mine; });
    // Connect goes on with the running controller (whose manifest this
    // stand-in does not serve).
    auto got = Entry(f)->Connect(base::Context::Background());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), "本机工作台版本或环境身份不符") << c.what;
    EXPECT_EQ(f.Count("/api/desktop-local/release"), 0u) << c.what;
    EXPECT_EQ(f.Count("/api/launch"), 1u) << c.what;
  }
}

}  // namespace
}  // namespace tolv::hosts::desktopentry
