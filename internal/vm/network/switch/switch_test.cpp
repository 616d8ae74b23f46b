/*
 * Exercises the switch over real socket pairs with a fake gateway behind it, and checks which
 * bytes come out at which end. In the fixture tests a port's thread sits in Accept on one end of a
 * pair while the test plays the machine on the other end, so a result is only checked after
 * something has shown that the switch got there: a packet at the gateway, a learned MAC, a
 * received frame or a joined thread. Teardown cancels the context the ports share before it closes
 * and joins them. The link endpoint is tested the other way round, against a recorder in place of
 * the switch, and framing, MAC parsing and the notification sender have tests of their own.
 */
#include "internal/vm/network/switch/switch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <span>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/sync.h"
#include "internal/vm/network/switch/framing.h"
#include "internal/vm/network/switch/link_endpoint.h"
#include "internal/vm/network/switch/notification.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network::tap {
namespace {

using namespace std::chrono_literals;

const std::string kGatewayMAC("\x5a\x94\xef\xe4\x0c\xdd", 6);
const std::string kBroadcastMAC("\xff\xff\xff\xff\xff\xff", 6);

// The explicit length keeps the two zero bytes, at which a plain C string would end. Mac(1) is the
// address the MAC table shows as 52:55:55:00:00:01.
std::string Mac(uint8_t last) { return std::string("\x52\x55\x55\x00\x00", 5) + static_cast<char>(last); }

// Destination, source, then the type in network byte order: 0x0806 becomes the bytes 08 06. With
// an empty payload the result is 14 bytes, the shortest frame the switch takes.
std::string Frame(const std::string& dst, const std::string& src, uint16_t type, std::string payload) {
  std::string f = dst + src;
  f += static_cast<char>(type >> 8);
  f += static_cast<char>(type & 0xff);
  return f + payload;
}

// Packets arrive on the port threads and are taken out on the test's thread, so the queue is only
// touched under mu_.
class FakeGateway : public VirtualDevice {
 public:
  void DeliverNetworkPacket(uint16_t protocol, std::string packet) override {
    std::lock_guard lock(mu_);
    got_.push_back({protocol, std::move(packet)});
    cv_.notify_all();
  }
  std::string LinkAddress() const override { return kGatewayMAC; }
  // The predicate returns a packet that came before the call at once and ignores spurious wakeups.
  // A short wait is how a test shows that nothing more arrives.
  std::optional<std::pair<uint16_t, std::string>> Next(std::chrono::milliseconds wait = 2000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !got_.empty(); })) return std::nullopt;
    auto p = got_.front();
    got_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint16_t, std::string>> got_;
};

// One port: the switch serves one end of a socket pair, the test speaks
// through the other.
struct Port {
  // -1 means the test has closed the descriptor itself. A test that closes it early must set this,
  // or the destructor would close the same number again, which may belong to another socket by
  // then.
  int peer = -1;
  std::string protocol;
  std::thread thread;
  // Written by the port's thread just before it sets ended, so read it only after ended is true or
  // the thread is joined.
  base::Error result;
  std::atomic<bool> ended{false};
  // The close comes first because it is what ends the reader of a stream or sequenced-packet port.
  // The join must happen here, since the thread still writes result and ended.
  ~Port() {
    if (peer >= 0) close(peer);
    if (thread.joinable()) thread.join();
  }

  // On a datagram port one write is one frame, so the whole frame has to be passed in a single
  // call. A failed assertion leaves only this helper, not the test that called it.
  void Send(const std::string& bytes) const { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // The next datagram (or stream bytes), or nullopt after the wait.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // A datagram longer than the buffer would lose its tail, so it is far larger than the frames
    // read here, about 5000 bytes at most. At the end of a stream the result is an empty string,
    // not nullopt.
    std::string buf(200000, '\0');
    ssize_t n = read(peer, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sw.Connect(&gateway);
    ctx_cancel = base::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    // Cancel first: a datagram reader may not notice that its peer has closed, and the join in the
    // Port destructor would then wait forever.
    ctx_cancel.second();
    ports.clear();
  }

  // Returns as soon as the thread is started, so the port may not be registered yet. A test that
  // needs it in a flood calls Learn or waits for one of its frames first.
  Port& Open(std::string protocol, int type = SOCK_DGRAM) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    auto conn = web::NewFdConn(fds[0], fds[0]);
    EXPECT_TRUE(conn);
    auto& port = *ports.emplace_back(std::make_unique<Port>());
    port.peer = fds[1];
    port.protocol = protocol;
    std::shared_ptr<web::Conn> shared(std::move(*conn));
    // The thread keeps this address. It stays valid while ports grows because the vector holds
    // pointers, not the ports themselves.
    Port* p = &port;
    port.thread = std::thread([this, p, shared, protocol] {
      p->result = sw.Accept(ctx_cancel.first, shared, protocol);
      p->ended = true;
    });
    return port;
  }

  // Makes the switch learn mac on port and waits until it did (which also
  // shows that the port is registered).
  void Learn(Port& port, const std::string& mac) {
    std::string frame = Frame(kGatewayMAC, mac, 0x0800, "learn");
    const Framing& framing = FramingFor(port.protocol);
    // The prefix comes from the port's own framing, so one helper serves both stream and datagram
    // ports.
    std::string prefix = framing.Buf();
    framing.Write(prefix.data(), frame.size());
    // Taken before the send, or the frame could already be part of it and the loop below would
    // wait for bytes that never come.
    uint64_t before = sw.Received.load();
    port.Send(prefix + frame);
    // Takes the learning frame back out of the gateway's queue, so later calls to Next see only
    // the test's own traffic. The queue has to be empty beforehand, or an older packet would be
    // mistaken for this one.
    ASSERT_TRUE(gateway.Next());
    // The count follows the delivery to the gateway.
    for (int i = 0; i < 10000 && sw.Received.load() < before + frame.size(); i++) std::this_thread::sleep_for(1ms);
  }

