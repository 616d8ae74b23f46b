/*
 * Checks an HTTP client and its transport against peers that run inside the test process: loopback
 * servers, scripted connections that hold no socket, raw TCP listeners, a Unix socket and TLS
 * servers with freshly made certificates. The usual pattern is a handler or script that decides
 * what the peer does, a client built on a transport the test still holds, and then checks on the
 * reply together with the transport's count of dials and idle connections. Those two counts show
 * whether a connection was reused, dropped or opened anew. Handlers run on other threads than the
 * test body, so what they record is kept behind a mutex, an atomic or a signal. Bodies have to be
 * read to their end before a test may expect the connection back in the pool.
 */
#include "internal/foundation/web/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/splice.h"
#include "internal/foundation/web/test_certs.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/web/test_tls.h"

// Bytes of heap in use through operator new, to show that a download does
// not pile up in memory. Counting here works under the sanitizers too, whose
// quarantine keeps freed memory resident.
std::atomic<int64_t> g_live_heap{0};

// The replaced allocator behind every plain new in the program. A request for zero bytes is turned
// into one byte, because malloc(0) may return null and that would be mistaken for exhausted
// memory.
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counts what malloc really set aside, which can be more than n. The matching delete asks the
  // same question of the same pointer, so both sides move the counter by the same amount even
  // though delete may not be told a size.
  g_live_heap.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// Forwards to the single-object form, so that an array is counted once and there is one place that
// touches the counter.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be taken before free: afterwards the pointer no longer names a block that may
  // be asked about.
  g_live_heap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size handed in is ignored, as it is what the program asked for and not the usable size that
// was added to the counter.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace tolv::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::ThrowAwayCert;
using testing::TLSTestServer;

using testing::kWait;

// The root context of the tests. Where a test needs a request to end early, it derives a context
// from this one with WithCancel or WithTimeout.
base::Context Ctx() { return base::Context::Background(); }

// The whole body, or the error that ended it.
base::Result<std::string> Slurp(ResponseBody& body) { return ReadAll(&body); }

// A body of unknown length handed out in pieces.
class PiecesBody : public Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Returns at most the rest of the current piece, so one read never joins two pieces: "alpha-"
  // read with n = 4 comes back as 4 bytes and then 2. Zero means the end, hence the pieces
  // themselves must not be empty.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == pieces_.size()) return size_t{0};
    std::string& p = pieces_[next_];
    size_t k = std::min(n, p.size() - pos_);
    std::memcpy(buf, p.data() + pos_, k);
    pos_ += k;
    // Steps to the next piece as soon as this one is used up, so the next call starts either on
    // unread bytes or on the end check.
    if (pos_ == p.size()) {
      ++next_;
      pos_ = 0;
    }
    return k;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  // Offset into pieces_[next_]; it goes back to zero whenever next_ moves on.
  size_t pos_ = 0;
};

// The handler answers with the client address it sees. A connection keeps its local port for life,
// so equal bodies mean the same connection.
TEST(Client, KeepAliveReusesOneConnectionForSequentialRequests) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/close") w.header().Set("Connection", "close");
    // 256 KiB, far more than the 100 bytes the test reads from it, so the body is certain to be
    // unfinished when it is closed.
    if (r.path == "/big") {
      (void)w.Write(std::string(256 * 1024, 'x'));
      return;
    }
    (void)w.Write(r.remote_addr);
  });
  // The test keeps its own reference to the transport to ask it for dials and idle connections
  // while the client uses it.
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});

  // Sequential requests whose bodies are read to the end share one
  // connection: the server sees the same client address each time.
  std::string first_addr;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Get(Ctx(), ts.URL("/addr"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto body = Slurp(*resp->body);
    ASSERT_TRUE(body.has_value());
    if (i == 0) first_addr = *body;
    EXPECT_EQ(*body, first_addr);
    // Checked within the loop because reading the body to its end is what gives the connection
    // back: it must be idle again before the next request looks for one.
    EXPECT_EQ(transport->IdleConnections(), 1u);
  }
  EXPECT_EQ(transport->Dials(), 1u);

  // A body closed before its end costs the connection.
  {
    // Takes the one pooled connection, so this request adds no dial. While its body is open the
    // connection is in use and the pool is empty.
    auto resp = client.Get(Ctx(), ts.URL("/big"));
    ASSERT_TRUE(resp.has_value());
    char buf[100];
    ASSERT_TRUE(resp->body->Read(buf, sizeof buf).has_value());
    EXPECT_EQ(transport->IdleConnections(), 0u);
    resp->body->Close();
    EXPECT_EQ(transport->IdleConnections(), 0u);
  }
  // "Connection: close" from the server is not pooled either.
  {
    // The pool is empty after the abandoned body, so this request makes the second dial.
    auto resp = client.Get(Ctx(), ts.URL("/close"));
    ASSERT_TRUE(resp.has_value());
    ASSERT_TRUE(Slurp(*resp->body).has_value());
    EXPECT_EQ(transport->IdleConnections(), 0u);
  }
  auto resp = client.Get(Ctx(), ts.URL("/addr"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_NE(*Slurp(*resp->body), first_addr);
  // One dial for the first three requests and for /big, one for /close and one for this last
  // /addr: three in total.
  EXPECT_EQ(transport->Dials(), 3u);

  transport->CloseIdleConnections();
  EXPECT_EQ(transport->IdleConnections(), 0u);
}

TEST(Client, IdleConnectionsAreCappedAndExpire) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // The cap of two is per host, and the four requests below go to one host. The short time-out
  // lets the second half of the test run quickly.
  auto transport = std::make_shared<Transport>(TransportOptions{
      .max_idle_conns_per_host = 2, .idle_conn_timeout = std::chrono::milliseconds(100)});
  Client client({.transport = transport});
  // Four replies open at once need four connections; only two stay.
  std::vector<ClientResponse> open;
  for (int i = 0; i < 4; ++i) {
    auto resp = client.Get(Ctx(), ts.URL());
    ASSERT_TRUE(resp.has_value());
    open.push_back(std::move(*resp));
  }
  // Each body read to its end offers a connection to the pool. The first two fill the host's share
  // and the other two are not kept, which the count of 2 below shows.
  for (auto& r : open) ASSERT_TRUE(Slurp(*r.body).has_value());
  EXPECT_EQ(transport->Dials(), 4u);
  EXPECT_EQ(transport->IdleConnections(), 2u);
  // The idle time-out closes them without further requests.
  auto until = std::chrono::steady_clock::now() + kWait;
  // Polls instead of sleeping for a fixed time, so a slow machine does not fail the test, while
  // kWait keeps a pool that never empties from hanging it.
  while (transport->IdleConnections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(transport->IdleConnections(), 0u);
}

// Returning a connection does not wake the pool's reaper while it waits for
// an earlier deadline; one returned after the reaper found the pool empty
// must still be closed at its time-out.
TEST(Client, ConnectionsReturnedWhileThePoolWasEmptyStillExpire) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  auto transport = std::make_shared<Transport>(
      TransportOptions{.idle_conn_timeout = std::chrono::milliseconds(300)});
  Client client({.transport = transport});
  auto get = [&] {
    auto resp = client.Get(Ctx(), ts.URL());
    EXPECT_TRUE(resp.has_value());
    // Returns the reply with its body unread, so the caller decides how long the connection stays
    // in use.
    return resp;
  };
  // Reused back to back, the one connection stays idle between requests.
  for (int i = 0; i < 5; ++i) {
    auto resp = get();
    ASSERT_TRUE(resp && Slurp(*resp->body).has_value());
  }
  EXPECT_EQ(transport->Dials(), 1u);
  EXPECT_EQ(transport->IdleConnections(), 1u);
  // A reply held open past the first deadline: the reaper finds no idle
  // connection then and waits for one.
  {
    auto resp = get();
    ASSERT_TRUE(resp.has_value());
    // 800 ms is well beyond the 300 ms time-out counted from the last return, so the deadline set
    // then passes while the connection is out of the pool.
    std::this_thread::sleep_for(800ms);
    // Zero here means in use, not closed: the body can still be read below and the final count of
    // dials stays at one.
    EXPECT_EQ(transport->IdleConnections(), 0u);
    ASSERT_TRUE(Slurp(*resp->body).has_value());
  }
  EXPECT_EQ(transport->IdleConnections(), 1u);
  auto until = std::chrono::steady_clock::now() + kWait;
  while (transport->IdleConnections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(transport->IdleConnections(), 0u);
  // Still the first connection, so the expiry just seen was that of a connection handed back after
  // the pool had been empty.
  EXPECT_EQ(transport->Dials(), 1u);
}

TEST(Client, LargeDownloadIsStreamedNotBuffered) {
  constexpr size_t kTotal = 64u << 20;
  // 64 MiB in pieces of 64 KiB makes 1024 writes by the handler, enough steps to watch its
  // progress against the client's.
  constexpr size_t kPiece = 64u << 10;
  std::atomic<size_t> written{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", std::to_string(kTotal));
    std::string piece(kPiece, 'z');
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      // A failed write means the client has gone. Stopping then lets the handler end instead of
      // running through the remaining pieces.
      if (!w.Write(piece)) return;
      // Stored after the write returned, so the counter does not run ahead of what the server has
      // handed over.
      written.store(sent + kPiece);
    }
  });
  Client client;
  auto resp = client.Get(Ctx(), ts.URL("/download"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(kTotal));

  // Allocated before the starting level of the heap is taken, so that the reader's own buffer does
  // not count as growth.
  std::vector<char> buf(32 * 1024);
  const int64_t before = g_live_heap.load();
  size_t total = 0;
  int64_t peak = before;
  size_t written_at_first_mib = 0;
  for (;;) {
    auto got = resp->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (*got == 0) break;
    ASSERT_EQ(buf[0], 'z');
    total += *got;
    // Samples the server's progress once, at the first read that brings the total to 1 MiB; zero
    // stands for "not sampled yet".
    if (written_at_first_mib == 0 && total >= (1u << 20)) written_at_first_mib = written.load();
    // Looks at the heap after each read, since a buffer that grew and was freed again would not
    // show in a single look at the end.
    peak = std::max(peak, g_live_heap.load());
  }
  EXPECT_EQ(total, kTotal);
  // When the client had read 1 MiB, the server was held back by the socket
  // buffers instead of having sent everything into a client-side buffer.
  EXPECT_LT(written_at_first_mib, kTotal / 4);
  // The heap in use (client and server together) stays flat while 64 MiB
  // pass.
  EXPECT_LT(peak - before, int64_t{8} << 20);
}

// A connection that answers with scripted replies, each a list of
// segments: a reply becomes readable once a request has been written for
// it, and each Read returns at most the rest of the current segment, so a
// test decides what arrives together (a head with part of its body). With
// nothing left to read it times out when its read deadline has passed (the
// pool's check of an idle connection) and reads as the end of the stream
// otherwise.
class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(std::vector<std::vector<std::string>> replies)
      : replies_(std::move(replies)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      // A reply stays unreadable until the matching request was written: with one request counted,
      // reply 0 can be read and reply 1 cannot. This also covers the time after the last reply.
      if (reply_ >= replies_.size() || reply_ >= requests_) {
        // A default time point stands for "no deadline", so it has to be told apart before
        // comparing with the clock, or it would look long past.
        if (deadline_ != base::Clock::time_point{} && deadline_ <= base::Clock::now()) {
          return base::Fail(base::NetErr("read", "scripted", base::Error::New("timeout"), true));
        }
        return size_t{0};
      }
      auto& segments = replies_[reply_];
      // The reply is used up. Going round the loop again, instead of returning zero, lets the next
      // reply start if its request is already there.
      if (segment_ == segments.size()) {
        ++reply_;
        segment_ = pos_ = 0;
        continue;
      }
      // An exhausted segment is skipped within the loop, so neither it nor an empty one comes out
      // as a zero-length read, which would mean the end of the stream.
      if (pos_ == segments[segment_].size()) {
        ++segment_;
        pos_ = 0;
        continue;
      }
      const size_t k = std::min(n, segments[segment_].size() - pos_);
      std::memcpy(buf, segments[segment_].data() + pos_, k);
      pos_ += k;
      // Records how much one call moved. A figure above some size proves that the caller offered a
      // buffer of more than that size.
      largest_read = std::max(largest_read, k);
      return k;
    }
  }
  base::Result<size_t> Write(std::string_view data) override {
    // Counts a request by the first bytes of a write. This relies on a GET's head starting its own
    // write; other methods are not counted and would unlock no reply.
    if (data.starts_with("GET ")) ++requests_;
    return data.size();
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  // Only stored here; Read compares it with the clock when it has nothing to hand out.
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    deadline_ = t;
    return {};
  }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }
  // Public so that a test can read it through the raw pointer it keeps to the connection.
  size_t largest_read = 0;

 private:
  std::vector<std::vector<std::string>> replies_;
  size_t requests_ = 0;
  // Index of the reply being read. Together with segment_ and pos_ it forms the read position, and
  // each of the three goes back to zero when the one before it moves on.
  size_t reply_ = 0;
  size_t segment_ = 0;
  size_t pos_ = 0;
  base::Clock::time_point deadline_{};
};

