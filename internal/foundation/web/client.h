// The HTTP/1.1 client: requests and replies, a pooling Transport whose
// connections come from a Dialer, cookie jars and a Client that follows (or
// refuses) redirects. Bodies stream both ways: a request body is read from a
// Body while it is sent (chunked when its length is unknown), and a reply
// body is read from the connection as the caller reads it.
//
// Cancellation: the request's context ends a dial, a write or a read that is
// blocked, at any point until the reply body is finished (the connection is
// closed then). The transport puts no time limit of its own on a request
// unless its options ask for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/tls.h"

namespace tolv::web {

// A reply body. Reading it to its end (Read returns 0) gives the connection
// back to the pool; closing it earlier, or a failed read, closes the
// connection instead. Destroying it closes it.
class ResponseBody : public Body {
 public:
  // Stops reading; later reads fail with base::ErrClosed(). Safe to call
  // more than once and from another thread than the reader's (a blocked
  // read then returns).
  virtual base::Error Close() = 0;
  // The body of a 101 reply is the upgraded connection itself and can be
  // written; other bodies fail with ErrNotSupported().
  virtual bool writable() const { return false; }
  virtual base::Result<size_t> Write(std::string_view data);
  // Ends the sending direction of an upgraded connection.
  virtual base::Error CloseWrite();
  // The trailer fields that followed a chunked body, available once the
  // body has been read to its end (Read returned 0); empty before that and
  // for bodies without a trailer. Their bytes count against the transport's
  // limit on the reply head.
  virtual Header trailer() const { return {}; }
};

// A reply body that reads from a string (for tests and replies made up by
// hooks).
std::unique_ptr<ResponseBody> NewStringResponseBody(std::string data);

// Wraps body so that finish runs exactly once: after the first read that
// ends the body or fails, or after Close, whichever comes first. Writes
// pass straight through.
std::unique_ptr<ResponseBody> WithFinish(std::unique_ptr<ResponseBody> body,
                                         std::function<void()> finish);

// The connection of a 101 reply as a Conn, for code that serves a protocol
// on it. Fails with ErrNotSupported() for a body that cannot be written.
// Deadlines are not supported on it (close it from another thread instead).
base::Result<std::unique_ptr<Conn>> UpgradedConn(std::unique_ptr<ResponseBody> body);

// Callbacks for the stages of one request, called on the transport's
// threads (guard what they touch). A reused connection calls none of the
// connect and TLS ones. Every member may be empty.
struct ClientTrace {
  std::function<void(std::string_view address)> connect_start;
  std::function<void(const base::Error& err)> connect_done;
  std::function<void()> tls_handshake_start;
  std::function<void(const base::Error& err)> tls_handshake_done;
  // The request head (and a body small enough to go with it) was written;
  // err is the write's failure. A larger body is still being sent.
  std::function<void(const base::Error& err)> wrote_request;
  // The first byte of the reply arrived.
  std::function<void()> got_first_response_byte;
};

struct ClientRequest {
  std::string method = "GET";
  url::URL url;
  Header header;
  // The Host to send; empty for the URL's host and port. A "Host" field in
  // header is ignored.
  std::string host;
  // The body, read while the request is sent; nullptr for none.
  std::shared_ptr<Body> body;
  // The body's length: -1 for unknown (sent chunked), 0 for none.
  int64_t content_length = 0;
  // Makes a fresh copy of the body, for a redirect that sends it again;
  // empty when the body cannot be sent twice.
  std::function<base::Result<std::shared_ptr<Body>>()> get_body;
  base::Context ctx;
  // Asks for the connection to be closed after this request.
  bool close = false;
  // The stages of the connection made for this request; none when null.
  std::shared_ptr<const ClientTrace> trace;
};

// A request for a URL; fails when the URL does not parse or is not http or
// https.
base::Result<ClientRequest> NewRequest(const base::Context& ctx, std::string_view method,
                                       std::string_view url);
// The same with a body held in memory (its length known, sendable again).
base::Result<ClientRequest> NewRequest(const base::Context& ctx, std::string_view method,
                                       std::string_view url, std::string body);

struct ClientResponse {
  int status = 0;
  std::string proto = "HTTP/1.1";
  Header header;
  // The declared length, or -1 when unknown (chunked, or up to the end of
  // the connection).
  int64_t content_length = -1;
  // Never null in a reply from a transport. For HEAD, 204 and 304 it is
  // empty.
  std::unique_ptr<ResponseBody> body;
  // The method and URL of the request that produced the reply.
  std::string request_method;
  url::URL request_url;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and returns its reply (any status) once the reply's
  // head has arrived. Does not follow redirects or handle cookies.
  virtual base::Result<ClientResponse> RoundTrip(const ClientRequest& req) = 0;
  // Closes the connections waiting in a pool; nothing for others.
  virtual void CloseIdleConnections() {}
};

struct TransportOptions {
  // Where connections come from; a TCPDialer when null.
  std::shared_ptr<Dialer> dialer;
  // TLS settings for https.
  TLSConfig tls;
  // Limits how long the TLS handshake may take; zero for none.
  std::chrono::nanoseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // Idle connections kept in all and per scheme and host:port.
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 16;
  // How long an idle connection is kept; zero for as long as it stays open.
  std::chrono::nanoseconds idle_conn_timeout{std::chrono::seconds(90)};
  // How long the reply's head may take once the request is sent; zero for
  // no limit.
  std::chrono::nanoseconds response_header_timeout{0};
  // The largest reply head (status line and header fields).
  size_t max_response_header_bytes = 1 << 20;
  // One connection per request.
  bool disable_keep_alives = false;
};

// "net/http: timeout awaiting response headers".
const base::Error& ErrResponseHeaderTimeout();
// "net/http: server response headers exceeded the limit; aborted".
const base::Error& ErrResponseHeaderTooLarge();

// Keeps connections alive and reuses them per scheme and host:port. Safe
// for use from many threads at once.
class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = {});
  // Closes the idle connections; replies still being read keep theirs.
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A request on a reused connection that the server had closed meanwhile
  // is sent once more on a new connection, but only when it has no body and
  // its method is GET, HEAD, OPTIONS or TRACE.
  base::Result<ClientResponse> RoundTrip(const ClientRequest& req) override;
  void CloseIdleConnections() override;
  // The number of connections waiting in the pool.
  size_t IdleConnections() const;
  // The number of connections dialed so far.
  uint64_t Dials() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Cookies -----------------------------------------------------------------

