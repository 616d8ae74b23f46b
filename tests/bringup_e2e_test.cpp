// Bringing the environment up and down end to end with the service's own
// environment runtime (tolv-fullmode-harness's default), whose
// environment commands are the harness's stand-in words over the stand-in
// guest and whose network side answers from harness.json. A fresh start
// runs setup then vm-start, attaches through the guest link and the
// browser controller in the guest, and a stop takes the guest down.
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "internal/guest/environment/bringup.h"
#include "internal/guest/environment/rules.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/guest/environment/records.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Exists;
using e2e::ModeOf;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

class BringupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
  }
  void TearDown() override {
    h_.Stop();
    for (int pid : ProcessesNaming(Config("state/vuvu"))) ::kill(pid, SIGKILL);
  }
  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }

  void Serve(json harness) {
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), harness.dump()));
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
  }
  json Status() { return e2e::StatusOf(h_, cookie_); }
  json Job(const std::string& target, const json& body = json::object()) {
    return e2e::PostAndFinish(h_, cookie_, target, body);
  }
  // The standard output of a command in the guest.
  std::string InGuest(const std::string& instance, const std::string& command) {
    auto r = h_.RunProgram(
        "/usr/bin/ssh", {"-F", instance + "/ssh.config", "-T", "vuvu-" + instance.substr(instance.rfind('/') + 1),
                "--", command});
    return r.out;
  }
  // The environment's own instance folder below state/vuvu.
  std::string InstanceDir() { return e2e::VuvuInstanceDir(h_.config_dir()); }
  // The instance name the service gives this configuration.
  std::string InstanceName() {
    return guest::environment::InstanceName(h_.config_dir(), guest::environment::EnvironmentDir(h_.config_dir()));
  }
  std::vector<json> Lines(const std::string& path) {
    std::vector<json> out;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::string cookie_;
};

TEST_F(BringupTest, AFreshStartRunsSetupThenVmStartAndAttachesAndAStopTakesItDown) {
  Serve(json::object());
  json job = Job("/api/start");
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job["message"], "已完成") << job.dump();

  const json status = Status();
  EXPECT_EQ(status["ready"], true) << status.dump();
  EXPECT_EQ(status["vm_running"], true);
  const std::string env_dir = status.value("environment_directory", "");

  const std::vector<json> commands = Lines(Config("standin-commands.jsonl"));
  ASSERT_EQ(commands.size(), 2u) << ReadAll(Config("standin-commands.jsonl"));
  EXPECT_EQ(commands[0]["args"], json::array({"setup"}));
  EXPECT_EQ(commands[1]["args"], json::array({"vm-start"}));
  for (const json& c : commands) {
    EXPECT_EQ(c["cwd"], env_dir) << c.dump();
    EXPECT_EQ(c["env"]["TOLV_CONFIG"], Config("config.json")) << c.dump();
    EXPECT_EQ(c["env"]["TOLV_JOB_ID"], job["id"]) << c.dump();
  }
  EXPECT_EQ(commands[0]["env"].value("TOLV_SETUP_PROGRESS", ""), "1");
  EXPECT_FALSE(commands[1]["env"].contains("TOLV_SETUP_PROGRESS"));

  const std::string log = job.value("log", "");
  EXPECT_NE(log.find("Installing base packages..."), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("TOLV_")) << line;

  // The suggestions of the Japanese exit were applied before the setup.
  const json config = json::parse(ReadAll(Config("config.json")), nullptr, false);
  EXPECT_EQ(config["timezone"], "Asia/Tokyo") << config.dump();
  EXPECT_EQ(ModeOf(Config("config.json")), 0600u);

  // The browser controller saw the health check with the token, then the
  // default home page.
  const std::string instance = InstanceDir();
  const std::vector<json> requests = Lines(instance + "/browser-controller.jsonl");
  ASSERT_GE(requests.size(), 2u) << ReadAll(instance + "/browser-controller.jsonl");
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/health");
  EXPECT_EQ(requests[0]["auth"], true);
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["path"], "/homepage");
  EXPECT_EQ(requests[1]["auth"], true);
  EXPECT_EQ(requests[1]["body"]["url"], "https://www.wikipedia.org/") << requests[1].dump();
  EXPECT_TRUE(Exists(instance + "/tolv-running.json"));

  // A second start finds the guest up: no environment command runs.
  job = Job("/api/start");
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(Lines(Config("standin-commands.jsonl")).size(), 2u);

  job = Job("/api/stop");
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  const std::vector<json> after = Lines(Config("standin-commands.jsonl"));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["args"], json::array({"stop", "--keep-proxy"}));
  EXPECT_EQ(after[2]["cwd"], env_dir);
  const json stopped = Status();
  EXPECT_EQ(stopped["ready"], false);
  EXPECT_EQ(stopped["vm_running"], false);
  EXPECT_FALSE(Exists(instance + "/tolv-running.json"));
  EXPECT_TRUE(Exists(instance + "/vuvu.yaml")) << "the stop keeps the instance";
  // The stop job that had no error stopped the proxy core last.
  const std::string trace = ReadAll(Config("harness-trace.txt"));
  EXPECT_NE(trace.rfind("stopWindowsCore"), std::string::npos) << trace;
}

