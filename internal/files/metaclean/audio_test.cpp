/*
 * Builds small FLAC, MP3 and WAV files byte by byte, runs them through the cleaners and compares
 * the result with a file built by the same helpers. Because the helpers work out length fields,
 * counts and the last-block flag themselves, an expected output made from the surviving parts also
 * checks that the cleaner rewrote those fields. Cases go through the Clean test helper, which
 * yields an error, a changed flag and the output bytes; the functions that handle one body or
 * header are called directly. Refusals are told apart by error: a format that is not supported, or
 * a file that cannot be cleaned safely.
 */
#include "internal/files/metaclean/audio.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/media_testing.h"

namespace tolv::files::metaclean::detail {
namespace {

using testing::BE;
using testing::Clean;
using testing::LE;

// ---- FLAC ----

struct FlacBlock {
  // The block type in the low seven bits of the header byte. Flac adds the last-block flag, so
  // cases give the plain type, up to 127.
  int type;
  std::string body;
};

// Writes the magic, then for each block one type byte, a three-byte big-endian body length and the
// body, and finally the audio. The final block gets 0x80 on its type byte, so a picture block (6)
// in last place starts with 0x86.
std::string Flac(const std::vector<FlacBlock>& blocks, std::string_view audio = "\xFF\xF8 frames") {
  std::string s = "fLaC";
  for (size_t i = 0; i < blocks.size(); ++i) {
    s.push_back(static_cast<char>(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
    s += BE(blocks[i].body.size(), 3) + blocks[i].body;
  }
  return s + std::string(audio);
}

// A STREAMINFO body is exactly 34 bytes. The refusal cases below use 35 bytes to show that the
// length is checked.
FlacBlock StreamInfo() { return {0, std::string(34, '\x10')}; }

// Lengths and the comment count are little-endian here, unlike the big-endian block header around
// them. The count is taken from the vector, so an expected body built from fewer comments carries
// the smaller count too.
std::string Comments(std::string_view vendor, const std::vector<std::string>& comments) {
  std::string s = LE(vendor.size(), 4) + std::string(vendor) + LE(comments.size(), 4);
  for (const auto& c : comments) s += LE(c.size(), 4) + c;
  return s;
}

// In order: picture type 3, MIME type, the description "cover", width 1, height 1, depth 24, no
// palette colours, then the data. length_delta alters only the declared data length, never the
// bytes, so -1 leaves one byte after the declared end.
std::string Picture(std::string_view mime, std::string_view data, int length_delta = 0) {
  return BE(3, 4) + BE(mime.size(), 4) + std::string(mime) + BE(5, 4) + "cover" + BE(1, 4) +
         BE(1, 4) + BE(24, 4) + BE(0, 4) +
         BE(static_cast<uint64_t>(static_cast<int64_t>(data.size()) + length_delta), 4) +
         std::string(data);
}

// Three of the seven comments go: LOCATION, GPSLatitude and the DATE with an offset. The DATE
// without an offset stays although it has the same name, so the value decides there, and an entry
// without an equals sign is kept as it is.
TEST(CleanVorbisComments, RegionalCommentsGoTheRestStayInOrder) {
  const std::vector<std::string> comments = {"TITLE=Song",
                                             "LOCATION=Paris",
                                             "GPSLatitude=51.5",
                                             "DATE=2021-06-01",
                                             "DATE=2021-06-01T10:00:00+02:00",
                                             "no equals sign",
                                             "ARTIST=someone"};
  // The vendor string holds a zoned date on purpose: it is not a comment, and it has to survive
  // unchanged.
  auto r = CleanVorbisComments(Comments("vendor 2021-06-01T10:00:00+02:00", comments));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->body,
            Comments("vendor 2021-06-01T10:00:00+02:00",
                     {"TITLE=Song", "DATE=2021-06-01", "no equals sign", "ARTIST=someone"}));

  // With nothing regional in the body the flag stays false, which is how a caller can tell that
  // the block needs no rewrite.
  auto same = CleanVorbisComments(Comments("v", {"TITLE=x"}));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
}

// Every length and the count must fit the bytes that are left, and the body must end right after
// the last comment. The count case declares 100 comments in a nine-byte body, although each
// comment needs at least its own four-byte length.
TEST(CleanVorbisComments, MalformedBodiesAreRefused) {
  const std::string good = Comments("v", {"A=b"});
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"vendor beyond the body", LE(100, 4) + "v"},
      {"count missing", LE(1, 4) + "v"},
      {"count above a quarter of the body", LE(1, 4) + "v" + LE(100, 4)},
      {"comment beyond the body", LE(1, 4) + "v" + LE(1, 4) + LE(50, 4) + "A=b"},
      {"length field cut", LE(1, 4) + "v" + LE(1, 4) + "\x03\0"},
      {"trailing bytes", good + "x"},
  };
  for (const auto& c : cases) {
    auto r = CleanVorbisComments(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat())) << c.name;
  }
}

