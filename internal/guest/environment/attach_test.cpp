/*
 * Exercises the attach code against temporary folders, a scripted guest and a real local HTTP
 * server that plays the browser controller. The probes, the folder lookup and the parser are
 * called directly with small inputs. The attach tests queue guest answers in ScriptedGuest, run
 * AttachEnvironment, then compare what AttachHost recorded with the requests that reached the
 * server. The monitor tests reuse those fakes with a lock and a job flag the test controls, and
 * read the outcome back from the log lines.
 */
#include "internal/guest/environment/attach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "internal/browser/browser/guest_api.h"
#include "internal/guest/environment/bringup.h"
#include "internal/guest/environment/monitor_test_util.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"

#include "internal/guest/environment/records.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::TempDirTest;
using platform::testing::WriteFile;

class StateProbeTest : public TempDirTest {
 protected:
  // Creates one level only, so parents have to be made first, as with "state" and then
  // "state/vuvu".
  std::string Mkdir(const std::string& rel) {
    const std::string path = dir_ + "/" + rel;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    return path;
  }
};

TEST_F(StateProbeTest, InstanceReadyNeedsAConfigurationFileAndADisk) {
  const std::string inst = Mkdir("inst");
  EXPECT_FALSE(VuvuInstanceReady(inst));
  WriteFile(inst + "/vuvu.yaml", "memory: 4GiB\n", 0600);
  EXPECT_FALSE(VuvuInstanceReady(inst)) << "no disk";
  // A link to a missing disk is no disk.
  ASSERT_EQ(::symlink((dir_ + "/missing").c_str(), (inst + "/disk").c_str()), 0);
  // The link exists, but stat follows it to a missing target, so it fails the regular file test.
  EXPECT_FALSE(VuvuInstanceReady(inst));
  // The file is empty on purpose: a disk counts by being a regular file, whatever its size.
  WriteFile(inst + "/basedisk", "", 0600);
  EXPECT_TRUE(VuvuInstanceReady(inst));

  // vuvu.yaml as a folder is no configuration; a link to a real file is.
  const std::string other = Mkdir("other");
  // With a valid diffdisk beside it, the folder named vuvu.yaml is the one thing that can make
  // this instance not ready.
  Mkdir("other/vuvu.yaml");
  WriteFile(other + "/diffdisk", "", 0600);
  EXPECT_FALSE(VuvuInstanceReady(other));
  WriteFile(dir_ + "/real.yaml", "cpus: 2\n", 0600);
  const std::string linked = Mkdir("linked");
  // The counterpart of the dangling link above: here the target exists and is a regular file, so
  // the link passes.
  ASSERT_EQ(::symlink((dir_ + "/real.yaml").c_str(), (linked + "/vuvu.yaml").c_str()), 0);
  WriteFile(linked + "/disk", "", 0600);
  EXPECT_TRUE(VuvuInstanceReady(linked));
  EXPECT_FALSE(VuvuInstanceReady(""));
}

TEST_F(StateProbeTest, PreparedByTheOwnInstanceOrTheBuiltBase) {
  EXPECT_FALSE(VuvuEnvironmentPrepared(dir_));
  Mkdir("state");
  Mkdir("state/vuvu");
  const std::string base = Mkdir("state/vuvu/base");
  WriteFile(base + "/vuvu.yaml", "", 0600);
  WriteFile(base + "/disk", "", 0600);
  // Configuration and disk are both present at this point, so the false result comes from the
  // marker alone.
  EXPECT_FALSE(VuvuEnvironmentPrepared(dir_)) << "a base without its marker";
  WriteFile(dir_ + "/state/.burrowkit-base-version", "1\n", 0600);
  EXPECT_TRUE(VuvuEnvironmentPrepared(dir_));

  // Removing the marker disqualifies the base again, so the last check can pass only through the
  // environment's own instance.
  ASSERT_EQ(::unlink((dir_ + "/state/.burrowkit-base-version").c_str()), 0);
  const std::string own = InstanceDir(dir_);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0) << own;
  WriteFile(own + "/vuvu.yaml", "", 0600);
  WriteFile(own + "/disk", "", 0600);
  EXPECT_TRUE(VuvuEnvironmentPrepared(dir_));
}

