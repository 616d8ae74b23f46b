#include "internal/accounts/workbenchaccount/avatar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/imaging/test_util.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::workbenchaccount {
namespace {

namespace it = imaging::testing;

const std::string kPNG = "data:image/png;base64,";
const std::string kJPEG = "data:image/jpeg;base64,";

std::string Base64(const std::vector<uint8_t>& bytes) {
  return json::Base64Encode(bytes.data(), bytes.size());
}

// The picture a stored avatar holds; fails the test unless it is a PNG data
// URL with padded Base64.
imaging::Image Stored(const std::string& avatar) {
  EXPECT_TRUE(avatar.starts_with(kPNG)) << avatar.substr(0, 40);
  const std::string body = avatar.substr(kPNG.size());
  EXPECT_EQ(body.size() % 4, 0u);
  auto bytes = json::Base64Decode(body);
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  EXPECT_EQ(imaging::DetectFormat(*bytes), imaging::Format::kPNG);
  auto image = imaging::DecodeRGBA(*bytes);
  EXPECT_TRUE(image) << image.error().message();
  if (!image) return {};
  EXPECT_EQ(image->width, 128u);
  EXPECT_EQ(image->height, 128u);
  return *image;
}

// 300 x 100 in red, green and blue thirds, as a hand-written BMP.
std::vector<uint8_t> Thirds() {
  it::BMPSpec spec;
  spec.width = 300;
  spec.height = 100;
  spec.pixel = [](uint32_t x, uint32_t) {
    return x < 100 ? 0xff0000u : x < 200 ? 0x00ff00u : 0x0000ffu;
  };
  return it::MakeBMP(spec);
}

// A PNG of width x height: a header, then the first bytes of a body.
std::vector<uint8_t> HeaderOnly(uint32_t width, uint32_t height) {
  it::PNGSpec spec{width, height, PNG_COLOR_TYPE_RGB, 8};
  spec.header_only = true;
  return it::MakePNG(spec);
}

TEST(AvatarTest, BMPUnderThePNGPrefixKeepsTheCentredSquare) {
  auto stored = NormalizeAccountAvatar(kPNG + Base64(Thirds()));
  ASSERT_TRUE(stored) << stored.error().message();
  const imaging::Image image = Stored(*stored);
  ASSERT_EQ(image.rgba.size(), 128u * 128 * 4);
  for (uint32_t y = 0; y < 128; ++y) {
    for (uint32_t x = 0; x < 128; ++x) {
      ASSERT_EQ(it::At(image, x, y), (std::array<uint8_t, 4>{0, 255, 0, 255})) << x << "," << y;
    }
  }
}

// Every output pixel is the source pixel at ((w - s) / 2 + s * x / 128,
// (h - s) / 2 + s * y / 128), for wide, tall, smaller and exact sources;
// alpha is kept.
TEST(AvatarTest, NearestNeighbourSampling) {
  auto code = [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                  static_cast<uint8_t>((x >> 8) | (y >> 8) << 4),
                                  static_cast<uint8_t>(x * 31 + y)};
  };
  for (auto [w, h] : {std::pair{300u, 170u}, {90u, 257u}, {128u, 128u}, {1u, 1u}, {513u, 2u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const imaging::Image source = it::Pattern(w, h, code);
    auto stored = NormalizeAccountAvatar(kPNG + Base64(it::MakePNG(source)));
    ASSERT_TRUE(stored) << stored.error().message();
    const imaging::Image image = Stored(*stored);
    ASSERT_EQ(image.rgba.size(), 128u * 128 * 4);
    const uint32_t s = std::min(w, h);
    for (uint32_t y = 0; y < 128; ++y) {
      for (uint32_t x = 0; x < 128; ++x) {
        ASSERT_EQ(it::At(image, x, y), code((w - s) / 2 + s * x / 128, (h - s) / 2 + s * y / 128))
            << x << "," << y;
      }
    }
  }
  // Worked by hand for 300 x 170: s = 170, left 65; x = 127 takes
  // 65 + 170 * 127 / 128 = 65 + 168 = 233, y = 1 takes 170 / 128 = 1.
  const imaging::Image source = it::Pattern(300, 170, code);
  auto stored = NormalizeAccountAvatar(kPNG + Base64(it::MakePNG(source)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(it::At(Stored(*stored), 127, 1), code(233, 1));
}

// The format comes from the content, whatever the prefix says; every format
// is stored as PNG.
TEST(AvatarTest, ContentDecidesTheFormat) {
  const imaging::Image blocks = it::Blocks(64, 64);
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"JPEG under the PNG prefix", kPNG + Base64(it::MakeJPEG(blocks))},
      {"JPEG under the JPEG prefix", kJPEG + Base64(it::MakeJPEG(blocks))},
      {"PNG under the JPEG prefix", kJPEG + Base64(it::MakePNG(blocks))},
      {"WebP under the PNG prefix", kPNG + Base64(it::MakeWebP(blocks, true))},
      {"BMP under the JPEG prefix", kJPEG + Base64(Thirds())},
  };
  for (const auto& [name, avatar] : accepted) {
    SCOPED_TRACE(name);
    auto stored = NormalizeAccountAvatar(avatar);
    ASSERT_TRUE(stored) << stored.error().message();
    Stored(*stored);
  }
  // The JPEG's four colours land in the four quarters.
  auto stored = NormalizeAccountAvatar(kPNG + Base64(it::MakeJPEG(blocks)));
  ASSERT_TRUE(stored);
  const imaging::Image image = Stored(*stored);
  for (auto [x, y] : {std::pair{16u, 16u}, {112u, 16u}, {16u, 112u}, {112u, 112u}}) {
    auto want = it::At(blocks, x / 2, y / 2);
    auto got = it::At(image, x, y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8);
  }
}

TEST(AvatarTest, LargestAcceptedSize) {
  // 4096 x 1953 = 7,999,488 pixels: within the limit, decoded and stored.
  it::PNGSpec spec{4096, 1953, PNG_COLOR_TYPE_GRAY, 8};
  spec.rows.assign(1953, std::vector<uint8_t>(4096, 0x80));
  auto stored = NormalizeAccountAvatar(kPNG + Base64(it::MakePNG(spec)));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(it::At(Stored(*stored), 64, 64), (std::array<uint8_t, 4>{0x80, 0x80, 0x80, 255}));
}

TEST(AvatarTest, RefusalsInRuleOrder) {
  const std::string kTooLarge = "头像图片不能超过 2 MB";
  const std::string kNotPNGOrJPEG = "请选择 PNG 或 JPEG 图片";
  const std::string kInvalid = "头像图片无效";
  const std::string kSize = "头像图片尺寸无效或过大";
  const std::string kUnreadable = "无法读取头像图片";

  auto png = it::MakePNG(it::Busy(64, 64));
  std::vector<uint8_t> half_png(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  // The JPEG cut halfway through its scan data, after every table.
  auto jpeg = it::MakeJPEG(it::Busy(64, 64));
  const std::string_view jpeg_text(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  const size_t scan = jpeg_text.find("\xff\xda");
  ASSERT_NE(scan, std::string_view::npos);
  std::vector<uint8_t> half_jpeg(jpeg.begin(),
                                 jpeg.begin() + static_cast<long>(scan + (jpeg.size() - scan) / 2));
  it::BMPSpec rle{16, 16, 8, 1};
  rle.pixel = [](uint32_t, uint32_t) { return 0u; };
  const std::string gif =
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";
  const std::string gif_b64 = Base64(std::vector<uint8_t>(gif.begin(), gif.end()));

  struct Case {
    std::string name;
    std::string avatar;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one byte over the text limit", kPNG + std::string(kMaxAvatarText + 1 - kPNG.size(), 'A'),
       kTooLarge},
      // At the limit the text is read on: 2,097,210 decoded bytes are too many.
      {"text limit, too many bytes", kPNG + std::string(kMaxAvatarText - kPNG.size(), 'A'),
       kInvalid},
      {"gif prefix", "data:image/gif;base64," + gif_b64, kNotPNGOrJPEG},
      {"webp prefix", "data:image/webp;base64," + Base64(png), kNotPNGOrJPEG},
      {"upper-case prefix", "DATA:IMAGE/PNG;BASE64," + Base64(png), kNotPNGOrJPEG},
      {"no comma", "data:image/png;base64" + Base64(png), kNotPNGOrJPEG},
      {"plain Base64", Base64(png), kNotPNGOrJPEG},
      {"not Base64", kPNG + "iVBO@@@@", kInvalid},
      {"missing padding", kPNG + "iVBORw0KGgo", kInvalid},
      {"url-safe alphabet", kPNG + "iVBO-_==", kInvalid},
      {"gif content", kPNG + gif_b64, kSize},
      {"text content", kPNG + Base64(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}), kSize},
      {"nothing after the comma", kPNG, kSize},
      // Refused by the header alone: a body that would fail to decode is
      // never reached.
      {"4000 x 2001", kPNG + Base64(HeaderOnly(4000, 2001)), kSize},
      {"4097 x 1", kPNG + Base64(HeaderOnly(4097, 1)), kSize},
      {"1 x 4097", kPNG + Base64(HeaderOnly(1, 4097)), kSize},
      // Within the size rule; the body is then found missing.
      {"4096 x 1953, no body", kPNG + Base64(HeaderOnly(4096, 1953)), kUnreadable},
      {"4096 x 1, no body", kPNG + Base64(HeaderOnly(4096, 1)), kUnreadable},
      {"truncated PNG", kPNG + Base64(half_png), kUnreadable},
      {"truncated JPEG", kJPEG + Base64(half_jpeg), kUnreadable},
      {"compressed BMP", kPNG + Base64(it::MakeBMP(rle)), kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = NormalizeAccountAvatar(c.avatar);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), c.want);
  }
}

TEST(AvatarTest, EmptyMeansNoAvatar) {
  auto stored = NormalizeAccountAvatar("");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "");
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