// Bodies of known length are read to their exact end, whatever share of
// them came with the head and whatever the reader's buffer: the bytes are
// the server's, a large buffer is filled by large reads, the connection
// serves the next reply, and a body cut short is an error.
TEST(Client, KnownLengthBodiesEndExactlyWhereTheyDeclare) {
  // 3 MiB and 7 bytes, 3145735 in all: the odd tail keeps the end of the body off the boundary of
  // the power-of-two buffers used below.
  std::string body(3 * (1u << 20) + 7, '\0');
  // The pattern repeats after 251 bytes, a prime, so data shifted by a power-of-two buffer size
  // does not match itself and a lost or doubled block is noticed.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  struct Case {
    const char* what;
    size_t with_head;  // body bytes in the head's segment
    size_t buffer;     // the reader's buffer
  } cases[] = {
      {"head alone, large reads", 0, 1u << 20},
      {"part with the head, large reads", 1000, 1u << 20},
      {"part with the head, odd small reads", 1000, 4093},
      {"all but the last byte with the head", 3 * (1u << 20) + 6, 256u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Points into a connection that the transport owns. It is valid while the transport holds that
    // connection, as a busy or an idle one, which is the case up to the end of this round.
    ScriptedConn* conn = nullptr;
    int dials = 0;
    auto dialer =
        std::make_shared<DialerFunc>([&](const base::Context&, std::string_view,
                                         std::string_view) -> base::Result<std::unique_ptr<Conn>> {
          ++dials;
          // Two replies: the first as two segments split at with_head, the second whole. With
          // with_head = 1000 the first read can bring the head and 1000 body bytes, and no more.
          auto made = std::make_unique<ScriptedConn>(std::vector<std::vector<std::string>>{
              {head + body.substr(0, c.with_head), body.substr(c.with_head)}, {next}});
          // The pointer has to be taken before the ownership moves to the caller, as made is empty
          // afterwards.
          conn = made.get();
          return std::unique_ptr<Conn>(std::move(made));
        });
    auto transport = std::make_shared<Transport>(TransportOptions{.dialer = dialer});
    Client client({.transport = transport});
    auto resp = client.Get(Ctx(), "http://scripted.test/first");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::string got;
    std::vector<char> buf(c.buffer);
    // Reads by hand and not with Slurp, because the size of the reader's buffer is what the cases
    // vary.
    for (;;) {
      auto n = resp->body->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two bodies of 3 MiB.
    EXPECT_TRUE(got == body) << "got " << got.size() << " bytes of " << body.size();
    // Leaves out the case with the 4093-byte buffer and the one where a single byte follows the
    // head, since neither can lead to a large read.
    if (c.buffer >= (256u << 10) && c.with_head < body.size() - 1) {
      EXPECT_GT(conn->largest_read, size_t{64} << 10);
    }
    EXPECT_EQ(transport->IdleConnections(), 1u);
    // Reading one byte too many or too few from the first body would damage the head of this
    // reply, so getting "second" back confirms the exact end.
    auto second = client.Get(Ctx(), "http://scripted.test/second");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    auto second_body = Slurp(*second->body);
    ASSERT_TRUE(second_body.has_value()) << second_body.error().message();
    EXPECT_TRUE(*second_body == "second") << second_body->size() << " bytes";
    EXPECT_EQ(dials, 1);
  }

  // The stream ends 100 bytes short: the reader sees an error, never a
  // shorter body that looks complete.
  auto dialer =
      std::make_shared<DialerFunc>([&](const base::Context&, std::string_view,
                                       std::string_view) -> base::Result<std::unique_ptr<Conn>> {
        // 1000 bytes come with the head and size - 1100 after it, so 3145635 of the 3145735
        // declared bytes arrive. After them the scripted connection reports the end of the stream.
        return std::unique_ptr<Conn>(
            std::make_unique<ScriptedConn>(std::vector<std::vector<std::string>>{
                {head + body.substr(0, 1000), body.substr(1000, body.size() - 1100)}}));
      });
  auto transport = std::make_shared<Transport>(TransportOptions{.dialer = dialer});
  auto resp = Client({.transport = transport}).Get(Ctx(), "http://scripted.test/cut");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto all = Slurp(*resp->body);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(base::Is(all.error(), base::ErrUnexpectedEOF())) << all.error().message();
  // A connection whose reply was cut short cannot carry another one, so it must not be found in
  // the pool.
  EXPECT_EQ(transport->IdleConnections(), 0u);
}

// A plain HTTP peer on a real TCP socket that answers the requests of the
// connections it accepts, one connection at a time, with scripted replies
// (the n-th request of all with replies[n]), each written in the pieces
// listed. After its last piece a reply can end the connection, or keep it
// open without sending more until the other side closes it.
class ScriptedUpstream {
 public:
  struct Reply {
    std::vector<std::string> pieces;
    // kKeep goes on to the next request on the same connection, kClose drops it after the last
    // piece, and kStall stays silent until the other side closes.
    enum { kKeep, kClose, kStall } after = kKeep;
  };

  // Port 0 lets the system pick a free port. The check is an EXPECT because ASSERT returns from
  // the function it stands in, which a constructor does not allow.
  explicit ScriptedUpstream(std::vector<Reply> replies) : replies_(std::move(replies)) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    // Started last, since Serve uses listener_ from its first line.
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener ends a waiting Accept, and shutting down the current connection ends a
  // blocked read or write. After that the thread can be joined, which has to happen before the
  // members it uses are destroyed.
  ~ScriptedUpstream() {
    listener_->Close();
    {
      // Shutting down and setting stopping_ under one lock leaves no gap: a connection accepted at
      // this moment is either found in current_ here, or Serve finds stopping_ set and returns.
      std::lock_guard lock(mu_);
      if (current_) current_->Shutdown();
      stopping_ = true;
    }
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + std::string(path);
  }
  int accepts() const { return accepts_.load(); }
  // Set once a stalled reply's connection was closed by the other side.
  const base::Signal& stall_ended() const { return stall_ended_; }

 private:
  // next runs on across connections, so replies are used up in the order of requests whichever
  // connection they come on. Once they are used up, an accepted connection is dropped without
  // being read.
  void Serve() {
    size_t next = 0;
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      accepts_.fetch_add(1);
      // Shared because the destructor may shut the socket down through current_ while this thread
      // is blocked on it.
      std::shared_ptr<Socket> sock = std::move(*conn);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        current_ = sock;
      }
      // Holds bytes left over between requests, which belong to one connection, so it starts empty
      // for each.
      std::string in;
      char buf[4096];
      bool open = true;
      while (open && next < replies_.size()) {
        size_t end;
        // Looks for the end of the head and nothing else. Requests to this peer therefore must not
        // carry a body, whose bytes would be taken for the start of the next request.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          auto got = sock->Read(buf, sizeof buf);
          if (!got || *got == 0) {
            open = false;
            break;
          }
          in.append(buf, *got);
        }
        if (!open) break;
        // Removes the head and its closing blank line, 4 bytes, but keeps what came after them for
        // the next round.
        in.erase(0, end + 4);
        const Reply& reply = replies_[next++];
        for (size_t i = 0; i < reply.pieces.size() && open; ++i) {
          // A pause between pieces lets the first arrive on its own.
          if (i > 0) std::this_thread::sleep_for(20ms);
          open = sock->Write(reply.pieces[i]).has_value();
        }
        if (reply.after == Reply::kClose) open = false;
        if (reply.after == Reply::kStall) {
          // Throws away whatever still comes. An error counts as zero bytes here, so an orderly
          // close and a reset both end the stall.
          while (sock->Read(buf, sizeof buf).value_or(0) > 0) {
          }
          // Reached only after the other side has ended the connection, which is what lets a test
          // wait for that through stall_ended().
          stall_ended_.notify();
          open = false;
        }
      }
      // Clears the shared reference under the lock, so the destructor does not shut down a
      // finished connection. With sock going out of scope too, no reference to the socket is left
      // in this object.
      std::lock_guard lock(mu_);
      current_.reset();
    }
  }

  std::vector<Reply> replies_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<Socket> current_;
  bool stopping_ = false;
  std::atomic<int> accepts_{0};
  base::Signal stall_ended_;
};

