/*
 * Tests how a launcher finds, reuses, replaces or starts the controller of one configuration
 * directory, how an update is prepared, and how a managed connection is opened. The fixtures keep
 * a FakeController in fake_: Run() makes it answer, Hold() only takes the lock, and Release() lets
 * the lock go. A test sets the identity and routes on fake_, calls the launcher, then compares the
 * result with the requests fake_ recorded and with starts_, the number of times the Start() action
 * ran. Process ids tell which controller answered: 4242 was there before, 5001 and up came from
 * Start().
 */
#include "internal/hosts/controller/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/hosts/controller/controller_test_util.h"
#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/platform/process.h"

namespace tolv::hosts::controller {
namespace {

using testing::Answer;
using testing::FakeController;

using testing::Message;

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DesktopResult, KeysInTheirOrder) {
  DesktopResult r;
  r.status = "ready";
  r.url = "http://127.0.0.1:17777/?launch=0123abcd#t";
  r.port = 17777;
  r.pid = 42;
  r.connection_id = "c-1";
  r.message = "m";
  r.legacy = true;
  r.controller = {"0.2.5", "ab", 1, 42};
  EXPECT_EQ(*json::Encode(r),
            "{\"status\":\"ready\",\"url\":\"http://127.0.0.1:17777/?launch=0123abcd#t\","
            "\"port\":17777,\"pid\":42,\"connection_id\":\"c-1\",\"message\":\"m\",\"legacy\":true,"
            "\"controller\":{\"version\":\"0.2.5\",\"build\":\"ab\",\"protocol\":1,\"pid\":42}}");
  // Fields left at their defaults drop out of the output, but the controller object is written
  // whole with its empty strings and zeros. A reader can therefore rely on status and controller
  // being there.
  EXPECT_EQ(*json::Encode(DesktopResult{.status = "prepared"}),
            "{\"status\":\"prepared\",\"controller\":{\"version\":\"\",\"build\":\"\","
            "\"protocol\":0,\"pid\":0}}");
}

// A controller stand-in whose identity is this program's or another build's,
// whose hand-over lets its lock go, and a start action that brings up a
// fresh controller of this program.
class LaunchTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of AnotherBuild, so it has to put back everything a case
  // may change: the identity, the session id and the hand-over route. The desktop session source
  // is process-wide state, which TearDown resets.
  void SetUp() override {
    platform::SetDesktopSessionIDSource([] { return std::string("linux-session:7"); });
    auto own = CurrentController();
    ASSERT_TRUE(own) << own.error().message();
    own_ = *own;
    Identity(own_.build, 1, 4242);
    fake_.launch.session_id = "linux-session:7";
    // The default hand-over accepts and then gives up the lock, which is what lets the launcher go
    // on to start a replacement. Tests of a refusal put another answer on this route.
    fake_.On("/api/handoff", [this](web::ResponseWriter& w, web::Request&, const std::string&) {
      (void)w.Write("{\"stopping\":true}\n");
      fake_.Release();
    });
    // Waits in milliseconds, because several tests wait for an answer that never comes and have to
    // run into these limits.
    timings_.ready_wait = std::chrono::milliseconds(400);
    timings_.start_tries = 5;
    timings_.start_step = std::chrono::milliseconds(20);
    timings_.exit_tries = 20;
    timings_.exit_step = std::chrono::milliseconds(10);
    timings_.handoff_retry = std::chrono::milliseconds(200);
    timings_.handoff_step = std::chrono::milliseconds(10);
  }
  void TearDown() override { platform::SetDesktopSessionIDSource(nullptr); }

  // Sets the control record and the launch reply together, so that both tell the same identity.
  // With protocol 0 the pid inside the identity is 0 while record.pid keeps the real value, as in
  // a record that has no identity to offer.
  void Identity(const std::string& build, int protocol, int64_t pid) {
    fake_.record.pid = pid;
    fake_.record.controller = {"0.2.5", build, protocol, protocol == 0 ? 0 : pid};
    fake_.launch.controller = fake_.record.controller;
  }