  // Waits until the MAC table has n entries.
  bool WaitCAM(size_t n) {
    // Polls for at least two seconds in total, as the port threads change the table in their own
    // time.
    for (int i = 0; i < 400; i++) {
      if (sw.CAM().size() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Declared before ports and so destroyed after them: the port threads use the switch, the
  // gateway and the context until they are joined.
  Switch sw{false};
  FakeGateway gateway;
  std::pair<base::Context, base::CancelFunc> ctx_cancel;
  std::vector<std::unique_ptr<Port>> ports;
};

TEST_F(SwitchTest, ShortFramesAreDroppedAndNotCounted) {
  Port& a = Open("bess");
  // One byte less than an Ethernet header. Datagrams of one port are handled in order, so once the
  // next frame is at the gateway this one has been dealt with too.
  a.Send(std::string(13, 'x'));
  a.Send(Frame(kGatewayMAC, Mac(1), 0x0800, ""));
  auto got = gateway.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0x0800);
  EXPECT_EQ(got->second, "");
  // The count follows the delivery to the gateway.
  for (int i = 0; i < 2000 && sw.Received.load() == 0; i++) std::this_thread::sleep_for(5ms);
  // Exactly the 14 bytes of the second frame; had the short one been counted, this would be 27.
  EXPECT_EQ(sw.Received.load(), 14u);
  EXPECT_EQ(sw.CAM(), (std::map<std::string, int>{{"52:55:55:00:00:01", 0}}));
}

TEST_F(SwitchTest, BroadcastReachesEveryOtherPortAndTheGateway) {
  Port& a = Open("bess");
  Port& b = Open("bess");
  Port& c = Open("bess");
  // Learning all three ports first proves that they are registered; otherwise the broadcast could
  // go out before b or c exists for the switch.
  Learn(a, Mac(1));
  Learn(b, Mac(2));
  Learn(c, Mac(3));
  uint64_t received = sw.Received.load();
  std::string frame = Frame(kBroadcastMAC, Mac(1), 0x0806, "who-has");
  a.Send(frame);
  EXPECT_EQ(b.Recv(), frame);
  EXPECT_EQ(c.Recv(), frame);
  auto got = gateway.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0x0806);
  EXPECT_EQ(got->second, "who-has");
  EXPECT_EQ(a.Recv(200ms), std::nullopt);
  // The frame is 14 + 7 = 21 bytes and went to b and c, which makes 42. What goes to the gateway,
  // the learning frames included, does not count as sent.
  EXPECT_EQ(sw.Sent.load(), 2 * frame.size());
  EXPECT_EQ(sw.Received.load(), received + frame.size());

  // From the gateway, a broadcast reaches every port.
  std::string reply = Frame(kBroadcastMAC, kGatewayMAC, 0x0806, "gw");
  sw.DeliverNetworkPacket(0x0806, reply);
  EXPECT_EQ(a.Recv(), reply);
  EXPECT_EQ(b.Recv(), reply);
  EXPECT_EQ(c.Recv(), reply);
}

TEST_F(SwitchTest, UnicastGoesToTheLearnedPortOnlyAndUnknownIsDropped) {
  Port& a = Open("bess");
  Port& b = Open("bess");
  // b is learned from its first frame.
  b.Send(Frame(kGatewayMAC, Mac(2), 0x0800, "hello"));
  ASSERT_TRUE(gateway.Next());
  // To a MAC nobody sent from: dropped; the broadcast behind it arrives first.
  a.Send(Frame(Mac(9), Mac(1), 0x0800, "lost"));
  std::string marker = Frame(kBroadcastMAC, Mac(1), 0x0806, "marker");
  a.Send(marker);
  EXPECT_EQ(b.Recv(), marker);
  std::string to_b = Frame(Mac(2), Mac(1), 0x0800, "to b");
  a.Send(to_b);
  EXPECT_EQ(b.Recv(), to_b);
  // The frame for b is not the gateway's.
  auto g = gateway.Next();
  ASSERT_TRUE(g);
  // The broadcast is the first packet here although the frame to the unknown MAC was sent before
  // it, so that frame was dropped and is not merely late.
  EXPECT_EQ(g->second, "marker");
  EXPECT_EQ(gateway.Next(100ms), std::nullopt);
}

TEST_F(SwitchTest, UnicastToTheSamePortIsWrittenBack) {
  Port& a = Open("bess");
  a.Send(Frame(kGatewayMAC, Mac(1), 0x0800, "learn"));
  ASSERT_TRUE(gateway.Next());
  // Source and destination are the same learned address. Unlike a broadcast, which skips the port
  // it came from, a unicast frame follows the table even back to its sender.
  std::string self = Frame(Mac(1), Mac(1), 0x0800, "loop");
  a.Send(self);
  EXPECT_EQ(a.Recv(), self);
}

TEST_F(SwitchTest, MulticastReachesNobody) {
  Port& a = Open("bess");
  Port& b = Open("bess");
  Learn(b, Mac(2));
  // The low bit of the first byte, 01, marks a group address. Only the all-ones address is
  // flooded, so this frame reaches neither b nor the gateway, and the marker sent behind it
  // arrives first at both.
  a.Send(Frame(std::string("\x01\x00\x5e\x00\x00\x01", 6), Mac(1), 0x0800, "group"));
  std::string marker = Frame(kBroadcastMAC, Mac(1), 0x0806, "marker");
  a.Send(marker);
  EXPECT_EQ(b.Recv(), marker);
  auto g = gateway.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second, "marker");
}