TEST_F(StateProbeTest, AliveOnlyForTheRecordedLiveProcess) {
  const std::string env = EnvironmentDir(dir_);
  EXPECT_FALSE(VMAlive(dir_, ""));
  EXPECT_FALSE(VMAlive(dir_, env)) << "no record";
  Mkdir("state");
  Mkdir("state/vuvu");
  // Built from the same InstanceName call that VMAlive uses, so the record lands where the probe
  // looks.
  const std::string inst = dir_ + "/state/vuvu/" + InstanceName(dir_, env);
  ASSERT_EQ(::mkdir(inst.c_str(), 0700), 0);
  const std::string record = inst + "/tolv-running.json";
  // The test process stands in for the VM's keeper: its pid is certain to be live and its start
  // token can be read.
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  WriteFile(record,
            "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"" + *started +
                "\",\"fingerprint\":\"f\"}",
            0600);
  EXPECT_TRUE(VMAlive(dir_, env));
  // The same pid with another start token is another process.
  WriteFile(record, "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"1\",\"fingerprint\":\"f\"}",
            0600);
  // The pid is still live here, so the result rests on the start token. This is what protects
  // against a pid that was reused by another process.
  EXPECT_FALSE(VMAlive(dir_, env));
  // Zero names no process, and a record with it must not be taken for a running VM.
  WriteFile(record, "{\"pid\":0,\"fingerprint\":\"f\"}", 0600);
  EXPECT_FALSE(VMAlive(dir_, env));
  // A record that does not decode ends in the same answer as a missing one, not in an error.
  WriteFile(record, "not json", 0600);
  EXPECT_FALSE(VMAlive(dir_, env));
}

TEST(SharedRootTest, LongestHostRootWins) {
  // Besides one usable folder the group holds a guest path and an empty string, which the lookup
  // has to pass over; the relative entry below serves the same purpose for project folders.
  const std::vector<ProjectGroup> groups = {
      {"/home/u/ws", {"/home/u/shared", "/run/client-projects/a", ""}},
  };
  const std::vector<std::string> folders = {"/home/u", "/home/u/shared/deep", "relative/dir",
                                            "/run/client-projects"};
  struct Case {
    std::string path;
    std::string root, partner;
  };
  // For "/home/u/shared/x" both "/home/u" (7 characters) and "/home/u/shared" (14) contain the
  // path; the longer wins and brings the group's workspace. One level deeper,
  // "/home/u/shared/deep" (19) wins and, being a project folder, is its own partner.
  for (const Case& c : std::vector<Case>{
           {"/home/u/shared/x", "/home/u/shared", "/home/u/ws"},
           {"/home/u/shared/deep/y", "/home/u/shared/deep", "/home/u/shared/deep"},
           {"/home/u/other", "/home/u", "/home/u"},
           {"/home/u", "/home/u", "/home/u"},
           // A guest path of a client project never counts, even when it
           // would contain the path.
           {"/run/client-projects/a/file", "", ""},
           {"/etc/passwd", "", ""},
       }) {
    const SharedRootMatch m = SharedRoot(folders, groups, c.path);
    EXPECT_EQ(m.root, c.root) << c.path;
    EXPECT_EQ(m.partner, c.partner) << c.path;
  }
  // Of two equally long roots the first stays.
  const SharedRootMatch tie = SharedRoot({"/a/b"}, {{"/ws", {"/a/b"}}}, "/a/b/c");
  // "/a/b" is offered first by the group and then as a project folder. Equal length does not
  // replace a match, so the partner is the workspace and not "/a/b".
  EXPECT_EQ(tie.partner, "/ws");
}

