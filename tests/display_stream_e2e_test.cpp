// The display stream against a running guest: tolv-fullmode-harness with
// the stand-in guest, a real Xtigervnc as the browser display on the
// guest's 127.0.0.1:15900, reached by the service through ssh -W, and the
// page's side played by a raw WebSocket client that completes the RFB
// handshake. Every wait is a generous bound, not a measure of speed.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ClientFrame;
using e2e::ReadFrame;

constexpr char kDisplayStreamPassword[] = "display stream e2e 8";
constexpr char kPidFile[] = "/run/display-e2e-vnc.pid";

class DisplayStreamTest : public e2e::FullModeTest {
 protected:
  DisplayStreamTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kDisplayStreamPassword));
    control_ = h_.control();
  }
  void TearDown() override {
    if (started_vnc_) (void)InGuest(std::string("kill \"$(cat ") + kPidFile + ")\"");
    FullModeTest::TearDown();
  }

  // The browser display: Xtigervnc on :77, RFB on the guest's loopback.
  void StartDisplay() {
    auto [code, out, err] = InGuest(
        std::string("setsid Xtigervnc :77 -rfbport 15900 -localhost -SecurityTypes None "
                    "-geometry 640x480 >/dev/null 2>&1 </dev/null & echo $! > ") +
        kPidFile +
        "; for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/15900) 2>/dev/null && exit 0; "
        "sleep 0.1; done; exit 1");
    started_vnc_ = true;
    ASSERT_EQ(code, 0) << err;
  }
  // The handshake's reply to GET /api/vnc as a WebSocket.
  std::optional<web::testing::Reply> Open(web::testing::RawClient& ws) {
    return ws.RoundTrip("GET /api/vnc HTTP/1.1\r\nHost: " + h_.host() + "\r\nOrigin: " +
                            control_.origin + "\r\nCookie: " + cookie_ +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                        true);
  }
  // The payload of the next binary frame that holds at least n bytes in
  // all (RFB messages may arrive split).
  static std::string ReadBytes(web::testing::RawClient& ws, size_t n) {
    std::string got;
    while (got.size() < n) {
      auto f = ReadFrame(ws);
      if (!f) break;
      if (f->opcode == e2e::kBinaryOpcode) got += f->payload;
    }
    return got;
  }

  std::string ReadLog() {
    std::ifstream in(InstanceDir() + "/browser-controller.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  e2e::ControlRecord control_;
  bool started_vnc_ = false;
};

TEST_F(DisplayStreamTest, TheGuestsVNCServerAnswersThroughTheStream) {
  {
    web::testing::RawClient early(control_.port);
    auto refused = Open(early);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
  }
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StartDisplay());

  web::testing::RawClient ws(control_.port);
  auto head = Open(ws);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101) << ws.ReadToEOF() << ReadLog();
  EXPECT_EQ(head->header.Get("Sec-WebSocket-Extensions"), "");
  // The server's protocol version comes first; the client answers with its
  // own, takes security type None, and gets the desktop's size.
  const std::string version = ReadBytes(ws, 12);
  ASSERT_EQ(version.substr(0, 9), "RFB 003.0") << version;
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, "RFB 003.008\n")));
  std::string types = ReadBytes(ws, 2);
  ASSERT_GE(types.size(), 2u);
  const size_t count = static_cast<uint8_t>(types[0]);
  if (types.size() < 1 + count) types += ReadBytes(ws, 1 + count - types.size());
  ASSERT_NE(types.substr(1, count).find('\x01'), std::string::npos) << "None is offered";
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, std::string(1, '\x01'))));
  const std::string result = ReadBytes(ws, 4);
  ASSERT_EQ(result.substr(0, 4), std::string(4, '\0')) << "security handshake passed";
  ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, std::string(1, '\x01'))));  // shared
  const std::string init = ReadBytes(ws, 24);
  ASSERT_GE(init.size(), 24u);
  uint16_t width = 0, height = 0;
  std::memcpy(&width, init.data(), 2);
  std::memcpy(&height, init.data() + 2, 2);
  EXPECT_EQ(ntohs(width), 640);
  EXPECT_EQ(ntohs(height), 480);

  // The stream is watched: the browser display was shown first, and it is
  // hidden again once the page leaves.
  const auto shown = ReadLog().rfind(R"("body":{"visible":true})");
  ASSERT_NE(shown, std::string::npos) << ReadLog();
  ws.Close();
  EXPECT_TRUE(e2e::Eventually([&] {
    return ReadLog().find(R"("body":{"visible":false})", shown) != std::string::npos;
  })) << ReadLog();

  // A plain GET is the WebSocket layer's refusal.
  auto plain = Get("/api/vnc");
  EXPECT_EQ(plain.status, 400) << plain.body;
}

}  // namespace
}  // namespace tolv
