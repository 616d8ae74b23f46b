// The Claude accounts against a running guest: tolv-fullmode-harness with
// the real workbench account, the stand-in guest with the fake account
// program at /usr/local/libexec/claude-account and a fake systemctl first on
// its PATH (the stand-in bind-mounts the test's folders over /usr/local and
// the work user's home, so nothing of this machine's changes). Every wait
// is a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kClaudeAccountsGuestPassword[] = "claude guest e2e 8";
const std::string kSubject = crypto::Sha256Hex("dev@example.com\nOrg A");

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class ClaudeAccountsGuestTest : public e2e::FullModeTest {
 protected:
  ClaudeAccountsGuestTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    const GuestFiles files = PrepareGuestAccountFiles(TOLV_FAKE_CLAUDE_ACCOUNT);
    usr_local_ = files.usr_local;
    home_ = files.home;
    // systemctl answers `show` with what the test wrote (fails without it),
    // records its arguments, and succeeds at everything else.
    WriteText(usr_local_ + "/bin/systemctl",
              "#!/bin/sh\necho \"$*\" >> \"$HOME/systemctl.log\"\n"
              "[ \"$1\" = show ] || exit 0\n"
              "[ -f \"$HOME/systemctl.answer\" ] || exit 1\ncat \"$HOME/systemctl.answer\"\n",
              0755);
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("standin-guest.json", {{"usr_local", usr_local_}, {"home", home_}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
    Profile("default", {{"logged_in", true},
                        {"email", " Dev@Example.COM "},
                        {"organization", " Org A "},
                        {"plan", "max"}});
    Steer({{"archive-login", {{"exit", 1}, {"stderr", "no archive here\n"}}}});
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kClaudeAccountsGuestPassword));
    ASSERT_NO_FATAL_FAILURE(StartGuest());
  }

  std::string State(const std::string& name) const { return home_ + "/.fake-claude-account/" + name; }
  void Profile(const std::string& id, const json& login) {
    WriteText(State("profiles/" + id + ".json"), login.dump());
  }
  void Steer(const json& script) { WriteText(State("script.json"), script.dump()); }
  int Calls(const std::string& prefix) {
    std::istringstream in(ReadAll(State("calls.log")));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  json Registry() { return json::parse(ReadAll(Config("claude-accounts.json")), nullptr, false); }

  std::string usr_local_;
  std::string home_;
};

TEST_F(ClaudeAccountsGuestTest, DefaultLoginJoinUsageAndDesktopChecks) {
  // The panel reads the default login and registers its identity.
  e2e::Reply r = Get("/api/claude-accounts");
  ASSERT_EQ(r.status, 200) << r.body;
  json panel = Parse(r);
  EXPECT_EQ(panel["detection_status"], "ready") << panel;
  ASSERT_EQ(panel["accounts"].size(), 1u) << panel;
  json a = panel["accounts"][0];
  EXPECT_EQ(a["source"], "default");
  EXPECT_EQ(a["label"], "dev@example.com");
  EXPECT_EQ(a["email"], "dev@example.com");
  EXPECT_EQ(a["organization"], "Org A");
  EXPECT_EQ(a["enabled"], false);
  EXPECT_EQ(a["status"], "ready");
  EXPECT_EQ(a["name"], "dev");
  // The VM runs, so the login was offered a profile of its own; the archive
  // failed and the account stays on the default login.
  EXPECT_EQ(Calls("archive-login "), 1);
  std::istringstream log(ReadAll(State("calls.log")));
  bool archived_form = false;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("archive-login ", 0) != 0) continue;
    archived_form = line.size() == std::string("archive-login ").size() + 24 + 9 + 64 &&
                    line.find(" default " + kSubject) != std::string::npos;
  }
  EXPECT_TRUE(archived_form) << ReadAll(State("calls.log"));

  // A second listing within 20 s reads the guest no more.
  ASSERT_EQ(Get("/api/claude-accounts").status, 200);
  EXPECT_EQ(Calls("snapshot default"), 1);
  EXPECT_EQ(Calls("notices default"), 1);

  // Join: another identity is refused, the shown one takes part.
  r = Post("/api/claude-accounts", {{"action", "join"}, {"identity", std::string(64, 'e')}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "环境中的登录身份已经变化，请刷新后确认要加入的账号\n");
  r = Post("/api/claude-accounts", {{"action", "join"}, {"identity", kSubject}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Registry()["accounts"][0]["enabled"], true);

  // The default login's usage.
  const int64_t now = ::time(nullptr);
  Profile("default", {{"logged_in", true},
                      {"email", " Dev@Example.COM "},
                      {"organization", " Org A "},
                      {"plan", "max"},
                      {"usage_status", "reported"},
                      {"quota",
                       {{"five_hour", {{"used_percentage", 37.5}, {"resets_at", now + 3600}}},
                        {"seven_day", {{"used_percentage", 12}, {"resets_at", now + 86400}}},
                        {"observed_at", now}}}});
  r = Post("/api/claude-accounts", {{"action", "refresh_default"}, {"identity", kSubject}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Calls("usage default " + kSubject), 1);
  json stored = Registry()["accounts"][0];
  EXPECT_EQ(stored["usage_status"], "reported") << stored;
  EXPECT_EQ(stored["quota"]["five_hour"]["used_percentage"], 37.5) << stored;
  EXPECT_GE(stored.value("usage_checked_at", 0), now);
  r = Post("/api/claude-accounts",
           {{"action", "refresh_default"}, {"identity", std::string(64, 'e')}});
  EXPECT_EQ(r.body, "默认登录身份已经变化，请刷新账号面板\n");

  // An account browser checks its desktop's unit first.
  WriteText(home_ + "/systemctl.answer", "active\n");
  r = Post("/api/claude-account-browsers",
           {{"account_id", ""}, {"label", "Shop"}, {"proxy_node_id", ""}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请先关闭该账号的 Desktop，再启用账号浏览器\n");
  EXPECT_EQ(Registry()["accounts"].size(), 1u);
  EXPECT_NE(ReadAll(home_ + "/systemctl.log").find("show --property=ActiveState --value desktop-"),
            std::string::npos);

  // Removal asks for the desktop units too: active refuses, a failing
  // command cannot tell.
  const std::string id = stored["id"];
  r = Post("/api/claude-accounts", {{"action", "delete"}, {"id", id}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先关闭该账号的 Desktop，再删除账号\n");
  ::unlink((home_ + "/systemctl.answer").c_str());
  r = Post("/api/claude-accounts", {{"action", "delete"}, {"id", id}});
  EXPECT_EQ(r.body, "无法确认 Desktop 已关闭，请重新连接环境后再删除账号\n");
  WriteText(home_ + "/systemctl.answer", "inactive\ninactive\n");
  r = Post("/api/claude-accounts", {{"action", "delete"}, {"id", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  json after = Registry();
  EXPECT_TRUE(after["accounts"].empty());
  EXPECT_EQ(after["dismissed_defaults"], json({kSubject}));
}

}  // namespace
}  // namespace tolv
