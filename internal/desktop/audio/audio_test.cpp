/*
 * Runs both audio handlers end to end: an HTTP server on a local port, a raw WebSocket client, and
 * a local bash or python process in place of the guest. The fixture fills a Core with callbacks
 * over its own fields, so a test sets the guest script first, then opens a stream, reads frames
 * and checks what the process was asked for or received. The guest command and the recorded
 * arguments are shared with the handlers under the same mutex that the Core is given. Client
 * counts are polled, because a stream may be counted for a moment after its client sees the end.
 */
#include "internal/desktop/audio/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv::desktop::audio {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

// WebSocket opcodes; 8 and above are control frames, which carry no audio.
constexpr uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// A fake microphone helper: one line that is not JSON, then demand true
// once the file go exists; it logs every record it reads (length prefix
// included) and reports demand false after a record of 2 bytes.
constexpr const char* kFakeHelper = R"PY(
import json, os, sys, time
def say(d):
    sys.stdout.write(json.dumps({"demand": d}, separators=(",", ":")) + "\n")
    sys.stdout.flush()
sys.stdout.write("not json\n"); sys.stdout.flush()
while not os.path.exists(os.environ["FAKE_GO"]):
    time.sleep(0.01)
say(True)
log = open(os.environ["FAKE_LOG"], "ab")
while True:
    head = sys.stdin.buffer.read(2)
    if len(head) < 2:
        break
    n = int.from_bytes(head, "big")
    data = sys.stdin.buffer.read(n)
    log.write(head + data); log.flush()
    if n == 2:
        say(False)
)PY";

class AudioTest : public platform::testing::TempDirTest {
 protected:
  // The server is made before the Audio because the origin contains its port. Its handler reads
  // audio_ through this at request time, so audio_ may still be null here: no request is sent
  // until SetUp has returned.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    Core c;
    c.mu = &mu_;
    c.closing_locked = [] { return false; };
    c.update_required = [this] { return update_required_; };
    c.vm_running = [this](const base::Context&) { return running_; };
    // The template and the work-user wrapper return their text unchanged, so a test can compare
    // the command asked for with kRecordCommand itself.
    c.linux_template = [](std::string_view s) -> base::Result<std::string> {
      return std::string(s);
    };
    c.ssh_target = [] { return std::string("guest"); };
    c.wrap_as_work_user = [](const std::string& line) { return line; };
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      // mu_ is also the Core's mutex and is not recursive, so the streams have to call this
      // without holding it.
      std::lock_guard lock(mu_);
      asked_.push_back(args);
      proc::Command cmd = guest_;
      return cmd;
    };
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) {
          // Any other path, not only /api/audio/input, falls through to the microphone.
          if (r.path == "/api/audio") return audio_->Output(w, r);
          audio_->Input(w, r);
        });
    c.origin = "http://127.0.0.1:" + std::to_string(server_->port());
    origin_ = c.origin;
    audio_ = std::make_unique<Audio>(std::move(c));
  }
  void TearDown() override {
    // The server goes first, while audio_, the callbacks' fields and the temporary directory still
    // exist for its handlers.
    server_.reset();
    TempDirTest::TearDown();
  }
  // Sets what the next stream runs, on this machine. The arguments passed to ssh_command are
  // recorded but do not choose the command.
  void Guest(std::string script) {
    std::lock_guard lock(mu_);
    guest_ = proc::Command{"/bin/bash", {"-c", std::move(script)}};
  }
  // Does the WebSocket handshake and returns the reply's head, or nothing when sending fails. The
  // key can be constant because no test checks the accept header derived from it. The caller
  // checks the status, since a refusal also comes back as a head.
  std::optional<web::testing::Reply> Open(RawClient& c, const std::string& path,
                                          bool deflate = false) {
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Origin: " +
                      origin_ + "\r\n";
    if (deflate) req += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    if (!c.Send(req + "\r\n")) return std::nullopt;
    return c.ReadHead();
  }
  // Sends no Upgrade header, so the handler gives an ordinary reply. Without a reply the result is
  // empty and *status keeps its old value, which is why callers start it at 0.
  std::string Plain(const std::string& path, int* status) {
    RawClient c(server_->port());
    EXPECT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = c.ReadReply();
    if (!reply) return "";
    *status = reply->status;
    return reply->body;
  }
  // Sleeps at most 400 times 10 ms, about 4 s, then evaluates the condition once more for the
  // result; cond must therefore bear being called again after it was true.
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  }

  std::mutex mu_;
  // The callbacks read this and update_required_ without taking mu_, so a test sets them before it
  // sends a request.
  bool running_ = true;
  bool update_required_ = false;
  proc::Command guest_;
  // One entry for each ssh_command call, in call order.
  std::vector<std::vector<std::string>> asked_;
  std::string origin_;
  std::unique_ptr<Audio> audio_;
  std::unique_ptr<web::testing::TestServer> server_;
};