struct Cookie {
  std::string name;
  std::string value;
  std::string path;    // empty: the default path of the request
  std::string domain;  // empty: a host-only cookie
  std::optional<base::Clock::time_point> expires;
  // Max-Age in seconds: nullopt when absent; zero or less deletes.
  std::optional<int64_t> max_age;
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Strict", "Lax", "None" or empty
};

// Parses one Set-Cookie value; nullopt when it has no valid name=value.
std::optional<Cookie> ParseSetCookie(std::string_view line);
// The cookies of every Set-Cookie field of a reply header.
std::vector<Cookie> ReadSetCookies(const Header& header);
// "a=1; b=2" for a Cookie request field.
std::string FormatCookieHeader(const std::vector<Cookie>& cookies);

class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // Stores the cookies a reply from u set.
  virtual void SetCookies(const url::URL& u, const std::vector<Cookie>& cookies) = 0;
  // The cookies to send with a request to u (name and value only).
  virtual std::vector<Cookie> Cookies(const url::URL& u) = 0;
};

// A cookie jar in memory, safe for concurrent use, without a public-suffix
// list: a Domain attribute is accepted when it is the request's host or a
// parent of it (never for an IP address, where cookies are host-only).
// Secure cookies go only to https; expired ones are dropped.
class MemoryCookieJar : public CookieJar {
 public:
  void SetCookies(const url::URL& u, const std::vector<Cookie>& cookies) override;
  std::vector<Cookie> Cookies(const url::URL& u) override;

 private:
  struct Entry {
    Cookie cookie;  // domain and path filled in
    bool host_only = true;
    base::Clock::time_point created;
    uint64_t seq = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t seq_ = 0;
};

// ---- Client ------------------------------------------------------------------

// Returned by a redirect policy to stop following and hand back the last
// reply (with its body unread) instead of an error.
const base::Error& ErrUseLastResponse();

// Decides whether the client follows a redirect to next; via holds the
// requests sent so far, the first one first. An error stops the client:
// Do fails with it (wrapped with the method and URL), except
// ErrUseLastResponse.
using RedirectPolicy =
    std::function<base::Error(const ClientRequest& next, const std::vector<ClientRequest>& via)>;

// A policy that refuses every redirect with err.
RedirectPolicy RefuseRedirects(base::Error err);

struct ClientOptions {
  // A shared default Transport when null.
  std::shared_ptr<RoundTripper> transport;
  // Follows up to 10 redirects when empty.
  RedirectPolicy check_redirect;
  // Sends and stores cookies when set.
  std::shared_ptr<CookieJar> jar;
  // A limit on the whole exchange, reading the reply body included; zero
  // for none.
  std::chrono::nanoseconds timeout{0};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends req, follows redirects as the policy allows (301, 302 and 303 go
  // on with GET and no body; 307 and 308 repeat the method and body when the
  // body can be made again) and handles cookies. Sensitive fields
  // (Authorization, Cookie) are not carried to another host.
  base::Result<ClientResponse> Do(ClientRequest req);
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url);
  base::Result<ClientResponse> Head(const base::Context& ctx, std::string_view url);
  base::Result<ClientResponse> Post(const base::Context& ctx, std::string_view url,
                                    std::string_view content_type, std::string body);

  const ClientOptions& options() const { return options_; }

 private:
  base::Result<ClientResponse> Send(ClientRequest& req);
  ClientOptions options_;
};

// The transport shared by clients made without one.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace tolv::web