// The removed comment takes 18 bytes with it, 4 for its length field and 14 for its text. The file
// gets shorter by that amount: the padding block keeps its 100 bytes rather than growing to fill
// the gap.
TEST(SanitizeFLAC, CommentsRemovedAudioCopiedLastFlagOnTheFinalBlock) {
  const std::string audio = std::string("\xFF\xF8\x69\x08", 4) + std::string(5000, '\xAB');
  const std::string in = Flac({StreamInfo(),
                               {4, Comments("ref", {"LOCATION=Paris", "TITLE=t"})},
                               {3, std::string(18, '\x01')},
                               {1, std::string(100, '\0')}},
                              audio);
  auto run = Clean(SanitizeFLAC, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  EXPECT_EQ(run.out, Flac({StreamInfo(),
                           {4, Comments("ref", {"TITLE=t"})},
                           {3, std::string(18, '\x01')},
                           {1, std::string(100, '\0')}},
                          audio));
  // Cleaning the output again must find nothing to do. This would fail if a removed entry left
  // something behind that the cleaner still reacts to.
  auto again = Clean(SanitizeFLAC, run.out);
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.changed);
}

// An unchanged result comes with empty output, so a caller has to keep using the input and must
// not take the empty output for the cleaned file.
TEST(SanitizeFLAC, WithoutCommentsOrPicturesTheFileIsUnchanged) {
  auto run = Clean(SanitizeFLAC, Flac({StreamInfo(), {1, std::string(10, '\0')}}));
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_FALSE(run.changed);
  EXPECT_TRUE(run.out.empty());
}

// Blocks outside the supported set are refused instead of copied or dropped: APPLICATION, reserved
// types and type 127. STREAMINFO must come first and only once. In the 8 MiB case the length bytes
// 80 00 01 are one more than the limit.
TEST(SanitizeFLAC, RefusedStructures) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"not FLAC", "fLaX" + Flac({StreamInfo()}).substr(4)},
      {"STREAMINFO of 35 bytes", Flac({{0, std::string(35, '\0')}})},
      {"first block not STREAMINFO", Flac({{1, std::string(34, '\0')}})},
      {"second STREAMINFO", Flac({StreamInfo(), StreamInfo()})},
      {"APPLICATION block", Flac({StreamInfo(), {2, "riffxxxx"}})},
      {"reserved type 7", Flac({StreamInfo(), {7, ""}})},
      {"type 127", Flac({StreamInfo(), {127, ""}})},
      {"picture of type GIF", Flac({StreamInfo(), {6, Picture("image/gif", "GIF89a")}})},
      {"picture data length one short", Flac({StreamInfo(), {6, Picture("-->", "http://x", -1)}})},
      {"picture too short", Flac({StreamInfo(), {6, "\0\0\0\3"}})},
      // A header declaring a body over 8 MiB is refused before the body.
      {"block over 8 MiB", std::string("fLaC\0\0\0\x22", 8) + std::string(34, '\0') +
                               std::string("\x81\x80\x00\x01", 4)},
      {"no last-block flag", std::string("fLaC\0\0\0\x22", 8) + std::string(34, '\0')},
      {"header cut", std::string("fLaC\0\0", 6)},
  };
  for (const auto& c : cases) {
    auto run = Clean(SanitizeFLAC, c.file);
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << c.name;
  }
}

