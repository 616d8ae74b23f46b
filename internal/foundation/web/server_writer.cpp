/*
 * Builds one HTTP/1 reply and sends it on the connection's socket. WriteHeader fixes the status
 * and copies the header fields, Write gathers small pieces in pending_, and SendHead turns the
 * copy into text in out_ only when something must go out, so a short reply can still be given its
 * exact length. SendBody then sends head, kept bytes and chunk framing together. Finish comes last
 * and pushes out whatever is left. The first socket error stays in write_err_ and stops further
 * output, while Hijack hands the socket to the handler and ends the writer's part.
 */
#include "internal/foundation/web/server_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/mime.h"
#include "internal/foundation/web/server_body.h"
#include "internal/foundation/web/server_impl.h"

namespace tolv::web {

namespace {

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// The Date header, formatted once a second per thread.
const std::string& DateNow() {
  // Being per thread, the cache needs no lock. The returned reference is to this thread's string,
  // whose text changes with a later call in another second.
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  auto now = base::Clock::now();
  int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != cached_second) {
    cached_second = sec;
    cached = FormatHTTPTime(now);
  }
  return cached;
}

}  // namespace

// For a final status nothing is sent here; the choice is only recorded, and SendHead writes it
// later. The first final status wins, and an invalid code leaves the reply unstarted, so a later
// Write falls back to 200.
void ConnWriter::WriteHeader(int status) {
  if (hijacked_) {
    srv_.Log("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wrote_header_) {
    srv_.Log("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    srv_.Log("http: invalid WriteHeader code " + std::to_string(status));
    return;
  }
  // 101 is left out because no other reply follows it, so it counts as final. A 100, or any
  // informational status to an HTTP/1.0 client, is dropped without output.
  if (status >= 100 && status <= 199 && status != 101) {
    // An informational reply goes out at once and the real one follows.
    if (!http10_ && status != 100) {
      std::string out;
      AppendStatusLine(status, &out);
      AppendFields(header_, &out);
      out += "\r\n";
      Send({out});
    }
    return;
  }
  wrote_header_ = true;
  status_ = status;
  // Changes the handler makes to header_ from here on do not reach the head; SendBody reads
  // header_ again only for trailer values.
  sent_header_ = header_;
  if (sent_header_.Has("Content-Length")) {
    std::string v = sent_header_.Get("Content-Length");
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // strtoll alone is too lenient: it would read "+5" or " 5" as 5 and stop at the x in "5x". The
    // end check and the digits check refuse these, and the field is then removed so that SendHead
    // picks the framing.
    if (!v.empty() && end == v.c_str() + v.size() && n >= 0 &&
        v.find_first_not_of("0123456789") == std::string::npos) {
      declared_ = n;
    } else {
      srv_.Log("http: invalid Content-Length of " + base::Quote(v) + " sent");
      sent_header_.Del("Content-Length");
    }
  }
}

base::Result<size_t> ConnWriter::Write(std::string_view data) {
  if (hijacked_) {
    srv_.Log("http: response.Write on hijacked connection");
    return base::Fail(ErrHijacked());
  }
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return base::Fail(ErrBodyNotAllowed());
  if (write_err_) return base::Fail(write_err_);
  if (data.empty()) return size_t{0};
  written_ += static_cast<int64_t>(data.size());
  // A write that would pass the declared length is refused whole and its count taken back. With 10
  // declared and 8 written, 5 more would make 13, so written_ returns to 8 and a write of 2 still
  // fits.
  if (declared_ >= 0 && written_ > declared_) {
    written_ -= static_cast<int64_t>(data.size());
    return base::Fail(base::Error::New("http: wrote more than the declared Content-Length"));
  }
  if (head_) {
    // Nothing of a HEAD body is sent; the first bytes still choose the
    // content type and the length.
    if (!head_sent_ && pending_.size() < 512) pending_.append(data.substr(0, 512));
    return data.size();
  }
  // Small writes are only copied. A socket error therefore shows up in a later Write or Flush, not
  // in the call that supplied the bytes.
  if (pending_.size() + data.size() < kBufferSize) {
    pending_.append(data);
    return data.size();
  }
  // Large enough to go now: the head, what was kept back and this data
  // leave in one system call, without copying the data.
  SendHead(false);
  SendBody(data, false);
  if (write_err_) return base::Fail(write_err_);
  return data.size();
}

base::Error ConnWriter::Flush() {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(200);
  SendHead(false);
  // An empty piece still sends the head and everything in pending_.
  SendBody({}, false);
  return write_err_;
}

base::Result<size_t> ConnWriter::WriteFromPipe(SplicePipe& pipe) {
  if (hijacked_) {
    srv_.Log("http: response.Write on hijacked connection");
    return base::Fail(ErrHijacked());
  }
  if (!wrote_header_) WriteHeader(200);
  // Only a body of declared length goes out unframed, byte for byte.
  if (declared_ < 0 || head_ || !BodyAllowedForStatus(status_)) {
    return base::Fail(ErrNotSupported());
  }
  if (write_err_) return base::Fail(write_err_);
  const auto n = static_cast<int64_t>(pipe.pending());
  if (written_ + n > declared_) {
    return base::Fail(base::Error::New("http: wrote more than the declared Content-Length"));
  }
  // The head and the bytes kept back must leave before the spliced ones, or the body would arrive
  // out of order.
  SendHead(false);
  SendBody({}, false);
  if (write_err_) return base::Fail(write_err_);
  if (n == 0) return size_t{0};
  written_ += n;
  // The body's last bytes go out at once instead of waiting to be joined.
  auto put = c_.socket->SpliceOut(pipe, written_ < declared_);
  if (!put) {
    write_err_ = put.error();
    return base::Fail(write_err_);
  }
  return *put;
}

base::Result<std::unique_ptr<Conn>> ConnWriter::Hijack() {
  if (hijacked_) return base::Fail(ErrHijacked());
  if (wrote_header_ || head_sent_) {
    return base::Fail(base::Error::New("http: Hijack after the response was started"));
  }
  hijacked_ = true;
  {
    // The phase changes under the mutex Interrupt holds, so Interrupt either shuts the socket down
    // before the takeover or sees kHijacked and leaves it alone.
    std::lock_guard lock(srv_.mu);
    c_.phase = Phase::kHijacked;
  }
  srv_.changed.notify_all();  // Shutdown does not wait for taken-over connections
  // The new owner sets its own limits.
  c_.socket->SetReadDeadline({});
  c_.socket->SetWriteDeadline({});
  c_.socket->SetStallTimeout(std::chrono::nanoseconds(0));
  // Bytes already read from the socket but not consumed go along with it, otherwise the new owner
  // would lose the start of the client's data.
  return std::unique_ptr<Conn>(std::make_unique<SocketConn>(c_.socket, c_.in.take()));
}

base::Error ConnWriter::Interrupt() {
  // Looks at the phase and not at hijacked_, which is written without the lock.
  std::lock_guard lock(srv_.mu);
  if (c_.phase == Phase::kHijacked) return ErrHijacked();
  c_.socket->Shutdown();  // wakes a blocked read or write on the handler's thread
  return {};
}

void ConnWriter::Finish() {
  if (hijacked_) return;
  if (!wrote_header_) WriteHeader(200);
  // Passing true says the whole body is known, which lets SendHead state a Content-Length if the
  // head is still unsent.
  SendHead(true);
  SendBody({}, true);
  // With 10 bytes declared and 4 written, the client would take the next reply's first 6 bytes as
  // the rest of this body, so the connection cannot be reused.
  if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
    close_after_ = true;  // the client still waits for the rest
  }
}

bool ConnWriter::Reset() {
  // Once the head has been built it cannot be taken back; until then the reply can start afresh.
  // write_err_ is kept, since a broken socket stays broken.
  if (head_sent_ || hijacked_) return false;
  header_ = Header();
  sent_header_ = Header();
  pending_.clear();
  wrote_header_ = false;
  status_ = 200;
  written_ = 0;
  declared_ = -1;
  trailer_names_.clear();
  return true;
}

void ConnWriter::AppendStatusLine(int status, std::string* out) const {
  if (status == 200) {
    *out += http10_ ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    return;
  }
  *out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
  *out += std::to_string(status);
  *out += ' ';
  std::string_view text = StatusText(status);
  // A code without a known text still gets a reason, such as "599 status code 599".
  if (text.empty()) {
    *out += "status code ";
    *out += std::to_string(status);
  } else {
    *out += text;
  }
  *out += "\r\n";
}

bool ConnWriter::ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Setting bit 0x20 folds capitals onto small letters: 'A' is 0x41 and becomes 0x61, 'a'.
    // Spaces, colons and control characters fail the test.
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                             std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

void ConnWriter::AppendFields(const Header& h, std::string* out) {
  for (const auto& f : h.fields()) {
    if (!ValidFieldName(f.name)) continue;  // would corrupt the head
    for (const auto& v : f.values) {
      *out += f.name;
      *out += ": ";
      // Line breaks inside a value would start a new field; fold them.
      size_t from = 0;
      // Each line break character becomes one space, so "a\r\nb" goes out as "a", two spaces and
      // "b" on a single line.
      for (;;) {
        size_t brk = v.find_first_of("\r\n", from);
        if (brk == std::string::npos) {
          out->append(v, from, std::string::npos);
          break;
        }
        out->append(v, from, brk - from);
        *out += ' ';
        from = brk + 1;
      }
      *out += "\r\n";
    }
  }
}

// Only fills out_; the SendBody call that follows does the sending. It runs once per reply and
// settles the framing, and final means that no more body will come, so written_ is the full
// length.
void ConnWriter::SendHead(bool final) {
  if (head_sent_ || write_err_) return;
  head_sent_ = true;
  Header& h = sent_header_;
  const bool body_allowed = BodyAllowedForStatus(status_);
  h.Del("Transfer-Encoding");
  // An unread request body would be taken for the next request. If it is not fit to be read off,
  // the connection closes after this reply.
  if (!body_.done() && !final_body_ok()) close_after_ = true;
  if (body_.failed()) close_after_ = true;  // where the next request starts is unknown
  if (srv_.ShuttingDown()) close_after_ = true;
  if (HasToken(h, "Connection", "close")) close_after_ = true;

  // Announced trailers need a chunked body to follow; a reply that cannot
  // carry them does not announce them.
  const bool trailers = h.Has("Trailer") && declared_ < 0 && !http10_ && !head_ && body_allowed;
  if (trailers) trailer_names_ = AnnouncedTrailers(h);
  if (trailer_names_.empty()) h.Del("Trailer");
  // The order matters: a declared length wins, then trailers force chunks, then a finished body
  // gets its counted length. A handler that writes "ok" and returns yields Content-Length: 2. For
  // HEAD the count is used only if it is above zero and below kBufferSize, since a larger body
  // would have left before its length was known.
  if (declared_ >= 0) {
    // The handler said how long the body is.
  } else if (!trailer_names_.empty()) {
    chunked_ = true;
    h.Set("Transfer-Encoding", "chunked");
  } else if (final && body_allowed &&
             !(head_ && (written_ == 0 || written_ >= static_cast<int64_t>(kBufferSize)))) {
    h.Set("Content-Length", std::to_string(written_));
  } else if (head_ || !body_allowed) {
    // No body follows.
  } else if (!http10_) {
    chunked_ = true;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    close_after_ = true;  // the end of the connection ends the body
  }
  // Applies even to a length the handler declared, as these statuses carry no body.
  if (!body_allowed) h.Del("Content-Length");
  if (!h.Has("Content-Type") && body_allowed && !pending_.empty()) {
    h.Set("Content-Type", DetectContentType(pending_));
  }
  if (!h.Has("Date")) h.Set("Date", DateNow());
  // An HTTP/1.0 reply needs no such field, since closing is that version's default.
  if (close_after_ && !http10_ && !HasToken(h, "Connection", "close")) {
    h.Set("Connection", "close");
  }
  out_.reserve(256);
  AppendStatusLine(status_, &out_);
  AppendFields(h, &out_);
  out_ += "\r\n";
  // HEAD bytes were kept only for the content type, so they go once it is chosen.
  if (head_) pending_.clear();
}

// Tells whether the unread request body may be read off to keep the connection. A client still
// waiting for 100 Continue may never send it, and a declared length above kMaxDrain costs too
// much; an unknown length passes.
bool ConnWriter::final_body_ok() const {
  if (body_.expect_continue_pending()) return false;
  return req_.content_length < 0 || req_.content_length <= static_cast<int64_t>(kMaxDrain);
}

void ConnWriter::SendBody(std::string_view more, bool last) {
  if (write_err_) return;
  // Six is the most there can be: head, size line, kept bytes, new bytes, the chunk's line break
  // and the last chunk.
  std::string_view pieces[6];
  size_t count = 0;
  if (!out_.empty()) pieces[count++] = out_;
  char size_line[32];
  const size_t body = pending_.size() + more.size();
  // An empty body must not be framed, because a chunk of size 0 would end the reply early.
  if (body > 0 && !head_ && BodyAllowedForStatus(status_)) {
    if (chunked_) {
      // The size is hexadecimal and covers both parts as one chunk: 3 kept bytes and 20 new ones
      // make 23, sent as "17".
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body);
      pieces[count++] = std::string_view(size_line, static_cast<size_t>(len));
    }
    if (!pending_.empty()) pieces[count++] = pending_;
    if (!more.empty()) pieces[count++] = more;
    if (chunked_) pieces[count++] = "\r\n";
  }
  // Declared out here because pieces only points at the text, which has to live until Send.
  std::string last_chunk;
  if (last && chunked_) {
    if (trailer_names_.empty()) {
      pieces[count++] = "0\r\n\r\n";
    } else {
      // The trailer carries the values the handler set after the body.
      Header fields;
      for (const std::string& name : trailer_names_)
        for (const std::string& v : header_.Values(name)) fields.Add(name, v);
      last_chunk = "0\r\n";
      AppendFields(fields, &last_chunk);
      last_chunk += "\r\n";
      pieces[count++] = last_chunk;
    }
  }
  if (count > 0) Send(std::span<const std::string_view>(pieces, count));
  // Cleared only after Send, as the pieces are views into both strings.
  out_.clear();
  pending_.clear();
}

void ConnWriter::Send(std::span<const std::string_view> pieces) {
  if (write_err_) return;
  // The first error is kept, and both this method and SendBody do nothing once it is set. Callers
  // find it in write_err_.
  if (auto w = c_.socket->WriteV(pieces); !w) write_err_ = w.error();
}

void ConnWriter::Send(std::initializer_list<std::string_view> pieces) {
  Send(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

}  // namespace tolv::web
