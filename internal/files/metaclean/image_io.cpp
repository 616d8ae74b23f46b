/*
 * Buffers reads from a source and writes to a writer, so a format walk can go byte by byte without
 * a call to the stream for each. InBuf refills in Peek, on which its byte, block and copy reads
 * rest; OutBuf gathers output and passes it on in order. Long copies skip the buffers once the
 * pending bytes are out. A caller must flush at the end, or the last bytes never reach the writer.
 */
#include "internal/files/metaclean/image_io.h"

#include <algorithm>
#include <cstring>

namespace tolv::files::metaclean::detail {

base::Error OutBuf::Write(std::string_view data) {
  if (buf_.size() + data.size() <= kImageBuffer) {
    buf_.append(data);
    return {};
  }
  // Bytes gathered earlier must go out first, or large data written directly would overtake them.
  if (base::Error e = Flush()) return e;
  if (data.size() >= kImageBuffer) return w_.Write(data);
  buf_.append(data);
  return {};
}

base::Error OutBuf::Flush() {
  if (buf_.empty()) return {};
  base::Error e = w_.Write(buf_);
  buf_.clear();
  return e;
}

base::Error OutBuf::CopyFrom(base::Source& in, int64_t off, int64_t n) {
  if (n < static_cast<int64_t>(kImageBuffer) / 4) {
    // Short ranges (most chunks of a small file) go through the buffer.
    std::string tmp;
    if (base::Error e = base::ReadFullAt(in, off, static_cast<size_t>(n), &tmp)) return e;
    if (base::Error e = Write(tmp)) return e;
    // Leaves the source just after the range, where InBuf's next refill has to go on.
    return in.Seek(off + n);
  }
  if (base::Error e = Flush()) return e;
  return base::CopyRange(in, off, n, w_);
}

// Refills only when all buffered bytes are used; an empty view means the source has ended. The
// next refill overwrites what the view points to.
base::Result<std::string_view> InBuf::Peek() {
  if (pos_ == end_) {
    auto got = src_.Read(buf_.data(), buf_.size());
    if (!got) return base::Fail(got.error());
    pos_ = 0;
    end_ = *got;
  }
  return std::string_view(buf_.data() + pos_, end_ - pos_);
}

base::Result<int> InBuf::Byte() {
  auto view = Peek();
  if (!view) return base::Fail(view.error());
  // -1 lies outside 0 to 255, so the end cannot be mistaken for a byte 0xFF.
  if (view->empty()) return -1;
  pos_++;
  return static_cast<unsigned char>(view->front());
}

base::Error InBuf::ReadFull(char* out, size_t n) {
  while (n > 0) {
    auto view = Peek();
    if (!view) return view.error();
    if (view->empty()) return base::ErrUnexpectedEOF();
    size_t k = std::min(n, view->size());
    std::memcpy(out, view->data(), k);
    pos_ += k;
    out += k;
    n -= k;
  }
  return {};
}

base::Error InBuf::Skip(int64_t n) {
  if (n <= static_cast<int64_t>(Avail())) {
    pos_ += static_cast<size_t>(n);
    return {};
  }
  // The source already stands after the buffered bytes, so only the remainder is sought: skipping
  // 300 with 100 buffered moves it 200 further.
  n -= static_cast<int64_t>(Avail());
  pos_ = end_ = 0;
  return src_.Seek(src_.Position() + n);
}

base::Error InBuf::CopyTo(OutBuf& out, int64_t n) {
  size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(Avail())));
  if (k > 0) {
    if (base::Error e = out.Write({buf_.data() + pos_, k})) return e;
    pos_ += k;
    n -= static_cast<int64_t>(k);
  }
  if (n >= static_cast<int64_t>(kImageBuffer)) {
    // The buffer is empty here, so the source's own position is ours.
    return out.CopyFrom(src_, src_.Position(), n);
  }
  while (n > 0) {
    auto view = Peek();
    if (!view) return view.error();
    if (view->empty()) return base::ErrUnexpectedEOF();
    k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(view->size())));
    if (base::Error e = out.Write(view->substr(0, k))) return e;
    pos_ += k;
    n -= static_cast<int64_t>(k);
  }
  return {};
}

}  // namespace tolv::files::metaclean::detail
