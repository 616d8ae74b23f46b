/*
 * Tests the DNS handler, its zone API and the UDP and TCP serving loops. The handler tests share
 * one path: Query builds a wire message, Ask passes it to Handle as a UDP query, and the decoded
 * reply is checked. FakeResolver logs the look-ups it gets, so a test can also show that a name
 * was not passed upstream. The server tests run Serve and ServeTCP on threads over in-memory
 * connections, whose mutex and condition variable test and server share. There a test must call
 * Close before it joins, because the loops end on a read or accept error.
 */
#include "internal/vm/network/dns/server.h"

#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network::dns {
namespace {

using namespace std::chrono_literals;

// Upstream with fixed answers. Each look-up is noted before the fail flag is tested, so Calls
// lists failed look-ups too.
class FakeResolver : public UpstreamResolver {
 public:
  base::Result<std::vector<netip::IPAddr>> LookupIPAddr(const base::Context&, std::string_view name) override {
    Note("A", name);
    if (fail) return base::Fail("lookup failed");
    return ips;
  }
  base::Result<std::vector<std::string>> LookupNS(const base::Context&, std::string_view name) override {
    Note("NS", name);
    if (fail) return base::Fail("lookup failed");
    return std::vector<std::string>{"ns1.test.", "ns2.test."};
  }
  base::Result<std::string> LookupCNAME(const base::Context&, std::string_view name) override {
    Note("CNAME", name);
    if (fail) return base::Fail("lookup failed");
    return std::string("canonical.test.");
  }
  base::Result<std::vector<MX>> LookupMX(const base::Context&, std::string_view name) override {
    Note("MX", name);
    if (fail) return base::Fail("lookup failed");
    // Host first, then preference; MXData takes them the other way round.
    return std::vector<MX>{{"mx.test.", 10}};
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&, std::string_view name) override {
    Note("TXT", name);
    if (fail) return base::Fail("lookup failed");
    return texts;
  }
  base::Result<std::vector<SRV>> LookupSRV(const base::Context&, std::string_view name) override {
    Note("SRV", name);
    if (fail) return base::Fail("lookup failed");
    // Target, port, priority, weight. The record data puts priority and weight before the port,
    // which is why the test below expects SRVData(1, 2, 443, ...).
    return std::vector<SRV>{{"target.test.", 443, 1, 2}};
  }

  // Locked because the server's workers can look up names on several threads at once. An entry
  // reads like "A two.test.", with the name as the handler passed it, final dot included.
  void Note(std::string type, std::string_view name) {
    std::lock_guard lock(mu);
    calls.push_back(type + " " + std::string(name));
  }
  // Returns a copy made under the lock, so the caller can compare or sort it while look-ups go on.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  // This and the two fields below are read without the lock; a test changes them while no look-up
  // is running.
  std::vector<netip::IPAddr> ips = {*netip::ParseIP("10.0.0.1")};
  std::vector<std::string> texts = {"hello"};
  bool fail = false;
};

Record Plain(std::string name, std::string ip) { return Record{std::move(name), std::move(ip), nullptr, ""}; }
// The empty name keeps the record from matching by name, so the pattern alone decides. The
// pattern's text is stored beside the compiled form because the zone API lists it.
Record Pattern(std::string pattern, std::string ip) {
  return Record{"", std::move(ip), std::make_shared<RE2>(pattern), pattern};
}

// Builds a query with the fixed id 0x4242. A non-zero edns adds an OPT record, whose class field
// carries the UDP payload size the client accepts, as EDNS0 defines it; 0 leaves the record out.
std::string Query(std::string_view name, uint16_t type, uint16_t edns = 0) {
  auto q = dnswire::BuildQuery(0x4242, name, type);
  EXPECT_TRUE(q);
  if (!edns) return *q;
  auto m = *dnswire::Decode(*q);
  m.additionals.push_back(dnswire::Record{".", dnswire::kTypeOPT, edns, 0, ""});
  return *dnswire::Encode(m);
}

class DNSTest : public ::testing::Test {
 protected:
  // Handles one query as if it came over UDP. A missing or undecodable reply fails the test but
  // still returns an empty message, so the caller's later checks run without a crash. The wire
  // size is kept in last_size because decoding loses it.
  dnswire::Message Ask(std::string_view name, uint16_t type, size_t limit = 512, uint16_t edns = 0) {
    auto reply = handler.Handle(Query(name, type, edns), limit, true);
    EXPECT_TRUE(reply);
    last_size = reply ? reply->size() : 0;
    auto m = dnswire::Decode(reply.value_or(""));
    EXPECT_TRUE(m);
    return m.value_or(dnswire::Message{});
  }
  std::vector<std::string> A(std::string_view name) {
    return dnswire::AnswerAddresses(Ask(name, dnswire::kTypeA), dnswire::kTypeA);
  }
  web::ResponseRecorder Http(std::string method, std::string path, std::string body = "") {
    struct StringBody : web::Body {
      std::string s;
      size_t at = 0;
      base::Result<size_t> Read(char* buf, size_t n) override {
        // At the end of the text k becomes 0, which tells the reader that the body is finished.
        size_t k = std::min(n, s.size() - at);
        std::copy_n(s.data() + at, k, buf);
        at += k;
        return k;
      }
    } b;
    b.s = body;
    web::Request r;
    r.method = method;
    r.path = path;
    // The request holds a pointer to the local body, which lives until ServeHTTP has returned.
    r.body = &b;
    web::ResponseRecorder w;
    handler.ServeHTTP(w, r);
    return w;
  }

