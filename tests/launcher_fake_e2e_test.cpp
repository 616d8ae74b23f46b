// The launcher commands of the built program (desktop, prepare-update)
// against a fake controller that plays every kind of running service: other
// builds and protocols, services that refuse to hand over, stop jobs that
// fail or change, services that leave late or are replaced, bad control
// records and bad launch entries. The fake logs each request, so the tests
// also see what the launcher sent and what it never sent.
//
// Every process a test starts is stopped by it: the fake by SIGTERM, a
// controller that `desktop` started by `prepare-update --json`; a test
// fails when control.lock is still held at its end.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/hosts/controller/control_files.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/version/version.h"
#include "tests/fixtures/fake_controller/fake_controller.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::ordered_json;
using Flags = std::vector<std::string>;

constexpr char kUpgradePending[] =
    "新版已准备好，当前后台仍在运行。请先打开现有环境保存文件，再选择“保存后停止环境并完成更新”。"
    "终端任务会结束，项目和登录状态会保留。";
constexpr char kStopRequired[] =
    "请保存文件后确认停止环境并安装更新。终端任务会结束，项目和登录状态会保留。";
constexpr char kReason[] = "当前原因：";
constexpr char kLegacyStop[] = "无法确认旧后台进程身份，未停止任何进程。请保留现有环境并重试更新。";
constexpr char kUnsupportedProtocol[] =
    "当前后台协议不受此版本支持，已保留运行环境。请使用匹配的 Tolv 版本停止环境。";
constexpr char kBadRecord[] = "后台记录无效，请保留现有环境并检查私有配置。";
constexpr char kBadEntry[] = "后台返回了无效入口，未连接旧工作台。";
constexpr char kNotAuthenticated[] = "无法认证已有后台，未尝试终止或替换它。";
constexpr char kIdentityChanged[] = "后台身份已变化，请重试连接。";
constexpr char kOtherKind[] = "此目录已被另一种 Tolv 服务使用，请核对配置路径";
constexpr char kStateChanged[] = "停止状态发生变化，未终止后台；请确认现有任务后重试。";
constexpr char kTerminalsOpen[] = "仍有终端运行，未继续更新。";
constexpr char kNotStopped[] = "环境未能安全停止，未继续更新。请在原工作台查看停止结果。";
constexpr char kStopRefused[] = "后台未接受停止请求，已取消本次更新。";
constexpr char kStillWorking[] = "后台仍在执行工作，未继续更新。请保存并停止后重试。";
constexpr char kDisconnectFailed[] = "无法断开本地远程连接，未继续更新";
constexpr char kLocalServiceStays[] = "本地连接服务尚未退出，请稍后重试";
constexpr char kSilentPrepare[] = "后台暂时无法连接且尚未退出，请恢复连接后重试更新。";
constexpr char kSilentDesktop[] = "本机后台尚未退出或仍未响应，请稍后重试";
constexpr char kRedirectRefused[] = "redirect refused";
constexpr char kInvalidReply[] = "后台响应无效，未继续更新。";
constexpr char kEnvironmentRemains[] =
    "后台无法连接，但仍有环境进程。请恢复工作台连接并保存停止后再更新。";

constexpr char kEmptyController[] = R"({"version":"","build":"","protocol":0,"pid":0})";

// One command's answer: its exit code, the JSON value it printed (keys in
// the order written) and the raw output.
struct Answer {
  int code = -1;
  ordered_json json;
  std::string raw;
  std::string err;

  std::string Status() const { return json.value("status", ""); }
  std::string Message() const { return json.value("message", ""); }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "exit " << a.code << ": " << a.raw << " (stderr: " << a.err << ")";
}

// A desktop session id no launcher has: the launcher's own is its login
// session or, without one, its process session (a pid).
constexpr char kOtherSessionFlag[] = "--session-id=linux-session:4000000000";

// Gives the shell a login session when it has none (an unset audit session
// id), then runs the client in it; exits kNoLoginSession when that is not
// allowed here.
constexpr int kNoLoginSession = 97;
constexpr char kLoginSessionScript[] =
    "if [ \"$(cat /proc/self/sessionid)\" = 4294967295 ]; then "
    "{ echo \"$(id -u)\" > /proc/self/loginuid; } 2>/dev/null || exit 97; "
    "[ \"$(cat /proc/self/sessionid)\" != 4294967295 ] || exit 97; fi; exec \"$0\" \"$@\"";

class LauncherFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    // The client's build digest is read once for the whole program, and the
    // fake is told it instead of reading it again at each start.
    static const base::Result<std::string> digest = version::ExecutableDigest(TOLV_CLIENT_PATH);
    ASSERT_TRUE(digest) << digest.error().message();
    digest_ = *digest;
  }

  void TearDown() override {
    fake_.Stop();
    // A controller that a command started outlives the command: stop it the
    // way the desktop shell does.
    if (!LockFree()) {
      Answer a = Run({"prepare-update", "--json"});
      EXPECT_EQ(a.Status(), "prepared") << a;
    }
    EXPECT_TRUE(LockFree()) << "a controller was left running in " << h_.config_dir();
  }

  // Starts the fake with the flags; the test fails when it cannot.
  void StartFake(const Flags& flags) {
    Flags all = {std::string("--client=") + TOLV_CLIENT_PATH, "--client-digest=" + digest_};
    all.insert(all.end(), flags.begin(), flags.end());
    ASSERT_EQ(fake_.Start(TOLV_FAKE_CONTROLLER_PATH, h_.config_dir(), RequestLog(), all), "");
  }

  std::string RequestLog() const { return h_.root() + "/requests.jsonl"; }

  // Stops the fake and forgets its requests, before the next case of a table.
  void EndCase() {
    fake_.Stop();
    ::unlink(RequestLog().c_str());
  }

  Answer Run(const std::vector<std::string>& args) { return Parse(h_.RunCommand(args)); }

  // Runs the client in a login session of its own when the test has none
  // (a new audit session, as a login gives one); nullopt when this process
  // may not start one.
  std::optional<Answer> RunInLoginSession(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"-c", kLoginSessionScript, TOLV_CLIENT_PATH};
    words.insert(words.end(), args.begin(), args.end());
    auto res = h_.RunProgram("/bin/sh", words);
    if (res.code == kNoLoginSession) return std::nullopt;
    return Parse(res);
  }

  static Answer Parse(const e2e::ServeHarness::CommandResult& res) {
    Answer a{.code = res.code, .raw = res.out, .err = res.err};
    a.json = ordered_json::parse(res.out, nullptr, false);
    if (a.json.is_discarded()) a.json = ordered_json::object();
    return a;
  }

  bool LockFree() const {
    auto free = hosts::controller::ControllerLockStatus(h_.config_dir());
    return free && *free;
  }

  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::stat((h_.config_dir() + "/" + name).c_str(), &st) == 0;
  }

  std::optional<e2e::ControlRecord> Record() const { return h_.ReadControl(); }

  std::string FakeOrigin() const { return "http://localhost:" + std::to_string(fake_.port()); }

  // How many requests of that path the fake received.
  size_t Count(const std::string& path) const { return fake_.Requests(path).size(); }

  // Whether any request followed a redirect of the fake.
  bool FollowedRedirect() const {
    for (const std::string& p : fake_.Paths())
      if (p.starts_with("/redirected")) return true;
    return false;
  }

  // The answer is the fake's own launch entry: a URL of its origin with a
  // launch marker and a ticket.
  void ExpectFakeURL(const Answer& a) {
    const std::string url = a.json.value("url", "");
    EXPECT_TRUE(url.starts_with(FakeOrigin() + "/?launch=")) << a;
    EXPECT_NE(url.find('#'), std::string::npos) << a;
  }

  // The answer names a controller of this very program that is not the
  // fake: a fresh one started by the command.
  void ExpectFreshController(const Answer& a) {
    ASSERT_EQ(a.Status(), "ready") << a;
    EXPECT_EQ(a.json["controller"]["build"], digest_) << a;
    EXPECT_EQ(a.json["controller"]["protocol"], 1) << a;
    EXPECT_NE(a.json["controller"]["pid"], fake_.pid()) << a;
    auto rec = Record();
    ASSERT_TRUE(rec) << "no control.json after a fresh start";
    EXPECT_EQ(a.json["controller"]["pid"], rec->pid);
    EXPECT_TRUE(a.json.value("url", "").starts_with(rec->origin + "/?launch=")) << a;
    EXPECT_NE(rec->port, fake_.port());
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
  e2e::FakeController fake_;
  std::string digest_;
};

// ---- desktop ------------------------------------------------------------

struct DesktopCase {
  const char* name;
  Flags flags;
  std::vector<std::string> args;
  // The status answered; empty for a failure with `message`.
  std::string status;
  std::string message;
  bool fake_url = false;    // the answer carries the fake's launch URL
  int handoffs = 0;         // hand-over requests the fake must see
  bool legacy = false;      // the answer marks a protocol 0 controller
  int launches = -1;        // launch requests the fake must see; -1: any
  bool no_session = false;  // no ticket may have been redeemed
};

