/*
 * Runs the imaging entry points on pictures built in memory, so expected pixels come from the
 * source image or from a formula over x and y. The tests move from recognition and headers to PNG
 * checking, decoding of exact and lossy forms, PNG encoding, and then damage and limits. They
 * share helpers but no mutable state, so their order does not matter. A decode result is true on
 * success, whereas the error returned by VerifyPNG is true on failure, which reverses the sense of
 * its assertions.
 */
#include "internal/foundation/imaging/imaging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/foundation/imaging/codecs.h"
#include "internal/foundation/imaging/test_util.h"

namespace tolv::imaging {
namespace {

using testing::At;
using testing::Blocks;
using testing::Busy;
using testing::JPEGKind;
using testing::MakeBMP;
using testing::MakeJPEG;
using testing::MakePNG;
using testing::MakeWebP;
using testing::MaxDifference;
using testing::PNGSpec;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Packs each pixel as 0xRRGGBB and drops alpha, so a picture with transparency does not come back
// unchanged through this form. The lambda holds the image by reference, which is sound because the
// spec is used up by MakeBMP before this function returns.
std::vector<uint8_t> BMP24(const Image& image) {
  testing::BMPSpec spec;
  spec.width = static_cast<int32_t>(image.width);
  spec.height = static_cast<int32_t>(image.height);
  spec.pixel = [&image](uint32_t x, uint32_t y) {
    auto p = At(image, x, y);
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  };
  return MakeBMP(spec);
}

// One sample file of each format, 37 x 23 so that no side is a multiple of a
// block or a byte.
struct Sample {
  Format format;
  std::vector<uint8_t> bytes;
};

// At 37 pixels a 24-bit BMP row is 111 bytes and needs one byte of padding, so a reader that
// ignored padding would drift from row to row.
std::vector<Sample> Samples() {
  const Image image = Busy(37, 23);
  return {{Format::kPNG, MakePNG(image)},
          {Format::kJPEG, MakeJPEG(image)},
          {Format::kWebP, MakeWebP(image, true)},
          {Format::kBMP, BMP24(image)}};
}

TEST(ImagingTest, HeaderGivesFormatAndSizeFromTheContent) {
  for (const auto& s : Samples()) {
    SCOPED_TRACE(FormatName(s.format));
    EXPECT_EQ(DetectFormat(s.bytes), s.format);
    auto header = DecodeHeader(s.bytes);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->format, s.format);
    EXPECT_EQ(header->width, 37u);
    EXPECT_EQ(header->height, 23u);
  }
}

TEST(ImagingTest, VerifyPNGDecodesEveryRowAndFailsOnDamage) {
  const std::vector<uint8_t> png = MakePNG(Busy(37, 23));
  // An empty error means the file is whole, so EXPECT_FALSE is the passing case here and
  // EXPECT_TRUE marks a refusal below.
  EXPECT_FALSE(VerifyPNG(png));
  PNGSpec interlaced;
  interlaced.width = 9;
  interlaced.height = 7;
  interlaced.color_type = PNG_COLOR_TYPE_GRAY;
  interlaced.bit_depth = 16;
  interlaced.interlaced = true;
  // Nine 16-bit grey samples take 18 bytes a row. At 9 x 7 all seven interlace passes hold at
  // least one pixel, so none is skipped.
  interlaced.rows.assign(7, std::vector<uint8_t>(18, 0x5a));
  EXPECT_FALSE(VerifyPNG(MakePNG(interlaced)));
  // Cut inside the image data, and inside the last chunk.
  EXPECT_TRUE(VerifyPNG(std::span<const uint8_t>(png.data(), png.size() / 2)));
  // The closing IEND chunk is 12 bytes: length, type and CRC. Losing 6 leaves the length and half
  // of the type, so the check has to read on to the end of the file and not stop after the last
  // row.
  EXPECT_TRUE(VerifyPNG(std::span<const uint8_t>(png.data(), png.size() - 6)));
  EXPECT_TRUE(VerifyPNG(Bytes("not a png at all")));
}

TEST(ImagingTest, OtherContentIsAnUnknownFormat) {
  const std::vector<std::vector<uint8_t>> others = {
      {},
      Bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;"),
      Bytes("II*\x00\x08\x00\x00\x00"),  // TIFF
      Bytes("\x89PNG\r\n\x1a"),          // a signature cut short
      Bytes("RIFF\x10\x00\x00\x00WAVEfmt "),
      Bytes("B"),
  };
  for (const auto& bytes : others) {
    EXPECT_FALSE(DetectFormat(bytes));
    auto header = DecodeHeader(bytes);
    ASSERT_FALSE(header);
    EXPECT_TRUE(base::Is(header.error(), ErrUnknownFormat()));
    auto image = DecodeRGBA(bytes);
    ASSERT_FALSE(image);
    EXPECT_TRUE(base::Is(image.error(), ErrUnknownFormat()));
  }
}

// BMP is left out because BMP24 discards alpha, and JPEG because it is lossy. The whole buffers
// are compared, so alpha has to survive as well.
TEST(ImagingTest, LosslessFormatsRoundTripExactly) {
  const Image image = Busy(37, 23);
  const std::vector<Sample> lossless = {{Format::kPNG, MakePNG(image)},
                                        {Format::kWebP, MakeWebP(image, true)}};
  for (const auto& s : lossless) {
    SCOPED_TRACE(FormatName(s.format));
    auto decoded = DecodeRGBA(s.bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_EQ(decoded->height, 23u);
    EXPECT_EQ(decoded->rgba, image.rgba);
  }
}

TEST(ImagingTest, LossyFormatsKeepFlatColoursClose) {
  const Image image = Blocks(64, 48);
  const std::vector<Sample> lossy = {
      {Format::kJPEG, MakeJPEG(image, JPEGKind::kColor)},
      {Format::kJPEG, MakeJPEG(image, JPEGKind::kProgressive)},
      {Format::kJPEG, MakeJPEG(image, JPEGKind::kCMYK)},
      {Format::kWebP, MakeWebP(image, false)},
  };
  // The trace shows the index because three of the samples are JPEG and a format name would not
  // tell them apart: 0 is colour, 1 progressive, 2 CMYK, and 3 is the lossy WebP.
  for (size_t i = 0; i < lossy.size(); ++i) {
    SCOPED_TRACE(i);
    auto decoded = DecodeRGBA(lossy[i].bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->rgba.size(), image.rgba.size());
    // Compare the middles of the four blocks, away from the edges that
    // ringing and chroma subsampling blur.
    for (auto [x, y] : {std::pair{8u, 8u}, {56u, 8u}, {8u, 40u}, {56u, 40u}}) {
      auto want = At(image, x, y);
      auto got = At(*decoded, x, y);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 8) << "at " << x << "," << y << " channel " << c;
      // Alpha gets no tolerance. JPEG stores none, so the decoder has to fill in exactly 255.
      EXPECT_EQ(got[3], 255);
    }
  }
}

TEST(ImagingTest, GreyJPEGComesOutAsGreyRGBA) {
  const Image image = Blocks(32, 32);
  auto decoded = DecodeRGBA(MakeJPEG(image, JPEGKind::kGray));
  ASSERT_TRUE(decoded) << decoded.error().message();
  for (auto [x, y] : {std::pair{4u, 4u}, {28u, 4u}, {4u, 28u}}) {
    auto got = At(*decoded, x, y);
    EXPECT_NEAR(got[0], At(image, x, y)[0], 4);
    // The level itself may shift by up to 4 in compression, but the three channels must be
    // identical, since they come from one grey sample.
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
    EXPECT_EQ(got[3], 255);
  }
}

// Every stored PNG form comes out as the same 8-bit RGBA.
TEST(ImagingTest, PNGStoredFormsDecodeToRGBA) {
  const uint32_t w = 11;
  const uint32_t h = 5;
  // Builds h rows by calling put for each pixel with a pointer to the start of its row, so put
  // works out its own byte offset. Rows start zeroed, which the 1-bit and 4-bit forms rely on when
  // they OR their bits in.
  auto rows = [&](size_t bytes_per_row,
                  const std::function<void(uint32_t, uint32_t, uint8_t*)>& put) {
    std::vector<std::vector<uint8_t>> out(h, std::vector<uint8_t>(bytes_per_row));
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) put(x, y, out[y].data());
    }
    return out;
  };
  // The largest value is 10 * 20 + 4 * 3 = 212, so nothing wraps. As y * 3 stays below 20, no two
  // pixels share a level, and a misplaced pixel shows up.
  auto grey = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 20 + y * 3); };
  struct Case {
    std::string name;
    PNGSpec spec;
    // Gives the RGBA expected at x, y. These functions run after the block that made them has
    // ended, so they may capture only what lives as long as the test, such as grey, and not the
    // block's own spec.
    std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)> want;
  };
  std::vector<Case> cases;
  {
    PNGSpec s{w, h, PNG_COLOR_TYPE_RGB, 8};
    s.rows = rows(w * 3, [](uint32_t x, uint32_t y, uint8_t* r) {
      r[3 * x] = static_cast<uint8_t>(x);
      r[3 * x + 1] = static_cast<uint8_t>(y);
      r[3 * x + 2] = 200;
    });
    cases.push_back({"rgb8", s, [](uint32_t x, uint32_t y) {
                       return std::array<uint8_t, 4>{uint8_t(x), uint8_t(y), 200, 255};
                     }});
    s.interlaced = true;
    // The rows are the same and still in plain order; only the storage differs, so the expectation
    // is reused. It is copied into the new case before push_back can move the vector's elements.
    cases.push_back({"rgb8 interlaced", s, cases.back().want});
  }
  {
    PNGSpec s{w, h, PNG_COLOR_TYPE_GRAY, 8};
    s.rows = rows(w, [&](uint32_t x, uint32_t y, uint8_t* r) { r[x] = grey(x, y); });
    cases.push_back({"grey8", s, [&](uint32_t x, uint32_t y) {
                       uint8_t g = grey(x, y);
                       return std::array<uint8_t, 4>{g, g, g, 255};
                     }});
    // A transparent grey level becomes alpha 0.
    s.trns_color = png_color_16{0, 0, 0, 0, grey(2, 1)};
    // The transparent level is grey(2, 1) = 2 * 20 + 3 = 43, which exactly one pixel has. All the
    // others must stay opaque.
    cases.push_back({"grey8 with tRNS", s, [&](uint32_t x, uint32_t y) {
                       uint8_t g = grey(x, y);
                       return std::array<uint8_t, 4>{g, g, g, uint8_t(g == grey(2, 1) ? 0 : 255)};
                     }});
  }
  {
    PNGSpec s{w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 8};
    s.rows = rows(w * 2, [&](uint32_t x, uint32_t y, uint8_t* r) {
      r[2 * x] = grey(x, y);
      r[2 * x + 1] = static_cast<uint8_t>(x * 10);
    });
    cases.push_back({"grey+alpha8", s, [&](uint32_t x, uint32_t y) {
                       uint8_t g = grey(x, y);
                       return std::array<uint8_t, 4>{g, g, g, uint8_t(x * 10)};
                     }});
  }
  {
    // 1-bit grey: 0 and 1 become 0 and 255.
    PNGSpec s{w, h, PNG_COLOR_TYPE_GRAY, 1};
    // Eleven pixels at one bit take (11 + 7) / 8 = 2 bytes. The leftmost pixel is the top bit: x =
    // 9 sets 0x80 >> 1 = 0x40 in byte 1.
    s.rows = rows((w + 7) / 8, [](uint32_t x, uint32_t y, uint8_t* r) {
      if ((x + y) % 2) r[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    });
    cases.push_back({"grey1", s, [](uint32_t x, uint32_t y) {
                       uint8_t g = (x + y) % 2 ? 255 : 0;
                       return std::array<uint8_t, 4>{g, g, g, 255};
                     }});
  }
  {
    // 16-bit RGBA: the high byte of each sample survives (the low bytes are
    // chosen so that rounding keeps it).
    PNGSpec s{w, h, PNG_COLOR_TYPE_RGB_ALPHA, 16};
    s.rows = rows(w * 8, [](uint32_t x, uint32_t y, uint8_t* r) {
      // At x = 10 the red value is 90, stored as 0x5a5a = 23130, and 23130 / 257 is 90 again. With
      // both bytes equal, this case does not depend on byte order.
      const uint8_t v[4] = {uint8_t(x * 9), uint8_t(y * 40), uint8_t(x + y), uint8_t(250 - x)};
      for (int c = 0; c < 4; ++c) {
        r[8 * x + 2 * c] = v[c];
        r[8 * x + 2 * c + 1] = v[c];  // v * 257: exactly v after scaling
      }
    });
    cases.push_back({"rgba16", s, [](uint32_t x, uint32_t y) {
                       return std::array<uint8_t, 4>{uint8_t(x * 9), uint8_t(y * 40),
                                                     uint8_t(x + y), uint8_t(250 - x)};
                     }});
  }
  {
    // 4-bit palette with per-entry alpha for the first entries only.
    PNGSpec s{w, h, PNG_COLOR_TYPE_PALETTE, 4};
    for (int i = 0; i < 16; ++i) {
      s.palette.push_back(png_color{uint8_t(i * 16), uint8_t(255 - i), uint8_t(i * 3)});
    }
    s.trns = {0, 128};
    // Two pixels share a byte, the left one in the high half, so 11 pixels need 6 bytes. In row 0,
    // x = 2 and x = 3 have indexes 2 and 3 and together make 0x23.
    s.rows = rows((w + 1) / 2, [](uint32_t x, uint32_t y, uint8_t* r) {
      const uint8_t index = (x + y) % 16;
      r[x / 2] |= static_cast<uint8_t>(x % 2 ? index : index << 4);
    });
    cases.push_back(
        {"palette4 with tRNS", s, [](uint32_t x, uint32_t y) {
           const int i = (x + y) % 16;
           // Entries beyond the end of the tRNS list are opaque, so only indexes 0 and 1 differ
           // from 255.
           const uint8_t a = i == 0 ? 0 : i == 1 ? 128 : 255;
           return std::array<uint8_t, 4>{uint8_t(i * 16), uint8_t(255 - i), uint8_t(i * 3), a};
         }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeRGBA(MakePNG(c.spec));
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->width, w);
    ASSERT_EQ(decoded->height, h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(At(*decoded, x, y), c.want(x, y)) << x << "," << y;
    }
  }
}

// What EncodePNG writes, libpng's own simplified reader reads back the same.
TEST(ImagingTest, EncodedPNGReadsBackExactly) {
  for (auto [w, h] : {std::pair{1u, 1u}, {37u, 23u}, {128u, 128u}}) {
    const Image image = Busy(w, h);
    auto png = EncodePNG(image);
    ASSERT_TRUE(png) << png.error().message();
    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size())) << read.message;
    EXPECT_EQ(read.width, w);
    EXPECT_EQ(read.height, h);
    // This checks the format libpng found in the file. The next line sets the same field as a
    // request for the output layout, which PNG_IMAGE_SIZE and the final read then use.
    EXPECT_EQ(read.format, PNG_FORMAT_RGBA);
    read.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(read));
    // A row stride of 0 means tightly packed rows from the top, the same layout as Image::rgba, so
    // the buffers can be compared directly.
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr)) << read.message;
    EXPECT_EQ(pixels, image.rgba);
    // Our own decoder comes second: alone, it could hide an encoder mistake that it happened to
    // undo.
    auto again = DecodeRGBA(*png);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rgba, image.rgba);
  }
}