  // The action counts first and derives the pid from the count, so the first start gives 5001 and
  // the second 5002. It always brings up this program's own build, whatever identity fake_ had
  // before.
  StartAction Start() {
    return [this] {
      ++starts_;
      Identity(own_.build, 1, 5000 + starts_);
      fake_.Run();
      return base::Error{};
    };
  }

  // Runs DesktopLaunch with the counting start action. Tests that need a start that fails, stays
  // silent or brings up something else call DesktopLaunch themselves, and starts_ does not see
  // those.
  base::Result<DesktopResult> Launch(bool complete = false, bool existing = false) {
    return DesktopLaunch(fake_.dir(), false, complete, existing, Start(), timings_);
  }

  FakeController fake_;
  ControllerIdentity own_;
  LaunchTimings timings_;
  std::atomic<int> starts_{0};
};

TEST_F(LaunchTest, StartsOneWhenNoneRuns) {
  auto r = Launch();
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(r->url, fake_.LaunchURL());
  EXPECT_EQ(r->controller.pid, 5001);
  EXPECT_EQ(r->controller.build, own_.build);
  // DesktopLaunch leaves the port at 0; DesktopFollowUp shows that Desktop is the one that reports
  // it.
  EXPECT_EQ(r->port, 0);
  EXPECT_FALSE(r->legacy);
}

TEST_F(LaunchTest, ReusesTheSameProgram) {
  fake_.Run();
  auto r = Launch();
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(r->controller.pid, 4242);
  // A single launch request is the whole exchange: the identity in its reply is enough to decide
  // on reuse, and no hand-over is asked for.
  EXPECT_EQ(fake_.paths(), std::vector<std::string>{"POST /api/launch"});
}

TEST_F(LaunchTest, AnotherBuild) {
  // One row per outcome when the running build differs. An idle controller hands over once and is
  // replaced by one start; a busy one answers 409 and is left running with upgrade_pending.
  // Protocol 0 is never asked to hand over, so handoffs is 0 there, and existing takes whatever
  // runs without asking.
  struct Case {
    std::string name;
    int protocol = 1;
    int handoff = 200;  // 0: the default route (accepts and exits)
    bool existing = false;
    std::string status;
    bool legacy = false;
    int starts = 0;
    size_t handoffs = 0;
  } cases[] = {
      {"idle", 1, 0, false, "ready", false, 1, 1},
      {"busy", 1, 409, false, "upgrade_pending", false, 0, 1},
      {"existing", 1, 0, true, "existing", false, 0, 0},
      {"protocol 0", 0, 0, false, "upgrade_pending", true, 0, 0},
      {"protocol 0, existing", 0, 0, true, "existing", true, 0, 0},
  };
  for (const auto& c : cases) {
    FakeController::Route keep;
    // A digest of the right length, 64 digits, that differs from own_.build, so only the
    // comparison of builds can tell the two apart.
    Identity(std::string(64, 'e'), c.protocol, 4242);
    if (c.handoff != 0) fake_.On("/api/handoff", Answer(c.handoff, "另一个操作仍在进行，请稍候"));
    fake_.Run();
    starts_ = 0;
    // Requests pile up in fake_ over all the rows, so each row compares the difference and not the
    // total.
    const size_t before = fake_.Count("/api/handoff");
    auto r = Launch(false, c.existing);
    ASSERT_TRUE(r) << c.name << ": " << Message(r);
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->legacy, c.legacy) << c.name;
    EXPECT_EQ(starts_, c.starts) << c.name;
    EXPECT_EQ(fake_.Count("/api/handoff") - before, c.handoffs) << c.name;
    // A pending upgrade has a message and no URL, and reports the identity of the build that still
    // runs, not that of the launcher.
    if (c.status == "upgrade_pending") {
      EXPECT_EQ(r->message, kUpgradePendingMessage);
      EXPECT_TRUE(r->url.empty());
      EXPECT_EQ(r->controller.build, std::string(64, 'e'));
    } else {
      EXPECT_EQ(r->url, fake_.LaunchURL()) << c.name;
    }
    fake_.Release();
    // Restores the accepting hand-over route and the own identity; otherwise the 409 of the busy
    // row would carry over into the rows after it.
    SetUp();
  }
}

