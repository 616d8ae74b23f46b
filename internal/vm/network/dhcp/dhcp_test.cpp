#include "internal/vm/network/dhcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/vm/network/dhcp/dhcpv4.h"

namespace tolv::vm::network::dhcp {
namespace {

using namespace std::chrono_literals;

// The gateway's port 67 as the test sees it: datagrams the test queues are
// read by the server, and its answers are kept.
class FakePacketConn : public PacketConn {
 public:
  struct Datagram {
    std::string data;
    UDPAddr addr;
  };

  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return base::Fail(base::ErrClosed());
    Datagram d = std::move(in_.front());
    in_.pop_front();
    size_t len = std::min(n, d.data.size());
    std::copy_n(d.data.data(), len, buf);
    *from = d.addr;
    return len;
  }
  base::Error WriteTo(std::string_view data, const UDPAddr& to) override {
    std::lock_guard lock(mu_);
    out_.push_back({std::string(data), to});
    cv_.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  void Push(std::string data, UDPAddr from) {
    std::lock_guard lock(mu_);
    in_.push_back({std::move(data), std::move(from)});
    cv_.notify_all();
  }
  std::optional<Datagram> Reply(std::chrono::milliseconds wait = 2000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !out_.empty(); })) return std::nullopt;
    Datagram d = std::move(out_.front());
    out_.pop_front();
    return d;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> in_, out_;
  bool closed_ = false;
};

std::string MacBytes(uint8_t last) { return std::string("\x52\x55\x55\x12\x34", 5) + static_cast<char>(last); }

std::string Request(MessageType type, const std::string& mac, uint32_t xid = 0x12345678) {
  Message m;
  m.op = kBootRequest;
  m.xid = xid;
  m.flags = 0x8000;
  m.chaddr = mac + std::string(10, '\0');
  m.SetOption(kOptionDHCPMessageType, std::string(1, static_cast<char>(type)));
  m.SetOption(kOptionClientIdentifier, "\x01" + mac);
  return Encode(m);
}

const UDPAddr kNoAddress{netip::FromV4(0), 68};

class DHCPTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(Server&)>& prepare = {}) {
    pool.Reserve(*netip::ParseIP("192.168.5.2"), "5a:94:ef:e4:0c:dd");
    for (const auto& [ip, mac] : config.DHCPStaticLeases) pool.Reserve(*netip::ParseIP(ip), mac);
    auto owned = std::make_unique<FakePacketConn>();
    conn = owned.get();
    server = std::make_unique<Server>(config, std::move(owned), pool);
    if (prepare) prepare(*server);
    serving = std::thread([this] { serve_result = server->Serve(); });
  }
  void TearDown() override {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    base::log::SetSink(nullptr);
  }
  Message Exchange(MessageType type, const std::string& mac, UDPAddr from = kNoAddress) {
    conn->Push(Request(type, mac), from);
    auto reply = conn->Reply();
    EXPECT_TRUE(reply);
    if (!reply) return {};
    last_to = reply->addr;
    auto m = Decode(reply->data);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(Message{});
  }
  std::string Leases() {
    web::ResponseRecorder w;
    web::Request r;
    r.path = "/leases";
    server->Mux()(w, r);
    EXPECT_EQ(w.status(), 200);
    return w.body();
  }

  Configuration config{.MTU = 1500, .Subnet = "192.168.5.0/24", .GatewayIP = "192.168.5.2"};
  IPPool pool{*netip::ParsePrefix("192.168.5.0/24")};
  FakePacketConn* conn = nullptr;
  std::unique_ptr<Server> server;
  std::thread serving;
  base::Error serve_result;
  UDPAddr last_to;
};