TEST(GuestComponentsTest, TheTwoFindings) {
  EXPECT_TRUE(GuestComponentsUnavailable(ErrComponentsMissingOrInterrupted()));
  // The wrapped sentinel shows that the match goes by identity through the chain and not by
  // comparing messages.
  EXPECT_TRUE(GuestComponentsUnavailable(base::Wrap(ErrComponentsNeedUpdate(), "attach")));
  EXPECT_FALSE(GuestComponentsUnavailable(base::Error::New(std::string(kBrowserControlMissing))));
  // An empty error stands for success and must not be read as a component finding.
  EXPECT_FALSE(GuestComponentsUnavailable({}));
}

}  // namespace
}  // namespace tolv::guest::environment

// ---- The connection facts and the attach ------------------------------------------------

namespace tolv::guest::environment {
namespace {

// The revision is taken from CurrentRevision, so these tests keep working when the components
// change; the protocol number is written out and has to follow by hand.
std::string CurrentManifest() {
  return R"({"protocol":1,"revision":")" + components::CurrentRevision() +
         R"(","app_version":"1.0"})";
}

TEST(ParseGuestConnectionTest, ThreeParts) {
  const std::string creds = R"({"token":"t0k","display_scale":2,"dynamic_scale":false})";
  struct Case {
    std::string output;
    std::string finding;  // "" for none
  };
  // Findings are compared by message, so an empty string in the table stands for no finding.
  const std::string missing = ErrComponentsMissingOrInterrupted().message();
  const std::string update = ErrComponentsNeedUpdate().message();
  // The second case spreads the credentials over four lines and ends with a newline after the
  // manifest. The fifth has a current manifest, so its finding comes from the marker line alone.
  // The seventh has the right revision but another protocol, which shows that the revision by
  // itself does not make a manifest current. In the last three the credentials are absent, have an
  // empty token, or the output is empty.
  for (const Case& c : std::vector<Case>{
           {creds + "\npw\n" + CurrentManifest(), ""},
           {"{\n  \"token\": \"t0k\",\n  \"display_scale\": 2\n}\npw\n" + CurrentManifest() + "\n",
            ""},
           {creds + "\npw\nnull", missing},
           {creds + "\npw\n{\"updating\":true}\nupdating", missing},
           {creds + "\npw\n" + CurrentManifest() + "\nupdating", missing},
           {creds + "\npw\n{\"protocol\":1,\"revision\":\"old\",\"app_version\":\"0.9\"}", update},
           {creds + "\npw\n{\"protocol\":2,\"revision\":\"" + components::CurrentRevision() +
                "\",\"app_version\":\"\"}",
            update},
           {"\npw\n" + CurrentManifest(), std::string(kBrowserControlMissing)},
           {R"({"token":"","display_scale":1})" "\npw\n" + CurrentManifest(),
            std::string(kBrowserControlMissing)},
           {"", std::string(kBrowserControlMissing)},
       }) {
    GuestConnection g = ParseGuestConnection(c.output);
    EXPECT_EQ(g.finding.message(), c.finding) << c.output;
  }
  // The table checks findings only; this run checks that each value ends up in its own field.
  GuestConnection g = ParseGuestConnection(creds + "\nthe-password\n" + CurrentManifest());
  EXPECT_EQ(g.credentials.token, "t0k");
  EXPECT_EQ(g.credentials.display_password, "the-password");
  EXPECT_EQ(g.credentials.display_scale, 2);
  ASSERT_TRUE(g.manifest);
  EXPECT_TRUE(g.manifest->Current());
}

// The whole text is compared, since the guest's shell runs it as it stands. The snapshot must
// begin on a line of its own after the marker command.
TEST(AttachScriptTest, MarkerLineThenSnapshot) {
  EXPECT_EQ(AttachScript(true, "SNAP"),
            "if ! sudo -n test -e /etc/workbench/login-browser-mode; then sudo -n install -m 0644 "
            "/dev/null /etc/workbench/login-browser-mode || exit 1; fi\nSNAP");
  EXPECT_EQ(AttachScript(false, "SNAP"),
            "if sudo -n test -e /etc/workbench/login-browser-mode; then sudo -n rm -f "
            "/etc/workbench/login-browser-mode || exit 1; fi\nSNAP");
}

