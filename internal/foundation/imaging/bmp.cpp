// BMP, read by hand: the file header, a core (12-byte) or info (40-byte and
// later: 52, 56, 108, 124) header, an optional colour table, and rows of
// uncompressed pixels, bottom-up or (negative height) top-down.
//
// Decoded: 1, 4 and 8 bits through the colour table; 16 and 32 bits as
// BI_RGB (5-5-5 and 8-8-8 with the top byte unused) or through bit-field
// masks (BI_BITFIELDS, BI_ALPHABITFIELDS); 24 bits as B, G, R. The
// compressed forms (RLE, embedded JPEG or PNG) have a readable header but do
// not decode.
#include <bit>
#include <cstring>
#include <string>

#include "internal/foundation/imaging/codecs.h"

namespace tolv::imaging::detail {

namespace {

constexpr size_t kFileHeader = 14;
constexpr uint32_t kRGB = 0;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct Layout {
  Header header{Format::kBMP, 0, 0};
  bool top_down = false;
  bool core = false;  // 12-byte header: 3-byte colour table entries
  uint16_t bpp = 0;
  uint32_t compression = kRGB;
  uint32_t colors_used = 0;
  uint32_t data_offset = 0;
  size_t after_header = 0;  // where masks (info header) or the colour table begin
  uint32_t masks[4] = {0, 0, 0, 0};
  bool masks_in_header = false;
  bool alpha_in_header = false;
};

base::Result<Layout> ReadLayout(std::span<const uint8_t> data) {
  auto bad = [](std::string_view text) { return base::Fail(CodecError(Format::kBMP, text)); };
  if (data.size() < kFileHeader + 4 || data[0] != 'B' || data[1] != 'M')
    return bad("unreadable header");
  Layout l;
  const uint8_t* p = data.data();
  l.data_offset = LE32(p + 10);
  const uint32_t size = LE32(p + kFileHeader);
  if (size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124) {
    return bad("unsupported header of " + std::to_string(size) + " bytes");
  }
  if (data.size() < kFileHeader + size) return bad("unexpected end of data in the header");
  const uint8_t* h = p + kFileHeader;
  l.after_header = kFileHeader + size;
  if (size == 12) {
    l.core = true;
    l.header.width = LE16(h + 4);
    l.header.height = LE16(h + 6);
    l.bpp = LE16(h + 10);
  } else {
    const auto width = static_cast<int32_t>(LE32(h + 4));
    const auto height = static_cast<int32_t>(LE32(h + 8));
    if (width <= 0 || height == 0 || height == INT32_MIN) return bad("invalid size");
    l.header.width = static_cast<uint32_t>(width);
    l.top_down = height < 0;
    l.header.height = static_cast<uint32_t>(height < 0 ? -height : height);
    l.bpp = LE16(h + 14);
    l.compression = LE32(h + 16);
    l.colors_used = LE32(h + 32);
    if (size >= 52) {
      for (int i = 0; i < 3; ++i) l.masks[i] = LE32(h + 40 + 4 * i);
      l.masks_in_header = true;
    }
    if (size >= 56) {
      l.masks[3] = LE32(h + 52);
      l.alpha_in_header = true;
    }
  }
  if (l.header.width == 0 || l.header.height == 0) return bad("invalid size");
  return l;
}

// One channel of a bit-field mask, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  uint8_t Of(uint32_t pixel, uint8_t absent) const {
    if (bits == 0) return absent;
    const uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

base::Result<Channel> ChannelOf(uint32_t mask, int bpp) {
  Channel c;
  if (mask == 0) return c;
  if (bpp < 32 && (mask >> bpp) != 0)
    return base::Fail(CodecError(Format::kBMP, "bit-field mask wider than the pixel"));
  c.mask = mask;
  c.shift = std::countr_zero(mask);
  c.bits = std::popcount(mask);
  if (std::countr_one(mask >> c.shift) != c.bits) {
    return base::Fail(CodecError(Format::kBMP, "bit-field mask with a gap"));
  }
  return c;
}

}  // namespace

base::Result<Header> BMPHeader(std::span<const uint8_t> data) {
  auto layout = ReadLayout(data);
  if (!layout) return base::Fail(layout.error());
  return layout->header;
}

base::Result<Image> BMPDecode(std::span<const uint8_t> data, const Limits& limits) {
  auto read = ReadLayout(data);
  if (!read) return base::Fail(read.error());
  Layout& l = *read;
  auto bad = [](std::string_view text) { return base::Fail(CodecError(Format::kBMP, text)); };
  if (auto err = CheckLimits(l.header, limits)) return base::Fail(err);

  // The masks of the pixel forms that use them.
  uint32_t masks[4] = {0, 0, 0, 0};
  size_t table = l.after_header;  // the colour table follows the masks
  if (l.compression == kBitFields || l.compression == kAlphaBitFields) {
    if (l.bpp != 16 && l.bpp != 32) return bad("bit fields need 16 or 32 bits a pixel");
    if (l.masks_in_header) {
      std::memcpy(masks, l.masks, sizeof masks);
      if (!l.alpha_in_header && l.compression == kBitFields) masks[3] = 0;
      if (!l.alpha_in_header && l.compression == kAlphaBitFields) return bad("no alpha mask");
    } else {
      const int n = l.compression == kAlphaBitFields ? 4 : 3;
      if (data.size() < table + 4 * size_t(n)) return bad("unexpected end of data in the masks");
      for (int i = 0; i < n; ++i) masks[i] = LE32(data.data() + table + 4 * i);
      table += 4 * size_t(n);
    }
  } else if (l.compression != kRGB) {
    return bad("compressed pictures are not supported");
  } else if (l.bpp == 16) {
    masks[0] = 0x7c00;
    masks[1] = 0x03e0;
    masks[2] = 0x001f;
  } else if (l.bpp == 32) {
    // BI_RGB keeps no alpha: the fourth byte is unused.
    masks[0] = 0x00ff0000;
    masks[1] = 0x0000ff00;
    masks[2] = 0x000000ff;
  } else if (l.bpp != 1 && l.bpp != 4 && l.bpp != 8 && l.bpp != 24) {
    return bad("unsupported bits a pixel: " + std::to_string(l.bpp));
  }
  if (l.core && l.bpp != 1 && l.bpp != 4 && l.bpp != 8 && l.bpp != 24) {
    return bad("unsupported bits a pixel: " + std::to_string(l.bpp));
  }

  Channel channels[4];
  if (l.bpp == 16 || l.bpp == 32) {
    for (int i = 0; i < 4; ++i) {
      auto c = ChannelOf(masks[i], l.bpp);
      if (!c) return base::Fail(c.error());
      channels[i] = *c;
    }
  }

  // The colour table of the indexed forms; an index past its end is black.
  uint8_t palette[256][4];
  std::memset(palette, 0, sizeof palette);
  if (l.bpp <= 8) {
    const uint32_t most = 1u << l.bpp;
    uint32_t count = l.colors_used == 0 || l.colors_used > most ? most : l.colors_used;
    const size_t entry = l.core ? 3 : 4;
    // A table shorter than the depth allows ends where the pixels begin.
    if (l.data_offset >= table && (l.data_offset - table) / entry < count) {
      count = static_cast<uint32_t>((l.data_offset - table) / entry);
    }
    if (table + count * entry > data.size())
      return bad("unexpected end of data in the colour table");
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = data.data() + table + i * entry;
      palette[i][0] = e[2];
      palette[i][1] = e[1];
      palette[i][2] = e[0];
    }
  }