TEST_F(LauncherFakeTest, DesktopLeavesServicesItCannotReplaceRunning) {
  const std::vector<DesktopCase> cases = {
      {.name = "another build that is busy",
       .flags = {"--build=other", "--handoff=409", "--refusal=有环境任务正在运行。"},
       .args = {"desktop", "--json"},
       .status = "upgrade_pending",
       .message = kUpgradePending,
       .handoffs = 1},
      {.name = "another build used as it is",
       .flags = {"--build=other"},
       .args = {"desktop", "--json", "--existing"},
       .status = "existing",
       .fake_url = true},
      {.name = "a service older than identities is never asked",
       .flags = {"--protocol=0"},
       .args = {"desktop", "--json"},
       .status = "upgrade_pending",
       .message = kUpgradePending,
       .legacy = true},
      {.name = "an old service used as it is",
       .flags = {"--protocol=0"},
       .args = {"desktop", "--json", "--existing"},
       .status = "existing",
       .fake_url = true,
       .legacy = true},
      {.name = "the same program is reused",
       .flags = {"--build=same"},
       .args = {"desktop", "--json"},
       .status = "ready",
       .fake_url = true},
      {.name = "the same program with --existing is reused",
       .flags = {"--build=same"},
       .args = {"desktop", "--json", "--existing"},
       .status = "ready",
       .fake_url = true},
      {.name = "the same build speaking another protocol is not asked",
       .flags = {"--build=same", "--protocol=2"},
       .args = {"desktop", "--json"},
       .status = "upgrade_pending",
       .message = kUpgradePending},
      {.name = "completing an update while a terminal runs",
       .flags = {"--build=same", "--stop-polls=0", "--terminals=open"},
       .args = {"desktop", "--json", "--complete-update"},
       .message = kTerminalsOpen},
      {.name = "a desktop entry owns the directory",
       .flags = {"--build=same", "--desktop-gateway"},
       .args = {"desktop", "--json"},
       .message = kOtherKind},
      {.name = "401 while the record stays the same",
       .flags = {"--build=same", "--launch=401-same"},
       .args = {"desktop", "--json"},
       .message = kNotAuthenticated,
       .no_session = true},
      {.name = "401 because another service replaced the record",
       .flags = {"--build=same", "--launch=401-replaced"},
       .args = {"desktop", "--json"},
       .status = "ready",
       .fake_url = true,
       .launches = 2},
      {.name = "503 while closing counts as not there yet",
       .flags = {"--build=same", "--launch=503:2"},
       .args = {"desktop", "--json"},
       .status = "ready",
       .fake_url = true,
       .launches = 3},
      {.name = "the launch reply names another process",
       .flags = {"--build=same", "--launch=other-pid"},
       .args = {"desktop", "--json"},
       .message = kIdentityChanged,
       .no_session = true},
      {.name = "every path answered with a redirect",
       .flags = {"--build=same", "--redirect=*"},
       .args = {"desktop", "--json"},
       .message = kRedirectRefused,
       .launches = 1,
       .no_session = true},
      {.name = "a launch reply that is not JSON",
       .flags = {"--build=same", "--garble=/api/launch"},
       .args = {"desktop", "--json"},
       .message = kInvalidReply,
       .launches = 1,
       .no_session = true},
      {.name = "a hand-over answered with a redirect",
       .flags = {"--build=other", "--redirect=/api/handoff"},
       .args = {"desktop", "--json"},
       .message = kRedirectRefused,
       .handoffs = 1},
  };
  for (const DesktopCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.flags);
    Answer a = Run(c.args);
    if (c.status.empty()) {
      EXPECT_EQ(a.code, 1) << a;
      EXPECT_EQ(a.Status(), "error") << a;
      if (std::string(c.message) == kRedirectRefused) {
        EXPECT_NE(a.Message().find(kRedirectRefused), std::string::npos) << a;
      } else {
        EXPECT_EQ(a.Message(), c.message) << a;
      }
    } else {
      EXPECT_EQ(a.code, 0) << a;
      EXPECT_EQ(a.Status(), c.status) << a;
      EXPECT_EQ(a.Message(), c.message) << a;
      EXPECT_EQ(a.json.value("legacy", false), c.legacy) << a;
      if (c.fake_url) ExpectFakeURL(a);
      if (!c.fake_url) {
        EXPECT_FALSE(a.json.contains("url")) << a;
      }
      // Without a managed connection the answer names no port or pid of
      // its own; the controller's identity is always there.
      EXPECT_FALSE(a.json.contains("port")) << a;
      EXPECT_FALSE(a.json.contains("pid")) << a;
      ASSERT_TRUE(a.json.contains("controller")) << a;
      if (c.legacy) {
        EXPECT_EQ(a.json["controller"]["protocol"], 0) << a;
      } else {
        EXPECT_EQ(a.json["controller"]["pid"], fake_.pid()) << a;
        EXPECT_EQ(a.json["controller"]["version"], "0.0.1-fake") << a;
      }
    }
    EXPECT_EQ(Count("/api/handoff"), static_cast<size_t>(c.handoffs));
    if (c.launches >= 0) {
      EXPECT_EQ(Count("/api/launch"), static_cast<size_t>(c.launches));
    }
    if (c.no_session) {
      EXPECT_EQ(Count("/api/session"), 0u);
    }
    EXPECT_FALSE(FollowedRedirect());
    // Whatever the outcome, the service it found is left running.
    EXPECT_TRUE(fake_.Running());
    const bool completing =
        std::find(c.args.begin(), c.args.end(), "--complete-update") != c.args.end();
    EXPECT_EQ(Count("/api/stop"), completing ? 1u : 0u);
    // Nothing was started beside it.
    auto rec = Record();
    EXPECT_TRUE(rec && rec->pid == fake_.pid());
    EndCase();
  }
}

TEST_F(LauncherFakeTest, DesktopAnswerKeysInOrder) {
  StartFake({"--build=same"});
  Answer a = Run({"desktop", "--json"});
  ASSERT_EQ(a.Status(), "ready") << a;
  EXPECT_EQ(a.Keys(), (std::vector<std::string>{"status", "url", "controller"})) << a;
  std::vector<std::string> id_keys;
  for (auto it = a.json["controller"].begin(); it != a.json["controller"].end(); ++it)
    id_keys.push_back(it.key());
  EXPECT_EQ(id_keys, (std::vector<std::string>{"version", "build", "protocol", "pid"}));
  EXPECT_EQ(a.json["controller"]["build"], digest_);
  EXPECT_TRUE(a.raw.ends_with("}\n")) << a;

  Answer pending = [&] {
    fake_.Stop();
    StartFake({"--protocol=0"});
    return Run({"desktop", "--json"});
  }();
  EXPECT_EQ(pending.Keys(), (std::vector<std::string>{"status", "message", "legacy", "controller"}))
      << pending;
}

