// The HTTP vocabulary every handler of the service is written against:
// headers, request bodies, requests and response writers, shaped the way the
// service's handlers expect (one handler per request, a writer that sends the
// status on first use). The server and client behind them live elsewhere;
// nothing here depends on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

// Whether c may appear in a token (a header or cookie name): a visible
// ASCII byte other than the double quote and (),/:;<=>?@[\]{}.
bool IsTokenByte(unsigned char c);

// The canonical form of a header name: the first letter and every letter after
// a hyphen upper case, the rest lower case ("content-type" -> "Content-Type").
// Names holding a space or another byte not allowed in a token are returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields: names compared without regard to letter case, each name with
// its values in the order they were added; fields keep the order of their
// first appearance.
class Header {
 public:
  struct Field {
    std::string name;  // canonical form
    std::vector<std::string> values;
  };

  // The first value, or "" when the field is absent.
  std::string Get(std::string_view name) const;
  // All values, in order; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  // Appends a value.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

// True when a comma-separated header (all its values) holds token, compared
// without regard to letter case ("Connection: keep-alive, Upgrade").
bool HasToken(const Header& h, std::string_view name, std::string_view token);

// The trailer fields a reply header announces (its "Trailer" field, comma
// lists allowed), canonical and each once; fields that may not travel as
// trailers (framing, routing, authentication, Content-Type, Set-Cookie) are
// left out.
std::vector<std::string> AnnouncedTrailers(const Header& h);
// The trailer of a reply: the values in `live` (the header as the handler
// left it after the body) of the fields `announced` names.
Header TrailerFields(const Header& announced, const Header& live);

// A request body as a stream of bytes.
// A body is a plain byte reader, so anything that copies from a
// base::Reader takes a request or response body as it is.
class Body : public base::Reader {};

// A body that reads from a string (for tests and replayed requests).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class ResponseWriter;

// "http: request body too large": a body read past its limit.
class MaxBytesError : public base::ErrorNode {
 public:
  explicit MaxBytesError(int64_t limit) : limit_(limit) {}
  std::string message() const override { return "http: request body too large"; }
  int64_t limit() const { return limit_; }

 private:
  int64_t limit_;
};

// Limits a body to `limit` bytes (a negative limit counts as 0). Reading
// beyond the limit fails with MaxBytesError, and from then on every read
// fails the same way; the reply is marked "Connection: close" so that the
// server drops the connection instead of reading the rest of the body.
class MaxBytesBody : public Body {
 public:
  MaxBytesBody(Body* inner, int64_t limit, ResponseWriter* w);
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Body* inner_;
  int64_t limit_;
  int64_t left_;
  ResponseWriter* w_;
  base::Error err_;
};

// Reads a whole body (nullptr reads as empty).
base::Result<std::string> ReadAll(Body* body);

// "http: body longer than <limit> bytes": a body that ReadAllLimited
// stopped reading.
class BodyTooLargeError : public base::ErrorNode {
 public:
  explicit BodyTooLargeError(size_t limit) : limit_(limit) {}
  std::string message() const override;
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
};

// Reads a whole body of at most limit bytes (nullptr reads as empty). A
// longer body is read no further than limit + 1 bytes and fails with
// BodyTooLargeError; the bytes read are dropped. The caller closes the body
// then, so the rest never crosses into memory.
base::Result<std::string> ReadAllLimited(Body* body, size_t limit);

// One request as a handler sees it.
struct Request {
  std::string method = "GET";
  std::string target;  // the request target as received ("/a/b?x=1")
  std::string path;    // its decoded path
  std::string raw_query;
  std::string proto = "HTTP/1.1";
  std::string host;         // the Host header, or the host of an absolute target
  std::string remote_addr;  // "ip:port" of the peer
  Header header;
  Body* body = nullptr;  // not owned; nullptr for no body
  base::Context ctx;     // ends when the client goes away or the server stops
  std::string pattern;   // the route pattern that matched ("GET /api/jobs/{id}")
  // The declared body length: 0 for none, -1 when unknown (chunked).
  int64_t content_length = 0;
  std::map<std::string, std::string, std::less<>> path_values;

  // The value of a {name} wildcard of the matched pattern; "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
};

// Where a handler writes its reply. The status and header go out with the
// first WriteHeader or Write (a Write without WriteHeader sends 200); header
// changes after that have no effect.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Sends buffered data to the client now.
  virtual base::Error Flush() { return {}; }
  // Takes the connection over: from now on the server neither reads nor
  // writes it, and the caller owns and closes it. Bytes the server had read
  // past the request head and not yet consumed are returned first by the
  // connection's Read. Only possible before anything was written; writers
  // without a connection fail with ErrNotSupported().
  virtual base::Result<std::unique_ptr<Conn>> Hijack();
  // Ends the connection's reading and writing at once, from any thread: a
  // read of the body or a write of the reply that is blocked, or comes
  // later, fails now. Writers without a connection, and connections already
  // taken over, fail with an error.
  virtual base::Error Interrupt();
};

// The handler of one request.
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// "feature not supported": the writer cannot do what was asked (Hijack on a
// recorder, for instance).
const base::Error& ErrNotSupported();
// "http: connection has been hijacked": a write after Hijack.
const base::Error& ErrHijacked();
// "http: request method or response status code does not allow body".
const base::Error& ErrBodyNotAllowed();

// A ResponseWriter that keeps everything in memory, for tests.
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Error Flush() override;

  // The status sent (200 when nothing was written yet).
  int status() const { return status_; }
  bool wrote_header() const { return wrote_header_; }
  bool flushed() const { return flushed_; }
  const std::string& body() const { return body_; }
  // The header as it was when the status went out (the live header before).
  const Header& sent_header() const { return wrote_header_ ? sent_header_ : header_; }
  // The trailer as the server would send it after the body.
  Header trailer() const { return TrailerFields(sent_header(), header_); }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool flushed_ = false;
  std::string body_;
};

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// The plain-text error reply: the status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", no Content-Length left
// from earlier, and the text followed by a newline.
void Error(ResponseWriter& w, std::string_view text, int status);

// The plain-text reply 404 "404 page not found".
void NotFound(ResponseWriter& w);

// Redirects to url with the status (301, 302, 303, 307, 308). A url without a
// scheme or host is made absolute against the request path first (keeping a
// final "/"), then cleaned. A GET or HEAD reply without a Content-Type gets
// "text/html; charset=utf-8", and a GET reply a short link body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Text made safe for HTML text and attribute values (& < > " ' escaped).
std::string HTMLEscape(std::string_view s);

// A time as HTTP headers carry it: "Mon, 02 Jan 2006 15:04:05 GMT" (UTC,
// whole seconds).
std::string FormatHTTPTime(base::Clock::time_point t);
// Parses the three date forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006".
base::Result<base::Clock::time_point> ParseHTTPTime(std::string_view text);

// The cleaned form of a slash-separated path: "." and ".." elements resolved,
// repeated slashes folded, never above the root ("/a/../../b" -> "/b"); an
// empty path cleans to ".". A path that starts with "/" keeps it.
std::string CleanPath(std::string_view path);

}  // namespace tolv::web
