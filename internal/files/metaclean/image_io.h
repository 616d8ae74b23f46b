// Buffered input and output shared by the image cleaners. Internal to
// internal/files/metaclean.
//
// The cleaners walk a file once from start to end. InBuf reads through a
// 64 KiB read-ahead buffer and skips by repositioning the source; OutBuf
// gathers small writes (markers, headers, short segments) and passes long
// runs straight through. Both hand large ranges to base::CopyRange so that a
// staged file copied into a file moves inside the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"

namespace tolv::files::metaclean::detail {

inline constexpr size_t kImageBuffer = 64 * 1024;

class OutBuf {
 public:
  explicit OutBuf(base::Writer& w) : w_(w) { buf_.reserve(kImageBuffer); }
  base::Error Write(std::string_view data);
  base::Error Flush();
  // Copies n bytes of `in` at off to the writer and leaves `in` positioned
  // at off + n. Long ranges skip the buffer (and the kernel moves them when
  // both ends are files).
  base::Error CopyFrom(base::Source& in, int64_t off, int64_t n);

 private:
  base::Writer& w_;
  std::string buf_;
};

class InBuf {
 public:
  explicit InBuf(base::Source& src) : src_(src), buf_(kImageBuffer, '\0') {}

  // The buffered bytes, refilling when the buffer is empty; an empty view
  // means the end of the input.
  base::Result<std::string_view> Peek();
  void Consume(size_t n) { pos_ += n; }
  // One byte, or -1 at the end of the input.
  base::Result<int> Byte();
  // Exactly n bytes; base::ErrUnexpectedEOF() when the input ends first.
  base::Error ReadFull(char* out, size_t n);
  // Passes over n bytes without reading them (the source is repositioned).
  // Reading past the end is found by the next read.
  base::Error Skip(int64_t n);
  // Copies exactly n bytes to out; base::ErrUnexpectedEOF() when the input
  // ends first.
  base::Error CopyTo(OutBuf& out, int64_t n);

 private:
  size_t Avail() const { return end_ - pos_; }

  base::Source& src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The orientation (1 to 8) in the first IFD of the TIFF block of an EXIF
// segment (the bytes after "Exif" and two zero bytes), or 0 when there is
// none. Only the first IFD is looked at, and every read is bounds-checked.
int ExifOrientation(std::string_view tiff);

}  // namespace tolv::files::metaclean::detail
