#include <gtest/gtest.h>

#include <vector>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/media.h"
#include "internal/files/metaclean/media_testing.h"
#include "internal/files/metaclean/metaclean.h"

namespace tolv::files::metaclean::detail {
namespace {

using testing::AllZero;
using testing::Clean;

// Field types.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7;

struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  // The offset of a value longer than 4 bytes, or the value itself (a SHORT
  // is stored in the first two bytes as TIFF does).
  uint32_t value = 0;
};

// Lays out a TIFF file byte by byte at chosen offsets.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool little, size_t size = 4096) : little_(little), bytes_(size, '\x55') {
    Put(0, little ? "II" : "MM");
    Put16(2, 42);
    Put32(4, 0);
  }
  void First(uint32_t off) { Put32(4, off); }
  void Put(size_t off, std::string_view data) {
    if (bytes_.size() < off + data.size()) bytes_.resize(off + data.size(), '\x55');
    bytes_.replace(off, data.size(), data);
  }
  void Put16(size_t off, uint16_t v) { Put(off, little_ ? testing::LE(v, 2) : testing::BE(v, 2)); }
  void Put32(size_t off, uint32_t v) { Put(off, little_ ? testing::LE(v, 4) : testing::BE(v, 4)); }
  // A directory at off; returns its length.
  size_t Dir(size_t off, const std::vector<Entry>& entries, uint32_t next = 0) {
    Put16(off, static_cast<uint16_t>(entries.size()));
    size_t at = off + 2;
    for (const Entry& e : entries) {
      Put16(at, e.tag);
      Put16(at + 2, e.type);
      Put32(at + 4, e.count);
      if (e.type == kShort && e.count <= 2) {
        Put32(at + 8, 0);
        Put16(at + 8, static_cast<uint16_t>(e.value));
      } else {
        Put32(at + 8, e.value);
      }
      at += 12;
    }
    Put32(at, next);
    return 2 + 12 * entries.size() + 4;
  }
  std::string& bytes() { return bytes_; }

 private:
  bool little_;
  std::string bytes_;
};

// The bytes that differ between two strings of the same length, as
// [start, end) ranges.
std::vector<std::pair<size_t, size_t>> Diff(const std::string& a, const std::string& b) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!out.empty() && out.back().second == i) {
      out.back().second = i + 1;
    } else {
      out.push_back({i, i + 1});
    }
  }
  return out;
}

// IFD0 at 8 with a strip, a kept rational, an Exif directory at 200 and a
// GPS directory at 300 holding a 24-byte latitude at 400.
TiffBuilder PhotoWithGPS(bool little) {
  TiffBuilder t(little);
  t.First(8);
  t.Dir(8, {{256, kShort, 1, 64},
            {273, kLong, 1, 1000},
            {279, kLong, 1, 500},
            {282, kRational, 1, 180},
            {34665, kLong, 1, 200},
            {34853, kLong, 1, 300}});
  t.Put(180, std::string("\0\0\0\x48\0\0\0\x01", 8));
  t.Dir(200, {{36867, kAscii, 20, 240}, {36881, kAscii, 7, 270}});
  t.Put(240, std::string("2024:05:01 10:00:00\0", 20));
  t.Put(270, std::string("+08:00\0", 7));
  t.Dir(300, {{1, kAscii, 2, 'N'}, {2, kRational, 3, 400}});
  t.Put(400, std::string(24, '\x11'));
  t.Put(1000, std::string(500, '\x22'));
  return t;
}

TEST(SanitizeTIFF, GPSAndOffsetTimeRemovedInPlaceInBothByteOrders) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    TiffBuilder t = PhotoWithGPS(little);
    const std::string in = t.bytes();
    auto run = Clean(SanitizeTIFF, in);
    ASSERT_FALSE(run.error) << run.error.message();
    ASSERT_TRUE(run.changed);
    ASSERT_EQ(run.out.size(), in.size());

    // IFD0 lost its GPS entry: five entries, the next offset unchanged, then
    // zeros up to the old end.
    TiffBuilder want(little);
    want.Dir(8, {{256, kShort, 1, 64},
                 {273, kLong, 1, 1000},
                 {279, kLong, 1, 500},
                 {282, kRational, 1, 180},
                 {34665, kLong, 1, 200}});
    EXPECT_EQ(run.out.substr(8, 2 + 5 * 12 + 4), want.bytes().substr(8, 2 + 5 * 12 + 4));
    EXPECT_TRUE(AllZero(run.out, 8 + 66, 12));
    // The Exif directory lost OffsetTimeOriginal, and its 7 bytes are zero;
    // DateTimeOriginal stays.
    EXPECT_EQ(run.out.substr(240, 20), in.substr(240, 20));
    EXPECT_TRUE(AllZero(run.out, 270, 7));
    // The GPS directory and its latitude are zeros.
    EXPECT_TRUE(AllZero(run.out, 300, 2 + 2 * 12 + 4));
    EXPECT_TRUE(AllZero(run.out, 400, 24));
    // Nothing else moved: every difference lies in those spans.
    for (auto [s, e] : Diff(in, run.out)) {
      const bool expected = (s >= 8 && e <= 8 + 78) || (s >= 200 && e <= 200 + 30) ||
                            (s >= 270 && e <= 277) || (s >= 300 && e <= 330) ||
                            (s >= 400 && e <= 424);
      EXPECT_TRUE(expected) << "changed bytes " << s << ".." << e;
    }
    // A second pass finds nothing.
    auto again = Clean(SanitizeTIFF, run.out);
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_FALSE(again.changed);
  }
}

