/*
 * Builds small ISO base media, QuickTime and HEIF files byte by byte and runs SanitizeBMFF over
 * them, checking what it blanks, what it leaves alone and what it refuses. The box helpers nest as
 * strings, so the size fields are computed from the inside out and a test breaks one on purpose by
 * writing raw bytes instead. Successful runs are compared with the input at the same offsets,
 * because a cleaned file keeps its length and absolute media offsets must stay valid. Refusals are
 * expected as ErrUnsupportedFormat. The HEIF tests first build a file to learn where mdat lands,
 * then fill in the item offsets and build again. The last test covers a write that fails midway
 * through patching.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/media_testing.h"

namespace tolv::files::metaclean::detail {
namespace {

using testing::AllZero;
using testing::BE;
using testing::Clean;

// The size field counts its own 8-byte header, so an empty payload gives 8. The type has to be
// four bytes long; nothing here checks that, and a different length would shift the payload
// against the size.
std::string Box(std::string_view type, std::string_view payload) {
  return BE(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}
// The version sits in the top byte of a 32-bit word and the 24 flag bits stay zero: version 2
// becomes 02 00 00 00. The word is part of the payload, so it is included in the box size.
std::string FullBox(std::string_view type, int version, std::string_view payload) {
  return Box(type, BE(static_cast<uint64_t>(version) << 24, 4) + std::string(payload));
}
// With a four-letter brand this is 20 bytes: 8 of header, the major brand, a zero minor version
// and one compatible brand. The cut positions in the truncation test depend on that length.
std::string Ftyp(std::string_view brand = "isom") {
  return Box("ftyp", std::string(brand) + BE(0, 4) + std::string(brand));
}
// The handler type comes after version and flags and one zero word, at payload offset 8. That
// field tells a video track ("vide") from a metadata handler ("mdta", "mdir", "meta") or a HEIF
// image ("pict").
std::string Hdlr(std::string_view handler) {
  return FullBox("hdlr", 0, BE(0, 4) + std::string(handler) + std::string(12, '\0') + "name");
}

const std::string kXYZ = "\xA9xyz";
// The literal is split because a hex escape takes in every hex digit that follows, and "d" and "a"
// are hex digits. In kXYZ the escape ends at "x" by itself.
const std::string kDay =
    "\xA9"
    "day";

// An ilst item holding one "data" box of text.
std::string Item(std::string_view type, std::string_view text) {
  // The first word, 1, marks the value as UTF-8 text and the second is the locale. In a QuickTime
  // item list the type is no name but a 1-based index into "keys", passed as BE(1, 4) and so on.
  return Box(type, Box("data", BE(1, 4) + BE(0, 4) + std::string(text)));
}
// After version and flags come the entry count and the entries. Each entry's size includes its own
// 8 bytes of size and namespace, so a 4-letter name gives 12.
std::string Keys(const std::vector<std::string>& names) {
  std::string p = BE(0, 4) + BE(names.size(), 4);
  for (const auto& n : names) p += BE(8 + n.size(), 4) + "mdta" + n;
  return Box("keys", p);
}

// The offset of the first occurrence of `needle` (which must exist).
size_t At(const std::string& s, std::string_view needle) {
  // A miss is reported without stopping the test, and npos is then returned to the caller. Since
  // the first match wins, callers search for byte strings that are distinctive in the file, such
  // as whole items with their size and type.
  size_t at = s.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  return at;
}

TEST(SanitizeBMFF, LocationBoxInUserDataBecomesFreeOfTheSameSize) {
  const std::string mdat = Box("mdat", std::string(64, '\x77'));
  const std::string xyz = Box(kXYZ, BE(17, 2) + BE(0, 2) + "+48.8577+002.295/");
  const std::string moov =
      Box("moov",
          Box("mvhd", std::string(100, '\x01')) +
              Box("trak",
                  Box("mdia", Hdlr("vide") +
                                  Box("minf", Box("stbl", Box("stco", std::string(12, '\x02')))))) +
              Box("udta", xyz + Box("\xA9"
                                    "too",
                                    "Lavf")));
  const std::string in = Ftyp("qt  ") + mdat + moov;
  auto run = Clean(SanitizeBMFF, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  ASSERT_EQ(run.out.size(), in.size());
  // The match is on the type, and the box starts 4 bytes earlier at its size field.
  const size_t at = At(in, kXYZ) - 4;
  // The box is 29 bytes: 8 of header, 4 of text length and language, and 17 of text. The size
  // stays 29, the type turns to "free" and the 21 payload bytes become zero, so a reader steps
  // over it and lands on the next box as before.
  EXPECT_EQ(run.out.substr(at, 8), BE(xyz.size(), 4) + "free");
  EXPECT_TRUE(AllZero(run.out, at + 8, xyz.size() - 8));
  EXPECT_EQ(run.out.substr(0, at), in.substr(0, at));
  EXPECT_EQ(run.out.substr(at + xyz.size()), in.substr(at + xyz.size()));
  // Cleaning is idempotent: a blanked box counts as nothing to remove, so the second run reports
  // no change.
  auto again = Clean(SanitizeBMFF, run.out);
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_FALSE(again.changed);
}

TEST(SanitizeBMFF, QuickTimeKeysAndItemListLoseLocationAndZonedDates) {
  // Items refer to these names by position, starting at 1. Names 2 and 4 are the same on purpose:
  // item 2 has a date with a zone offset and is blanked, item 4 has one without and stays, so the
  // value decides and not the key alone.
  const std::vector<std::string> names = {
      "com.apple.quicktime.location.ISO6709", "com.apple.quicktime.creationdate",
      "com.apple.quicktime.make", "com.apple.quicktime.creationdate"};
  const std::string items[] = {
      Item(BE(1, 4), "+48.8577+002.2950+035.000/"),
      Item(BE(2, 4), "2024-05-01T10:00:00+0800"),
      Item(BE(3, 4), "Apple"),
      Item(BE(4, 4), "2024-05-01T10:00:00"),
  };
  // QuickTime's own "meta": no version and flags, "hdlr" first.
  const std::string meta = Box(
      "meta", Hdlr("mdta") + Keys(names) + Box("ilst", items[0] + items[1] + items[2] + items[3]));
  // An ISO "meta" in udta with a date item and a freeform location item.
  const std::string freeform =
      Box("----", FullBox("mean", 0, "com.apple.iTunes") + FullBox("name", 0, "Location") +
                      Box("data", BE(1, 4) + BE(0, 4) + "Paris"));
  // Unlike the QuickTime form above, this "meta" has a version and flags word before its first
  // child. Reading both correctly means telling the two layouts apart, as a wrong guess would put
  // the child boxes 4 bytes off.
  const std::string udta_meta =
      FullBox("meta", 0,
              Hdlr("mdir") + Box("ilst", Item(kDay, "2024-05-01T10:00:00+02:00") +
                                             Item("\xA9nam", "title") + freeform));
  const std::string in =
      Ftyp("qt  ") + Box("moov", meta + Box("udta", udta_meta)) + Box("mdat", "xxxx");
  auto run = Clean(SanitizeBMFF, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  ASSERT_EQ(run.out.size(), in.size());

  struct Want {
    std::string item;
    bool blanked;
  } wants[] = {
      {items[0], true},
      {items[1], true},
      {items[2], false},
      {items[3], false},
      {Item(kDay, "2024-05-01T10:00:00+02:00"), true},
      {Item("\xA9nam", "title"), false},
      {freeform, true},
  };
  // Each item is looked up in the input, and the same offset is then read in the output, which
  // works because no byte moves. Kept items must match in full, header included.
  for (const auto& w : wants) {
    const size_t at = At(in, w.item);
    if (w.blanked) {
      EXPECT_EQ(run.out.substr(at + 4, 4), "free");
      EXPECT_TRUE(AllZero(run.out, at + 8, w.item.size() - 8));
    } else {
      EXPECT_EQ(run.out.substr(at, w.item.size()), w.item);
    }
  }
  // The keys themselves stay.
  const std::string keys = Keys(names);
  // Removing a key would renumber the ones after it and leave the remaining items pointing at the
  // wrong names.
  EXPECT_EQ(run.out.substr(At(in, keys), keys.size()), keys);
}

TEST(SanitizeBMFF, XMPBoxesAreBlankedInPlace) {
  const std::string xmp_uuid = "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC";
  const std::string packet = testing::XmpPacket();
  // The packet is tried in both carriers: an "XMP_" box in the movie's user data, and a top-level
  // "uuid" box whose payload opens with the 16-byte XMP identifier.
  for (const std::string& box :
       {Box("moov", Box("udta", Box("XMP_", packet))), Box("uuid", xmp_uuid + packet)}) {
    const std::string in = Ftyp() + box + Box("mdat", "data");
    auto run = Clean(SanitizeBMFF, in);
    ASSERT_FALSE(run.error) << run.error.message();
    ASSERT_TRUE(run.changed);
    ASSERT_EQ(run.out.size(), in.size());
    EXPECT_EQ(run.out.find("Oslo"), std::string::npos);
    // The packet is edited and not zeroed whole: "Oslo" has to go while "Harbour" survives. The
    // next check shows that the bytes before the packet, its box header among them, stay as they
    // were, so the box is not turned into "free".
    EXPECT_NE(run.out.find("Harbour"), std::string::npos);
    EXPECT_EQ(run.out.substr(0, At(in, packet)), in.substr(0, At(in, packet)));
  }
}

TEST(SanitizeBMFF, RefusesProtectedSignedAndForeignStructure) {
  const std::string xmp_uuid = "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC";
  // Each file starts with a valid ftyp, so the refusal comes from what follows it. The size cases
  // sit at the edges: 7 is below the 8-byte header, and a size of 1 announces a 64-bit size, which
  // makes the header 16 bytes and 15 too small. In the first keys case the count says 2 but a
  // single 12-byte entry is there; in the second the entry claims 4 bytes, less than its own 8.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"timed metadata track", Ftyp() + Box("moov", Box("trak", Box("mdia", Hdlr("meta"))))},
      {"mdta handler in a track", Ftyp() + Box("moov", Box("trak", Box("mdia", Hdlr("mdta"))))},
      {"pssh", Ftyp() + Box("moov", FullBox("pssh", 0, std::string(20, '\0')))},
      {"sinf", Ftyp() + Box("moov", Box("trak", Box("sinf", "")))},
      {"cmov", Ftyp() + Box("moov", Box("cmov", std::string(8, '\0')))},
      {"sign", Ftyp() + Box("sign", "")},
      {"foreign uuid", Ftyp() + Box("uuid", std::string(16, '\x42') + "data")},
      {"uuid too short for its identifier", Ftyp() + Box("uuid", xmp_uuid.substr(0, 10))},
      {"meta with version 1", Ftyp() + Box("moov", FullBox("meta", 1, Hdlr("mdir")))},
      {"meta payload too short", Ftyp() + Box("moov", Box("meta", "\0\0"))},
      {"box size below its header", Ftyp() + BE(7, 4) + "free"},
      {"box size past the end", Ftyp() + BE(100, 4) + "free" + "abc"},
      {"64-bit size past the end", Ftyp() + BE(1, 4) + "mdat" + BE(1ull << 40, 8) + "data"},
      {"64-bit size below its header", Ftyp() + BE(1, 4) + "mdat" + BE(15, 8)},
      {"trailing bytes shorter than a header", Ftyp() + "abc"},
      {"keys count beyond its entries",
       Ftyp() + Box("moov", Box("meta", Hdlr("mdta") + Box("keys", BE(0, 4) + BE(2, 4) + BE(12, 4) +
                                                                       "mdtaabcd")))},
      {"keys entry shorter than its header",
       Ftyp() + Box("moov", Box("meta", Hdlr("mdta") +
                                            Box("keys", BE(0, 4) + BE(1, 4) + BE(4, 4) + "mdta")))},
      {"iinf without iloc",
       Ftyp() + FullBox("meta", 0, Hdlr("pict") + FullBox("iinf", 0, BE(0, 2)))},
  };
  for (const auto& c : cases) {
    auto run = Clean(SanitizeBMFF, c.file);
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << c.name;
  }
}

TEST(SanitizeBMFF, LimitsOnDepthHeadersAndBlankedPayloads) {
  // Nested user-data boxes: the walk goes 24 levels deep.
  auto nested = [](int levels) {
    std::string inner = Box(kXYZ, "x");
    for (int i = 0; i < levels; ++i) inner = Box("udta", inner);
    return Ftyp() + inner;
  };
  // With 24 user-data boxes around the location box the file is still cleaned. One more is an
  // error, so a location too deep to reach is not passed over silently.
  EXPECT_FALSE(Clean(SanitizeBMFF, nested(24)).error);
  EXPECT_TRUE(base::Is(Clean(SanitizeBMFF, nested(25)).error, ErrUnsupportedFormat()));

  // Top-level boxes are parsed twice; 65,536 headers in all are allowed.
  auto flat = [](int boxes) {
    std::string s;
    for (int i = 0; i < boxes; ++i) s += Box("free", "");
    return s;
  };
  // 32,768 boxes parsed twice make exactly 65,536 headers; one box more makes 65,538. These files
  // hold nothing but "free" boxes, so the cleaner itself does not insist on an ftyp.
  EXPECT_FALSE(Clean(SanitizeBMFF, flat(32768)).error);
  EXPECT_TRUE(base::Is(Clean(SanitizeBMFF, flat(32769)).error, ErrUnsupportedFormat()));

  // A location box is blanked up to 8 MiB of payload.
  const std::string big = Ftyp() + Box("moov", Box("udta", Box("loci", std::string(8 << 20, 'x'))));
  auto run = Clean(SanitizeBMFF, big);
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.changed);
  const std::string bigger =
      Ftyp() + Box("moov", Box("udta", Box("loci", std::string((8 << 20) + 1, 'x'))));
  // One byte over the limit refuses the whole file instead of leaving the location in it.
  EXPECT_TRUE(base::Is(Clean(SanitizeBMFF, bigger).error, ErrUnsupportedFormat()));
}

TEST(SanitizeBMFF, BoxRunningToTheEndAndLargeSizes) {
  // A size of 0 runs to the end; a 64-bit size that fits is fine.
  const std::string in = Ftyp() + BE(1, 4) + "free" + BE(24, 8) + std::string(8, 'z') +
                         Box("moov", Box("udta", Box("gps ", "12345678"))) + BE(0, 4) + "mdat" +
                         std::string(40, 'm');
  auto run = Clean(SanitizeBMFF, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  EXPECT_EQ(run.out.size(), in.size());
  EXPECT_EQ(run.out.find("gps "), std::string::npos);
}

// A HEIF image: ftyp, meta (hdlr, iinf, iloc, optional idat), mdat.
struct Heif {
  // Version 0 has no field for the construction method, so an item stored in idat needs version 1
  // here as well as method 1 in its Loc.
  int iloc_version = 0;
  // Complete infe boxes, as Infe makes them. Build adds just their count, so a test can put in a
  // box of another version or with a protection index.
  std::vector<std::string> infe;
  // Per item: id, construction method, extents as (offset, length).
  struct Loc {
    uint32_t id;
    int method;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
  };
  std::vector<Loc> locs;
  std::string idat;
  std::string mdat_payload;

  // The file; iloc offsets are absolute (method 0) or inside idat.
  std::string Build() const {
    std::string iinf = FullBox(
        "iinf", 0, BE(infe.size(), 2) + [&] {
          std::string s;
          for (const auto& e : infe) s += e;
          return s;
        }());
    // The byte 0x44 declares 4-byte offsets and 4-byte lengths, and the zero after it a base
    // offset of no bytes. Every extent thus takes 8 bytes whatever its values, which lets the
    // tests change offsets without moving mdat.
    std::string loc = std::string(1, '\x44') + std::string(1, '\0') + BE(locs.size(), 2);
    for (const Loc& l : locs) {
      loc += BE(l.id, 2);
      if (iloc_version > 0) loc += BE(static_cast<uint64_t>(l.method), 2);
      // The zero is the data reference index, meaning that the item's data is in this same file.
      // No base offset follows, so the extent offsets stand on their own.
      loc += BE(0, 2) + BE(l.extents.size(), 2);
      for (auto [off, len] : l.extents) loc += BE(off, 4) + BE(len, 4);
    }
    std::string meta_payload = Hdlr("pict") + iinf + FullBox("iloc", iloc_version, loc);
    if (!idat.empty()) meta_payload += Box("idat", idat);
    // mdat comes last, after the meta that points into it. Anything that changes the size of meta
    // therefore moves the media data, and the offsets have to be found again.
    return Ftyp("heic") + FullBox("meta", 0, meta_payload) + Box("mdat", mdat_payload);
  }
};

// The zero after the id is the protection index, which marks the item as unprotected. For "mime"
// items `rest` carries the item name, content type and content encoding, each ended by a NUL.
std::string Infe(uint16_t id, std::string_view type, std::string_view rest = "") {
  return FullBox("infe", 2, BE(id, 2) + BE(0, 2) + std::string(type) + std::string(rest));
}

// A little-endian TIFF with one GPS directory holding a 16-byte value.
std::string ExifWithGPS() {
  // The header takes 8 bytes and puts the first directory at 8. A directory with one entry is 2 +
  // 12 + 4 = 18 bytes, so the GPS directory starts at 26 and its value at 44, for 60 bytes in
  // total. The explicit length keeps the NUL bytes in the literal.
  std::string t = std::string("II\x2A\0\x08\0\0\0", 8);
  t += testing::LE(1, 2) + testing::LE(34853, 2) + testing::LE(4, 2) + testing::LE(1, 4) +
       testing::LE(26, 4) + testing::LE(0, 4);  // IFD0 at 8, 18 bytes
  t += testing::LE(1, 2) + testing::LE(2, 2) + testing::LE(5, 2) + testing::LE(2, 4) +
       testing::LE(44, 4) + testing::LE(0, 4);  // GPS at 26, 18 bytes
  t += std::string(16, '\x33');                 // latitude at 44
  return t;
}

TEST(SanitizeBMFF, HeifExifItemIsCleanedInsideItsExtent) {
  // An Exif item opens with a 4-byte offset to its TIFF header. It is 0 here, so the TIFF begins
  // right after those bytes, hence the + 4 in the checks below.
  const std::string exif = BE(0, 4) + ExifWithGPS();
  for (bool in_idat : {false, true}) {
    SCOPED_TRACE(in_idat ? "idat" : "mdat");
    Heif h;
    h.iloc_version = in_idat ? 1 : 0;
    h.infe = {Infe(1, "hvc1"), Infe(2, "Exif")};
    h.mdat_payload = std::string(32, '\x99') + (in_idat ? "" : exif);
    if (in_idat) h.idat = exif;
    // Offsets depend on the layout; build once to find them.
    h.locs = {{1, 0, {{0, 32}}}, {2, in_idat ? 1 : 0, {{0, static_cast<uint32_t>(exif.size())}}}};
    std::string probe = h.Build();
    // mdat is the last box, so searching from the end finds its type, and the payload starts 4
    // bytes on. The probe's offsets are still placeholders, but its layout is already final.
    const uint32_t mdat_at = static_cast<uint32_t>(probe.rfind("mdat") + 4);
    h.locs[0].extents[0].first = mdat_at;
    // The Exif data follows the 32 image bytes in mdat. In the idat round its offset stays 0, as
    // it counts from the start of the idat payload.
    if (!in_idat) h.locs[1].extents[0].first = mdat_at + 32;
    const std::string in = h.Build();
    auto run = Clean(SanitizeBMFF, in);
    ASSERT_FALSE(run.error) << run.error.message();
    ASSERT_TRUE(run.changed);
    ASSERT_EQ(run.out.size(), in.size());
    const size_t exif_at = in.rfind(exif);
    ASSERT_NE(exif_at, std::string::npos);
    // The GPS value and directory are zeros; the image data is untouched.
    EXPECT_TRUE(AllZero(run.out, exif_at + 4 + 44, 16));
    EXPECT_TRUE(AllZero(run.out, exif_at + 4 + 26, 18));
    EXPECT_EQ(run.out.substr(mdat_at, 32), std::string(32, '\x99'));
  }
}

TEST(SanitizeBMFF, HeifXMPItemIsBlankedInsideItsExtent) {
  const std::string packet = testing::XmpPacket();
  Heif h;
  // The explicit length is needed because the strings begin with a NUL, the empty item name, at
  // which a plain C string would end.
  h.infe = {Infe(1, "hvc1"), Infe(2, "mime", std::string("\0application/rdf+xml\0\0", 23))};
  h.mdat_payload = std::string(32, '\x99') + packet;
  h.locs = {{1, 0, {{0, 32}}}, {2, 0, {{0, static_cast<uint32_t>(packet.size())}}}};
  const uint32_t mdat_at = static_cast<uint32_t>(h.Build().rfind("mdat") + 4);
  h.locs[0].extents[0].first = mdat_at;
  h.locs[1].extents[0].first = mdat_at + 32;
  const std::string in = h.Build();
  auto run = Clean(SanitizeBMFF, in);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_TRUE(run.changed);
  ASSERT_EQ(run.out.size(), in.size());
  EXPECT_EQ(run.out.find("Oslo"), std::string::npos);
  // Everything up to the packet is unchanged, iinf and iloc included: the item stays listed with
  // the same extent, and just the bytes inside it are rewritten.
  EXPECT_EQ(run.out.substr(0, mdat_at + 32), in.substr(0, mdat_at + 32));
}

TEST(SanitizeBMFF, HeifItemsThatCannotBeCleanedInPlaceAreRefused) {
  const std::string exif = BE(0, 4) + ExifWithGPS();
  const uint32_t len = static_cast<uint32_t>(exif.size());
  struct Case {
    const char* name;
    // An edit receives the start of the mdat payload and the length of the Exif item, 64 bytes.
    // The lambdas capture nothing, as they have to convert to a plain function pointer.
    void (*edit)(Heif&, uint32_t mdat, uint32_t len);
  } cases[] = {
      {"EXIF split into two extents",
       [](Heif& h, uint32_t m, uint32_t l) {
         // The two extents adjoin and together cover the whole item, 10 + 54 bytes, yet an Exif
         // item in more than one extent is refused.
         h.locs[1].extents = {{m + 32, 10}, {m + 42, l - 10}};
       }},
      {"EXIF outside mdat and idat",
       [](Heif& h, uint32_t, uint32_t l) {
         // Offset 0 is the start of the file, so the extent covers ftyp and part of meta; patching
         // there would damage the structure.
         h.locs[1].extents = {{0, l}};
       }},
      {"EXIF overlapping another item",
       [](Heif& h, uint32_t m, uint32_t) {
         // The image now claims 40 bytes and reaches 8 bytes into the Exif item at m + 32. Zeroing
         // those shared bytes would alter the image as well.
         h.locs[0].extents = {{m, 40}};
       }},
      {"EXIF without location", [](Heif& h, uint32_t, uint32_t) { h.locs.pop_back(); }},
      {"zero-length extent",
       [](Heif& h, uint32_t m, uint32_t) {
         h.locs[0].extents = {{m, 0}};
       }},
      {"extent past the end",
       [](Heif& h, uint32_t m, uint32_t) {
         h.locs[0].extents = {{m, 1u << 30}};
       }},
      {"idat construction without idat",
       [](Heif& h, uint32_t, uint32_t) {
         h.iloc_version = 1;
         h.locs[0].method = 1;
       }},
      {"protected item",
       [](Heif& h, uint32_t, uint32_t) {
         // The second field is the protection index, 1 here where Infe writes 0.
         h.infe[0] = FullBox("infe", 2, BE(1, 2) + BE(1, 2) + "hvc1");
       }},
      {"duplicate item id", [](Heif& h, uint32_t, uint32_t) { h.infe[0] = Infe(2, "hvc1"); }},
      {"compressed XMP",
       [](Heif& h, uint32_t, uint32_t) {
         // The third string is the content encoding. With "gzip" the packet is not plain text that
         // could be edited at the same length.
         h.infe[1] = Infe(2, "mime", std::string("\0application/rdf+xml\0gzip\0", 26));
       }},
      {"mime item without its three strings",
       [](Heif& h, uint32_t, uint32_t) { h.infe[1] = Infe(2, "mime", std::string("\0x", 2)); }},
      {"infe version 1",
       [](Heif& h, uint32_t, uint32_t) {
         h.infe[0] = FullBox("infe", 1, BE(1, 2) + BE(0, 2) + "hvc1" + "xxxx");
       }},
  };
  for (const auto& c : cases) {
    Heif h;
    h.infe = {Infe(1, "hvc1"), Infe(2, "Exif")};
    h.mdat_payload = std::string(32, '\x99') + exif;
    h.locs = {{1, 0, {{0, 32}}}, {2, 0, {{0, len}}}};
    const uint32_t mdat_at = static_cast<uint32_t>(h.Build().rfind("mdat") + 4);
    h.locs[0].extents[0].first = mdat_at;
    h.locs[1].extents[0].first = mdat_at + 32;
    // The edit comes after the valid offsets are filled in, so that it can overwrite them.
    c.edit(h, mdat_at, len);
    auto run = Clean(SanitizeBMFF, h.Build());
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << c.name;
  }
}

TEST(SanitizeBMFF, TruncatedFilesAreRefused) {
  const std::string in =
      Ftyp("qt  ") + Box("moov", Box("udta", Box(kXYZ, "+48.85+002.29/"))) + Box("mdat", "data");
  // Every cut inside a box leaves a box that runs past the end.
  for (size_t cut : {size_t{3}, size_t{10}, size_t{22}, size_t{30}, in.size() - 1}) {
    auto run = Clean(SanitizeBMFF, std::string_view(in).substr(0, cut));
    EXPECT_TRUE(base::Is(run.error, ErrUnsupportedFormat())) << cut;
  }
}

class BMFFPrepareTest : public metaclean::testing::CoreTest {};

// A write that fails while a box is blanked in the staged copy (its type
// already "free", its payload half zeroed) never delivers that half: the
// written bytes are put back, and as the cleaned copy cannot be written
// either, the file is refused or, with unclean passing, delivered exactly as
// it came.
TEST_F(BMFFPrepareTest, FailedWriteWhileBlankingLeavesTheInputWhole) {
  const std::string xyz = Box(kXYZ, BE(17, 2) + BE(0, 2) + "+48.8577+002.295/");
  const std::string input = Ftyp("qt  ") + Box("moov", Box("udta", xyz)) +
                            Box("mdat", std::string(4096, '\x77'));
  // The offset is 2 bytes into the payload of the location box: the match is on its type, + 4
  // skips that and + 2 enters the data. With 20 bytes of ftyp and the moov and udta headers before
  // it, the type is at 40 and the offset is 46.
  metaclean::testing::ExpectFailedWritesKeepTheInputWhole(
      SanitizeBMFF, "clip.mov", input, static_cast<int64_t>(At(input, kXYZ) + 4 + 2));
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
