/*
 * Checks the pixmap decoder on small files built in memory, then feeds its result to the BMP and
 * PNG encoders and reads their output back through the general decoders. The second test covers
 * refusals.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/foundation/imaging/imaging.h"

namespace tolv::imaging {
namespace {

std::span<const uint8_t> PpmBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PPMTest, DecodesWithCommentsAndRoundTripsThroughBMP) {
  std::string ppm = "P6\n# made by a test\n3 2\n255\n";
  // Pixel i is (40 * i, i, 200), so the last one, i = 5, must read 200, 5.
  for (int i = 0; i < 6; ++i) ppm += std::string{static_cast<char>(i * 40), static_cast<char>(i), static_cast<char>(200)};
  auto img = DecodePPM(PpmBytes(ppm));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->rgba[4 * 5 + 0], 200);
  EXPECT_EQ(img->rgba[4 * 5 + 1], 5);
  EXPECT_EQ(img->rgba[3], 255);

  auto bmp = EncodeBMP(*img);
  ASSERT_TRUE(bmp);
  auto back = DecodeRGBA(*bmp);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  // Alpha survives the 24-bit BMP only because the pixmap decoder sets it to 255.
  EXPECT_EQ(back->rgba, img->rgba);

  auto png = EncodePNG(*img);
  ASSERT_TRUE(png);
  auto hdr = DecodeHeader(*png);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->format, Format::kPNG);
  EXPECT_EQ(hdr->width, 3u);
}

TEST(PPMTest, RefusesBadInput) {
  // In order: wrong magic, 3 of 12 pixel bytes, zero width, maximum above 255, no numbers.
  for (std::string bad : {std::string("P5\n1 1\n255\n\x01"), std::string("P6\n2 2\n255\nabc"),
                          std::string("P6\n0 1\n255\n"), std::string("P6\n1 1\n65535\nxxxxxx"), std::string("P6")}) {
    EXPECT_FALSE(DecodePPM(PpmBytes(bad))) << bad;
  }
  EXPECT_TRUE(base::Is(DecodePPM(PpmBytes(std::string("P6\n70000 1\n255\n"))).error(), ErrTooLarge()));
}

}  // namespace
}  // namespace tolv::imaging