TEST_F(BringupTest, SettingsRestartOnlyForANewNetworkIdentityAndSyncTheLoginMarker) {
  Serve(json::object());
  ASSERT_EQ(Job("/api/start").value("error", ""), "");
  const std::string instance = InstanceDir();
  auto settings = h_.GetAs("/api/settings", cookie_);
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->status, 200) << settings->body;
  json view = json::parse(settings->body);

  // The login browser switched on: the marker in the guest, no restart.
  view["reuse_claude_login"] = true;
  json job = Job("/api/settings", view);
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(Lines(Config("standin-commands.jsonl")).size(), 2u);
  EXPECT_EQ(InGuest(instance, "stat -c %a /etc/workbench/login-browser-mode"), "644\n");

  // The automatic language switched off: the previous profile is kept, the
  // environment stops and starts again and is ready.
  view["auto_language"] = false;
  job = Job("/api/settings", view);
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  const std::vector<json> commands = Lines(Config("standin-commands.jsonl"));
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2]["args"], json::array({"stop", "--keep-proxy"}));
  EXPECT_EQ(commands[3]["args"], json::array({"vm-start"}));
  EXPECT_EQ(ModeOf(Config("previous-profile.json")), 0600u);
  const json baseline = json::parse(ReadAll(Config("previous-profile.json")), nullptr, false);
  EXPECT_EQ(baseline["preferences"]["auto_language"], true) << baseline.dump();
  const json status = Status();
  EXPECT_EQ(status["ready"], true) << status.dump();
  EXPECT_EQ(status["can_restore"], true);
  // The saved exit policy is recorded for the store's selected node too
  // (the harness store's one node).
  const json store = json::parse(ReadAll(Config("proxy/sources.json")), nullptr, false);
  ASSERT_TRUE(store.contains("exit_policies")) << store.dump();
  EXPECT_EQ(store["exit_policies"]["0123456789abcdef01234567"],
            json::parse(ReadAll(Config("config.json")))["exit_policy"])
      << store.dump();

  // Off again: the marker goes.
  view["reuse_claude_login"] = false;
  job = Job("/api/settings", view);
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(InGuest(instance, "test -e /etc/workbench/login-browser-mode && echo there || echo gone"),
            "gone\n");
}

TEST_F(BringupTest, TheMonitorNoticesAGoneGuestAndANewServiceAttachesByItself) {
  h_.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", "400");
  Serve(json::object());
  ASSERT_EQ(Job("/api/start").value("error", ""), "");
  const std::string instance = InstanceDir();

  // A new service finds the running guest and attaches on its own.
  ASSERT_TRUE(h_.Terminate());
  ASSERT_TRUE(Exists(instance + "/tolv-running.json")) << "the guest outlives the service";
  ASSERT_EQ(h_.Start({"serve"}), "");
  cookie_ = h_.SessionCookie();
  EXPECT_TRUE(Eventually([&] { return Status().value("ready", false); }, 20s)) << Status().dump();

  // The keeper killed: no longer ready.
  const json record = json::parse(ReadAll(instance + "/tolv-running.json"), nullptr, false);
  ASSERT_GT(record.value("pid", 0), 0);
  ::kill(record.value("pid", 0), SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Status().value("ready", true); }, 20s)) << Status().dump();
}