TEST(AttachFailureTest, KindsAndTexts) {
  const base::Context live = base::Context::Background();
  // The status is read out of the message text, so the wording "exit status 255" matters here and
  // in the queued answers further down.
  const base::Error transport = base::Error::New("guest control script: exit status 255");
  GuestFailure f = ClassifyGuestFailure(transport, live);
  EXPECT_EQ(f.kind, "transport");
  EXPECT_EQ(f.exit, 255);
  base::Error err = AttachFailure(f, transport);
  EXPECT_EQ(err.message(),
            "连接环境控制通道失败：与环境的 SSH 连接中断（退出码 255）。请重新连接；"
            "持续失败时保存工作后重启环境。（代码 environment.control.attach）");
  EXPECT_EQ(usererror::Code(err), "environment.control.attach");

  // A limit of one nanosecond ends the context almost at once, and waiting on it makes the
  // classification independent of scheduling.
  auto [ended, cancel] = base::WithTimeout(live, std::chrono::nanoseconds(1));
  ended.wait();
  // The text alone would give "script" with exit 1. The ended context turns the kind into
  // "timeout", while the parsed 1 is kept.
  f = ClassifyGuestFailure(base::Error::New("guest control script: exit status 1"), ended);
  cancel();
  EXPECT_EQ(f.kind, "timeout");
  EXPECT_EQ(f.exit, 1);
  // The error passed in is the transport one, yet the timeout text appears: the reason follows the
  // kind and not the error.
  EXPECT_NE(AttachFailure(f, transport).message().find("读取环境连接信息超时"), std::string::npos);

  // No status phrase in the text, so exit keeps its default of -1 and the kind falls through to
  // "script".
  f = ClassifyGuestFailure(base::Error::New("broken"), live);
  EXPECT_EQ(f.kind, "script");
  EXPECT_EQ(f.exit, -1);
  EXPECT_NE(AttachFailure(f, base::Error::New("broken")).message().find("未能取得环境的连接信息"),
            std::string::npos);
}

