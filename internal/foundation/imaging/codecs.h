// The per-format halves of imaging.h, for imaging.cpp, the tests and the fuzz
// targets. Each Decode reads its header, checks the limits, and only then
// allocates the pixel buffer.
#pragma once

#include <cstdint>
#include <span>

#include "internal/foundation/base/error.h"
#include "internal/foundation/imaging/imaging.h"

namespace tolv::imaging::detail {

base::Result<Header> PNGHeader(std::span<const uint8_t> data);
base::Result<Image> PNGDecode(std::span<const uint8_t> data, const Limits& limits);
base::Error PNGVerify(std::span<const uint8_t> data);

base::Result<Header> JPEGHeader(std::span<const uint8_t> data);
base::Result<Image> JPEGDecode(std::span<const uint8_t> data, const Limits& limits);

base::Result<Header> WebPHeader(std::span<const uint8_t> data);
base::Result<Image> WebPDecode(std::span<const uint8_t> data, const Limits& limits);

base::Result<Header> BMPHeader(std::span<const uint8_t> data);
base::Result<Image> BMPDecode(std::span<const uint8_t> data, const Limits& limits);

// An error (ErrTooLarge) when the header's size is beyond the limits.
base::Error CheckLimits(const Header& header, const Limits& limits);

// An image of the header's size with its RGBA buffer allocated (zeroed);
// CheckLimits must have passed. Fails only when memory runs out.
base::Result<Image> Allocate(const Header& header);

// "<format>: <text>", for the codec failures.
base::Error CodecError(Format format, std::string_view text);

// Decodes through a reader of one format: its header, the limits, and only
// then its pixels (Reader(data), Info() giving the header, Pixels(header)).
template <class Reader>
base::Result<Image> DecodeWith(std::span<const uint8_t> data, const Limits& limits) {
  Reader reader(data);
  auto header = reader.Info();
  if (!header) return base::Fail(header.error());
  if (auto err = CheckLimits(*header, limits)) return base::Fail(err);
  return reader.Pixels(*header);
}

}  // namespace tolv::imaging::detail