TEST_F(SwitchTest, IPv6HookTakesThePacketWithoutLearning) {
  std::mutex mu;
  std::vector<std::string> got;
  // The hook runs while the switch handles the port's input, on another thread than the test,
  // hence the mutex. It gets the payload without the Ethernet header.
  sw.SetDroppedIPv6([&](std::string_view p) {
    std::lock_guard lock(mu);
    got.emplace_back(p);
  });
  Port& a = Open("bess");
  a.Send(Frame(kBroadcastMAC, Mac(7), 0x86DD, "six"));
  // This frame is the signal to go on: when it reaches the gateway, the IPv6 frame ahead of it has
  // been through the hook.
  a.Send(Frame(kGatewayMAC, Mac(1), 0x0800, "four"));
  auto g = gateway.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second, "four");
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<std::string>{"six"});
  // Mac(7) is missing although its frame came first: a packet the hook takes teaches the switch
  // nothing.
  EXPECT_EQ(sw.CAM(), (std::map<std::string, int>{{"52:55:55:00:00:01", 0}}));
}

TEST_F(SwitchTest, AVnetPortCarriesTheHeaderBothWaysAndAloneTakesOffloadFrames) {
  const std::string plain(kVnetHeaderSize, '\0');
  EXPECT_EQ(sw.OffloadSize(), 0u);  // no port yet
  Port& a = Open("vnet");
  // In: the header comes off; a frame that would need the switch to finish
  // its checksum or cut it is dropped, so the plain one behind it is the
  // first the gateway gets.
  a.Send(std::string("\x01\x00", 2) + std::string(8, '\0') + Frame(kGatewayMAC, Mac(1), 0x0800, "open sum"));
  a.Send(std::string("\x00\x01", 2) + std::string(8, '\0') + Frame(kGatewayMAC, Mac(1), 0x0800, "to cut"));
  a.Send(plain + Frame(kGatewayMAC, Mac(1), 0x0800, "whole"));
  auto got = gateway.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "whole");
  // The unicast frames below need Mac(1) in the table, or they would be dropped as unknown.
  ASSERT_TRUE(WaitCAM(1));
  EXPECT_EQ(sw.OffloadSize(), kMaxOffloadPacket);

  // Out: a plain frame gets a zeroed header, an offload frame one that
  // names its segments and its open checksum.
  std::string frame = Frame(Mac(1), kGatewayMAC, 0x0800, "reply");
  sw.DeliverNetworkPacket(0x0800, frame);
  EXPECT_EQ(a.Recv(), plain + frame);
  // Segments of 1448 bytes, 54 bytes of headers (14 Ethernet, 20 IPv4, 20 TCP), a checksum that
  // starts at byte 34, where TCP begins, and is stored 16 bytes after that.
  SegmentOffload offload{1448, 54, 34, 16};
  std::string big = Frame(Mac(1), kGatewayMAC, 0x0800, std::string(5000, 'b'));
  sw.DeliverOffloaded(big, offload);
  // The multi-byte fields are little-endian: 36 00 is 54, a8 05 is 0x05a8 or 1448, 22 00 is 34 and
  // 10 00 is 16. The frame follows uncut, leaving the segmenting to the receiver.
  EXPECT_EQ(a.Recv(), std::string("\x01\x01\x36\x00\xa8\x05\x22\x00\x10\x00", 10) + big);

  // A port without the header: no port takes offload frames any more, and
  // one sent to it anyway is dropped.
  Port& b = Open("bess", SOCK_SEQPACKET);
  Learn(b, Mac(2));
  EXPECT_EQ(sw.OffloadSize(), 0u);
  sw.DeliverOffloaded(Frame(Mac(2), kGatewayMAC, 0x0800, std::string(5000, 'b')), offload);
  std::string after = Frame(Mac(2), kGatewayMAC, 0x0800, "after");
  sw.DeliverNetworkPacket(0x0800, after);
  // The offload frame was delivered first, so reading this one first shows that the other was
  // dropped, not queued.
  EXPECT_EQ(b.Recv(), after);
  // Once it has gone, the header port alone takes them again.
  close(b.peer);
  b.peer = -1;
  // The switch notices the closed port on its own thread: waited for,
  // with a bound well past any machine's pace.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sw.OffloadSize() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sw.OffloadSize(), kMaxOffloadPacket);
}

TEST(Framing, PrefixesAnnounceTheFrameLength) {
  const Framing& qemu = FramingFor("qemu");
  EXPECT_TRUE(qemu.Stream());
  // Four bytes, big-endian: 0x05dc is 1500.
  EXPECT_EQ(qemu.Read("\x00\x00\x05\xdc"), 1500u);
  std::string p = qemu.Buf();
  EXPECT_EQ(p, std::string(4, '\0'));
  qemu.Write(p.data(), 1500);
  EXPECT_EQ(p, std::string("\x00\x00\x05\xdc", 4));
  // 2^32 would wrap to zero in four bytes and announce an empty frame. The length is capped at
  // 0x7fffffff instead.
  qemu.Write(p.data(), 4294967296ull);
  EXPECT_EQ(p, "\x7f\xff\xff\xff");

  // The empty name and an unknown one get the same framing as "hyperkit": two bytes,
  // little-endian, so 1500 is dc 05.
  for (std::string_view name : {"", "hyperkit", "other"}) {
    const Framing& hk = FramingFor(name);
    EXPECT_TRUE(hk.Stream());
    EXPECT_EQ(hk.Read("\xdc\x05"), 1500u);
    std::string q = hk.Buf();
    hk.Write(q.data(), 1500);
    EXPECT_EQ(q, "\xdc\x05");
    // 70000 does not fit in 16 bits and would wrap to 4464; it is capped at 65535.
    hk.Write(q.data(), 70000);
    EXPECT_EQ(q, "\xff\xff");
  }
  EXPECT_FALSE(FramingFor("bess").Stream());
  EXPECT_FALSE(FramingFor("vfkit").Stream());
}