// A server whose handler forwards every request to upstream and the reply
// back with ForwardBody, the way a gateway does.
struct ForwardingServer {
  explicit ForwardingServer(ScriptedUpstream& up)
      : upstream(up),
        transport(std::make_shared<Transport>()),
        server([this](ResponseWriter& w, Request& r) {
          // The outgoing request carries the incoming one's context, which ties the upstream
          // exchange to the request being served.
          auto out = NewRequest(r.ctx, r.method, upstream.URL(r.path));
          // A request that could not be built becomes a failed result of the same type, so one
          // check below covers both kinds of failure.
          auto resp = out ? transport->RoundTrip(*out)
                          : base::Result<ClientResponse>(base::Fail(out.error()));
          if (!resp) {
            Error(w, resp.error().message(), 502);
          } else {
            // A HEAD reply announces a length without sending a body, so the upstream's header is
            // copied as text. For other methods the parsed length is used, and a negative one,
            // meaning unknown, sets no header.
            if (r.method == "HEAD") {
              w.header().Set("Content-Length", resp->header.Get("Content-Length"));
            } else if (resp->content_length >= 0) {
              w.header().Set("Content-Length", std::to_string(resp->content_length));
            }
            // The head goes out, and is flushed, before the body is forwarded: the client can see
            // the status while the body is still on its way.
            w.WriteHeader(resp->status);
            (void)w.Flush();
            base::Error err = ForwardBody(w, *resp->body, resp->content_length);
            // The outcome is recorded before done is notified, so a test that has waited for done
            // finds it in errors(). The lock is released at the end of this block, ahead of the
            // signal.
            std::lock_guard lock(mu);
            forward_errors.push_back(err);
          }
          done.notify();
        }) {}

  // Returns a copy made under the lock, as a handler may be adding to the list at the same time.
  std::vector<base::Error> errors() {
    std::lock_guard lock(mu);
    return forward_errors;
  }

  ScriptedUpstream& upstream;
  std::shared_ptr<Transport> transport;
  std::mutex mu;
  std::vector<base::Error> forward_errors;
  base::Signal done;  // the first request's handler returned
  // Declared last on purpose: the handler uses the members above, so they are built before the
  // server starts and destroyed after it has gone.
  TestServer server;
};

// Bytes rise by 7 modulo 251, and by one more after each 4099 bytes, so distant parts of the body
// differ as well: byte 1 is 7 and byte 36 is 252 % 251 = 1. Data moved to the wrong place does not
// compare equal.
std::string PatternedBody(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 7 + i / 4099) % 251);
  return body;
}

// The upstream's second reply ("second") comes through front on the
// connection that carried the first one.
void ExpectSecondOnTheSameConnection(Client& client, ForwardingServer& front,
                                     ScriptedUpstream& upstream) {
  // To be called after the first reply was read to its end; until then its connection is not free
  // to be used again. A failed ASSERT leaves this helper only, so the callers look at
  // HasFatalFailure afterwards.
  auto next = client.Get(Ctx(), front.server.URL("/second"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  auto next_body = Slurp(*next->body);
  ASSERT_TRUE(next_body.has_value()) << next_body.error().message();
  EXPECT_EQ(*next_body, "second");
  // One accept for two requests: the forwarding transport found the upstream connection in its
  // pool.
  EXPECT_EQ(upstream.accepts(), 1);
}

TEST(ForwardBody, KnownLengthBodiesMoveInTheKernelExactlyToTheirEnd) {
  // 5 MiB and 13 bytes, 5242893 in all, so the body ends in the middle of any round transfer size.
  const std::string body = PatternedBody(5 * (1u << 20) + 13);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Cuts the body into 18 chunks, 17 of 300000 bytes and a last one of 142893, which substr
  // shortens by itself.
  for (size_t at = 0; at < body.size(); at += 300000) {
    std::string part = body.substr(at, 300000);
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 300000 becomes "493e0".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    chunked += size_line + part + "\r\n";
  }
  // The chunk of size zero and the blank line after it end a chunked body. Without them the reader
  // would wait for more.
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool spliced;  // the kernel path carries (nearly) all of it
  } cases[] = {
      {"head alone", {head, body}, true},
      {"part of the body with the head", {head + body.substr(0, 1000), body.substr(1000)}, true},
      {"all but the last byte with the head",
       {head + body.substr(0, body.size() - 1), body.substr(body.size() - 1)},
       false},
      {"chunked, copied", {chunked}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second scripted reply is there for the follow-up request, which can succeed only if the
    // first body was taken to its exact end.
    ScriptedUpstream upstream({{.pieces = c.pieces}, {.pieces = {second}}});
    ForwardingServer front(upstream);
    Client client({.transport = std::make_shared<Transport>()});
    // The counter goes on across cases, so each case works with the difference between two
    // readings.
    const uint64_t spliced_before = SplicedBytes();
    auto resp = client.Get(Ctx(), front.server.URL("/big"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    // A body of known length keeps that length on its way through the forwarding server and does
    // not turn into a chunked one.
    if (c.pieces[0] != chunked) {
      EXPECT_EQ(resp->content_length, static_cast<int64_t>(body.size()));
      EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "");
    }
    auto got = Slurp(*resp->body);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == body) << "got " << got->size() << " bytes of " << body.size();
    const uint64_t spliced = SplicedBytes() - spliced_before;
    if (c.spliced) {
      // Only what the client's parser had read with the head is copied.
      EXPECT_GE(spliced, body.size() - (256u << 10));
      EXPECT_LE(spliced, body.size());
    } else if (c.pieces[0] == chunked) {
      // Chunk framing has to be parsed out of the stream, so none of such a body may be counted as
      // spliced. The case with one byte left after the head meets neither branch, and its count is
      // not checked.
      EXPECT_EQ(spliced, 0u);
    }
    // The upstream connection ended exactly at the body's end: the next
    // request goes on it.
    ExpectSecondOnTheSameConnection(client, front, upstream);
    // Ends the test if the helper failed, since a fatal failure there does not stop the loop by
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the forwarding
    // succeeded.
    for (const auto& err : front.errors()) EXPECT_FALSE(err) << err.message();
  }

  // A HEAD reply keeps its length and sends no body; both connections go on.
  ScriptedUpstream upstream({{.pieces = {head}}, {.pieces = {second}}});
  ForwardingServer front(upstream);
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});
  auto resp = client.Head(Ctx(), front.server.URL("/big"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->header.Get("Content-Length"), std::to_string(body.size()));
  auto empty = Slurp(*resp->body);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, "");
  ExpectSecondOnTheSameConnection(client, front, upstream);
  if (::testing::Test::HasFatalFailure()) return;
  // The client's own transport dialed once, so its connection to the forwarding server was
  // reusable after the HEAD reply too.
  EXPECT_EQ(transport->Dials(), 1u);
  for (const auto& err : front.errors()) EXPECT_FALSE(err) << err.message();
}

// A connected pair of loopback TCP sockets: {the connecting end, the
// accepted end}.
std::pair<int, int> LoopbackPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one, and getsockname then writes it into the same
  // structure for connect to use.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Finishes before anything is accepted, because the kernel completes the handshake for the
  // listen queue. This is why one thread can make both ends.
  EXPECT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  // The listener is already closed here; an accepted connection does not depend on it.
  return {a, b};
}

// The bytes a socket holds that the kernel has not sent yet.
int Unsent(int fd) {
  // Starts at -1 so that a failed ioctl cannot pass for an empty queue.
  int n = -1;
  EXPECT_EQ(::ioctl(fd, SIOCOUTQNSD, &n), 0);
  return n;
}

// With "more to come", the kernel keeps a partly filled segment back for up
// to its cork timeout (about 200 ms), waiting to join it with the next
// write; a body's last splice must not say so.
TEST(SpliceOut, TheLastBytesOfABodyGoOutAtOnce) {
  for (bool more : {false, true}) {
    SCOPED_TRACE(more ? "more to come" : "the last bytes");
    // Two separate connections, as on a gateway: data written to upstream_far goes from
    // upstream_near through the pipe to client_near and comes out at client_far.
    auto [upstream_far, upstream_near] = LoopbackPair();
    auto [client_near, client_far] = LoopbackPair();
    Socket from(upstream_near);
    Socket to(client_near);
    auto pipe = SplicePipe::Open();
    ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
    const std::string tail(1000, 't');
    ASSERT_EQ(::write(upstream_far, tail.data(), tail.size()), ssize_t(tail.size()));
    size_t in = 0;
    // A splice may move fewer bytes than asked for, so it is repeated until the pipe holds all
    // 1000. Otherwise the one SpliceOut below could not account for them.
    while (in < tail.size()) {
      auto n = from.SpliceIn(**pipe, tail.size() - in);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      in += *n;
    }
    auto out = to.SpliceOut(**pipe, more);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, tail.size());
    if (more) {
      // 1000 bytes do not fill a segment on loopback, so all of them are still waiting. The check
      // has to follow the splice directly, before the cork timeout sends them anyway.
      EXPECT_EQ(Unsent(to.fd()), int(tail.size()));
    } else {
      // Nothing may be left unsent right after the call. The data is then read at the far end too,
      // which the other case leaves out because it would have to wait for the timeout.
      EXPECT_EQ(Unsent(to.fd()), 0);
      std::string got(tail.size(), '\0');
      size_t read = 0;
      // TCP keeps no message boundaries, so the 1000 bytes may take more than one recv.
      while (read < got.size()) {
        ssize_t n = ::recv(client_far, got.data() + read, got.size() - read, 0);
        ASSERT_GT(n, 0);
        read += size_t(n);
      }
      EXPECT_EQ(got, tail);
    }
    ::close(upstream_far);
    ::close(client_far);
  }
}

