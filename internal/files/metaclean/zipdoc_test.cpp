/*
 * Tests the cleaner for zip-based office documents from end to end and ClearXMLRoot on its own.
 * BuildZip makes an archive in memory with ZipWriter, CleanZip runs SanitizeZipDoc on it, and
 * ParseZip reads the result from its bytes, so that headers are checked without minizip. Python's
 * zip reader gives a second opinion where it is available. The cases cover rewritten headers,
 * emptied property parts, refusals, parts let through unclean, cleaned pictures, and equal output
 * from a file and from memory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/zipdoc.h"
#include "internal/files/metaclean/zipwriter.h"

namespace tolv::files::metaclean::detail {
namespace {

constexpr char kCoreNS[] =
    "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
constexpr char kExtNS[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
constexpr char kCustomNS[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties";
// The explicit length is needed because the value contains zero bytes, at which a plain C string
// would end.
const std::string kTimestamp("\x55\x54\x05\x00\x01\x00\xA6\xCE\x12", 9);

struct ZipMember {
  ZipEntryHeader header;
  std::string data;
};

// Always adds an archive comment, so the tests can see that cleaning drops it. Writer errors fail
// the test but do not stop the build.
std::string BuildZip(const std::vector<ZipMember>& entries) {
  std::string out;
  base::StringWriter w(&out);
  ZipWriter zw(w);
  for (const ZipMember& e : entries) EXPECT_FALSE(zw.Add(e.header, e.data));
  EXPECT_FALSE(zw.Finish("archive comment"));
  return out;
}

// Gives each entry a real date and time, so a header copied unchanged would show up in the
// comparisons with the fixed values.
ZipEntryHeader Header(std::string name, uint16_t method = kZipDeflated) {
  ZipEntryHeader h;
  h.name = std::move(name);
  h.method = method;
  // The year counts from 1980 in the top bits, so 2024 is 44; month and day follow in 4 and 5
  // bits.
  h.dos_date = static_cast<uint16_t>((44 << 9) | (5 << 5) | 1);  // 2024-05-01
  h.dos_time = static_cast<uint16_t>((10 << 11) | (30 << 5));
  return h;
}

// Little-endian, as zip stores its numbers. The casts to uint8_t keep bytes of 0x80 and above from
// being sign-extended where char is signed. The caller must make sure off + 1 is inside the
// string.
uint16_t U16(const std::string& s, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[off]) | static_cast<uint8_t>(s[off + 1])
                                                                  << 8);
}
uint32_t U32(const std::string& s, size_t off) {
  return U16(s, off) | uint32_t{U16(s, off + 2)} << 16;
}

// One entry as the central directory and its local header describe it.
struct Parsed {
  uint16_t made_by, needed, flags, method, time, date, local_flags, local_time, local_date;
  uint32_t crc, external;
  std::string name, extra, local_extra, comment, raw;
};

// Follows the path a zip reader takes: end record, central directory, then each local header. It
// handles only plain archives without zip64, which is enough for what BuildZip and the cleaner
// write here.
std::vector<Parsed> ParseZip(const std::string& z, std::string* archive_comment = nullptr) {
  std::vector<Parsed> out;
  // Searched from the back because the end record comes last; its fixed part is 22 bytes, followed
  // by the archive comment.
  size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > z.size()) {
    ADD_FAILURE() << "no end record";
    return out;
  }
  if (archive_comment) *archive_comment = z.substr(eocd + 22, U16(z, eocd + 20));
  size_t count = U16(z, eocd + 10);
  size_t p = U32(z, eocd + 16);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(U32(z, p), 0x02014b50u);
    Parsed e{};
    e.made_by = U16(z, p + 4);
    e.needed = U16(z, p + 6);
    e.flags = U16(z, p + 8);
    e.method = U16(z, p + 10);
    e.time = U16(z, p + 12);
    e.date = U16(z, p + 14);
    e.crc = U32(z, p + 16);
    // The compressed size comes from the central directory, because a local header may leave it
    // zero when a data descriptor follows the data.
    uint32_t csize = U32(z, p + 20);
    size_t n = U16(z, p + 28), x = U16(z, p + 30), c = U16(z, p + 32);
    e.external = U32(z, p + 38);
    size_t local = U32(z, p + 42);
    e.name = z.substr(p + 46, n);
    e.extra = z.substr(p + 46 + n, x);
    e.comment = z.substr(p + 46 + n + x, c);
    // A directory record is 46 fixed bytes plus name, extra field and comment; a name of 19 bytes
    // with a 9-byte extra field and no comment moves p on by 74.
    p += 46 + n + x + c;
    EXPECT_EQ(U32(z, local), 0x04034b50u);
    e.local_flags = U16(z, local + 6);
    e.local_time = U16(z, local + 10);
    e.local_date = U16(z, local + 12);
    // Read from the local header itself, since its extra field may differ in length from the
    // central one, and the data starts right after it.
    size_t ln = U16(z, local + 26), lx = U16(z, local + 28);
    e.local_extra = z.substr(local + 30 + ln, lx);
    e.raw = z.substr(local + 30 + ln + lx, csize);
    out.push_back(std::move(e));
  }
  return out;
}

// Python's zip reader checks the written archive (every CRC, both headers
// of every entry), when it is here.
void ExpectPythonReadsZip(const std::string& zip) {
  auto out = metaclean::testing::RunToolOn("python3", {"-m", "zipfile", "-t"}, zip);
  // An empty result means there was nothing to run, and the check is skipped rather than failed.
  if (!out) return;
  ASSERT_TRUE(*out) << out->error().message();
  EXPECT_NE((*out)->out.find("Done testing"), std::string::npos) << (*out)->out << (*out)->err;
}

std::string Inflate(const std::string& raw) {
  z_stream zs{};
  // Negative window bits select raw deflate, which is how zip entries are stored, with no zlib
  // header or checksum.
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  // One call must inflate everything, so the data may not exceed 1 MiB; more would not reach
  // Z_STREAM_END and would fail the test.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// What one run produced: the result, the bytes written and whether something was let through
// unclean. After a failure `out` may hold a partial archive.
struct ZipOutcome {
  base::Result<bool> result;
  std::string out;
  bool unclean = false;
};

// Runs the cleaner on bytes in memory. The `false` in result is only a starting value, overwritten
// by the call.
ZipOutcome CleanZip(const std::string& zip, Kind kind, bool allow_unclean = false, int depth = 0) {
  ZipOutcome o{false, {}, false};
  base::BytesSource in(zip);
  base::StringWriter w(&o.out);
  CleanContext ctx;
  ctx.name = kind == Kind::kODF ? "a.odt" : "a.docx";
  ctx.size = static_cast<int64_t>(zip.size());
  ctx.kind = kind;
  ctx.allow_unclean = allow_unclean;
  // Points into the outcome, so the flag set during cleaning is read back from o.unclean.
  ctx.unclean = &o.unclean;
  ctx.depth = depth;
  o.result = SanitizeZipDoc(in, w, ctx);
  return o;
}

// A core part with a prefixed root, an XML declaration and two properties; none of these may
// appear in the cleaned part, whose root uses a default namespace.
std::string Core() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
         "<cp:coreProperties xmlns:cp=\"" + kCoreNS +
         "\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Li Wei</dc:creator>"
         "<dc:language>zh-CN</dc:language></cp:coreProperties>";
}

TEST(ZipDoc, OfficeDocumentIsRewrittenWithFixedHeaderFields) {
  // This entry carries all that must not survive, a data descriptor flag, a foreign extra field
  // and a comment, next to fields that must: versions, external attributes and the other flag bit.
  ZipEntryHeader types = Header("[Content_Types].xml");
  types.flags = kZipFlagDataDescriptor | (1 << 11);
  types.version_made_by = 0x031E;
  types.version_needed = 0x0014;
  types.external_attributes = 0x81A40000;
  types.extra = std::string(
      "\x0A\x00\x04\x00"
      "abcd",
      8);  // a foreign extra field
  types.comment = "entry comment";
  // Stored rather than deflated, so the replacement text can be read straight from the output.
  ZipEntryHeader core = Header("docProps/core.xml", kZipStored);
  std::string app = std::string("<Properties xmlns=\"") + kExtNS +
                    "\"><Company>Acme</Company><Template>x</Template></Properties>";
  std::string custom = std::string("<Properties xmlns=\"") + kCustomNS +
                       "\"><property name=\"City\">Berlin</property></Properties>";
  std::string body = "<w:document xmlns:w=\"w\"><w:body>Hello</w:body></w:document>";
  std::string zip = BuildZip({{types, "<Types/>"},
                              {core, Core()},
                              {Header("docProps/app.xml"), app},
                              {Header("docProps/custom.xml"), custom},
                              {Header("word/document.xml", kZipStored), body}});

  ZipOutcome o = CleanZip(zip, Kind::kOOXML);
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_TRUE(*o.result);
  EXPECT_FALSE(o.unclean);

  // Starts out non-empty, so the check below proves that ParseZip really read an empty comment.
  std::string comment = "x";
  auto in = ParseZip(zip);
  auto got = ParseZip(o.out, &comment);
  EXPECT_EQ(comment, "");
  // Must hold before the loop, which indexes both lists by the same i and so also checks that the
  // order is kept.
  ASSERT_EQ(got.size(), in.size());
  std::map<std::string, std::string> texts;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].name);
    EXPECT_EQ(got[i].name, in[i].name);
    EXPECT_EQ(got[i].made_by, in[i].made_by);
    EXPECT_EQ(got[i].needed, in[i].needed);
    EXPECT_EQ(got[i].method, in[i].method);
    EXPECT_EQ(got[i].external, in[i].external);
    // The data descriptor bit is dropped and all other bits stay, including bit 11 of the first
    // entry.
    EXPECT_EQ(got[i].flags, in[i].flags & ~kZipFlagDataDescriptor);
    EXPECT_EQ(got[i].local_flags, got[i].flags);
    EXPECT_EQ(got[i].time, 0);
    EXPECT_EQ(got[i].local_time, 0);
    // January 1, 1980 in the packing that Header uses: (0 << 9) | (1 << 5) | 1.
    EXPECT_EQ(got[i].date, 0x21);
    EXPECT_EQ(got[i].local_date, 0x21);
    EXPECT_EQ(got[i].extra, kTimestamp);
    EXPECT_EQ(got[i].local_extra, kTimestamp);
    EXPECT_EQ(got[i].comment, "");
    // Only stored entries hold readable text in raw; deflated ones would need Inflate.
    if (got[i].method == kZipStored) texts[got[i].name] = got[i].raw;
  }
  // Unchanged entries keep their compressed bytes and CRC.
  EXPECT_EQ(got[0].raw, in[0].raw);
  // The first entry is no property part and was not changed, so it went through AddRaw with the
  // CRC from its old header.
  EXPECT_EQ(got[0].crc, in[0].crc);
  EXPECT_EQ(texts["word/document.xml"], body);
  // A changed entry that was stored stays stored.
  EXPECT_EQ(texts["docProps/core.xml"],
            std::string("<coreProperties xmlns=\"") + kCoreNS + "\"></coreProperties>");
  // The emptied part needs a CRC of its own, since the one in the input belongs to the old text.
  EXPECT_EQ(got[1].crc, Crc32(texts["docProps/core.xml"]));

  ExpectPythonReadsZip(o.out);
  // Cleaning the result again changes nothing more.
  ZipOutcome again = CleanZip(o.out, Kind::kOOXML);
  ASSERT_TRUE(again.result);
  // Compares whole archives, so header fields, order and data must all be stable on a second run.
  EXPECT_EQ(again.out, o.out);
}

TEST(ZipDoc, PropertyPartsBecomeTheirEmptyRoots) {
  // Each property part through a full document, read back by cleaning the
  // deflated output once more and comparing the inflated text.
  struct Case {
    // The same entry name can appear in several cases, since each case builds its own archive.
    Kind kind;
    std::string name, xml, want;
  };
  const std::string odf = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
  std::vector<Case> cases = {
      {Kind::kOOXML, "docProps/app.xml",
       std::string("<Properties xmlns=\"") + kExtNS + "\"><Company>Acme</Company></Properties>",
       std::string("<Properties xmlns=\"") + kExtNS + "\"></Properties>"},
      {Kind::kOOXML, "docProps/custom.xml",
       std::string("<op:Properties xmlns:op=\"") + kCustomNS + "\"><x/></op:Properties>",
       std::string("<Properties xmlns=\"") + kCustomNS + "\"></Properties>"},
      // A Properties root in any other namespace gets the extended one.
      {Kind::kOOXML, "docProps/custom.xml", "<Properties xmlns=\"urn:other\"/>",
       std::string("<Properties xmlns=\"") + kExtNS + "\"></Properties>"},
      {Kind::kODF, "meta.xml",
       "<office:document-meta xmlns:office=\"" + odf +
           "\"><office:meta><meta:creation-date xmlns:meta=\"m\">2024-05-01T10:00:00+02:00"
           "</meta:creation-date></office:meta></office:document-meta>",
       "<document-meta xmlns=\"" + odf + "\"><meta xmlns=\"" + odf + "\"></meta></document-meta>"},
  };
  // The replacement depends on the namespace of the root and not on the file name: custom.xml with
  // a root in "urn:other" comes out with the extended namespace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.xml);
    // Both entries are stored, so raw below is the text itself. The mimetype entry comes first and
    // shows that a part which is no property part stays as it is, in its place.
    std::string zip = BuildZip(
        {{Header("mimetype", kZipStored), "application/x"}, {Header(c.name, kZipStored), c.xml}});
    ZipOutcome o = CleanZip(zip, c.kind);
    ASSERT_TRUE(o.result) << o.result.error().message();
    auto got = ParseZip(o.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].raw, "application/x");
    EXPECT_EQ(got[1].raw, c.want);
  }
}

// Looks only at whether a value comes back; the text of the replacement is covered by the test
// above.
TEST(ClearXMLRoot, RefusesAnythingButOneWellFormedRootOfTheRightName) {
  struct Case {
    std::string xml;
    std::string root;
    bool ok;
  };
  // A root with no namespace or an unknown one is accepted, because only the local name is
  // compared. The "meta" case is refused as its actual root is document-meta, and empty input
  // because it has no root at all. The case with a DOCTYPE passes since the external DTD it names
  // is never loaded.
  std::vector<Case> cases = {
      {"<coreProperties/>", "coreProperties", true},
      {"<?xml version=\"1.0\"?>\n<a:coreProperties "
       "xmlns:a=\"urn:any\"><b>x</b></a:coreProperties>\n",
       "coreProperties", true},
      {"<Properties/>", "coreProperties", false},
      {"<coreProperties/><coreProperties/>", "coreProperties", false},
      {"text<coreProperties/>", "coreProperties", false},
      {"<coreProperties/>text", "coreProperties", false},
      {"<coreProperties>", "coreProperties", false},
      {"<coreProperties></other>", "coreProperties", false},
      {"", "coreProperties", false},
      {"<document-meta><meta/></document-meta>", "meta", false},
      {"<!DOCTYPE r SYSTEM \"http://example.invalid/x.dtd\"><document-meta/>", "document-meta",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(ClearXMLRoot(c.xml, c.root).has_value(), c.ok);
  }
}

TEST(ZipDoc, RefusalsAndReadErrors) {
  std::string body = "<w:document xmlns:w=\"w\"/>";
  // Puts a plain document part in front of the given entries, so each archive holds one entry more
  // than it was passed.
  auto with = [&](std::vector<ZipMember> extra) {
    std::vector<ZipMember> entries = {{Header("word/document.xml"), body}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return BuildZip(entries);
  };
  // Raw entries whose declared fields lie about their data.
  auto raw_zip = [&](std::string compressed, uint32_t crc, uint64_t size, uint16_t flags = 0) {
    std::string out;
    base::StringWriter w(&out);
    ZipWriter zw(w);
    ZipEntryHeader h = Header("word/document.xml");
    h.flags = flags;
    EXPECT_FALSE(zw.AddRaw(h, compressed, crc, size));
    EXPECT_FALSE(zw.Finish());
    return out;
  };
  std::string zeros(1 << 20, '\0');
  // Dereferenced without a check: the tests rely on DeflateRaw succeeding for these inputs.
  std::string deflated_zeros = *DeflateRaw(zeros);
  std::string deflated_body = *DeflateRaw(body);

  std::vector<ZipMember> many;
  // 4096 empty entries; the one that `with` adds makes 4097, just over the limit.
  for (int i = 0; i < 4096; ++i) many.push_back({Header("f" + std::to_string(i), kZipStored), ""});

  struct Case {
    std::string what;
    std::string zip;
    Kind kind;
    const base::Error* want;  // null: any error but these two
  };
  // Limits, encryption and embedded documents give ErrUnsupportedFormat; an unreadable archive or
  // a property part with the wrong structure gives ErrCannotCleanSafely. Damaged entry data gives
  // neither, but a plain error from ReadCurrent. The 65 MiB entry is refused by its declared size
  // alone, although its real data is tiny.
  std::vector<Case> cases = {
      {"not a zip", "PK\x03\x04 nothing else", Kind::kOOXML, &ErrCannotCleanSafely()},
      {"4097 entries", with(many), Kind::kOOXML, &ErrUnsupportedFormat()},
      {"an entry declaring 65 MiB", raw_zip(deflated_body, Crc32(body), 65u << 20), Kind::kOOXML,
       &ErrUnsupportedFormat()},
      {"an entry inflating past its declared size", raw_zip(deflated_zeros, Crc32(zeros), 100),
       Kind::kOOXML, nullptr},
      {"a wrong CRC", raw_zip(deflated_body, Crc32(body) ^ 1, body.size()), Kind::kOOXML, nullptr},
      {"a short entry", raw_zip(deflated_body, Crc32(body), body.size() + 10), Kind::kOOXML,
       nullptr},
      {"an encrypted entry", raw_zip(deflated_body, Crc32(body), body.size(), 1), Kind::kOOXML,
       &ErrUnsupportedFormat()},
      {"core.xml with two roots", with({{Header("docProps/core.xml"), "<coreProperties/><x/>"}}),
       Kind::kOOXML, &ErrCannotCleanSafely()},
      {"meta.xml whose root is not document-meta", with({{Header("meta.xml"), "<meta/>"}}),
       Kind::kODF, &ErrCannotCleanSafely()},
      {"a picture that is not one", with({{Header("word/media/image1.png"), "plain text"}}),
       Kind::kOOXML, &ErrUnsupportedFormat()},
      {"an embedded workbook", with({{Header("word/embeddings/book.xlsx"), with({})}}),
       Kind::kOOXML, &ErrUnsupportedFormat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipOutcome o = CleanZip(c.zip, c.kind);
    ASSERT_FALSE(o.result);
    // For damaged entries the test only rules out the two named errors, so the wording of the
    // message is free to change.
    if (c.want) {
      EXPECT_TRUE(base::Is(o.result.error(), *c.want)) << o.result.error().message();
    } else {
      EXPECT_FALSE(base::Is(o.result.error(), ErrUnsupportedFormat()) ||
                   base::Is(o.result.error(), ErrCannotCleanSafely()))
          << o.result.error().message();
    }
    // A refusal must not also report an unclean part, as nothing was let through.
    EXPECT_FALSE(o.unclean);
  }
  // Exactly 4096 entries are fine.
  many.pop_back();
  // One entry was removed, so `with` now yields 4095 + 1 = 4096, which the limit still admits.
  ZipOutcome o = CleanZip(with(many), Kind::kOOXML);
  EXPECT_TRUE(o.result) << o.result.error().message();
}

// With allow_unclean set, both the embedded document and the picture that is none are copied and
// reported through the flag, instead of failing the whole document as in the test above.
TEST(ZipDoc, PartsThatCannotBeCleanedPassUnchangedWhenAllowed) {
  std::string inner = BuildZip({{Header("word/document.xml"), "<d/>"}});
  std::string zip = BuildZip({{Header("word/document.xml"), "<d/>"},
                              {Header("word/embeddings/inner.docx"), inner},
                              {Header("word/media/image1.png", kZipStored), "plain text"}});
  // Run at the outermost level and at the deepest nesting allowed; the outcome must be the same.
  for (int depth : {0, kMaxNestingDepth}) {
    SCOPED_TRACE(depth);
    ZipOutcome o = CleanZip(zip, Kind::kOOXML, true, depth);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_TRUE(o.unclean);
    auto in = ParseZip(zip);
    auto got = ParseZip(o.out);
    ASSERT_EQ(got.size(), 3u);
    // Compares the compressed bytes, which proves the entries were copied and not deflated again.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].raw, in[i].raw) << got[i].name;
  }
}

TEST(ZipDoc, PicturesInsideAreCleanedAndStayInPlace) {
  // Builds one JPEG segment. The length counts its own two bytes but not the marker, high byte
  // first: the 15 bytes of "taken in Berlin" give 17, written as 00 11.
  auto seg = [](int marker, const std::string& body) {
    std::string s = "\xFF";
    s += static_cast<char>(marker);
    size_t n = body.size() + 2;
    s += static_cast<char>(n >> 8);
    s += static_cast<char>(n & 0xFF);
    return s + body;
  };
  using std::string_literals::operator""s;
  // The `s` suffix keeps the zero bytes, at which a plain literal would be cut. The first segment
  // carries the text that must be gone after cleaning; the rest is the frame, scan and end marker
  // of a minimal picture.
  std::string jpeg = "\xFF\xD8"s + seg(0xFE, "taken in Berlin") +
                     seg(0xC0, "\x08\x00\x10\x00\x10\x01\x01\x11\x00"s) +
                     seg(0xDA, "\x01\x01\x00\x00\x3F\x00"s) + "\x12\x34\xFF\x00\x56"s + "\xFF\xD9"s;
  // Both methods, because a changed picture must be written again by the method it came with.
  for (uint16_t method : {kZipStored, kZipDeflated}) {
    SCOPED_TRACE(method);
    std::string zip = BuildZip(
        {{Header("word/document.xml"), "<d/>"}, {Header("word/media/image1.jpeg", method), jpeg}});
    ZipOutcome o = CleanZip(zip, Kind::kOOXML);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_FALSE(o.unclean);
    auto got = ParseZip(o.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].name, "word/media/image1.jpeg");
    EXPECT_EQ(got[1].method, method);
    std::string data = method == kZipStored ? got[1].raw : Inflate(got[1].raw);
    EXPECT_EQ(data.find("Berlin"), std::string::npos);
    // Shorter because the comment segment was removed; the end marker checked next shows that the
    // picture was not simply cut off.
    EXPECT_LT(data.size(), jpeg.size());
    EXPECT_EQ(data.substr(data.size() - 2), "\xFF\xD9");
    // Taken over the uncompressed bytes whatever the method, as zip requires.
    EXPECT_EQ(got[1].crc, Crc32(data));
    ExpectPythonReadsZip(o.out);
  }
}

// Runs the same archive through a file descriptor and through memory, so both kinds of source must
// serve the minizip callbacks alike.
TEST(ZipDoc, FileAndBytesGiveTheSameDocument) {
  std::string zip = BuildZip(
      {{Header("docProps/core.xml"), Core()}, {Header("word/document.xml"), "<d>text</d>"}});
  // An anonymous file in memory, so the test leaves nothing on disk and needs no cleanup beyond
  // close.
  int fd = memfd_create("zipdoc-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
  base::FdSource file(fd);
  std::string out;
  base::StringWriter w(&out);
  bool unclean = false;
  // Name, size and depth keep their defaults here while CleanZip sets them; the output for this
  // document must not depend on that.
  CleanContext ctx;
  ctx.kind = Kind::kOOXML;
  ctx.unclean = &unclean;
  auto r = SanitizeZipDoc(file, w, ctx);
  // Closed only after the cleaner has returned, because it reads from the descriptor throughout
  // the call.
  close(fd);
  ASSERT_TRUE(r) << r.error().message();
  ZipOutcome bytes = CleanZip(zip, Kind::kOOXML);
  ASSERT_TRUE(bytes.result);
  EXPECT_EQ(out, bytes.out);
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