TEST_F(SwitchTest, StreamFramingsCarryFramesWithTheirPrefix) {
  Port& q = Open("qemu", SOCK_STREAM);
  Port& h = Open("hyperkit", SOCK_STREAM);
  Learn(h, Mac(2));
  // 1486 bytes of payload and 14 of header make the 1500 that the prefix below announces.
  std::string frame = Frame(kBroadcastMAC, Mac(1), 0x0800, std::string(1486, 'p'));
  ASSERT_EQ(frame.size(), 1500u);
  q.Send(std::string("\x00\x00\x05\xdc", 4) + frame);
  auto g = gateway.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second.size(), 1486u);
  std::string got;
  // A stream keeps no frame borders, so one read may return only a part. The total is 1502 because
  // h gets a two-byte prefix where q sent one of four.
  while (got.size() < 1502) {
    auto part = h.Recv();
    ASSERT_TRUE(part);
    got += *part;
  }
  EXPECT_EQ(got, "\xdc\x05" + frame);
}

TEST_F(SwitchTest, AnOversizedStreamPrefixEndsOnlyThatConnection) {
  Port& good = Open("qemu", SOCK_STREAM);
  Port& bad = Open("qemu", SOCK_STREAM);
  // Announces a frame of 2147483647 bytes and sends none of it: the prefix alone is enough for the
  // switch to give up on the connection.
  bad.Send("\x7f\xff\xff\xff");
  for (int i = 0; i < 2000 && !bad.ended; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(bad.ended);
  EXPECT_TRUE(bad.result.message().ends_with(
      ", disconnecting: cannot read packet from socket: frame of 2147483647 bytes is too large"))
      << bad.result.message();
  // The other port must still be served after that, which shows that the error stays with the
  // connection that caused it.
  std::string frame = Frame(kGatewayMAC, Mac(1), 0x0800, "still here");
  std::string prefix(4, '\0');
  FramingFor("qemu").Write(prefix.data(), frame.size());
  good.Send(prefix + frame);
  auto g = gateway.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second, "still here");
}

TEST_F(SwitchTest, EndedPortLeavesTheMACTableAndIdsAreNotReused) {
  // A sequenced-packet pair: its reader sees the end when the peer closes.
  Port& a = Open("bess", SOCK_SEQPACKET);
  Port& b = Open("bess");
  a.Send(Frame(kGatewayMAC, Mac(1), 0x0800, ""));
  b.Send(Frame(kGatewayMAC, Mac(2), 0x0800, ""));
  ASSERT_TRUE(WaitCAM(2));
  // Looked up, not assumed: both ports register on their own threads, so either may have become 0
  // or 1.
  int b_id = sw.CAM()["52:55:55:00:00:02"];
  close(a.peer);
  a.peer = -1;
  // Once joined, the port has been taken out of the table, so the check below needs no waiting.
  a.thread.join();
  EXPECT_TRUE(a.result.message().ends_with("disconnecting: cannot read size from socket: EOF")) << a.result.message();
  EXPECT_EQ(sw.CAM(), (std::map<std::string, int>{{"52:55:55:00:00:02", b_id}}));
  Port& c = Open("bess");
  c.Send(Frame(kGatewayMAC, Mac(1), 0x0800, ""));
  ASSERT_TRUE(WaitCAM(2));
  // The third port gets 2 although the id of the closed one is free again.
  EXPECT_EQ(sw.CAM()["52:55:55:00:00:01"], 2);
}

TEST_F(SwitchTest, AReadFailureAfterTheContextEndedIsSuccess) {
  Port& a = Open("bess");
  a.Send(Frame(kGatewayMAC, Mac(1), 0x0800, ""));
  ASSERT_TRUE(gateway.Next());
  // Cancelling makes the pending read fail, but Accept reports success, since this end was asked
  // for. An Error that tests false means no error.
  ctx_cancel.second();
  a.thread.join();
  EXPECT_FALSE(a.result) << a.result.message();
  EXPECT_TRUE(sw.CAM().empty());
}

TEST_F(SwitchTest, AReadFailureWhileLiveIsReported) {
  Port& a = Open("qemu", SOCK_STREAM);
  // Half of the four-byte prefix, then the end of the stream. Ending inside a prefix is an
  // "unexpected EOF", while a port that ends between frames reports a plain "EOF".
  a.Send(std::string("\x00\x00", 2));
  // Closes only the writing side, so the peer descriptor stays open for the Port destructor to
  // close.
  shutdown(a.peer, SHUT_WR);
  a.thread.join();
  EXPECT_TRUE(a.result.message().starts_with("cannot receive packets from "));
  EXPECT_TRUE(a.result.message().ends_with(", disconnecting: cannot read size from socket: unexpected EOF"))
      << a.result.message();
}

// A connection whose writes fail with "no buffer space" a few times.
class CongestedConn : public web::Conn {
 public:
  explicit CongestedConn(int failures) : failures_(failures) {}
  // Blocks until Close, as a silent peer would, so the port stays registered for as long as the
  // test needs it.
  base::Result<size_t> Read(char*, size_t) override {
    closed_.wait();
    return base::Fail(base::ErrClosed());
  }
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is known, so failed attempts are part of the list as well.
    attempts.push_back(std::chrono::steady_clock::now());
    if (failures_ > 0) {
      failures_--;
      return base::Fail(base::SysErr("write", ENOBUFS));
    }
    written.emplace_back(data);
    return data.size();
  }
  // Gathers as a socket does: the parts are one write.
  base::Result<size_t> WriteV(std::span<const std::string_view> parts) override {
    std::string joined;
    for (std::string_view p : parts) joined += p;
    return Write(joined);
  }
  base::Error Close() override {
    closed_.notify();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

  // Public because the test takes it to read attempts and written while the switch may be writing.
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  std::vector<std::string> written;

 private:
  int failures_;
  base::Signal closed_;
};