// The MIME type "-->" says that the picture data is a URL and not an image, so there is no nested
// file to clean and the block passes as it is.
TEST(SanitizeFLAC, LinkPictureStaysUntouched) {
  const std::string in = Flac({StreamInfo(), {6, Picture("-->", "http://example.com/a.jpg")}});
  auto run = Clean(SanitizeFLAC, in);
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_FALSE(run.changed);
}

// A small baseline JPEG with a comment segment, which its cleaner drops.
std::string JpegWithComment() {
  // The length field of a JPEG segment counts its own two bytes but not the marker, hence the plus
  // 2. A 13-byte comment is written with length 15 and takes 17 bytes in all.
  auto seg = [](int marker, std::string_view payload) {
    return std::string("\xFF") + static_cast<char>(marker) + BE(payload.size() + 2, 2) +
           std::string(payload);
  };
  // Start marker, comment, quantisation table, baseline frame header, Huffman table and scan
  // header, then three bytes of scan data and the end marker. The comment sits directly after the
  // start marker, and the tests below rely on that position.
  return "\xFF\xD8" + seg(0xFE, "taken in Oslo") + seg(0xDB, std::string(65, '\x01')) +
         seg(0xC0, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9)) +
         seg(0xC4, std::string(17, '\0')) + seg(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) +
         "\x12\x34\x56" + "\xFF\xD9";
}

TEST(SanitizeFLAC, CoverPictureIsCleanedAsAFileOfItsOwn) {
  const std::string jpeg = JpegWithComment();
  const std::string in = Flac({StreamInfo(), {6, Picture("image/jpeg", jpeg)}});
  auto run = Clean(SanitizeFLAC, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  std::string cleaned = jpeg;
  // Offset 2 is just past the start marker. The comment segment is 4 bytes of marker and length
  // plus 13 bytes of text.
  cleaned.erase(2, 4 + 13);
  // Picture and Flac compute their lengths anew from the shorter JPEG, so equality proves that the
  // picture data length and the block length both shrank by 17.
  EXPECT_EQ(run.out, Flac({StreamInfo(), {6, Picture("image/jpeg", cleaned)}}));

  // A picture that cannot be cleaned fails the whole file.
  const std::string cut = jpeg.substr(0, jpeg.size() - 4);
  // Four bytes off the end remove the end marker and two of the three scan bytes. The error is the
  // JPEG's own, cannot be cleaned safely, and not the unsupported format error used for bad FLAC
  // structure.
  run = Clean(SanitizeFLAC, Flac({StreamInfo(), {6, Picture("image/jpeg", cut)}}));
  EXPECT_TRUE(base::Is(run.error, ErrCannotCleanSafely()));
}

// The declared type is image/png at every level although the data is FLAC or JPEG, so a wrong MIME
// type alone must not stop the nested cleaning.
TEST(SanitizeFLAC, PicturesNestInsidePicturesFourLevelsDeepAtMost) {
  // FLAC files whose cover is again a FLAC file, `levels` of them around a
  // JPEG: the JPEG is cleaned at depth `levels`.
  auto nest = [](int levels) {
    std::string inner = JpegWithComment();
    for (int i = 0; i < levels; ++i) {
      inner = Flac({StreamInfo(), {6, Picture("image/png", inner)}});
    }
    return inner;
  };
  auto run = Clean(SanitizeFLAC, nest(4));
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.changed);
  EXPECT_EQ(run.out.find("Oslo"), std::string::npos);
  // Only the innermost comment segment of 17 bytes goes. The length fields around it have a fixed
  // width, so the outer levels add no further difference.
  EXPECT_EQ(run.out.size(), nest(4).size() - 17);

  // One more level puts the JPEG at depth 5, past the limit, and the whole file is refused rather
  // than passed with an uncleaned cover.
  run = Clean(SanitizeFLAC, nest(5));
  EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat()));
}

