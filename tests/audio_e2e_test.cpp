// The guest's sound against a running guest: tolv-fullmode-harness with the
// stand-in guest, a real PulseAudio server in the guest laid out as the
// provisioning leaves it (/run/audio-output/native, a null sink "null" at
// 48,000 Hz stereo s16le), the service's own recorder, and a raw WebSocket
// client as the page. Every wait is a generous bound, not a measure of
// speed.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ReadFrame;
using nlohmann::json;

constexpr char kAudioPassword[] = "audio e2e 8";
constexpr char kPulsePidFile[] = "/run/audio-e2e-pulse.pid";

class GuestSoundTest : public e2e::FullModeTest {
 protected:
  GuestSoundTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kAudioPassword));
    control_ = h_.control();
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    // The sound server as the work user, on the provisioning's socket.
    auto [code, out, err] = InGuest(
        std::string(
            "set -e; install -d -m 0755 -o tolv /run/audio-output /home/tolv; "
            "cd /home/tolv; setsid sudo -u tolv -H env XDG_RUNTIME_DIR=/run/audio-output "
            "pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=true "
            "-L 'module-native-protocol-unix socket=/run/audio-output/native auth-anonymous=1' "
            "-L 'module-null-sink sink_name=null rate=48000 channels=2 format=s16le' "
            "-L 'module-pipe-source source_name=null_input file=/run/audio-output/input.fifo "
            "format=s16le rate=48000 channels=1' "
            ">/run/audio-e2e.log 2>&1 </dev/null & echo $! > ") +
        kPulsePidFile +
        "; for i in $(seq 100); do [ -S /run/audio-output/native ] && exit 0; sleep 0.1; done; "
        "cat /run/audio-e2e.log; exit 1");
    started_ = true;
    ASSERT_EQ(code, 0) << out << err;
    // The guest's microphone helper, as the provisioning installs it.
    auto installed = InGuest(
        "mkdir -p /usr/local/libexec && cat > /usr/local/libexec/audio-input && "
        "chmod 0755 /usr/local/libexec/audio-input",
        platform::testing::ReadFile(TOLV_AUDIO_INPUT));
    ASSERT_EQ(installed.code, 0) << installed.err;
  }
  // The WebSocket of a stream route; the handshake's status.
  int Open(web::testing::RawClient& ws, const std::string& path) {
    auto head = ws.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: " + h_.host() + "\r\nOrigin: " +
                                 control_.origin + "\r\nCookie: " + cookie_ +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             true);
    return head ? head->status : 0;
  }
  // The next text message; "" once the stream ended.
  static std::string NextText(web::testing::RawClient& ws) {
    for (;;) {
      auto f = ReadFrame(ws);
      if (!f) return "";
      if (f->opcode == e2e::kTextOpcode) return f->payload;
    }
  }
  void TearDown() override {
    if (started_) (void)InGuest(std::string("kill \"$(cat ") + kPulsePidFile + ")\"");
    FullModeTest::TearDown();
  }

  e2e::ControlRecord control_;
  bool started_ = false;
};

TEST_F(GuestSoundTest, APlayedToneArrivesAsWholeFrames) {
  auto plain = Get("/api/audio");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":2}\n");

  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, "/api/audio"), 101);
  auto first = ReadFrame(ws);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, e2e::kTextOpcode);
  EXPECT_EQ(first->payload, plain.body);

  // Three seconds of a loud square wave played in the guest while the stream
  // is read: frames the page does not take in time may be dropped, so the
  // player must not have finished before the reading starts.
  auto [code, out, err] = InGuest(
      "(python3 -c \"import sys; sys.stdout.buffer.write((b'\\\\xff\\\\x3f\\\\xff\\\\x3f' * 48 + "
      "b'\\\\x01\\\\xc0\\\\x01\\\\xc0' * 48) * 1500)\" | sudo -u tolv pacat "
      "--server=unix:/run/audio-output/native --playback --raw --format=s16le --rate=48000 "
      "--channels=2 --device=null) >/dev/null 2>&1 </dev/null &");
  ASSERT_EQ(code, 0) << err;
  bool heard = false;
  for (int i = 0; i < 400 && !heard; ++i) {
    auto f = ReadFrame(ws);
    ASSERT_TRUE(f) << "the stream ended";
    if (f->opcode != e2e::kBinaryOpcode) continue;
    EXPECT_EQ(f->payload.size() % 4, 0u);
    EXPECT_EQ(f->payload.size(), 3840u) << "whole 20 ms frames while the stream runs";
    heard = f->payload.find_first_not_of('\0') != std::string::npos;
  }
  EXPECT_TRUE(heard) << "the tone arrived";
}

TEST_F(GuestSoundTest, TheMicrophoneReachesAGuestRecorderOnlyWhileItRecords) {
  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, "/api/audio/input"), 101);
  EXPECT_EQ(NextText(ws),
            "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":1,\"demand\":false}\n");
  auto busy = Get("/api/audio/input");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "麦克风连接已由其他工作台窗口占用\n");

  const std::string recording = h_.root() + "/recording.raw";
  auto rec = InGuest("sudo -u tolv setsid parec --server=unix:/run/audio-output/native -d null_input "
                     "--raw --format=s16le --rate=48000 --channels=1 > " + recording +
                     " 2>/dev/null </dev/null & echo $! > /run/audio-e2e-rec.pid");
  ASSERT_EQ(rec.code, 0) << rec.err;
  EXPECT_EQ(NextText(ws), "{\"demand\":true}\n");
  // A loud 20 ms frame, a few times over.
  std::string tone;
  for (int i = 0; i < 960; ++i)
    tone += (i / 24) % 2 ? std::string("\x01\xc0", 2) : std::string("\xff\x3f", 2);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(ws.Send(e2e::ClientFrame(e2e::kBinaryOpcode, tone)));
  EXPECT_TRUE(e2e::Eventually([&] {
    return platform::testing::ReadFile(recording).find_first_not_of('\0') != std::string::npos;
  })) << "the tone is heard in the recording";

  (void)InGuest("kill \"$(cat /run/audio-e2e-rec.pid)\"");
  EXPECT_EQ(NextText(ws), "{\"demand\":false}\n");
}

}  // namespace
}  // namespace tolv