  // Must be declared before handler: members are initialised in order of declaration, and the
  // handler is built with this pointer.
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  Handler handler{{Zone{"example.internal.",
                        {Plain("host", "192.168.5.15"), Pattern("^web-[0-9]+$", "192.168.5.9")},
                        ""}},
                  resolver};
  size_t last_size = 0;
};

// Follows a zone name through the handler: a plain record, a pattern record, names that match
// neither, and a type the zone does not hold. The last check shows that none of these reached the
// resolver.
TEST_F(DNSTest, ZoneRecordsAnswerWithTTLZeroAndRecursionAvailable) {
  dnswire::Message m = Ask("host.example.internal.", dnswire::kTypeA);
  EXPECT_EQ(m.id, 0x4242);
  EXPECT_TRUE(m.response);
  EXPECT_TRUE(m.recursion_available);
  EXPECT_TRUE(m.recursion_desired);
  EXPECT_EQ(m.rcode, dnswire::kRcodeNoError);
  ASSERT_EQ(m.questions.size(), 1u);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].ttl, 0u);
  EXPECT_EQ(m.answers[0].klass, dnswire::kClassIN);
  EXPECT_EQ(dnswire::AnswerAddresses(m, dnswire::kTypeA), std::vector<std::string>{"192.168.5.15"});

  EXPECT_EQ(A("web-12.example.internal."), std::vector<std::string>{"192.168.5.9"});
  // The pattern wants digits after "web-", so "web-x" matches no record. With no default address
  // the zone itself answers that the name does not exist.
  EXPECT_EQ(Ask("web-x.example.internal.", dnswire::kTypeA).rcode, dnswire::kRcodeNXDomain);
  EXPECT_EQ(Ask("other.example.internal.", dnswire::kTypeA).rcode, dnswire::kRcodeNXDomain);
  // The zone leaves types other than A to the general path, which has no look-up for AAAA: the
  // name gets no error and no answers.
  dnswire::Message aaaa = Ask("host.example.internal.", dnswire::kTypeAAAA);
  EXPECT_EQ(aaaa.rcode, dnswire::kRcodeNoError);
  EXPECT_TRUE(aaaa.answers.empty());
  EXPECT_TRUE(resolver->Calls().empty());
}