// The limit includes STREAMINFO: 4095 empty padding blocks plus that one make 4096 and pass, one
// more is refused. Each padding block is a bare four-byte header, which keeps the files small. No
// audio follows the blocks, and that is accepted here.
TEST(SanitizeFLAC, FourThousandNinetySixBlocksAtMost) {
  auto file = [](int paddings, bool last) {
    std::string s = std::string("fLaC\0\0\0\x22", 8) + std::string(34, '\0');
    for (int i = 0; i < paddings; ++i) {
      s.push_back(static_cast<char>(1 | (last && i + 1 == paddings ? 0x80 : 0)));
      s += BE(0, 3);
    }
    return s;
  };
  EXPECT_FALSE(Clean(SanitizeFLAC, file(4095, true)).error);
  EXPECT_TRUE(base::Is(Clean(SanitizeFLAC, file(4096, true)).error, ErrUnsupportedFormat()));
}

TEST(SanitizeFLAC, TruncatedFilesAreRefused) {
  const std::string in = Flac({StreamInfo(), {4, Comments("ref", {"LOCATION=Paris"})}}, "");
  // The cuts fall inside the magic (2), the first block header (7), the STREAMINFO body (20), the
  // second block header, which starts at 42 (43), and the last byte of the comment body. The audio
  // is empty so that the last cut hits metadata.
  for (size_t cut : {size_t{2}, size_t{7}, size_t{20}, size_t{43}, in.size() - 1}) {
    auto run = Clean(SanitizeFLAC, std::string_view(in).substr(0, cut));
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << cut;
  }
}

// ---- MP3 ----

std::string Synchsafe(uint32_t v) {
  // Seven bits go into each byte, highest group first, and the top bit stays clear. 257 is 2 times
  // 128 plus 1 and becomes 00 00 02 01. Bits above the 28th are lost.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<size_t>(3 - i)] = static_cast<char>(v >> (7 * i) & 0x7F);
  return s;
}

// Frame sizes are synchsafe in version 2.4 but plain big-endian in 2.3, and the two differ from
// 128 bytes up. The size leaves out the ten-byte frame header; the two zero bytes after it are the
// frame flags.
std::string Frame(int version, std::string_view id, std::string_view body) {
  return std::string(id) +
         (version == 4 ? Synchsafe(static_cast<uint32_t>(body.size())) : BE(body.size(), 4)) +
         std::string(2, '\0') + std::string(body);
}

// A 417-byte MPEG-1 Layer III frame (128 kbit/s, 44.1 kHz).
std::string MpegFrame(char fill = '\x5A') {
  // 144 times 128000 divided by 44100 is 417.96, rounded down to 417: four header bytes and 413 of
  // fill. The fill lets a test tell frames apart.
  return std::string("\xFF\xFB\x90\x00", 4) + std::string(413, fill);
}

// The tag header takes ten bytes: "ID3", the version, a zero revision, zero flags and a synchsafe
// size. That size covers the frames and the padding but not the header itself.
std::string Mp3(int version, const std::vector<std::string>& frames, size_t padding,
                std::string_view audio) {
  std::string body;
  for (const auto& f : frames) body += f;
  body += std::string(padding, '\0');
  return "ID3" + std::string(1, static_cast<char>(version)) + std::string(2, '\0') +
         Synchsafe(static_cast<uint32_t>(body.size())) + body + std::string(audio);
}

// Starts with the little-endian byte order mark and adds no terminator. A frame with two strings
// must put the two zero bytes between them itself.
std::string UTF16LE(std::u16string_view s) {
  std::string out = "\xFF\xFE";
  for (char16_t c : s) out += LE(c, 2);
  return out;
}

