/*
 * Turns the raw bytes of a connection into request body bytes, handing them out over as many Read
 * calls as the handler makes. Read settles stored errors, the end of the body and the interim
 * reply, then picks the length or the chunk decoder. Both take payload through ReadRaw; chunk
 * framing goes through ReadLine, which leaves the line in the connection's buffer for the caller
 * to consume. Progress between calls lives in left_, state_, done_ and err_.
 */
#include "internal/foundation/web/server_body.h"

#include <algorithm>
#include <cstring>

#include "internal/foundation/web/server_impl.h"
#include "internal/foundation/base/text.h"

namespace tolv::web {

namespace {

const base::Error& ErrChunkLineTooLong() {
  return base::Sentinel<ErrChunkLineTooLong>("http: chunk line too long");
}
const base::Error& ErrTrailerTooLarge() {
  return base::Sentinel<ErrTrailerTooLarge>("http: trailer too large");
}
const base::Error& ErrBadChunking() {
  return base::Sentinel<ErrBadChunking>("http: malformed chunked encoding");
}

}  // namespace

// A result of zero for a nonzero n means the body has ended. The first error is kept and returned
// by every later call, so decoding never resumes in the middle of broken framing.
base::Result<size_t> ServerBody::Read(char* out, size_t n) {
  if (err_) return base::Fail(err_);
  if (done_ || n == 0) return size_t{0};
  if (expect_continue_ && !sent_continue_) {
    // Set before the write, and even when the write is skipped, so the interim reply is tried at
    // most once.
    sent_continue_ = true;
    // Once the reply has started, an interim reply can no longer go out.
    if (!(response_started_ && *response_started_)) {
      if (auto w = c_.socket->Write("HTTP/1.1 100 Continue\r\n\r\n"); !w) {
        err_ = w.error();
        return base::Fail(err_);
      }
    }
  }
  auto got = framing_ == Framing::kLength ? ReadLength(out, n) : ReadChunked(out, n);
  if (!got) err_ = got.error();
  return got;
}

base::Result<size_t> ServerBody::ReadLength(char* out, size_t n) {
  // Capping at left_ keeps the next request's bytes in the buffer: with 10 left and 14 buffered,
  // 10 are taken and 4 stay.
  auto got = ReadRaw(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
  if (!got) return got;
  if (*got == 0) return base::Fail(base::ErrUnexpectedEOF());
  left_ -= *got;
  if (left_ == 0) done_ = true;
  return got;
}

// For "5\r\nhello\r\n0\r\n\r\n", a first call with enough room returns 5 bytes if they have all
// arrived; the next passes the CRLF, the zero size and the empty trailer line, then returns 0.
base::Result<size_t> ServerBody::ReadChunked(char* out, size_t n) {
  for (;;) {
    switch (state_) {
      case ChunkState::kSize: {
        auto line = ReadLine(kMaxChunkLine, ErrChunkLineTooLong());
        if (!line) return base::Fail(line.error());
        auto size = ParseChunkSize(*line);
        c_.in.consume(line->size() + 2);
        if (!size) return base::Fail(size.error());
        if (*size == 0) {
          state_ = ChunkState::kTrailer;
        } else {
          left_ = *size;
          state_ = ChunkState::kData;
        }
        break;
      }
      case ChunkState::kData: {
        auto got = ReadRaw(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
        if (!got) return got;
        if (*got == 0) return base::Fail(base::ErrUnexpectedEOF());
        left_ -= *got;
        if (left_ == 0) state_ = ChunkState::kDataEnd;
        return got;
      }
      case ChunkState::kDataEnd: {
        // With a limit of 0 only a bare CRLF passes; chunk data longer than its announced size
        // fails here.
        auto line = ReadLine(0, ErrBadChunking());
        if (!line) return base::Fail(line.error());
        c_.in.consume(2);
        state_ = ChunkState::kSize;
        break;
      }
      case ChunkState::kTrailer: {
        // Trailer fields are read and dropped; together they count
        // against the limit of a request head.
        size_t budget = trailer_budget_ > trailer_used_ ? trailer_budget_ - trailer_used_ : 0;
        auto line = ReadLine(budget, ErrTrailerTooLarge());
        if (!line) return base::Fail(line.error());
        size_t len = line->size();
        c_.in.consume(len + 2);
        trailer_used_ += len + 2;
        if (len == 0) {
          done_ = true;
          return size_t{0};
        }
        // The budget passed to ReadLine leaves out the CRLF, which is counted here: with 100 left,
        // a 99-byte field uses 101 and is refused.
        if (trailer_used_ > trailer_budget_) return base::Fail(ErrTrailerTooLarge());
        break;
      }
    }
  }
}

base::Result<size_t> ServerBody::ReadRaw(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (!c_.in.empty()) {
    size_t k = std::min(n, c_.in.size());
    std::memcpy(out, c_.in.data(), k);
    c_.in.consume(k);
    return k;
  }
  return c_.socket->Read(out, n);
}

base::Result<std::string_view> ServerBody::ReadLine(size_t limit, const base::Error& too_long) {
  size_t scanned = 0;
  for (;;) {
    std::string_view have = c_.in.view();
    size_t lf = have.find('\n', scanned);
    if (lf != std::string_view::npos) {
      if (lf == 0 || have[lf - 1] != '\r') return base::Fail(ErrBadChunking());
      if (lf - 1 > limit) return base::Fail(too_long);
      return have.substr(0, lf - 1);
    }
    // Limit bytes plus a CR may still be waiting for their LF; one more byte cannot fit.
    if (have.size() > limit + 1) return base::Fail(too_long);
    // An offset from the front of the unread bytes, so it still holds after prepare moves or
    // reallocates them.
    scanned = have.size();
    char* at = c_.in.prepare(kBodyRead);
    // Never read past what the line may still hold by much.
    size_t room = std::min(c_.in.room(), limit + 2 - have.size() + kBodyRead);
    auto got = c_.socket->Read(at, room);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(base::ErrUnexpectedEOF());
    c_.in.commit(*got);
  }
}

base::Result<uint64_t> ServerBody::ParseChunkSize(std::string_view line) {
  uint64_t size = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    int v = base::HexDigitValue(line[i]);
    if (v < 0) break;
    // Fifteen digits, leading zeros included, stay below 2^60, so size cannot overflow.
    if (i >= 15) return base::Fail(base::Error::New("http: chunk size too large"));
    size = size * 16 + static_cast<uint64_t>(v);
  }
  if (i == 0) return base::Fail(ErrBadChunking());
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return base::Fail(ErrBadChunking());
  for (; i < line.size(); ++i) {
    // Extensions are ignored, but no control byte may hide in them.
    unsigned char ch = static_cast<unsigned char>(line[i]);
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return base::Fail(ErrBadChunking());
  }
  return size;
}

}  // namespace tolv::web