TEST_F(SwitchTest, NoBufferSpaceIsRetriedEveryMillisecond) {
  auto conn = std::make_shared<CongestedConn>(5);
  std::thread t([&] { sw.Accept(ctx_cancel.first, conn, "qemu"); });
  std::string frame = Frame(kBroadcastMAC, kGatewayMAC, 0x0806, "arp");
  // Registration happens at once; wait for it through a flood that lands.
  for (int i = 0; i < 400; i++) {
    // Until Accept has registered the port this reaches nobody, hence the repeats. The loop ends
    // at the first frame that lands, which is why the counts below can be exact.
    sw.DeliverNetworkPacket(0x0806, frame);
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(conn->mu_);
    if (!conn->written.empty()) break;
  }
  {
    std::lock_guard lock(conn->mu_);
    ASSERT_EQ(conn->written.size(), 1u);
    // The prefix 0x11 is 17: 14 bytes of header and the three of "arp".
    EXPECT_EQ(conn->written[0], std::string("\x00\x00\x00\x11", 4) + frame);
    // Five failures and the one success.
    ASSERT_EQ(conn->attempts.size(), 6u);
    for (size_t i = 1; i < conn->attempts.size(); i++) {
      EXPECT_GE(conn->attempts[i] - conn->attempts[i - 1], 1ms);
    }
  }
  // 17 bytes: the frame counts once however often it was tried, and its prefix does not count.
  EXPECT_EQ(sw.Sent.load(), frame.size());
  ctx_cancel.second();
  t.join();
}

TEST_F(SwitchTest, AFailedWriteDisconnectsThePort) {
  Port& a = Open("bess");
  Port& b = Open("bess");
  Learn(a, Mac(1));
  Learn(b, Mac(2));
  int a_id = sw.CAM()["52:55:55:00:00:01"];
  // Writing to a datagram socket whose peer is gone fails, which ends b.
  close(b.peer);
  b.peer = -1;
  // The failed write happens while the switch handles a's input, yet it must end b and leave a
  // alone, as the next frame from a shows.
  a.Send(Frame(Mac(2), Mac(1), 0x0800, "nobody"));
  b.thread.join();
  EXPECT_TRUE(b.ended);
  a.Send(Frame(kGatewayMAC, Mac(1), 0x0800, "done"));
  auto g = gateway.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second, "done");
  EXPECT_EQ(sw.CAM(), (std::map<std::string, int>{{"52:55:55:00:00:01", a_id}}));
}

// A stream port whose writes the test counts.
class CountingConn : public web::WrappedConn {
 public:
  using web::WrappedConn::WrappedConn;
  base::Result<size_t> Write(std::string_view data) override {
    // Counted before the call goes on, so a test that has read the bytes from the far end also
    // sees the count.
    writes++;
    return inner().Write(data);
  }
  base::Result<size_t> WriteV(std::span<const std::string_view> parts) override {
    writes++;
    return inner().WriteV(parts);
  }
  std::atomic<int> writes{0};
};

// Frames of sizes from a few bytes to a full Ethernet frame, each telling
// its number.
std::vector<std::string> Numbered(const std::string& dst, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) {
    std::string payload = "#" + std::to_string(i) + ":";
    payload.resize(1 + (i * 379) % 1500, static_cast<char>('a' + i % 26));
    out.push_back(Frame(dst, kGatewayMAC, 0x0800, payload));
  }
  return out;
}

// The exact bytes a stream port must produce for these frames, whatever writes they were split
// into.
std::string Prefixed(const std::vector<std::string>& frames, const Framing& framing) {
  std::string out;
  for (const std::string& f : frames) {
    std::string prefix = framing.Buf();
    framing.Write(prefix.data(), f.size());
    out += prefix + f;
  }
  return out;
}

