// The guest's one work user on the real guest of `tolv serve`: the page's
// terminal, the files dropped on it, the guest link's login and the
// guest's accounts all name the guest profile's work user (the base
// image's account renamed), and no second account has its uid.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/web/test_client.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"
#include "tests/fixtures/websocket_frames.h"

namespace tolv {
namespace users_test {

using namespace std::chrono_literals;
using nlohmann::json;
using realguest::Ran;
using realguest::SharedGuestTest;

class RealGuestUsersTest : public SharedGuestTest {
 protected:
  void SetUp() override {
    SharedGuestTest::SetUp();
    if (!g_) return;
    json profile =
        json::parse(realguest::ReadText(g_->config_dir() + "/guest-profile.json"), nullptr, false);
    // The start draws the profile; without one the base image's account
    // stays the work user.
    user_ = profile.is_object() ? profile.value("username", "tolv") : "tolv";
    home_ = profile.is_object() ? profile.value("work_home", "") : "";
    if (home_.empty()) home_ = "/home/" + user_;
  }
  void TearDown() override {
    if (!g_) return;
    if (!terminal_.empty()) (void)g_->Send("DELETE", "/api/terminals/" + terminal_, "", {});
    if (!upload_dir_.empty()) g_->InGuest("sudo -n rm -rf -- " + base::ShellQuote(upload_dir_));
  }

  std::string user_, home_, terminal_, upload_dir_;
};

TEST_F(RealGuestUsersTest, TheTerminalItsFilesAndTheLoginAreTheProfilesOneWorkUser) {
  // The page's shell terminal.
  web::testing::Reply r = g_->Post("/api/terminals", {{"kind", "shell"}});
  ASSERT_EQ(r.status, 200) << r.body;
  terminal_ = json::parse(r.body).value("id", "");
  ASSERT_FALSE(terminal_.empty()) << r.body;
  web::testing::RawClient ws(g_->serve().control().port);
  auto head = ws.RoundTrip("GET /api/terminals/" + terminal_ + "/stream HTTP/1.1\r\nHost: " + g_->serve().host() +
                               "\r\nOrigin: " + g_->origin() + "\r\nCookie: " + g_->cookie() +
                               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                           true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  ASSERT_TRUE(ws.Send(e2e::ClientFrame(0x2, "printf 'who:%s:%s:%s:\\n' \"$(id -un)\" \"$(id -u)\" \"$HOME\"\r")));
  const std::string want = "who:" + user_ + ":1000:" + home_ + ":";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto f = e2e::ReadFrame(ws);
    if (!f || f->opcode == 0x8) break;
    if (f->opcode == 0x2) got += f->payload;
  }
  EXPECT_NE(got.find(want), std::string::npos) << "the terminal runs as the profile's work user in its home: " << got;

  // A file dropped on that terminal lands in the same home, as that user.
  auto up = g_->Send("POST", "/api/input/files/terminal/" + terminal_ + "?name=users-check.txt", "one user\n",
                     {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string path = json::parse(up.body, nullptr, false).value("path", "");
  ASSERT_TRUE(path.starts_with(home_ + "/")) << path;
  upload_dir_ = path.substr(0, path.rfind('/'));
  Ran owner = g_->InGuest("sudo -n stat -c '%U %u' " + base::ShellQuote(path) + " && sudo -n cat " +
                          base::ShellQuote(path));
  ASSERT_EQ(owner.code, 0) << owner.out;
  EXPECT_EQ(owner.out, user_ + " 1000\none user\n");

  // The guest link logs in as it, with sudo; the SSH server allows it
  // alone; it is the one account of uid 1000.
  const std::string config = realguest::ReadText(g_->instance_dir() + "/ssh.config");
  EXPECT_NE(config.find("  User " + user_ + "\n"), std::string::npos) << config;
  Ran login = g_->InGuest("id -un; echo \"$HOME\"; sudo -n id -un");
  ASSERT_EQ(login.code, 0) << login.out;
  EXPECT_EQ(login.out, user_ + "\n" + home_ + "\nroot\n");
  Ran accounts = g_->InGuest("getent passwd | awk -F: '$3 == 1000 { print $1 \":\" $6 }'; getent group 1000 | cut -d: -f1; "
                             "grep -h '^AllowUsers' /etc/ssh/sshd_config.d/*.conf");
  ASSERT_EQ(accounts.code, 0) << accounts.out;
  EXPECT_EQ(accounts.out, user_ + ":" + home_ + "\n" + user_ + "\nAllowUsers " + user_ + "\n");
  if (user_ != "tolv") {
    EXPECT_NE(g_->InGuest("getent passwd tolv").code, 0) << "the base image's account became the work user";
    EXPECT_NE(g_->InGuest("test -e /home/tolv").code, 0) << "its home moved";
  }
}

}  // namespace users_test
}  // namespace tolv
