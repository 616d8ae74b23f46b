// The clipboard channel against a running guest: tolv-fullmode-harness with
// the stand-in guest, GET /api/clipboard as a raw WebSocket client, and the
// guest's own clipboard agent (sent over SSH, run through sudo) joining the
// guest's two X displays, :77 as the browser account and :78 as the work
// account, read and set with xclip. Every wait is a generous bound, not a
// measure of speed.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ClientFrame;
using e2e::Eventually;
using e2e::ReadFrame;
using nlohmann::json;

constexpr char kClipboardChannelPassword[] = "clipboard channel e2e 8";
constexpr uint8_t kClose = 8;

std::string Base64(const std::string& text) { return base::Base64Encode(text, base::Base64Alphabet::Std); }

class ClipboardChannelTest : public e2e::FullModeTest {
 protected:
  ClipboardChannelTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xclip"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kClipboardChannelPassword));
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    auto [code, out, err] = InGuest(e2e::StartXvfbDisplaysScript());
    ASSERT_EQ(code, 0) << out << err;
  }

  // The handshake's status for GET /api/clipboard on ws.
  int Open(web::testing::RawClient& ws) {
    auto head = ws.RoundTrip("GET /api/clipboard HTTP/1.1\r\nHost: " + h_.host() +
                                 "\r\nOrigin: " + h_.control().origin + "\r\nCookie: " + cookie_ +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             true);
    return head ? head->status : 0;
  }
  // The next JSON text message; null when the channel ended.
  static json Next(web::testing::RawClient& ws) {
    for (;;) {
      auto f = ReadFrame(ws);
      if (!f || f->opcode == kClose) return json();
      if (f->opcode == e2e::kTextOpcode) return json::parse(f->payload, nullptr, false);
    }
  }
  // The next message that carries key, skipping the others.
  static json NextWith(web::testing::RawClient& ws, const std::string& key) {
    for (;;) {
      json m = Next(ws);
      if (m.is_null() || m.contains(key)) return m;
    }
  }
  static bool Say(web::testing::RawClient& ws, const json& message) {
    return ws.Send(ClientFrame(e2e::kTextOpcode, message.dump()));
  }
  void Copy(const std::string& display, const std::string& user, const std::string& bytes,
            const std::string& target) {
    auto [code, out, err] = InGuest(e2e::CopyScript(display, user, target), Base64(bytes));
    ASSERT_EQ(code, 0) << out << err;
  }
  bool Holds(const std::string& display, const std::string& text) {
    std::string last;
    const bool ok = Eventually([&] {
      return (last = InGuest(e2e::PasteScript(display, "UTF8_STRING")).out) == Base64(text);
    });
    EXPECT_TRUE(ok) << display << " holds " << last;
    return ok;
  }
};

TEST_F(ClipboardChannelTest, TheGuestsAgentSharesBothDisplaysWithThePage) {
  web::testing::RawClient ws(h_.control().port, 60);
  ASSERT_EQ(Open(ws), 101);
  json hello = NextWith(ws, "hello");
  ASSERT_TRUE(hello.is_object()) << "no hello";
  hello = hello["hello"];
  EXPECT_EQ(hello["version"], 1);
  EXPECT_EQ(hello["os"], "linux");
  EXPECT_TRUE(hello["session"].is_string() && !hello["session"].get<std::string>().empty());
  EXPECT_EQ(hello["formats"], json::array({"text", "png", "files"}));
  EXPECT_EQ(hello["available"], true);
  EXPECT_EQ(hello["file_release"], true);

  // A second channel for the default desktops is refused; the first goes on.
  {
    web::testing::RawClient second(h_.control().port);
    EXPECT_EQ(Open(second), 409);
  }

  // A page text reaches both displays and is acknowledged by its serial.
  ASSERT_TRUE(Say(ws, {{"text", "from the page"}, {"serial", 7}}));
  EXPECT_EQ(NextWith(ws, "ack"), json({{"ack", 7}}));
  EXPECT_TRUE(Holds(":77", "from the page"));
  EXPECT_TRUE(Holds(":78", "from the page"));
  // An empty text arrives as an empty text.
  ASSERT_TRUE(Say(ws, {{"text", ""}, {"serial", 8}}));
  EXPECT_EQ(NextWith(ws, "ack"), json({{"ack", 8}}));
  EXPECT_TRUE(Holds(":78", ""));

  // A copy on the desktop display reaches the page as text.
  ASSERT_NO_FATAL_FAILURE(Copy(":78", "tolv", "copied on the desktop", "UTF8_STRING"));
  EXPECT_EQ(NextWith(ws, "text"), json({{"text", "copied on the desktop"}}));

  // A file copy on the browser's display arrives as a selection id, without
  // the copying account.
  auto made = InGuest(
      "install -d -o tolv-browser -m 0700 /home/tolv-browser && runuser -u tolv-browser -- sh -c "
      "'printf \"notes\\n\" > /home/tolv-browser/notes.txt'");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string uri = "file:///home/tolv-browser/notes.txt\r\n";
  ASSERT_NO_FATAL_FAILURE(Copy(":77", "tolv-browser", uri, "text/uri-list"));
  json files = NextWith(ws, "files");
  ASSERT_TRUE(files.is_object() && files["files"].is_string()) << files.dump();
  EXPECT_FALSE(files.contains("source")) << files.dump();
  const std::string id = files["files"].get<std::string>();
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // A page message with `release` ends the channel; a new one opens soon.
  ASSERT_TRUE(Say(ws, {{"release", json::array()}}));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(NextWith(ws, "never").is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30))
      << "the channel ended only by the reader's time-out";
  EXPECT_TRUE(Eventually([&] {
    web::testing::RawClient next(h_.control().port);
    return Open(next) == 101;
  }));
}

}  // namespace
}  // namespace tolv