  const uint64_t stride = (uint64_t{l.header.width} * l.bpp + 31) / 32 * 4;
  if (l.data_offset > data.size() || stride * l.header.height > data.size() - l.data_offset) {
    return bad("unexpected end of data in the pixels");
  }
  auto image = Allocate(l.header);
  if (!image) return base::Fail(image.error());

  const uint32_t width = l.header.width;
  for (uint32_t r = 0; r < l.header.height; ++r) {
    const uint8_t* src = data.data() + l.data_offset + r * stride;
    const uint32_t y = l.top_down ? r : l.header.height - 1 - r;
    uint8_t* out = image->rgba.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      switch (l.bpp) {
        case 1:
        case 4:
        case 8: {
          const uint32_t bit = x * l.bpp;
          const unsigned index = (src[bit / 8] >> (8 - l.bpp - bit % 8)) & ((1u << l.bpp) - 1);
          std::memcpy(out, palette[index], 3);
          out[3] = 255;
          break;
        }
        case 24:
          out[0] = src[3 * x + 2];
          out[1] = src[3 * x + 1];
          out[2] = src[3 * x];
          out[3] = 255;
          break;
        default: {
          const uint32_t px = l.bpp == 16 ? LE16(src + 2 * x) : LE32(src + 4 * x);
          for (int c = 0; c < 3; ++c) out[c] = channels[c].Of(px, 0);
          out[3] = channels[3].Of(px, 255);
          break;
        }
      }
    }
  }
  return image;
}

}  // namespace tolv::imaging::detail
