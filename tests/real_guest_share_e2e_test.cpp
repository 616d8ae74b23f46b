// The environment folder's share on the real guest, through the shared
// guest of the real `tolv serve` (tests/fixtures/real_guest_service.h): the
// instance's definition names the one reverse-SSHFS share, the keeper has
// mounted it in the guest by sshfs, files pass both ways through it, and
// the page's safety check finds the shares confined.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using realguest::Ran;

json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

template <class F>
bool Within(std::chrono::seconds bound, F cond) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return cond();
}

class RealGuestShareTest : public realguest::SharedGuestTest {
 protected:
  void SetUp() override {
    realguest::SharedGuestTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_->EnsureReady();
    folder_ = guest::environment::EnvironmentDir(g_->config_dir());
    guest_path_ = guest::environment::GuestPath(folder_);
  }

  std::string folder_, guest_path_;
};

TEST_F(RealGuestShareTest, TheDefinitionSharesTheEnvironmentFolder) {
  const json doc = Parse(platform::testing::ReadFile(g_->instance_dir() + "/vuvu.yaml"));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.value("mountType", ""), "reverse-sshfs");
  ASSERT_TRUE(doc["mounts"].is_array());
  ASSERT_EQ(doc["mounts"].size(), 1u) << doc["mounts"].dump();
  const json& m = doc["mounts"][0];
  EXPECT_EQ(m.value("location", ""), folder_);
  EXPECT_EQ(m.value("mountPoint", ""), guest_path_);
  EXPECT_EQ(m.value("writable", false), true);
  EXPECT_EQ(m["sshfs"].value("sftpDriver", ""), "builtin");
}

TEST_F(RealGuestShareTest, TheGuestSeesTheFolderThroughSSHFSBothWays) {
  const std::string q = base::ShellQuote(guest_path_);
  Ran mounts = g_->InGuest("cat /proc/mounts");
  ASSERT_EQ(mounts.code, 0) << mounts.out;
  EXPECT_NE(mounts.out.find(" " + guest_path_ + " fuse.sshfs "), std::string::npos) << mounts.out;

  auto suffix = platform::RandomHex(6);
  ASSERT_TRUE(suffix);
  const std::string from_guest = "share-test-guest-" + *suffix + ".txt";
  const std::string from_host = "share-test-host-" + *suffix + ".txt";
  Ran wrote = g_->InGuest("printf 'written in the guest' > " + base::ShellQuote(guest_path_ + "/" + from_guest) +
                          " && echo ok");
  EXPECT_EQ(std::string(base::TrimSpace(wrote.out)), "ok") << wrote.out;
  EXPECT_EQ(platform::testing::ReadFile(folder_ + "/" + from_guest), "written in the guest");

  platform::testing::WriteFile(folder_ + "/" + from_host, "written on this computer", 0644);
  Ran read = g_->InGuest("cat " + base::ShellQuote(guest_path_ + "/" + from_host));
  EXPECT_EQ(read.out, "written on this computer");
  // The work user owns what it sees there, and writes into a folder it made.
  Ran made = g_->InGuest("mkdir -p " + q + "/Downloads && stat -c %U " + q + "/Downloads && touch " + q +
                         "/Downloads/" + from_guest + " && echo ok");
  json profile = json::parse(realguest::ReadText(g_->config_dir() + "/guest-profile.json"), nullptr, false);
  const std::string user = profile.is_object() ? profile.value("username", "tolv") : "tolv";
  EXPECT_NE(made.out.find(user + "\nok"), std::string::npos) << made.out;
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/Downloads/" + from_guest));

  std::error_code ec;
  std::filesystem::remove(folder_ + "/" + from_guest, ec);
  std::filesystem::remove(folder_ + "/" + from_host, ec);
  std::filesystem::remove(folder_ + "/Downloads/" + from_guest, ec);
}

// The page's safety check over the real guest: whatever it finds about the
// outside services, its file-system boundary (the one confined share, a
// file the guest wrote read back on this computer) passes. The check
// resumes a paused network; the network is left as the test found it.
TEST_F(RealGuestShareTest, TheSafetyCheckFindsTheSharesConfined) {
  const json before = Parse(g_->Get("/api/status?view=runtime").body);
  const bool was_paused = before.is_object() && before.value("network_paused", false);
  web::testing::Reply started = g_->Post("/api/safety/check", json::object());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = Parse(started.body).value("id", "");
  json job;
  ASSERT_TRUE(Within(600s, [&] {
    json s = Parse(g_->Get("/api/status?view=runtime").body);
    if (!s.is_object() || !s.contains("job")) return false;
    job = s["job"];
    return job.value("id", "") == id && !job.value("running", true);
  })) << job.dump();
  web::testing::Reply report = g_->Get("/api/safety/report");
  ASSERT_EQ(report.status, 200) << report.body << "\njob: " << job.dump();
  const json r = Parse(report.body);
  ASSERT_TRUE(r.is_object() && r["checks"].is_array()) << report.body;
  std::string state;
  for (const json& c : r["checks"])
    if (c.value("id", "") == "filesystem_boundary") state = c.value("state", "");
  EXPECT_EQ(state, "passed") << report.body << "\njob: " << job.dump();
  if (was_paused) (void)g_->Post("/api/safety/close", json::object());
}

}  // namespace
}  // namespace tolv
