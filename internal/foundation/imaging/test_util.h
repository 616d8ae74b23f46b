// Sample pictures for tests, made with the same libraries' encoders (and a
// hand-written BMP), so that no binary fixture is needed. Valid input only:
// the encoders' own error handling is left at its defaults.
#pragma once

#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "internal/foundation/imaging/imaging.h"

namespace tolv::imaging::testing {

// A picture whose every pixel comes from f(x, y) -> {r, g, b, a}.
inline Image Pattern(uint32_t width, uint32_t height,
                     const std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)>& f) {
  Image image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      auto px = f(x, y);
      std::memcpy(image.rgba.data() + (size_t{y} * width + x) * 4, px.data(), 4);
    }
  }
  return image;
}

// Distinct colours and alpha everywhere: catches swapped channels, flipped
// or shifted rows and columns.
inline Image Busy(uint32_t width, uint32_t height) {
  return Pattern(width, height, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 5 + 3),
                                  static_cast<uint8_t>(x * y + 11),
                                  static_cast<uint8_t>(255 - x * 3)};
  });
}

// Large areas of flat colour, which lossy encoders keep close.
inline Image Blocks(uint32_t width, uint32_t height) {
  return Pattern(width, height, [width, height](uint32_t x, uint32_t y) {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!right && !bottom) return std::array<uint8_t, 4>{220, 30, 40, 255};
    if (right && !bottom) return std::array<uint8_t, 4>{30, 200, 60, 255};
    if (!right) return std::array<uint8_t, 4>{40, 50, 210, 255};
    return std::array<uint8_t, 4>{240, 240, 240, 255};
  });
}

inline void AppendTo(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
inline void NoFlush(png_structp) {}

// A PNG of the given stored form. rows holds the packed samples of each row
// as libpng expects them (16-bit samples big-endian); palette and trns are
// used when not empty. With header_only the file stops a few bytes into its
// first IDAT chunk: the header reads, the pixels do not.
struct PNGSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;               // alpha of palette entries
  std::optional<png_color_16> trns_color;  // the transparent colour of grey or RGB
  bool header_only = false;
};