// At 48,000 Hz with two channels of two bytes, 3,840 bytes are 20 ms. The 1,922 bytes after them
// hold 480 whole four-byte frames and two spare bytes, which must not reach the page.
TEST_F(AudioTest, OutputSendsTheFormatThenWholeFramesSilenceCompressed) {
  // One silent frame, then 1,922 bytes of sound: a last message of 1,920.
  Guest("head -c 3840 /dev/zero; head -c 1922 /dev/zero | tr '\\0' 'A'");
  RawClient c(server_->port());
  auto head = Open(c, "/api/audio", /*deflate=*/true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  // RSV1 has a meaning only once the extension is agreed, so this comes before the check of the
  // raw byte.
  ASSERT_FALSE(head->header.Get("Sec-WebSocket-Extensions").empty());
  auto format = e2e::ReadFrame(c);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->opcode, kText);
  EXPECT_EQ(format->payload, "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":2}\n");
  // The raw first byte tells RSV1: read it ourselves.
  auto silent = c.ReadExactly(2);
  ASSERT_TRUE(silent);
  EXPECT_EQ(static_cast<uint8_t>((*silent)[0]), 0xC2) << "FIN, RSV1 and binary";
  // The low seven bits are the length; 126 and 127 would announce a longer length field, so the
  // next check must hold before silent_len bytes are read as the payload.
  const size_t silent_len = static_cast<uint8_t>((*silent)[1]) & 0x7f;
  ASSERT_LT(silent_len, 126u);  // a few bytes once deflated
  ASSERT_TRUE(c.ReadExactly(silent_len));
  auto sound = e2e::ReadFrame(c);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->opcode, kBinary);
  EXPECT_EQ(sound->payload, std::string(1920, 'A'));
  EXPECT_FALSE(e2e::ReadFrame(c));  // the recorder ended: the connection drops
  EXPECT_TRUE(WaitFor([&] { return audio_->OutputClients() == 0; }));
  std::lock_guard lock(mu_);
  ASSERT_FALSE(asked_.empty());
  // With -T ssh allocates no terminal, which could alter the raw sample bytes.
  EXPECT_EQ(asked_[0], (std::vector<std::string>{"-T", "guest", "--", std::string(kRecordCommand)}));
}

TEST_F(AudioTest, AtMostFourOutputStreamsAndAPageMessageEndsOne) {
  // The recorder stays alive and silent, so no stream ends by itself during the test. With exec,
  // sleep replaces bash and no child is left holding the pipe.
  Guest("exec sleep 30");
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_EQ(Open(*open.back(), "/api/audio")->status, 101);
    // Taking the format off now leaves the later read on this connection with only the end of the
    // stream to see.
    ASSERT_TRUE(e2e::ReadFrame(*open.back()));  // the format
  }
  RawClient fifth(server_->port());
  auto refused = Open(fifth, "/api/audio");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // The plain format request is still answered.
  int status = 0;
  EXPECT_EQ(Plain("/api/audio", &status), "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":2}\n");
  EXPECT_EQ(status, 200);
  // A data message from the page ends its stream; then one more fits.
  ASSERT_TRUE(open[0]->Send(e2e::ClientFrame(kBinary, "x")));
  EXPECT_FALSE(e2e::ReadFrame(*open[0]));
  // The slot is free only when the count falls; an Open before that could still get 409.
  ASSERT_TRUE(WaitFor([&] { return audio_->OutputClients() == 3; }));
  RawClient again(server_->port());
  EXPECT_EQ(Open(again, "/api/audio")->status, 101);
}