TEST_F(LaunchTest, AnotherDesktopSession) {
  fake_.launch.session_id = "linux-session:8";
  fake_.Run();
  auto r = Launch();
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->status, "ready");
  // The build is the same here, so the differing session id alone causes the replacement.
  EXPECT_EQ(starts_, 1);  // handed over and replaced
  EXPECT_EQ(r->controller.pid, 5001);

  // One that refuses is used as it is.
  fake_.launch.session_id = "linux-session:8";
  fake_.On("/api/handoff", Answer(409, "busy"));
  r = Launch();
  ASSERT_TRUE(r) << Message(r);
  // A refused hand-over ends differently than for another build: the program is the right one, so
  // the result is ready with the running controller 5001, not upgrade_pending.
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(r->controller.pid, 5001);
}

TEST_F(LaunchTest, CompleteUpdateStopsAndReplaces) {
  fake_.launch.client_only = true;
  fake_.On("/api/client/context",
           Answer(200, "{\"client_only\":true,\"mode\":\"local\",\"connection_id\":\"local\"}"));
  fake_.On("/api/client/disconnect", Answer(200, "{}"));
  fake_.Run();
  // The running controller has this program's own build, which ReusesTheSameProgram keeps. Passing
  // complete replaces it all the same, by way of one hand-over and without a call to /api/stop.
  auto r = Launch(true);
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(fake_.Count("/api/handoff"), 1u);
  EXPECT_EQ(fake_.Count("/api/stop"), 0u);
}

TEST_F(LaunchTest, Refusals) {
  // A desktop entry owns the directory.
  fake_.launch.desktop_gateway = true;
  fake_.Run();
  EXPECT_EQ(Message(Launch()), "此目录已被另一种 Tolv 服务使用，请核对配置路径");
  fake_.Release();

  // A lock holder that never answers: nothing is started.
  fake_.launch.desktop_gateway = false;
  // Run() above left a control record behind. With it removed, the lock is the only sign of a
  // controller, and the launcher must not start a second one beside it.
  ASSERT_EQ(::unlink((fake_.dir() + "/control.json").c_str()), 0);
  fake_.Hold();
  EXPECT_EQ(Message(Launch()), "本机后台尚未退出或仍未响应，请稍后重试");
  EXPECT_EQ(starts_, 0);
  fake_.Release();

  // The start fails.
  auto failed = DesktopLaunch(
      fake_.dir(), false, false, false, [] { return base::Error::New("no exec"); }, timings_);
  // The error of the start action reaches the caller with its text unchanged.
  EXPECT_EQ(Message(failed), "no exec");

  // Started, but nothing ever answers.
  auto silent = DesktopLaunch(
      fake_.dir(), false, false, false, [] { return base::Error{}; }, timings_);
  // The start action reported success but brought nothing up, so the launcher has to give up by
  // itself and point to the log.
  EXPECT_EQ(Message(silent), "工作台未能启动，请查看私有配置中的 control.log 后重试。");

  // What answered after the start is another kind of service.
  auto other = DesktopLaunch(
      fake_.dir(), false, false, false,
      [this] {
        // The directory was free when the launcher looked, and a desktop entry answers after the
        // start. The kind of service is thus checked again after starting, with a different
        // message than for one found at the beginning.
        fake_.launch.desktop_gateway = true;
        fake_.Run();
        return base::Error{};
      },
      timings_);
  EXPECT_EQ(Message(other), "打开期间控制服务身份发生变化，请重新选择");
}

TEST_F(LaunchTest, AnotherBuildWinsTheStartRace) {
  auto r = DesktopLaunch(
      fake_.dir(), false, false, false,
      [this] {
        // The start action brings up a foreign build, as when another launcher was quicker. The
        // result names that controller, pid 6000, as a pending upgrade instead of being taken for
        // the one just started.
        Identity(std::string(64, 'f'), 1, 6000);
        fake_.Run();
        return base::Error{};
      },
      timings_);
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->status, "upgrade_pending");
  EXPECT_EQ(r->controller.pid, 6000);
}

// ---- prepare-update ---------------------------------------------------------------------