TEST_F(DNSTest, ZoneMatchIsCaseSensitiveAndExcludesTheZoneItself) {
  // The zone's suffix is compared byte for byte: another spelling of the
  // zone is not the zone and goes to the resolver.
  EXPECT_EQ(A("host.EXAMPLE.internal."), std::vector<std::string>{"10.0.0.1"});
  // A zone matches names that end in a dot plus its own name. "example.internal." has no label in
  // front, so it does not end in ".example.internal." and goes upstream.
  EXPECT_EQ(A("example.internal."), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(resolver->Calls(), (std::vector<std::string>{"A host.EXAMPLE.internal.", "A example.internal."}));
  // Inside the zone, record names are compared byte for byte too.
  EXPECT_EQ(Ask("HOST.example.internal.", dnswire::kTypeA).rcode, dnswire::kRcodeNXDomain);
  EXPECT_EQ(resolver->Calls().size(), 2u);
}

TEST_F(DNSTest, DefaultAddressAnswersUnknownNames) {
  // Adding a zone under an existing name keeps its records and sets the default address, so "host"
  // still has its own address while "other" gets the default.
  handler.AddZone("example.internal.", {}, "192.168.5.2");
  EXPECT_EQ(A("other.example.internal."), std::vector<std::string>{"192.168.5.2"});
  EXPECT_EQ(A("host.example.internal."), std::vector<std::string>{"192.168.5.15"});
}

TEST_F(DNSTest, NamePolicyDeniesBeforeTheZones) {
  // The policy sees the name without its final dot, so it compares against
  // "host.example.internal". The name is refused although the zone has a record for it.
  handler.SetPolicy([](std::string_view name) { return name != "host.example.internal"; }, nullptr);
  EXPECT_EQ(Ask("host.example.internal.", dnswire::kTypeA).rcode, dnswire::kRcodeNXDomain);
  EXPECT_EQ(A("web-1.example.internal."), std::vector<std::string>{"192.168.5.9"});
}

TEST_F(DNSTest, ResolverAnswersKeepIPv4AndTellTheAnsweredHook) {
  resolver->ips = {*netip::ParseIP("10.0.0.1"), *netip::ParseIP("2001:db8::1"), *netip::ParseIP("::ffff:10.0.0.2", false)};
  std::vector<std::pair<std::string, std::vector<std::string>>> told;
  handler.SetPolicy(nullptr, [&](std::string_view name, const std::vector<netip::IPAddr>& ips) {
    std::vector<std::string> texts;
    for (const auto& ip : ips) texts.push_back(ip.String());
    told.emplace_back(std::string(name), texts);
  });
  EXPECT_EQ(A("two.test."), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "two.test");
  EXPECT_EQ(told[0].second, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(DNSTest, OtherTypesGoToTheResolverAndItsFailureIsNXDomain) {
  dnswire::Message ns = Ask("x.test.", dnswire::kTypeNS);
  ASSERT_EQ(ns.answers.size(), 2u);
  // The data is compared in wire form, as length-prefixed labels, not as text.
  EXPECT_EQ(ns.answers[0].data, *dnswire::NameData("ns1.test."));
  EXPECT_EQ(ns.answers[0].name, "x.test.");
  EXPECT_EQ(Ask("x.test.", dnswire::kTypeCNAME).answers.at(0).data, *dnswire::NameData("canonical.test."));
  EXPECT_EQ(Ask("x.test.", dnswire::kTypeMX).answers.at(0).data, *dnswire::MXData(10, "mx.test."));
  EXPECT_EQ(Ask("x.test.", dnswire::kTypeSRV).answers.at(0).data, *dnswire::SRVData(1, 2, 443, "target.test."));
  // A type the zones would take goes to the resolver too.
  EXPECT_EQ(Ask("host.example.internal.", dnswire::kTypeMX).answers.size(), 1u);
  // Type 99 has no case in the handler, so the reply is an empty success and not a failure.
  dnswire::Message other = Ask("x.test.", 99);
  EXPECT_EQ(other.rcode, dnswire::kRcodeNoError);
  EXPECT_TRUE(other.answers.empty());
  // From here each look-up fails, and the handler must turn that into the same code for each type
  // that it passes on.
  resolver->fail = true;
  for (uint16_t t : {dnswire::kTypeA, dnswire::kTypeNS, dnswire::kTypeCNAME, dnswire::kTypeMX, dnswire::kTypeTXT,
                     dnswire::kTypeSRV}) {
    EXPECT_EQ(Ask("x.test.", t).rcode, dnswire::kRcodeNXDomain) << t;
  }
}

TEST_F(DNSTest, LongTextsAreSplitIntoCharacterStrings) {
  resolver->texts = {std::string(300, 't')};
  dnswire::Message m = Ask("txt.test.", dnswire::kTypeTXT);
  ASSERT_EQ(m.answers.size(), 1u);
  // A character string holds at most 255 bytes behind a one-byte length. 300 bytes become 255
  // (0xff) and 45 (0x2d).
  EXPECT_EQ(m.answers[0].data, std::string(1, '\xff') + std::string(255, 't') + std::string(1, '\x2d') + std::string(45, 't'));
  // Empty text still gives one empty string, and 510 bytes give exactly two full ones with no
  // empty string after them.
  EXPECT_EQ(SplitTxt(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitTxt(std::string(510, 'a')).size(), 2u);
}

TEST_F(DNSTest, UDPRepliesAreTruncatedTo512OrTheEDNS0Size) {
  for (int i = 0; i < 100; i++) resolver->ips.push_back(netip::FromV4(0x0a000100 + i));
  dnswire::Message small = Ask("many.test.", dnswire::kTypeA);
  EXPECT_TRUE(small.truncated);
  EXPECT_LE(last_size, 512u);
  // The lower bound shows that truncation keeps as many answers as fit instead of dropping them
  // all.
  EXPECT_GT(last_size, 480u);
  // The limit passed in is still 512; the larger size comes from the query's OPT record.
  dnswire::Message larger = Ask("many.test.", dnswire::kTypeA, 512, 1232);
  EXPECT_TRUE(larger.truncated);
  EXPECT_LE(last_size, 1232u);
  EXPECT_GT(last_size, 1200u);
  // Over TCP the limit is the largest length that two bytes can state, so the full set arrives
  // without the truncated flag.
  auto tcp = handler.Handle(Query("many.test.", dnswire::kTypeA), 65535, false);
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(dnswire::Decode(*tcp)->truncated);
  EXPECT_EQ(dnswire::Decode(*tcp)->answers.size(), 101u);
}

TEST_F(DNSTest, ExchangeHookAnswersEverythingOrFailsTheServer) {
  std::vector<std::string> warned;
  // The sink writes to a local vector, so it is removed again below before the test ends.
  base::log::SetSink([&](const base::log::Entry& e) { warned.push_back(e.message + " " + e.fields.at(0).value); });
  handler.SetExchange([](const base::Context&, std::string_view) -> base::Result<std::string> {
    return base::Fail("upstream down");
  });
  // The name is in a zone, yet the reply is a server failure: with an exchange hook set, zones and
  // resolver are not consulted, not even as a fallback.
  EXPECT_EQ(Ask("host.example.internal.", dnswire::kTypeA).rcode, dnswire::kRcodeServerFailure);
  base::log::SetSink(nullptr);
  EXPECT_EQ(warned, std::vector<std::string>{"DNS exchange failed upstream down"});

  // An empty answer counts as a failure as well, though the hook reported no error.
  handler.SetExchange([](const base::Context&, std::string_view) -> base::Result<std::string> { return std::string(); });
  EXPECT_EQ(Ask("x.test.", dnswire::kTypeA).rcode, dnswire::kRcodeServerFailure);

  dnswire::Message canned;
  // The id differs from the query's 0x4242. The reply must equal these bytes exactly, which shows
  // that an answer within the limit is passed on without being rewritten.
  canned.id = 7;
  canned.response = true;
  std::string wire = *dnswire::Encode(canned);
  handler.SetExchange([&](const base::Context&, std::string_view) -> base::Result<std::string> { return wire; });
  EXPECT_EQ(handler.Handle(Query("x.test.", dnswire::kTypeA), 512, true), wire);
  EXPECT_TRUE(resolver->Calls().empty());
}

TEST_F(DNSTest, ZoneAPIAddsAndListsZones) {
  EXPECT_EQ(Http("GET", "/all").body(),
            "[{\"Name\":\"example.internal.\",\"Records\":[{\"Name\":\"host\",\"IP\":\"192.168.5.15\"},"
            "{\"Name\":\"\",\"IP\":\"192.168.5.9\",\"Regexp\":\"^web-[0-9]+$\"}],\"DefaultIP\":\"\"}]\n");
  // Keys match whatever their case, and the unknown "extra" is ignored.
  auto added = Http("POST", "/add",
                    R"({"name":"example.internal.","records":[{"NAME":"host","ip":"192.168.5.77","extra":1}]})");
  EXPECT_EQ(added.status(), 200);
  EXPECT_EQ(added.body(), "");
  // The zone already had a "host" record. New records go in front of old ones and the first match
  // wins, so the new address answers while the listing below still shows both.
  EXPECT_EQ(A("host.example.internal."), std::vector<std::string>{"192.168.5.77"});
  auto other = Http("POST", "/add", R"({"Name":"vuvu.internal.","DefaultIP":"192.168.5.2"})");
  EXPECT_EQ(other.status(), 200);
  std::string all = Http("GET", "/all").body();
  EXPECT_EQ(all,
            "[{\"Name\":\"example.internal.\",\"Records\":[{\"Name\":\"host\",\"IP\":\"192.168.5.77\"},"
            "{\"Name\":\"host\",\"IP\":\"192.168.5.15\"},{\"Name\":\"\",\"IP\":\"192.168.5.9\",\"Regexp\":\"^web-[0-9]+$\"}],"
            "\"DefaultIP\":\"\"},{\"Name\":\"vuvu.internal.\",\"Records\":null,\"DefaultIP\":\"192.168.5.2\"}]\n");

  struct Bad {
    std::string method, body, text;
  };
  // An empty text means that the error's wording, which comes from the regexp or JSON library, is
  // not compared.
  for (const Bad& bad : std::vector<Bad>{
           {"GET", "", "post only\n"},
           {"POST", R"({"Name":"z.","Records":[{"Name":"a","IP":"300.1.1.1"}]})", "invalid IP address: 300.1.1.1\n"},
           {"POST", R"({"Name":"z.","Records":[{"Name":"a","Regexp":"("}]})", ""},
           {"POST", "{", ""},
       }) {
    auto w = Http(bad.method, "/add", bad.body);
    EXPECT_EQ(w.status(), 400) << bad.body;
    if (!bad.text.empty()) EXPECT_EQ(w.body(), bad.text);
  }
  // The listing is unchanged: a request with one bad record adds nothing, not even the zone's
  // name.
  EXPECT_EQ(Http("GET", "/all").body(), all);
  EXPECT_EQ(Http("GET", "/nothing").status(), 404);
}

TEST(DNSZones, AnEmptyListIsNull) {
  Handler h({}, std::make_shared<FakeResolver>());
  web::Request r;
  r.path = "/all";
  web::ResponseRecorder w;
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.body(), "null\n");
}

// Port 53 over UDP as the test sees it.
class FakePacketConn : public PacketConn {
 public:
  // Blocks until a datagram is queued or the connection is closed. Queued datagrams are still
  // handed out after Close, and the error comes once the queue is empty. A datagram longer than
  // the buffer is cut.
  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !in.empty(); });
    if (in.empty()) return base::Fail(base::ErrClosed());
    std::string d = std::move(in.front());
    in.pop_front();
    std::copy_n(d.data(), std::min(n, d.size()), buf);
    *from = UDPAddr{*netip::ParseIP("192.168.5.15"), 5353};
    return std::min(n, d.size());
  }
  base::Error WriteTo(std::string_view data, const UDPAddr& to) override {
    std::lock_guard lock(mu);
    out.emplace_back(std::string(data), to.String());
    // Server and test wait on the same condition variable, one for input and the other for
    // replies, so notify_all is needed to be sure the right one wakes.
    cv.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  std::vector<std::pair<std::string, std::string>> out;
  bool closed = false;
};

// TCP port 53: each Accept hands over one end of a socket pair.
class PairListener : public StreamListener {
 public:
  // Like ReadFrom, hands out what is pending before it reports the close.
  base::Result<std::unique_ptr<web::Conn>> Accept() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !pending.empty(); });
    if (pending.empty()) return base::Fail(base::ErrClosed());
    int fd = pending.front();
    pending.pop_front();
    // A socket carries both directions, so the same descriptor serves for reading and writing.
    return web::NewFdConn(fd, fd);
  }
  base::Error Close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  // Queues one end for Accept and returns the other, which the caller must close.
  int Dial() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::lock_guard lock(mu);
    pending.push_back(fds[0]);
    cv.notify_all();
    return fds[1];
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> pending;
  bool closed = false;
};

