// The BMP reader over hand-written files of every form it reads, and of the
// forms and damage it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/imaging/test_util.h"

namespace tolv::imaging {
namespace {

using testing::At;
using testing::BMPSpec;
using testing::MakeBMP;

using RGBA = std::array<uint8_t, 4>;

// Four colour table entries and a pattern of indexes over them.
const std::vector<std::array<uint8_t, 3>> kPalette = {
    {0, 0, 0}, {255, 0, 0}, {10, 200, 30}, {40, 50, 250}};
uint32_t Index(uint32_t x, uint32_t y, uint32_t n) { return (x + 2 * y) % n; }

struct Case {
  std::string name;
  BMPSpec spec;
  std::function<RGBA(uint32_t, uint32_t)> want;
};

std::vector<Case> Readable() {
  const int32_t w = 13;  // rows of every depth need padding
  const int32_t h = 5;
  std::vector<Case> cases;
  auto rgb24 = [](uint32_t x, uint32_t y) { return (x * 19) << 16 | (y * 50) << 8 | (x * y); };
  auto rgb24_want = [](uint32_t x, uint32_t y) {
    return RGBA{uint8_t(x * 19), uint8_t(y * 50), uint8_t(x * y), 255};
  };
  cases.push_back({"24 bottom-up", {w, h, 24}, rgb24_want});
  cases.back().spec.pixel = rgb24;
  cases.push_back({"24 top-down", {w, -h, 24}, rgb24_want});
  cases.back().spec.pixel = rgb24;
  cases.push_back({"24 core header", {w, h, 24, 0, 12}, rgb24_want});
  cases.back().spec.pixel = rgb24;
  cases.push_back({"24 v5 header", {w, h, 24, 0, 124}, rgb24_want});
  cases.back().spec.pixel = rgb24;

  // 32-bit BI_RGB: the fourth byte is unused, so alpha stays 255.
  cases.push_back({"32 rgb", {w, h, 32}, rgb24_want});
  cases.back().spec.pixel = [&](uint32_t x, uint32_t y) { return 0x12000000u | rgb24(x, y); };

  // Bit fields with alpha: in a v5 header, after a 40-byte header
  // (BI_ALPHABITFIELDS), and an unusual channel order.
  auto argb = [](uint32_t x, uint32_t y) {
    return (x * 20) << 24 | (x * 19) << 16 | (y * 50) << 8 | (x * y);
  };
  auto argb_want = [](uint32_t x, uint32_t y) {
    return RGBA{uint8_t(x * 19), uint8_t(y * 50), uint8_t(x * y), uint8_t(x * 20)};
  };
  cases.push_back(
      {"32 bitfields v5", {w, h, 32, 3, 124, {0xff0000, 0xff00, 0xff, 0xff000000}}, argb_want});
  cases.back().spec.pixel = argb;
  cases.push_back(
      {"32 alphabitfields", {w, -h, 32, 6, 40, {0xff0000, 0xff00, 0xff, 0xff000000}}, argb_want});
  cases.back().spec.pixel = argb;
  cases.push_back({"32 bitfields rgba order",
                   {w, h, 32, 3, 56, {0xff000000, 0xff0000, 0xff00, 0xff}},
                   argb_want});
  cases.back().spec.pixel = [](uint32_t x, uint32_t y) {
    return (x * 19) << 24 | (y * 50) << 16 | (x * y) << 8 | ((x * 20) & 0xff);
  };
  // Bit fields in a 40-byte header: three masks, no alpha.
  cases.push_back(
      {"32 bitfields no alpha", {w, h, 32, 3, 40, {0xff0000, 0xff00, 0xff}}, rgb24_want});
  cases.back().spec.pixel = [&](uint32_t x, uint32_t y) { return 0xab000000u | rgb24(x, y); };

  // 16 bits: 5-5-5 by default; 5-6-5 and 4-4-4-4 through masks. Five-bit
  // 31 is 255, 0 is 0, and 16 rounds to 132.
  auto five = [](uint32_t x) { return uint8_t((x % 32 * 255 + 15) / 31); };
  cases.push_back({"16 rgb 555", {w, h, 16}, [&](uint32_t x, uint32_t y) {
                     return RGBA{five(x), five(y * 7), five(x + y), 255};
                   }});
  cases.back().spec.pixel = [](uint32_t x, uint32_t y) {
    return (x % 32) << 10 | (y * 7 % 32) << 5 | ((x + y) % 32);
  };
  cases.push_back({"16 bitfields 565",
                   {w, h, 16, 3, 40, {0xf800, 0x07e0, 0x001f}},
                   [&](uint32_t x, uint32_t y) {
                     return RGBA{five(x), uint8_t((y * 13 % 64 * 255 + 31) / 63), five(31), 255};
                   }});
  cases.back().spec.pixel = [](uint32_t x, uint32_t y) {
    return (x % 32) << 11 | (y * 13 % 64) << 5 | 31;
  };
  cases.push_back(
      {"16 bitfields 4444",
       {w, h, 16, 3, 108, {0x0f00, 0x00f0, 0x000f, 0xf000}},
       [](uint32_t x, uint32_t y) {
         return RGBA{uint8_t(x % 16 * 17), uint8_t(y * 3 % 16 * 17), 0, uint8_t((x + y) % 16 * 17)};
       }});
  cases.back().spec.pixel = [](uint32_t x, uint32_t y) {
    return ((x + y) % 16) << 12 | (x % 16) << 8 | (y * 3 % 16) << 4;
  };

  // Indexed: 8, 4 and 1 bits; an index past the colour table is black.
  auto indexed = [&](uint16_t bpp, uint32_t n, uint32_t header) {
    BMPSpec s{w, h, bpp, 0, header};
    s.palette.assign(kPalette.begin(), kPalette.begin() + std::min<size_t>(n, kPalette.size()));
    s.pixel = [n](uint32_t x, uint32_t y) { return Index(x, y, n); };
    return s;
  };
  auto from_palette = [](uint32_t n) {
    return [n](uint32_t x, uint32_t y) {
      auto c = kPalette[Index(x, y, n)];
      return RGBA{c[0], c[1], c[2], 255};
    };
  };
  cases.push_back({"8 indexed", indexed(8, 4, 40), from_palette(4)});
  cases.back().spec.colors_used = 4;
  cases.push_back({"4 indexed", indexed(4, 4, 40), from_palette(4)});
  cases.back().spec.colors_used = 4;
  cases.push_back({"1 indexed", indexed(1, 2, 40), from_palette(2)});
  cases.push_back({"8 indexed core header", indexed(8, 4, 12), from_palette(4)});
  {
    // Three table entries, indexes up to 3: the fourth is black.
    BMPSpec s = indexed(8, 4, 40);
    s.palette.pop_back();
    s.colors_used = 3;
    cases.push_back({"8 index past the table", s, [](uint32_t x, uint32_t y) {
                       const uint32_t i = Index(x, y, 4);
                       auto c = i < 3 ? kPalette[i] : std::array<uint8_t, 3>{0, 0, 0};
                       return RGBA{c[0], c[1], c[2], 255};
                     }});
  }
  return cases;
}

TEST(BMPTest, ReadableForms) {
  for (const auto& c : Readable()) {
    SCOPED_TRACE(c.name);
    auto bytes = MakeBMP(c.spec);
    auto header = DecodeHeader(bytes);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->format, Format::kBMP);
    EXPECT_EQ(header->width, 13u);
    EXPECT_EQ(header->height, 5u);
    auto image = DecodeRGBA(bytes);
    ASSERT_TRUE(image) << image.error().message();
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t x = 0; x < 13; ++x) ASSERT_EQ(At(*image, x, y), c.want(x, y)) << x << "," << y;
    }
  }
}