TEST_F(LauncherFakeTest, BadLaunchEntriesAreNotUsed) {
  for (const char* kind : {"other-port", "userinfo", "no-fragment", "https", "other-host"}) {
    SCOPED_TRACE(kind);
    StartFake({"--build=same", std::string("--launch-url=") + kind});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"desktop", "--json"},
          std::vector<std::string>{"prepare-update", "--json", "--stop"}}) {
      Answer a = Run(args);
      EXPECT_EQ(a.code, 1) << a;
      EXPECT_EQ(a.Message(), kBadEntry) << a;
    }
    // The ticket of a bad entry is never redeemed, and nothing is asked of
    // the service beyond the launch.
    EXPECT_EQ(Count("/api/session"), 0u);
    EXPECT_EQ(Count("/api/handoff"), 0u);
    EXPECT_TRUE(fake_.Running());
    EndCase();
  }
}

TEST_F(LauncherFakeTest, ControlRecordIsChecked) {
  struct Case {
    const char* name;
    Flags flags;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"port 1023", {"--record-port=1023"}, false},
      {"port 65536", {"--record-port=65536"}, false},
      {"63-character token", {"--record-token-length=63"}, false},
      {"pid 0", {"--record-pid=0"}, false},
      {"negative pid", {"--record-pid=-5"}, false},
      {"foreign origin", {"--record-origin=http://example.com:{port}"}, false},
      {"origin with another port", {"--record-origin=http://localhost:{port+1}"}, false},
      {"origin with another scheme", {"--record-origin=https://localhost:{port}"}, false},
      // The accepted forms: no origin (localhost), and the numeric loopback.
      {"no origin", {"--record-origin="}, true},
      {"numeric loopback origin", {"--origin-127"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flags flags = {"--build=same"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    StartFake(flags);
    Answer desktop = Run({"desktop", "--json"});
    if (c.valid) {
      EXPECT_EQ(desktop.Status(), "ready") << desktop;
      EXPECT_EQ(desktop.json["controller"]["pid"], fake_.pid()) << desktop;
      EXPECT_EQ(Count("/api/launch"), 1u);
    } else {
      EXPECT_EQ(desktop.code, 1) << desktop;
      EXPECT_EQ(desktop.Message(), kBadRecord) << desktop;
      Answer prepare = Run({"prepare-update", "--json"});
      EXPECT_EQ(prepare.code, 1) << prepare;
      EXPECT_EQ(prepare.Message(), kBadRecord) << prepare;
      // A record that fails its checks is never used to send anything.
      EXPECT_TRUE(fake_.Requests().empty());
    }
    EXPECT_TRUE(fake_.Running());
    EndCase();
  }
}

// Replacing: the fake hands over and leaves; desktop then starts a fresh
// controller of this program (the real one), which the test stops again.
TEST_F(LauncherFakeTest, DesktopReplacesServicesThatHandOver) {
  struct Case {
    const char* name;
    Flags flags;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"another build that is idle", {"--build=other"}, {"desktop", "--json"}},
      {"completing an update stops the environment first",
       {"--build=same", "--stop-polls=1"},
       {"desktop", "--json", "--complete-update"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.flags);
    Answer a = Run(c.args);
    EXPECT_TRUE(fake_.WaitExit(e2e::kExitWait)) << "the fake did not leave";
    ExpectFreshController(a);
    EXPECT_EQ(Count("/api/handoff"), 1u);
    auto handoff = fake_.Requests("/api/handoff");
    if (!handoff.empty()) {
      EXPECT_EQ(handoff[0]["body"]["token"], "controller-token");
    }
    const bool complete = c.args.size() == 3;
    EXPECT_EQ(Count("/api/stop"), complete ? 1u : 0u);

    Answer stopped = Run({"prepare-update", "--json"});
    EXPECT_EQ(stopped.raw,
              std::string(R"({"status":"prepared","controller":)") + kEmptyController + "}\n");
    EXPECT_TRUE(LockFree());
    EXPECT_FALSE(Exists("control.json"));
    EndCase();
  }
}

// The same program serving another desktop session (another login) is
// asked to hand over, so that each login gets its own service; when it
// refuses, its service is used.
TEST_F(LauncherFakeTest, AnotherDesktopSessionsService) {
  StartFake({"--build=same", kOtherSessionFlag, "--handoff=409"});
  std::optional<Answer> kept = RunInLoginSession({"desktop", "--json"});
  if (!kept) GTEST_SKIP() << "this process may not give the launcher a login session";
  EXPECT_EQ(kept->Status(), "ready") << *kept;
  ExpectFakeURL(*kept);
  EXPECT_EQ(Count("/api/handoff"), 1u);
  EXPECT_TRUE(fake_.Running());
  EndCase();

  StartFake({"--build=same", kOtherSessionFlag});
  std::optional<Answer> fresh = RunInLoginSession({"desktop", "--json"});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fake_.WaitExit(e2e::kExitWait)) << "the fake did not leave";
  ExpectFreshController(*fresh);
  EXPECT_EQ(Count("/api/handoff"), 1u);
  Answer stopped = Run({"prepare-update", "--json"});
  EXPECT_EQ(stopped.Status(), "prepared") << stopped;
  EXPECT_TRUE(LockFree());
}

TEST_F(LauncherFakeTest, ManagedConfigUnreadableFailsBeforeAnyContact) {
  StartFake({"--build=same"});
  const std::string missing = h_.root() + "/missing-managed.json";
  const std::string folder = h_.root() + "/managed-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {missing, folder}) {
    SCOPED_TRACE(path);
    Answer a = Run({"desktop", "--json", "--managed-config", path});
    EXPECT_EQ(a.code, 1) << a;
    EXPECT_EQ(a.Status(), "error") << a;
    EXPECT_FALSE(a.Message().empty()) << a;
  }
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(fake_.Running());
  fake_.Stop();

  // With nothing running, nothing is started either.
  Answer a = Run({"desktop", "--json", "--managed-config", missing});
  EXPECT_EQ(a.code, 1) << a;
  EXPECT_FALSE(Exists("control.json"));
  EXPECT_FALSE(Exists("control-start.lock"));
  EXPECT_TRUE(LockFree());
}