TEST(ImagingTest, EncodePNGRefusesPixelsThatDoNotMatchTheSize) {
  // A 0 x 5 image needs 0 bytes and has 0, so the byte count alone would accept it and the zero
  // side needs its own check. 2 x 2 needs 16 bytes and is tried one short and one over. 0x80000000
  // x 1 needs 2^33 bytes, a count that wraps to 0 in 32 bits.
  const std::vector<Image> wrong = {
      {0, 0, {}},
      {0, 5, {}},
      {2, 2, std::vector<uint8_t>(15)},
      {2, 2, std::vector<uint8_t>(17)},
      {0x80000000u, 1, std::vector<uint8_t>(4)},
  };
  for (const auto& image : wrong)
    EXPECT_FALSE(EncodePNG(image)) << image.width << "x" << image.height;
}

// A body cut short after a complete header: the header still reads, the
// pixels do not (no format fills in the missing part silently).
TEST(ImagingTest, TruncatedBodyFailsToDecode) {
  const Image image = Busy(64, 64);
  const std::vector<Sample> samples = {{Format::kPNG, MakePNG(image)},
                                       {Format::kJPEG, MakeJPEG(image)},
                                       {Format::kJPEG, MakeJPEG(image, JPEGKind::kProgressive)},
                                       {Format::kWebP, MakeWebP(image, true)},
                                       {Format::kWebP, MakeWebP(image, false)},
                                       {Format::kBMP, BMP24(image)}};
  for (const auto& s : samples) {
    for (double keep : {0.5, 0.9}) {
      SCOPED_TRACE(std::string(FormatName(s.format)) + " " + std::to_string(keep));
      std::vector<uint8_t> cut(s.bytes.begin(),
                               s.bytes.begin() + static_cast<long>(s.bytes.size() * keep));
      auto header = DecodeHeader(cut);
      ASSERT_TRUE(header) << header.error().message();
      EXPECT_EQ(header->width, 64u);
      auto decoded = DecodeRGBA(cut);
      ASSERT_FALSE(decoded);
      // The failure has to come from the missing pixels; a refusal by the size limit would mean
      // that the body was never tried.
      EXPECT_FALSE(base::Is(decoded.error(), ErrTooLarge()));
    }
  }
}