// Either condition alone must refuse both paths: first a stopped environment with no update due,
// then a running one that needs an update. Even the plain format request is refused.
TEST_F(AudioTest, TheEnvironmentMustRunAndBeCurrent) {
  for (auto [running, update] : {std::pair{false, false}, std::pair{true, true}}) {
    running_ = running;
    update_required_ = update;
    for (const char* path : {"/api/audio", "/api/audio/input"}) {
      int status = 0;
      EXPECT_EQ(Plain(path, &status), "请先启动并更新 Tolv 环境\n") << path;
      EXPECT_EQ(status, 409);
    }
  }
}

TEST_F(AudioTest, TheMicrophoneReachesTheHelperOnlyWhileItDemands) {
  const std::string go = dir_ + "/go", log = dir_ + "/records";
  Guest("export FAKE_GO=" + go + " FAKE_LOG=" + log + "; exec python3 -c '" + kFakeHelper + "'");
  int status = 0;
  EXPECT_EQ(Plain("/api/audio/input", &status),
            "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":1}\n");
  RawClient c(server_->port());
  ASSERT_EQ(Open(c, "/api/audio/input")->status, 101);
  auto hello = e2e::ReadFrame(c);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->payload,
            "{\"format\":\"s16le\",\"sample_rate\":48000,\"channels\":1,\"demand\":false}\n");
  // One window owns the microphone; even the format request is refused.
  EXPECT_EQ(Plain("/api/audio/input", &status), "麦克风连接已由其他工作台窗口占用\n");
  EXPECT_EQ(status, 409);
  // Before demand: dropped.
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kBinary, "dr")));
  // The reader answers a ping only once it has passed the frame before it.
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kPing, "seen")));
  // Had "dr" been kept instead of dropped, the helper would log it once go exists, and the exact
  // comparison of the log below would fail. The pong therefore has to arrive before go is written.
  auto pong = e2e::ReadFrame(c);
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->opcode, kPong);
  platform::testing::WriteFile(go, "", 0600);
  auto demand = e2e::ReadFrame(c);  // the line that is not JSON was skipped
  ASSERT_TRUE(demand);
  EXPECT_EQ(demand->payload, "{\"demand\":true}\n");
  const std::string tone(1920, 'T');
  const std::string biggest(16384, 'B');
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kBinary, tone)));
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kBinary, biggest)));
  // A record of two bytes makes the helper report demand false. It flushes its log before that, so
  // once the report is read the log is complete.
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kBinary, "ok")));
  demand = e2e::ReadFrame(c);
  ASSERT_TRUE(demand);
  EXPECT_EQ(demand->payload, "{\"demand\":false}\n");
  // Each record is a two-byte big-endian length and the data: 1,920 is 0x0780, 16,384 is 0x4000
  // and 2 is 0x0002.
  EXPECT_EQ(platform::testing::ReadFile(log), std::string("\x07\x80", 2) + tone +
                                                  std::string("\x40\x00", 2) + biggest +
                                                  std::string("\x00\x02", 2) + "ok");
  // One byte past the limit: closed with 1009.
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kBinary, biggest + "BB")));
  // At 16,386 bytes the message still holds whole two-byte samples, so its size alone closes the
  // stream, even though demand is already false.
  auto closed = e2e::ReadFrame(c);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->opcode, kClose);
  ASSERT_GE(closed->payload.size(), 2u);
  // A close payload starts with a big-endian code: 0x03 and 0xF1 give 768 + 241 = 1009. The casts
  // keep 0xF1 from being sign-extended.
  EXPECT_EQ((static_cast<uint8_t>(closed->payload[0]) << 8) | static_cast<uint8_t>(closed->payload[1]),
            1009);
  EXPECT_TRUE(WaitFor([&] { return audio_->InputClients() == 0; }));
}