TEST(SanitizeTIFF, NothingToRemoveIsUnchangedWithoutACopy) {
  TiffBuilder t(true);
  t.First(8);
  t.Dir(8, {{256, kShort, 1, 64}, {273, kLong, 1, 1000}, {279, kLong, 1, 500}});
  // A GeoTIFF key inside a GPS directory would be erased, but there is none:
  // plain tags are all kept.
  auto run = Clean(SanitizeTIFF, t.bytes());
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_FALSE(run.changed);
  EXPECT_TRUE(run.out.empty());
}

TEST(SanitizeTIFF, IPTCAndPhotoshopBlocksAreErasedLikeOffsetTimes) {
  TiffBuilder t(false);
  t.First(8);
  t.Dir(8, {{256, kShort, 1, 64},
            {33723, kUndefined, 40, 100},
            {34377, kByte, 30, 150},
            {34858, kShort, 1, 9}});
  t.Put(100, std::string(40, 'I'));
  t.Put(150, std::string(30, 'P'));
  auto run = Clean(SanitizeTIFF, t.bytes());
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  EXPECT_TRUE(AllZero(run.out, 100, 40));
  EXPECT_TRUE(AllZero(run.out, 150, 30));
  TiffBuilder want(false);
  want.Dir(8, {{256, kShort, 1, 64}});
  EXPECT_EQ(run.out.substr(8, 18), want.bytes().substr(8, 18));
  EXPECT_TRUE(AllZero(run.out, 8 + 18, 36));
}

TEST(SanitizeTIFF, XMPPacketIsBlankedInPlace) {
  const std::string packet = testing::XmpPacket();
  TiffBuilder t(true);
  t.First(8);
  t.Dir(8, {{256, kShort, 1, 64}, {700, kByte, static_cast<uint32_t>(packet.size()), 100}});
  t.Put(100, packet);
  const std::string in = t.bytes();
  auto run = Clean(SanitizeTIFF, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  ASSERT_EQ(run.out.size(), in.size());
  EXPECT_EQ(run.out.find("Oslo"), std::string::npos);
  EXPECT_NE(run.out.find("Harbour"), std::string::npos);
  // Only the packet changed; the directory keeps its XMP entry.
  for (auto [s, e] : Diff(in, run.out)) EXPECT_TRUE(s >= 100 && e <= 100 + packet.size());

  // A packet without regional content is kept and protected like any value:
  // an offset time erased inside it is refused.
  const std::string plain = testing::XmpPacket(false);
  const uint32_t plain_size = static_cast<uint32_t>(plain.size());
  TiffBuilder kept(true);
  kept.First(8);
  kept.Dir(8, {{700, kByte, plain_size, 100}});
  kept.Put(100, plain);
  auto same = Clean(SanitizeTIFF, kept.bytes());
  ASSERT_FALSE(same.error) << same.error.message();
  EXPECT_FALSE(same.changed);
  kept.Dir(8, {{700, kByte, plain_size, 100}, {36880, kAscii, 7, 120}});
  EXPECT_TRUE(base::Is(Clean(SanitizeTIFF, kept.bytes()).error, ErrUnsupportedFormat()));
  // The same offset time outside the packet is simply erased.
  kept.Dir(8, {{700, kByte, plain_size, 100}, {36880, kAscii, 7, 100 + plain_size}});
  auto erased = Clean(SanitizeTIFF, kept.bytes());
  ASSERT_FALSE(erased.error) << erased.error.message();
  EXPECT_TRUE(erased.changed);
}

TEST(SanitizeTIFF, GeoTIFFOnlyCountsOutsideGPSDirectories) {
  // The key directory, its parameters, and the model tags that tie pixels
  // to map coordinates on their own.
  for (uint16_t tag : {34735, 34736, 34737, 33550, 33922, 34264}) {
    TiffBuilder geo(true);
    geo.First(8);
    geo.Dir(8, {{256, kShort, 1, 64}, {tag, kShort, 4, 100}});
    EXPECT_TRUE(base::Is(Clean(SanitizeTIFF, geo.bytes()).error, ErrUnsupportedFormat())) << tag;
  }

  TiffBuilder gps(true);
  gps.First(8);
  gps.Dir(8, {{34853, kLong, 1, 100}});
  gps.Dir(100, {{34735, kShort, 4, 200}});
  auto run = Clean(SanitizeTIFF, gps.bytes());
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.changed);
  EXPECT_TRUE(AllZero(run.out, 200, 8));
}

