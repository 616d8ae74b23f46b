// Settings on a real `tolv serve` with no environment running: the settings
// view of config.json, a save as a "settings" job that rewrites the files
// privately, a changed network identity that keeps the previous profile
// for the restore route, and a refused proposal that changes no file.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ModeOf;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kSettingsPassword[] = "correct horse 8";

class SettingsServeTest : public ::testing::Test {
 protected:
  SettingsServeTest() : h_(TOLV_PATH) {}
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    config_ = h_.config_dir();
  }
  void TearDown() override { h_.Stop(); }

  void Serve() {
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
    ASSERT_TRUE(e2e::CreateAccount(h_, cookie_, kSettingsPassword));
  }
  json GetJSON(const std::string& target) {
    auto r = h_.GetAs(target, cookie_);
    EXPECT_TRUE(r) << target;
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Posts and waits for the job the reply names; its final record.
  json Job(const std::string& target, const json& body) {
    return e2e::PostAndFinish(h_, cookie_, target, body);
  }
  json FileJSON(const std::string& name) {
    return json::parse(ReadAll(config_ + "/" + name), nullptr, false);
  }

  e2e::ServeHarness h_;
  std::string config_, cookie_;
};

TEST_F(SettingsServeTest, SavesRewriteTheFilesAndAnIdentityChangeCanBeRestored) {
  Serve();
  json view = GetJSON("/api/settings");
  ASSERT_TRUE(view.is_object()) << view.dump();
  ASSERT_TRUE(view.contains("timezone")) << view.dump();
  const bool auto_language = view.value("auto_language", false);

  // The same settings again: a settings job, the files written privately,
  // no baseline.
  json job = Job("/api/settings", view);
  EXPECT_EQ(job["kind"], "settings") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_EQ(ModeOf(config_ + "/workbench.json"), 0600u);
  EXPECT_EQ(ModeOf(config_ + "/config.json"), 0600u);
  EXPECT_FALSE(Exists(config_ + "/previous-profile.json"));

  // The automatic language switched: the network identity changed.
  view["auto_language"] = !auto_language;
  job = Job("/api/settings", view);
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(FileJSON("workbench.json")["auto_language"], !auto_language);
  EXPECT_EQ(ModeOf(config_ + "/previous-profile.json"), 0600u);
  json baseline = FileJSON("previous-profile.json");
  ASSERT_TRUE(baseline.is_object());
  EXPECT_EQ(baseline["preferences"]["auto_language"], auto_language) << baseline.dump();
  EXPECT_EQ(baseline["config"]["timezone"], view["timezone"]) << baseline.dump();
  EXPECT_EQ(GetJSON("/api/settings")["auto_language"], !auto_language);

  // The restore applies the baseline again before it starts the environment
  // (which this configuration does not have).
  job = Job("/api/restore", json::object());
  EXPECT_EQ(job["kind"], "restore") << job.dump();
  EXPECT_EQ(FileJSON("workbench.json")["auto_language"], auto_language) << job.dump();
  EXPECT_EQ(GetJSON("/api/settings")["auto_language"], auto_language);
}

// A managed host has no proxy store: the same settings again are written to
// config.json itself, and the job ends as done. (Its account unlocks itself
// at start-up.)
TEST_F(SettingsServeTest, AManagedHostSavesItsSettingsWithoutAProxyStore) {
  h_.SetEnv("TOLV_MANAGED_HOST", "1");
  ASSERT_EQ(h_.Start({"serve"}), "");
  cookie_ = h_.SessionCookie();
  ASSERT_NE(cookie_, "");
  json view = GetJSON("/api/settings");
  ASSERT_TRUE(view.is_object()) << view.dump();
  ASSERT_TRUE(Exists(config_ + "/config.json"));
  struct stat before {};
  ASSERT_EQ(::stat((config_ + "/config.json").c_str(), &before), 0);
  json job = Job("/api/settings", view);
  EXPECT_EQ(job["kind"], "settings") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  struct stat after {};
  ASSERT_EQ(::stat((config_ + "/config.json").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "config.json is written again";
  EXPECT_EQ(ModeOf(config_ + "/config.json"), 0600u);
  EXPECT_FALSE(Exists(config_ + "/previous-profile.json"));
}

TEST_F(SettingsServeTest, AnInvalidProposalChangesNoFile) {
  Serve();
  json view = GetJSON("/api/settings");
  const std::string before = ReadAll(config_ + "/config.json");
  const std::string prefs_before = ReadAll(config_ + "/workbench.json");
  view["keyboard"] = "dvorak";
  auto r = h_.PostJSON("/api/settings", view.dump(), cookie_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_NE(r->body.find("请选择 Mac 或原生 Linux 按键习惯"), std::string::npos) << r->body;
  EXPECT_EQ(ReadAll(config_ + "/config.json"), before);
  EXPECT_EQ(ReadAll(config_ + "/workbench.json"), prefs_before);
  EXPECT_EQ(GetJSON("/api/status")["job"].value("kind", ""), "");
}

}  // namespace
}  // namespace tolv