// Reads exactly n bytes from fd, or what came before the wait ran out.
std::string ReadBytes(int fd, size_t n, std::chrono::milliseconds wait = 5000ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + wait;
  while (out.size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Does not wait, so a false result only says that nothing has arrived so far.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

class StreamBatchTest : public SwitchTest {
 protected:
  // A "qemu" port whose writes are counted, with mac learned behind it: on
  // the socket connection a QEMU that connected gets.
  Port& OpenCounted(const std::string& mac, int sndbuf = 0) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Set before the port carries any traffic; 0 keeps the system's default size.
    if (sndbuf) EXPECT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    auto counting = std::make_shared<CountingConn>(
        std::make_unique<web::SocketConn>(std::make_shared<web::Socket>(fds[0]), ""));
    // A plain pointer to the connection the port's thread holds: use it only while that port is
    // running. A second call would point it at the newer port.
    counted = counting.get();
    auto& port = *ports.emplace_back(std::make_unique<Port>());
    port.peer = fds[1];
    port.protocol = "qemu";
    Port* p = &port;
    port.thread = std::thread([this, p, counting] {
      p->result = sw.Accept(ctx_cancel.first, counting, "qemu");
      p->ended = true;
    });
    Learn(port, mac);
    return port;
  }
  CountingConn* counted = nullptr;
};

TEST_F(StreamBatchTest, FramesOfABatchGoOutWholeAndInOrderInOneWrite) {
  Port& a = OpenCounted(Mac(1));
  const Framing& framing = FramingFor("qemu");
  std::vector<std::string> frames = Numbered(Mac(1), 40);
  int before = counted->writes.load();
  sw.BeginBatch();
  sw.BeginBatch();  // batches nest: only the outer end writes
  for (size_t i = 0; i < frames.size(); i++) {
    // Alternates the two ways to hand over a frame, to show that they share one queue and keep
    // their common order.
    if (i % 2) {
      sw.DeliverNetworkPacket(0x0800, frames[i]);
    } else {
      std::string owned = frames[i];
      sw.DeliverOwned(0x0800, std::move(owned));
    }
  }
  sw.EndBatch();
  // The inner EndBatch has just run, and still nothing may have left.
  EXPECT_FALSE(Readable(a.peer));
  EXPECT_EQ(counted->writes.load(), before);
  sw.EndBatch();
  std::string want = Prefixed(frames, framing);
  EXPECT_EQ(ReadBytes(a.peer, want.size()), want);
  EXPECT_EQ(counted->writes.load(), before + 1);
  // The four-byte prefix of each of the 40 frames is not counted, so this is 160 less than the
  // bytes on the stream.
  EXPECT_EQ(sw.Sent.load(), Prefixed(frames, framing).size() - 4 * frames.size());

  // Outside a batch each frame goes at once.
  sw.DeliverNetworkPacket(0x0800, frames[3]);
  EXPECT_EQ(ReadBytes(a.peer, frames[3].size() + 4), Prefixed({frames[3]}, framing));
  EXPECT_EQ(counted->writes.load(), before + 2);
}

TEST_F(StreamBatchTest, ABatchWritesWhenManyFramesWaitAndAnotherThreadIsNotHeldUp) {
  Port& a = OpenCounted(Mac(1));
  const Framing& framing = FramingFor("qemu");
  // Five more than a batch holds: reaching the bound forces a write inside the batch and leaves
  // five frames waiting.
  std::vector<std::string> frames = Numbered(Mac(1), kMaxBatchFrames + 5);
  int before = counted->writes.load();
  sw.BeginBatch();
  for (const std::string& f : frames) sw.DeliverNetworkPacket(0x0800, f);
  // The bound wrote the first ones; the rest wait.
  std::string first = Prefixed({frames.begin(), frames.begin() + kMaxBatchFrames}, framing);
  EXPECT_EQ(ReadBytes(a.peer, first.size()), first);
  EXPECT_EQ(counted->writes.load(), before + 1);
  // A frame from a thread without a batch goes out at once, behind the
  // ones waiting: the order on the port is the order of delivery.
  std::string other = Frame(Mac(1), kGatewayMAC, 0x0800, "other thread");
  // Joined at once, so the frame has been delivered before the checks. The batch belongs to the
  // thread that began it and does not hold this one back.
  std::thread([&] { sw.DeliverNetworkPacket(0x0800, other); }).join();
  std::vector<std::string> rest(frames.begin() + kMaxBatchFrames, frames.end());
  rest.push_back(other);
  std::string want = Prefixed(rest, framing);
  EXPECT_EQ(ReadBytes(a.peer, want.size()), want);
  sw.EndBatch();  // nothing left to write
  // The second write carried the five waiting frames together with the other thread's frame.
  EXPECT_EQ(counted->writes.load(), before + 2);
  EXPECT_FALSE(Readable(a.peer));
}

TEST_F(StreamBatchTest, AWriteThatTheSocketTakesInPiecesGoesOnWhereItStopped) {
  // A small send buffer: the batch's one write goes out in many pieces as
  // the far end reads.
  Port& a = OpenCounted(Mac(1), 4096);
  const Framing& framing = FramingFor("qemu");
  // One frame below the count bound, and the assertion below keeps it under the byte bound too, so
  // everything goes out when the batch ends.
  std::vector<std::string> frames = Numbered(Mac(1), kMaxBatchFrames - 1);
  std::string want = Prefixed(frames, framing);
  ASSERT_LT(want.size(), kMaxBatchBytes);
  // On a thread of its own, because the write that ends the batch cannot finish until this thread
  // has read most of it.
  std::thread sender([&] {
    BatchScope batch(&sw);
    for (const std::string& f : frames) sw.DeliverNetworkPacket(0x0800, f);
  });
  std::string got;
  while (got.size() < want.size()) {
    std::string part = ReadBytes(a.peer, std::min<size_t>(1000, want.size() - got.size()));
    if (part.empty()) break;
    got += part;
  }
  sender.join();
  EXPECT_EQ(got, want);
}

TEST_F(SwitchTest, FramesThatCameInOneBurstReachTheGatewayWholeAndInOrder) {
  Port& a = Open("qemu", SOCK_STREAM);
  const Framing& framing = FramingFor("qemu");
  std::vector<std::string> frames;
  for (size_t i = 0; i < 300; i++) {
    std::string f = Numbered(kGatewayMAC, i + 1).back();
    // Numbered uses the gateway as the source; bytes 6 to 11 are replaced so that the frames come
    // from the machine behind a.
    f.replace(6, 6, Mac(1));
    frames.push_back(f);
  }
  // And one of the largest size, which spans reads.
  frames.push_back(Frame(kGatewayMAC, Mac(1), 0x0800, std::string(kMaxFrameSize - kEthernetHeaderSize, 'L')));
  std::string burst = Prefixed(frames, framing);
  // The last frame's prefix comes in two pieces, a moment apart.
  std::string last = Prefixed({Frame(kGatewayMAC, Mac(1), 0x0800, "last")}, framing);
  std::thread writer([&] {
    size_t at = 0;
    while (at < burst.size()) {
      // The socket may take only a part of the burst, so the loop goes on from where the write
      // stopped.
      ssize_t n = write(a.peer, burst.data() + at, burst.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    (void)!write(a.peer, last.data(), 2);
    (void)!write(a.peer, last.data() + 2, last.size() - 2);
  });
  for (const std::string& f : frames) {
    auto got = gateway.Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->second, f.substr(kEthernetHeaderSize));
  }
  auto got = gateway.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "last");
  writer.join();
}

TEST_F(SwitchTest, FramesForwardedFromOneReadLeaveTheOtherStreamPortInOneWrite) {
  Port& a = Open("qemu", SOCK_STREAM);
  Learn(a, Mac(1));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto fd = web::NewFdConn(fds[0], fds[0]);
  ASSERT_TRUE(fd);
  auto counting = std::make_shared<CountingConn>(std::move(*fd));
  auto& b = *ports.emplace_back(std::make_unique<Port>());
  b.peer = fds[1];
  b.protocol = "qemu";
  Port* bp = &b;
  // This thread does not set ended, so only a join tells that the port is done.
  b.thread = std::thread([this, bp, counting] { bp->result = sw.Accept(ctx_cancel.first, counting, "qemu"); });
  Learn(b, Mac(2));
  const Framing& framing = FramingFor("qemu");
  std::vector<std::string> frames;
  for (int i = 0; i < 10; i++) frames.push_back(Frame(Mac(2), Mac(1), 0x0800, "to b " + std::to_string(i)));
  int before = counting->writes.load();
  a.Send(Prefixed(frames, framing));  // one write: one read of the switch
  std::string want = Prefixed(frames, framing);
  EXPECT_EQ(ReadBytes(b.peer, want.size()), want);
  // Nobody calls BeginBatch here: the switch itself batches what it forwards from one read, so ten
  // frames cost one write.
  EXPECT_EQ(counting->writes.load(), before + 1);
}

class RecordingSwitch : public NetworkSwitch {
 public:
  // Copies the frame, because the view need not outlive the call.
  void DeliverNetworkPacket(uint16_t, std::string_view frame) override { frames.emplace_back(frame); }
  std::vector<std::string> frames;
};

// An IPv4-over-Ethernet ARP packet of 28 bytes. sender_ip is four raw bytes, not text, and op is 1
// for a request and 2 for a reply.
std::string ARP(uint16_t op, std::string sender_ip) {
  std::string p("\x00\x01\x08\x00\x06\x04", 6);
  p += static_cast<char>(op >> 8);
  p += static_cast<char>(op & 0xff);
  p += kGatewayMAC + sender_ip + Mac(1) + std::string("\xc0\xa8\x05\x0f", 4);
  return p;
}

TEST(LinkEndpoint, RepliesToARPOnlyAboutItsOwnAddresses) {
  auto ep = LinkEndpoint::New(false, 1500, "5a:94:ef:e4:0c:dd", "192.168.5.2", {"192.168.5.3"});
  ASSERT_TRUE(ep);
  RecordingSwitch rs;
  (*ep)->Connect(&rs);
  std::vector<OutgoingPacket> packets = {
      {Mac(1), "", 0x0806, ARP(2, std::string("\xc0\xa8\x05\x02", 4))},
      {Mac(1), "", 0x0806, ARP(2, std::string("\xc0\xa8\x05\x03", 4))},
      {Mac(1), "", 0x0806, ARP(2, std::string("\xc0\xa8\x05\x63", 4))},  // 192.168.5.99
      {Mac(1), "", 0x0806, ARP(1, std::string("\xc0\xa8\x05\x63", 4))},  // a request goes out
      {Mac(1), Mac(5), 0x0800, "ip"},
  };
  // All five count as written although one reply is held back: to the caller, a filtered packet is
  // not a failure.
  EXPECT_EQ((*ep)->WritePackets(packets), 5u);
  ASSERT_EQ(rs.frames.size(), 4u);
  // The packet names no source, so the endpoint puts in its own address. The last packet brings
  // Mac(5) and keeps it.
  EXPECT_EQ(rs.frames[0], Mac(1) + kGatewayMAC + std::string("\x08\x06", 2) + packets[0].data);
  EXPECT_EQ(rs.frames[1].substr(14), packets[1].data);
  EXPECT_EQ(rs.frames[2].substr(14), packets[3].data);
  EXPECT_EQ(rs.frames[3], Mac(1) + Mac(5) + std::string("\x08\x00", 2) + "ip");
}

TEST(LinkEndpoint, AFrameWithRoomGetsItsHeaderInPlaceAndTheSameFilter) {
  auto ep = LinkEndpoint::New(false, 1500, "5a:94:ef:e4:0c:dd", "192.168.5.2", {});
  ASSERT_TRUE(ep);
  RecordingSwitch rs;
  (*ep)->Connect(&rs);
  // Filled with question marks, so any header byte left unwritten would show in the recorded
  // frame.
  const std::string room(kEthernetHeaderSize, '?');
  std::string ip = room + "ip";
  EXPECT_FALSE((*ep)->WriteFrame(ip, Mac(1), 0x0800));
  // The gateway's own ARP reply goes, one about another address does not.
  std::string own = room + ARP(2, std::string("\xc0\xa8\x05\x02", 4));
  std::string foreign = room + ARP(2, std::string("\xc0\xa8\x05\x63", 4));
  EXPECT_FALSE((*ep)->WriteFrame(own, Mac(1), 0x0806));
  // Reports success as well, although nothing is sent: the filter drops quietly, while the
  // malformed calls below return errors.
  EXPECT_FALSE((*ep)->WriteFrame(foreign, Mac(1), 0x0806));
  // Neither a frame without the room nor a link address of another length
  // goes out.
  std::string short_frame = "ip";
  EXPECT_TRUE((*ep)->WriteFrame(short_frame, Mac(1), 0x0800));
  std::string bad = room + "ip";
  EXPECT_TRUE((*ep)->WriteFrame(bad, "\x52\x55\x55", 0x0800));
  ASSERT_EQ(rs.frames.size(), 2u);
  EXPECT_EQ(rs.frames[0], Mac(1) + kGatewayMAC + std::string("\x08\x00", 2) + "ip");
  EXPECT_EQ(rs.frames[1], Mac(1) + kGatewayMAC + std::string("\x08\x06", 2) + ARP(2, std::string("\xc0\xa8\x05\x02", 4)));
}

class RecordingDispatcher : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t protocol, std::string packet) override { got.emplace_back(protocol, packet); }
  std::vector<std::pair<uint16_t, std::string>> got;
};