// No service answers and nobody holds control.lock: a record left behind is
// not read, and environment processes the directory recorded keep the update
// waiting.
TEST_F(LauncherFakeTest, NoServiceRunning) {
  const std::string stale = R"({"port":1023,"token":"x","pid":0})";
  ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/control.json", stale));
  ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/control.lock", ""));
  Answer prepared = Run({"prepare-update", "--json"});
  EXPECT_EQ(prepared.Status(), "prepared") << prepared;
  // Launchers never remove control files.
  EXPECT_TRUE(Exists("control.json"));

  // The record names its process's creation time in decimal Unix nanoseconds.
  auto started = platform::ProcessStarted(static_cast<int>(::getpid()));
  ASSERT_TRUE(started);
  const std::string running = h_.config_dir() + "/state/vuvu/a/tolv-running.json";
  ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir() + "/state/vuvu/a"));
  struct Case {
    const char* name;
    std::string record;
    bool remains;
  };
  const std::vector<Case> cases = {
      {"a record that is not JSON is skipped", "{", false},
      {"a record without a usable pid", R"({"pid":0,"started":"1"})", true},
      {"a live process started when recorded",
       "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"" + *started + "\"}",
       true},
      {"a reused pid", "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"1\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(platform::WritePrivateFile(running, c.record));
    Answer a = Run({"prepare-update", "--json"});
    if (c.remains) {
      EXPECT_EQ(a.code, 1) << a;
      EXPECT_EQ(a.Message(), kEnvironmentRemains) << a;
    } else {
      EXPECT_EQ(a.Status(), "prepared") << a;
    }
  }
  ::unlink(running.c_str());

  // desktop starts a fresh service over the stale record.
  Answer fresh = Run({"desktop", "--json"});
  ExpectFreshController(fresh);
  Answer stopped = Run({"prepare-update", "--json"});
  EXPECT_EQ(stopped.Status(), "prepared") << stopped;
  EXPECT_FALSE(Exists("control.json"));
}

// ---- prepare-update without --stop -----------------------------------------

TEST_F(LauncherFakeTest, PrepareUpdateAsksForAHandOver) {
  // A first line longer than the 512 bytes a refusal is read to, cut in
  // the middle of a character, then more lines.
  std::string long_line;
  for (int i = 0; i < 200; ++i) long_line += "环";
  const std::string long_refusal = long_line + "\n第二行\n第三行";
  std::string kept;
  for (int i = 0; i < 170; ++i) kept += "环";  // 510 bytes; the 171st is cut

  struct Case {
    const char* name;
    Flags flags;
    std::string status;
    std::string message;
    int min_handoffs = 1;
  };
  const std::vector<Case> cases = {
      {"a service older than identities is not asked",
       {"--protocol=0"},
       "stop_required",
       kStopRequired,
       0},
      {"a busy service keeps refusing",
       {"--handoff=409", "--refusal=有环境任务正在运行。"},
       "stop_required",
       std::string(kStopRequired) + kReason + "有环境任务正在运行。",
       2},
      {"the refusal that only repeats the advice is not appended",
       {"--handoff=409", "--refusal=请先保存工作并停止环境，再完成更新。"},
       "stop_required",
       kStopRequired,
       2},
      {"a long refusal of several lines keeps the start of its first line",
       {"--handoff=409", "--refusal=" + long_refusal},
       "stop_required",
       std::string(kStopRequired) + kReason + kept,
       2},
      {"a service that is closing",
       {"--handoff=503"},
       "stop_required",
       std::string(kStopRequired) + kReason + "后台正在更新，请重新打开 Tolv。"},
      {"busy for a moment, then handing over", {"--busy-seconds=1"}, "prepared", "", 2},
      {"idle", {}, "prepared", ""},
      {"a hand-over answered with a redirect", {"--redirect=/api/handoff"}, "", kRedirectRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.flags);
    Answer a = Run({"prepare-update", "--json"});
    if (c.status.empty()) {
      EXPECT_EQ(a.code, 1) << a;
      EXPECT_NE(a.Message().find(c.message), std::string::npos) << a;
      EXPECT_EQ(Count("/api/handoff"), 1u);
      EXPECT_FALSE(FollowedRedirect());
    } else {
      EXPECT_EQ(a.code, 0) << a;
      EXPECT_EQ(a.Status(), c.status) << a;
      EXPECT_EQ(a.Message(), c.message) << a;
      EXPECT_EQ(a.json["controller"].dump(), kEmptyController) << a;
      EXPECT_GE(Count("/api/handoff"), static_cast<size_t>(c.min_handoffs));
      if (c.min_handoffs == 0) {
        EXPECT_EQ(Count("/api/handoff"), 0u);
      }
    }
    // Only a hand-over is asked for: nothing is stopped.
    EXPECT_EQ(Count("/api/stop"), 0u);
    if (c.status == "prepared") {
      EXPECT_TRUE(fake_.WaitExit(e2e::kExitWait));
      EXPECT_TRUE(LockFree());
      EXPECT_FALSE(Exists("control.json"));
    } else {
      EXPECT_TRUE(fake_.Running());
    }
    EndCase();
  }
}