// The removed frame's 36 bytes turn into padding, 20 becoming 56, so the tag size and the position
// of the audio stay the same.
TEST(SanitizeMP3, ZonedRecordingTimeRemovedAndTagPaddedToItsOldSize) {
  const std::string audio = MpegFrame() + MpegFrame('\x11');
  const std::string title = Frame(4, "TIT2", "\x03title");
  const std::string zoned = Frame(4, "TDRC",
                                  "\x03"
                                  "2024-05-01T10:00:00+08:00");
  const std::string in = Mp3(4, {title, zoned}, 20, audio);
  auto run = Clean(SanitizeMP3, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  EXPECT_EQ(run.out, Mp3(4, {title}, 20 + zoned.size(), audio));

  // Without an offset the date stays and the file is unchanged.
  const std::string plain = Mp3(4,
                                {title, Frame(4, "TDRC",
                                              "\x03"
                                              "2024-05-01T10:00:00")},
                                20, audio);
  // The same frame and date without "+08:00" is no regional data: the offset is what makes a
  // recording time go.
  run = Clean(SanitizeMP3, plain);
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_FALSE(run.changed);
}

// TXXX is judged by its description and value and PRIV by its owner, in which a location word may
// stand in the middle and in lower case. COMM keeps its text even when that holds a date with an
// offset.
TEST(SanitizeMP3, UserTextAndPrivateFrames) {
  const std::string audio = MpegFrame();
  struct Case {
    const char* name;
    std::string frame;
    bool removed;
  } cases[] = {
      {"TXXX UTF-16 Location",
       Frame(3, "TXXX", "\x01" + UTF16LE(u"Location") + std::string(2, '\0') + UTF16LE(u"Paris")),
       true},
      {"TXXX Latin-1 zoned date",
       Frame(3, "TXXX",
             std::string("\0CreateDate\0"
                         "2024-05-01T10:00:00-05:00",
                         37)),
       true},
      {"TXXX Latin-1 plain", Frame(3, "TXXX", std::string("\0Mood\0happy", 11)), false},
      {"PRIV location owner",
       Frame(3, "PRIV", std::string("com.example.gpslatitude\0\x01\x02", 26)), true},
      {"PRIV other owner", Frame(3, "PRIV", std::string("WM/MediaClassPrimaryID\0\x01", 24)),
       false},
      {"TDEN zoned",
       Frame(3, "TDEN",
             std::string("\0"
                         "2024-05-01T10:00+01:00",
                         23)),
       true},
      {"COMM with an offset stays",
       Frame(3, "COMM",
             std::string("\0"
                         "eng\0"
                         "2024-05-01T10:00:00+08:00",
                         30)),
       false},
  };
  for (const auto& c : cases) {
    const std::string in = Mp3(3, {c.frame}, 8, audio);
    auto run = Clean(SanitizeMP3, in);
    ASSERT_FALSE(run.error) << c.name << ": " << run.error.message();
    EXPECT_EQ(run.changed, c.removed) << c.name;
    if (c.removed) {
      // When the only frame goes, the tag itself stays and consists of nothing but padding, 8
      // bytes plus the size of the frame.
      EXPECT_EQ(run.out, Mp3(3, {}, 8 + c.frame.size(), audio)) << c.name;
    }
  }
}

TEST(SanitizeMP3, RefusedTags) {
  const std::string audio = MpegFrame();
  const std::string title = Frame(4, "TIT2", "\x03title");
  std::string ext = Mp3(3, {title}, 4, audio);
  // Byte 5 of the tag header holds the flags, and 0x40 announces an extended header.
  ext[5] = 0x40;
  std::string v22 = Mp3(4, {title}, 4, audio);
  v22[3] = 2;
  std::string bad_size = Mp3(4, {title}, 4, audio);
  // Byte 9 is the last byte of the synchsafe size, where a set top bit is not allowed.
  bad_size[9] = '\x80';
  // The size field declares one byte more than 16 MiB while the file holds only a single audio
  // frame.
  std::string huge = "ID3\x04" + std::string(2, '\0') + Synchsafe((16u << 20) + 1) + audio;
  // Bytes 8 and 9 of a frame header are its flags. 0x08 in the second one marks a compressed body
  // in version 2.4, whose text cannot be read directly.
  std::string compressed = Mp3(4, {title.substr(0, 9) + "\x08" + title.substr(10)}, 4, audio);
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"extended header flag", ext},
      {"version 2.2", v22},
      {"size byte with top bit", bad_size},
      {"tag over 16 MiB", huge},
      {"format flags", compressed},
      {"non-zero padding", Mp3(4, {title}, 4, audio).replace(10 + title.size() + 2, 1, "\x01")},
      {"APETAGEX at the end", Mp3(4, {title}, 4, audio + "APETAGEX" + std::string(24, '\0'))},
      {"no audio frame after the tag", Mp3(4, {title}, 4, "garbage!")},
      {"frame past the tag", Mp3(4, {Frame(4, "TIT2", "\x03title").substr(0, 12)}, 0, audio)},
      {"frame header cut by the tag end", Mp3(4, {"TIT2\0\0"}, 0, audio)},
      {"odd UTF-16 text", Mp3(3,
                              {Frame(3, "TXXX",
                                     "\x01\xFF\xFE"
                                     "abc")},
                              0, audio)},
      {"UTF-16 without mark", Mp3(3,
                                  {Frame(3, "TXXX",
                                         "\x01"
                                         "ab")},
                                  0, audio)},
      {"tag longer than the file", Mp3(4, {title}, 4, "").substr(0, 20)},
  };
  // All of these give the unsupported format error, including tags that are simply longer than the
  // file. WAV differs: its truncated files fail as not safely cleanable.
  for (const auto& c : cases) {
    auto run = Clean(SanitizeMP3, c.file);
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << c.name;
  }
}