TEST(DNSServer, AnswersOverUDPAndTCP) {
  auto udp = std::make_unique<FakePacketConn>();
  auto tcp = std::make_unique<PairListener>();
  // The server takes ownership below; these pointers stay usable for as long as it lives.
  FakePacketConn* u = udp.get();
  PairListener* t = tcp.get();
  Server server(std::move(udp), std::move(tcp), {Zone{"vuvu.internal.", {Plain("host", "192.168.5.2")}, ""}},
                std::make_shared<FakeResolver>());
  base::Error udp_result, tcp_result;
  std::thread su([&] { udp_result = server.Serve(); });
  std::thread st([&] { tcp_result = server.ServeTCP(); });

  {
    std::lock_guard lock(u->mu);
    u->in.push_back(Query("host.vuvu.internal.", dnswire::kTypeA));
    // Seven bytes are shorter than the 12-byte DNS header, so this does not decode and gets no
    // reply. The loop must carry on after it.
    u->in.push_back("not dns");
    u->cv.notify_all();
  }
  {
    std::unique_lock lock(u->mu);
    ASSERT_TRUE(u->cv.wait_for(lock, 2s, [&] { return !u->out.empty(); }));
    EXPECT_EQ(u->out[0].second, "192.168.5.15:5353");
    EXPECT_EQ(dnswire::AnswerAddresses(*dnswire::Decode(u->out[0].first), dnswire::kTypeA),
              std::vector<std::string>{"192.168.5.2"});
  }

  int c = t->Dial();
  // Two queries on one connection, each behind its length.
  std::string q = Query("host.vuvu.internal.", dnswire::kTypeA);
  std::string framed = std::string(1, static_cast<char>(q.size() >> 8)) + static_cast<char>(q.size() & 0xff) + q;
  // Both queries go out in one write, so the server has to separate them by their length prefixes
  // and not by how the bytes arrive.
  framed += framed;
  ASSERT_EQ(write(c, framed.data(), framed.size()), ssize_t(framed.size()));
  for (int i = 0; i < 2; i++) {
    char len[2];
    ASSERT_EQ(read(c, len, 2), 2);
    size_t n = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
    std::string reply(n, '\0');
    size_t got = 0;
    // A stream may return fewer bytes than asked for, so reading goes on until the stated length
    // is complete.
    while (got < n) {
      ssize_t k = read(c, reply.data() + got, n - got);
      ASSERT_GT(k, 0);
      got += static_cast<size_t>(k);
    }
    EXPECT_EQ(dnswire::AnswerAddresses(*dnswire::Decode(reply), dnswire::kTypeA),
              std::vector<std::string>{"192.168.5.2"});
  }
  close(c);

  server.Close();
  su.join();
  st.join();
  // The results are written on the serving threads and may be read here because both have been
  // joined.
  EXPECT_TRUE(base::Is(udp_result, base::ErrClosed()));
  EXPECT_TRUE(base::Is(tcp_result, base::ErrClosed()));
}