TEST_F(DHCPTest, DiscoverGetsAnOfferWithTheNetworkSettings) {
  Start();
  Message offer = Exchange(MessageType::kDiscover, MacBytes(1));
  EXPECT_EQ(last_to.String(), "255.255.255.255:68");
  EXPECT_EQ(offer.op, kBootReply);
  EXPECT_EQ(offer.xid, 0x12345678u);
  EXPECT_EQ(offer.flags, 0x8000);
  EXPECT_EQ(offer.HardwareAddress(), MacBytes(1));
  EXPECT_EQ(offer.yiaddr.String(), "192.168.5.1");
  EXPECT_EQ(offer.Type(), MessageType::kOffer);
  std::vector<std::pair<uint8_t, std::string>> want = {
      {kOptionDHCPMessageType, "\x02"},
      {kOptionClientIdentifier, "\x01" + MacBytes(1)},
      {kOptionServerIdentifier, std::string("\xc0\xa8\x05\x02", 4)},
      {kOptionIPAddressLeaseTime, std::string("\x00\x00\x0e\x10", 4)},
      {kOptionSubnetMask, std::string("\xff\xff\xff\x00", 4)},
      {kOptionRouter, std::string("\xc0\xa8\x05\x02", 4)},
      {kOptionDomainNameServer, std::string("\xc0\xa8\x05\x02", 4)},
      {kOptionInterfaceMTU, std::string("\x05\xdc", 2)},
  };
  EXPECT_EQ(offer.options, want);

  // The request that follows is acknowledged with the same address, and a
  // client that has an address is answered there.
  Message ack = Exchange(MessageType::kRequest, MacBytes(1), {*netip::ParseIP("192.168.5.1"), 68});
  EXPECT_EQ(last_to.String(), "192.168.5.1:68");
  EXPECT_EQ(ack.Type(), MessageType::kAck);
  EXPECT_EQ(ack.yiaddr.String(), "192.168.5.1");
  EXPECT_EQ(Exchange(MessageType::kDiscover, MacBytes(1)).yiaddr.String(), "192.168.5.1");
  EXPECT_EQ(Exchange(MessageType::kDiscover, MacBytes(2)).yiaddr.String(), "192.168.5.3");
}

TEST_F(DHCPTest, StaticLeasesMatchOnlyInLowerCase) {
  config.DHCPStaticLeases = {{"192.168.5.15", "52:55:55:12:34:56"}, {"192.168.5.20", "52:55:55:12:34:AB"}};
  Start();
  EXPECT_EQ(Exchange(MessageType::kDiscover, MacBytes(0x56)).yiaddr.String(), "192.168.5.15");
  EXPECT_EQ(Exchange(MessageType::kDiscover, MacBytes(0xab)).yiaddr.String(), "192.168.5.1");
  EXPECT_EQ(Leases(),
            "{\"192.168.5.1\":\"52:55:55:12:34:ab\",\"192.168.5.15\":\"52:55:55:12:34:56\","
            "\"192.168.5.2\":\"5a:94:ef:e4:0c:dd\",\"192.168.5.20\":\"52:55:55:12:34:AB\"}\n");
}

TEST_F(DHCPTest, ReleaseAndOtherTypesGetNoAnswerAndKeepTheLease) {
  std::vector<base::log::Entry> logged;
  std::mutex mu;
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e);
  });
  Start();
  EXPECT_EQ(Exchange(MessageType::kDiscover, MacBytes(1)).yiaddr.String(), "192.168.5.1");
  conn->Push(Request(MessageType::kRelease, MacBytes(1)), {*netip::ParseIP("192.168.5.1"), 68});
  conn->Push(Request(MessageType::kInform, MacBytes(1)), {*netip::ParseIP("192.168.5.1"), 68});
  // Not a DHCP message at all: skipped.
  conn->Push("garbage", kNoAddress);
  EXPECT_EQ(conn->Reply(300ms), std::nullopt);
  EXPECT_EQ(Leases(), "{\"192.168.5.1\":\"52:55:55:12:34:01\",\"192.168.5.2\":\"5a:94:ef:e4:0c:dd\"}\n");
  base::log::SetLevel(base::log::Level::kInfo);
  std::lock_guard lock(mu);
  std::vector<std::pair<base::log::Level, std::string>> got;
  for (const auto& e : logged) got.emplace_back(e.level, e.message);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<base::log::Level, std::string>>{
                     {base::log::Level::kError, "dhcp: unhandled message type: INFORM"},
                     {base::log::Level::kDebug, "dhcp: unhandled message type: RELEASE"}}));
}

TEST_F(DHCPTest, AnMTUAbove65535IsLeftOutAndLogged) {
  std::vector<std::string> logged;
  std::mutex mu;
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e.message);
  });
  config.MTU = 70000;
  Start();
  Message offer = Exchange(MessageType::kDiscover, MacBytes(1));
  EXPECT_EQ(offer.Type(), MessageType::kOffer);
  EXPECT_EQ(offer.Option(kOptionInterfaceMTU), nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"dhcp: invalid MTU 70000"});
}

