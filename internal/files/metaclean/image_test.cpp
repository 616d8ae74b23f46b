/*
 * Runs the four image cleaners over small files built in memory and compares their output byte for
 * byte. The builders at the top assemble JPEG segments, PNG chunks, GIF blocks and RIFF chunks, so
 * that a test can put metadata between image parts and then name the parts expected to remain.
 * RunCleaner makes the call and collects the result in an Outcome; CleanBytes, CleanTrickled and
 * CleanFiles wrap it for three kinds of source and writer, and CleanAllWays compares the three.
 * Refused and CutShort tell a refusal from an input that ended too early, and the malformed and
 * cut-file tests rest on that difference.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/image_io.h"

namespace tolv::files::metaclean::detail {
namespace {

using namespace std::string_literals;

// ---- builders -------------------------------------------------------------

std::string Be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Be16 keeps the low 16 bits of its argument, so the upper half has to be shifted down first.
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
std::string Le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A JPEG segment: FF, marker, length (counting itself), payload.
std::string Seg(int marker, const std::string& payload) {
  // The length counts its own two bytes but not FF and the marker: a 9-byte payload gets 11, in a
  // segment of 13 bytes. A payload over 65,533 bytes would wrap the 16-bit field.
  return "\xFF"s + static_cast<char>(marker) + Be16(static_cast<uint32_t>(payload.size() + 2)) +
         payload;
}

struct IfdEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  // Wide enough for a SHORT; Tiff() fills the other two bytes of the entry's value field with
  // zeros.
  uint16_t value;
};

// A TIFF block with one IFD, in either byte order.
std::string Tiff(bool big_endian, const std::vector<IfdEntry>& entries) {
  auto u16 = [&](uint32_t v) { return big_endian ? Be16(v) : Le16(v); };
  auto u32 = [&](uint32_t v) { return big_endian ? Be32(v) : Le32(v); };
  std::string t = big_endian ? "MM" : "II";
  // The header is 8 bytes long, so offset 8 puts the IFD right behind it.
  t += u16(42) + u32(8) + u16(static_cast<uint32_t>(entries.size()));
  for (const IfdEntry& e : entries) {
    t += u16(e.tag) + u16(e.type) + u32(e.count);
    t += u16(e.value) + "\0\0"s;  // a SHORT stands first in its 4 bytes
  }
  // A zero offset says that no further IFD follows. With n entries the block is 8 + 2 + 12n + 4
  // bytes long, 26 for a single entry.
  return t + u32(0);
}

std::string ExifPayload(const std::string& tiff) { return "Exif\0\0"s + tiff; }

// The one EXIF segment a cleaned JPEG may hold.
std::string OrientationSegment(int o) {
  // Spelled out in bytes, so the expected value does not lean on Tiff(). The length 0x22 is 34: 2
  // for itself, 6 for the Exif name and 26 for the TIFF block. The literal is split after \x22
  // because the E of Exif is a hex digit and would be read as part of the escape. After the
  // orientation come seven zeros: the high byte of the value, two unused bytes and the next-IFD
  // offset.
  return "\xFF\xE1\x00\x22"
         "Exif\0\0II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00"s +
         static_cast<char>(o) + "\0\0\0\0\0\0\0"s;
}

const std::string kSOI = "\xFF\xD8"s;
const std::string kEOI = "\xFF\xD9"s;
const std::string kDQT = Seg(0xDB, "\x00"s + std::string(64, '\x01'));
// 8 bits per sample, 16 by 16 pixels, one component.
const std::string kSOF = Seg(0xC0, "\x08\x00\x10\x00\x10\x01\x01\x11\x00"s);
// Sixteen zero code counts, hence a table without symbols; the cleaner copies the segment without
// looking into it.
const std::string kDHT = Seg(0xC4, "\x00"s + std::string(16, '\0'));
const std::string kSOS = Seg(0xDA, "\x01\x01\x00\x00\x3F\x00"s);
// Entropy-coded data with a stuffed zero and a restart marker.
const std::string kScan = "\x12\x34\xFF\x00\x56\xFF\xD0\x78\x9A"s;

std::string PngChunk(std::string_view type, const std::string& data) {
  // The CRC is made up: cleaners copy it without checking it.
  return Be32(static_cast<uint32_t>(data.size())) + std::string(type) + data + "C" +
         std::string(type.substr(0, 3));
}

const std::string kPngSig = "\x89PNG\r\n\x1A\n"s;
// 13 data bytes, the length PNG lays down for IHDR; a 12-byte one appears among the malformed
// files.
const std::string kIHDR = PngChunk("IHDR", std::string(13, '\x01'));
const std::string kIEND = PngChunk("IEND", "");

// GIF sub-blocks of at most 255 bytes, then the terminator.
std::string SubBlocks(const std::string& data) {
  std::string out;
  // The size stands in one byte, hence the step of 255: 300 bytes become blocks of 255 and 45.
  // Empty data gives the terminator alone.
  for (size_t i = 0; i < data.size(); i += 255) {
    std::string part = data.substr(i, 255);
    out += static_cast<char>(part.size()) + part;
  }
  return out + '\0';
}

// Flags 0x80 announce a global colour table of two entries, which are the six bytes added at the
// end.
const std::string kGifScreen = "GIF89a\x02\x00\x02\x00\x80\x00\x00"s + "\0\0\0\xFF\xFF\xFF"s;
// One sub-block of 3 bytes: the id 1 and a 16-bit loop count, where 0 means forever. The last zero
// is the terminator.
const std::string kNetscape = "\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"s;
const std::string kGCE = "\x21\xF9"s + SubBlocks("\x04\x00\x0A\x00"s);
// Flags 0x81 announce a local colour table of four entries, so 12 bytes follow the descriptor. A
// cleaner that missed the table would take colours for the LZW code size and the sub-blocks.
const std::string kImage = "\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x81"s +
                           "\1\2\3\4\5\6\7\x08\x09\x0A\x0B\x0C"s + "\x02"s + SubBlocks("\x44\x01"s);

std::string RiffChunk(std::string_view type, const std::string& data) {
  // The size field leaves out the padding byte: 7 bytes of data are announced as 7 but fill 16
  // bytes with the header and the pad.
  std::string c = std::string(type) + Le32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() % 2 == 1) c += '\0';
  return c;
}

std::string WebP(const std::vector<std::string>& chunks) {
  std::string body = "WEBP";
  for (const std::string& c : chunks) body += c;
  // The RIFF size counts "WEBP" and the chunks but not the first 8 bytes, so it equals the file
  // size less 8.
  return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

// VP8X data: flags, reserved, canvas size.
std::string VP8X(uint8_t flags) { return static_cast<char>(flags) + std::string(9, '\x01'); }

// ---- running a cleaner ----------------------------------------------------

struct Outcome {
  base::Error err;
  bool changed = false;
  // What reached the writer. After a failed run it may hold the beginning of a file.
  std::string out;
};

// A source that hands out at most a few bytes per read, as a pipe would, to
// catch code that takes a short read for the end of the input.
class TrickleSource final : public base::Source {
 public:
  explicit TrickleSource(std::string_view data) : inner_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Seven bytes are fewer than a PNG signature or a RIFF header, so reading either takes more
    // than one call.
    return inner_.Read(buf, std::min<size_t>(n, 7));
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return inner_.ReadAt(buf, n, off);
  }
  // Forwarded to the same inner source that Read uses, so that skipping by repositioning moves the
  // next read as well.
  base::Error Seek(int64_t off) override { return inner_.Seek(off); }
  int64_t Position() const override { return inner_.Position(); }
  base::Result<int64_t> Size() override { return inner_.Size(); }

 private:
  base::BytesSource inner_;
};

// The size is a parameter of its own rather than taken from the source, which lets a test announce
// a wrong one. The bytes written are not put in the result; the caller, who owns the sink, adds
// them.
Outcome RunCleaner(Cleaner clean, base::Source& in, base::Writer& w, int64_t size) {
  bool unclean = false;
  CleanContext ctx;
  ctx.size = size;
  ctx.unclean = &unclean;
  Outcome o;
  auto r = clean(in, w, ctx);
  if (r)
    o.changed = *r;
  else
    o.err = r.error();
  // Checked after failed runs too: none of the inputs here may make a cleaner set the flag.
  EXPECT_FALSE(unclean);
  return o;
}

Outcome CleanBytes(Cleaner clean, const std::string& input) {
  base::BytesSource in(input);
  Outcome o;
  // The writer fills o.out while RunCleaner returns an Outcome of its own with an empty out, so
  // the bytes are moved across once the run is over.
  base::StringWriter w(&o.out);
  Outcome r = RunCleaner(clean, in, w, static_cast<int64_t>(input.size()));
  r.out = std::move(o.out);
  return r;
}

Outcome CleanTrickled(Cleaner clean, const std::string& input) {
  TrickleSource in(input);
  Outcome o;
  base::StringWriter w(&o.out);
  Outcome r = RunCleaner(clean, in, w, static_cast<int64_t>(input.size()));
  r.out = std::move(o.out);
  return r;
}

// File to file, the way a staged upload is cleaned (the kernel copies long
// ranges between the two).
Outcome CleanFiles(Cleaner clean, const std::string& input) {
  // Memory files have real descriptors, so FdSource and FdWriter are put to work without leaving
  // anything on disk.
  int in_fd = ::memfd_create("tm-in", MFD_CLOEXEC);
  int out_fd = ::memfd_create("tm-out", MFD_CLOEXEC);
  EXPECT_EQ(::write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  base::FdSource in(in_fd);
  base::FdWriter w(out_fd);
  Outcome o = RunCleaner(clean, in, w, static_cast<int64_t>(input.size()));
  // The descriptor's offset after the run is taken as the length of the output. This holds as long
  // as both plain writes and kernel copies advance that offset. pread then reads from 0 without
  // moving it.
  off_t end = ::lseek(out_fd, 0, SEEK_CUR);
  o.out.resize(static_cast<size_t>(end));
  EXPECT_EQ(::pread(out_fd, o.out.data(), o.out.size(), 0), end);
  ::close(in_fd);
  ::close(out_fd);
  return o;
}

// Cleaning must give the same answer over every kind of source.
Outcome CleanAllWays(Cleaner clean, const std::string& input) {
  Outcome o = CleanBytes(clean, input);
  Outcome t = CleanTrickled(clean, input);
  Outcome f = CleanFiles(clean, input);
  // For failures the three runs need only agree that there was an error, not which one. Output and
  // the changed flag are compared after success, since a failed run may stop at a different point
  // of its output.
  EXPECT_EQ(o.err.ok(), t.err.ok());
  EXPECT_EQ(o.err.ok(), f.err.ok());
  if (o.err.ok()) {
    EXPECT_EQ(o.changed, t.changed);
    EXPECT_EQ(o.changed, f.changed);
    EXPECT_EQ(o.out, t.out);
    EXPECT_EQ(o.out, f.out);
  }
  return o;
}

// base::Is looks through wrapping, so the text a cleaner adds to the error, such as "jpeg: segment
// length below 2", does not matter here.
bool Refused(const base::Error& e) { return base::Is(e, ErrCannotCleanSafely()); }
bool CutShort(const base::Error& e) { return base::Is(e, base::ErrUnexpectedEOF()); }

// A cleaned file cleaned again comes out the same.
void ExpectStable(Cleaner clean, const std::string& cleaned) {
  // A cleaner may also report that nothing changed, and then its output is not looked at.
  // ASSERT_TRUE returns from this helper alone; the calling test carries on.
  Outcome again = CleanBytes(clean, cleaned);
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  if (again.changed) {
    EXPECT_EQ(again.out, cleaned);
  }
}

// Every strict prefix of a well-formed file fails with one of the two
// expected errors, and never crashes.
void ExpectEveryCutFails(Cleaner clean, const std::string& whole) {
  // Runs from the empty input to one byte short of the whole. The file passed in must end with the
  // last byte the cleaner needs: with bytes after the end marker, the cuts among them would
  // succeed and fail the check.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Outcome o = CleanBytes(clean, whole.substr(0, cut));
    ASSERT_FALSE(o.err.ok()) << "cut at " << cut;
    EXPECT_TRUE(Refused(o.err) || CutShort(o.err)) << "cut at " << cut << ": " << o.err.message();
  }
}

// ---- JPEG -----------------------------------------------------------------

TEST(JPEG, KeepsImageSegmentsAndOnlyTheOrientation) {
  const std::string jfif = Seg(0xE0, "JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00"s);
  // The maker and GPS tags stand around the orientation. The block is big-endian while
  // OrientationSegment is little-endian, so a segment copied or trimmed in place would not match;
  // it has to be built anew.
  const std::string exif =
      Seg(0xE1,
          ExifPayload(Tiff(true, {{0x010F, 2, 4, 0x4142}, {274, 3, 1, 6}, {0x8825, 4, 1, 0x60}})));
  const std::string xmp = Seg(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s);
  const std::string icc1 = Seg(0xE2, "ICC_PROFILE\0\x01\x02"s + std::string(40, 'a'));
  const std::string icc2 = Seg(0xE2, "ICC_PROFILE\0\x02\x02"s + std::string(40, 'b'));
  // \000 uses up the three digits an octal escape may have, which leaves the 8 of 8BIM as a
  // character.
  const std::string iptc =
      Seg(0xED, "Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x0A\x1C\x02\x5A\0\x04Oslo"s);
  const std::string comment = Seg(0xFE, "taken in Oslo");
  const std::string adobe = Seg(0xEE, "Adobe\0\x64\0\0\0\0\x01"s);
  const std::string input = kSOI + jfif + exif + xmp + icc1 + icc2 + iptc + comment + adobe + kDQT +
                            kSOF + kDHT + kSOS + kScan + kEOI + "appended second image"s;

  Outcome o = CleanAllWays(SanitizeJPEG, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_TRUE(o.changed);
  // The new EXIF segment stands where the old one stood, both ICC parts stay in order, and nothing
  // after the end-of-image marker is copied.
  EXPECT_EQ(o.out, kSOI + jfif + OrientationSegment(6) + icc1 + icc2 + adobe + kDQT + kSOF + kDHT +
                       kSOS + kScan + kEOI);
  EXPECT_EQ(OrientationSegment(6).size(), 36u);
  ExpectStable(SanitizeJPEG, o.out);
}

TEST(JPEG, ApplicationSegmentsAreKeptOnlyWithTheirSignature) {
  struct Case {
    const char* what;
    int marker;
    std::string payload;
    bool kept;
  };
  // The pairs differ by little more than the signature. The JFIF and ICC names must include their
  // closing zero byte, whereas "Adobe" is matched without one. Payloads with zeros in them need
  // the s suffix, or they would end at the first zero.
  const std::vector<Case> cases = {
      {"JFIF", 0xE0, "JFIF\0\x01"s, true},
      {"JFIF without its zero byte", 0xE0, "JFIF"s, false},
      {"JFXX thumbnail", 0xE0, "JFXX\0\x10"s, false},
      {"XMP", 0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"s, false},
      {"Exif with one zero byte", 0xE1, "Exif\0"s, false},
      {"ICC profile", 0xE2, "ICC_PROFILE\0\x01\x01"s, true},
      {"ICC name without its zero byte", 0xE2, "ICC_PROFILE"s, false},
      {"FlashPix", 0xE2, "FPXR\0\0"s, false},
      {"APP3", 0xE3, "META", false},
      {"IPTC in APP13", 0xED, "Photoshop 3.0\0"s, false},
      {"Adobe", 0xEE, "Adobe\0"s, true},
      {"not Adobe in APP14", 0xEE, "Adob", false},
      {"APP15", 0xEF, "x", false},
      {"comment", 0xFE, "hello", false},
      {"restart interval", 0xDD, "\x00\x04"s, true},
      {"arithmetic conditioning", 0xCC, "\x00\x01"s, true},
  };
  for (const Case& c : cases) {
    const std::string seg = Seg(c.marker, c.payload);
    // No scan is needed: the cleaner accepts an end-of-image marker right after a frame header,
    // which keeps the input down to the segment under test.
    Outcome o = CleanBytes(SanitizeJPEG, kSOI + seg + kSOF + kEOI);
    ASSERT_TRUE(o.err.ok()) << c.what << ": " << o.err.message();
    EXPECT_EQ(o.out, kSOI + (c.kept ? seg : "") + kSOF + kEOI) << c.what;
  }
}

TEST(JPEG, ExifOrientationIsABoundedScanOfTheFirstIFD) {
  struct Case {
    const char* what;
    std::string tiff;
    int want;
  };
  std::string pointing_far = Tiff(false, {{274, 3, 1, 3}});
  // In a little-endian block byte 4 is the low byte of the IFD offset, which becomes 64 in a block
  // of 26 bytes.
  pointing_far[4] = '\x40';  // first IFD past the end
  std::string huge_count = Tiff(true, {{274, 3, 1, 3}});
  // In a big-endian block byte 8 is the high byte of the entry count, so the announced table runs
  // far past the block.
  huge_count[8] = '\xFF';  // 65,280 entries announced
  std::string bad_magic = Tiff(false, {{274, 3, 1, 3}});
  bad_magic[2] = 43;
  // In the last case the 20 bytes left still hold the orientation, at offsets 18 and 19, but the
  // table with its next-IFD offset would need 26, and so the answer is 0.
  const std::vector<Case> cases = {
      {"big-endian 6", Tiff(true, {{274, 3, 1, 6}}), 6},
      {"little-endian 8", Tiff(false, {{0x0110, 2, 5, 0}, {274, 3, 1, 8}}), 8},
      {"no orientation", Tiff(false, {{0x010F, 2, 4, 0}}), 0},
      {"orientation 0", Tiff(false, {{274, 3, 1, 0}}), 0},
      {"orientation 9", Tiff(true, {{274, 3, 1, 9}}), 0},
      {"a LONG is passed over", Tiff(false, {{274, 4, 1, 3}}), 0},
      {"count 2 is passed over", Tiff(false, {{274, 3, 2, 3}}), 0},
      {"a bad entry before a good one", Tiff(true, {{274, 3, 1, 12}, {274, 3, 1, 2}}), 2},
      {"the first good entry wins", Tiff(false, {{274, 3, 1, 5}, {274, 3, 1, 7}}), 5},
      {"first IFD beyond the block", pointing_far, 0},
      {"entries beyond the block", huge_count, 0},
      {"not 42", bad_magic, 0},
      {"short block", "II\x2A\x00\x08\x00"s, 0},
      {"empty", "", 0},
      {"entries cut off", Tiff(false, {{274, 3, 1, 3}}).substr(0, 20), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ExifOrientation(c.tiff), c.want) << c.what;
}

TEST(JPEG, ExifWithoutAUsableOrientationIsDroppedWhole) {
  // One value on either side of the range 1 to 8, and the largest a SHORT can hold.
  for (uint16_t o : {0, 9, 65535}) {
    const std::string exif = Seg(0xE1, ExifPayload(Tiff(false, {{274, 3, 1, o}})));
    Outcome r = CleanBytes(SanitizeJPEG, kSOI + exif + kSOF + kEOI);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.out, kSOI + kSOF + kEOI) << o;
  }
}

TEST(JPEG, FillBytesAreReducedToOneFF) {
  // Fill bytes before a marker, and runs of FF before a stuffed zero and a
  // restart marker inside the scan.
  const std::string scan = "\x01\xFF\xFF\xFF\x00\x02\xFF\xFF\xD7\x03"s;
  // substr(1) takes away the FF that kSOF brings along, so three FF bytes stand before C0. kSOS
  // keeps its own and gets one more in front.
  const std::string input =
      kSOI + "\xFF\xFF\xFF"s + kSOF.substr(1) + "\xFF"s + kSOS + scan + "\xFF\xFF\xFF\xD9"s;
  Outcome o = CleanAllWays(SanitizeJPEG, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.out, kSOI + kSOF + kSOS + "\x01\xFF\x00\x02\xFF\xD7\x03"s + kEOI);
}

TEST(JPEG, ProgressiveScansAndStandaloneMarkers) {
  // Several scans, each ended by the next segment's marker; TEM and restart
  // markers between segments are two bytes without a length.
  const std::string input =
      kSOI + kSOF + kSOS + "\x11\x22"s + kDHT + kSOS + "\x33"s + "\xFF\x01\xFF\xD3"s + kEOI;
  Outcome o = CleanAllWays(SanitizeJPEG, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.out, input);
  // True although the bytes are equal: SanitizeJPEG reports a change for each file it gets
  // through.
  EXPECT_TRUE(o.changed);
}

TEST(JPEG, LongScansAreCopiedInRuns) {
  // Scan data far longer than the read-ahead buffer, with FF bytes at and
  // around the buffer's edges.
  std::string scan;
  for (size_t i = 0; scan.size() < 300 * 1024; ++i) {
    // The remainder is at most 254, so the FF bytes in the scan are just those of the stuffed
    // pairs added below.
    scan += static_cast<char>(i * 7 % 255);
    // The second condition holds when the scan is one byte short of a multiple of 64 KiB. FF then
    // becomes the last byte before that multiple and its zero the first byte after it.
    if (i % 9973 == 0 || scan.size() % kImageBuffer == kImageBuffer - 1) scan += "\xFF\x00"s;
  }
  const std::string input = kSOI + kSOF + kSOS + scan + kEOI;
  Outcome o = CleanAllWays(SanitizeJPEG, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.out, input);
}

TEST(JPEG, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    std::string input;
  };
  // The empty and one-byte inputs count as refused, not as cut short, because SanitizeJPEG answers
  // a failed read of the first two bytes with a refusal. In the case with a scan the second start
  // marker arrives through CopyJPEGScan.
  const std::vector<Case> cases = {
      {"no start of image", "\xFF\xD9"s},
      {"one byte", "\xFF"s},
      {"empty", ""},
      {"second start of image", kSOI + kSOF + kSOI + kEOI},
      {"second start of image after a scan", kSOI + kSOS + "\x01"s + kSOI + kEOI},
      {"no FF before a marker", kSOI + "\x00\xC0"s + kEOI},
      {"FF 00 where a marker must stand", kSOI + "\xFF\x00"s + kEOI},
      {"fill bytes then FF 00", kSOI + "\xFF\xFF\x00"s + kEOI},
      {"length 1", kSOI + "\xFF\xDB\x00\x01"s + kEOI},
      {"length 0", kSOI + "\xFF\xE1\x00\x00"s + kEOI},
  };
  for (const Case& c : cases) {
    Outcome o = CleanBytes(SanitizeJPEG, c.input);
    EXPECT_TRUE(Refused(o.err)) << c.what << ": " << o.err.message();
  }
}

TEST(JPEG, CutFilesFail) {
  const std::string whole = kSOI + Seg(0xE1, ExifPayload(Tiff(true, {{274, 3, 1, 6}}))) + kDQT +
                            kSOF + kSOS + kScan + kEOI;
  ExpectEveryCutFails(SanitizeJPEG, whole);
  // Inside the scan the end of the input is the read error itself.
  Outcome o = CleanBytes(SanitizeJPEG, kSOI + kSOF + kSOS + "\x01\x02\xFF"s);
  EXPECT_TRUE(CutShort(o.err)) << o.err.message();
  EXPECT_FALSE(Refused(o.err));
}

// ---- PNG ------------------------------------------------------------------

TEST(PNG, DropsMetadataChunksAndCopiesTheRestAsTheyAre) {
  const std::string text = PngChunk("tEXt", "Location\0Oslo"s);
  const std::string itxt = PngChunk("iTXt", "XML:com.adobe.xmp\0\0\0\0\0<x/>"s);
  const std::string exif = PngChunk("eXIf", Tiff(false, {{274, 3, 1, 6}}));
  const std::string time = PngChunk("tIME", "\x07\xE8\x05\x01\x0A\x00\x00"s);
  const std::string ztxt = PngChunk("zTXt", "Comment\0\0xx"s);
  const std::string priv = PngChunk("prVt", "vendor");
  // Order matters: the chunks are placed into the input by index and joined in the same order for
  // the expected output.
  const std::vector<std::string> kept = {
      PngChunk("gAMA", "\0\0\xB1\x8F"s),
      PngChunk("sRGB", "\0"s),
      PngChunk("pHYs", std::string(9, '\2')),
      PngChunk("PLTE", "\0\0\0"s),
      PngChunk("acTL", std::string(8, '\1')),
      PngChunk("fcTL", std::string(26, '\3')),
      PngChunk("IDAT", "pixels"),
      PngChunk("fdAT", std::string(10, '\4')),
  };
  // Each dropped kind stands between kept chunks or just before IEND, so a skip of the wrong
  // length would spoil the chunk after it. The bytes after IEND must go too.
  std::string input = kPngSig + kIHDR + text + kept[0] + kept[1] + itxt + kept[2] + kept[3] + exif +
                      kept[4] + kept[5] + kept[6] + time + kept[7] + ztxt + priv + kIEND + "junk";
  std::string want = kPngSig + kIHDR;
  for (const std::string& c : kept) want += c;
  want += kIEND;

  Outcome o = CleanAllWays(SanitizePNG, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_TRUE(o.changed);
  EXPECT_EQ(o.out, want);
  ExpectStable(SanitizePNG, o.out);
}

TEST(PNG, LongChunksAreCopiedAndSkippedWhole) {
  std::string pixels(200 * 1024, '\0');
  // 251 does not divide 64 KiB, so the pattern differs from one buffer length to the next and a
  // block copied twice or out of place shows up.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i % 251);
  const std::string idat = PngChunk("IDAT", pixels);
  const std::string input =
      kPngSig + kIHDR + PngChunk("iTXt", std::string(150 * 1024, 'x')) + idat + kIEND;
  Outcome o = CleanAllWays(SanitizePNG, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.out, kPngSig + kIHDR + idat + kIEND);
}

TEST(PNG, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    std::string input;
  };
  // The two large lengths lie on either side of the limit: 0x80000001 is over it, while 0x80000000
  // is exactly 2 GiB. The last case keeps the 8-byte header of IEND and two of its four CRC bytes.
  const std::vector<Case> cases = {
      {"no IEND", kPngSig + kIHDR + PngChunk("IDAT", "x")},
      {"12-byte IHDR", kPngSig + PngChunk("IHDR", std::string(12, '\0')) + kIEND},
      {"IEND with data", kPngSig + kIHDR + PngChunk("IEND", "x")},
      {"wrong signature", "\x89PNG\r\n\x1A\x0B"s + kIHDR + kIEND},
      {"short signature", "\x89PNG"s},
      {"empty", ""},
      {"chunk over 2 GiB", kPngSig + kIHDR + "\x80\x00\x00\x01tEXt"s + kIEND},
      // A dropped chunk is skipped without being read, and then IEND is
      // missing.
      {"dropped chunk of 2 GiB past the end", kPngSig + kIHDR + "\x80\x00\x00\x00tEXt"s + kIEND},
      {"CRC of IEND cut off", kPngSig + kIHDR + kIEND.substr(0, 10)},
  };
  for (const Case& c : cases) {
    Outcome o = CleanBytes(SanitizePNG, c.input);
    EXPECT_TRUE(Refused(o.err)) << c.what << ": " << o.err.message();
  }
}

TEST(PNG, CutFilesFail) {
  ExpectEveryCutFails(SanitizePNG, kPngSig + kIHDR + PngChunk("tEXt", "a\0b"s) +
                                       PngChunk("IDAT", "0123456789") + kIEND);
  // Inside a kept chunk's data the end of the input is the read error.
  Outcome o =
      CleanBytes(SanitizePNG, kPngSig + kIHDR + PngChunk("IDAT", "0123456789").substr(0, 12));
  EXPECT_TRUE(CutShort(o.err)) << o.err.message();
}

// ---- GIF ------------------------------------------------------------------

TEST(GIF, AnimationStaysAndCommentsAndApplicationDataGo) {
  const std::string comment = "\x21\xFE"s + SubBlocks("made in Oslo");
  // The text is 312 bytes long and fills two sub-blocks, so dropping it means following the chain
  // to its terminator.
  const std::string xmp =
      "\x21\xFF\x0BXMP DataXMP"s + SubBlocks("<x:xmpmeta/>" + std::string(300, ' '));
  const std::string icc = "\x21\xFF\x0BICCRGBG1012"s + SubBlocks("profile");
  const std::string unknown = "\x21\x99"s + SubBlocks("vendor");
  const std::string text = "\x21\x01"s + SubBlocks(std::string(12, '\0'));
  // Split after \x0B because the A of ANIMEXTS is a hex digit and would be drawn into the escape.
  const std::string anim =
      "\x21\xFF\x0B"
      "ANIMEXTS1.0\x03\x01\x05\x00\x00"s;
  const std::string input = kGifScreen + kNetscape + comment + kGCE + kImage + xmp + kGCE + kImage +
                            icc + unknown + text + anim + "\x3B"s + "trailing";
  Outcome o = CleanAllWays(SanitizeGIF, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_TRUE(o.changed);
  // Each graphic control extension still stands right before its image, and the plain-text
  // extension stays. Of the application blocks, the two that hold loop counts remain.
  EXPECT_EQ(o.out, kGifScreen + kNetscape + kGCE + kImage + kGCE + kImage + text + anim + "\x3B"s);
  ExpectStable(SanitizeGIF, o.out);
}

TEST(GIF, GIF87aWithoutColourTables) {
  // Both flag bytes are 0, so no colour table follows the screen descriptor or the image
  // descriptor.
  const std::string input = "GIF87a\x01\x00\x01\x00\x00\x00\x00"s +
                            "\x2C\0\0\0\0\x01\0\x01\0\x00"s + "\x02"s + SubBlocks("\x44") + "\x3B"s;
  Outcome o = CleanAllWays(SanitizeGIF, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.out, input);
}

TEST(GIF, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    std::string input;
    bool refused;  // else the read error itself
  };
  // The refused flag separates input that breaks a rule from input that ends inside a block. The
  // last case leaves a sub-block size of 2 with neither of its data bytes.
  const std::vector<Case> cases = {
      {"wrong header", "GIF88a"s + kGifScreen.substr(6) + "\x3B"s, true},
      {"empty", "", true},
      {"loop block with a second sub-block",
       kGifScreen + "\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x02\x00\x00\x00"s + "\x3B"s, true},
      {"loop block with another sub-block",
       kGifScreen + "\x21\xFF\x0BNETSCAPE2.0\x05\x01\x00\x00\x00\x00\x00"s, true},
      {"application block size 12", kGifScreen + "\x21\xFF\x0CNETSCAPE2.0x\x00"s + "\x3B"s, true},
      {"unknown introducer", kGifScreen + "\x00\x3B"s, true},
      {"no trailer", kGifScreen + kImage, true},
      {"cut in the identifier", kGifScreen + "\x21\xFF\x0BNETSC"s, true},
      {"cut in the loop block", kGifScreen + "\x21\xFF\x0BNETSCAPE2.0\x03\x01"s, false},
      {"cut in the block size", kGifScreen + "\x21\xFF"s, false},
      {"cut in image data", kGifScreen + kImage.substr(0, kImage.size() - 3), false},
  };
  for (const Case& c : cases) {
    Outcome o = CleanBytes(SanitizeGIF, c.input);
    ASSERT_FALSE(o.err.ok()) << c.what;
    EXPECT_EQ(Refused(o.err), c.refused) << c.what << ": " << o.err.message();
    if (!c.refused) {
      EXPECT_TRUE(CutShort(o.err)) << c.what;
    }
  }
}

TEST(GIF, CutFilesFail) {
  ExpectEveryCutFails(SanitizeGIF, kGifScreen + kNetscape + "\x21\xFE"s + SubBlocks("hi") + kGCE +
                                       kImage + "\x3B"s);
}

// ---- WebP -----------------------------------------------------------------

TEST(WebP, DropsMetadataChunksAndShrinksTheRiffSize) {
  const std::string icc = RiffChunk("ICCP", "profile");  // odd: padded
  const std::string image = RiffChunk("VP8 ", std::string(301, '\x5A'));
  const std::string exif = RiffChunk("EXIF", Tiff(false, {{274, 3, 1, 6}}) + "x");
  const std::string xmp = RiffChunk("XMP ", "<x:xmpmeta/>");
  const std::string unknown = RiffChunk("ZZZZ", "v");
  // 0x2C is ICC (0x20), EXIF (0x08) and XMP (0x04). Cleaning clears the last two bits, which
  // leaves 0x20.
  const std::string input = WebP({RiffChunk("VP8X", VP8X(0x2C)), icc, exif, image, xmp, unknown});
  const std::string want = WebP({RiffChunk("VP8X", VP8X(0x20)), icc, image});

  Outcome o = CleanAllWays(SanitizeWebP, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_TRUE(o.changed);
  EXPECT_EQ(o.out, want);
  // Headers and padding go along with the data: 36 bytes of EXIF, 20 of XMP and 10 of the unknown
  // chunk.
  EXPECT_EQ(input.size() - o.out.size(), exif.size() + xmp.size() + unknown.size());
  ExpectStable(SanitizeWebP, o.out);
}

TEST(WebP, AnimationAndLongChunksStayWhole) {
  // The image chunk nested in the frame is part of the frame's data and is expected to come out
  // with it.
  const std::string frame = RiffChunk("ANMF", std::string(16, '\0') + RiffChunk("VP8L", "ll"));
  const std::string big = RiffChunk("VP8L", std::string(256 * 1024 + 1, '\x33'));
  const std::string input =
      WebP({RiffChunk("VP8X", VP8X(0x1E)), RiffChunk("ANIM", std::string(6, '\0')), frame,
            RiffChunk("XMP ", std::string(100 * 1024, ' ')), big, RiffChunk("ALPH", "a")});
  Outcome o = CleanAllWays(SanitizeWebP, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  // 0x1E less the EXIF and XMP bits is 0x12, which keeps animation (0x02) and alpha (0x10).
  EXPECT_EQ(o.out, WebP({RiffChunk("VP8X", VP8X(0x12)), RiffChunk("ANIM", std::string(6, '\0')),
                         frame, big, RiffChunk("ALPH", "a")}));
}

TEST(WebP, NothingToDropPassesUnchanged) {
  // The flags announce EXIF and XMP, but there are no such chunks.
  const std::string input = WebP({RiffChunk("VP8X", VP8X(0x0C)), RiffChunk("VP8 ", "abc")});
  Outcome o = CleanAllWays(SanitizeWebP, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_FALSE(o.changed);
}

TEST(WebP, OnlyATenByteVP8XIsMasked) {
  // Two extra bytes make 12 of data, so the flags must come out as 0x0C even though the EXIF chunk
  // goes.
  const std::string odd_vp8x = RiffChunk("VP8X", VP8X(0x0C) + "\x01\x02"s);
  const std::string input = WebP({odd_vp8x, RiffChunk("EXIF", "e"), RiffChunk("VP8 ", "ab")});
  Outcome o = CleanBytes(SanitizeWebP, input);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.out, WebP({odd_vp8x, RiffChunk("VP8 ", "ab")}));
}

TEST(WebP, MalformedFilesAreRefused) {
  const std::string good = WebP({RiffChunk("VP8 ", "ab"), RiffChunk("EXIF", "e")});
  std::string size_off = good;
  // Byte 4 is the low byte of the RIFF size. It goes from 24 to 25 while the file keeps its 32
  // bytes.
  size_off[4] = static_cast<char>(size_off[4] + 1);
  std::string beyond = good;
  beyond[12 + 4] = '\x03';  // the VP8 chunk now reaches past the RIFF size
  struct Case {
    const char* what;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"RIFF size one byte off", size_off},
      {"one byte more than the RIFF size", good + "x"},
      {"eleven bytes", good.substr(0, 11)},
      {"RIFX", "RIFX" + good.substr(4)},
      {"WAVE", good.substr(0, 8) + "WAVE" + good.substr(12)},
      {"chunk beyond the RIFF size", beyond},
      {"a piece of a chunk header at the end", WebP({RiffChunk("VP8 ", "ab"), "EXIF"})},
  };
  for (const Case& c : cases) {
    Outcome o = CleanBytes(SanitizeWebP, c.input);
    EXPECT_TRUE(Refused(o.err)) << c.what << ": " << o.err.message();
  }
  // The byte count comes from the caller; a wrong one is refused too.
  base::BytesSource in(good);
  std::string out;
  base::StringWriter w(&out);
  // The file itself is well formed; the announced 31 bytes disagree with its RIFF size of 24 plus
  // 8.
  Outcome o = RunCleaner(SanitizeWebP, in, w, static_cast<int64_t>(good.size()) - 1);
  EXPECT_TRUE(Refused(o.err));
}

TEST(WebP, CutFilesFail) {
  const std::string whole = WebP(
      {RiffChunk("VP8X", VP8X(0x08)), RiffChunk("VP8 ", "abc"), RiffChunk("EXIF", "exif data")});
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Outcome o = CleanBytes(SanitizeWebP, whole.substr(0, cut));
    // Stricter than ExpectEveryCutFails: CleanBytes announces the length of the prefix, which
    // cannot agree with a RIFF size written for the whole file, so a plain read error is not
    // accepted.
    EXPECT_TRUE(Refused(o.err)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
