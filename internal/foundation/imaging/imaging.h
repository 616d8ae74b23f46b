// Still images in memory: the format recognised from the content (PNG, JPEG,
// WebP, BMP), the picture's size read from its header alone, decoding into
// 8-bit RGBA, and PNG encoding of RGBA pixels.
//
// Decoding is bounded: the size in the header is checked against Limits
// before any pixel buffer exists, so a small file that claims a huge picture
// costs nothing. The codec libraries stay behind this header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::imaging {

enum class Format { kPNG, kJPEG, kWebP, kBMP };

// "PNG", "JPEG", "WebP" or "BMP".
std::string_view FormatName(Format format);

// The format whose signature the data begins with; nullopt for anything else
// (a GIF, a TIFF, text, too few bytes).
std::optional<Format> DetectFormat(std::span<const uint8_t> data);

struct Header {
  Format format = Format::kPNG;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Pixels as R, G, B, A bytes, rows from the top, no padding between rows:
// rgba.size() == width * height * 4.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The largest picture that DecodeRGBA will allocate for.
struct Limits {
  uint32_t max_side = 65535;                // width and height each
  uint64_t max_pixels = uint64_t{1} << 26;  // width * height (256 MiB of RGBA)
};

// Satisfied (base::Is) by the failures of DecodeHeader and DecodeRGBA on data
// in none of the four formats.
const base::Error& ErrUnknownFormat();
// Satisfied by a DecodeRGBA refusal of a picture larger than its Limits.
const base::Error& ErrTooLarge();

// The format and size from the signature and the header alone; no pixel data
// is read. Width and height are at least 1.
base::Result<Header> DecodeHeader(std::span<const uint8_t> data);

// The whole picture as RGBA. A picture beyond the limits is refused after its
// header is read and before its pixels are. Damaged or truncated data, an
// animated WebP and a compressed BMP fail.
base::Result<Image> DecodeRGBA(std::span<const uint8_t> data, const Limits& limits = {});

// Whether data is a whole, undamaged PNG: every row is decoded, one row at
// a time, and no pixels are kept, so the size of the picture costs no
// memory. The header's limits are the caller's to check first.
base::Error VerifyPNG(std::span<const uint8_t> data);

// An 8-bit RGBA PNG of the image (non-interlaced, zlib's default level).
// Fails when rgba does not hold width * height * 4 bytes or a side is 0.
base::Result<std::vector<uint8_t>> EncodePNG(const Image& image);

// A binary Netpbm pixmap ("P6", depth up to 255, comments in the header)
// as RGBA, as QEMU's screen dumps are written.
base::Result<Image> DecodePPM(std::span<const uint8_t> data, const Limits& limits = {});

// A 24-bit uncompressed BMP of the image (alpha dropped).
base::Result<std::vector<uint8_t>> EncodeBMP(const Image& image);

}  // namespace tolv::imaging