TEST_F(LaunchTest, PrepareWithNothingRunning) {
  const std::string cfg = fake_.dir() + "/config.json";
  for (bool stop : {false, true}) {
    auto r = PrepareUpdate(cfg, stop, timings_);
    ASSERT_TRUE(r) << Message(r);
    // Comparing the whole encoding also shows that no message, URL or controller identity slips
    // into the result.
    EXPECT_EQ(*json::Encode(*r), *json::Encode(DesktopResult{.status = "prepared"}));
    // Looking for a controller must not create the lock file in a directory where nothing runs.
    EXPECT_FALSE(Exists(fake_.dir() + "/control.lock"));
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(LaunchTest, PrepareWithASilentLockHolder) {
  fake_.Hold();
  auto r = PrepareUpdate(fake_.dir() + "/config.json", false, timings_);
  // A held lock without an answer means that something may still be running, so the update is
  // refused and not reported as prepared.
  EXPECT_EQ(Message(r), "后台暂时无法连接且尚未退出，请恢复连接后重试更新。");
}

TEST_F(LaunchTest, PrepareChecksEnvironmentProcesses) {
  const std::string vuvu = fake_.dir() + "/state/vuvu";
  std::filesystem::create_directories(vuvu + "/a");
  // Environment b never gets a record. It must neither block the update nor appear among the
  // owners at the end.
  std::filesystem::create_directories(vuvu + "/b");
  // Running records carry the start as decimal Unix nanoseconds, in text,
  // beside other keys (the image fingerprint, the job that started it).
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  const std::string me = std::to_string(::getpid());
  const std::string kRemain = "后台无法连接，但仍有环境进程。请恢复工作台连接并保存停止后再更新。";
  // A record blocks the update unless it is unreadable as JSON or its process is shown to be gone.
  // Pid and start time have to match together: this test's own pid with start "1" is a reused pid
  // and does not block. Where the record is valid JSON but the pid is unusable or the start time
  // is empty, the process cannot be ruled out, so the update is held back.
  struct Case {
    std::string name;
    std::string record;
    std::string want;  // "" for "prepared"
  } cases[] = {
      {"not JSON", "{", ""},
      {"empty", "  \n", ""},
      {"a process that ended",
       "{\"pid\":" + std::to_string(INT32_MAX - 3) + ",\"started\":\"" + *started + "\"}", ""},
      {"a reused pid", "{\"pid\":" + me + ",\"started\":\"1\"}", ""},
      {"the clock-tick token is not the start",
       "{\"pid\":" + me + ",\"started\":\"" +
           std::to_string(*platform::ProcessStartToken(::getpid())) + "\"}",
       ""},
      {"pid 0", "{\"pid\":0,\"started\":1}", kRemain},
      {"pid as text", "{\"pid\":\"12\"}", kRemain},
      {"alive without a start time", "{\"pid\":" + me + ",\"started\":\"\"}", kRemain},
      {"alive",
       "{\"pid\":" + me + ",\"started\":\"" + *started +
           "\",\"fingerprint\":\"standin\",\"job_id\":\"0123456789ab\"}",
       kRemain},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which writes the record to
    // disk before PrepareUpdate reads it.
    std::ofstream(vuvu + "/a/tolv-running.json", std::ios::trunc) << c.record;
    auto r = PrepareUpdate(fake_.dir() + "/config.json", false, timings_);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << Message(r);
      EXPECT_EQ(r->status, "prepared") << c.name;
    } else {
      EXPECT_EQ(Message(r), c.want) << c.name;
    }
  }
  auto owners = ControllerVMOwners(fake_.dir());
  ASSERT_TRUE(owners);
  // The record of the last row, "alive", is still on disk, so the owner is written as the
  // environment's folder, a slash and this process's pid.
  EXPECT_EQ(*owners, std::vector<std::string>{"a/" + std::to_string(::getpid())});
}

TEST_F(LaunchTest, PrepareHandsOver) {
  fake_.Run();
  auto r = PrepareUpdate(fake_.dir() + "/config.json", false, timings_);
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->status, "prepared");
  EXPECT_EQ(fake_.Count("/api/handoff"), 1u);
  auto handoff = fake_.requests().back();
  // The hand-over is authorised by the token of the control record and sends nothing else.
  EXPECT_EQ(handoff.body, "{\"token\":\"" + fake_.record.token + "\"}");
}