TEST(ForwardBody, ABodyCutShortOrAClientGoneEndsBothConnections) {
  const std::string body = PatternedBody(3 * (1u << 20) + 5);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  {
    SCOPED_TRACE("the upstream stops 100 bytes short");
    // With the head come 1000 bytes, after it size - 1100, and then the connection is closed, so
    // the body ends 100 bytes before its declared length.
    ScriptedUpstream upstream(
        {{.pieces = {head + body.substr(0, 1000), body.substr(1000, body.size() - 1100)},
          .after = ScriptedUpstream::Reply::kClose}});
    ForwardingServer front(upstream);
    const uint64_t spliced_before = SplicedBytes();
    auto resp =
        Client({.transport = std::make_shared<Transport>()}).Get(Ctx(), front.server.URL("/cut"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    // The client sees its connection end before the declared length, never
    // a shorter body that looks complete.
    auto got = Slurp(*resp->body);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF())) << got.error().message();
    // The client can see its connection end before the handler has stored its result, hence the
    // wait before errors() is looked at.
    ASSERT_TRUE(front.done.wait_for(kWait));
    ASSERT_EQ(front.errors().size(), 1u);
    // Here the recorded error must be set: the forwarding reports the short body and does not
    // count it as done.
    EXPECT_TRUE(front.errors()[0]);
    // The 1 MiB of slack covers the 100 missing bytes and whatever was read along with the head.
    EXPECT_GE(SplicedBytes() - spliced_before, body.size() - (1u << 20));
  }
  {
    SCOPED_TRACE("the client goes away while the upstream stalls");
    // Sends exactly 2 MiB of a body of 3 MiB and 5 bytes and then falls silent, so after passing
    // these on, the forwarding has nothing left to do but wait for the upstream.
    ScriptedUpstream upstream(
        {{.pieces = {head + body.substr(0, 1000), body.substr(1000, (2u << 20) - 1000)},
          .after = ScriptedUpstream::Reply::kStall}});
    ForwardingServer front(upstream);
    const uint64_t spliced_before = SplicedBytes();
    auto resp =
        Client({.transport = std::make_shared<Transport>()}).Get(Ctx(), front.server.URL("/stall"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::vector<char> buf(64 << 10);
    size_t total = 0;
    // Stops at 1 MiB, half of what the upstream sent, so the client leaves in the middle of a
    // running transfer.
    while (total < (1u << 20)) {
      auto n = resp->body->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.has_value()) << n.error().message();
      ASSERT_GT(*n, 0u);
      // Each piece is compared at its own offset in the expected body, since the body is never
      // collected as a whole here.
      ASSERT_EQ(0, std::memcmp(buf.data(), body.data() + total, *n));
      total += *n;
    }
    EXPECT_GT(SplicedBytes() - spliced_before, 0u);
    (void)resp->body->Close();
    // The forwarding ends, and the upstream connection is closed.
    ASSERT_TRUE(front.done.wait_for(kWait));
    ASSERT_EQ(front.errors().size(), 1u);
    EXPECT_TRUE(front.errors()[0]);
    // Stays unset unless the upstream's side of the connection has ended, so this proves a close
    // and not just a handler that returned.
    EXPECT_TRUE(upstream.stall_ended().wait_for(kWait));
    EXPECT_EQ(front.transport->IdleConnections(), 0u);
  }
}

TEST(Client, RequestBodiesStreamWithKnownAndUnknownLength) {
  struct Seen {
    int64_t content_length;
    std::string te;
    std::string body;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    std::lock_guard lock(mu);
    // A failed read is stored as "ERR", which keeps it apart from a body that arrived empty.
    seen.push_back({r.content_length, r.header.Get("Transfer-Encoding"), body.value_or("ERR")});
    (void)w.Write("got " + std::to_string(body ? body->size() : 0));
  });
  Client client;
  std::string big(300 * 1024, 'q');
  // One odd byte in a run of equal ones, so that parts of the body put together in the wrong order
  // would be noticed.
  big[12345] = '!';

  // Unknown length: chunked.
  auto req = NewRequest(Ctx(), "PUT", ts.URL("/up"));
  ASSERT_TRUE(req.has_value());
  req->body = std::make_shared<PiecesBody>(std::vector<std::string>{"alpha-", big, "-omega"});
  // -1 declares the length unknown. The sender then cannot announce a Content-Length and marks the
  // end with chunked coding.
  req->content_length = -1;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // "alpha-" and "-omega" add 6 bytes each to the 307200 of big, so the server has to report
  // 307212.
  EXPECT_EQ(*Slurp(*resp->body), "got " + std::to_string(big.size() + 12));

  // Known length.
  resp = client.Post(Ctx(), ts.URL("/up"), "text/plain", "exact");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(*Slurp(*resp->body), "got 5");

  // A body shorter than its declared length fails instead of hanging.
  req = NewRequest(Ctx(), "POST", ts.URL("/up"));
  req->body = std::make_shared<StringBody>("abc");
  // Promises 10 bytes where the body holds 3. The server would wait for the other 7, so the client
  // has to notice the gap itself when the body ends.
  req->content_length = 10;
  resp = client.Do(std::move(*req));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("ContentLength=10 with Body length 3"), std::string::npos)
      << resp.error().message();

  std::lock_guard lock(mu);
  // At least two and not exactly two: the third, failed request may have reached the handler
  // before its connection broke, or not.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].content_length, -1);
  EXPECT_TRUE(seen[0].body == "alpha-" + big + "-omega") << seen[0].body.size();
  EXPECT_EQ(seen[1].content_length, 5);
  EXPECT_EQ(seen[1].body, "exact");
}

TEST(Client, ContextCancelsBlockedHeaderAndBodyReads) {
  base::Signal release;
  // The handler holds its reply back until the test lets go. For /body it first sends and flushes
  // some data, so that the client gets past the head and blocks in the body.
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/body") {
      (void)w.Write("first");
      (void)w.Flush();
    }
    release.wait_for(kWait);
  });
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});

  // Waiting for the reply's head.
  {
    auto [ctx, cancel] = base::WithCancel(Ctx());
    // The cancel function is copied into the thread by name, as ctx and cancel come from a
    // structured binding.
    std::thread canceler([&, cancel = cancel] {
      // Gives the request time to reach its blocking read, so that the cancel interrupts a wait
      // and does not merely precede it.
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto resp = client.Get(ctx, ts.URL("/head"));
    // Joined before any ASSERT can leave the block: destroying a thread that is still joinable
    // ends the whole program.
    canceler.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled())) << resp.error().message();
  }
  // Reading the body after the head arrived.
  {
    auto [ctx, cancel] = base::WithCancel(Ctx());
    auto resp = client.Get(ctx, ts.URL("/body"));
    ASSERT_TRUE(resp.has_value());
    char buf[64];
    // Takes the data that was flushed. The next read then has nothing to return and really blocks
    // until the cancel.
    auto got = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buf, *got), "first");
    std::thread canceler([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    got = resp->body->Read(buf, sizeof buf);
    canceler.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().message();
  }
  // Sending a body the server does not read.
  {
    auto [ctx, cancel] = base::WithCancel(Ctx());
    // 64 MiB is more than the socket buffers on both sides take, and this handler does not read
    // the body, so the send gets stuck.
    auto req = NewRequest(ctx, "POST", ts.URL("/head"), std::string(64u << 20, 'u'));
    ASSERT_TRUE(req.has_value());
    std::thread canceler([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto resp = client.Do(std::move(*req));
    canceler.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled())) << resp.error().message();
  }
  // A deadline works the same way.
  {
    auto [ctx, cancel] = base::WithTimeout(Ctx(), 50ms);
    auto resp = client.Get(ctx, ts.URL("/head"));
    ASSERT_FALSE(resp.has_value());
    // A passed deadline must be told apart from a cancel: the error is ErrDeadlineExceeded here
    // and ErrCanceled in the cases above.
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded())) << resp.error().message();
    cancel();
  }
  // A context that has already ended sends nothing.
  {
    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancel();
    // The number of dials so far is kept, because the check is that a context which has ended
    // causes no new one.
    uint64_t dials = transport->Dials();
    EXPECT_FALSE(client.Get(ctx, ts.URL("/head")).has_value());
    EXPECT_EQ(transport->Dials(), dials);
  }
  // Lets the handlers that are still waiting return now instead of after kWait.
  release.notify();
  // All the connections above were given up in the middle of an exchange, so none of them may be
  // waiting for reuse.
  EXPECT_EQ(transport->IdleConnections(), 0u);
}

TEST(Client, EarlyReplyArrivesWhileTheBodyIsStillBeingSent) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // Answers without touching the body, while the client still has most of 16 MiB to send. The
    // client must look for a reply during the send.
    if (r.path == "/refuse") return Error(w, "too large", 413);
    // Echo what arrives as it arrives: the reply streams back while the
    // request body is still on its way.
    char buf[65536];
    // The echo stops reading as soon as its own writes block. A client that sent its whole body
    // before reading would then wait on the server while the server waits on it.
    for (;;) {
      auto got = r.body->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      if (!w.Write(std::string_view(buf, *got))) break;
    }
  });
  Client client;
  const std::string big(16u << 20, 'e');
  auto resp = client.Post(Ctx(), ts.URL("/refuse"), "application/octet-stream", big);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(*Slurp(*resp->body), "too large\n");

  // Runs both directions at once: 16 MiB cannot be parked in the buffers on the way, so the reply
  // must be accepted while the body goes out.
  resp = client.Post(Ctx(), ts.URL("/echo"), "application/octet-stream", big);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto back = Slurp(*resp->body);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->size(), big.size());
  EXPECT_TRUE(*back == big);
}

// What the dialer's tests dial: a listener that answers nothing once its
// queue is full, and a port nobody listens on.
class Dialer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lfd_ >= 0) ::close(lfd_);
  }
  // "127.0.0.1:<port>" of a listener that never accepts, with a queue of
  // none: once it is filled, further connection attempts get no answer
  // and wait. It listens until the test ends.
  void NeverAccepting(std::string* addr) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A backlog of zero still lets the system queue a connection or so. The tests find out by
    // dialing how many it takes.
    ASSERT_EQ(::listen(lfd_, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    *addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  // "127.0.0.1:<port>" of a port taken and freed again: nobody listens.
  static void Refusing(std::string* addr) {
    // The listener is destroyed when this function returns, which frees the port. The address is
    // handed back through a pointer because ASSERT can only be used in a function that returns
    // nothing.
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    *addr = (*l)->addr();
  }

 private:
  // -1 means that no listener was made, and TearDown then closes nothing.
  int lfd_ = -1;
};

TEST_F(Dialer, ContextCancelsAConnectThatHangs) {
  std::string addr;
  ASSERT_NO_FATAL_FAILURE(NeverAccepting(&addr));
  // Keeps the connections that got through open, so that they go on filling the queue while the
  // rest of the test runs.
  std::vector<std::unique_ptr<Conn>> fillers;
  bool hangs = false;
  TCPDialer d;
  // Dials until one attempt gets no answer within 200 ms. That attempt shows the queue is full;
  // eight tries bound the search.
  for (int i = 0; i < 8 && !hangs; ++i) {
    auto [ctx, cancel] = base::WithTimeout(Ctx(), 200ms);
    auto c = d.Dial(ctx, "tcp", addr);
    cancel();
    if (c) {
      fillers.push_back(std::move(*c));
    } else {
      // The time can run out as a network time-out or as the context's deadline, and both count as
      // hanging. Other errors mean that the setup went wrong.
      hangs = base::IsNetTimeout(c.error()) || base::Is(c.error(), base::ErrDeadlineExceeded());
      ASSERT_TRUE(hangs) << c.error().message();
    }
  }
  // On a system that goes on answering there is no hanging connect to cancel, so there is nothing
  // to test.
  if (!hangs) GTEST_SKIP() << "this system answers connections beyond the listen queue";
  // Cancellation (not only a deadline) ends the wait.
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto c = d.Dial(ctx, "tcp", addr);
  canceler.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled())) << c.error().message();
  // The dialer's own time-out is a network time-out.
  TCPDialer limited(TCPDialerOptions{.timeout = 50ms});
  c = limited.Dial(Ctx(), "tcp", addr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::IsNetTimeout(c.error())) << c.error().message();
}

