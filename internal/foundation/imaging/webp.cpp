// WebP through libwebp's one-shot decoder, straight into our buffer.
#include <webp/decode.h>

#include "internal/foundation/imaging/codecs.h"

namespace tolv::imaging::detail {

namespace {

// Both callers rely on a success here meaning that width and height are above zero, so their casts
// from int to uint32_t keep the value.
base::Result<WebPBitstreamFeatures> Features(std::span<const uint8_t> data) {
  WebPBitstreamFeatures features{};
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) {
    // Data that stops inside the header is told apart from a header that is malformed.
    return base::Fail(CodecError(Format::kWebP, status == VP8_STATUS_NOT_ENOUGH_DATA
                                                    ? "unexpected end of data"
                                                    : "unreadable header"));
  }
  if (features.width <= 0 || features.height <= 0) {
    return base::Fail(CodecError(Format::kWebP, "empty picture"));
  }
  return features;
}

}  // namespace

// An animated picture still gets a header here; WebPDecode is what refuses it.
base::Result<Header> WebPHeader(std::span<const uint8_t> data) {
  auto features = Features(data);
  if (!features) return base::Fail(features.error());
  return Header{Format::kWebP, static_cast<uint32_t>(features->width),
                static_cast<uint32_t>(features->height)};
}

base::Result<Image> WebPDecode(std::span<const uint8_t> data, const Limits& limits) {
  auto features = Features(data);
  if (!features) return base::Fail(features.error());
  Header header{Format::kWebP, static_cast<uint32_t>(features->width),
                static_cast<uint32_t>(features->height)};
  // The limits are tested on the header's size, before Allocate, so an oversized picture is
  // refused before its pixel buffer exists.
  if (auto err = CheckLimits(header, limits)) return base::Fail(err);
  // The one-shot decoder takes still pictures only; without this test an animation would be
  // reported as damaged.
  if (features->has_animation)
    return base::Fail(CodecError(Format::kWebP, "animated pictures are not supported"));
  auto image = Allocate(header);
  if (!image) return base::Fail(image.error());
  // RGBA takes four bytes a pixel, so a row of 100 pixels spans 400.
  const int stride = static_cast<int>(header.width) * 4;
  if (!WebPDecodeRGBAInto(data.data(), data.size(), image->rgba.data(), image->rgba.size(),
                          stride)) {
    return base::Fail(CodecError(Format::kWebP, "damaged or truncated picture"));
  }
  return image;
}

}  // namespace tolv::imaging::detail