TEST(LinkEndpoint, DescribesItselfAndDeliversToTheAttachedStack) {
  // Five bytes instead of six.
  EXPECT_EQ(LinkEndpoint::New(false, 1500, "5a:94:ef:e4:0c", "192.168.5.2", {}).error().message(),
            "address 5a:94:ef:e4:0c: invalid MAC address");
  auto ep = *LinkEndpoint::New(false, 1500, "5A-94-EF-E4-0C-DD", "192.168.5.2", {});
  EXPECT_EQ(ep->LinkAddress(), kGatewayMAC);
  EXPECT_EQ(ep->MTU(), 1500u);
  ep->SetMTU(9000);
  EXPECT_EQ(ep->MTU(), 9000u);
  EXPECT_EQ(ep->MaxHeaderLength(), 14u);
  EXPECT_EQ(ep->ARPHardwareType(), 1);
  EXPECT_TRUE(ep->Capabilities() & kCapabilityResolutionRequired);
  EXPECT_EQ(ep->IP(), "192.168.5.2");
  EXPECT_EQ(ep->WriteRawPacket({}).message(), "not supported");
  // With no dispatcher attached the packet is discarded, not kept for later; the single entry
  // checked at the end proves it.
  ep->DeliverNetworkPacket(0x0800, "dropped before attach");
  EXPECT_FALSE(ep->IsAttached());
  RecordingDispatcher d;
  ep->Attach(&d);
  EXPECT_TRUE(ep->IsAttached());
  ep->DeliverNetworkPacket(0x0800, "packet");
  ASSERT_EQ(d.got.size(), 1u);
  EXPECT_EQ(d.got[0], (std::pair<uint16_t, std::string>{0x0800, "packet"}));
}

