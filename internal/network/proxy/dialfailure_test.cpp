/*
 * Checks the event text conversion, the classification of log lines and the search for the failed
 * hop. The classification tests feed whole log lines, since the text after "error:" is only looked
 * at once the line has the dial form. The hop tests write small configurations to a temporary
 * directory and read them back through RuntimeRouteHops and FailedHop.
 */
#include "internal/network/proxy/dialfailure.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::network::proxy {
namespace {

// Covers the accepted forms and the refused ones. Runs of spaces and tabs separate fields, the
// last "hop=" wins, an unknown "server=" value leaves the flag false, and a space before the
// prefix makes the message foreign.
TEST(DialFailure, ParsesEventMessages) {
  struct Case {
    const char* message;
    std::optional<DialFailure> want;
  } cases[] = {
      {"tolv-dial-failure=connect/timeout", DialFailure{"connect", "timeout", "", false}},
      {"tolv-dial-failure=connect/timeout hop=exit server=domain",
       DialFailure{"connect", "timeout", "exit", true}},
      {"tolv-dial-failure=handshake/closed  hop=relay\thop=exit",
       DialFailure{"handshake", "closed", "exit", false}},
      {"tolv-dial-failure=bind/address-unavailable server=address",
       DialFailure{"bind", "address-unavailable", "", false}},
      // The cause is cut at the first "/" only.
      {"tolv-dial-failure=a/b/c", DialFailure{"a", "b/c", "", false}},
      {"tolv-dial-failure=connect", std::nullopt},
      {"tolv-dial-failure=", std::nullopt},
      {"tolv-dial-failure=   ", std::nullopt},
      {" tolv-dial-failure=connect/timeout", std::nullopt},
      {"dial tcp 1.2.3.4:443: i/o timeout", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDialFailure(c.message), c.want) << c.message;
}

// Sets all four fields so that a field lost in either direction breaks the equality. The second
// value shows that an empty hop and a false flag write nothing.
TEST(DialFailure, FormatReadsBack) {
  DialFailure f{"handshake", "reality", "exit", true};
  EXPECT_EQ(FormatDialFailure(f), "tolv-dial-failure=handshake/reality hop=exit server=domain");
  EXPECT_EQ(ParseDialFailure(FormatDialFailure(f)), f);
  EXPECT_EQ(FormatDialFailure({"connect", "refused", "", false}),
            "tolv-dial-failure=connect/refused");
}

}  // namespace
}  // namespace tolv::network::proxy

namespace tolv::network::proxy {
namespace {

// The class table, one failure text per row, in the table's order.
TEST(ClassifyDialFailureTest, ClassTable) {
  struct Case {
    const char* text;
    const char* stage;
    const char* cause;
  } cases[] = {
      {"REALITY authentication failed", "handshake", "reality"},
      {"tls: EncryptedClientHello rejected", "handshake", "ech"},
      {"dial tcp: lookup x: no such host", "resolve", "not-found"},
      {"all DNS requests failed", "resolve", "unavailable"},
      {"bind: no such device", "bind", "interface-missing"},
      {"dial tcp 1.2.3.4:5: can't assign requested address", "bind", "address-unavailable"},
      {"bind: permission denied", "bind", "refused"},
      {"connect: connection refused", "connect", "refused"},
      {"connect: no route to host", "connect", "unreachable"},
      {"dial tcp 192.0.2.7:8443: i/o timeout", "connect", "timeout"},
      {"read: connection reset by peer", "connect", "reset"},
      {"x509: certificate signed by unknown authority", "handshake", "certificate"},
      {"tls: first record does not look like a TLS handshake", "handshake", "not-tls"},
      {"socks5 auth failed", "handshake", "rejected"},
      {"remote error: tls: handshake failure", "handshake", "tls"},
      {"context deadline exceeded", "handshake", "timeout"},
      {"unexpected EOF", "handshake", "closed"},
  };
  for (const Case& c : cases) {
    // The address before "error: " is the target of the dial, not a connect-error prefix, so the
    // row's text reaches the classes uncut. Rows such as "remote error: tls: handshake failure"
    // also show that the capture begins after the first "error: ".
    std::string line = std::string("[TCP] dial TOLV (match IN-USER/tolv) 127.0.0.1:5 --> a.test:443 "
                                   "error: ") + c.text;
    std::optional<DialFailure> f = ClassifyDialFailure(line);
    // Stops the test at a row without a class, because the next lines dereference the result.
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->stage, c.stage) << c.text;
    EXPECT_EQ(f->cause, c.cause) << c.text;
  }
}

TEST(ClassifyDialFailureTest, EdgeCases) {
  // Two connect-error prefixes: only the text after the second counts.
  std::optional<DialFailure> f = ClassifyDialFailure(
      "[TCP] dial TOLV --> x:1 error: a.test:1 connect error: connection refused, "
      "192.0.2.7:8443 connect error: dial tcp 192.0.2.7:8443: i/o timeout");
  ASSERT_TRUE(f);
  // The first attempt alone would give connect/refused, so this fails if the text is not cut at
  // the last prefix.
  EXPECT_EQ(f->stage + "/" + f->cause, "connect/timeout");
  // A proper dial line whose text fits no class stays unclassified and gets no catch-all cause.
  EXPECT_FALSE(ClassifyDialFailure("[UDP] dial TOLV --> x:1 error: something odd"));
  // This line lacks the "[TCP] dial" form and is accepted only through the separate reality
  // pattern, which allows a colon and spaces between the words.
  f = ClassifyDialFailure("level=warning msg=REALITY: authentication failed for node");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cause, "reality");
  // The ECH pattern is case-sensitive, unlike most of the others, so a lowercase "ech" does not
  // match.
  EXPECT_FALSE(ClassifyDialFailure("[TCP] dial T --> x:1 error: bad ech config"));
  // The text fits both the certificate and the closed class, and the earlier row must win.
  f = ClassifyDialFailure("[TCP] dial T --> x:1 error: x509: oops then EOF");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cause, "certificate");
  // "i/o timeout" would be a connect timeout, but a line that is neither a dial line nor a reality
  // failure is never classified.
  EXPECT_FALSE(ClassifyDialFailure("an ordinary line: i/o timeout"));
}

