// Netpbm pixmaps (binary "P6" with a maximum value up to 255, as QEMU's
// screendump writes them; "#" comments allowed in the header), and BMP
// writing: 24-bit BI_RGB rows, bottom-up, padded to four bytes.
#include <cctype>
#include <string>

#include "internal/foundation/imaging/imaging.h"

namespace tolv::imaging {
namespace {

// Skips white space and comments, then reads one decimal number.
bool ReadNumber(std::span<const uint8_t> d, size_t& pos, uint32_t& out) {
  // The index only moves forward, and a comment may stand before any of the three header numbers,
  // since each call skips white space and comments first.
  while (pos < d.size()) {
    if (d[pos] == '#') {
      while (pos < d.size() && d[pos] != '\n') ++pos;
    } else if (std::isspace(d[pos])) {
      ++pos;
    } else {
      break;
    }
  }
  // End of input and a sign such as "-" both fail here, leaving out untouched.
  if (pos >= d.size() || !std::isdigit(d[pos])) return false;
  uint64_t v = 0;
  while (pos < d.size() && std::isdigit(d[pos])) {
    v = v * 10 + (d[pos++] - '0');
    // Checked after every digit, so v stays within 32 bits before the next multiplication and the
    // 64-bit product cannot wrap however many digits follow.
    if (v > 0xffffffffULL) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

void PutLE16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLE32(std::vector<uint8_t>& o, uint32_t v) {
  PutLE16(o, v & 0xffff);
  PutLE16(o, v >> 16);
}

}  // namespace

base::Result<Image> DecodePPM(std::span<const uint8_t> d, const Limits& limits) {
  if (d.size() < 2 || d[0] != 'P' || d[1] != '6') return base::Fail("ppm: not a binary pixmap (P6)");
  size_t pos = 2;
  uint32_t w = 0, h = 0, max = 0;
  if (!ReadNumber(d, pos, w) || !ReadNumber(d, pos, h) || !ReadNumber(d, pos, max)) {
    return base::Fail("ppm: bad header");
  }
  if (pos >= d.size() || !std::isspace(d[pos])) return base::Fail("ppm: bad header");
  // Exactly one white space byte ends the header. Skipping more would eat pixels, as a first
  // sample of 10 or 32 looks like white space.
  ++pos;
  if (w == 0 || h == 0 || max == 0 || max > 255) return base::Fail("ppm: unsupported size or depth");
  // The limits come before the length check and the allocation, so a huge declared size is
  // reported as too large even when no pixel data follows.
  if (w > limits.max_side || h > limits.max_side || uint64_t{w} * h > limits.max_pixels) {
    return base::Fail(ErrTooLarge());
  }
  const uint64_t need = uint64_t{w} * h * 3;
  if (d.size() - pos < need) return base::Fail("ppm: truncated pixel data");
  Image img{w, h, {}};
  img.rgba.resize(uint64_t{w} * h * 4);
  for (uint64_t i = 0; i < uint64_t{w} * h; ++i) {
    for (int c = 0; c < 3; ++c) {
      uint32_t v = d[pos + i * 3 + c];
      // Scales 0..max to 0..255, rounding to nearest: with max 100, a sample of 50 gives (12750 +
      // 50) / 100 = 128.
      img.rgba[i * 4 + c] = static_cast<uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
    }
    img.rgba[i * 4 + 3] = 255;
  }
  return img;
}

base::Result<std::vector<uint8_t>> EncodeBMP(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != uint64_t{image.width} * image.height * 4) {
    return base::Fail("bmp: the pixels do not match the size");
  }
  // Rounds the row up to a multiple of four: width 3 has 9 bytes of colour and becomes 12, so
  // three zero bytes are appended below.
  const uint32_t row = (image.width * 3 + 3) & ~3u;
  const uint64_t pixels = uint64_t{row} * image.height;
  // The file size field has 32 bits and also counts the 54 bytes of headers (14 + 40) before the
  // pixels.
  if (pixels > 0xffffffffULL - 54) return base::Fail("bmp: picture too large");
  std::vector<uint8_t> o;
  o.reserve(54 + pixels);
  o.push_back('B');
  o.push_back('M');
  PutLE32(o, static_cast<uint32_t>(54 + pixels));
  PutLE32(o, 0);
  PutLE32(o, 54);
  PutLE32(o, 40);
  PutLE32(o, image.width);
  // A positive height declares bottom-up rows, so the loop below must start from the last one.
  PutLE32(o, image.height);
  PutLE16(o, 1);
  PutLE16(o, 24);
  PutLE32(o, 0);
  PutLE32(o, static_cast<uint32_t>(pixels));
  PutLE32(o, 2835);
  PutLE32(o, 2835);
  PutLE32(o, 0);
  PutLE32(o, 0);
  // The test runs before the decrement, so row 0 is still written and the unsigned y ends the loop
  // without being used after wrapping.
  for (uint32_t y = image.height; y-- > 0;) {
    const uint8_t* p = image.rgba.data() + uint64_t{y} * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x, p += 4) {
      // Samples are stored blue, green, red; alpha is dropped.
      o.push_back(p[2]);
      o.push_back(p[1]);
      o.push_back(p[0]);
    }
    for (uint32_t pad = image.width * 3; pad < row; ++pad) o.push_back(0);
  }
  return o;
}

}  // namespace tolv::imaging
