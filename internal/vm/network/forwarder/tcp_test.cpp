/*
 * Tests the TCP forwarder from two sides. The first tests call it directly with a fake request and
 * read from an Outcome whether the attempt was completed or reset; the host side is a real
 * loopback listener or a recording dial hook. The start form is checked for what it has decided by
 * the time it returns and for what follows on another thread. The later tests play the guest with
 * raw segments and count sequence numbers by hand, so an acknowledgement or an end of stream must
 * match to the byte.
 */
#include "internal/vm/network/forwarder/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/vm/network/stack/guest_harness.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network::forwarder {
namespace {

// What the forwarder did with an attempt.
struct Outcome {
  // Atomic, as the forwarder may answer on another thread while the test polls these fields.
  std::atomic<bool> reset{false};
  std::atomic<bool> completed{false};
  // Stays -1 until Complete has made its socketpair. It is set after completed, so a test that
  // needs the stream waits for this field as well.
  std::atomic<int> guest{-1};  // the guest's end of the completed stream
  ~Outcome() {
    if (guest >= 0) close(guest);
  }
};

// Writes the forwarder's answer into an Outcome it does not own, so the Outcome must outlive the
// request and a relay started from it. With guest_gone, Complete fails as if the guest had reset
// meanwhile.
class FakeRequest final : public stack::TCPRequest {
 public:
  FakeRequest(std::string dst, uint16_t port, Outcome* out, bool guest_gone = false)
      : out_(out), guest_gone_(guest_gone) {
    // The parse result is used unchecked: dst has to be a valid address literal.
    id_.local = *netip::ParseIP(dst);
    id_.local_port = port;
    id_.remote = *netip::ParseIP("192.168.5.15");
    id_.remote_port = 40000;
  }
  const stack::TCPEndpointID& ID() const override { return id_; }
  base::Result<std::unique_ptr<web::Conn>> Complete() override {
    // Set before the guest_gone check, so completed means that the forwarder asked for completion,
    // not that it got a stream.
    out_->completed = true;
    if (guest_gone_) return base::Fail("connection reset by peer");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return base::Fail("socketpair");
    out_->guest = fds[1];
    return web::NewFdConn(fds[0], fds[0]);
  }
  void Reset() override { out_->reset = true; }

