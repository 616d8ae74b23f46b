/*
 * Runs the display transport behind a local test server and plays both ends of it: a raw WebSocket
 * client is the page, and two pipes are the guest. A test sends on one end and checks what arrives
 * on the other, or why the stream ended. The handler gives a signal once the transport call has
 * returned, and tests wait for it before they check the clean-up count. The SSH tests swap the
 * route and let a local program stand in for the SSH client.
 */
#include "internal/desktop/display/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/websocket_frames.h"

namespace tolv::desktop::display {
namespace {

using namespace std::chrono_literals;
using e2e::ClientFrame;
using e2e::ReadFrame;
using web::testing::RawClient;

constexpr uint8_t kText = 1, kBinary = 2, kClose = 8;

// The guest side as two pipes: the test writes what the guest sends
// (to_page) and reads what reached the guest (from_page).
struct PipeGuest {
  int to_page = -1;    // the test's end: guest to page
  int from_page = -1;  // the test's end: page to guest
  // The transport's end of both pipes. It is shared with the guest side that Side returns, whose
  // clean-up closes it.
  std::shared_ptr<web::Conn> conn;

  // Index 0 of a pipe is its read end and 1 its write end. Pipe a runs guest to page and b page to
  // guest, so the test keeps a[1] and b[0], and the connection reads a[0] and writes b[1].
  // O_CLOEXEC matters: a child that inherited a[1] would hold the pipe open and hide its end of
  // file.
  PipeGuest() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    to_page = a[1];
    from_page = b[0];
    auto c = web::NewFdConn(a[0], b[1]);
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
  }
  // A test that closes an end itself must set the field to -1, or the number would be closed again
  // here, perhaps after another descriptor has taken it.
  ~PipeGuest() {
    if (to_page >= 0) ::close(to_page);
    if (from_page >= 0) ::close(from_page);
  }
  // The counter is raised when the clean-up runs, so it must outlive the guest side.
  GuestSide Side(std::atomic<int>* cleanups) {
    return ConnGuestSide(conn, [cleanups] { ++*cleanups; });
  }
  // Reads exactly n bytes that reached the guest.
  std::string ReadGuest(size_t n) {
    std::string out;
    char buf[65536];
    // A pipe read may return fewer bytes than asked: 70000 bytes take at least two reads of this
    // buffer. Each read asks for no more than is missing, so bytes of a later message stay in the
    // pipe. End of file or an error gives a short string, which fails the caller's comparison.
    while (out.size() < n) {
      ssize_t got = ::read(from_page, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
};

// A server whose one route is the stream over the handler's guest side.
class StreamServer {
 public:
  // Without a route the handler streams over guest_. With one, guest_ and the counter go unused
  // and cleanups() stays 0.
  explicit StreamServer(std::function<void(web::ResponseWriter&, web::Request&)> route = {})
      : server_([this, route](web::ResponseWriter& w, web::Request& r) {
          if (route) {
            route(w, r);
          } else {
            StreamVNC(core_, w, r, guest_.Side(&cleanups_));
          }
          // Comes after the transport's return, so a successful WaitReturned means that the
          // clean-up has run too.
          returned_.notify();
        }) {
    // The port is known only once the server exists, so the origin is set here, before any client
    // connects. Open sends the same string, which is what lets the upgrade through.
    core_.origin = "http://127.0.0.1:" + std::to_string(server_.port());
    core_.log = [this](std::string_view level, std::string_view source, std::string_view m) {
      std::lock_guard lock(mu_);
      log_.push_back(std::string(level) + " " + std::string(source) + " " + std::string(m));
    };
  }
  int port() const { return server_.port(); }
  StreamCore& core() { return core_; }
  PipeGuest& guest() { return guest_; }
  int cleanups() const { return cleanups_.load(); }
  // Longer than the transport's 3 s queue wait and 10 s send limit, so those can run out before a
  // hang is reported.
  bool WaitReturned() { return returned_.wait_for(20s); }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Opens a stream; the 101 reply's head.
  std::optional<web::testing::Reply> Open(RawClient& c, bool offer_deflate = false) {
    std::string req =
        "GET /api/vnc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nOrigin: " +
        core_.origin + "\r\n";
    // The head still lacks its closing blank line, so a header can be added here.
    if (offer_deflate) req += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    if (!c.Send(req + "\r\n")) return std::nullopt;
    // Only the head is read. After a 101 the next bytes are frames; after a refusal the body is
    // still there for the caller to read.
    return c.ReadHead();
  }

 private:
  PipeGuest guest_;
  StreamCore core_;
  std::atomic<int> cleanups_{0};
  base::Signal returned_;
  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last, so it is built after the state its handler uses and destroyed before it.
  web::testing::TestServer server_;
};

TEST(DisplayStream, CarriesBytesBothWaysAndDropsTextMessages) {
  StreamServer s;
  RawClient c(s.port());
  auto head = s.Open(c, /*offer_deflate=*/true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  // No compression, even when offered.
  EXPECT_EQ(head->header.Get("Sec-WebSocket-Extensions"), "");

  // Guest to page: each read is one binary message.
  const std::string banner = "RFB 003.008\n";
  // One write of 12 bytes is taken by one read of the guest side, hence one frame below.
  ASSERT_EQ(::write(s.guest().to_page, banner.data(), banner.size()),
            static_cast<ssize_t>(banner.size()));
  auto frame = ReadFrame(c);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kBinary);
  EXPECT_EQ(frame->payload, banner);

  // Page to guest: binary bytes unchanged, text dropped.
  std::string bytes(70000, '\0');
  // 7 has no factor in common with 256, so the pattern runs through every byte value, zero and
  // invalid UTF-8 included. At 70000 bytes the message also needs the 64-bit length form of a
  // frame, used from 65536 up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, bytes)));
  EXPECT_EQ(s.guest().ReadGuest(bytes.size()), bytes);
  ASSERT_TRUE(c.Send(ClientFrame(kText, "dropped")));
  // Messages keep their order, so reading "after" next shows that the text was dropped and not
  // merely late.
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, "after")));
  EXPECT_EQ(s.guest().ReadGuest(5), "after");