TEST(ParseMAC, AcceptsTheCommonTextForms) {
  EXPECT_EQ(MACString(*ParseMAC("52:55:55:12:34:56")), "52:55:55:12:34:56");
  EXPECT_EQ(MACString(*ParseMAC("5A-94-EF-E4-0C-DE")), "5a:94:ef:e4:0c:de");
  EXPECT_EQ(MACString(*ParseMAC("5294.ef12.3456")), "52:94:ef:12:34:56");
  // Eight-byte addresses parse too, so a caller that needs an Ethernet address has to check for
  // six bytes itself.
  EXPECT_EQ(ParseMAC("00:11:22:33:44:55:66:77")->size(), 8u);
  // In turn: nothing at all, five bytes, a digit that is not hexadecimal, mixed separators, and a
  // last group one digit short.
  for (std::string_view bad : {"", "52:55:55:12:34", "52:55:55:12:34:5g", "52:55-55:12:34:56", "5255.5512.345"}) {
    EXPECT_FALSE(ParseMAC(bad)) << bad;
  }
}

TEST(NotificationSender, WritesEachMessageAsAJSONLine) {
  // The process id keeps test processes that run side by side out of each other's directory.
  std::string dir = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/n.sock";
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left free, so the path always ends in a zero; a longer
  // one would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening before the sender starts lets its connections succeed and wait in the backlog until
  // the accept loop below.
  ASSERT_EQ(listen(l, 4), 0);

  notification::NotificationSender sender(path);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread writer([&, ctx = ctx] { sender.Start(ctx); });
  Switch sw(false);
  FakeGateway gw;
  sw.Connect(&gw);
  sw.SetNotificationSender(&sender);
  int fds[2];
  // A sequenced-packet pair, so that closing fds[1] ends Accept without cancelling the context,
  // which the sender still needs.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::shared_ptr<web::Conn> conn(std::move(*web::NewFdConn(fds[0], fds[0])));
  std::thread port([&, ctx = ctx] { sw.Accept(ctx, conn, "bess"); });
  std::string f = Frame(kGatewayMAC, Mac(1), 0x0800, "");
  ASSERT_EQ(write(fds[1], f.data(), f.size()), ssize_t(f.size()));
  // The same frame again: the second line read below is already the closing message, so a known
  // MAC is not announced twice.
  ASSERT_EQ(write(fds[1], f.data(), f.size()), ssize_t(f.size()));
  ASSERT_TRUE(gw.Next());
  ASSERT_TRUE(gw.Next());
  close(fds[1]);
  port.join();

  std::vector<std::string> lines;
  for (int i = 0; i < 2; i++) {
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string line, buf(512, '\0');
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) line.append(buf.data(), n);
    close(c);
    lines.push_back(line);
  }
  EXPECT_EQ(lines[0], "{\"notification_type\":\"connection_established\",\"mac_address\":\"52:55:55:00:00:01\"}\n");
  EXPECT_EQ(lines[1], "{\"notification_type\":\"connection_closed\",\"mac_address\":\"52:55:55:00:00:01\"}\n");
  // Only after both lines are read: this ends Start, which the join below waits for.
  cancel();
  writer.join();
  close(l);
  std::filesystem::remove_all(dir);
}

TEST(NotificationSender, AFullQueueDropsWithAWarning) {
  std::vector<std::string> logged;
  base::log::SetSink([&](const base::log::Entry& e) { logged.push_back(e.message); });
  // Room for one message, and Start is never called, so nothing empties the queue: the first Send
  // fills it and the second is dropped with the one warning.
  notification::NotificationSender sender("", 1);
  sender.Send("connection_established", "a");
  sender.Send("connection_established", "b");
  // The sink refers to a local vector, so it has to go before the test returns.
  base::log::SetSink(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"unable to send notification"});
  // An empty MAC address is left out of the JSON altogether.
  EXPECT_EQ(notification::EncodeMessage({"connection_closed", ""}), "{\"notification_type\":\"connection_closed\"}\n");
}

}  // namespace
}  // namespace tolv::vm::network::tap