// A resolver whose address look-ups wait until the test lets them go.
class GatedResolver : public FakeResolver {
 public:
  // The look-up is noted by the base class after the gate opens, so Calls does not show the ones
  // still waiting. waiting is announced on the same condition variable that the gate uses.
  base::Result<std::vector<netip::IPAddr>> LookupIPAddr(const base::Context& ctx, std::string_view name) override {
    std::unique_lock lock(gate_mu);
    waiting++;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    waiting--;
    lock.unlock();
    return FakeResolver::LookupIPAddr(ctx, name);
  }
  // Returns once exactly n look-ups are held. Call it while the gate is closed, since the count
  // falls again after Open.
  void WaitFor(int n) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return waiting == n; });
  }
  void Open() {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int waiting = 0;
  bool open = false;
};

// The replies over UDP so far, by the name each answers: rcode and the
// number of answers.
std::map<std::string, std::pair<int, size_t>> Replies(FakePacketConn& u) {
  // Reads u.out without locking, so the caller must hold u.mu. A later reply for a name replaces
  // the earlier one.
  std::map<std::string, std::pair<int, size_t>> out;
  for (const auto& [bytes, to] : u.out) {
    auto m = dnswire::Decode(bytes);
    if (!m || m->questions.empty()) continue;
    out[m->questions.front().name] = {m->rcode, m->answers.size()};
  }
  return out;
}