// ---- prepare-update --stop ---------------------------------------------------

TEST_F(LauncherFakeTest, PrepareUpdateStopsAndHandsOver) {
  struct Case {
    const char* name;
    Flags flags;
    std::string error;               // empty: "prepared"
    std::vector<std::string> paths;  // the exact requests, in order; empty: not checked
  };
  const std::vector<Case> cases = {
      {"a full service: stop job, terminals, hand-over",
       {"--stop-polls=2", "--terminals=closed"},
       "",
       {"/api/launch", "/api/session", "/api/client/context", "/api/stop", "/api/status",
        "/api/status", "/api/status", "/api/terminals", "/api/handoff"}},
      {"a service older than identities", {"--protocol=0"}, kLegacyStop, {"/api/launch"}},
      {"a protocol this version does not know",
       {"--protocol=2"},
       kUnsupportedProtocol,
       {"/api/launch"}},
      {"the stop job is superseded", {"--stop-job=superseded"}, kStateChanged, {}},
      {"the status loses the environment state", {"--stop-job=no-vm-state"}, kStateChanged, {}},
      {"the stop job fails", {"--stop-job=fail"}, kNotStopped, {}},
      {"the environment still runs after the job", {"--stop-job=vm-running"}, kNotStopped, {}},
      {"the stop is refused", {"--stop-job=refused"}, kStopRefused, {}},
      {"the stop job has no id", {"--stop-job=no-id"}, kStopRefused, {}},
      {"the stop reply is not JSON", {"--garble=/api/stop"}, kInvalidReply, {}},
      // Replies are read to 256 KiB.
      {"a status reply past the reply limit", {"--status-padding-kib=300"}, kInvalidReply, {}},
      {"a status reply within the reply limit",
       {"--status-padding-kib=200", "--stop-polls=0"},
       "",
       {}},
      {"a terminal is still open", {"--terminals=open"}, kTerminalsOpen, {}},
      {"the hand-over is refused after the stop", {"--handoff=409"}, kStillWorking, {}},
      {"a full service connected to a remote host",
       {"--mode=remote", "--connection-id=conn-7", "--stop-polls=0"},
       "",
       {"/api/launch", "/api/session", "/api/client/context", "/api/client/local", "/api/stop",
        "/api/status", "/api/terminals", "/api/handoff"}},
      {"a client-only service with a remote connection",
       {"--client-only", "--mode=remote", "--connection-id=conn-7"},
       "",
       {"/api/launch", "/api/session", "/api/client/context", "/api/client/disconnect",
        "/api/handoff"}},
      {"the remote connection cannot be dropped",
       {"--client-only", "--mode=remote", "--connection-id=conn-7", "--disconnect-status=500"},
       kDisconnectFailed,
       {}},
      {"a client-only service that does not hand over",
       {"--client-only", "--mode=remote", "--connection-id=conn-7", "--handoff=409"},
       kLocalServiceStays,
       {}},
      {"the session is answered with a redirect",
       {"--redirect=/api/session"},
       kRedirectRefused,
       {"/api/launch", "/api/session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.flags);
    Answer a = Run({"prepare-update", "--json", "--stop"});
    if (c.error.empty()) {
      EXPECT_EQ(a.code, 0) << a;
      EXPECT_EQ(a.Status(), "prepared") << a;
      EXPECT_TRUE(fake_.WaitExit(e2e::kExitWait));
      EXPECT_TRUE(LockFree());
    } else {
      EXPECT_EQ(a.code, 1) << a;
      EXPECT_EQ(a.Status(), "error") << a;
      if (c.error == kRedirectRefused) {
        EXPECT_NE(a.Message().find(kRedirectRefused), std::string::npos) << a;
      } else {
        EXPECT_EQ(a.Message(), c.error) << a;
      }
      EXPECT_TRUE(fake_.Running());
      // A refusal anywhere before the end never reaches the hand-over,
      // except the hand-over's own refusals.
      if (c.error != kStillWorking && c.error != kLocalServiceStays) {
        EXPECT_EQ(Count("/api/handoff"), 0u);
      }
    }
    if (!c.paths.empty()) {
      EXPECT_EQ(fake_.Paths(), c.paths);
    }
    EXPECT_FALSE(FollowedRedirect());
    EndCase();
  }
}

TEST_F(LauncherFakeTest, RemoteConnectionIsNamedWhenDropped) {
  StartFake({"--client-only", "--mode=remote", "--connection-id=conn-7"});
  Answer a = Run({"prepare-update", "--json", "--stop"});
  ASSERT_EQ(a.Status(), "prepared") << a;
  auto drop = fake_.Requests("/api/client/disconnect");
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0]["body"], nlohmann::json({{"connection_id", "conn-7"}}));
  EXPECT_EQ(drop[0]["cookies"],
            nlohmann::json({"tolv_session_" + std::to_string(fake_.port()) + "=session"}));
}