TEST_F(LaunchTest, PrepareRefused) {
  // The message is the fixed text, followed by a reason only where the refusal adds one. "busy"
  // keeps just the first line of its answer, so "more" is dropped; the usual refusal and an empty
  // body add nothing.
  struct Case {
    std::string name;
    int protocol;
    int status;
    std::string refusal;
    std::string message;
  } cases[] = {
      {"busy", 1, 409, "另一个操作仍在进行，请稍候\nmore",
       std::string(kStopRequiredMessage) + "当前原因：另一个操作仍在进行，请稍候"},
      {"the usual refusal", 1, 409, "请先保存工作并停止环境，再完成更新。", kStopRequiredMessage},
      {"refused outright", 1, 500, "", kStopRequiredMessage},
      {"protocol 0", 0, 200, "", kStopRequiredMessage},
  };
  // The launcher's clock moves only when the controller answers a hand-over,
  // by half the retry time: a busy controller is asked twice, however long
  // each request takes on this machine.
  std::atomic<std::chrono::steady_clock::rep> elapsed{0};
  timings_.now = [&elapsed] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(elapsed));
  };
  for (const auto& c : cases) {
    Identity(own_.build, c.protocol, 4242);
    fake_.On("/api/handoff", [&elapsed, answer = Answer(c.status, c.refusal), this](
                                 web::ResponseWriter& w, web::Request& r, const std::string& body) {
      // With handoff_retry at 200 ms each answer moves the clock by 100 ms, so the time is used up
      // after the second one.
      elapsed += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     timings_.handoff_retry / 2)
                     .count();
      answer(w, r, body);
    });
    fake_.Run();
    const size_t before = fake_.Count("/api/handoff");
    auto r = PrepareUpdate(fake_.dir() + "/config.json", false, timings_);
    ASSERT_TRUE(r) << c.name << ": " << Message(r);
    EXPECT_EQ(r->status, "stop_required") << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
    const size_t asked = fake_.Count("/api/handoff") - before;
    if (c.protocol == 0) {
      EXPECT_EQ(asked, 0u) << c.name;
    } else if (c.status == 409) {
      EXPECT_GE(asked, 2u) << c.name;  // asked again until the deadline
    } else {
      // A refusal other than 409 is final and is not asked again.
      EXPECT_EQ(asked, 1u) << c.name;
    }
    fake_.Release();
  }

  // With stop set, a protocol 0 controller gives an error instead of stop_required: its identity
  // cannot be confirmed, so no process is stopped.
  Identity(own_.build, 0, 4242);
  fake_.Run();
  EXPECT_EQ(Message(PrepareUpdate(fake_.dir() + "/config.json", true, timings_)),
            "无法确认旧后台进程身份，未停止任何进程。请保留现有环境并重试更新。");
}

// ---- managed-connect and the managed follow-up of desktop --------------------------------

class ManagedTest : public LaunchTest {
 protected:
  // Adds a managed tunnel file to the directory, with access for its owner only. Its passphrase is
  // a marker that ConnectRefusals looks for in the error texts.
  void SetUp() override {
    LaunchTest::SetUp();
    managed_ = fake_.dir() + "/managed.json";
    std::ofstream(managed_) << kRecord;
    ::chmod(managed_.c_str(), 0600);
  }
  static constexpr char kRecord[] =
      "{\"host\":\"cloud.example\",\"port\":22,\"user\":\"u\",\"passphrase\":\"pw-s3cret\"}";
  std::string managed_;
};

