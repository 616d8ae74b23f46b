/*
 * Decodes UTF-16 into UTF-8 in steps. Read hands out bytes from out_ and calls Fill when they run
 * out; Fill adds one buffer of input to pending_ and moves every complete character to out_. Bytes
 * of a character cut by a buffer's end wait in pending_ for the next round. The string forms drain
 * such a reader and drop the partial text on failure.
 */
#include "internal/vm/config/util/strutil.h"

#include <algorithm>
#include <cstring>

#include "internal/foundation/base/text.h"

namespace tolv::vm::config::strutil {

namespace {
constexpr size_t kBufferSize = 4096;
}  // namespace

base::Error UTF16Reader::Fill() {
  while (!eof_) {
    char buf[kBufferSize];
    auto got = in_.Read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) {
      eof_ = true;
      break;
    }
    pending_.append(buf, *got);
    if (!started_) {
      // One byte cannot show a byte-order mark, so reading goes on until two are there or the
      // input ends.
      if (pending_.size() < 2) continue;
      auto b0 = static_cast<unsigned char>(pending_[0]), b1 = static_cast<unsigned char>(pending_[1]);
      if (b0 == 0xFF && b1 == 0xFE) pending_.erase(0, 2);
      else if (b0 == 0xFE && b1 == 0xFF) pending_.erase(0, 2), big_endian_ = true;
      // The mark is looked for only once; the same two bytes later in the stream are decoded as a
      // character.
      started_ = true;
    }
    break;
  }
  auto unit = [&](size_t k) -> char32_t {
    auto lo = static_cast<unsigned char>(pending_[k]), hi = static_cast<unsigned char>(pending_[k + 1]);
    return big_endian_ ? static_cast<char32_t>((lo << 8) | hi) : static_cast<char32_t>((hi << 8) | lo);
  };
  size_t i = 0;
  for (; i + 1 < pending_.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low half needs bytes i + 2 and i + 3. If they are not both here, the high half stays
      // in pending_, unless the input has ended.
      if (i + 3 >= pending_.size()) {
        if (eof_) return base::Error::New("utf16: unpaired surrogate");
        break;  // the low half is in the next buffer
      }
      char32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return base::Error::New("utf16: unpaired surrogate");
      // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return base::Error::New("utf16: unpaired surrogate");
    }
    base::AppendRune(out_, u);
  }
  // Between reads up to three bytes can remain: a high half and the first byte of its partner.
  pending_.erase(0, i);
  if (eof_ && !pending_.empty()) return base::Error::New("utf16: odd number of bytes");
  return {};
}

base::Result<size_t> UTF16Reader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Fill may succeed without producing text, for instance after reading only the mark. Answering 0
  // then would look like the end of the stream, so the loop goes on until there is text, the end
  // or an error.
  while (out_pos_ >= out_.size()) {
    out_.clear();
    out_pos_ = 0;
    if (eof_) return size_t{0};
    if (base::Error err = Fill()) return base::Fail(err);
  }
  // A small n may split a multi-byte UTF-8 character between two calls.
  size_t k = std::min(n, out_.size() - out_pos_);
  std::memcpy(buf, out_.data() + out_pos_, k);
  out_pos_ += k;
  return k;
}

base::Result<std::string> FromUTF16leToString(base::Reader& in) {
  UTF16Reader r = FromUTF16le(in);
  std::string out;
  base::StringWriter w(&out);
  auto copied = base::Copy(r, w);
  if (!copied) return base::Fail(copied.error());
  return out;
}

base::Result<std::string> FromUTF16leToString(std::string_view bytes) {
  base::BytesSource in(bytes);
  return FromUTF16leToString(in);
}

}  // namespace tolv::vm::config::strutil