inline std::vector<uint8_t> MakePNG(const PNGSpec& spec) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendTo, NoFlush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.trns.empty()) {
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  } else if (spec.trns_color) {
    png_color_16 c = *spec.trns_color;
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  png_write_info(png, info);
  if (spec.header_only) {
    // The start of an IDAT chunk that says 64 bytes follow, then only 8.
    const uint8_t idat[] = {0, 0, 0, 64, 'I', 'D', 'A', 'T', 0x78, 0x9c, 1, 2, 3, 4, 5, 6};
    out.insert(out.end(), idat, idat + sizeof idat);
  } else {
    std::vector<png_bytep> rows;
    for (const auto& r : spec.rows) rows.push_back(const_cast<png_bytep>(r.data()));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGBA PNG of the image.
inline std::vector<uint8_t> MakePNG(const Image& image) {
  PNGSpec spec{image.width, image.height};
  for (uint32_t y = 0; y < image.height; ++y) {
    auto* row = image.rgba.data() + size_t{y} * image.width * 4;
    spec.rows.emplace_back(row, row + size_t{image.width} * 4);
  }
  return MakePNG(spec);
}

// A JPEG of the image's colour (alpha dropped); as grey, as Adobe-style
// inverted CMYK, or progressive when asked.
enum class JPEGKind { kColor, kGray, kCMYK, kProgressive };

inline std::vector<uint8_t> MakeJPEG(const Image& image, JPEGKind kind = JPEGKind::kColor,
                                     int quality = 95) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  int components = 3;
  cinfo.in_color_space = JCS_RGB;
  if (kind == JPEGKind::kGray) {
    components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
  } else if (kind == JPEGKind::kCMYK) {
    components = 4;
    cinfo.in_color_space = JCS_CMYK;
  }
  cinfo.input_components = components;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (kind == JPEGKind::kProgressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t{image.width} * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = image.rgba.data() + size_t{cinfo.next_scanline} * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = src + x * 4;
      if (kind == JPEGKind::kGray) {
        row[x] = p[0];
      } else if (kind == JPEGKind::kCMYK) {
        // Inverted CMYK with no black: the stored C, M, Y are R, G, B.
        row[x * 4] = p[0];
        row[x * 4 + 1] = p[1];
        row[x * 4 + 2] = p[2];
        row[x * 4 + 3] = 255;
      } else {
        std::memcpy(&row[x * 3], p, 3);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + mem_size);
  std::free(mem);
  return out;
}

inline std::vector<uint8_t> MakeWebP(const Image& image, bool lossless) {
  uint8_t* mem = nullptr;
  const int stride = static_cast<int>(image.width) * 4;
  size_t n = lossless ? WebPEncodeLosslessRGBA(image.rgba.data(), static_cast<int>(image.width),
                                               static_cast<int>(image.height), stride, &mem)
                      : WebPEncodeRGBA(image.rgba.data(), static_cast<int>(image.width),
                                       static_cast<int>(image.height), stride, 95, &mem);
  std::vector<uint8_t> out(mem, mem + n);
  WebPFree(mem);
  return out;
}

// A hand-written BMP. pixel(x, y) (y from the top) gives the stored value:
// a colour table index for 1 to 8 bits, 0xRRGGBB for 24 bits, the packed
// word for 16 and 32 bits.
struct BMPSpec {
  int32_t width = 1;
  int32_t height = 1;  // negative: rows stored top-down
  uint16_t bpp = 24;
  uint32_t compression = 0;
  uint32_t header_size = 40;                    // 12, 40, 52, 56, 108 or 124
  std::vector<uint32_t> masks;                  // inside the header from 52 bytes on, else after it
  std::vector<std::array<uint8_t, 3>> palette;  // R, G, B
  uint32_t colors_used = 0;
  std::function<uint32_t(uint32_t, uint32_t)> pixel;
};

inline void PutLE(std::vector<uint8_t>& out, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> MakeBMP(const BMPSpec& spec) {
  const uint32_t width = static_cast<uint32_t>(spec.width);
  const uint32_t height = static_cast<uint32_t>(spec.height < 0 ? -spec.height : spec.height);
  const bool core = spec.header_size == 12;
  const size_t masks_after = spec.header_size == 40 ? spec.masks.size() * 4 : 0;
  const size_t entry = core ? 3 : 4;
  const size_t table = 14 + spec.header_size + masks_after;
  const size_t offset = table + spec.palette.size() * entry;
  const size_t stride = (size_t{width} * spec.bpp + 31) / 32 * 4;
  std::vector<uint8_t> out(offset + stride * height);
  out[0] = 'B';
  out[1] = 'M';
  PutLE(out, 2, static_cast<uint32_t>(out.size()), 4);
  PutLE(out, 10, static_cast<uint32_t>(offset), 4);
  PutLE(out, 14, spec.header_size, 4);
  if (core) {
    PutLE(out, 18, width, 2);
    PutLE(out, 20, height, 2);
    PutLE(out, 22, 1, 2);
    PutLE(out, 24, spec.bpp, 2);
  } else {
    PutLE(out, 18, static_cast<uint32_t>(spec.width), 4);
    PutLE(out, 22, static_cast<uint32_t>(spec.height), 4);
    PutLE(out, 26, 1, 2);
    PutLE(out, 28, spec.bpp, 2);
    PutLE(out, 30, spec.compression, 4);
    PutLE(out, 34, static_cast<uint32_t>(stride * height), 4);
    PutLE(out, 46, spec.colors_used, 4);
    // Masks follow the 40-byte header's fields, inside a larger header or
    // right after a 40-byte one.
    for (size_t i = 0; i < spec.masks.size(); ++i) PutLE(out, 14 + 40 + 4 * i, spec.masks[i], 4);
  }
  for (size_t i = 0; i < spec.palette.size(); ++i) {
    out[table + i * entry] = spec.palette[i][2];
    out[table + i * entry + 1] = spec.palette[i][1];
    out[table + i * entry + 2] = spec.palette[i][0];
  }
  for (uint32_t r = 0; r < height && spec.bpp != 0; ++r) {
    const uint32_t y = spec.height < 0 ? r : height - 1 - r;
    uint8_t* row = out.data() + offset + r * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = spec.pixel(x, y);
      switch (spec.bpp) {
        case 1:
        case 2:
        case 4:
        case 8: {
          const uint32_t bit = x * spec.bpp;
          row[bit / 8] |= static_cast<uint8_t>(v << (8 - spec.bpp - bit % 8));
          break;
        }
        case 24:
          row[3 * x] = static_cast<uint8_t>(v);
          row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
          row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
          break;
        case 16:
          row[2 * x] = static_cast<uint8_t>(v);
          row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        default:
          for (int i = 0; i < 4; ++i) row[4 * x + i] = static_cast<uint8_t>(v >> (8 * i));
      }
    }
  }
  return out;
}

// The RGBA of one pixel.
inline std::array<uint8_t, 4> At(const Image& image, uint32_t x, uint32_t y) {
  std::array<uint8_t, 4> px;
  std::memcpy(px.data(), image.rgba.data() + (size_t{y} * image.width + x) * 4, 4);
  return px;
}

// The largest difference of any sample between two pictures of one size.
inline int MaxDifference(const Image& a, const Image& b) {
  int most = 0;
  for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) {
    most = std::max(most, std::abs(int{a.rgba[i]} - int{b.rgba[i]}));
  }
  return most;
}

}  // namespace tolv::imaging::testing