TEST_F(ManagedTest, ConnectAnswersTheState) {
  fake_.Run();
  fake_.On("/api/client/managed-connect",
           Answer(200, "{\"state\":\"connecting\",\"connection_id\":\"m-1\",\"phase\":\"ssh\"}\n"));
  auto r = ManagedConnect(fake_.dir() + "/config.json", managed_);
  ASSERT_TRUE(r) << Message(r);
  // The reply is nested under state without its trailing newline, and the connection id is also
  // lifted to the top level.
  EXPECT_EQ(*r,
            "{\"connection_id\":\"m-1\",\"state\":{\"state\":\"connecting\",\"connection_id\":"
            "\"m-1\",\"phase\":\"ssh\"},\"status\":\"ok\"}");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, kRecord);  // the file's bytes, to the loopback service only
  // The managed request comes third and carries a cookie, so a session has to be opened before it.
  EXPECT_NE(reqs[2].header.Get("Cookie"), "");
}

TEST_F(ManagedTest, ConnectRefusals) {
  auto none = ManagedConnect(fake_.dir() + "/config.json", managed_);
  EXPECT_EQ(Message(none), "control service is unavailable");

  auto unreadable = ManagedConnect(fake_.dir() + "/config.json", fake_.dir() + "/missing.json");
  ASSERT_FALSE(unreadable);
  // Nothing runs at this point, yet the error is about the file and not about the missing service:
  // the file is read first. The rfind from position 0 is a test for a prefix, as more text may
  // follow.
  EXPECT_EQ(Message(unreadable).rfind("无法读取托管隧道配置", 0), 0u) << Message(unreadable);

  fake_.Run();
  // The user sees the first line of the service's answer, so "细节" is cut off. An empty answer
  // gives a fixed text that depends on the step that failed, the session or the connection.
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"/api/client/managed-connect", 409, "已有连接\n细节", "已有连接"},
      {"/api/client/managed-connect", 502, "", "托管云端隧道连接失败"},
      {"/api/session", 401, "", "无法建立客户端控制会话"},
      {"/api/session", 401, "访问凭证无效", "访问凭证无效"},
  };
  for (const auto& c : cases) {
    fake_.On(c.path, Answer(c.status, c.body));
    auto r = ManagedConnect(fake_.dir() + "/config.json", managed_);
    EXPECT_EQ(Message(r), c.want) << c.path << " " << c.status;
    EXPECT_EQ(Message(r).find("pw-s3cret"), std::string::npos);
    fake_.On(c.path, nullptr);
  }
}