  // The page's close frame is answered by the WebSocket layer; the guest
  // side is cleaned up once and the handler returns.
  ASSERT_TRUE(c.Send(ClientFrame(kClose, std::string("\x03\xe8", 2))));
  // The close frame carried 0x03E8, status 1000, a normal closure.
  auto answer = ReadFrame(c);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, kClose);
  ASSERT_TRUE(s.WaitReturned());
  EXPECT_EQ(s.cleanups(), 1);
}

TEST(DisplayStream, AMessageOverFourMebibytesClosesWith1009) {
  StreamServer s;
  RawClient c(s.port());
  ASSERT_EQ(s.Open(c)->status, 101);
  const std::string exact(static_cast<size_t>(kStreamReadLimit), 'x');
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, exact)));
  EXPECT_EQ(s.guest().ReadGuest(exact.size()).size(), exact.size());
  // 4194304 bytes passed above; 4194305 is the first size over the limit.
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, exact + "y")));
  auto frame = ReadFrame(c);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->opcode, kClose);
  ASSERT_GE(frame->payload.size(), 2u);
  // A close payload starts with its status, high byte first: 0x03 and 0xF1 give 3 * 256 + 241 =
  // 1009. The casts keep 0xF1 from turning negative where char is signed.
  EXPECT_EQ((static_cast<uint8_t>(frame->payload[0]) << 8) | static_cast<uint8_t>(frame->payload[1]),
            1009);
  ASSERT_TRUE(s.WaitReturned());
  EXPECT_EQ(s.cleanups(), 1);
}

TEST(DisplayStream, PendingBytesPastEightMebibytesEndTheStream) {
  StreamServer s;
  RawClient c(s.port());
  ASSERT_EQ(s.Open(c)->status, 101);
  // The guest reads nothing: two 4 MiB messages are exactly the limit.
  const std::string big(static_cast<size_t>(kStreamReadLimit), 'p');
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, big)));
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, big)));
  // Gives the transport time to take both messages in, so that a limit applied too early would
  // show in the log.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.log().empty());
  // Makes 8388609 bytes, one past the limit. What the pipe already holds still counts, because the
  // write it belongs to has not finished.
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, "!")));
  ASSERT_TRUE(s.WaitReturned());
  EXPECT_EQ(s.log(), std::vector<std::string>{"warn display-transport input byte limit reached"});
  // The connection is dropped without a close frame of the transport.
  EXPECT_FALSE(ReadFrame(c).has_value());
  EXPECT_EQ(s.cleanups(), 1);
}