TEST_F(Dialer, BeginEndsAtOnceWhereConnectDoesAndLeavesTheRestToItsWait) {
  auto open = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(open);
  const std::string port = std::to_string((*open)->port());
  std::string refusing;
  ASSERT_NO_FATAL_FAILURE(Refusing(&refusing));
  TCPDialer d;
  struct Case {
    const char* name;
    std::string network, address;
    // at_once says whether Begin settles the dial by itself, and connects whether the dial
    // succeeds in the end, by whichever of the two ways.
    bool at_once, connects;
  };
  const Case cases[] = {
      {"a local listener", "tcp", "127.0.0.1:" + port, true, true},
      {"a refusing port", "tcp4", refusing, true, false},
      {"a name to look up", "tcp", "localhost:" + port, false, true},
      {"an IPv6 network", "tcp6", "[::1]:" + port, false, false},
      {"a bad port", "tcp", "127.0.0.1:99999", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The result carries either now, the finished outcome, or wait, a function that completes the
    // dial. The two checks below hold that exactly one of them is set.
    BegunDial b = d.Begin(tc.network, tc.address);
    EXPECT_EQ(b.now.has_value(), tc.at_once);
    EXPECT_EQ(static_cast<bool>(b.wait), !tc.at_once);
    // Takes the outcome from where it is, so the same expectations apply to dials finished at once
    // and to those that needed the wait.
    auto c = b.now ? std::move(*b.now) : b.wait(Ctx());
    EXPECT_EQ(c.has_value(), tc.connects) << (c ? "" : c.error().message());
    // Takes the connection out of the listener's queue, which also confirms that it arrived at
    // this listener.
    if (tc.connects) EXPECT_TRUE((*open)->Accept());
  }
}

TEST_F(Dialer, ABegunDialInProgressEndsWithItsWaitsContext) {
  std::string addr;
  ASSERT_NO_FATAL_FAILURE(NeverAccepting(&addr));
  TCPDialer d;
  std::vector<std::unique_ptr<Conn>> fillers;
  std::optional<BegunDial> pending;
  // The same search for a full queue as with Dial, but without a time limit: Begin returns at
  // once, and a result without now means that the connect is still under way.
  for (int i = 0; i < 8 && !pending; ++i) {
    BegunDial b = d.Begin("tcp", addr);
    if (b.now) {
      // A dial that ended at once must have connected here, as someone does listen on the port; a
      // refusal would be an error in the setup.
      ASSERT_TRUE(*b.now) << b.now->error().message();
      fillers.push_back(std::move(**b.now));
    } else {
      pending = std::move(b);
    }
  }
  if (!pending) GTEST_SKIP() << "this system answers connections beyond the listen queue";
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // Cancelled before the wait starts, so the wait has to see the ended context itself, with no
  // answer ever coming from the network.
  cancel();
  auto c = pending->wait(ctx);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled())) << c.error().message();
  // A second wait finds the attempt over.
  EXPECT_FALSE(pending->wait(Ctx()));
}

TEST(Client, RedirectsFollowedOrRefusedByPolicy) {
  std::mutex mu;
  std::vector<std::string> log;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    {
      std::lock_guard lock(mu);
      // One line per request: method, path, body and Authorization, joined by single spaces. An
      // empty body and no authorization leave two spaces at the end, as in "GET /target  ".
      log.push_back(r.method + " " + r.path + " " + body.value_or("") + " " +
                    r.header.Get("Authorization"));
    }
    if (r.path == "/found") return Redirect(w, r, "/target", 302);
    if (r.path == "/temp") return Redirect(w, r, "/target", 307);
    if (r.path == "/loop") return Redirect(w, r, "/loop", 302);
    if (r.path == "/notmodified") {
      w.header().Set("Location", "/target");
      w.WriteHeader(304);
      return;
    }
    (void)w.Write("at target");
  });
  // Returns a copy taken under the lock, since the handler adds to the log from the server's
  // threads.
  auto last = [&] {
    std::lock_guard lock(mu);
    return log.back();
  };

  Client follow;
  // 302 turns a POST into a GET without body.
  auto resp = follow.Post(Ctx(), ts.URL("/found"), "text/plain", "payload");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*Slurp(*resp->body), "at target");
  // The reply names the URL that was asked last, not the one the caller passed in.
  EXPECT_EQ(resp->request_url.path, "/target");
  EXPECT_EQ(last(), "GET /target  ");
  // 307 repeats the method and the body.
  resp = follow.Post(Ctx(), ts.URL("/temp"), "text/plain", "payload");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(last(), "POST /target payload ");
  // Ten redirects and no more.
  resp = follow.Get(Ctx(), ts.URL("/loop"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("stopped after 10 redirects"), std::string::npos);

  // A policy that refuses: the error, and the target is never asked.
  static const base::Error refused = base::Error::New("redirect refused");
  Client refuse({.check_redirect = RefuseRedirects(refused)});
  size_t before = log.size();
  resp = refuse.Get(Ctx(), ts.URL("/found"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), refused));
  // One more entry is the request for /found. A second one would mean that the redirect had been
  // followed in spite of the policy.
  EXPECT_EQ(log.size(), before + 1);
  // A 304 with a Location is not a redirect.
  resp = refuse.Get(Ctx(), ts.URL("/notmodified"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 304);

  // ErrUseLastResponse hands back the redirect itself.
  Client last_resp({.check_redirect = RefuseRedirects(ErrUseLastResponse())});
  resp = last_resp.Get(Ctx(), ts.URL("/found"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/target");
}

TEST(Client, CookieJarKeepsAndSendsCookies) {
  // The handler returns the Cookie header it was sent, so each body shows what the jar chose for
  // that path. /login sets four cookies, of which two are usable on this plain loopback server.
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/login") {
      w.header().Add("Set-Cookie", "session=abc123; Path=/; HttpOnly; SameSite=Strict");
      w.header().Add("Set-Cookie", "scoped=1; Path=/api");
      w.header().Add("Set-Cookie", "foreign=1; Domain=example.com");
      w.header().Add("Set-Cookie", "secureonly=1; Secure");
    } else if (r.path == "/logout") {
      // Max-Age=0 is how a server deletes a cookie: the jar has to drop the stored one of the same
      // name and path.
      w.header().Add("Set-Cookie", "session=; Max-Age=0");
    }
    (void)w.Write(r.header.Get("Cookie"));
  });
  auto jar = std::make_shared<MemoryCookieJar>();
  Client client({.jar = jar});
  auto cookie_seen = [&](std::string_view path) {
    auto resp = client.Get(Ctx(), ts.URL(path));
    EXPECT_TRUE(resp.has_value());
    // A failed request gives "ERR", so it cannot pass for a request that sent no cookies.
    return resp ? Slurp(*resp->body).value_or("ERR") : "ERR";
  };
  // Empty, because the cookies arrive with this very reply and the request went out before it.
  EXPECT_EQ(cookie_seen("/login"), "");
  // Longer paths first; the other domain's and the https-only cookie never.
  EXPECT_EQ(cookie_seen("/api/x"), "scoped=1; session=abc123");
  EXPECT_EQ(cookie_seen("/"), "session=abc123");
  // A cookie for /api covers /api and what lies below it. /apix merely starts with the same
  // letters, so the scoped cookie stays out.
  EXPECT_EQ(cookie_seen("/apix"), "session=abc123");
  // The request to /logout still carries the session; the deletion comes with the reply and shows
  // in the next request.
  EXPECT_EQ(cookie_seen("/logout"), "session=abc123");
  EXPECT_EQ(cookie_seen("/"), "");
}

// A body that fails after its data.
class FailingBody : public ResponseBody {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Hands out one byte on the first call that has room for it, so the failure strikes a reader
    // that has already received data. With n = 0 nothing may be written to buf.
    if (!sent_ && n > 0) {
      sent_ = true;
      buf[0] = 'x';
      return size_t{1};
    }
    return base::Fail(base::Error::New("broken"));
  }
  base::Error Close() override { return {}; }

 private:
  bool sent_ = false;
};

TEST(WithFinish, RunsOnceWhenTheBodyEndsFailsOrCloses) {
  struct Case {
    std::string name;
    // A factory and not a body, as each case needs a fresh one that it can use up.
    std::function<std::unique_ptr<ResponseBody>()> make;
    std::function<void(ResponseBody&)> use;
  } cases[] = {
      {"read to the end", [] { return NewStringResponseBody("abc"); },
       [](ResponseBody& b) {
         EXPECT_EQ(*Slurp(b), "abc");
         char c;
         EXPECT_EQ(*b.Read(&c, 1), 0u);  // a second end does not run it again
         b.Close();
       }},
      {"closed early", [] { return NewStringResponseBody("abc"); },
       [](ResponseBody& b) {
         char c;
         EXPECT_EQ(*b.Read(&c, 1), 1u);
         b.Close();
         b.Close();
       }},
      {"failed read", [] { return std::unique_ptr<ResponseBody>(new FailingBody()); },
       [](ResponseBody& b) {
         EXPECT_FALSE(Slurp(b).has_value());
         b.Close();
       }},
      {"destroyed unread", [] { return NewStringResponseBody("abc"); }, [](ResponseBody&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives outside the inner block, because the callback writes to it as late as the destruction
    // of the body.
    int runs = 0;
    {
      auto body = WithFinish(c.make(), [&] { ++runs; });
      // The inner block ends right after this, which destroys the body. The count is therefore
      // taken after all the ways to finish have had their turn: reading to the end, closing,
      // closing again and destruction.
      c.use(*body);
    }
    EXPECT_EQ(runs, 1);
  }
  // Only the end runs it: partial reads do not.
  int runs = 0;
  auto body = WithFinish(NewStringResponseBody("abcdef"), [&] { ++runs; });
  char buf[2];
  ASSERT_EQ(*body->Read(buf, 2), 2u);
  EXPECT_EQ(runs, 0);
  // The wrapper passes on that a plain string body has no way to write, unlike the body of an
  // upgraded connection.
  EXPECT_FALSE(body->writable());
  EXPECT_FALSE(body->Write("x").has_value());
}

TEST(CookieJar, DomainPathAndExpiryRules) {
  struct Case {
    std::string set_url;
    std::string set_cookie;
    std::string get_url;
    std::string want;  // Cookie header; "" for none
  };
  // Each row stores one cookie as sent by set_url and asks what goes to get_url. The Domain rows
  // let a host set cookies for its parent domain, but not for a foreign domain, for a bare "com",
  // or for part of an IP address.
  const Case cases[] = {
      {"http://a.example.com/", "c=1", "http://a.example.com/", "c=1"},
      {"http://a.example.com/", "c=1", "http://b.example.com/", ""},  // host-only
      {"http://a.example.com/", "c=1; Domain=example.com", "http://b.example.com/", "c=1"},
      {"http://a.example.com/", "c=1; Domain=.EXAMPLE.com", "http://example.com/", "c=1"},
      {"http://a.example.com/", "c=1; Domain=other.com", "http://other.com/", ""},
      {"http://a.example.com/", "c=1; Domain=com", "http://b.com/", ""},
      {"http://127.0.0.1:8080/", "c=1; Domain=0.0.1", "http://127.0.0.1/", ""},
      {"http://127.0.0.1:8080/", "c=1", "http://127.0.0.1:9090/", "c=1"},  // ports share
      {"http://h/docs/page", "c=1", "http://h/docs/other", "c=1"},         // default path /docs
      {"http://h/docs/page", "c=1", "http://h/", ""},
      {"http://h/", "c=1; Path=/a", "http://h/ab", ""},
      {"http://h/", "c=1; Path=/a/", "http://h/a/b", "c=1"},
      {"http://h/", "c=1; Max-Age=-1", "http://h/", ""},
      {"http://h/", "c=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "http://h/", ""},
      {"http://h/", "c=1; Max-Age=3600; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "http://h/",
       "c=1"},  // Max-Age wins
      {"http://h/", "c=1; Secure", "https://h/", "c=1"},
      {"http://h/", "c=\"quoted\"", "http://h/", "c=quoted"},
      {"http://h/", "bad name=1", "http://h/", ""},
      {"http://h/", "noequals", "http://h/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_url + " " + c.set_cookie + " -> " + c.get_url);
    // A new jar for each row, so that no cookie of an earlier row can turn up in a later one.
    MemoryCookieJar jar;
    auto su = url::Parse(c.set_url);
    auto gu = url::Parse(c.get_url);
    ASSERT_TRUE(su && gu);
    Header h;
    h.Add("Set-Cookie", c.set_cookie);
    // Goes through a header and its parser, so rows with malformed cookies are dropped there and
    // the jar gets nothing from them.
    jar.SetCookies(*su, ReadSetCookies(h));
    EXPECT_EQ(FormatCookieHeader(jar.Cookies(*gu)), c.want);
  }
  // A later cookie of the same name, domain and path replaces the earlier.
  MemoryCookieJar jar;
  auto u = *url::Parse("http://h/");
  jar.SetCookies(u, {*ParseSetCookie("a=1"), *ParseSetCookie("b=2")});
  jar.SetCookies(u, {*ParseSetCookie("a=3")});
  // The new value of a takes the place of the old one, still ahead of b, and b is untouched by the
  // second call.
  EXPECT_EQ(FormatCookieHeader(jar.Cookies(u)), "a=3; b=2");
  auto parsed =
      ParseSetCookie("n=v; Path=/p; Domain=.Ex.com; Max-Age=60; Secure; HttpOnly; SameSite=lax");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->path, "/p");
  // Parsing brings values into one form: ".Ex.com" loses its dot and its capitals, and "lax" below
  // becomes "Lax".
  EXPECT_EQ(parsed->domain, "ex.com");
  EXPECT_EQ(parsed->max_age, 60);
  EXPECT_TRUE(parsed->secure && parsed->http_only);
  EXPECT_EQ(parsed->same_site, "Lax");
}

TEST(Client, RepliesWithoutBodiesAndInterimReplies) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/nocontent") return w.WriteHeader(204);
    if (r.path == "/notmodified") return w.WriteHeader(304);
    if (r.path == "/early") {
      w.header().Set("Link", "</style.css>; rel=preload");
      // An interim reply goes out before the final one. The Link header is removed afterwards so
      // that it is not sent again with the 200, and the client has to read past the 103 to find
      // its reply.
      w.WriteHeader(103);
      w.header().Del("Link");
    }
    w.header().Set("Content-Length", "11");
    (void)w.Write("hello world");
  });
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});
  struct {
    std::string method, path;
    int status;
    std::string body;
    // The expected content_length, which is not always the size of the body: the reply to HEAD
    // declares 11 bytes and carries none.
    int64_t length;
  } cases[] = {
      {"HEAD", "/", 200, "", 11},           {"GET", "/nocontent", 204, "", 0},
      {"GET", "/notmodified", 304, "", 0},  {"GET", "/early", 200, "hello world", 11},
      {"GET", "/", 200, "hello world", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = NewRequest(Ctx(), c.method, ts.URL(c.path));
    ASSERT_TRUE(req.has_value());
    auto resp = client.Do(std::move(*req));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->content_length, c.length);
    EXPECT_EQ(*Slurp(*resp->body), c.body);
    // Nothing was left unread: the one connection is back in the pool.
    EXPECT_EQ(transport->IdleConnections(), 1u);
  }
  // Five exchanges on a single connection. Had the client waited for a body that does not come, or
  // left bytes of one unread, the following request would have failed or dialed anew.
  EXPECT_EQ(transport->Dials(), 1u);
}