// A host that records readiness and the gate; a runtime whose guest answers
// from a list and whose VM runs as the test says.
class AttachHost : public Host {
 public:
  // config_ is built from the member profile_, not from the moved parameter. This needs profile_
  // to be declared before config_, because members are initialized in declaration order.
  explicit AttachHost(std::string profile) : profile_(std::move(profile)), config_(profile_ + "/config.json") {}
  const std::string& Profile() const override { return profile_; }
  const std::string& ConfigPath() const override { return config_; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::mutex& OperationLock() override { return op_; }
  bool JobBusy() override { return false; }
  // Overwrites the credentials as well, so a call with false and an empty value also wipes the
  // stored token.
  void SetReady(bool r, const GuestCredentials& c) override {
    ready = r;
    credentials = c;
  }
  bool Ready() override { return ready; }
  std::shared_ptr<jobs::Execution> CurrentExecution() override { return nullptr; }
  Preferences PreferencesCopy() override { return preferences; }
  base::Error CloseProxyGate(std::string_view reason) override {
    gate_reasons.emplace_back(reason);
    return {};
  }
  // The shares are restored only once the service is ready.
  void RestoreProjectShares() override { restored_ready.push_back(ready); }
  bool TransferShareCurrent() override { return transfer_current; }
  bool transfer_current = true;
  bool ready = false;
  GuestCredentials credentials;
  Preferences preferences;
  std::vector<std::string> gate_reasons;
  // Holds the readiness seen at each restore call, so one vector shows both how often the shares
  // were restored and whether that came after SetReady.
  std::vector<bool> restored_ready;

 private:
  std::string profile_, config_;
  std::mutex op_;
};

// Stands in for the guest: scripts are recorded in call order and answers are consumed from the
// front, one per call. A test queues as many answers as it expects script runs.
class ScriptedGuest : public Runtime {
 public:
  bool VMRunning(const base::Context&) override { return running; }
  base::Result<std::string> Guest(const base::Context&, const std::string& script) override {
    scripts.push_back(script);
    // This text has no exit status, so it is classified as "script" and is not retried; an
    // unexpected extra run shows up as a failed attach.
    if (answers.empty()) return base::Fail(std::string("no answer"));
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  bool running = true;
  std::vector<base::Result<std::string>> answers;
  std::vector<std::string> scripts;
};

// Joins the fakes to a real GuestAPI that talks HTTP to the local test server, so the order of
// requests, the authorization header and the bodies are checked as sent.
class AttachTest : public TempDirTest {
 protected:
  AttachTest()
      : server_([this](web::ResponseWriter& w, web::Request& r) {
          std::string body = r.body ? web::ReadAllLimited(r.body, 4096).value_or("") : "";
          {
            // The handler and the test can touch the list from different threads, so both sides
            // take mu_.
            std::lock_guard lock(mu_);
            // Method, path, authorization and body are joined by single spaces. A request without
            // a body therefore ends in a space, which the expected strings have to include.
            requests_.push_back(r.method + " " + r.path + " " + r.header.Get("Authorization") +
                                " " + body);
          }
          // Only the health route fails when the flag is set; other routes still answer with an
          // empty JSON object.
          if (r.path == "/health" && unhealthy_) {
            w.WriteHeader(503);
            return;
          }
          (void)w.Write("{}");
        }) {}
  void SetUp() override {
    // The base SetUp runs first because the host's profile is built from dir_.
    TempDirTest::SetUp();
    host_ = std::make_unique<AttachHost>(dir_);
    rt_.Attach(*host_);
    const int port = server_.port();
    // GuestAPI reaches its server through a command's standard input and output. Here bash opens
    // descriptor 3 to the server's port; one cat copies replies to stdout in the background, the
    // other copies stdin to the socket, and wait keeps the shell alive until the replies end.
    api_ = std::make_unique<browser::browser::GuestAPI>([port]() -> base::Result<proc::Command> {
      proc::Command cmd;
      cmd.name = "/bin/bash";
      cmd.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                            "; cat <&3 & cat >&3; wait"};
      return cmd;
    });
    seams_.snapshot_script = "SNAP";
    seams_.browser = api_.get();
    // Replaces the default pause of 500 ms, so the retry test does not slow the run.
    seams_.transport_retry = std::chrono::milliseconds(1);
  }
  std::vector<std::string> Requests() {
    // Returns a copy made under the lock, so the caller can compare it while the server is still
    // running.
    std::lock_guard lock(mu_);
    return requests_;
  }
  static std::string Snapshot() {
    return R"({"token":"tok","display_scale":2,"dynamic_scale":false})" "\npass\n" +
           CurrentManifest();
  }
  std::vector<eventlog::Event> ControlEvents() {
    // seams_.log_dir stays empty in these tests, so AttachEnvironment writes under the host's
    // profile, which is dir_; this reads the same folder.
    auto events = eventlog::Store::New(dir_ + "/logs").EventsSince({}, "environment-control");
    return events ? *events : std::vector<eventlog::Event>{};
  }

