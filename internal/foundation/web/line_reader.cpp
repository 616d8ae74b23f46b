/*
 * Cuts a byte stream into lines inside one buffer and hands out views of it, which is why a line
 * lasts only until the next call. The connection is read only when no complete line is waiting.
 */
#include "internal/foundation/web/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tolv::web {

LineReader::LineReader(Conn& conn, size_t initial, size_t limit, base::Error too_long)
    : conn_(conn), limit_(std::max<size_t>(limit, 1)), too_long_(std::move(too_long)) {
  // The buffer never has size 0, as a read into no space would look like the end of the stream.
  buf_.resize(std::clamp<size_t>(initial, 1, limit_));
}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  while (true) {
    // With everything handed out, the buffer is reused from the front without moving bytes.
    if (start_ == end_) start_ = end_ = scanned_ = 0;
    const char* from = buf_.data() + start_ + scanned_;
    if (const void* nl = std::memchr(from, '\n', end_ - start_ - scanned_)) {
      const size_t at = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + start_, at - start_);
      start_ = at + 1;
      scanned_ = 0;
      return std::optional<std::string_view>(line);
    }
    // The next search skips these bytes, so a long line arriving in small pieces is not scanned
    // again from its start.
    scanned_ = end_ - start_;
    if (end_ == buf_.size()) {
      // Full: move the unfinished line to the front, then grow if it still
      // fills the buffer.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() >= limit_) return base::Fail(too_long_);
        // With sizes 4 and 16 the buffer grows 4, 8, 16; a line must fit together with its line
        // feed.
        buf_.resize(std::min(buf_.size() * 2, limit_));
      }
    }
    auto n = conn_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return std::optional<std::string_view>();
    end_ += *n;
  }
}

}  // namespace tolv::web
