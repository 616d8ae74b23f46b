// The password vault end to end: tolv-fullmode-harness with the real
// workbench account ("account": "real"), the stand-in guest for a ready
// environment, and the fake browser controller as the guest browser's
// controller ("browser_controller"). Every wait is a generous bound, not a
// measure of speed.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/fake_browser_controller/fake_browser_controller.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ModeOf;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

// The same value goes to the fake controller's constructor and into the harness configuration as
// browser_token, so both ends of the bridge hold one token.
const std::string kBrowserToken(64, 'b');
const std::string kPassword = "vault e2e password";

// The fake controller is a member, so it is already constructed when SetUp runs and its URL can go
// into the configuration.
class VaultE2ETest : public e2e::FullModeTest {
 protected:
  VaultE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  // The order matters: harness.json needs the controller's URL, and it is written before Serve
  // starts the harness. The wrappers are needed because a fatal assertion inside a helper only
  // returns from that helper; without them SetUp would carry on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_FALSE(fake_.url().empty());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"},
                                                         {"browser_controller", fake_.url()},
                                                         {"browser_token", kBrowserToken}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // Reads the file afresh on each call, so a later call also sees lines the harness has added
  // since.
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(Config("harness-trace.txt")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Compares whole lines, so a longer line that merely contains the text does not count. It looks
  // once and does not wait.
  bool Traced(const std::string& line) const {
    for (const std::string& l : Trace())
      if (l == line) return true;
    return false;
  }

  tolv::testing::FakeBrowserController fake_{{TOLV_FAKE_BROWSER_CONTROLLER_PATH, kBrowserToken}};
};

TEST_F(VaultE2ETest, VaultAndBrowserBridge) {
  // No account yet: the vault is behind the lock.
  e2e::Reply r = Get("/api/vault");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, "Tolv 已锁定，请先登录\n");

  // Creating the account also opens the vault: the requests that follow succeed without an unlock
  // call.
  r = Post("/api/account/create",
           {{"username", "tester"}, {"password", kPassword}, {"confirm_password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;

  // Without an environment the browser is not asked.
  r = Post("/api/vault/browser", {{"action", "status"}, {"tab", "t1"}});
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so key order and the final newline count too.
  EXPECT_EQ(
      r.body,
      "{\"available\":false,\"message\":\"环境尚未就绪\",\"candidates\":[],\"entries\":[]}\n");
  EXPECT_TRUE(fake_.Log().empty());

  // The stand-in environment comes up.
  ASSERT_NO_FATAL_FAILURE(StartGuest());

  // Saving and listing.
  r = Post("/api/vault", {{"action", "save"},
                          {"entry",
                           {{"origin", "HTTPS://Example.COM:443/login?x=1"},
                            {"username", "alice"},
                            {"password", "alice-secret"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json list = Parse(Get("/api/vault"));
  // Fatal, because the checks below index the first entry.
  ASSERT_EQ(list["entries"].size(), 1u) << list;
  // The saved address is reduced to its origin: scheme and host in lower case, the default port
  // 443 dropped, path and query cut off. The tab registered below uses this exact form, which is
  // how its status finds one entry.
  EXPECT_EQ(list["entries"][0]["origin"], "https://example.com");
  EXPECT_FALSE(list["entries"][0].contains("password"));
  const std::string id = list["entries"][0]["id"];
  EXPECT_EQ(ModeOf(Config("password-vault.json")), 0600);
  const std::string file = ReadAll(Config("password-vault.json"));
  // Looking for the user name covers the password as well, since "alice-secret" begins with it.
  EXPECT_EQ(file.find("alice"), std::string::npos);
  EXPECT_EQ(file.find("example.com"), std::string::npos);

  // The browser: status, a captured login saved, a fill.
  fake_.Tab({{"id", "t1"}, {"origin", "https://example.com"}, {"document", "doc-1"}});
  r = Post("/api/vault/browser", {{"action", "status"}, {"tab", "t1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json state = Parse(r);
  EXPECT_EQ(state["available"], true) << state;
  EXPECT_EQ(state["origin"], "https://example.com");
  ASSERT_EQ(state["entries"].size(), 1u);
  // Kept until the lock below, which must name this same lease.
  const std::string lease = fake_.Log().back()["lease"];
  EXPECT_EQ(lease.size(), 64u);

  const std::string cand = fake_.Candidate({{"tab", "t1"},
                                            {"origin", "https://example.com"},
                                            {"username", "bob"},
                                            {"password", "bob-secret"}});
  state = Parse(Post("/api/vault/browser", {{"action", "status"}, {"tab", "t1"}}));
  ASSERT_EQ(state["candidates"].size(), 1u) << state;
  EXPECT_FALSE(state["candidates"][0].contains("password"));
  // The request names the candidate only by its id and carries no credentials.
  r = Post("/api/vault/browser", {{"action", "save"}, {"tab", "t1"}, {"candidate", cand}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Once the login is saved, the last thing the controller hears is to drop the candidate.
  EXPECT_EQ(fake_.Log().back()["action"], "dismiss");
  EXPECT_EQ(Parse(Get("/api/vault"))["entries"].size(), 2u);

  r = Post("/api/vault/browser", {{"action", "fill"},
                                  {"tab", "t1"},
                                  {"id", id},
                                  {"document", "doc-1"},
                                  {"password", "page-choice"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json fill = fake_.Log().back();
  // The fill request carried "page-choice" as a password, yet the controller receives the one
  // stored under the id, so the caller's value has no effect.
  EXPECT_EQ(fill["username"], "alice");
  EXPECT_EQ(fill["password"], "alice-secret");
  EXPECT_TRUE(Traced("guestAPI /vault status"));
  EXPECT_TRUE(Traced("guestAPI /vault fill"));

  // Reveal: a wrong account password, then the back-off, then the password.
  r = Post("/api/vault", {{"action", "reveal"}, {"id", id}, {"account_password", "wrong one!"}});
  EXPECT_EQ(r.body, "密码不正确\n");
  r = Post("/api/vault", {{"action", "reveal"}, {"id", id}, {"account_password", kPassword}});
  // Even the right password is refused here, because the wrong one just before started the
  // back-off. The pause of 1100 ms outlasts it, and the same request then succeeds.
  EXPECT_EQ(r.body, "请稍后再试\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = Post("/api/vault", {{"action", "reveal"}, {"id", id}, {"account_password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["password"], "alice-secret");

  // A lock tells the controller to forget the lease it had.
  r = Post("/api/account/lock", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json last = fake_.Log().back();
  EXPECT_EQ(last["action"], "lock");
  EXPECT_EQ(last["lease"], lease);
  EXPECT_EQ(fake_.Get("/_fake/state")["lease_set"], false);
  EXPECT_EQ(Get("/api/vault").status, 423);

  // The next unlock brings a new lease; the vault is as it was.
  r = Post("/api/account/unlock", {{"password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A status request is made first so that the log's last record carries the lease of the new
  // session.
  ASSERT_EQ(Post("/api/vault/browser", {{"action", "status"}, {"tab", "t1"}}).status, 200);
  EXPECT_NE(fake_.Log().back()["lease"], lease);
  // Still the two entries, alice's and bob's, so locking discarded neither.
  EXPECT_EQ(Parse(Get("/api/vault"))["entries"].size(), 2u);
}

}  // namespace
}  // namespace tolv