// Queues the query and returns at once; AwaitReply collects the answer.
void Ask(FakePacketConn& u, std::string_view name) {
  std::lock_guard lock(u.mu);
  u.in.push_back(Query(name, dnswire::kTypeA));
  u.cv.notify_all();
}

// Until the reply for name is there.
std::pair<int, size_t> AwaitReply(FakePacketConn& u, const std::string& name) {
  std::unique_lock lock(u.mu);
  // On a timeout the rcode is -1, which no real reply can have, so the caller's comparison fails
  // instead of hanging.
  if (!u.cv.wait_for(lock, 10s, [&] { return Replies(u).contains(name); })) return {-1, 0};
  return Replies(u)[name];
}

TEST(DNSServer, QueriesPastTheWorkerBoundGetServerFailureAndServingGoesOn) {
  auto udp = std::make_unique<FakePacketConn>();
  FakePacketConn* u = udp.get();
  auto resolver = std::make_shared<GatedResolver>();
  ServerOptions options;
  options.max_udp_workers = 2;
  Server server(std::move(udp), std::make_unique<PairListener>(), {}, resolver, options);
  std::thread su([&] { (void)server.Serve(); });

  // Two queries wait for the host's resolver and take both workers.
  Ask(*u, "one.test.");
  Ask(*u, "two.test.");
  // Without this wait the third query could be read before both workers were held at the gate.
  resolver->WaitFor(2);
  // The third gets no thread: a server failure at once, the resolver not
  // asked.
  Ask(*u, "three.test.");
  EXPECT_EQ(AwaitReply(*u, "three.test."), std::make_pair(int(dnswire::kRcodeServerFailure), size_t{0}));
  // The server counts a refusal before it sends the failure, so the count is settled once the
  // reply has been seen.
  EXPECT_EQ(server.refused(), 1u);
  // The two waiting are answered once the resolver is, and a query after
  // them is served again.
  resolver->Open();
  EXPECT_EQ(AwaitReply(*u, "one.test."), std::make_pair(0, size_t{1}));
  EXPECT_EQ(AwaitReply(*u, "two.test."), std::make_pair(0, size_t{1}));
  Ask(*u, "four.test.");
  EXPECT_EQ(AwaitReply(*u, "four.test."), std::make_pair(0, size_t{1}));
  std::vector<std::string> calls = resolver->Calls();
  // The workers run side by side, so the order of the look-ups is not fixed. "three.test." must be
  // missing from the list.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"A four.test.", "A one.test.", "A two.test."}));

  server.Close();
  su.join();
}

