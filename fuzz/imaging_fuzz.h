// The shared body of the picture decoder targets: a decoder on arbitrary
// bytes ends in a picture or an error, never in a crash; a picture has the
// size its header gave and a buffer to match, and survives a PNG round trip
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/foundation/imaging/codecs.h"
#include "internal/foundation/imaging/imaging.h"

namespace tolv_fuzz {

using HeaderFn = tolv::base::Result<tolv::imaging::Header> (*)(std::span<const uint8_t>);
using DecodeFn = tolv::base::Result<tolv::imaging::Image> (*)(std::span<const uint8_t>,
                                                              const tolv::imaging::Limits&);

inline void CheckDecoder(HeaderFn header_fn, DecodeFn decode_fn, const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  // Small limits keep each run cheap; the check before allocation is what
  // keeps claimed sizes from costing memory.
  const tolv::imaging::Limits limits{4096, 1u << 20};
  auto header = header_fn(in);
  auto image = decode_fn(in, limits);
  if (!image) return;
  if (!header) std::abort();  // decoded without a readable header
  if (image->width != header->width || image->height != header->height) std::abort();
  if (image->rgba.size() != size_t{image->width} * image->height * 4) std::abort();
  if (size_t{image->width} * image->height > 65536) return;
  auto png = tolv::imaging::EncodePNG(*image);
  if (!png) std::abort();
  auto again = tolv::imaging::DecodeRGBA(*png, limits);
  if (!again || again->rgba != image->rgba) std::abort();
}

}  // namespace tolv_fuzz
