/*
 * Runs tables of input strings through the URL functions and compares each result with an expected
 * value written in the same row. Parse is the base of most tests: it yields a URL value or an
 * error, and functions such as Normalize, SameOrigin and ResolveReference are then checked on that
 * value. ASSERT guards every parsed value before it is read in the loops, and since ASSERT returns
 * from the test, one failing row hides the rows after it.
 */
#include "internal/foundation/url/url.h"

#include <gtest/gtest.h>

namespace tolv::url {
namespace {

// Failure rows give just the input and false; aggregate initialisation leaves their strings empty
// and the port 0, and the loop never reads those fields.
struct ParseCase {
  std::string in;
  bool ok;
  std::string scheme, user, password, host, port, path, raw_query, fragment;
  int effective_port;
  std::string formatted;  // String(); "" for no check
  std::string request_uri;
};

TEST(URLTest, ParseAndFormat) {
  const ParseCase cases[] = {
      {"http://Example.COM/a/b?x=1#frag", true, "http", "", "", "example.com", "", "/a/b", "x=1",
       "frag", 80, "http://example.com/a/b?x=1#frag", "/a/b?x=1"},
      {"HTTPS://host:8443", true, "https", "", "", "host", "8443", "", "", "", 8443,
       "https://host:8443", "/"},
      {"https://host", true, "https", "", "", "host", "", "", "", "", 443, "https://host", "/"},
      {"http://user:p%40ss@h/", true, "http", "user", "p@ss", "h", "", "/", "", "", 80,
       "http://user:p%40ss@h/", "/"},
      {"http://[::1]:9000/x", true, "http", "", "", "::1", "9000", "/x", "", "", 9000,
       "http://[::1]:9000/x", "/x"},
      {"http://[FE80::1%25eth0]/", true, "http", "", "", "fe80::1%eth0", "", "/", "", "", 80, "",
       "/"},
      {"http://h/a%20b/c%2Fd", true, "http", "", "", "h", "", "/a b/c/d", "", "", 80,
       "http://h/a%20b/c%2Fd", "/a%20b/c%2Fd"},
      {"http://h/caf\xc3\xa9", true, "http", "", "", "h", "", "/caf\xc3\xa9", "", "", 80,
       "http://h/caf%C3%A9", "/caf%C3%A9"},
      {"http://h/?", true, "http", "", "", "h", "", "/", "", "", 80, "http://h/?", "/?"},
      {"http://h:/p", true, "http", "", "", "h", "", "/p", "", "", 80, "http://h/p", "/p"},
      {"ws://h/s", true, "ws", "", "", "h", "", "/s", "", "", 80, "", "/s"},
      // Failures.
      {"/relative/path", false},
      {"h:80", false},
      {"http://h:99999/", false},
      {"http://h:8x/", false},
      {"http://[::1/", false},
      {"http://[not-v6]/", false},
      {"http:///path", false},
      {"http://h/a%2", false},
      {"http://h/a%zz", false},
      {"http://ho st/", false},
      {"http://h/\n", false},
      {"http://a:b:c/", false},
      {"1http://h/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? u->String() : u.error().message());
    // A failed parse holds an error and no URL, so the field checks below must not run for it.
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->Port(), c.effective_port);
    // The rows with a zone identifier and with the ws scheme leave the formatted text empty, which
    // skips the round trip for them as well.
    if (!c.formatted.empty()) {
      EXPECT_EQ(u->String(), c.formatted);
      // The formatted URL parses back to the same value.
      auto again = Parse(u->String());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *u);
    }
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

// Schemes of URLs that have no host as well; "" for out means there is none.
TEST(URLTest, SchemeOfAnyAbsoluteURL) {
  // A scheme starts with a letter, goes on with letters, digits, "+", "-" or ".", and ends at the
  // first colon. Any other character before that colon, such as the slash in "/a:b" or the space
  // in "a b:c", means there is no scheme. Nothing need follow the colon, so "https:" counts.
  struct {
    std::string in, out;
  } cases[] = {
      {"file:///etc/passwd", "file"},
      {"JavaScript:void(0)", "javascript"},
      {"mailto:a@b.example", "mailto"},
      {"git+ssh://h/x", "git+ssh"},
      {"x-y.z:", "x-y.z"},
      {"https:", "https"},
      {"www.example.com", ""},
      {":x", ""},
      {"1http://h/", ""},
      {"/a:b", ""},
      {"//h/x:y", ""},
      {"a b:c", ""},
      {"?q=a:b", ""},
  };
  for (const auto& c : cases) {
    auto scheme = ParseScheme(c.in);
    // value_or folds a missing scheme into the empty string, which is how the table spells it.
    EXPECT_EQ(scheme.value_or(""), c.out) << c.in;
  }
}

TEST(URLTest, RedactedHidesPassword) {
  auto u = Parse("https://alice:secret@h/x");
  ASSERT_TRUE(u.has_value());
  // The mask has a fixed text of five characters while the password here has six, so the output
  // does not follow the password's length. The user name stays visible.
  EXPECT_EQ(u->Redacted(), "https://alice:xxxxx@h/x");
  EXPECT_EQ(u->Redacted().find("secret"), std::string::npos);
}

TEST(URLTest, HostPortJoiningAndSplitting) {
  // Joining adds brackets to a host that contains colons; without them the port could not be told
  // from the address. Splitting takes them off again.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  // A colon must be there, but the port after it may be empty: "host:" succeeds and "host" fails.
  // "::1:80" fails because an address with colons needs brackets to show where the port begins,
  // and unpaired brackets fail too.
  struct {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"[::1]:80", true, "::1", "80"},
      {"127.0.0.1:0", true, "127.0.0.1", "0"},
      {"host:", true, "host", ""},
      {"host", false},
      {"::1:80", false},
      {"[::1:80", false},
      {"a]b:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
  // The host field stores "::1" without brackets. Host() puts them back, and HostPort() also fills
  // in 443 from the scheme although the URL names no port.
  auto u = Parse("https://[::1]/x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->HostPort(), "[::1]:443");
  EXPECT_EQ(u->Host(), "[::1]");
}

TEST(URLTest, LoopbackHosts) {
  struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"127.1", true},
      {"127.0.1", true},
      {"2130706433", true},  // 127.0.0.1 as one number
      {"0x7f.0.0.1", true},
      {"0177.0.0.1", true},  // octal
      {"0x7f000001", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"2130706431", false},  // 126.255.255.255, just below the block
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"notlocalhost", false},
      {"localhost.example.com", false},
      {"127.0.0.1 evil.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(URLTest, SameOriginFillsDefaultPorts) {
  struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"http://h/a", "http://H:80/b", true},
      {"https://h/", "https://h:443/", true},
      {"http://h/", "https://h/", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"http://[::1]:80/", "http://[::1]/", true},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.a);
    auto b = Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(SameOrigin(*a, *b), c.same) << c.a << " vs " << c.b;
  }
  // Origin() leaves out a port that equals the scheme's default and prints any other, so its text
  // is the same whether or not the default was written.
  EXPECT_EQ(Parse("http://h:80/x")->Origin(), "http://h");
  EXPECT_EQ(Parse("http://h:8080/x")->Origin(), "http://h:8080");
}

TEST(URLTest, NormalizeAsABrowserParserDoes) {
  // For the web schemes a default port goes away and an empty path becomes "/". The port is
  // compared as a number, so "0443" is dropped for https, and against its own scheme, so 443 stays
  // on http. The quillbox rows show that a scheme without known defaults gets neither change.
  struct {
    std::string in, out;
  } cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:0443/a", "https://example.com/a"},
      {"http://example.com:80?q", "http://example.com/?q"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"wss://example.com:443#f", "wss://example.com/#f"},
      {"quillbox://localhost", "quillbox://localhost"},
      {"quillbox://localhost:443", "quillbox://localhost:443"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(Normalize(*u).String(), c.out) << c.in;
  }
}

// Hosts as a browser's URL parser keeps them for the web schemes. "" for
// out means the parse fails.
TEST(URLTest, HostsInTheBrowsersForm) {
  struct {
    std::string in, out;
  } cases[] = {
      // Internationalised names in their ASCII form; ASCII names lower cased.
      {"https://Bücher.Example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.example", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"https://例え.テスト/", "https://xn--r8jz45g.xn--zckzah/"},
      // Non-transitional: "ß" and "ς" are kept, not mapped to "ss" and "σ".
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://βόλος.com/", "http://xn--nxasmm1c.com/"},
      // Full-width letters and the ideographic full stop are mapped.
      {"https://ＥＸＡＭＰＬＥ.com", "https://example.com/"},
      {"https://example。com", "https://example.com/"},
      // A mapping that would put a separator into the host fails.
      {"https://a／b.example", ""},
      // A broken "xn--" label, a lone combining mark and a bidi mix fail.
      {"https://xn--a.example", ""},
      {"https://xn--zz-.example", ""},
      {"https://\xcc\x81.example", ""},
      // IPv4 in every spelling a browser accepts, as the dotted address.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080/"},
      {"http://0X7F.0.0.1", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://0177.0.0.1", "http://127.0.0.1/"},
      {"http://0x7f000001", "http://127.0.0.1/"},
      {"http://127.0.0.1.", "http://127.0.0.1/"},
      {"http://1.2.65535", "http://1.2.255.255/"},
      {"http://0x", "http://0.0.0.0/"},
      {"https://4294967295:443", "https://255.255.255.255/"},
      // Numbers that spell no address fail rather than pass as names.
      {"http://4294967296", ""},
      {"http://256.0.0.1", ""},
      {"http://1.2.3.4.5", ""},
      {"http://1.2.3.09", ""},
      {"http://1..2", ""},
      {"http://foo.0x10", ""},
      {"http://0x100000000", ""},
      {"http://v4.127", ""},
      // A last label that is not a number keeps the host a name.
      {"http://1.2.3.4a", "http://1.2.3.4a/"},
      {"http://127.0.0.1x", "http://127.0.0.1x/"},
      // Default ports dropped, "/" for an empty path.
      {"https://bücher.example:443", "https://xn--bcher-kva.example/"},
      {"ws://127.1:80", "ws://127.0.0.1/"},
      // Other schemes keep their host as written (lower cased).
      {"quillbox://LocalHost", "quillbox://localhost"},
      {"ssh://127.1", "ssh://127.1"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    // The failure must come from Parse itself, before Normalize is reached.
    if (c.out.empty()) {
      EXPECT_FALSE(u) << c.in << " gave " << (u ? u->String() : "");
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(Normalize(*u).String(), c.out) << c.in;
  }
}

TEST(URLTest, InternationalHostsCompareInTheirASCIIForm) {
  auto unicode = Parse("https://Bücher.example");
  auto ascii = Parse("https://xn--bcher-kva.EXAMPLE:443/");
  ASSERT_TRUE(unicode && ascii);
  // Parse already stores the ASCII form, so comparisons work on parsed values without a call to
  // Normalize.
  EXPECT_EQ(unicode->host, "xn--bcher-kva.example");
  EXPECT_TRUE(SameOrigin(*unicode, *ascii));
  EXPECT_EQ(Normalize(*unicode).Origin(), Normalize(*ascii).Origin());
  // Dropping the umlaut gives another name, not another spelling, so the origins must differ.
  auto other = Parse("https://bucher.example");
  ASSERT_TRUE(other);
  EXPECT_FALSE(SameOrigin(*unicode, *other));
  // Every spelling of the loopback address is one origin.
  auto a = Parse("http://0x7f.1:5000"), b = Parse("http://127.0.0.1:5000");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(SameOrigin(*a, *b));
  EXPECT_TRUE(IsLoopbackHost(a->host));
}

TEST(URLTest, ResolveReference) {
  // The base carries a port, a query and a fragment so that the rows show which of them a
  // reference inherits.
  auto base = Parse("http://h:81/a/b/c?q=1#f");
  ASSERT_TRUE(base.has_value());
  // A relative path replaces what follows the last slash of the base, so "d" lands in /a/b/, and
  // surplus ".." steps stop at the root. "?n=1" keeps the base path but replaces the query. The
  // empty reference keeps path and query and still loses the fragment.
  struct {
    std::string ref, want;
  } cases[] = {
      {"https://other/x", "https://other/x"},
      {"//other/y", "http://other/y"},
      {"/abs", "http://h:81/abs"},
      {"d", "http://h:81/a/b/d"},
      {"../d?z=2", "http://h:81/a/d?z=2"},
      {"../../../../d", "http://h:81/d"},
      {"./", "http://h:81/a/b/"},
      {"?n=1", "http://h:81/a/b/c?n=1"},
      {"", "http://h:81/a/b/c?q=1"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(*base, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().message();
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
}

TEST(URLTest, QueryParsingAndEncoding) {
  auto v = ParseQuery("b=2&a=x+y&connection=abc&a=%2F&&flag");
  ASSERT_TRUE(v.has_value());
  // Five pairs from six pieces: the empty piece between "&&" is skipped, while "flag" without "="
  // counts as a name with an empty value.
  ASSERT_EQ(v->size(), 5u);
  EXPECT_EQ((*v)[1], (std::pair<std::string, std::string>{"a", "x y"}));
  EXPECT_EQ((*v)[3], (std::pair<std::string, std::string>{"a", "/"}));
  EXPECT_EQ((*v)[4], (std::pair<std::string, std::string>{"flag", ""}));
  // Sorted by name, equal names kept in order, form escaping.
  EXPECT_EQ(EncodeQuery(*v), "a=x+y&a=%2F&b=2&connection=abc&flag=");
  EXPECT_FALSE(ParseQuery("a=%zz").has_value());
  // A semicolon is an error here, neither a separator nor part of a value.
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
  // The first pair with the name wins and its value comes back decoded. A missing name and an
  // undecodable value both give the empty string.
  EXPECT_EQ(QueryValue("b=2&a=x+y&a=%2F", "a"), "x y");
  EXPECT_EQ(QueryValue("b=2", "a"), "");
  EXPECT_EQ(QueryValue("a=%zz", "a"), "");
  // Escaping works on bytes, so a lone 0xE4 that is not valid UTF-8 still becomes %E4. A space
  // becomes "+" in a query but %20 in a path.
  EXPECT_EQ(QueryEscape("a b&c=d/\xe4"), "a+b%26c%3Dd%2F%E4");
  EXPECT_EQ(PathEscape("/a b/%?"), "/a%20b/%25%3F");
  // The second argument chooses form decoding, where "+" means a space; %20 is decoded in either
  // mode.
  EXPECT_EQ(*Unescape("a+b%20c", true), "a b c");
  EXPECT_EQ(*Unescape("a+b", false), "a+b");
}

TEST(URLTest, FileURIEscapesEverythingOutsideAPathSegment) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // A percent sign in a file name is itself escaped: "%41" becomes "%2541", since left alone it
  // would decode to "A" and name another file.
  const Case cases[] = {
      {"/", "file:///"},
      {"/home/u/a b.txt", "file:///home/u/a%20b.txt"},
      {"/tmp/#1?x=%41", "file:///tmp/%231%3Fx=%2541"},
      // UTF-8 bytes of 报告 escaped one by one, upper-case hex.
      {"/tmp/\u62a5\u544a.md", "file:///tmp/%E6%8A%A5%E5%91%8A.md"},
      {"/a\\b\"c<d>\t", "file:///a%5Cb%22c%3Cd%3E%09"},
      // Characters a path segment allows stay as they are.
      {"/a-b_c.d~e/!$&'()*+,;=:@", "file:///a-b_c.d~e/!$&'()*+,;=:@"},
  };
  for (const Case& c : cases) {
    auto uri = FileURI(c.path);
    ASSERT_TRUE(uri.has_value()) << c.path;
    EXPECT_EQ(*uri, c.uri) << c.path;
    // Decoding the path part gives the path back byte for byte.
    auto back = Unescape(std::string_view(*uri).substr(7));
    ASSERT_TRUE(back.has_value()) << *uri;
    EXPECT_EQ(*back, c.path);
  }
  EXPECT_FALSE(FileURI("").has_value());
  EXPECT_FALSE(FileURI("relative/a").has_value());
  // The length is passed because a string built from the bare literal would stop at the NUL and
  // become the valid path "/a".
  EXPECT_FALSE(FileURI(std::string("/a\0b", 4)).has_value());
}

TEST(URLTest, PathSegmentEscapeKeepsColonAndEscapesSeparators) {
  // A slash inside a single segment has to be escaped, unlike in PathEscape, which keeps it as a
  // separator. ";" and "," are escaped here too, although FileURI leaves them alone.
  EXPECT_EQ(PathSegmentEscape("aes-128-gcm:pa/ss;w,o?rd"), "aes-128-gcm:pa%2Fss%3Bw%2Co%3Frd");
  EXPECT_EQ(PathSegmentEscape("a b+c@d"), "a%20b+c@d");
}

}  // namespace
}  // namespace tolv::url