TEST(Client, SwitchingProtocolsHandsOverTheConnection) {
  TestServer ts([](ResponseWriter& w, Request&) {
    // Takes the connection away from the server: from here on the handler writes raw bytes, the
    // reply's head included.
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.has_value());
    // The greeting travels in the same packet as the head, so the client
    // has it buffered when the head is parsed.
    (void)(*conn)->Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nHELLO");
    char buf[256];
    // Echoes until the client has closed its sending side, then closes the connection, which gives
    // the client the end of the stream it checks for last.
    for (;;) {
      auto got = (*conn)->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      (void)(*conn)->Write(std::string_view(buf, *got));
    }
    (*conn)->Close();
  });
  auto req = NewRequest(Ctx(), "GET", ts.URL("/upgrade"));
  ASSERT_TRUE(req.has_value());
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "echo");
  Client client;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->status, 101);
  // After a 101 the body stands for the connection in both directions, so it can be written to as
  // well.
  ASSERT_TRUE(resp->body->writable());
  char buf[64];
  std::string got;
  // Reads may return any part of the greeting, so the loop goes on until all 5 bytes are there.
  // The same holds for the echo below.
  while (got.size() < 5) {
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "HELLO");
  ASSERT_TRUE(resp->body->Write("ping").has_value());
  got.clear();
  while (got.size() < 4) {
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
  // Ends the client's sending side alone. The server's loop sees that end and closes, and reading
  // still works until then.
  EXPECT_FALSE(resp->body->CloseWrite());
  auto end = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

TEST(Client, UpgradedReplyAsConn) {
  TestServer ts([](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.has_value());
    (void)(*conn)->Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nHI");
    char buf[256];
    for (;;) {
      auto got = (*conn)->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      (void)(*conn)->Write(std::string_view(buf, *got));
    }
    (*conn)->Close();
  });
  auto req = NewRequest(Ctx(), "GET", ts.URL("/upgrade"));
  ASSERT_TRUE(req.has_value());
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "echo");
  auto resp = Client().Do(std::move(*req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->status, 101);
  // Takes over the body and gives back a Conn, for code that works on connections and not on
  // replies.
  auto conn = UpgradedConn(std::move(resp->body));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The bytes that came with the head are read first, then the echo.
  ASSERT_TRUE((*conn)->Write("ping").has_value());
  std::string got;
  char buf[64];
  // 2 bytes of greeting and 4 of echo. Their order shows that data buffered with the head is not
  // lost or overtaken by later data.
  while (got.size() < 6) {
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "HIping");
  // Close from another thread ends a blocked read.
  std::thread closer([&] {
    // Gives the main thread time to enter the read with nothing left to receive, so the close
    // meets a blocked call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)(*conn)->Close();
  });
  auto blocked = (*conn)->Read(buf, sizeof buf);
  closer.join();
  // An error and an end of the stream are both accepted; what matters is that the read comes back
  // at all.
  EXPECT_TRUE(!blocked.has_value() || *blocked == 0);
  // Deadlines are refused openly on this kind of connection, so a caller learns that it cannot
  // rely on them.
  EXPECT_TRUE(base::Is((*conn)->SetReadDeadline({}), ErrNotSupported()));

  // A body that is not an upgraded connection is no Conn.
  auto plain = UpgradedConn(NewStringResponseBody("x"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(base::Is(plain.error(), ErrNotSupported()));
}

TEST(Client, ResponseHeaderLimitAndTimeout) {
  base::Signal release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      // Sends no head until the test is through, so the client's 50 ms have to run out first.
      release.wait_for(kWait);
      return;
    }
    w.header().Set("X-Big", std::string(64 * 1024, 'h'));
    (void)w.Write("x");
  });
  // The limit of 16 KiB is a quarter of the 64 KiB header the server sends, so the reply is given
  // up while its head is being read.
  Client limited({.transport = std::make_shared<Transport>(
                      TransportOptions{.max_response_header_bytes = 16 * 1024})});
  auto resp = limited.Get(Ctx(), ts.URL("/big"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrResponseHeaderTooLarge())) << resp.error().message();
  Client impatient({.transport = std::make_shared<Transport>(
                        TransportOptions{.response_header_timeout = 50ms})});
  resp = impatient.Get(Ctx(), ts.URL("/slow"));
  ASSERT_FALSE(resp.has_value());
  // The time-out for the head has an error of its own, distinct from a context's deadline, as no
  // context with a deadline is in use here.
  EXPECT_TRUE(base::Is(resp.error(), ErrResponseHeaderTimeout())) << resp.error().message();
  // Lets the waiting handler go, so the server need not sit out kWait at the end of the test.
  release.notify();
}

TEST(Client, IdleConnectionClosedByTheServerIsNotUsed) {
  std::atomic<int> posts{0};
  ServerOptions opts;
  opts.idle_timeout = 50ms;  // the server drops kept-alive connections quickly
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.method == "POST") posts.fetch_add(1);
        (void)ReadAll(r.body);
        (void)w.Write("ok");
      },
      opts);
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});
  auto resp = client.Get(Ctx(), ts.URL());
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(Slurp(*resp->body).has_value());
  ASSERT_EQ(transport->IdleConnections(), 1u);
  // Six times the server's idle time-out of 50 ms. The client sends nothing meanwhile, so its pool
  // still lists a connection that the other end has closed.
  std::this_thread::sleep_for(300ms);  // the server closes it meanwhile
  // Even a request that must not be sent twice goes out once, on a new
  // connection.
  resp = client.Post(Ctx(), ts.URL(), "text/plain", "once");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(*Slurp(*resp->body), "ok");
  // Together with the second dial below, this shows that the dead connection was found out before
  // the POST was entrusted to it.
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(transport->Dials(), 2u);
}

// A connection whose next write can be made to break it, as a connection
// dropped just when a request goes out.
class BreakableConn : public Conn {
 public:
  // The flag belongs to the test and is shared by all the connections of its dialer, so it must
  // outlive them.
  BreakableConn(std::unique_ptr<Conn> inner, std::atomic<bool>* break_next)
      : inner_(std::move(inner)), break_next_(break_next) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Result<size_t> Write(std::string_view data) override {
    // Reads the flag and clears it in one step, so exactly one write fails. A retry on another
    // connection, which has the same flag, goes through.
    if (break_next_->exchange(false)) {
      // Closes the real connection too, so that the peer sees it go and nothing can be sent on it
      // later.
      inner_->Close();
      return base::Fail(base::NetErr("write", "", base::ErrClosed()));
    }
    return inner_->Write(data);
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    return inner_->SetWriteDeadline(t);
  }

 private:
  std::unique_ptr<Conn> inner_;
  std::atomic<bool>* break_next_;
};