TEST(DNSServer, AThreadThatCannotStartRefusesOneQueryOrConnection) {
  auto udp = std::make_unique<FakePacketConn>();
  auto tcp = std::make_unique<PairListener>();
  FakePacketConn* u = udp.get();
  PairListener* t = tcp.get();
  // The first thread of each kind cannot be made, as std::thread fails when
  // the process may have no more.
  std::atomic<int> starts{0};
  ServerOptions options;
  options.start = [&](base::TaskGroup& group, std::function<void()> task) -> base::Error {
    int n = ++starts;
    // One count covers both kinds: 1 and 2 are the UDP queries, 3 and 4 the TCP connections. The
    // test waits for each outcome before the next step, which fixes that order. It throws instead
    // of returning an error, to reach the catch in Server::Start.
    if (n == 1 || n == 3) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return group.Go(std::move(task));
  };
  Server server(std::move(udp), std::move(tcp), {Zone{"vuvu.internal.", {Plain("host", "192.168.5.2")}, ""}},
                std::make_shared<FakeResolver>(), options);
  std::thread su([&] { (void)server.Serve(); });
  std::thread st([&] { (void)server.ServeTCP(); });

  Ask(*u, "host.vuvu.internal.");
  EXPECT_EQ(AwaitReply(*u, "host.vuvu.internal."), std::make_pair(int(dnswire::kRcodeServerFailure), size_t{0}));
  {
    std::lock_guard lock(u->mu);
    // The next query has the same name, so the old failure would otherwise satisfy AwaitReply at
    // once.
    u->out.clear();
  }
  Ask(*u, "host.vuvu.internal.");
  EXPECT_EQ(AwaitReply(*u, "host.vuvu.internal."), std::make_pair(0, size_t{1}));

  // Over TCP the refused connection is closed; the next one is served.
  std::string q = Query("host.vuvu.internal.", dnswire::kTypeA);
  std::string framed = std::string(1, static_cast<char>(q.size() >> 8)) + static_cast<char>(q.size() & 0xff) + q;
  int refused = t->Dial();
  char byte;
  // A read of 0 bytes means that the server closed its end.
  EXPECT_EQ(read(refused, &byte, 1), 0);
  close(refused);
  int c = t->Dial();
  ASSERT_EQ(write(c, framed.data(), framed.size()), ssize_t(framed.size()));
  char len[2];
  ASSERT_EQ(read(c, len, 2), 2);
  size_t n = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
  std::string reply(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(c, reply.data() + got, n - got);
    ASSERT_GT(k, 0);
    got += static_cast<size_t>(k);
  }
  EXPECT_EQ(dnswire::AnswerAddresses(*dnswire::Decode(reply), dnswire::kTypeA),
            std::vector<std::string>{"192.168.5.2"});
  close(c);
  // One refused query and one refused connection share this counter.
  EXPECT_EQ(server.refused(), 2u);

  server.Close();
  su.join();
  st.join();
}

