// The avatar rules: the data URL's size and prefix, Base64, the picture's
// size from its header alone, decoding, the centred square scaled to
// 128 x 128 by nearest neighbour, and a PNG data URL of the result.
#include "internal/accounts/workbenchaccount/avatar.h"

#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::workbenchaccount {

namespace {

constexpr std::string_view kPNGPrefix = "data:image/png;base64,";
constexpr std::string_view kJPEGPrefix = "data:image/jpeg;base64,";
constexpr size_t kMaxAvatarBytes = 2097152;
constexpr uint32_t kMaxSide = 4096;
constexpr uint64_t kMaxPixels = 8000000;
constexpr uint32_t kSide = 128;

// The centred square of side min(width, height), sampled at kSide x kSide.
imaging::Image CentredSquare(const imaging::Image& source) {
  const uint64_t s = std::min(source.width, source.height);
  const uint64_t left = (source.width - s) / 2;
  const uint64_t top = (source.height - s) / 2;
  imaging::Image out{kSide, kSide, std::vector<uint8_t>(size_t{kSide} * kSide * 4)};
  uint8_t* dst = out.rgba.data();
  for (uint64_t y = 0; y < kSide; ++y) {
    const uint64_t sy = top + s * y / kSide;
    for (uint64_t x = 0; x < kSide; ++x, dst += 4) {
      const uint64_t sx = left + s * x / kSide;
      const uint8_t* src = source.rgba.data() + (sy * source.width + sx) * 4;
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = src[3];
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> NormalizeAccountAvatar(std::string_view avatar) {
  if (avatar.empty()) return std::string();
  if (avatar.size() > kMaxAvatarText) return base::Fail("头像图片不能超过 2 MB");
  const size_t comma = avatar.find(',');
  if (comma == std::string_view::npos ||
      !(avatar.starts_with(kPNGPrefix) || avatar.starts_with(kJPEGPrefix))) {
    return base::Fail("请选择 PNG 或 JPEG 图片");
  }
  auto bytes = json::Base64Decode(avatar.substr(comma + 1));
  if (!bytes || bytes->size() > kMaxAvatarBytes) return base::Fail("头像图片无效");

  // The size comes from the header alone (the format from the content, not
  // the prefix), so an oversized picture costs no decoding.
  auto header = imaging::DecodeHeader(*bytes);
  if (!header || header->width < 1 || header->width > kMaxSide || header->height < 1 ||
      header->height > kMaxSide || uint64_t{header->width} * header->height > kMaxPixels) {
    return base::Fail("头像图片尺寸无效或过大");
  }
  auto image = imaging::DecodeRGBA(*bytes, imaging::Limits{kMaxSide, kMaxPixels});
  if (!image) return base::Fail("无法读取头像图片");

  auto png = imaging::EncodePNG(CentredSquare(*image));
  if (!png) return base::Fail(png.error());
  std::string out(kPNGPrefix);
  out += json::Base64Encode(png->data(), png->size());
  return out;
}

}  // namespace tolv::accounts::workbenchaccount
