/*
 * Tests the relay client from its text checks up to a full phone session. The two table tests need
 * no server; the others start a fake relay, which records the requests it saw and can be told how
 * to answer the next one. The session tests run ServeHost on a second thread, wait until the relay
 * shows the host as joined, and only then connect TestPhone as the client. Where a call must fail
 * early, the tests compare the count of recorded requests before and after.
 */
#include "internal/browser/phonerelay/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http2_client.h"
#include "tests/fixtures/fake_relay/fake_relay.h"

namespace tolv::browser::phonerelay {
namespace {

// 32 bytes give a valid 43-character capability; 31 and 33 bytes give 42 and 44 characters, for
// the cases that must fail.
std::string Cap(char fill, size_t n = 32) {
  return base::Base64Encode(std::string(n, fill), base::Base64Alphabet::RawURL);
}

TEST(RelayOrigin, Table) {
  // The refused entries cover different rules: a lone "/" is already a path, "?" and "#f" are
  // extra parts, "LOCALHOST" fails the case-sensitive comparison, and "127.1" is not a full
  // address literal.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://relay.example", true},
      {"https://relay.example:8443", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:9", true},
      {"http://127.5.6.7", true},
      {"http://[::1]:9", true},
      {"https://relay.example/", false},
      {"https://relay.example/v1", false},
      {"https://user@relay.example", false},
      {"https://relay.example?", false},
      {"https://relay.example?x=1", false},
      {"https://relay.example#f", false},
      {"http://relay.example", false},
      {"http://10.0.0.1", false},
      {"http://LOCALHOST:80", false},
      {"http://127.1", false},
      {"ws://localhost", false},
      {"ftp://relay.example", false},
      {"relay.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = RelayOrigin(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "relay must use an HTTPS origin or a local loopback HTTP origin");
    }
  }
}

TEST(RelayCapability, Table) {
  // Two cases have special reasons: the RawStd text has the right length and fails on its alphabet
  // alone, and the one ending in "B" has the right length and alphabet but is not canonical.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Cap('a'), true},
      {Cap('\xff'), true},  // '-' and '_' of the URL alphabet
      {Cap('a', 31), false},
      {Cap('a', 33), false},
      {base::Base64Encode(std::string(32, 'a'), base::Base64Alphabet::URL), false},  // 44, padded
      {base::Base64Encode(std::string(32, '\xff'), base::Base64Alphabet::RawStd), false},
      {Cap('a').substr(0, 42) + "B", false},  // spare bits set
      {"", false},
  };
  // The text is printed on failure, as it is the only name a case has.
  for (const auto& c : cases) EXPECT_EQ(ValidCapability(c.text), c.ok) << c.text;
}

// Every test gets a relay of its own, so recorded requests and rooms start empty.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    relay_ = std::move(*r);
  }
  std::unique_ptr<fakerelay::FakeRelay> relay_;
};

TEST_F(RelayTest, CreatesRoomsAndRefusesBadInvitations) {
  auto ctx = base::Context::Background();
  // 40 characters lie within the 32 to 4096 that CreateRoom accepts.
  std::string admin(40, 'k');
  auto inv = CreateRoom(ctx, relay_->url(), admin, "");
  ASSERT_TRUE(inv.has_value()) << inv.error().message();
  EXPECT_TRUE(ValidCapability(inv->id));
  EXPECT_GT(inv->expires, base::Clock::now() + std::chrono::seconds(100));
  auto seen = relay_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/rooms");
  EXPECT_EQ(seen[0].authorization, "Bearer " + admin);
  // With an empty body, RelayRequest leaves the content type out.
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[0].body, "");

  // The 302 case shows that redirects are not followed, and 404 is final here although it is
  // temporary when joining. "past" and "no client token" get through the status check and fail on
  // the invitation's contents; 5000 bytes exceed the 4096 limit.
  struct Case {
    std::string name;
    fakerelay::NextRoom next;
    std::string want;
    bool temporary;
  } cases[] = {
      {"500", {.status = 500}, "relay returned HTTP 500", true},
      {"404", {.status = 404}, "relay returned HTTP 404", false},
      {"429", {.status = 429}, "relay returned HTTP 429", true},
      {"302", {.status = 302}, "relay returned HTTP 302", false},
      {"past", {.expired = true}, "invalid relay invitation", false},
      {"no client token", {.no_client_token = true}, "invalid relay invitation", false},
      {"5000 bytes", {.oversized = true}, "payload exceeds limit", false},
  };
  for (const auto& c : cases) {
    // Set again for each case, since it describes only the next room.
    relay_->SetNext(c.next);
    auto r = CreateRoom(ctx, relay_->url(), "", "");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(IsTemporary(r.error()), c.temporary) << c.name;
  }

  size_t before = relay_->Seen().size();
  // One character too short, a blank inside an otherwise fitting length of 41, and one character
  // too long.
  for (std::string bad : {std::string(31, 'k'), std::string(20, 'k') + " " + std::string(20, 'k'),
                          std::string(4097, 'k')}) {
    EXPECT_EQ(CreateRoom(ctx, relay_->url(), bad, "").error().message(),
              "invalid relay administration token");
  }
  EXPECT_EQ(relay_->Seen().size(), before);  // nothing reached the relay

  // A relay that does not answer in time.
  relay_->SetNext({.delay = std::chrono::milliseconds(500)});
  // The relay waits 500 ms and the caller allows 100, so the caller's deadline ends the request
  // long before the client's own 10 seconds. It must still read as a temporary timeout and not as
  // the bare context error.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
  auto late = CreateRoom(short_ctx, relay_->url(), "", "");
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "relay request timed out");
  EXPECT_TRUE(IsTemporary(late.error()));

  // A loopback HTTP origin passes the origin check, so the failure comes from the connection
  // itself: nothing is expected to listen on port 1.
  auto refused = CreateRoom(ctx, "http://127.0.0.1:1", "", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "could not connect to relay");
  EXPECT_TRUE(IsTemporary(refused.error()));
}