// ---- share-project --------------------------------------------------------

TEST_F(LauncherFakeTest, ShareProjectAnswersAndRefusals) {
  const std::string dir = h_.root() + "/project";
  const std::string id = "0123456789abcdef0123456789abcdef";
  const Flags remote = {"--client-only", "--mode=remote", "--connection-id=c1"};
  auto with = [&](Flags extra) {
    Flags f = remote;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    Flags flags;
    const char* permission;
    std::string out;  // the exact line printed
    bool posted;      // whether the share request reached the service
  } cases[] = {
      {"write share", remote, "write",
       "{\"id\":\"" + id + "\",\"path\":\"" + dir + "\",\"guest_path\":\"/run/client-projects/" +
           id + "\",\"readonly\":false}\n",
       true},
      {"read share", remote, "read",
       "{\"id\":\"" + id + "\",\"path\":\"" + dir + "\",\"guest_path\":\"/run/client-projects/" +
           id + "\",\"readonly\":true}\n",
       true},
      {"local environment",
       {"--client-only", "--mode=local", "--connection-id=c1"},
       "read",
       "{\"message\":\"请先选择远程 Tolv\",\"status\":\"error\"}\n",
       false},
      {"refused",
       with({"--share-status=400", "--share-refusal=此目录正在共享，请先停止原共享再调整权限"}),
       "read",
       "{\"message\":\"无法共享本机项目：此目录正在共享，请先停止原共享再调整权限\",\"status\":"
       "\"error\"}\n",
       true},
      {"no session", with({"--share-status=409", "--share-refusal=工作环境已切换，请重新选择项目"}),
       "write",
       "{\"message\":\"无法共享本机项目：工作环境已切换，请重新选择项目\",\"status\":\"error\"}\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.flags);
    Answer a = Run({"share-project", "--json", "--connection", "c1", c.permission, dir});
    EXPECT_EQ(a.raw, c.out) << a;
    EXPECT_EQ(a.code, c.out.find("\"error\"") == std::string::npos ? 0 : 1) << a;
    auto posts = fake_.Requests("/api/client/project-shares");
    ASSERT_EQ(posts.size(), c.posted ? 1u : 0u);
    if (c.posted) {
      // The controller token itself travels, never written out here.
      EXPECT_EQ(posts[0]["body"],
                nlohmann::json({{"token", "controller-token"},
                                {"path", dir},
                                {"readonly", std::string(c.permission) == "read"}}));
      EXPECT_EQ(posts[0]["headers"]["X-Tolv-Connection"], nlohmann::json({"c1"}));
    }
    EndCase();
  }
}

// What the controller client puts on the wire.
TEST_F(LauncherFakeTest, RequestHeadersAndProofs) {
  StartFake({"--stop-polls=1", "--terminals=closed"});
  Answer a = Run({"prepare-update", "--json", "--stop"});
  ASSERT_EQ(a.Status(), "prepared") << a;
  const std::string session_cookie = "tolv_session_" + std::to_string(fake_.port()) + "=session";
  const std::string view_cookie =
      "tolv_session_" + std::to_string(fake_.port()) + "-desktop=trusted-view";
  bool context_seen = false;
  const auto requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    const std::string path = r["path"];
    SCOPED_TRACE(r.dump());
    const auto& headers = r["headers"];
    // Every request names the service's origin and declares JSON, GET
    // requests included.
    EXPECT_EQ(headers.value("Origin", nlohmann::json::array()), nlohmann::json({FakeOrigin()}));
    EXPECT_EQ(headers.value("Content-Type", nlohmann::json::array()),
              nlohmann::json({"application/json"}));
    // The local connection is named once the context showed the local
    // environment of this very directory, and from then on.
    if (context_seen) {
      EXPECT_EQ(headers.value("X-Tolv-Connection", nlohmann::json::array()),
                nlohmann::json({"local"}));
    } else {
      EXPECT_FALSE(headers.contains("X-Tolv-Connection"));
    }
    if (path == "/api/client/context") context_seen = true;
    if (path == "/api/launch") {
      EXPECT_EQ(r["body"]["token"], "controller-token");
    }
    if (path == "/api/session") {
      EXPECT_EQ(r["body"]["token"], "ticket");
    }
    if (path == "/api/handoff") {
      EXPECT_EQ(r["body"]["token"], "controller-token");
    }
    if (path == "/api/stop") {
      EXPECT_EQ(r["body"], nlohmann::json::object());
    }
    // The stop and what follows act as the desktop's trusted view.
    if (path == "/api/stop" || path == "/api/status" || path == "/api/terminals") {
      EXPECT_EQ(r["cookies"], nlohmann::json({session_cookie, view_cookie}));
    }
  }
  EXPECT_TRUE(context_seen);
}