TEST_F(AudioTest, MalformedMicrophoneMessagesEndTheStream) {
  const std::string go = dir_ + "/go";
  // With go present from the start, the helper demands at once and each case is sent while audio
  // is wanted.
  platform::testing::WriteFile(go, "", 0600);
  Guest("export FAKE_GO=" + go + " FAKE_LOG=" + dir_ + "/log; exec python3 -c '" + kFakeHelper + "'");
  struct Case {
    uint8_t opcode;
    std::string data;
  };
  // A text message, an empty one, and 1,921 bytes, which is 960 samples and half of another.
  for (const Case& m : {Case{kText, "{}"}, Case{kBinary, ""}, Case{kBinary, std::string(1921, 'o')}}) {
    RawClient c(server_->port());
    ASSERT_EQ(Open(c, "/api/audio/input")->status, 101);
    ASSERT_TRUE(e2e::ReadFrame(c));  // handshake
    ASSERT_TRUE(e2e::ReadFrame(c));  // demand true
    ASSERT_TRUE(c.Send(e2e::ClientFrame(m.opcode, m.data)));
    // Unlike the oversized message, these get no close frame; the connection just ends.
    EXPECT_FALSE(e2e::ReadFrame(c)) << m.data.size();
    // One window owns the microphone, so the next case could be refused with 409 while this client
    // is still counted.
    EXPECT_TRUE(WaitFor([&] { return audio_->InputClients() == 0; }));
  }
}


// The guest's own microphone helper, with a stand-in pactl: demand follows
// the recorder, and page audio reaches the microphone FIFO.
TEST_F(AudioTest, TheGuestHelperFeedsTheSourceWhileSomethingRecords) {
  const std::string bin = dir_ + "/bin", fifo = dir_ + "/input.fifo";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::testing::WriteFile(
      bin + "/pactl",
      "#!/bin/bash\n"
      "shift\n"  // --server=...
      "case \"$*\" in\n"
      "  subscribe) while sleep 0.1; do echo \"Event 'change' on source-output #3\"; done ;;\n"
      "  'list short sources') printf '7\\tnull_input\\tmodule-pipe-source.c\\ts16le 1ch 48000Hz\\tRUNNING\\n' ;;\n"
      "  'list source-outputs') if [ -e \"$FAKE_DIR/recording\" ]; then\n"
      "      printf 'Source Output #3\\n\\tSource: 7\\n\\tCorked: no\\n'; fi ;;\n"
      "esac\n",
      0755);
  const std::string helper =
      std::string(TOLV_GUEST_FILES) + "/usr/local/libexec/audio-input";
  Guest("export PATH=" + bin + ":$PATH FAKE_DIR=" + dir_ + "; exec python3 -I " + helper +
        " null_input " + fifo + " unix:/nonexistent");
  // The reading end of the source, as the sound server holds it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RawClient c(server_->port());
  ASSERT_EQ(Open(c, "/api/audio/input")->status, 101);
  ASSERT_TRUE(e2e::ReadFrame(c));  // handshake
  platform::testing::WriteFile(dir_ + "/recording", "", 0600);
  auto demand = e2e::ReadFrame(c);
  ASSERT_TRUE(demand);
  EXPECT_EQ(demand->payload, "{\"demand\":true}\n");
  const std::string tone(1920, 'T');
  ASSERT_TRUE(c.Send(e2e::ClientFrame(kBinary, tone)));
  // Frames of 20 ms arrive; silence until the tone, then the tone whole.
  std::string heard;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The search runs over everything heard so far, so a tone split between two reads is still
  // found. A read of 0 or -1 means no writer or no data yet, and is tried again until the
  // deadline.
  while (heard.find(tone) == std::string::npos && std::chrono::steady_clock::now() < until) {
    char buf[4096];
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) {
      heard.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_NE(heard.find(tone), std::string::npos);
  EXPECT_EQ(heard.size() % 1920, 0u);
  // The recorder stops: demand goes false 0.4 s or more later.
  const auto stopped = std::chrono::steady_clock::now();
  ::unlink((dir_ + "/recording").c_str());
  demand = e2e::ReadFrame(c);
  ASSERT_TRUE(demand);
  EXPECT_EQ(demand->payload, "{\"demand\":false}\n");
  // The clock was read before the file was removed, so the measured time includes the helper's
  // whole wait.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 390ms);
  ::close(reader);
}

}  // namespace
}  // namespace tolv::desktop::audio