TEST(SanitizeTIFF, RefusesWhatItCannotCleanWithCertainty) {
  struct Case {
    const char* name;
    void (*build)(TiffBuilder&);
  } cases[] = {
      {"directory pointing to itself",
       [](TiffBuilder& t) {
         t.Dir(8, {{256, kShort, 1, 64}}, 8);
       }},
      {"two pointers to one directory",
       [](TiffBuilder& t) {
         t.Dir(8, {{34665, kLong, 1, 100}, {40965, kLong, 1, 100}});
         t.Dir(100, {{256, kShort, 1, 1}});
       }},
      {"removed value inside a strip",
       [](TiffBuilder& t) {
         t.Dir(8, {{273, kLong, 1, 1000}, {279, kLong, 1, 100}, {36880, kAscii, 7, 1050}});
       }},
      {"removed value inside a kept value",
       [](TiffBuilder& t) {
         t.Dir(8, {{270, kAscii, 40, 500}, {36880, kAscii, 7, 510}});
       }},
      {"removed value inside a directory",
       [](TiffBuilder& t) {
         t.Dir(8, {{256, kShort, 1, 1}, {36880, kAscii, 7, 10}});
       }},
      {"two removed entries sharing one value",
       [](TiffBuilder& t) {
         t.Dir(8, {{36880, kAscii, 7, 500}, {36881, kAscii, 7, 500}});
       }},
      {"GPS directory inside the strip",
       [](TiffBuilder& t) {
         t.Dir(8, {{273, kLong, 1, 1000}, {279, kLong, 1, 100}, {34853, kLong, 1, 1010}});
         t.Dir(1010, {{1, kAscii, 2, 'N'}});
       }},
      {"three strip offsets and two counts",
       [](TiffBuilder& t) {
         t.Dir(8, {{273, kLong, 3, 500}, {279, kLong, 2, 600}});
         t.Put32(500, 1000);
         t.Put32(504, 1100);
         t.Put32(508, 1200);
         t.Put32(600, 10);
         t.Put32(604, 10);
       }},
      {"offsets without counts",
       [](TiffBuilder& t) {
         t.Dir(8, {{324, kLong, 1, 1000}});
       }},
      {"strip past the end",
       [](TiffBuilder& t) {
         t.Dir(8, {{273, kLong, 1, 4000}, {279, kLong, 1, 97}});
       }},
      {"JPEG thumbnail past the end",
       [](TiffBuilder& t) {
         t.Dir(8, {{513, kLong, 1, 4095}, {514, kLong, 1, 2}});
       }},
      {"unknown field type",
       [](TiffBuilder& t) {
         t.Dir(8, {{256, 14, 1, 1}});
       }},
      {"kept value past the end",
       [](TiffBuilder& t) {
         t.Dir(8, {{270, kAscii, 100, 4090}});
       }},
      {"removed value past the end",
       [](TiffBuilder& t) {
         t.Dir(8, {{36880, kAscii, 7, 4093}});
       }},
      {"Exif pointer of type RATIONAL",
       [](TiffBuilder& t) {
         t.Dir(8, {{34665, kRational, 1, 100}});
       }},
      {"directory past the end",
       [](TiffBuilder& t) {
         t.Dir(8, {{34665, kLong, 1, 4094}});
       }},
      {"value over 8 MiB",
       [](TiffBuilder& t) {
         t.Dir(8, {{36881, kByte, 9u << 20, 100}});
       }},
  };
  for (const auto& c : cases) {
    TiffBuilder t(true);
    t.First(8);
    c.build(t);
    auto run = Clean(SanitizeTIFF, t.bytes());
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << c.name;
  }

  for (std::string bad :
       {std::string("II\x2B\0\x08\0\0\0", 8), std::string("MX\0\x2A\0\0\0\x08", 8),
        std::string("II\x2A\0\0\0\0\0", 8), std::string("II\x2A\0", 4)}) {
    bad.resize(std::max<size_t>(bad.size(), 4));
    EXPECT_TRUE(base::Is(Clean(SanitizeTIFF, bad).error, ErrUnsupportedFormat()));
  }
}