TEST(SanitizeMP3, TagsCutShortAreRefused) {
  const std::string title = Frame(4, "TIT2", "\x03title");
  const std::string zoned = Frame(4, "TDRC",
                                  "\x03"
                                  "2024-05-01T10:00:00+08:00");
  const std::string in = Mp3(4, {title, zoned}, 16, MpegFrame());
  const size_t tag_end = 10 + title.size() + zoned.size() + 16;
  // The title frame ends at offset 26, so 30 cuts the header of the second frame. 3, 9 and 12 cut
  // the tag header and the first frame header, tag_end - 1 cuts the padding, and tag_end + 1
  // leaves one byte of audio, too little for a frame header.
  for (size_t cut : {size_t{3}, size_t{9}, size_t{12}, size_t{30}, tag_end - 1, tag_end + 1}) {
    auto run = Clean(SanitizeMP3, std::string_view(in).substr(0, cut));
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << cut;
  }
}

// Encoding 0 is Latin-1, 1 is UTF-16 with a byte order mark, 2 is big-endian UTF-16 without one
// and 3 is UTF-8. Latin-1 bytes are expected back as stored, so E9 stays a single byte. A
// surrogate without its partner becomes U+FFFD, and the character after it is kept.
TEST(ID3Text, Encodings) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {std::string("\0caf\xE9", 5), "caf\xE9"},
      {"\x03"
       "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"\x01" + UTF16LE(u"Zo\u00EB"), "Zo\xC3\xAB"},
      {std::string("\x01\xFE\xFF\0A\0\0\0B", 9), std::string("A\0B", 3)},
      {std::string("\x02\0A\x4E\x2D", 5), "A\xE4\xB8\xAD"},
      {"\x01" + UTF16LE(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {std::string("\x02\xD8\x00\0A", 5),
       "\xEF\xBF\xBD"
       "A"},
      {std::string("\x02\xDC\x00", 3), "\xEF\xBF\xBD"},
      {"\x01\xFF\xFE", ""},
  };
  for (const auto& c : cases) {
    auto t = ID3Text(c.body);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.text);
  }
  // These cover a body without an encoding byte, the unknown encoding 4, an incomplete byte order
  // mark and UTF-16 text with an odd number of bytes.
  for (std::string bad :
       {std::string(), std::string("\x04x"), std::string("\x01\xFF"), std::string("\x01\x00\x00"),
        std::string("\x02\x00", 2), std::string("\x01\xFE\xFF\x00", 4)}) {
    auto t = ID3Text(bad);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrUnsupportedFormat()));
  }
}

// The size is 144 times the bit rate divided by the sample rate, rounded down, plus one if the
// padding bit is set. 0x90 gives 417 and 0x92 gives 418; 0xE8 is 320 kbit/s at 32 kHz, so 1440.
// Zero means the header is not accepted: free or invalid bit rate, reserved sample rate or
// emphasis, another MPEG version or layer, or fewer than four bytes.
TEST(Mpeg1Layer3FrameSize, HeaderTable) {
  struct Case {
    std::string head;
    int64_t size;
  } cases[] = {
      {std::string("\xFF\xFB\x90\x00", 4), 417},
      {std::string("\xFF\xFB\x92\x00", 4), 418},
      {std::string("\xFF\xFA\x90\x00", 4), 417},
      {std::string("\xFF\xFB\x94\x00", 4), 384},
      {std::string("\xFF\xFB\xE8\x00", 4), 1440},
      {std::string("\xFF\xFB\x10\x00", 4), 104},
      {"\xFF\xFB\x90\x03", 417},
      {std::string("\xFF\xFB\x00\x00", 4), 0},
      {std::string("\xFF\xFB\xF0\x00", 4), 0},
      {std::string("\xFF\xFB\x9C\x00", 4), 0},
      {"\xFF\xFB\x90\x02", 0},
      {std::string("\xFF\xF3\x90\x00", 4), 0},
      {std::string("\xFF\xFD\x90\x00", 4), 0},
      {"\xFE\xFB\x90\x00", 0},
      {"\xFF\xFB\x90", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mpeg1Layer3FrameSize(c.head), c.size);
  }
}

