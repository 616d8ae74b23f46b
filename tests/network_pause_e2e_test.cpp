// Pausing the guest network and exporting the safety report through the
// full-mode service: tolv-fullmode-harness with its real network state
// (harness.json "network_state") over the stand-in's instance directory, and
// the fake gate controller serving the gate there. The pause intent across
// restarts of the service. (The export of a granted report is the network
// area's own test: only the safety check publishes a grant.)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_instance.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

class NetworkPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), R"({"network_state":true})"));
    std::filesystem::create_directories(Instance());
  }
  void TearDown() override {
    h_.Stop();
    gate_.reset();
  }

  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  std::string Instance() const { return e2e::ServiceInstanceDir(h_.config_dir()); }

  void Serve() {
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
  }
  std::optional<web::testing::Reply> Get(const std::string& target) {
    return h_.GetAs(target, cookie_);
  }
  std::optional<web::testing::Reply> Pause() { return h_.PostJSON("/api/safety/close", "", cookie_); }
  json Status() {
    auto r = Get("/api/status");
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  }
  void StartGate() {
    gate_ = std::make_unique<testing::FakeGate>(Instance());
    ASSERT_TRUE(gate_->ok());
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::string cookie_;
  std::unique_ptr<testing::FakeGate> gate_;
};

TEST_F(NetworkPauseTest, PauseClosesTheGateAndSavesTheIntent) {
  Serve();
  auto none = Get("/api/safety/report");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "尚无检测报告\n");
  EXPECT_TRUE(none->header.Get("Content-Type").starts_with("text/plain"));

  StartGate();
  auto paused = Pause();
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->status, 200) << paused->body;
  EXPECT_EQ(json::parse(paused->body), json({{"paused", true}}));
  std::vector<json> log = gate_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["method"], "POST");
  EXPECT_EQ(log.back()["path"], "/control");
  EXPECT_TRUE(log.back()["auth_ok"].get<bool>());
  EXPECT_EQ(log.back()["body"], R"({"action":"close","reason":"已手动暂停外网；离线终端和文件仍可使用"})");
  std::string intent = Config("network-intent.json");
  EXPECT_EQ(e2e::ReadAll(intent), "{\n  \"version\": 1,\n  \"paused\": true,\n  \"pause_version\": 1\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(intent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json s = Status();
  EXPECT_EQ(s["network_paused"], true);
  EXPECT_EQ(s["network_open"], false);

  size_t sent = gate_->Requests().size();
  auto again = Pause();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(gate_->Requests().size(), sent + 1);
  EXPECT_NE(e2e::ReadAll(intent).find("\"pause_version\": 2"), std::string::npos);

  // The token never reaches a reply or the event store.
  std::string token = gate_->Token();
  EXPECT_EQ(again->body.find(token), std::string::npos);
  auto status_text = Get("/api/status");
  ASSERT_TRUE(status_text);
  EXPECT_EQ(status_text->body.find(token), std::string::npos);
  std::string events;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Config("logs")))
    if (entry.is_regular_file()) events += e2e::ReadAll(entry.path().string());
  EXPECT_EQ(events.find(token), std::string::npos);

  // Without a gate file the pause answers 400 and still saves the intent.
  gate_.reset();
  ::unlink((Instance() + "/tolv-gate.json").c_str());
  auto missing = Pause();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_TRUE(missing->body.starts_with("网络门槛控制记录不存在：")) << missing->body;
  EXPECT_NE(e2e::ReadAll(intent).find("\"pause_version\": 3"), std::string::npos);
}

TEST_F(NetworkPauseTest, IntentSurvivesRestarts) {
  const std::string intent = Config("network-intent.json");
  // Without the file: paused, no error.
  Serve();
  json s = Status();
  EXPECT_EQ(s["network_paused"], true);
  EXPECT_EQ(s.value("network_error", ""), "");
  ASSERT_TRUE(h_.Terminate());

  ASSERT_FALSE(platform::WritePrivateFile(intent, R"({"version":1,"paused":false,"pause_version":7})"));
  Serve();
  s = Status();
  EXPECT_EQ(s["network_paused"], false);
  // The counter goes on from 7.
  StartGate();
  auto paused = Pause();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 200);
  EXPECT_NE(e2e::ReadAll(intent).find("\"pause_version\": 8"), std::string::npos);
  ASSERT_TRUE(h_.Terminate());

  for (const char* bad : {R"({"version":2,"paused":false,"pause_version":1})",
                          R"({"version":1,"paused":false})"}) {
    ASSERT_FALSE(platform::WritePrivateFile(intent, bad));
    Serve();
    s = Status();
    EXPECT_EQ(s["network_paused"], true) << bad;
    EXPECT_EQ(s.value("network_error", ""),
              "无法读取网络暂停状态，外网保持关闭；请确认后手动恢复。")
        << bad;
    ASSERT_TRUE(h_.Terminate());
  }
}

// A service that starts with the network paused closes the gate of the
// running environment at once.
TEST_F(NetworkPauseTest, StartWhilePausedClosesTheRunningEnvironmentsGate) {
  // The environment runs: its running record names a live process.
  pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_FALSE(platform::WritePrivateFile(Instance() + "/tolv-running.json",
                                          "{\"pid\":" + std::to_string(keeper) + "}"));
  StartGate();
  ASSERT_FALSE(platform::WritePrivateFile(Config("network-intent.json"),
                                          R"({"version":1,"paused":true,"pause_version":3})"));
  Serve();
  std::vector<json> log = gate_->Requests();
  ::kill(keeper, SIGKILL);
  ::waitpid(keeper, nullptr, 0);
  const std::string close = R"({"action":"close","reason":"网络保持暂停，请手动恢复后再联网"})";
  auto sent = std::find_if(log.begin(), log.end(), [&](const json& r) {
    return r["method"] == "POST" && r["path"] == "/control" && r["body"] == close;
  });
  EXPECT_NE(sent, log.end()) << json(log).dump();
  EXPECT_EQ(Status()["network_paused"], true);
}

}  // namespace
}  // namespace tolv