  web::testing::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Atomic because the test sets it while the handler reads it.
  std::atomic<bool> unhealthy_{false};
  std::unique_ptr<AttachHost> host_;
  ScriptedGuest rt_;
  std::unique_ptr<browser::browser::GuestAPI> api_;
  AttachSeams seams_;
};

TEST_F(AttachTest, ReadyAfterHealthAndHomePage) {
  rt_.answers = {Snapshot()};
  EXPECT_FALSE(AttachEnvironment(*host_, rt_, seams_));
  EXPECT_TRUE(host_->ready);
  EXPECT_EQ(host_->credentials.token, "tok");
  EXPECT_EQ(host_->credentials.display_password, "pass");
  // The order matters as well as the content: the home page is set after the health check has
  // passed, both with the token from the snapshot. No home page preference is set, so the default
  // is sent.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "GET /health Bearer tok ",
                            "POST /homepage Bearer tok {\"url\":\"https://www.wikipedia.org/\"}"}));
  ASSERT_EQ(rt_.scripts.size(), 1u);
  EXPECT_TRUE(rt_.scripts[0].ends_with("\nSNAP"));
  // The fake's preferences are left at their defaults, under which the script takes the branch
  // that removes the marker.
  EXPECT_NE(rt_.scripts[0].find("rm -f"), std::string::npos) << "reuse off removes the marker";
  EXPECT_EQ(host_->restored_ready, std::vector<bool>{true}) << "the shares come back once ready";
}

// A running VM whose transfer share is in an older layout is not attached:
// the service stays not ready, the gate closes, and the share error asks
// for a restart; a VM that is not running is refused as before.
TEST_F(AttachTest, AnOlderTransferShareOfTheRunningVMIsNotAttached) {
  // Starting from ready makes the later check meaningful: the refused attach has to clear it.
  host_->ready = true;
  host_->transfer_current = false;
  // The queued answer would lead to a successful attach, so the refusal can only come from the
  // share check that runs ahead of the guest script.
  rt_.answers = {Snapshot()};
  base::Error err = AttachEnvironment(*host_, rt_, seams_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), std::string(kTransferMountMismatch));
  const auto* share = base::As<jobs::ShareError>(err);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->recovery(), "environment-restart");
  EXPECT_EQ(share->path(), "");
  EXPECT_FALSE(host_->ready);
  EXPECT_EQ(host_->gate_reasons, std::vector<std::string>{std::string(kTransferMountMismatch)});
  EXPECT_TRUE(rt_.scripts.empty()) << "the guest is not asked";

  // With the VM stopped the older share no longer matters: the refusal is the plain "not started"
  // one, and the gate is not closed for it.
  rt_.running = false;
  host_->gate_reasons.clear();
  err = AttachEnvironment(*host_, rt_, seams_);
  EXPECT_EQ(err.message(), "环境尚未启动");
  EXPECT_TRUE(host_->gate_reasons.empty());
}

TEST_F(AttachTest, OneTransportFailureIsRetried) {
  host_->preferences.reuse_claude_login = true;
  host_->preferences.browser_home_url = "https://example.org/";
  // The first answer is classified as transport and triggers the single retry; the second is a
  // full snapshot.
  rt_.answers = {base::Fail(std::string("guest control script: exit status 255")), Snapshot()};
  EXPECT_FALSE(AttachEnvironment(*host_, rt_, seams_));
  EXPECT_TRUE(host_->ready);
  EXPECT_EQ(rt_.scripts.size(), 2u);
  // The same script is sent both times. With reuse switched on it holds the command that creates
  // the marker.
  EXPECT_NE(rt_.scripts[0].find("install -m 0644"), std::string::npos);
  EXPECT_EQ(Requests().back(), "POST /homepage Bearer tok {\"url\":\"https://example.org/\"}");
  // A failure that the retry recovers from leaves no event behind.
  EXPECT_TRUE(ControlEvents().empty());
}