TEST(StripID3v1, TrailerRemovedOnlyWhenExactlyOneFollowsWholeFrames) {
  const std::string frames = MpegFrame() + MpegFrame('\x01') + MpegFrame('\x02');
  // Three bytes of "TAG" and 125 of content make the 128 bytes of an ID3v1 tag.
  const std::string tag = "TAG" + std::string(125, 'x');
  auto run = Clean(SanitizeMP3, frames + tag);
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.changed);
  EXPECT_EQ(run.out, frames);

  run = Clean(SanitizeMP3, frames);
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_FALSE(run.changed);

  // The frames and an optional tag must account for every byte. These cases have a tag one byte
  // short, a byte after the tag, a last frame one byte short and a frame header of three bytes.
  for (std::string bad : {frames + tag.substr(0, 127), frames + tag + "x",
                          frames.substr(0, frames.size() - 1), frames + "\xFF\xFB\x90"}) {
    EXPECT_TRUE(base::Is(Clean(SanitizeMP3, bad).error, ErrUnsupportedFormat())) << bad.size();
  }
}

TEST(StripID3v1, LongRunsOfFramesCrossTheReadWindow) {
  std::string frames;
  // 600 frames of 417 bytes make 250200 bytes. The fill wraps around after 256 frames, so every
  // byte value, 0xFF included, turns up as frame content.
  for (int i = 0; i < 600; ++i) frames += MpegFrame(static_cast<char>(i));
  auto run = Clean(SanitizeMP3, frames + "TAG" + std::string(125, '\0'));
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.changed);
  EXPECT_EQ(run.out, frames);
}

// ---- WAV ----

std::string Chunk(std::string_view id, std::string_view body) {
  // The chunk length leaves out the pad byte that follows an odd body. The pad is 0x7E here so
  // that a test can see whether the cleaner copied it or wrote its own zero.
  std::string s = std::string(id) + LE(body.size(), 4) + std::string(body);
  if (body.size() % 2) s.push_back('\x7E');  // a pad byte that is not zero
  return s;
}

// Stereo 16-bit audio at 44100 Hz: 4 bytes per sample frame, hence 176400 bytes per second. Only a
// len of 18 adds the extension size field; other values leave the plain 16-byte form.
std::string Fmt(uint16_t tag = 1, size_t len = 16, uint16_t ext = 0) {
  std::string b = LE(tag, 2) + LE(2, 2) + LE(44100, 4) + LE(176400, 4) + LE(4, 2) + LE(16, 2);
  if (len == 18) b += LE(ext, 2);
  return Chunk("fmt ", b);
}

// The RIFF length counts "WAVE" and the chunks but not the eight bytes before them. length_delta
// makes the declared length wrong without changing the data.
std::string Wav(const std::vector<std::string>& chunks, int length_delta = 0) {
  std::string body = "WAVE";
  for (const auto& c : chunks) body += c;
  return "RIFF" + LE(static_cast<uint64_t>(static_cast<int64_t>(body.size()) + length_delta), 4) +
         body;
}