TEST(ImagingTest, DamagedPNGFails) {
  auto png = MakePNG(Busy(16, 16));
  // The first IDAT's data: flip a byte inside it, so its CRC no longer holds.
  const std::string_view view(reinterpret_cast<const char*>(png.data()), png.size());
  const size_t idat = view.find("IDAT");
  ASSERT_NE(idat, std::string_view::npos);
  // The chunk's data starts 4 bytes after its type, so this hits the third data byte, past the
  // two-byte zlib header. The length field stays intact and the chunk can still be found.
  png[idat + 6] ^= 0x55;
  EXPECT_TRUE(DecodeHeader(png));
  EXPECT_FALSE(DecodeRGBA(png));
}

// The size check comes between the header and the pixels: a header that
// claims too much is refused as too large even when no pixel data follows.
TEST(ImagingTest, LimitsApplyBeforeThePixels) {
  // 70000 exceeds the default max_side of 65535, while 70000 pixels are far below max_pixels, so
  // the side rule alone must refuse it. The BMP does the same for height.
  PNGSpec huge{70000, 1, PNG_COLOR_TYPE_RGB, 8};
  huge.header_only = true;
  testing::BMPSpec tall;
  tall.width = 1;
  // Negative means rows stored from the top. The limit has to see the magnitude, 70000.
  tall.height = -70000;
  tall.pixel = [](uint32_t, uint32_t) { return 0u; };
  auto tall_bmp = MakeBMP(tall);
  tall_bmp.resize(60);  // header only

  for (const auto& bytes : {MakePNG(huge), tall_bmp}) {
    auto header = DecodeHeader(bytes);
    ASSERT_TRUE(header) << header.error().message();
    auto decoded = DecodeRGBA(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(base::Is(decoded.error(), ErrTooLarge())) << decoded.error().message();
  }

  // Limits given by the caller: each side, then the pixel count.
  const Image image = Busy(20, 4);
  const std::vector<Sample> samples = {{Format::kPNG, MakePNG(image)},
                                       {Format::kJPEG, MakeJPEG(image)},
                                       {Format::kWebP, MakeWebP(image, true)},
                                       {Format::kBMP, BMP24(image)}};
  struct Case {
    Limits limits;
    bool fits;
  };
  // The picture is 20 x 4, or 80 pixels. The first case meets both limits exactly, so they are
  // inclusive. 19 is one too small for the width, 79 one too small for the pixel count, and 3 is
  // below both sides.
  const Case cases[] = {
      {{20, 80}, true}, {{19, 1000}, false}, {{100, 79}, false}, {{3, 1000}, false}};
  for (const auto& s : samples) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(FormatName(s.format)) + " " + std::to_string(c.limits.max_side) +
                   " " + std::to_string(c.limits.max_pixels));
      auto decoded = DecodeRGBA(s.bytes, c.limits);
      EXPECT_EQ(bool(decoded), c.fits);
      if (!c.fits) {
        // A refusal for another reason would also make the decode fail, so the cause is checked as
        // well.
        EXPECT_TRUE(base::Is(decoded.error(), ErrTooLarge()));
      }
    }
  }
}

}  // namespace
}  // namespace tolv::imaging