TEST_F(AttachTest, AnUnreachableGuestLogsOneWarning) {
  host_->ready = true;
  const base::Error ssh = base::Error::New("guest control script: exit status 255");
  // Two answers cover the first run and its one retry. A third run would get "no answer" and
  // change the logged failure to script.
  rt_.answers = {base::Fail(ssh), base::Fail(ssh)};
  base::Error err = AttachEnvironment(*host_, rt_, seams_);
  EXPECT_EQ(err.message(),
            "连接环境控制通道失败：与环境的 SSH 连接中断（退出码 255）。请重新连接；"
            "持续失败时保存工作后重启环境。（代码 environment.control.attach）");
  EXPECT_FALSE(host_->ready);
  auto events = ControlEvents();
  // Two failed runs give one event, because the warning is written after the retry has been used
  // up.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].message, "stage=attach failure=transport exit=255");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(AttachTest, ManifestFindingsCloseTheGate) {
  const std::string creds = R"({"token":"tok","display_scale":2})";
  struct Case {
    std::string manifest;
    base::Error finding;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"updating\":true}\nupdating", ErrComponentsMissingOrInterrupted(),
            "环境组件清单缺失或上次更新中断，外网保持关闭"},
           {R"({"protocol":1,"revision":"other","app_version":"x"})", ErrComponentsNeedUpdate(),
            "环境组件需要更新，外网保持关闭"},
       }) {
    // Host and runtime are shared by the passes, so the reasons of the previous case have to go
    // before the next attach.
    host_->gate_reasons.clear();
    GuestConnection stored;
    // Set anew in each pass, since the lambda refers to that pass's local variable.
    seams_.store_findings = [&](const GuestConnection& g) { stored = g; };
    rt_.answers = {creds + "\npw\n" + c.manifest};
    base::Error err = AttachEnvironment(*host_, rt_, seams_);
    EXPECT_TRUE(base::Is(err, c.finding)) << err.message();
    EXPECT_TRUE(GuestComponentsUnavailable(err));
    EXPECT_EQ(host_->gate_reasons, std::vector<std::string>{c.reason});
    // The finding reached the store even though the attach failed, because it is handed over
    // before the finding is acted on.
    EXPECT_TRUE(base::Is(stored.finding, c.finding));
    EXPECT_FALSE(host_->ready);
  }
  // Checked after the loop, so it covers both cases: a component finding ends the attach before
  // the controller is contacted.
  EXPECT_TRUE(Requests().empty()) << "the controller is not asked";
  EXPECT_TRUE(host_->restored_ready.empty()) << "no share without a ready guest";
}

TEST_F(AttachTest, AnUnhealthyControllerKeepsTheServiceNotReady) {
  unhealthy_ = true;
  rt_.answers = {Snapshot()};
  base::Error err = AttachEnvironment(*host_, rt_, seams_);
  // The type is what matters here: a controller failure has to be distinguishable from a guest
  // script failure.
  EXPECT_NE(base::As<browser::browser::BrowserControlError>(err), nullptr) << err.message();
  EXPECT_FALSE(host_->ready);
  EXPECT_TRUE(host_->restored_ready.empty());

  // The single answer was used up above, so reaching the guest now would give "no answer"; the
  // expected text shows that the VM check comes first.
  rt_.running = false;
  err = AttachEnvironment(*host_, rt_, seams_);
  EXPECT_EQ(err.message(), "环境尚未启动");
}

}  // namespace
}  // namespace tolv::guest::environment

// ---- Health and the environment monitor ---------------------------------------------------