// The type in the first four bytes of a LIST body decides: INFO goes, adtl stays. JUNK and XMP
// chunks go as well, and the chunks that stay keep their order.
TEST(SanitizeWAV, InfoListAndJunkRemovedRiffLengthShrinks) {
  const std::string data = Chunk("data", std::string(400, '\x42'));
  const std::string in = Wav({Fmt(), Chunk("LIST", "INFOICMT" + LE(4, 4) + "Oslo"),
                              Chunk("JUNK", std::string(28, '\0')), data,
                              Chunk("LIST", "adtl" + std::string(8, 'a')), Chunk("XMP ", "<x/>")});
  auto run = Clean(SanitizeWAV, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  EXPECT_EQ(run.out, Wav({Fmt(), data, Chunk("LIST", "adtl" + std::string(8, 'a'))}));
}

// The odd-sized "data" and "cue " chunks each carry a 0x7E pad byte. Both come out as zero, and
// the file counts as changed although no chunk was removed.
TEST(SanitizeWAV, NothingToRemoveIsStillRewrittenWithZeroPadBytes) {
  const std::string in = Wav({Fmt(3, 18), Chunk("data", "odd"), Chunk("cue ", "x")});
  auto run = Clean(SanitizeWAV, in);
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.changed);
  std::string want = in;
  // Replaces every 0x7E in the file, which only works because no other field or body in this input
  // contains that byte.
  for (size_t at = want.find('\x7E'); at != std::string::npos; at = want.find('\x7E', at + 1)) {
    want[at] = '\0';
  }
  EXPECT_EQ(run.out, want);
}

TEST(SanitizeWAV, FilesCutShortCannotBeCleanedSafely) {
  const std::string in =
      Wav({Fmt(), Chunk("LIST", "INFOabcd"), Chunk("data", std::string(64, 'd'))});
  // The RIFF header ends at 12, the fmt chunk at 36 and the LIST chunk at 52. The cuts give an
  // empty file, a partial header, a header alone, a fmt chunk without its body, a partial LIST
  // header and data one byte short.
  for (size_t cut : {size_t{0}, size_t{11}, size_t{12}, size_t{20}, size_t{40}, in.size() - 1}) {
    auto run = Clean(SanitizeWAV, std::string_view(in).substr(0, cut));
    EXPECT_TRUE(base::Is(run.error, ErrCannotCleanSafely())) << cut;
  }
}

// Damaged or incomplete structure cannot be cleaned safely, while a sound file with a chunk or
// format outside the supported set is unsupported. A LIST body of two bytes counts as the second
// kind, since it has no room for a type.
TEST(SanitizeWAV, RefusedFiles) {
  const std::string data = Chunk("data", "abcd");
  struct Case {
    const char* name;
    std::string file;
    bool unsupported;  // else cannot be cleaned safely
  } cases[] = {
      {"RIFF length one short", Wav({Fmt(), data}, -1), false},
      {"RIFF length one long", Wav({Fmt(), data}, 1), false},
      {"not WAVE", "RIFF" + LE(4, 4) + "AVI ", false},
      {"chunk past the end", Wav({Fmt(), "data" + LE(10, 4) + "abcd"}), false},
      {"pad byte missing", Wav({Fmt(), "data" + LE(3, 4) + "abc"}), false},
      {"header cut", Wav({Fmt(), data, "LIS"}), false},
      {"no data chunk", Wav({Fmt()}), false},
      {"no fmt chunk", Wav({data}), false},
      {"broadcast extension", Wav({Fmt(), Chunk("bext", std::string(20, '\0')), data}), true},
      {"iXML", Wav({Fmt(), Chunk("iXML", "<x/>"), data}), true},
      {"id3 chunk", Wav({Fmt(), Chunk("id3 ", "ID3"), data}), true},
      {"extensible format", Wav({Fmt(0xFFFE), data}), true},
      {"fmt extension not empty", Wav({Fmt(1, 18, 2), data}), true},
      {"second fmt", Wav({Fmt(), Fmt(), data}), true},
      {"LIST of another type", Wav({Fmt(), Chunk("LIST", "exif"), data}), true},
      {"LIST too short", Wav({Fmt(), Chunk("LIST", "IN"), data}), true},
  };
  for (const auto& c : cases) {
    auto run = Clean(SanitizeWAV, c.file);
    ASSERT_TRUE(run.error) << c.name;
    // Together the two checks require exactly the expected error and rule out the other one.
    EXPECT_EQ(base::Is(run.error, ErrUnsupportedFormat()), c.unsupported) << c.name;
    EXPECT_EQ(base::Is(run.error, ErrCannotCleanSafely()), !c.unsupported) << c.name;
  }
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