TEST(DisplayStream, AGuestSideThatStopsReadingEndsTheStreamAfterThreeSeconds) {
  StreamServer s;
  RawClient c(s.port());
  ASSERT_EQ(s.Open(c)->status, 101);
  // 64 KiB messages: the pipe takes one, the writer holds one, the queue
  // 64; the pending bytes stay far below their limit.
  const std::string chunk(65536, 'q');
  std::atomic<bool> sending{true};
  // Sends from its own thread, because a send can block once the transport stops reading.
  std::thread sender([&] {
    // 80 messages exceed the 66 that find room (1 + 1 + 64), yet make only 5 MiB, so the 8 MiB
    // byte limit cannot be what ends the stream.
    for (int i = 0; i < 80 && sending; ++i) {
      if (!c.Send(ClientFrame(kBinary, chunk))) break;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.WaitReturned());
  sending = false;
  // The clock starts after the sender does, so the 3 s wait may measure slightly short; 100 ms are
  // allowed for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  sender.join();  // the dropped connection fails its sends
  EXPECT_EQ(s.log(),
            std::vector<std::string>{"warn display-transport input stalled: bounded queue did not drain"});
  EXPECT_EQ(s.cleanups(), 1);
}

TEST(DisplayStream, TheGuestSideEndingDropsThePageWithoutACloseFrame) {
  StreamServer s;
  RawClient c(s.port());
  ASSERT_EQ(s.Open(c)->status, 101);
  // The bytes are in the pipe before its write end closes, so the transport reads them first and
  // meets the end of file after them.
  ASSERT_EQ(::write(s.guest().to_page, "last", 4), 4);
  ::close(s.guest().to_page);
  s.guest().to_page = -1;
  auto frame = ReadFrame(c);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "last");
  EXPECT_FALSE(ReadFrame(c).has_value());
  ASSERT_TRUE(s.WaitReturned());
  EXPECT_EQ(s.cleanups(), 1);
}

TEST(DisplayStream, APlainRequestIsRefusedAndStillCleansUp) {
  StreamServer s;
  RawClient c(s.port());
  // No upgrade headers, so the upgrade fails. The guest side was already handed over by then,
  // which is why it still has to be cleaned up.
  ASSERT_TRUE(c.Send("GET /api/vnc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  ASSERT_TRUE(s.WaitReturned());
  EXPECT_EQ(s.cleanups(), 1);
}

// The SSH transport, with `cat` in place of the SSH client: an echo peer.
TEST(DisplayStreamOverSSH, PumpsThroughTheChildAndEndsItWithThePage) {
  std::vector<std::vector<std::string>> asked;
  std::mutex asked_mu;
  // The route needs the server's core, but the server is built from the route. The pointer closes
  // that circle and must be set before a client connects.
  StreamServer* sp = nullptr;
  StreamServer s([&](web::ResponseWriter& w, web::Request& r) {
    StreamVNCOverSSH(sp->core(), w, r, {"-T", "-W", "127.0.0.1:15900", "guest"});
  });
  sp = &s;
  // Runs on the handler's side, hence the lock. The arguments are recorded but not passed to cat,
  // which copies its input to its output.
  s.core().ssh_command = [&](const std::vector<std::string>& args) -> base::Result<proc::Command> {
    std::lock_guard lock(asked_mu);
    asked.push_back(args);
    proc::Command cmd;
    cmd.name = "/bin/cat";
    return cmd;
  };
  RawClient c(s.port());
  ASSERT_EQ(s.Open(c)->status, 101);
  ASSERT_TRUE(c.Send(ClientFrame(kBinary, "ping through ssh")));
  std::string echoed;
  // The child's output may arrive split over several frames, so they are joined until the 16 bytes
  // sent are back.
  while (echoed.size() < 16) {
    auto frame = ReadFrame(c);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->opcode, kBinary);
    echoed += frame->payload;
  }
  EXPECT_EQ(echoed, "ping through ssh");
  // The page goes without a close frame. The handler returns only once the child has ended, so the
  // wait below covers the child too.
  c.Close();
  ASSERT_TRUE(s.WaitReturned());
  std::lock_guard lock(asked_mu);
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"-T", "-W", "127.0.0.1:15900", "guest"}}));
}

TEST(DisplayStreamOverSSH, AChildThatCannotStartAnswers502) {
  StreamServer* sp = nullptr;
  StreamServer s([&](web::ResponseWriter& w, web::Request& r) {
    StreamVNCOverSSH(sp->core(), w, r, {"-T"});
  });
  sp = &s;
  s.core().ssh_command = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
    proc::Command cmd;
    // Building the command succeeds and starting it fails. That happens before the upgrade, so an
    // ordinary HTTP status can still be sent.
    cmd.name = "/nonexistent/ssh";
    return cmd;
  };
  RawClient c(s.port());
  auto head = s.Open(c);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 502);
  auto body = c.ReadExactly(std::strtoul(head->header.Get("Content-Length").c_str(), nullptr, 10));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "无法连接应用画面\n");
}

}  // namespace
}  // namespace tolv::desktop::display