TEST_F(ManagedTest, DesktopFollowUp) {
  fake_.Run();
  // The follow-up never spoils the launch: the status stays ready even when the managed connection
  // is refused. The id comes from the connect reply if it succeeds, otherwise from the context,
  // and the context's "local" is reported as no id at all.
  struct Case {
    std::string name;
    std::string context;  // reply of /api/client/context
    int connect_status;
    std::string connect_reply;
    std::string want_id;
    bool posts;
  } cases[] = {
      {"already connected", "{\"connection_id\":\"c-9\",\"connection\":{\"state\":\"connected\"}}",
       200, "{\"connection_id\":\"x\"}", "c-9", false},
      {"starts one", "{\"connection_id\":\"local\",\"connection\":{\"state\":\"disconnected\"}}",
       200, "{\"state\":\"connecting\",\"connection_id\":\"m-2\"}", "m-2", true},
      {"refused: the context's id",
       "{\"connection_id\":\"c-3\",\"connection\":{\"state\":\"failed\"}}", 409, "no", "c-3", true},
      {"refused while local", "{\"connection_id\":\"local\",\"connection\":{\"state\":\"failed\"}}",
       409, "no", "", true},
  };
  for (const auto& c : cases) {
    fake_.On("/api/client/context", Answer(200, c.context));
    fake_.On("/api/client/managed-connect", Answer(c.connect_status, c.connect_reply));
    const size_t before = fake_.Count("/api/client/managed-connect");
    DesktopOptions opts;
    opts.config_path = fake_.dir() + "/config.json";
    opts.managed_config = managed_;
    auto r = Desktop(opts, timings_);
    ASSERT_TRUE(r) << c.name << ": " << Message(r);
    EXPECT_EQ(r->status, "ready") << c.name;
    EXPECT_EQ(r->port, fake_.port()) << c.name;
    EXPECT_EQ(r->pid, 4242) << c.name;
    EXPECT_EQ(r->connection_id, c.want_id) << c.name;
    EXPECT_EQ(fake_.Count("/api/client/managed-connect") - before, c.posts ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(starts_, 0);
}

TEST_F(ManagedTest, AnUnreadableFileStopsDesktopFirst) {
  fake_.Run();
  DesktopOptions opts;
  opts.config_path = fake_.dir() + "/config.json";
  opts.managed_config = fake_.dir() + "/missing.json";
  auto r = Desktop(opts, timings_);
  ASSERT_FALSE(r);
  // A controller is running, so the empty request list shows that the file is read before anything
  // is asked of it.
  EXPECT_TRUE(fake_.requests().empty());
}

// ---- Starting ---------------------------------------------------------------------------

TEST(ControllerCommand, ArgumentsDirectoryAndEnvironment) {
  ::setenv("TOLV_LAUNCHER_TEST_VAR", "v1", 1);
  // The variable set above is unset right after this call, so finding it below shows that the
  // environment was copied while the command was being built.
  auto cmd = ControllerCommand("/opt/tolv/tolv-client", {"log-relay", "controller"},
                               "/home/u/.tolv/config.json", {"TOLV_START_ID=s1", "A=b"});
  ::unsetenv("TOLV_LAUNCHER_TEST_VAR");
  EXPECT_EQ(cmd.name, "/opt/tolv/tolv-client");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"log-relay", "controller"}));
  EXPECT_EQ(cmd.dir, "/home/u/.tolv");
  // Replace means the child sees only this list, so the inherited variables have to be in it. The
  // configuration path and the caller's extra variables come last, in that order.
  EXPECT_EQ(cmd.env_mode, proc::EnvMode::Replace);
  ASSERT_GE(cmd.env.size(), 4u);
  const size_t n = cmd.env.size();
  EXPECT_EQ(cmd.env[n - 3], "TOLV_CONFIG=/home/u/.tolv/config.json");
  EXPECT_EQ(cmd.env[n - 2], "TOLV_START_ID=s1");
  EXPECT_EQ(cmd.env[n - 1], "A=b");
  // The search leaves out the three entries checked above; a missing variable would give end() -
  // 3.
  EXPECT_NE(std::find(cmd.env.begin(), cmd.env.end() - 3, "TOLV_LAUNCHER_TEST_VAR=v1"),
            cmd.env.end() - 3);
  EXPECT_EQ(cmd.in.kind(), proc::Input::Kind::Null);
  EXPECT_EQ(cmd.out.kind(), proc::Sink::Kind::Null);
  EXPECT_EQ(cmd.err.kind(), proc::Sink::Kind::Null);
}

TEST_F(LaunchTest, StartFindsARunningController) {
  fake_.Run();
  auto out = StartControllerExecutable(base::Context::Background(), fake_.dir() + "/config.json",
                                       "/nonexistent/tolv-client", {});
  // The executable does not exist, so success shows that a running controller is returned without
  // trying to run it.
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_FALSE(out.started);
  ASSERT_TRUE(out.client);
  EXPECT_EQ(out.client->record.pid, 4242);
}

TEST_F(LaunchTest, StartErrors) {
  // The executable cannot run: nothing was started.
  auto bad = StartControllerExecutable(base::Context::Background(), fake_.dir() + "/config.json",
                                       "/nonexistent/tolv-client", {});
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.started);
  EXPECT_FALSE(bad.client);

  // A program that starts and never publishes itself: the context ends it.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto silent =
      StartControllerExecutableWithArgs(ctx, fake_.dir() + "/config.json", "/bin/true", {"x"}, {});
  cancel();
  // /bin/true exits at once and publishes no control record, so only the 300 ms deadline ends the
  // wait. started is still true, as the program did run.
  EXPECT_TRUE(base::Is(silent.err, base::ErrDeadlineExceeded())) << silent.err.message();
  EXPECT_TRUE(silent.started);
  // control-start.lock was given back.
  auto fd = OpenControlLockFile(fake_.dir() + "/control-start.lock", O_RDWR);
  ASSERT_TRUE(fd);
  // LockController returns an error, so false means the lock could be taken.
  EXPECT_FALSE(LockController(fd->get()));
}

}  // namespace
}  // namespace tolv::hosts::controller