TEST(Client, BrokenPooledConnectionIsRetriedOnlyWithoutBody) {
  std::atomic<int> posts{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.method == "POST") posts.fetch_add(1);
    (void)ReadAll(r.body);
    (void)w.Write("ok");
  });
  std::atomic<bool> break_next{false};
  auto dialer = std::make_shared<DialerFunc>(
      [&](const base::Context& ctx, std::string_view network,
          std::string_view address) -> base::Result<std::unique_ptr<Conn>> {
        // Dials for real and wraps the result, so the transport sees an ordinary connection until
        // the flag is set.
        auto c = TCPDialer().Dial(ctx, network, address);
        if (!c) return c;
        return std::make_unique<BreakableConn>(std::move(*c), &break_next);
      });
  auto transport = std::make_shared<Transport>(TransportOptions{.dialer = dialer});
  Client client({.transport = transport});
  // Leaves one idle connection in the pool, so the next request starts on a reused connection, the
  // situation under test.
  auto warm = [&] {
    auto resp = client.Get(Ctx(), ts.URL());
    ASSERT_TRUE(resp.has_value());
    ASSERT_TRUE(Slurp(*resp->body).has_value());
    ASSERT_EQ(transport->IdleConnections(), 1u);
  };
  warm();
  // Set while the connection is idle, so the write it breaks is the one that sends the next
  // request.
  break_next = true;
  auto resp = client.Get(Ctx(), ts.URL());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(*Slurp(*resp->body), "ok");
  // One dial to warm the pool and one for the retry. The caller sees a normal reply and nothing of
  // the break.
  EXPECT_EQ(transport->Dials(), 2u);

  // A request with a body is never sent twice.
  warm();
  break_next = true;
  resp = client.Post(Ctx(), ts.URL(), "text/plain", "once");
  EXPECT_FALSE(resp.has_value());
  EXPECT_EQ(posts.load(), 0);
  // No third dial: the failure was reported at once and no second attempt was made.
  EXPECT_EQ(transport->Dials(), 2u);
}

// A connection whose first Close from a thread other than the test's stops
// halfway (announcing it) until the test lets it go on, and that records
// when it is destroyed.
class GatedCloseConn : public Conn {
 public:
  struct Gate {
    // Filled in on the thread that creates the gate, so a Gate has to be built on the test's own
    // thread.
    std::thread::id test_thread = std::this_thread::get_id();
    std::atomic<bool> armed{false};
    base::Signal entered, release;
    std::atomic<bool> destroyed{false};
  };
  GatedCloseConn(std::unique_ptr<Conn> inner, Gate* gate) : inner_(std::move(inner)), gate_(gate) {}
  // Sets a flag in the gate and not in the connection, since the test looks at it after the
  // connection is gone.
  ~GatedCloseConn() override { gate_->destroyed = true; }
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  base::Error Close() override {
    // The thread is compared first, so a close on the test's thread neither stops here nor uses up
    // the armed flag. The exchange lets one caller alone be held.
    if (std::this_thread::get_id() != gate_->test_thread && gate_->armed.exchange(false)) {
      gate_->entered.notify();
      gate_->release.wait();
    }
    return inner_->Close();
  }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    return inner_->SetWriteDeadline(t);
  }

 private:
  std::unique_ptr<Conn> inner_;
  Gate* gate_;
};

TEST(Client, CancelClosingTheConnectionKeepsItUntilDone) {
  // The request's context ends while its reply is being read: the closing
  // runs on the cancelling thread, and the reply is dropped on this one in
  // the middle of it. The connection must outlive the closing.
  base::Signal finish;
  TestServer ts([&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.Flush();
    finish.wait_for(30s);
  });
  // Declared before the client so that it is destroyed after it: connections still held by the
  // transport write to the gate when they go.
  GatedCloseConn::Gate gate;
  auto dialer = std::make_shared<DialerFunc>(
      [&](const base::Context& ctx, std::string_view network,
          std::string_view address) -> base::Result<std::unique_ptr<Conn>> {
        auto c = TCPDialer().Dial(ctx, network, address);
        if (!c) return c;
        return std::make_unique<GatedCloseConn>(std::move(*c), &gate);
      });
  Client client({.transport = std::make_shared<Transport>(TransportOptions{.dialer = dialer})});
  auto [ctx, cancel] = base::WithCancel(Ctx());
  auto resp = client.Get(ctx, ts.URL());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  char buf[5];
  auto got = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(got.has_value());

  // Armed only now, with the reply open, so the close that is caught is the one the cancel causes.
  gate.armed = true;
  std::thread canceller([cancel = cancel] { cancel(); });
  // From here on the cancelling thread is known to be inside Close, waiting for release. The next
  // line relies on that.
  ASSERT_TRUE(gate.entered.wait_for(30s)) << "the cancel never closed the connection";
  resp->body.reset();  // the reply goes away while the closing is still running
  // The reply has dropped its hold on the connection, yet the other thread is still within one of
  // its methods. Freeing it now would pull the object away under that call.
  EXPECT_FALSE(gate.destroyed) << "the connection was freed under the closing";
  gate.release.notify();
  canceller.join();
  // After the join both users are done, so the last hold is gone and the connection must have been
  // destroyed with it.
  EXPECT_TRUE(gate.destroyed) << "the connection outlived its last user";
  finish.notify();
}

TEST(Client, UnixSocketDialer) {
  // In /tmp whatever $TMPDIR says: a socket's path has room for 107 bytes.
  platform::testing::TempDir dir("tolv-unix", "/tmp");
  ASSERT_TRUE(dir);
  std::string path = dir.Path("s");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // Serves a single connection by hand and returns the request line as the body, which lets the
  // test see exactly what the client sent.
  std::thread server([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    SocketConn conn(std::make_shared<Socket>(c), "");
    std::string req;
    char buf[1024];
    // Collects until the blank line that ends the head, which may take more than one read.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto got = conn.Read(buf, sizeof buf);
      if (!got || *got == 0) return;
      req.append(buf, *got);
    }
    std::string line = req.substr(0, req.find("\r\n"));
    (void)conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                     "\r\n\r\n" + line);
  });
  auto unix_dialer = std::make_shared<UnixDialer>();
  // Ignores the network and address the transport asks for and dials the socket's path. The host
  // in the URL, "service", is therefore never looked up.
  auto dialer = std::make_shared<DialerFunc>(
      [&](const base::Context& ctx, std::string_view, std::string_view) {
        return unix_dialer->Dial(ctx, "unix", path);
      });
  Client client({.transport = std::make_shared<Transport>(TransportOptions{.dialer = dialer})});
  auto resp = client.Get(Ctx(), "http://service/x?y=1");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(*Slurp(*resp->body), "GET /x?y=1 HTTP/1.1");
  server.join();
  ::close(lfd);
  ::unlink(path.c_str());

  // Dial failures name the operation and the address.
  auto bad = unix_dialer->Dial(Ctx(), "unix", path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("dial unix " + path), std::string::npos);
  // The dialer handles one kind of network and refuses another name even when the path is the
  // same.
  EXPECT_FALSE(unix_dialer->Dial(Ctx(), "tcp", path).has_value());
}

TEST_F(Dialer, TCPErrors) {
  std::string addr;
  ASSERT_NO_FATAL_FAILURE(Refusing(&addr));
  struct {
    std::string network, address, want;
  } cases[] = {
      {"tcp", addr, "connection refused"},
      {"tcp", "127.0.0.1", "missing port"},
      {"tcp", "127.0.0.1:99999", "invalid port"},
      {"udp", addr, "unknown network"},
      {"tcp6", "127.0.0.1:80", ""},  // no IPv6 form of an IPv4 literal
  };
  TCPDialer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto conn = d.Dial(Ctx(), c.network, c.address);
    ASSERT_FALSE(conn.has_value());
    // An empty want means that any message will do: the expression is then 0, which never equals
    // npos. Otherwise find has to succeed.
    EXPECT_NE(c.want.empty() ? 0 : conn.error().message().find(c.want), std::string::npos)
        << conn.error().message();
    // Whatever the cause, from a malformed address to a refused connection, callers can rely on
    // getting a NetError.
    EXPECT_NE(base::As<base::NetError>(conn.error()), nullptr);
  }
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // Cancelled before the dial, so the cancel has to win over the refusal that this address would
  // otherwise give.
  cancel();
  auto conn = d.Dial(ctx, "tcp", addr);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled()));
}

TEST(Client, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeDialing) {
  std::atomic<int> requests{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    ++requests;
    (void)w.Write("ok");
  });
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});
  // A pooled connection exists, so a refused request must not spoil it
  // either.
  auto warm = client.Get(Ctx(), ts.URL("/"));
  ASSERT_TRUE(warm.has_value()) << warm.error().message();
  ASSERT_EQ(*Slurp(*warm->body), "ok");
  ASSERT_EQ(transport->IdleConnections(), 1u);
  // The third value is built with its length, 10, because it holds a zero byte: taken as a plain C
  // string it would end after "Bearer a", and the case would test a valid value.
  for (std::string bad : {std::string("Bearer a\rb"), std::string("Bearer a\nX-Evil: 1"),
                          std::string("Bearer a\0b", 10)}) {
    SCOPED_TRACE(base::Quote(bad));
    auto req = NewRequest(Ctx(), "GET", ts.URL("/"));
    ASSERT_TRUE(req.has_value());
    req->header.Set("Authorization", bad);
    auto resp = client.Do(std::move(*req));
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().message().find("invalid header field value for \"Authorization\""),
              std::string::npos)
        << resp.error().message();
    // The value itself is not repeated in the error.
    EXPECT_EQ(resp.error().message().find("Bearer"), std::string::npos);
    // Both counts are as before the refused request: it neither opened a connection nor took the
    // idle one.
    EXPECT_EQ(transport->Dials(), 1u);
    EXPECT_EQ(transport->IdleConnections(), 1u);
  }
  // The one request is the warm-up; none of the three refused ones reached the handler.
  EXPECT_EQ(requests.load(), 1);
}