// Drives the fake relay through its HTTP control paths instead of the C++ calls, as a program in
// another process would have to.
TEST_F(RelayTest, ProgramControlOverHTTP) {
  web::Client client;
  auto set = client.Post(base::Context::Background(), relay_->url() + "/_relay/next",
                         "application/json", "{\"status\":503}");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->status, 204);
  EXPECT_EQ(CreateRoom(base::Context::Background(), relay_->url(), "", "").error().message(),
            "relay returned HTTP 503");
  auto seen = client.Get(base::Context::Background(), relay_->url() + "/_relay/requests");
  ASSERT_TRUE(seen.has_value());
  auto body = web::ReadAll(seen->body.get());
  ASSERT_TRUE(body.has_value());
  // The list holds the room request alone; the control calls themselves are not recorded.
  EXPECT_EQ(*body,
            "[{\"method\":\"POST\",\"path\":\"/v1/rooms\",\"authorization\":\"\","
            "\"content_type\":\"\",\"body\":\"\"}]");
  // An unknown key is refused, so a misspelt setting cannot pass unnoticed.
  auto bad = client.Post(base::Context::Background(), relay_->url() + "/_relay/next",
                         "application/json", "{\"x\":1}");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
}

TEST_F(RelayTest, DiscoverableRoomCarriesTheLookupHash) {
  std::string lookup = Cap('L');
  auto inv = CreateDiscoverableRoom(base::Context::Background(), relay_->url(), "", lookup);
  ASSERT_TRUE(inv.has_value()) << inv.error().message();
  auto seen = relay_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The expected hash is taken over the 32 raw bytes; hashing the encoded token would give another
  // value.
  EXPECT_EQ(seen[0].body, "{\"lookup_hash\":\"" + crypto::Sha256Hex(std::string(32, 'L')) + "\"}");
  EXPECT_EQ(
      CreateDiscoverableRoom(base::Context::Background(), relay_->url(), "", "x").error().message(),
      "invalid saved connection token");
}

TEST_F(RelayTest, JoinRefusals) {
  auto ctx = base::Context::Background();
  // Well-formed but never created, so the request does reach the relay. Its 404 counts as
  // temporary because this is a join.
  auto unknown = Join(ctx, relay_->url(), Cap('r'), "host", Cap('t'));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "relay returned HTTP 404");
  EXPECT_TRUE(IsTemporary(unknown.error()));
  const size_t before = relay_->Seen().size();
  // Both ids are 44 characters long, one through padding and one through a 33rd byte.
  for (std::string id :
       {Cap('r') + "=", base::Base64Encode(std::string(33, 'r'), base::Base64Alphabet::RawURL)}) {
    EXPECT_EQ(Join(ctx, relay_->url(), id, "host", Cap('t')).error().message(),
              "invalid relay room credentials");
  }
  EXPECT_EQ(relay_->Seen().size(), before);  // refused before any connection
  auto inv = CreateRoom(ctx, relay_->url(), "", "");
  ASSERT_TRUE(inv.has_value());
  // The room exists and the token is valid in form, but it belongs to the client's role.
  EXPECT_EQ(Join(ctx, relay_->url(), inv->id, "host", inv->client_token).error().message(),
            "relay returned HTTP 401");
}

// A phone for ServeHost: joins as client, runs the link as TLS client and
// sends requests over HTTP/2.
struct TestPhone {
  phonetls::Identity identity;
  // Stays null until Connect succeeds.
  std::unique_ptr<web::Conn> link;