 private:
  stack::TCPEndpointID id_;
  Outcome* out_;
  bool guest_gone_;
};

// Runs the forwarder on the calling thread. Most callers read the outcome as soon as this returns,
// so they rely on the answer being given within the call.
void Attempt(const stack::TCPForwarder& f, std::string dst, uint16_t port, Outcome* out, bool guest_gone = false) {
  f(std::make_unique<FakeRequest>(std::move(dst), port, out, guest_gone));
}

// A listener on 127.0.0.1 and its port.
int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  // The port was left at 0 for bind, so the kernel picked a free one; this reads back which.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Blocks until the peer closes or ends its sending half. A read error ends it like a normal end,
// so the result alone does not tell the two apart.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A dial hook that records its calls and hands out one end of a socketpair.
struct RecordingDial {
  std::vector<std::string> calls;
  int peer = -1;
  ~RecordingDial() {
    if (peer >= 0) close(peer);
  }
  DialContextFunc Func() {
    // The hook keeps a pointer to this object, which must therefore outlive the forwarder that
    // holds the hook. The peer field has the far end of the latest dial.
    return [this](const base::Context&, std::string_view network, std::string_view address)
               -> base::Result<std::unique_ptr<web::Conn>> {
      calls.push_back(std::string(network) + " " + std::string(address));
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return base::Fail("socketpair");
      peer = fds[1];
      return web::NewFdConn(fds[0], fds[0]);
    };
  }
};

TEST(TCPForwarder, RelaysToTheHostThroughTheNATEntry) {
  uint16_t port = 0;
  int ln = Listen(&port);
  auto nat = std::make_shared<NATTable>();
  nat->entries[*netip::ParseIP("192.168.5.2")] = *netip::ParseIP("127.0.0.1");
  auto forward = TCP({.nat = nat});
  Outcome out;
  std::thread host([&] {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = accept(ln, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(c, 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    std::string got = ReadToEnd(c);  // the guest ends its half first
    std::string answer = "got " + got;
    EXPECT_EQ(write(c, answer.data(), answer.size()), ssize_t(answer.size()));
    close(c);
  });
  // Needs a thread of its own: the call goes on to relay, while this thread still has to act as
  // the guest.
  std::thread relay([&] { Attempt(forward, "192.168.5.2", port, &out); });
  // The guest's end appears once the dial succeeded.
  for (int i = 0; i < 5000 && !out.completed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above gives the dial about 10 seconds, 5000 turns of 2 ms. The loop below then covers
  // the gap between completed and guest being set.
  ASSERT_TRUE(out.completed);
  while (out.guest < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(write(out.guest, "ping", 4), 4);
  // Ends only the sending half. The host's ReadToEnd returns on it, and the answer can still
  // travel back over the other half.
  shutdown(out.guest, SHUT_WR);
  EXPECT_EQ(ReadToEnd(out.guest), "got ping");
  relay.join();
  host.join();
  EXPECT_FALSE(out.reset);
  close(ln);
}

TEST(TCPForwarder, HostRefusalResetsTheGuest) {
  uint16_t port = 0;
  close(Listen(&port));  // nothing listens there now
  auto nat = std::make_shared<NATTable>();
  Outcome out;
  // With an empty table the address is dialled as it stands, and without a hook the dial is a real
  // one that the closed port refuses.
  Attempt(TCP({.nat = nat}), "127.0.0.1", port, &out);
  EXPECT_TRUE(out.reset);
  EXPECT_FALSE(out.completed);
}

TEST(TCPForwarder, LinkLocalIsRefusedUnlessMetadataAccessIsOn) {
  RecordingDial dial;
  Outcome refused;
  Attempt(TCP({.dial = dial.Func()}), "169.254.169.254", 80, &refused);
  EXPECT_TRUE(refused.reset);
  EXPECT_TRUE(dial.calls.empty());

  Outcome allowed;
  // The last argument makes Complete fail, so there is no stream to relay and the call returns.
  // completed is still recorded, which shows that the attempt got past the link-local check.
  Attempt(TCP({.ec2MetadataAccess = true, .dial = dial.Func()}), "169.254.169.254", 80, &allowed, true);
  ASSERT_EQ(dial.calls.size(), 1u);
  EXPECT_EQ(dial.calls[0], "tcp 169.254.169.254:80");
  EXPECT_TRUE(allowed.completed);
}

TEST(TCPForwarder, OutboundPolicyIsAskedBeforeAndAfterTheDial) {
  // Refusing at once: no dial.
  RecordingDial dial;
  Outcome first;
  Attempt(TCP({.dial = dial.Func(), .outbound = Outbound([](auto...) { return false; })}), "10.1.2.3", 443, &first);
  EXPECT_TRUE(first.reset);
  EXPECT_TRUE(dial.calls.empty());

  // Allowing, then refusing: the new connection is closed again.
  std::atomic<int> asked{0};
  // The counter makes the first question pass and the second fail: asked++ yields 0 before the
  // dial and 1 after it.
  Outbound once([&](std::string_view network, const netip::IPAddr& ip, uint16_t port) {
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(ip.String(), "10.1.2.3");
    EXPECT_EQ(port, 443);
    return asked++ == 0;
  });
  Outcome second;
  Attempt(TCP({.dial = dial.Func(), .outbound = once}), "10.1.2.3", 443, &second);
  EXPECT_TRUE(second.reset);
  EXPECT_FALSE(second.completed);
  ASSERT_EQ(dial.calls.size(), 1u);
  // This would block if the forwarder still held its end of the pair, so returning at all is part
  // of the check.
  EXPECT_EQ(ReadToEnd(dial.peer), "");  // closed: the end of the stream
  EXPECT_EQ(asked.load(), 2);

  // Called directly for the error text, since through the forwarder a refusal shows only as a
  // reset.
  auto direct = dialAllowed(Outbound([](auto...) { return false; }), "tcp", *netip::ParseIP("10.1.2.3"), 1,
                            dial.Func());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "destination denied by outbound policy");
}

TEST(TCPForwarder, GuestGoneMeanwhileClosesTheHostConnection) {
  RecordingDial dial;
  Outcome out;
  Attempt(TCP({.dial = dial.Func()}), "10.0.0.9", 22, &out, true);
  EXPECT_TRUE(out.completed);
  ASSERT_GE(dial.peer, 0);
  // The dial had succeeded before Complete failed, so the host connection has to be dropped; the
  // end of stream here shows that it was.
  EXPECT_EQ(ReadToEnd(dial.peer), "");
}

// The start form on the caller's thread: what it answers before it
// returns, and what it leaves to a pool thread.
TEST(TCPForwarder, TheStartFormAnswersAtOnceOnlyWhatNeedsNoWait) {
  uint16_t open_port = 0;
  int ln = Listen(&open_port);
  uint16_t closed_port = 0;
  close(Listen(&closed_port));
  auto nat = std::make_shared<NATTable>();
  nat->entries[*netip::ParseIP("192.168.5.2")] = *netip::ParseIP("127.0.0.1");
  // One attempt and what must be visible the moment start returns. begun tells a refusal made
  // before dialling (0) from one that the host gave (1).
  struct Case {
    const char* name;
    std::string dst;
    uint16_t port;
    bool allowed;
    bool reset, completed;  // before start returned
    int begun;              // dials begun
  };
  const Case cases[] = {
      {"a host listener", "192.168.5.2", open_port, true, false, true, 1},
      {"a closed host port", "192.168.5.2", closed_port, true, true, false, 1},
      {"denied by the policy", "192.168.5.2", open_port, false, true, false, 0},
      {"link-local", "169.254.169.254", 80, true, true, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> begun{0};
    web::TCPDialer dialer;
    TCPOptions o{.nat = nat, .outbound = Outbound([&](auto...) { return tc.allowed; })};
    // Wraps the real dialer to count its dials. It refers to begun and dialer, which live until
    // the end of this turn of the loop.
    o.begin = [&](std::string_view network, std::string_view address) {
      begun++;
      return dialer.Begin(network, address);
    };
    auto f = TCPWithStart(o);
    ASSERT_TRUE(f.start);
    Outcome out;
    // For the open port the kernel finishes the loopback connect from the listen backlog, so the
    // attempt can be completed here although accept is called only further down.
    EXPECT_EQ(f.start(std::make_unique<FakeRequest>(tc.dst, tc.port, &out)), nullptr);
    EXPECT_EQ(out.reset.load(), tc.reset);
    EXPECT_EQ(out.completed.load(), tc.completed);
    EXPECT_EQ(begun.load(), tc.begun);
    // The reset cases have no connection waiting, so the accept below would block on them.
    if (!tc.completed) continue;
    // The relay runs on a pool thread meanwhile.
    int c = accept(ln, nullptr, nullptr);
    ASSERT_GE(c, 0);
    ASSERT_EQ(write(out.guest, "ping", 4), 4);
    shutdown(out.guest, SHUT_WR);
    // Ends only if the relay passes the guest's half-close on to the host; the read of out.guest
    // below checks the other direction.
    EXPECT_EQ(ReadToEnd(c), "ping");
    close(c);
    EXPECT_EQ(ReadToEnd(out.guest), "");
  }
  close(ln);
}

TEST(TCPForwarder, TheStartFormLeavesADialInProgressToAPoolThread) {
  uint16_t port = 0;
  int ln = Listen(&port);
  // Holds the dial open until the test releases it, so the checks between start and set_value see
  // a dial that is surely unfinished.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  TCPOptions o;
  o.begin = [gate](std::string_view network, std::string_view address) {
    web::BegunDial b;
    // The views are copied into strings because wait runs later on another thread, when the text
    // they point to may be gone.
    b.wait = [gate, net = std::string(network), addr = std::string(address)](const base::Context& ctx) {
      gate.wait();
      return web::TCPDialer().Dial(ctx, net, addr);
    };
    return b;
  };
  auto f = TCPWithStart(o);
  Outcome out;
  EXPECT_EQ(f.start(std::make_unique<FakeRequest>("127.0.0.1", port, &out)), nullptr);
  EXPECT_FALSE(out.completed);
  EXPECT_FALSE(out.reset);
  go.set_value();
  int c = accept(ln, nullptr, nullptr);
  ASSERT_GE(c, 0);
  while (out.guest < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(write(c, "pong", 4), 4);
  close(c);
  EXPECT_EQ(ReadToEnd(out.guest), "pong");
  EXPECT_FALSE(out.reset);
  close(ln);
}

TEST(TCPForwarder, WithADialHookAndNoBeginThereIsNoStartForm) {
  RecordingDial dial;
  // A hook can only be called and waited for, so without begin the start form is empty and only
  // the plain form is left.
  EXPECT_FALSE(TCPWithStart({.dial = dial.Func()}).start);
  EXPECT_TRUE(TCPWithStart({}).start) << "the host's own dialer begins without waiting";
}

// The whole road: the test is the guest, sending raw segments through the
// switch to the gateway's stack, whose forwarder dials a host server on
// 127.0.0.1 through the gateway address's translation.
class ThroughTheStack : public ::testing::Test, public stack::GuestHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Start());
    auto nat = std::make_shared<NATTable>();
    nat->entries[*netip::ParseIP("192.168.5.2")] = *netip::ParseIP("127.0.0.1");
    stack->SetTCPForwarder(10, TCP({.nat = nat}));
    ASSERT_TRUE(Send(ARPFrame(2, "192.168.5.2")));
  }
  void TearDown() override { Stop(); }

  // Uses guest port 45000 throughout; a test with several connections overwrites src_port to keep
  // them apart.
  stack::TCPSegment Seg(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t dst_port, std::string payload = {}) {
    return GuestSeg(flags, seq, ack, 45000, dst_port, std::move(payload));
  }
};

TEST_F(ThroughTheStack, GuestReachesTheHostServerAndHalfClosesBothWays) {
  uint16_t port = 0;
  int ln = Listen(&port);
  std::thread host([&] {
    int c = accept(ln, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string got = ReadToEnd(c);
    std::string answer = "got " + got;
    EXPECT_EQ(write(c, answer.data(), answer.size()), ssize_t(answer.size()));
    close(c);
  });
  ASSERT_TRUE(SendSeg(Seg(stack::kTCPSyn, 7000, 0, port), "192.168.5.2"));
  auto synack = RecvSeg();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->first.src.String(), "192.168.5.2");
  ASSERT_EQ(synack->second.flags, stack::kTCPSyn | stack::kTCPAck);
  // The SYN takes one sequence number, so 7000 is acknowledged as 7001.
  EXPECT_EQ(synack->second.ack, 7001u);
  uint32_t next = synack->second.seq + 1;
  // The handshake's last ACK carries data and FIN at once. "hello" takes 7001 to 7005 and the FIN
  // 7006, so the guest's later segments are numbered 7007.
  ASSERT_TRUE(SendSeg(Seg(stack::kTCPAck | stack::kTCPFin, 7001, next, port, "hello"), "192.168.5.2"));

  // The host's answer and its end come back; the guest acknowledges all.
  std::string answer;
  bool fin = false;
  while (!fin) {
    auto s = RecvSeg();
    ASSERT_TRUE(s) << "got so far: " << answer;
    // Takes only a segment that starts exactly at next. A repeated or early one is not added to
    // the answer, but is still answered below with the unchanged next.
    if (s->second.seq == next && !s->second.payload.empty()) {
      answer += s->second.payload;
      next += static_cast<uint32_t>(s->second.payload.size());
    }
    // The FIN comes after the segment's payload. With "got hello" at N, next has just become N +
    // 9, which equals seq + 9, so the FIN is in order and takes one more number.
    if (s->second.Has(stack::kTCPFin) && s->second.seq + s->second.payload.size() == next) {
      fin = true;
      next++;
    }
    ASSERT_TRUE(SendSeg(Seg(stack::kTCPAck, 7007, next, port), "192.168.5.2"));
  }
  EXPECT_EQ(answer, "got hello");
  host.join();
  close(ln);
}

// The stack's streams hold 8 KiB each way: a large answer of the host is
// more than the guest's stream takes at once.
class ThroughASmallStream : public ThroughTheStack {
 protected:
  // Does the fixture's whole setup again instead of calling the base, because the buffer size has
  // to be given to Start.
  void SetUp() override {
    ASSERT_TRUE(Start([](stack::StackOptions& o) { o.tcp_buffer = 8192; }));
    auto nat = std::make_shared<NATTable>();
    nat->entries[*netip::ParseIP("192.168.5.2")] = *netip::ParseIP("127.0.0.1");
    stack->SetTCPForwarder(10, TCP({.nat = nat}));
    ASSERT_TRUE(Send(ARPFrame(2, "192.168.5.2")));
  }
};

TEST_F(ThroughASmallStream, TheHostsAnswerReachesTheGuestWholeInOrderAndThenItsEnd) {
  struct Case {
    const char* name;
    // The host writes each piece once the guest has every byte before it.
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"a short answer", {100}},
      {"pieces apart", {10, 20, 30}},
      {"more than the stream holds", {200000}},
      {"short, large, short", {5, 100000, 7}},
  };
  uint16_t port = 0;
  int ln = Listen(&port);
  uint16_t guest_port = 46000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port makes a new connection for each case, the first from 46001, and lets late
    // segments of the case before be told apart.
    guest_port++;
    std::string want;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      // Neighbouring bytes step by 7 letters (a, h, o, ...) and the pattern repeats after 26, with
      // a shift of one for each piece. Lost or swapped bytes therefore show unless they line up
      // with that period.
      for (size_t k = 0; k < c.pieces[i]; k++) want += static_cast<char>('a' + (want.size() * 7 + i) % 26);
    }
    std::mutex mu;
    std::condition_variable cv;
    size_t received = 0;
    bool gave_up = false;
    std::thread host([&] {
      int conn = accept(ln, nullptr, nullptr);
      ASSERT_GE(conn, 0);
      size_t at = 0;
      for (size_t piece : c.pieces) {
        {
          std::unique_lock lock(mu);
          // Waits until the guest has all earlier bytes: for pieces 10, 20, 30 the thresholds are
          // 0, 10 and 30. gave_up frees the thread when the guest side has stopped reading.
          if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received >= at || gave_up; }) || gave_up) break;
        }
        const char* p = want.data() + at;
        size_t left = piece;
        while (left > 0) {
          // A write may take less than asked, so the piece is sent in as many writes as it needs.
          ssize_t n = write(conn, p, left);
          ASSERT_GT(n, 0);
          p += n;
          left -= static_cast<size_t>(n);
        }
        at += piece;
      }
      close(conn);
    });
    auto syn = Seg(stack::kTCPSyn, 7000, 0, port);
    syn.src_port = guest_port;
    ASSERT_TRUE(SendSeg(syn, "192.168.5.2"));
    std::optional<std::pair<stack::IPv4Header, stack::TCPSegment>> s;
    // Skips what still arrives for the connections of earlier cases.
    while ((s = RecvSeg()) && s->second.dst_port != guest_port) {
    }
    ASSERT_TRUE(s);
    ASSERT_EQ(s->second.flags, stack::kTCPSyn | stack::kTCPAck);
    uint32_t next = s->second.seq + 1;
    // Holds next by reference, so each call acknowledges all that has arrived up to then.
    auto ack = [&] {
      auto a = Seg(stack::kTCPAck, 7001, next, port);
      a.src_port = guest_port;
      return SendSeg(a, "192.168.5.2");
    };
    ASSERT_TRUE(ack());
    std::string answer;
    bool fin = false;
    while (!fin) {
      s = RecvSeg();
      // Leaves the loop without a fatal assertion, so the host thread is still released and joined
      // and the checks below report how far the answer got.
      if (!s) break;
      if (s->second.dst_port != guest_port) continue;
      if (s->second.seq == next && !s->second.payload.empty()) {
        answer += s->second.payload;
        next += static_cast<uint32_t>(s->second.payload.size());
        {
          std::lock_guard lock(mu);
          // Published under the lock that the host's wait uses, so the host cannot miss the count
          // between its check and its sleep.
          received = answer.size();
        }
        cv.notify_all();
      }
      if (s->second.Has(stack::kTCPFin) && s->second.seq + s->second.payload.size() == next) {
        fin = true;
        next++;
      }
      ASSERT_TRUE(ack());
    }
    {
      std::lock_guard lock(mu);
      gave_up = true;
    }
    cv.notify_all();
    host.join();
    EXPECT_TRUE(fin) << "after " << answer.size() << " bytes";
    EXPECT_EQ(answer.size(), want.size());
    // Compared inside EXPECT_TRUE so that a failure does not print up to 200000 bytes.
    EXPECT_TRUE(answer == want) << "the bytes differ";
    // The guest ends its half too, and the connection goes.
    auto end = Seg(stack::kTCPAck | stack::kTCPFin, 7001, next, port);
    end.src_port = guest_port;
    ASSERT_TRUE(SendSeg(end, "192.168.5.2"));
  }
  close(ln);
}

TEST_F(ThroughTheStack, AClosedHostPortIsRefusedWithAReset) {
  uint16_t port = 0;
  close(Listen(&port));
  ASSERT_TRUE(SendSeg(Seg(stack::kTCPSyn, 100, 0, port), "192.168.5.2"));
  auto rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->second.flags, stack::kTCPRst | stack::kTCPAck);
  // The refusal acknowledges the SYN: 100 plus the one number it takes.
  EXPECT_EQ(rst->second.ack, 101u);
  // And link-local destinations never reach the host.
  ASSERT_TRUE(SendSeg(Seg(stack::kTCPSyn, 100, 0, 80), "169.254.169.254"));
  rst = RecvSeg();
  ASSERT_TRUE(rst);
  // The reset must carry the address the guest called as its source, or the guest could not match
  // it to its attempt.
  EXPECT_EQ(rst->first.src.String(), "169.254.169.254");
  EXPECT_TRUE(rst->second.Has(stack::kTCPRst));
}

}  // namespace
}  // namespace tolv::vm::network::forwarder