TEST_F(DHCPTest, SearchDomainsGoOutCompressedInTheirOrder) {
  config.DNSSearchDomains = {"eng.apple.com", "marketing.apple.com."};
  Start();
  Message offer = Exchange(MessageType::kDiscover, MacBytes(1));
  const std::string* search = offer.Option(kOptionDomainSearch);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(*search, std::string("\x03"
                                 "eng\x05"
                                 "apple\x03"
                                 "com\x00\x09"
                                 "marketing\xc0\x04",
                                 27));
}

TEST_F(DHCPTest, ABadSubnetSendsNothing) {
  std::vector<std::string> logged;
  std::mutex mu;
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e.message);
  });
  config.Subnet = "192.168.5.0/24x";
  Start();
  conn->Push(Request(MessageType::kDiscover, MacBytes(1)), kNoAddress);
  EXPECT_EQ(conn->Reply(300ms), std::nullopt);
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"dhcp: invalid subnet 192.168.5.0/24x"});
}

TEST_F(DHCPTest, ARequestWithoutAThreadIsStillAnsweredAndServingGoesOn) {
  // The first request's thread cannot be made, as std::thread fails when the
  // process may have no more.
  std::atomic<int> starts{0};
  Start([&](Server& s) {
    s.SetStart([&](base::TaskGroup& group, std::function<void()> task) -> base::Error {
      if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return group.Go(std::move(task));
    });
  });
  Message offer = Exchange(MessageType::kDiscover, MacBytes(1));
  EXPECT_EQ(offer.Type(), MessageType::kOffer);
  Message ack = Exchange(MessageType::kRequest, MacBytes(1));
  EXPECT_EQ(ack.Type(), MessageType::kAck);
  EXPECT_EQ(ack.yiaddr, offer.yiaddr);
  EXPECT_EQ(starts.load(), 2);
}

TEST(DHCPServe, ReturnsTheReadFailure) {
  Configuration config;
  IPPool pool(*netip::ParsePrefix("10.0.0.0/24"));
  auto owned = std::make_unique<FakePacketConn>();
  owned->Close();
  Server server(config, std::move(owned), pool);
  EXPECT_TRUE(base::Is(server.Serve(), base::ErrClosed()));
}

TEST(DHCPCodec, DecodesWhatItEncodesAndJoinsSplitOptions) {
  Message m;
  m.op = kBootReply;
  m.xid = 7;
  m.yiaddr = *netip::ParseIP("10.0.0.9");
  m.chaddr = MacBytes(3) + std::string(10, '\0');
  m.SetOption(kOptionDomainSearch, std::string(600, 'x'));
  m.SetOption(kOptionDHCPMessageType, "\x05");
  std::string wire = Encode(m);
  // The message type goes first, right behind the magic cookie.
  EXPECT_EQ(wire.substr(236, 7), std::string("\x63\x82\x53\x63\x35\x01\x05", 7));
  EXPECT_EQ(wire.substr(243, 2), std::string("\x77\xff", 2));
  auto back = Decode(wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->yiaddr.String(), "10.0.0.9");
  EXPECT_EQ(back->Type(), MessageType::kAck);
  ASSERT_NE(back->Option(kOptionDomainSearch), nullptr);
  EXPECT_EQ(*back->Option(kOptionDomainSearch), std::string(600, 'x'));
  EXPECT_EQ(MessageTypeName(static_cast<MessageType>(42)), "UNKNOWN(42)");
}

TEST(DHCPCodec, RefusesBrokenMessages) {
  std::string good = Encode(Message{});
  std::string bad_cookie = good;
  bad_cookie[236] = 0;
  std::string no_end = good.substr(0, 240);
  std::string overrun = good.substr(0, 240) + std::string("\x0c\x09" "ab", 4);
  std::string long_hw = good;
  long_hw[2] = 17;
  for (const std::string& bad : {std::string("short"), bad_cookie, no_end, overrun, long_hw}) {
    EXPECT_FALSE(Decode(bad));
  }
  EXPECT_TRUE(Decode(good));
}

TEST(DHCPCodec, DomainSearchEncodingRefusesBadLabels) {
  EXPECT_EQ(*EncodeDomainSearch({"a.b", "b", "c.a.b"}), std::string("\x01" "a\x01" "b\x00\xc0\x02\x01" "c\xc0\x00", 11));
  EXPECT_FALSE(EncodeDomainSearch({"a..b"}));
  EXPECT_FALSE(EncodeDomainSearch({std::string(64, 'a') + ".com"}));
}

}  // namespace
}  // namespace tolv::vm::network::dhcp