  base::Error Connect(const std::string& relay, const Invitation& inv,
                      const std::string& host_pin) {
    auto ws = Join(base::Context::Background(), relay, inv.id, "client", inv.client_token);
    if (!ws) return ws.error();
    // The host side waits for the phone's first message, so the phone must take the client part
    // and speak first; if both waited, the handshake would not start.
    phonetls::HandshakeOptions o;
    o.server = false;
    o.wait_first_message = false;
    auto l =
        phonetls::Handshake(base::Context::Background(), std::move(*ws), identity, host_pin, o);
    if (!l) return l.error();
    link = std::move(*l);
    return {};
  }
};

// Tests tell parties apart by the fill byte; different bytes stand for different keys.
phonetls::Identity KeyIdentity(uint8_t fill) {
  std::vector<uint8_t> key(64, fill);
  return std::move(*phonetls::IdentityFromKey(key));
}

TEST_F(RelayTest, ServeHostChecksTheAuthorityAndEndsWithTheContext) {
  auto host = KeyIdentity(1);
  TestPhone phone{KeyIdentity(2), nullptr};
  auto inv = CreateRoom(base::Context::Background(), relay_->url(), "", "");
  ASSERT_TRUE(inv.has_value());
  // Atomic because the gate runs on the serving side while the test reads the count from its own
  // thread.
  std::atomic<int> reached{0};
  web::HandlerFunc gate = [&](web::ResponseWriter& w, web::Request& r) {
    ++reached;
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"path\":\"" + r.path + "\"}");
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Locals are captured by reference, which holds because served is waited for before the test
  // ends; ctx is copied in explicitly.
  auto served = std::async(std::launch::async, [&, c = ctx] {
    return ServeHost(c, relay_->url(), inv->id, inv->host_token, host, phone.identity.pin, gate);
  });
  // The host joins first; the phone then finds the room.
  for (int i = 0; i < 200; ++i) {
    // Polls for up to 200 × 10 ms, about 2 seconds. If the host never joins, Connect below reports
    // the failure.
    auto rooms = relay_->Rooms();
    if (!rooms.empty() && rooms[0].host_joined) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  base::Error connected = phone.Connect(relay_->url(), *inv, host.pin);
  ASSERT_FALSE(connected) << connected.message();
  web::HTTP2Client client(*phone.link);
  // Both requests share one link and one path and differ only in the case of the authority, so the
  // second shows that the comparison is exact.
  auto replies = client.Do({{.path = "/api/mobile/x", .authority = std::string(kPseudoAuthority)},
                            {.path = "/api/mobile/x", .authority = "WORKBENCH.tolv.invalid"}});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  EXPECT_EQ((*replies)[0].status, 200);
  EXPECT_EQ((*replies)[0].body, "{\"path\":\"/api/mobile/x\"}");
  EXPECT_EQ((*replies)[1].status, 403);
  EXPECT_EQ((*replies)[1].body, "invalid mobile authority\n");
  // The count is 1 after two requests: the 403 was answered without calling the gate.
  EXPECT_EQ(reached.load(), 1);

  cancel();
  // The cancellation itself must come back, not a connection error caused by closing the link.
  EXPECT_TRUE(base::Is(served.get(), base::ErrCanceled()));
  client.WaitClosed();
  // The relay notices the closed connection a little later than ServeHost returns, so the test
  // polls here too.
  for (int i = 0; i < 200 && !relay_->Rooms()[0].host_left; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(relay_->Rooms()[0].host_left);
}

TEST_F(RelayTest, ServeHostRefusesAnotherPhone) {
  auto host = KeyIdentity(5);
  // ServeHost below expects the pin of key 6, while this phone holds key 7.
  TestPhone stranger{KeyIdentity(7), nullptr};
  auto inv = CreateRoom(base::Context::Background(), relay_->url(), "", "");
  ASSERT_TRUE(inv.has_value());
  // The context here never ends, so only the failed handshake can make ServeHost return.
  auto served = std::async(std::launch::async, [&] {
    return ServeHost(base::Context::Background(), relay_->url(), inv->id, inv->host_token, host,
                     KeyIdentity(6).pin, [](web::ResponseWriter&, web::Request&) {});
  });
  for (int i = 0; i < 200 && (relay_->Rooms().empty() || !relay_->Rooms()[0].host_joined); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)stranger.Connect(relay_->url(), *inv, host.pin);
  base::Error err = served.get();
  // The caller gets one general text for a wrong phone and a lost room alike, marked temporary so
  // that it may wait for the right phone again.
  EXPECT_EQ(err.message(), "room expired, disconnected, or peer authentication failed");
  EXPECT_TRUE(IsTemporary(err));
  // The missing gate is reported before any join, so it does not matter that this room has been
  // used.
  EXPECT_EQ(ServeHost(base::Context::Background(), relay_->url(), inv->id, inv->host_token, host,
                      KeyIdentity(6).pin, nullptr)
                .message(),
            "local workbench session required");
}

}  // namespace
}  // namespace tolv::browser::phonerelay