TEST(HostResolver, FindsLocalhostThroughTheHostsFile) {
  auto ips = HostResolver()->LookupIPAddr(base::Context::Background(), "localhost");
  ASSERT_TRUE(ips) << ips.error().message();
  std::vector<std::string> texts;
  for (const auto& ip : *ips) texts.push_back(ip.String());
  // Hosts files differ in which loopback address they give for the name, so either one will do.
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), "127.0.0.1") != texts.end() ||
              std::find(texts.begin(), texts.end(), "::1") != texts.end());
  // No duplicates although getaddrinfo lists each address per socket type.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

// The host resolver's answers are read with libresolv's parser, which the
// program loads at its first use: an answer with one A record parses, and a
// cut one is refused.
TEST(HostResolverReplies, ParseThroughTheResolverLibrary) {
  // The answer's name, 0xc0 0x0c, is a compression pointer to offset 12, where the question's name
  // starts right after the header. Then come type, class, a TTL of 60 and a data length of 4. The
  // whole message is 46 bytes.
  const unsigned char reply[] = {
      0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,              // header: 1 question, 1 answer
      7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,  // example.test
      0, 1, 0, 1,                                                  // A, IN
      0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 7,   // A 203.0.113.7
  };
  ns_msg msg;
  // Also shows that the library was loaded, since the wrapper returns -1 without it.
  ASSERT_EQ(ns_initparse(reply, sizeof reply, &msg), 0);
  ASSERT_EQ(ns_msg_count(msg, ns_s_an), 1);
  ns_rr rr;
  ASSERT_EQ(ns_parserr(&msg, ns_s_an, 0, &rr), 0);
  EXPECT_EQ(ns_rr_type(rr), ns_t_a);
  ASSERT_EQ(ns_rr_rdlen(rr), 4);
  EXPECT_EQ(ns_rr_rdata(rr)[0], 203);
  EXPECT_EQ(ns_rr_rdata(rr)[3], 7);
  // The answer cut inside its record.
  ASSERT_EQ(ns_initparse(reply, sizeof reply - 3, &msg), -1);
}

}  // namespace
}  // namespace tolv::vm::network::dns