TEST(FailedServerTest, Domains) {
  // False has three sources here: the server is an address, it has no port to split off, or the
  // line has no connect-error prefix at all.
  struct Case {
    const char* line;
    bool domain;
  } cases[] = {
      {"[TCP] dial T --> x:1 error: [2001:db8::1]:443 connect error: i/o timeout", false},
      {"[TCP] dial T --> x:1 error: relay.example:443 connect error: i/o timeout", true},
      {"[TCP] dial T --> x:1 error: relay.example connect error: i/o timeout", false},
      {"[TCP] dial T --> x:1 error: 192.0.2.7:8443 connect error: i/o timeout", false},
      {"[TCP] dial T --> x:1 error: i/o timeout", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FailedServerIsDomain(c.line), c.domain) << c.line;
}

class RouteHopsTest : public ::testing::Test {
 protected:
  // Every call writes the same config.yaml, so a second call in one test replaces the first file
  // and both returned paths are equal. Check a configuration before writing the next one.
  std::string Write(const std::string& yaml) {
    std::string path = dir_.path() + "/config.yaml";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(yaml.c_str(), f);
    std::fclose(f);
    return path;
  }
  platform::testing::TempDir dir_{"tolv-hops"};
};

// The route starts at e, the one member of TOLV, and goes on through its dialer group G. NOPE
// names no proxy and is left out, and r1 and r2 both lack a dialer, which ends the walk after
// their hop.
TEST_F(RouteHopsTest, WalksFromTheExit) {
  std::string path = Write(
      "proxies:\n"
      "  - {name: e, server: exit.example, port: 443, dialer-proxy: G}\n"
      "  - {name: r1, server: '[2001:db8::1]', port: 1}\n"
      "  - {name: r2, server: 192.0.2.2, port: 2}\n"
      "proxy-groups:\n"
      "  - {name: TOLV, type: select, proxies: [e]}\n"
      "  - {name: G, type: fallback, proxies: [r1, r2, NOPE]}\n");
  // The relay group comes first although the walk reaches it last. The quoted, bracketed address
  // ends up with exactly one pair of brackets.
  EXPECT_EQ(RuntimeRouteHops(path),
            (std::vector<std::vector<std::string>>{{"[2001:db8::1]:1", "192.0.2.2:2"},
                                                   {"exit.example:443"}}));
  // The host is in capitals to show that endpoints are compared without regard to ASCII case.
  EXPECT_EQ(FailedHop("error: EXIT.example:443 connect error: i/o timeout", path), "exit");
  EXPECT_EQ(FailedHop("error: 192.0.2.2:2 connect error: i/o timeout", path), "relay");
  // The port matches r2 but the address does not, and a server outside the route has no hop.
  EXPECT_EQ(FailedHop("error: 192.0.2.9:2 connect error: i/o timeout", path), "");
}

TEST_F(RouteHopsTest, SingleTwiceCyclesAndTwoMembers) {
  std::string single = Write(
      "proxies:\n  - {name: e, server: 192.0.2.7, port: 8443}\n"
      "proxy-groups:\n  - {name: TOLV, type: select, proxies: [e]}\n");
  EXPECT_EQ(FailedHop("error: 192.0.2.7:8443 connect error: i/o timeout", single), "single");
  std::string twice = Write(
      "proxies:\n  - {name: e, server: 192.0.2.7, port: 8443, dialer-proxy: r}\n"
      "  - {name: r, server: 192.0.2.7, port: 8443}\n"
      "proxy-groups:\n  - {name: TOLV, type: select, proxies: [e]}\n");
  // Both hops hold the same endpoint, yet they are kept apart as two. The next check then finds
  // the server in both and expects no answer.
  EXPECT_EQ(RuntimeRouteHops(twice).size(), 2u);
  EXPECT_EQ(FailedHop("error: 192.0.2.7:8443 connect error: i/o timeout", twice), "");
  std::string cycle = Write(
      "proxies:\n  - {name: a, server: 192.0.2.1, port: 1, dialer-proxy: b}\n"
      "  - {name: b, server: 192.0.2.2, port: 2, dialer-proxy: a}\n"
      "proxy-groups:\n  - {name: TOLV, type: select, proxies: [a]}\n");
  // From b the walk returns to a, which was already visited, so it ends with one hop for each
  // proxy.
  EXPECT_EQ(RuntimeRouteHops(cycle).size(), 2u);
  std::string two = Write(
      "proxies:\n  - {name: a, server: 192.0.2.1, port: 1}\n"
      "proxy-groups:\n  - {name: TOLV, type: select, proxies: [a, b]}\n");
  // The number of listed members counts, not how many of them exist: b is not defined, and still
  // TOLV gives no start.
  EXPECT_TRUE(RuntimeRouteHops(two).empty());
  EXPECT_TRUE(RuntimeRouteHops(dir_.path() + "/missing.yaml").empty());
}

}  // namespace
}  // namespace tolv::network::proxy