namespace tolv::guest::environment {
namespace {

// Lets a test drive what a monitor round looks at: the operation lock, the job flag and the
// credentials. The lock here is public and replaces the private one of the base class.
class MonitorHost : public AttachHost {
 public:
  using AttachHost::AttachHost;
  bool JobBusy() override { return job; }
  std::mutex& OperationLock() override { return op; }
  GuestCredentials Credentials() override { return credentials; }
  bool job = false;
  std::mutex op;
};

TEST(MonitorHealthTickTest, TheHealthRules) {
  platform::testing::TempDir dir("tolv-health");
  MonitorHost host(dir.path());
  ScriptedGuest rt;
  rt.Attach(host);
  const base::Context ctx = base::Context::Background();
  // The check returns this variable by reference capture, so assigning to it changes the result of
  // the next round.
  base::Error health;
  std::vector<std::string> tokens;
  auto check = [&](const std::string& token) {
    tokens.push_back(token);
    return health;
  };
  host.SetReady(true, {"tok", "pw", 1, false});
  int failures = 0;
  health = base::Error::New("503");
  // The count goes from 0 to 1 and the VM is running, so neither condition for ending readiness
  // holds.
  MonitorHealthTick(host, rt, ctx, check, failures);
  EXPECT_TRUE(host.ready) << "one failure with the VM alive";
  EXPECT_EQ(failures, 1);
  // The count reaches 2, readiness ends, and the count goes back to 0 for the next ready period.
  MonitorHealthTick(host, rt, ctx, check, failures);
  EXPECT_FALSE(host.ready) << "the second in a row";
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok", "tok"}));

  host.SetReady(true, {"tok", "pw", 1, false});
  health = {};
  // Set to 1 by hand, one short of the limit, to show that a success clears a count that was
  // already building up.
  failures = 1;
  MonitorHealthTick(host, rt, ctx, check, failures);
  EXPECT_EQ(failures, 0) << "a success resets the count";
  rt.running = false;
  health = base::Error::New("503");
  // The count only gets from 0 to 1 here, so it is the stopped VM that ends readiness.
  MonitorHealthTick(host, rt, ctx, check, failures);
  EXPECT_FALSE(host.ready) << "one failure with the VM gone";
}

// Counts the attaches of the monitor.
class CountingGuest : public ScriptedGuest {
 public:
  base::Error AttachGuest(const base::Context&) override {
    // The error returned next is discarded by the monitor round, so the counter is the test's
    // evidence that the attach was tried.
    ++attaches;
    return base::Error::New("环境尚未启动");
  }
  int attaches = 0;
};

class EnvironmentMonitorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host_ = std::make_unique<MonitorHost>(dir_);
    rt_.Attach(*host_);
    log_ = std::make_unique<MonitorTimingLog>(dir_ + "/logs");
    monitor_ = std::make_unique<EnvironmentMonitor>(
        *host_, rt_, *log_, [this](const std::string&) {
          // The token is ignored here; MonitorHealthTickTest covers what is passed to the check.
          ++checks_;
          return health_;
        });
  }
  std::vector<std::string> Lines() { return testing::MonitorLines(dir_ + "/logs"); }
  std::unique_ptr<MonitorHost> host_;
  CountingGuest rt_;
  std::unique_ptr<MonitorTimingLog> log_;
  // The monitor keeps references to the host, the runtime and the log. It is declared after them
  // and so is destroyed first.
  std::unique_ptr<EnvironmentMonitor> monitor_;
  int checks_ = 0;
  base::Error health_;
};

TEST_F(EnvironmentMonitorTest, BusyJobsAndAttaches) {
  const base::Context ctx = base::Context::Background();
  {
    std::lock_guard busy(host_->op);
    monitor_->Tick(ctx);
    monitor_->Tick(ctx);
  }
  // The lock is free in this round, so the skip count returns to 0 although the job still keeps
  // any work from being done.
  host_->job = true;
  monitor_->Tick(ctx);
  host_->job = false;
  // Not ready: the round attaches (the guest here answers nothing).
  monitor_->Tick(ctx);
  // Of the rounds so far only the last found the lock free and no job, so there is one attach and
  // no health check.
  EXPECT_EQ(rt_.attaches, 1);
  EXPECT_EQ(checks_, 0);
  // Ready: a health round instead.
  host_->SetReady(true, {"tok", "", 1, false});
  monitor_->Tick(ctx);
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(rt_.attaches, 1);

  const auto lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("result=operation_lock_busy "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" consecutive_lock_skips=1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" consecutive_lock_skips=2")) << lines[1];
  EXPECT_NE(lines[2].find("result=job_running "), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" consecutive_lock_skips=0")) << lines[2];
  // This is the attach round: its attach returned an error, yet the round is logged as completed,
  // and its time is recorded under the environment_health stage just as a health round's would be.
  EXPECT_NE(lines[3].find("result=completed "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" environment_health_ms="), std::string::npos) << lines[3];
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("monitor=environment started=")) << line;
  }
}

}  // namespace
}  // namespace tolv::guest::environment
