// Absolute URLs as the client and the gateway use them: parsing and
// formatting, default ports, host:port joining, query encoding, loopback
// hosts in every form the resolver accepts, and same-origin comparison.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::url {

// A parsed absolute URL: scheme://[user[:password]@]host[:port]/path[?query][#fragment].
struct URL {
  std::string scheme;  // lower case ("http")
  std::string user;    // decoded user name; empty when absent
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // lower case, IPv6 without brackets ("::1")
  std::string port;  // as written; empty when absent
  std::string path;  // decoded ("/a b")
  // The path as written when it escapes differently from the default
  // escaping of path ("/a%2Fb"); empty otherwise.
  std::string raw_path;
  std::string raw_query;     // without '?'
  bool force_query = false;  // a '?' with nothing after it
  std::string fragment;      // decoded, without '#'

  // host[:port] as it appears in the URL, IPv6 in brackets ("[::1]:8080").
  std::string Host() const;
  // The port, or the scheme's default (80 for http and ws, 443 for https and
  // wss); 0 when there is none.
  int Port() const;
  // host:port with the default port filled in ("example.com:443").
  std::string HostPort() const;
  // The escaped path ("/" when empty).
  std::string EscapedPath() const;
  // The request target: escaped path and "?query" ("/a%20b?x=1").
  std::string RequestURI() const;
  // The whole URL in its canonical form.
  std::string String() const;
  // The URL without user info, for messages.
  std::string Redacted() const;
  // scheme://host[:port] (default port left out).
  std::string Origin() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute URL with a scheme and a host. Host names are lower
// cased; an IPv6 literal must be in brackets; the port must be decimal and
// at most 65535; percent escapes must be well formed. For http, https, ws,
// wss and ftp the host is kept as a browser keeps it: an internationalised
// name in its ASCII form (UTS #46, non-transitional: "Bücher.example" is
// "xn--bcher-kva.example", "faß.de" stays "xn--fa-hia.de"), and a host that
// ends in a number as the dotted IPv4 address it spells ("127.1",
// "0x7f.1" and "2130706433" are "127.0.0.1"); a name that cannot be
// converted, or such a number out of range, fails the parse.
base::Result<URL> Parse(std::string_view text);

// The scheme that an absolute URL of any kind begins with, lower cased: a
// letter, then letters, digits, '+', '-' or '.', up to the first ':'
// ("file" for "file:///etc/passwd", "mailto" for "mailto:a@b.example").
// Fails for a text without one ("www.example.com", "/a:b", "//host/x").
base::Result<std::string> ParseScheme(std::string_view text);

// True for the schemes whose host is a domain or an address (the "special"
// schemes of browsers: http, https, ws, wss and ftp). A browser takes no URL
// of these schemes without a host; other schemes keep their host as written,
// lower cased, and may have none ("file:///etc/passwd", "mailto:a@b").
bool SpecialScheme(std::string_view scheme);

// The form a browser's (WHATWG) URL parser gives back for http, https, ws
// and wss: an explicit default port is dropped ("https://h:443" is
// "https://h") and an empty path becomes "/". Other schemes are unchanged.
URL Normalize(URL u);

// Resolves a reference (absolute, "//host/...", "/path", "path", "?query")
// against base, cleaning "." and ".." in the path.
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);

// "host:port", with brackets around a host that holds ':' ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port"; the host comes back without brackets.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The default port of a scheme (80, 443), or 0.
int DefaultPort(std::string_view scheme);

// True for "localhost" (and names under ".localhost"), any IPv4 address in
// 127.0.0.0/8 written in a form inet_aton accepts ("127.1", "2130706433",
// "0x7f.0.0.1"), "::1" and IPv4-mapped loopback ("::ffff:127.0.0.1"). The
// host may be in brackets and may end with a dot.
bool IsLoopbackHost(std::string_view host);

// True when both URLs have the same scheme, host and port (default ports
// filled in).
bool SameOrigin(const URL& a, const URL& b);

// Percent-encoding: PathEscape keeps '/' and the characters allowed in a
// path segment; QueryEscape is form encoding (space as '+').
std::string PathEscape(std::string_view s);
// One path segment: as PathEscape, with '/', ';', ',' and '?' escaped too.
std::string PathSegmentEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// The file:// URI of an absolute local path ("file:///a%20b/%23c"): every
// byte outside a path segment's characters is escaped, so spaces, '#', '?',
// '%' and non-ASCII bytes (UTF-8 names) are percent-encoded. A relative path
// or one holding a NUL byte is refused.
base::Result<std::string> FileURI(std::string_view absolute_path);
// Decodes %XX (and '+' as space when plus_is_space); fails on bad escapes.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space = false);

// Query parameters in the order written.
using Values = std::vector<std::pair<std::string, std::string>>;
// Parses "a=1&b=2"; a malformed escape fails the whole parse.
base::Result<Values> ParseQuery(std::string_view raw);
// The first value of a query parameter; "" when absent or when the query
// does not parse.
std::string QueryValue(std::string_view raw, std::string_view name);
// Encodes parameters sorted by name (stable for equal names), form escaped.
std::string EncodeQuery(Values values);

}  // namespace tolv::url