// Files whose header reads (header_ok) but whose pixels do not, and files
// whose header does not.
TEST(BMPTest, RefusedForms) {
  auto zero = [](uint32_t, uint32_t) { return 0u; };
  struct Bad {
    std::string name;
    BMPSpec spec;
    bool header_ok;
    size_t cut = 0;  // bytes removed from the end
    std::function<void(std::vector<uint8_t>&)> patch = nullptr;
  };
  const std::vector<Bad> cases = {
      {"rle8", {8, 8, 8, 1}, true},
      {"rle4", {8, 8, 4, 2}, true},
      {"embedded jpeg", {8, 8, 0, 4}, true},
      {"bitfields at 24 bits", {8, 8, 24, 3, 40, {0xff0000, 0xff00, 0xff}}, true},
      {"mask with a gap", {8, 8, 32, 3, 40, {0xff00ff, 0xff00, 0xff}}, true},
      {"mask wider than 16 bits", {8, 8, 16, 3, 40, {0x1f0000, 0x07e0, 0x1f}}, true},
      {"2 bits a pixel", {8, 8, 2}, true},
      {"16 bits in a core header", {8, 8, 16, 0, 12}, true},
      {"last row short", {8, 8, 24}, true, 1},
      {"pixels missing", {8, 8, 24}, true, 8 * 8 * 3},
      {"colour table cut",
       {8, 8, 8, 0, 40, {}, std::vector<std::array<uint8_t, 3>>(256)},
       true,
       8 * 8 + 1000},
      {"header size 64", {8, 8, 24, 0, 40}, false, 0, [](auto& b) { b[14] = 64; }},
      {"header size 0", {8, 8, 24, 0, 40}, false, 0, [](auto& b) { b[14] = 0; }},
      {"zero width", {0, 8, 24}, false},
      {"negative width", {-8, 8, 24}, false},
      {"zero height", {8, 0, 24}, false},
      {"header cut", {8, 8, 24}, false, 8 * 8 * 3 + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BMPSpec spec = c.spec;
    spec.pixel = zero;
    if (spec.width <= 0) {
      // MakeBMP needs a drawable size: write 8 x 8, then set the field.
      spec.width = 8;
    }
    if (spec.height == 0) spec.height = 8;
    auto bytes = MakeBMP(spec);
    if (c.spec.width <= 0) testing::PutLE(bytes, 18, static_cast<uint32_t>(c.spec.width), 4);
    if (c.spec.height == 0) testing::PutLE(bytes, 22, 0, 4);
    if (c.patch) c.patch(bytes);
    bytes.resize(bytes.size() - c.cut);
    EXPECT_EQ(bool(DecodeHeader(bytes)), c.header_ok);
    auto image = DecodeRGBA(bytes);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message().find("BMP"), std::string::npos) << image.error().message();
  }
}

// The pixel data is found at the file header's offset, wherever that is.
TEST(BMPTest, PixelsAtTheStatedOffset) {
  BMPSpec spec{2, 1, 24};
  spec.pixel = [](uint32_t x, uint32_t) { return x ? 0x00ff00u : 0xff0000u; };
  auto bytes = MakeBMP(spec);
  // Move the pixel rows 10 bytes further and say so.
  bytes.insert(bytes.begin() + 54, 10, 0xee);
  testing::PutLE(bytes, 10, 64, 4);
  auto image = DecodeRGBA(bytes);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(At(*image, 0, 0), (RGBA{255, 0, 0, 255}));
  EXPECT_EQ(At(*image, 1, 0), (RGBA{0, 255, 0, 255}));
  // An offset past the end is refused.
  testing::PutLE(bytes, 10, static_cast<uint32_t>(bytes.size()) + 1, 4);
  EXPECT_FALSE(DecodeRGBA(bytes));
}

}  // namespace
}  // namespace tolv::imaging