TEST(Client, AsksForNoContentCodingAndDialsWithNoDelay) {
  // Begins with a value that is not empty, so the check below cannot pass just because the handler
  // did not set it.
  std::string accept_encoding = "unset";
  TestServer ts([&](ResponseWriter& w, Request& r) {
    accept_encoding = r.header.Get("Accept-Encoding");
    (void)w.Write("plain");
  });
  Client client({.transport = std::make_shared<Transport>()});
  auto resp = client.Get(Ctx(), ts.URL("/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(*Slurp(*resp->body), "plain");
  EXPECT_EQ(accept_encoding, "");

  // Small requests leave at once instead of waiting for the peer's delayed
  // acknowledgement: the dialed socket has TCP_NODELAY set.
  TCPDialer dialer;
  auto conn = dialer.Dial(Ctx(), "tcp", "127.0.0.1:" + std::to_string(ts.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const std::string local = (*conn)->LocalAddr();
  int found = -1;
  // The connection is held as a plain Conn, so its descriptor is looked for among the process's
  // own by comparing local addresses. The search covers the first 1024 numbers.
  for (int fd = 0; fd < 1024 && found < 0; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Numbers that are closed or are no sockets make getsockname fail, and sockets of other
    // families have no IPv4 address to compare. Both are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    if (std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port)) == local) found = fd;
  }
  ASSERT_GE(found, 0) << local;
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(found, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

TEST_F(Dialer, ResolvesLocalhost) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("named"); });
  Client client;
  auto resp = client.Get(Ctx(), "http://localhost:" + std::to_string(ts.port()) + "/");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(*Slurp(*resp->body), "named");
}

// ---- TLS ---------------------------------------------------------------------

// A throw-away certificate the test cannot go on without.
ThrowAwayCert Cert(base::Result<ThrowAwayCert> made) {
  // Records the failure but lets the caller go on with an empty certificate, because this function
  // returns a value and so cannot use ASSERT.
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return made ? *made : ThrowAwayCert{};
}

TEST(Client, TLSVerifiesChainAndHostName) {
  const ThrowAwayCert ca = Cert(testing::MakeCA("Tolv Test CA"));
  const ThrowAwayCert other_ca = Cert(testing::MakeCA("Other CA"));
  // The certificate names both a host and an address, so the same server can be reached as
  // localhost and as 127.0.0.1.
  const ThrowAwayCert leaf =
      Cert(testing::MakeServerCert(ca, "server", "DNS:localhost,IP:127.0.0.1"));
  TLSTestServer server({leaf.cert_pem, leaf.key_pem});
  const std::string port = std::to_string(server.port());

  using Kind = base::CertificateError::Kind;
  struct Case {
    std::string name;
    TLSConfig tls;
    std::string host;
    // Empty where the connection must succeed; otherwise the kind of certificate error expected.
    std::optional<Kind> fails;
  };
  // With the right authority both names pass. No configured authority and a foreign one give an
  // unknown authority, while a wrong server_name fails on the name although the chain is good.
  const Case cases[] = {
      {"pool, IP", {.root_cas_pem = ca.cert_pem}, "127.0.0.1", std::nullopt},
      {"pool, name", {.root_cas_pem = ca.cert_pem}, "localhost", std::nullopt},
      {"system store", {}, "127.0.0.1", Kind::kUnknownAuthority},
      {"other pool", {.root_cas_pem = other_ca.cert_pem}, "127.0.0.1", Kind::kUnknownAuthority},
      {"wrong name",
       {.root_cas_pem = ca.cert_pem, .server_name = "wrong.example"},
       "127.0.0.1",
       Kind::kHostnameMismatch},
      {"skip verification", {.insecure_skip_verify = true}, "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A transport of its own for each case, so no connection made under other TLS settings can be
    // reused.
    auto transport = std::make_shared<Transport>(TransportOptions{.tls = c.tls});
    Client client({.transport = transport});
    auto resp = client.Get(Ctx(), "https://" + c.host + ":" + port + "/");
    if (c.fails) {
      ASSERT_FALSE(resp.has_value());
      // Looks for the typed error within the one returned, as the client may have wrapped it.
      const auto* cert = base::As<base::CertificateError>(resp.error());
      ASSERT_NE(cert, nullptr) << resp.error().message();
      EXPECT_EQ(cert->kind(), *c.fails) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(*Slurp(*resp->body), "secure");
    // The TLS connection is pooled and reused like a plain one.
    resp = client.Get(Ctx(), "https://" + c.host + ":" + port + "/");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    // The server's answer differs on a second request over the connection, which backs up what the
    // count of dials says.
    EXPECT_EQ(*Slurp(*resp->body), "again");
    EXPECT_EQ(transport->Dials(), 1u);
  }
}

TEST(Client, SystemTrustStoreFollowsSSLCertFile) {
  const ThrowAwayCert ca = Cert(testing::MakeCA("Tolv Test CA"));
  const ThrowAwayCert other_ca = Cert(testing::MakeCA("Other CA"));
  const ThrowAwayCert leaf =
      Cert(testing::MakeServerCert(ca, "server", "DNS:localhost,IP:127.0.0.1"));
  TLSTestServer server({leaf.cert_pem, leaf.key_pem});
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";

  platform::testing::TempDir dir("tolv-web-ca");
  ASSERT_TRUE(dir);
  const std::string good = dir.Path("ca.pem");
  const std::string other = dir.Path("other.pem");
  std::FILE* f = std::fopen(good.c_str(), "w");
  std::fputs(ca.cert_pem.c_str(), f);
  std::fclose(f);
  f = std::fopen(other.c_str(), "w");
  std::fputs(other_ca.cert_pem.c_str(), f);
  std::fclose(f);

  // The same process reads the store under each value in turn: a context
  // made for one value is not reused for another.
  for (const auto& [file, trusted] :
       std::vector<std::pair<std::string, bool>>{{other, false}, {good, true}, {other, false}}) {
    SCOPED_TRACE(file);
    // Sets the variable for this round only, so each round starts from the state before the loop.
    platform::testing::ScopedEnv env("SSL_CERT_FILE", file);
    // A fresh transport makes each request do a new handshake; a pooled connection would skip the
    // check of the certificate.
    Client client({.transport = std::make_shared<Transport>()});
    auto resp = client.Get(Ctx(), url);
    if (trusted) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(*Slurp(*resp->body), "secure");
    } else {
      ASSERT_FALSE(resp.has_value());
      const auto* cert = base::As<base::CertificateError>(resp.error());
      ASSERT_NE(cert, nullptr) << resp.error().message();
      EXPECT_EQ(cert->kind(), base::CertificateError::Kind::kUnknownAuthority);
    }
  }
  std::remove(good.c_str());
  std::remove(other.c_str());
}

TEST(TLS, FullDuplexOverOneConnection) {
  const ThrowAwayCert ca = Cert(testing::MakeCA("Tolv Test CA"));
  const ThrowAwayCert leaf = Cert(testing::MakeServerCert(ca, "server", "DNS:echo.test"));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  auto server_raw = std::make_unique<SocketConn>(std::make_shared<Socket>(fds[0]), "");
  auto client_raw = std::make_unique<SocketConn>(std::make_shared<Socket>(fds[1]), "");
  // The server echoes everything back, reading and writing on one thread,
  // so the client must read while it writes.
  std::thread server([&] {
    // The handshake needs both ends at the same time, which is why this end runs on its own thread
    // while the client's handshake runs on the main one.
    auto tls = TLSServer(Ctx(), std::move(server_raw), {leaf.cert_pem, leaf.key_pem});
    if (!tls) return;
    char buf[16384];
    for (;;) {
      auto got = (*tls)->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      // Blocks when the client does not read, and then nothing more is read from the client
      // either.
      if (!(*tls)->Write(std::string_view(buf, *got))) break;
    }
    (*tls)->CloseWrite();
  });
  // The name has to be the one in the certificate, "echo.test", as a socket pair has no host name
  // to check against.
  auto tls = TLSClient(Ctx(), std::move(client_raw), {.root_cas_pem = ca.cert_pem}, "echo.test");
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  Conn& conn = **tls;
  // 4 MiB is more than the sockets hold, so neither side can finish one direction before starting
  // the other.
  std::string sent(4u << 20, 0);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  // Writes on one thread while the main one reads, both over the same TLS connection. This is the
  // use the test is about, and it also keeps the echo from getting stuck.
  std::thread writer([&] {
    // 42 writes, 41 of 100000 bytes and a last one of 94304, which do not line up with the
    // 16384-byte buffer the server reads into.
    for (size_t off = 0; off < sent.size(); off += 100000) {
      if (!conn.Write(std::string_view(sent).substr(off, 100000))) return;
    }
    // Tells the server that no more will come. It then leaves its loop and closes its own sending
    // side, which ends the reading loop below.
    conn.CloseWrite();
  });
  std::string got;
  char buf[32768];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  server.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(Client, TLSToAPlainHTTPServerIsNamed) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("plain"); });
  Client client({.transport = std::make_shared<Transport>(
                     TransportOptions{.tls = {.insecure_skip_verify = true}})});
  auto resp = client.Get(Ctx(), "https://127.0.0.1:" + std::to_string(ts.port()) + "/");
  ASSERT_FALSE(resp.has_value());
  // The handshake gets plain text in place of TLS. The client recognises this and returns an error
  // of its own type, so a wrong scheme can be told from other TLS failures.
  EXPECT_NE(base::As<base::PlainHTTPOverTLSError>(resp.error()), nullptr) << resp.error().message();
}

}  // namespace
}  // namespace tolv::web

namespace tolv::web {
namespace {

// The trace reports every stage in order for a new connection, and only
// the request ones for a reused connection.
TEST(Client, TraceReportsConnectWriteAndFirstByte) {
  // Two equal replies, both kept open, so that the second request finds the first one's connection
  // still usable.
  ScriptedUpstream up({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
                       {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
  auto events = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  // Holds the list and its lock by shared ownership, so the callbacks that copy it stay valid as
  // long as the trace does, whichever thread calls them.
  auto add = [events, mu](std::string e) {
    std::lock_guard lock(*mu);
    events->push_back(std::move(e));
  };
  auto trace = std::make_shared<ClientTrace>();
  trace->connect_start = [add](std::string_view) { add("connect"); };
  // The callback runs for failures too. A set error gives another entry, so a failed connect would
  // show up in the comparison.
  trace->connect_done = [add](const base::Error& e) { add(e ? "connect failed" : "connected"); };
  trace->wrote_request = [add](const base::Error& e) { add(e ? "write failed" : "written"); };
  trace->got_first_response_byte = [add] { add("first byte"); };
  auto transport = std::make_shared<Transport>();
  Client client({.transport = transport});
  for (int i = 0; i < 2; ++i) {
    auto req = NewRequest(Ctx(), "GET", up.URL("/t"));
    ASSERT_TRUE(req);
    req->trace = trace;
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp) << resp.error().message();
    // Reading to the end gives the connection back, without which the second request would connect
    // again and add two events.
    ASSERT_EQ(Slurp(*resp->body).value_or(""), "ok");
  }
  std::lock_guard lock(*mu);
  // Four events for the first request, two for the second: the missing "connect" and "connected"
  // are the sign of reuse.
  EXPECT_EQ(*events, (std::vector<std::string>{"connect", "connected", "written", "first byte",
                                               "written", "first byte"}));
}

}  // namespace
}  // namespace tolv::web

namespace tolv::web {
namespace {

// The keep-alive option turns the probes on with its period; without it
// the socket keeps the system's setting.
TEST(TCPDialer, KeepAliveSetsItsPeriod) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = "127.0.0.1:" + std::to_string((*l)->port());
  // Reads the options from the socket itself and returns {probes on, idle seconds, seconds between
  // probes}.
  auto opts = [](Conn& c) {
    auto* s = dynamic_cast<SocketConn*>(&c);
    EXPECT_NE(s, nullptr);
    int on = 0, idle = 0, intvl = 0;
    socklen_t n = sizeof on;
    const int fd = s->RawSocket()->fd();
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
    // getsockopt writes the length it used back into n, so n is set again before each call.
    n = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
    n = sizeof intvl;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &n);
    return std::vector<int>{on, idle, intvl};
  };
  auto kept = TCPDialer(TCPDialerOptions{.keep_alive = 30s}).Dial(Ctx(), "tcp", addr);
  ASSERT_TRUE(kept) << kept.error().message();
  // One option fills both times: 30 seconds of silence before the first probe, and 30 between one
  // probe and the next.
  EXPECT_EQ(opts(**kept), (std::vector<int>{1, 30, 30}));
  auto plain = TCPDialer().Dial(Ctx(), "tcp", addr);
  ASSERT_TRUE(plain);
  // Only the switch is compared, because the two times are the system's own settings here and may
  // differ between machines.
  EXPECT_EQ(opts(**plain)[0], 0);
}

}  // namespace
}  // namespace tolv::web