TEST(SanitizeTIFF, DirectoryChainDepthAndCountLimits) {
  // A chain of empty directories, 8 bytes apart: directory k has depth k.
  auto chain = [](int dirs) {
    TiffBuilder t(true);
    t.First(8);
    for (int i = 0; i < dirs; ++i) {
      const uint32_t off = 8 + 8 * static_cast<uint32_t>(i);
      t.Dir(off, {}, i + 1 < dirs ? off + 8 : 0);
    }
    return t.bytes();
  };
  EXPECT_FALSE(Clean(SanitizeTIFF, chain(33)).error);
  EXPECT_TRUE(base::Is(Clean(SanitizeTIFF, chain(34)).error, ErrUnsupportedFormat()));

  // SubIFDs pointing at many empty directories: 4,097 in all are allowed.
  auto fan = [](uint32_t subs) {
    TiffBuilder t(true, 100000);
    t.First(8);
    t.Dir(8, {{330, kLong, subs, 100}});
    for (uint32_t i = 0; i < subs; ++i) {
      t.Put32(100 + 4 * i, 40000 + 8 * i);
      t.Dir(40000 + 8 * i, {});
    }
    return t.bytes();
  };
  EXPECT_FALSE(Clean(SanitizeTIFF, fan(4096)).error);
  EXPECT_TRUE(base::Is(Clean(SanitizeTIFF, fan(4097)).error, ErrUnsupportedFormat()));
}

TEST(SanitizeTIFF, OnlyValuesThatAreReadCountAgainstTheReadBudget) {
  // One 1 MiB value of zeros that several entries point at. The reads of one
  // cleaning may total twice the input size plus 1 MiB; values that are only
  // kept are not read and cost nothing, however many entries share them.
  const uint32_t mib = 1u << 20;
  const uint32_t longs = mib / 4;
  auto shared = [&](std::vector<Entry> entries) {
    TiffBuilder t(true, 1000 + mib);
    t.First(8);
    t.Put(1000, std::string(mib, '\0'));
    t.Dir(8, entries);
    return t.bytes();
  };
  const Entry kept{270, kUndefined, mib, 1000};
  // Strip offsets and byte counts are read to check the strips (all empty
  // here); a later list of counts replaces the earlier one.
  const Entry offsets{273, kLong, longs, 1000};
  const Entry counts{279, kLong, longs, 1000};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool refused;
  } cases[] = {
      {"kept value, five references", {kept, kept, kept, kept, kept}, false},
      {"strip lists read three times", {offsets, counts, counts}, false},
      {"strip lists read four times", {offsets, counts, counts, counts}, true},
      {"three reads beside five kept references",
       {kept, kept, kept, kept, kept, offsets, counts, counts},
       false},
  };
  for (const auto& c : cases) {
    auto run = Clean(SanitizeTIFF, shared(c.entries));
    if (c.refused) {
      EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << c.what;
    } else {
      EXPECT_FALSE(run.error) << c.what << ": " << run.error.message();
      EXPECT_FALSE(run.changed) << c.what;
    }
  }
}

TEST(SanitizeTIFF, TruncatedFilesAreRefused) {
  const std::string in = PhotoWithGPS(true).bytes();
  for (size_t cut : {4, 8, 9, 50, 250, 310, 410, 1200}) {
    auto run = Clean(SanitizeTIFF, std::string_view(in).substr(0, cut));
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << cut;
  }
}

// Through Prepare the patches land in the staged copy itself: the body is
// byte for byte what the copying path gives. A file refused after patches
// were found (a GeoTIFF directory behind a GPS one) leaves the staged copy
// as it was, so unclean passing delivers the input exactly; the fixture
// checks that nothing is left in $TMPDIR.
class TIFFPrepareTest : public metaclean::testing::CoreTest {};