TEST_F(BringupTest, AStartWhileTheGuestIsUpFollowsTheGate) {
  Serve({{"gate", "open"}});
  ASSERT_EQ(Job("/api/start").value("error", ""), "");
  ASSERT_EQ(Lines(Config("standin-commands.jsonl")).size(), 2u);
  auto knobs = [&](json j) {
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), j.dump()));
  };

  // Open: nothing runs.
  json job = Job("/api/start");
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_EQ(Lines(Config("standin-commands.jsonl")).size(), 2u);

  // Closed, and the safety check fails: the network check's failure, and
  // still nothing runs.
  knobs({{"gate", "closed"}, {"safety_check", "fail"}});
  job = Job("/api/start");
  EXPECT_EQ(job["message"], "环境已启动，联网检查未通过") << job.dump();
  EXPECT_EQ(job.value("network_check_failed", false), true) << job.dump();
  EXPECT_EQ(Lines(Config("standin-commands.jsonl")).size(), 2u);

  // A gate open for another configuration (the fingerprint of 64 zeros)
  // does not authorize this run: the check runs, and fails.
  knobs({{"gate", "stale"}, {"safety_check", "fail"}});
  job = Job("/api/start");
  EXPECT_EQ(job["message"], "环境已启动，联网检查未通过") << job.dump();
  // Open for this configuration, with the same failing check: no check.
  knobs({{"gate", "open"}, {"safety_check", "fail"}});
  job = Job("/api/start");
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_EQ(Lines(Config("standin-commands.jsonl")).size(), 2u);

  // The same with the network paused by the user: no check is wanted.
  knobs({{"gate", "closed"}, {"safety_check", "fail"}, {"network_paused", true}});
  job = Job("/api/start");
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_FALSE(job.value("network_check_failed", false)) << job.dump();

  // No gate controller: the environment restarts to load it.
  knobs({{"gate", "absent"}});
  job = Job("/api/start");
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  const std::vector<json> commands = Lines(Config("standin-commands.jsonl"));
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2]["args"], json::array({"stop", "--keep-proxy"}));
  EXPECT_EQ(commands[3]["args"], json::array({"vm-start"}));
  EXPECT_EQ(Status()["ready"], true);
}

TEST_F(BringupTest, AGuestLostDuringTheNetworkCheckEndsTheStartAsAStoppedEnvironment) {
  // The guest dies while the start's network check runs.
  Serve({{"safety_check", "lose-guest"}});
  json job = Job("/api/start");
  EXPECT_FALSE(job.value("network_check_failed", false)) << job.dump();
  EXPECT_NE(job.value("message", ""), "环境已启动，联网检查未通过") << job.dump();
  EXPECT_EQ(job.value("message", ""), "启动环境失败") << job.dump();
  EXPECT_NE(job.value("error", "").find("启动环境失败：环境尚未启动"), std::string::npos) << job.dump();
  const json status = Status();
  EXPECT_EQ(status["vm_running"], false) << status.dump();
  EXPECT_EQ(status["ready"], false) << status.dump();

  // With the check passing, the next start brings the environment back.
  ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), json::object().dump()));
  job = Job("/api/start");
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(Status()["ready"], true);
}

TEST_F(BringupTest, ABelgianExitSuggestsItsTimeZoneAndLanguage) {
  Serve({{"location",
          {{"ip", "192.0.2.20"}, {"country", "Belgium"}, {"country_code", "BE"},
           {"region", "Brussels"}, {"city", "Brussels"}, {"timezone", "Europe/Brussels"}}}});
  json job = Job("/api/start");
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  const json config = json::parse(ReadAll(Config("config.json")), nullptr, false);
  EXPECT_EQ(config["timezone"], "Europe/Brussels") << config.dump();
  EXPECT_EQ(config["locale"], "nl_BE.UTF-8");
  EXPECT_EQ(config["browser_language"], "nl-BE");
  EXPECT_EQ(ModeOf(Config("config.json")), 0600u);
}

TEST_F(BringupTest, AFailedSetupNamesTheQemuFailureAndRunsNothingElse) {
  Serve({{"command_failures", {{"setup", "Error: QEMU 启动失败：stand-in refused"}}}});
  json job = Job("/api/start");
  EXPECT_EQ(job.value("error", ""),
            "准备 Debian 13 镜像失败：虚拟机未能启动。QEMU 启动失败：stand-in refused。"
            "请查看操作详情；仍无法启动时，在设置中导出诊断包。")
      << job.dump();
  const std::vector<json> commands = Lines(Config("standin-commands.jsonl"));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["args"], json::array({"setup"}));
}

TEST_F(BringupTest, AnUnreachableExitBeforeTheFirstSetupFailsThePreflight) {
  Serve({{"probe_error", "harness: probe refused"}});
  json job = Job("/api/start");
  EXPECT_EQ(job.value("error", ""),
            guest::environment::SetupProxyPreflightFailure(base::Error::New("harness: probe refused"), false)
                .message())
      << job.dump();
  EXPECT_TRUE(Lines(Config("standin-commands.jsonl")).empty()) << "no command ran";
}

TEST_F(BringupTest, AnUnhealthyBrowserFailsTheStartAfterItsTries) {
  Serve(json::object());
  // The guest comes up, but its browser never answers the health check.
  ASSERT_FALSE(platform::EnsurePrivateDir(Config("state")));
  ASSERT_FALSE(platform::EnsurePrivateDir(Config("state/vuvu")));
  const std::string instance = Config("state/vuvu/" + InstanceName());
  ASSERT_FALSE(platform::EnsurePrivateDir(instance));
  ASSERT_FALSE(platform::WritePrivateFile(instance + "/browser-unhealthy", ""));
  json job = Job("/api/start");
  EXPECT_EQ(job.value("error", ""), "环境已启动，但浏览器连接尚未就绪。请重试连接或查看操作详情。")
      << job.dump();
  size_t health = 0;
  for (const json& r : Lines(instance + "/browser-controller.jsonl"))
    if (r["path"] == "/health") ++health;
  EXPECT_GE(health, 8u) << "every attach try asked";
}