TEST_F(LauncherFakeTest, StopOfAnotherDirectorysServiceIsNotTrustedView) {
  // The service's configuration lives elsewhere: the launcher must not act
  // as the trusted view of this directory's local environment.
  StartFake({"--stop-polls=0", "--config-path=/elsewhere/config.json"});
  Answer a = Run({"prepare-update", "--json", "--stop"});
  ASSERT_EQ(a.Status(), "prepared") << a;
  auto stop = fake_.Requests("/api/stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_FALSE(stop[0]["headers"].contains("X-Tolv-Connection"));
  EXPECT_EQ(stop[0]["cookies"],
            nlohmann::json({"tolv_session_" + std::to_string(fake_.port()) + "=session"}));
}

// ---- Slow: waits that run to their limits --------------------------------------

class LauncherFakeSlowTest : public LauncherFakeTest {};

TEST_F(LauncherFakeSlowTest, WaitingForTheExit) {
  struct Case {
    const char* name;
    Flags flags;
    // Built from the fake's pid and, for a successor, the new record's pid.
    std::function<std::string(int old_pid, int64_t new_pid)> error;
  };
  // The launcher waits about 10 s; the cases sit 2 s on either side of it so
  // that a loaded machine cannot move one across.
  const std::vector<Case> cases = {
      {"the service leaves after 8 s", {"--exit-after=8"}, nullptr},
      {"the service is still there after 12 s",
       {"--exit-after=12"},
       [](int old_pid, int64_t) {
         return "后台（进程 " + std::to_string(old_pid) +
                "）尚未退出，未强制结束进程。请稍后重试更新。";
       }},
      {"a desktop entry still there after 12 s",
       {"--exit-after=12", "--desktop-gateway"},
       [](int old_pid, int64_t) {
         return "桌面连接服务（进程 " + std::to_string(old_pid) +
                "）尚未退出，未强制结束进程。请稍后重试更新。";
       }},
      {"a new service appears while the old one leaves",
       {"--new-controller"},
       [](int old_pid, int64_t new_pid) {
         return "后台退出期间又启动了新的后台（进程 " + std::to_string(new_pid) + "，原进程 " +
                std::to_string(old_pid) +
                "），通常是 Tolv 窗口正在重新连接。未强制结束进程，请关闭 Tolv 窗口后重试更新。";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.flags);
    Answer a = Run({"prepare-update", "--json"});
    EXPECT_EQ(Count("/api/handoff"), 1u);
    if (!c.error) {
      EXPECT_EQ(a.Status(), "prepared") << a;
      EXPECT_TRUE(LockFree());
    } else {
      // Only a successor's record is read: the old service may be removing
      // its own by now.
      auto rec = Record();
      const int64_t now_named = rec ? rec->pid : 0;
      EXPECT_EQ(a.code, 1) << a;
      EXPECT_EQ(a.Message(), c.error(fake_.pid(), now_named)) << a;
    }
    EndCase();
  }
}

// A hand-over may take longer than an ordinary request, which gives up at
// the client's own time-out (5 s).
TEST_F(LauncherFakeSlowTest, SlowReplies) {
  StartFake({"--delay=/api/handoff:7"});
  Answer prepared = Run({"prepare-update", "--json"});
  EXPECT_EQ(prepared.Status(), "prepared") << prepared;
  EXPECT_EQ(Count("/api/handoff"), 1u);
  EndCase();

  StartFake({"--delay=/api/status:8"});
  Answer stalled = Run({"prepare-update", "--json", "--stop"});
  EXPECT_EQ(stalled.code, 1) << stalled;
  EXPECT_EQ(stalled.Status(), "error") << stalled;
  EXPECT_EQ(Count("/api/status"), 1u);
  EXPECT_EQ(Count("/api/handoff"), 0u);
  EXPECT_TRUE(fake_.Running());
}

TEST_F(LauncherFakeSlowTest, SilentLockHolder) {
  // A process holds control.lock and publishes nothing (a service that
  // hangs in its start-up): nothing may start beside it.
  StartFake({"--silent"});
  Answer prepare = Run({"prepare-update", "--json"});
  EXPECT_EQ(prepare.code, 1) << prepare;
  EXPECT_EQ(prepare.Message(), kSilentPrepare) << prepare;
  Answer desktop = Run({"desktop", "--json"});
  EXPECT_EQ(desktop.code, 1) << desktop;
  EXPECT_EQ(desktop.Message(), kSilentDesktop) << desktop;
  EXPECT_FALSE(Exists("control.json"));
  EXPECT_TRUE(fake_.Running());
}

}  // namespace
}  // namespace tolv