TEST_F(TIFFPrepareTest, PatchedInTheStagedCopyOrPassedUntouched) {
  TiffBuilder refused = PhotoWithGPS(true);
  refused.Dir(8,
              {{256, kShort, 1, 64},
               {273, kLong, 1, 1000},
               {279, kLong, 1, 500},
               {282, kRational, 1, 180},
               {34665, kLong, 1, 200},
               {34853, kLong, 1, 300}},
              600);
  refused.Dir(600, {{256, kShort, 1, 64}, {33550, kShort, 4, 700}});
  struct Case {
    const char* what;
    std::string input;
    bool allow;
    bool refused;
  } cases[] = {
      {"GPS, little-endian", PhotoWithGPS(true).bytes(), false, false},
      {"GPS, big-endian", PhotoWithGPS(false).bytes(), false, false},
      {"GPS with a long image behind it", PhotoWithGPS(true).bytes() + std::string(3 << 20, 'x'),
       false, false},
      {"GeoTIFF after GPS, refused", refused.bytes(), false, true},
      {"GeoTIFF after GPS, passed unclean", refused.bytes(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto copy = Clean(SanitizeTIFF, c.input);
    metaclean::testing::PieceReader r(c.input, 65536);
    bool unclean = false;
    auto p = Prepare("scan.tif", &r, static_cast<int64_t>(c.input.size()),
                     {.allow_unclean = c.allow, .unclean = &unclean});
    if (c.refused && !c.allow) {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(base::Is(p.error(), ErrUnsupportedFormat()));
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->unclean, c.refused);
    EXPECT_EQ(p->size, static_cast<int64_t>(c.input.size()));
    const std::string body = metaclean::testing::ReadAll(p->body());
    if (c.refused) {
      EXPECT_TRUE(base::Is(copy.error, ErrUnsupportedFormat()));
      EXPECT_TRUE(body == c.input);
    } else {
      ASSERT_FALSE(copy.error) << copy.error.message();
      ASSERT_TRUE(copy.changed);
      EXPECT_TRUE(body == copy.out);
      EXPECT_FALSE(body == c.input);
    }
    EXPECT_FALSE(p->Close());
  }
}

// Entries of an unknown tag that share one value of almost 8 MiB, up to the
// most one directory holds: the value is only kept, so it is checked against
// the file's bounds but never read, and the file passes unchanged.
TEST_F(TIFFPrepareTest, SharedKeptValueIsNeverRead) {
  constexpr uint32_t kValueSize = 8000000;
  for (uint32_t refs : {1u, 2u, 3u, 65535u}) {
    SCOPED_TRACE(refs);
    const size_t dir_len = 2 + 12 * size_t{refs} + 4;
    const uint32_t value_at = static_cast<uint32_t>(8 + dir_len);
    TiffBuilder t(true, value_at + kValueSize);
    t.First(8);
    t.Dir(8, std::vector<Entry>(refs, Entry{50000, kUndefined, kValueSize, value_at}));
    const std::string input = t.bytes();

    testing::CountingSource in(input);
    std::string out;
    base::StringWriter w(&out);
    bool unclean = false;
    CleanContext ctx{.size = static_cast<int64_t>(input.size()), .unclean = &unclean};
    auto changed = SanitizeTIFF(in, w, ctx);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_FALSE(*changed);
    // The header, the entry count and the directory: nothing of the value.
    EXPECT_LE(in.bytes_read(), static_cast<int64_t>(8 + 2 + dir_len));

    metaclean::testing::PieceReader r(input, 1 << 20);
    auto p = Prepare("scan.tif", &r, static_cast<int64_t>(input.size()));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_FALSE(p->unclean);
    EXPECT_EQ(p->size, static_cast<int64_t>(input.size()));
    EXPECT_TRUE(metaclean::testing::ReadAll(p->body()) == input);
    EXPECT_FALSE(p->Close());
  }
}

// A write that fails while the staged copy is being patched (the disk
// fills up after some patches landed) never delivers a half-patched file:
// the written bytes are put back, and as the cleaned copy cannot be written
// either, the file is refused or, with unclean passing, delivered exactly as
// it came.
TEST_F(TIFFPrepareTest, FailedWriteWhilePatchingLeavesTheInputWhole) {
  const std::string input = PhotoWithGPS(true).bytes();
  struct Case {
    const char* what;
    int64_t limit;
  } cases[] = {
      // IFD0 and the Exif directory are rewritten, the offset time fails.
      {"between two patches", 250},
      // The GPS directory's patch stops after 10 of its 30 bytes.
      {"inside a patch", 310},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    metaclean::testing::ExpectFailedWritesKeepTheInputWhole(SanitizeTIFF, "scan.tif", input,
                                                               c.limit);
  }
}

TEST(CleanTIFFBlock, CleansInPlaceAndKeepsTheLength) {
  std::string block = PhotoWithGPS(false).bytes();
  const size_t size = block.size();
  auto changed = CleanTIFFBlock(&block);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(block.size(), size);
  EXPECT_TRUE(AllZero(block, 400, 24));
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