// An environment bound to an Ubuntu guest that is no longer offered: the
// status names it, a plain start is refused, and the desktop window's
// set-aside keeps its data in a folder of its own and starts a new Debian
// environment.
TEST_F(BringupTest, AnAbandonedUbuntuEnvironmentIsSetAsideForANewDebianOne) {
  guest::hostimage::Plan ubuntu;
  ubuntu.host = {"ubuntu-24.04", "24.04", "", "", "", "amd64"};
  ubuntu.format = "raw";
  ASSERT_FALSE(platform::EnsurePrivateDir(Config("state/guest-media")));
  ASSERT_FALSE(guest::hostimage::Save(Config("state/guest-media"), ubuntu));
  Serve(json::object());
  const std::string trusted = cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
                              "-desktop=" + crypto::TrustedViewProof(h_.control().token);

  // The status follows the template: its abandoned system is an error.
  json status = Status();
  EXPECT_FALSE(status.contains("guest_system")) << status.dump();
  EXPECT_EQ(status.value("guest_system_error", ""),
            guest::hostimage::AbandonedSystemError("ubuntu-24.04").message())
      << status.dump();

  auto refused = h_.PostJSON("/api/start", "{}", cookie_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find(guest::environment::UnsupportedSystemText("ubuntu-24.04")), std::string::npos)
      << refused->body;
  refused = h_.PostJSON("/api/start", R"({"set_aside_abandoned":true})", cookie_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("请在本机 Tolv 窗口确认保留旧 Ubuntu 环境并新建 Debian"),
            std::string::npos)
      << refused->body;
  EXPECT_EQ(Lines(Config("standin-commands.jsonl")).size(), 0u);

  json job = e2e::PostAndFinish(h_, trusted, "/api/start", {{"set_aside_abandoned", true}});
  EXPECT_EQ(job.value("kind", ""), "start") << job.dump();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  EXPECT_FALSE(Exists(Config("state/guest-media/host-system-source.json")));
  std::string kept;
  if (DIR* d = ::opendir(Config("state/set-aside").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind("ubuntu-24.04-", 0) == 0) kept = e->d_name;
    }
    ::closedir(d);
  }
  ASSERT_NE(kept, "");
  EXPECT_TRUE(Exists(Config("state/set-aside/" + kept + "/host-system-source.json")));
  status = Status();
  EXPECT_EQ(status["ready"], true) << status.dump();
  EXPECT_FALSE(status.contains("guest_system")) << status.dump();
  EXPECT_FALSE(status.contains("guest_system_error")) << status.dump();

  // Nothing is left to set aside.
  refused = h_.PostJSON("/api/start", R"({"set_aside_abandoned":true})", trusted);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("没有需要保留的旧 Ubuntu 环境"), std::string::npos) << refused->body;
}

// Completing the first-run initialization needs the gate open for this
// configuration: a gate open for another one (the stale fingerprint) keeps
// the record as it was.
TEST_F(BringupTest, InitializationCompletesOnlyUnderAGateOpenForThisConfiguration) {
  Serve({{"gate", "stale"}});
  const std::string trusted = cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
                              "-desktop=" + crypto::TrustedViewProof(h_.control().token);
  constexpr char kInit[] = "/api/environment/initialization";
  auto begun = h_.PostJSON(kInit, R"({"action":"begin"})", trusted);
  ASSERT_TRUE(begun);
  ASSERT_EQ(begun->status, 200) << begun->body;
  const std::string before = ReadAll(Config("initialization.json"));
  ASSERT_EQ(before, "{\n  \"version\": 1,\n  \"completed\": false\n}\n");
  ASSERT_EQ(Job("/api/start").value("error", ""), "");

  auto complete = h_.PostJSON(kInit, R"({"action":"complete"})", trusted);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->status, 400);
  EXPECT_NE(complete->body.find("环境网络检查尚未通过，请在初始化界面重新检查"), std::string::npos)
      << complete->body;
  EXPECT_EQ(ReadAll(Config("initialization.json")), before);

  json knobs = {{"gate", "open"}};
  ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), knobs.dump()));
  complete = h_.PostJSON(kInit, R"({"action":"complete"})", trusted);
  ASSERT_TRUE(complete);
  ASSERT_EQ(complete->status, 200) << complete->body;
  EXPECT_EQ(json::parse(complete->body, nullptr, false), json({{"completed", true}}));
  const json record = json::parse(ReadAll(Config("initialization.json")), nullptr, false);
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["completed"], true);
}

}  // namespace
}  // namespace tolv
