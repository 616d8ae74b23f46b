// Format recognition and dispatch to the per-format codecs.
#include <cstring>
#include <new>
#include <string>

#include "internal/foundation/imaging/codecs.h"
#include "internal/foundation/imaging/imaging.h"

namespace tolv::imaging {

namespace {

// The length is tested first, and the && keeps memcmp from reading past the end of short input.
// "WEBP" at 8 therefore needs at least 12 bytes; a shorter RIFF file simply does not match.
bool StartsWith(std::span<const uint8_t> data, size_t at, std::string_view magic) {
  return data.size() >= at + magic.size() &&
         std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kPNG:
      return "PNG";
    case Format::kJPEG:
      return "JPEG";
    case Format::kWebP:
      return "WebP";
    case Format::kBMP:
      return "BMP";
  }
  // Reached only by a value outside the enumerators, since the switch has no default and each case
  // returns.
  return "image";
}

std::optional<Format> DetectFormat(std::span<const uint8_t> data) {
  // A string_view made from a literal ends at its first zero byte, so a signature containing one
  // would need an explicit length. The order of the tests does not matter, because the four
  // signatures differ in their first byte.
  if (StartsWith(data, 0, "\x89PNG\r\n\x1a\n")) return Format::kPNG;
  if (StartsWith(data, 0, "\xff\xd8\xff")) return Format::kJPEG;
  // RIFF is a container shared with other kinds of file, so the tag at bytes 8 to 11 decides. The
  // size in bytes 4 to 7 is not looked at.
  if (StartsWith(data, 0, "RIFF") && StartsWith(data, 8, "WEBP")) return Format::kWebP;
  if (StartsWith(data, 0, "BM")) return Format::kBMP;
  return std::nullopt;
}

const base::Error& ErrUnknownFormat() {
  return base::Sentinel<ErrUnknownFormat>("image: unknown format");
}

const base::Error& ErrTooLarge() { return base::Sentinel<ErrTooLarge>("image: picture too large"); }

base::Error VerifyPNG(std::span<const uint8_t> data) { return detail::PNGVerify(data); }

base::Result<Header> DecodeHeader(std::span<const uint8_t> data) {
  auto format = DetectFormat(data);
  if (!format) return base::Fail(ErrUnknownFormat());
  switch (*format) {
    case Format::kPNG:
      return detail::PNGHeader(data);
    case Format::kJPEG:
      return detail::JPEGHeader(data);
    case Format::kWebP:
      return detail::WebPHeader(data);
    case Format::kBMP:
      return detail::BMPHeader(data);
  }
  return base::Fail(ErrUnknownFormat());
}

base::Result<Image> DecodeRGBA(std::span<const uint8_t> data, const Limits& limits) {
  auto format = DetectFormat(data);
  if (!format) return base::Fail(ErrUnknownFormat());
  switch (*format) {
    case Format::kPNG:
      return detail::PNGDecode(data, limits);
    case Format::kJPEG:
      return detail::JPEGDecode(data, limits);
    case Format::kWebP:
      return detail::WebPDecode(data, limits);
    case Format::kBMP:
      return detail::BMPDecode(data, limits);
  }
  return base::Fail(ErrUnknownFormat());
}

namespace detail {

base::Error CheckLimits(const Header& header, const Limits& limits) {
  // A zero side is refused here too, with the same error. The product is taken in 64 bits: a
  // caller may raise max_side, and 65536 x 65536 would wrap to 0 in 32 bits and pass.
  if (header.width == 0 || header.height == 0 || header.width > limits.max_side ||
      header.height > limits.max_side ||
      uint64_t{header.width} * header.height > limits.max_pixels) {
    // The message names the format and size, while the cause lets callers recognise the refusal
    // with base::Is.
    return base::WithCause(std::string(FormatName(header.format)) + ": " +
                               std::to_string(header.width) + "x" + std::to_string(header.height) +
                               " is beyond the size limit",
                           ErrTooLarge());
  }
  return {};
}

base::Result<Image> Allocate(const Header& header) {
  Image image;
  image.width = header.width;
  image.height = header.height;
  try {
    // The first factor is widened so that the byte count is not computed in 32 bits. At the
    // default limit of 2^26 pixels it comes to 256 MiB.
    image.rgba.resize(size_t{header.width} * header.height * 4);
  } catch (const std::bad_alloc&) {
    return base::Fail(CodecError(header.format, "out of memory for the pixels"));
  }
  return image;
}

base::Error CodecError(Format format, std::string_view text) {
  std::string message(FormatName(format));
  message += ": ";
  message += text;
  return base::Error::New(std::move(message));
}

}  // namespace detail

}  // namespace tolv::imaging
