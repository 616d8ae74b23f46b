/*
 * Builds small PDFs as strings, cleans them in this process and reads the result back with qpdf to
 * see which entries, streams and revisions survive. A second group leaves the PDF code out: it
 * calls SanitizePDF with a shell script as the worker and checks the contract between the two
 * processes, meaning files for input and output, exit codes, the time limit and where the program
 * is looked up. The documents share one layout, with the catalog, page tree and page as objects 1
 * to 3 and the object under test usually as object 4. The worker setting is shared by the whole
 * process, so the fixture for the second group sets it again after each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/pdf.h"

namespace tolv::files::metaclean::detail {
namespace {

using namespace std::chrono_literals;

// A small PDF writer: object i + 1 holds bodies[i]; object 1 is the catalog.
std::string MakePDF(const std::vector<std::string>& bodies, const std::string& trailer_extra) {
  // The second line is a PDF comment of four bytes above 127, the usual sign to other tools that
  // the file is binary.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number. It
    // has to be exact: the cleaner reads with qpdf's recovery turned off, and a wrong table would
    // end in a refusal instead of a repair.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Entry 0 is the head of the free list and stands for no object, so the table has one entry more
  // than there are bodies: three bodies give "0 4".
  pdf += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes: ten digits of offset, a space, five digits of
    // generation, a space, the letter n, and a two-byte line end, here a space and a newline.
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The length is counted from the data, and the newline before endstream is not part of it. A test
// that needs a length that disagrees with its data writes the dictionary by hand.
std::string Stream(const std::string& dict, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data +
         "\nendstream";
}

// These three refer to each other by object number, so they must be the first bodies given to
// MakePDF, in this order. The next body becomes object 4.
const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";

// A one-page document with this information dictionary (object 4).
std::string WithInfo(const std::string& info) {
  return MakePDF({kCatalog, kPages, kPage, info}, "/Info 4 0 R");
}

// The same document updated incrementally: the update replaces object 4.
std::string Update(const std::string& base, const std::string& info) {
  // The last startxref is the current one, and 10 is the length of that word with its newline. The
  // digits up to the next newline are the offset of the old table, which becomes /Prev.
  size_t at = base.rfind("startxref\n");
  std::string prev = base.substr(at + 10, base.find('\n', at + 10) - at - 10);
  std::string pdf = base;
  // The base is kept byte for byte, so the new object starts at its old length and the offsets in
  // the first table still hold.
  size_t off = pdf.size();
  pdf += "4 0 obj\n" + info + "\nendobj\n";
  size_t xref = pdf.size();
  char line[32];
  snprintf(line, sizeof line, "%010zu 00000 n \n", off);
  // The table lists one entry starting at object 4; objects 1 to 3 are found by way of /Prev. No
  // object number is added, so /Size stays 5.
  pdf += std::string("xref\n4 1\n") + line + "trailer\n<< /Size 5 /Root 1 0 R /Info 4 0 R /Prev " +
         prev + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A result of true means a cleaned document was written to out, false means there was nothing to
// change and out stays empty, and an error means the document was refused.
struct Outcome {
  base::Result<bool> result;
  std::string out;
};

Outcome CleanInProcess(const std::string& pdf) {
  Outcome o{false, {}};
  base::BytesSource in(pdf);
  base::StringWriter w(&o.out);
  bool unclean = false;
  CleanContext ctx;
  ctx.kind = Kind::kPDF;
  ctx.size = static_cast<int64_t>(pdf.size());
  // The context only points at the flag, so the flag has to live until the call below has
  // returned. Its value is not checked here.
  ctx.unclean = &unclean;
  o.result = CleanPDFInProcess(in, w, ctx);
  return o;
}

// Key names come back with their leading slash. A missing dictionary and an empty one both give an
// empty set, so this alone cannot tell them apart.
std::set<std::string> InfoKeys(const std::string& pdf, bool* has_prev = nullptr) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("out", pdf.data(), pdf.size());
  if (has_prev) *has_prev = q.getTrailer().hasKey("/Prev");
  QPDFObjectHandle info = q.getTrailer().getKey("/Info");
  return info.isDictionary() ? info.getKeys() : std::set<std::string>{};
}

// qpdf's own consistency check of a written document, when the tool is here.
void ExpectQpdfCheckPasses(const std::string& pdf) {
  auto out = testing::RunToolOn("qpdf", {"--check"}, pdf);
  if (out) {
    EXPECT_TRUE(*out) << (*out ? "" : out->error().message());
  }
}

TEST(CleanPDF, InformationDictionaryLosesRegionalEntries) {
  struct Case {
    std::string info;
    bool changed;
    std::set<std::string> keys;  // after cleaning
  };
  // The rows come in near pairs that mark the border. A date with an offset such as +02'00' goes,
  // while one in UTC or without a zone stays; en-US goes, while plain en stays. Place entries go
  // whatever the type of their value, as the numeric latitude shows, and a key the cleaner does
  // not know, such as /SourceModified, stays even with an offset.
  std::vector<Case> cases = {
      {"<< /CreationDate (D:20240501100000+02'00') /ModDate (D:20240501100000Z) >>",
       true,
       {"/ModDate"}},
      {"<< /ModDate (D:20240501100000Z) /Title (Trip) >>", false, {"/ModDate", "/Title"}},
      {"<< /CreationDate (D:20240501100000) >>", false, {"/CreationDate"}},
      {"<< /Language (en-US) /Lang (en) /Title (x) >>", true, {"/Lang", "/Title"}},
      {"<< /language <656E2D4742> >>", true, {}},
      {"<< /Language (en) >>", false, {"/Language"}},
      {"<< /GPSLatitude 52 /City (Berlin) /Author (A) >>", true, {"/Author"}},
      // A UTF-16 text string is compared as text.
      {"<< /ModDate "
       "<FEFF0044003A00320030003200340030003500300031003100300030003000300030002D003000380027003000"
       "300027> >>",
       true,
       {}},
      {"<< /SourceModified (D:20240501100000-05'00') >>", false, {"/SourceModified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    std::string pdf = WithInfo(c.info);
    Outcome o = CleanInProcess(pdf);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_EQ(*o.result, c.changed);
    // An unchanged document is reported without being written, so the expected keys are looked up
    // in the input instead of the output.
    if (!c.changed) {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(InfoKeys(pdf), c.keys);
      continue;
    }
    EXPECT_EQ(InfoKeys(o.out), c.keys);
    ExpectQpdfCheckPasses(o.out);
    // A second pass finds nothing left.
    Outcome again = CleanInProcess(o.out);
    ASSERT_TRUE(again.result);
    EXPECT_FALSE(*again.result);
  }
}

TEST(CleanPDF, DocumentWithoutMetadataPassesUnchanged) {
  Outcome o = CleanInProcess(MakePDF({kCatalog, kPages, kPage}, ""));
  ASSERT_TRUE(o.result) << o.result.error().message();
  // With no earlier revision, no metadata stream and no information dictionary, nothing counts as
  // a change, and no empty /Info is added either.
  EXPECT_FALSE(*o.result);
  EXPECT_EQ(o.out, "");
}

TEST(CleanPDF, EarlierRevisionsAreDroppedByWritingAnew) {
  // The update already removed the zoned date; the first revision holds it.
  std::string pdf =
      Update(WithInfo("<< /CreationDate (D:20240501100000+02'00') >>"), "<< /Producer (x) >>");
  // Makes sure the old date really is in the input bytes; without this, not finding it in the
  // output would prove nothing.
  ASSERT_NE(pdf.find("+02'00'"), std::string::npos);
  Outcome o = CleanInProcess(pdf);
  ASSERT_TRUE(o.result) << o.result.error().message();
  // The current dictionary holds only /Producer, which is kept, so the change comes from the
  // trailer's /Prev alone.
  EXPECT_TRUE(*o.result);
  EXPECT_EQ(o.out.find("+02'00'"), std::string::npos);
  // Starts as true so that the check below passes only if InfoKeys has looked at the trailer and
  // found no /Prev.
  bool prev = true;
  EXPECT_EQ(InfoKeys(o.out, &prev), std::set<std::string>{"/Producer"});
  EXPECT_FALSE(prev);
  ExpectQpdfCheckPasses(o.out);
  Outcome again = CleanInProcess(o.out);
  ASSERT_TRUE(again.result);
  EXPECT_FALSE(*again.result);
}

std::string Encrypted() {
  std::string plain = WithInfo("<< /Title (t) >>");
  QPDF q;
  q.processMemoryFile("plain", plain.data(), plain.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  // The user password is empty, so qpdf can open the document without being given one. The cleaner
  // thus gets as far as its own encryption check and does not stop at "unreadable document".
  w.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

TEST(CleanPDF, RefusesWhatItCannotCleanSafely) {
  std::string good = WithInfo("<< /Title (t) >>");
  struct Case {
    std::string what;
    std::string pdf;
    std::string reason;
  };
  // Object 4 is not referred to by the page in these rows, yet it still counts, because the
  // cleaner walks every object in the document. Two rows claim 64 MiB plus one byte (67108865).
  // The one with three bytes of data makes qpdf warn while reading and ends as damaged; the one
  // that really holds that much reaches the length limit.
  std::vector<Case> cases = {
      {"encrypted", Encrypted(), "encrypted document"},
      {"signature flags",
       MakePDF({"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] /SigFlags 3 >> >>", kPages,
                kPage},
               ""),
       "signed document"},
      {"signature dictionary",
       MakePDF({kCatalog, kPages, kPage, "<< /Type /Sig /Filter /Adobe.PPKLite >>"}, ""),
       "signed document"},
      {"byte range inside a field",
       MakePDF({kCatalog, kPages, kPage, "<< /FT /Sig /V << /ByteRange [0 1 2 3] >> >>"}, ""),
       "signed document"},
      {"stream length past its data",
       MakePDF({kCatalog, kPages, kPage, "<< /Length 67108865 >>\nstream\nabc\nendstream"}, ""),
       "damaged document"},
      {"stream over 64 MiB",
       MakePDF({kCatalog, kPages, kPage, Stream("", std::string((64 << 20) + 1, 'a'))}, ""),
       "stream length missing or over its limit"},
      {"metadata stream in a filter that cannot be decoded",
       MakePDF({kCatalog, kPages, kPage,
                Stream("/Type /Metadata /Subtype /XML /Filter /JBIG2Decode", "xx")},
               ""),
       "metadata stream cannot be decoded"},
      {"not a PDF", "%PDF-1.4\nnothing here\n", "unreadable document"},
      {"cut before its cross-reference table", good.substr(0, good.find("xref")),
       "unreadable document"},
      {"information dictionary that is not one",
       MakePDF({kCatalog, kPages, kPage, "42"}, "/Info 4 0 R"),
       "information dictionary is not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = CleanInProcess(c.pdf);
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(base::Is(o.result.error(), ErrUnsupportedFormat())) << o.result.error().message();
    // The whole message is compared, so a document refused for some other reason than the one its
    // row is about fails the test.
    EXPECT_EQ(o.result.error().message(), "pdf: " + c.reason);
  }
}

// A small JPEG with a comment segment naming a place, which the JPEG cleaner
// drops.
std::string JpegWithComment() {
  auto seg = [](int marker, const std::string& body) {
    std::string s = "\xFF";
    s += static_cast<char>(marker);
    // The length field counts its own two bytes but not the marker. The 15-character comment text
    // gives 17, stored high byte first as 00 11.
    size_t n = body.size() + 2;
    s += static_cast<char>(n >> 8);
    s += static_cast<char>(n & 0xFF);
    return s + body;
  };
  using std::string_literals::operator""s;
  // The s suffix matters: these literals contain zero bytes, and a plain C string would end at the
  // first one. In the scan data, FF followed by 00 stands for a data byte and not for a marker.
  return "\xFF\xD8"s + seg(0xFE, "taken in Berlin") +
         seg(0xC0, "\x08\x00\x10\x00\x10\x01\x01\x11\x00"s) +
         seg(0xDA, "\x01\x01\x00\x00\x3F\x00"s) + "\x12\x34\xFF\x00\x56"s + "\xFF\xD9"s;
}

// Holds both kinds of content side by side: a creation date with an offset and a city, which must
// go, and a modification date in UTC, which must stay.
const std::string kXMP =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
    "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
    "xmp:CreateDate=\"2024-05-01T10:00:00+02:00\" xmp:ModifyDate=\"2024-05-01T08:00:00Z\">"
    "<photoshop:City>Berlin</photoshop:City></rdf:Description></rdf:RDF></x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

std::string Zlib(const std::string& data) {
  // compressBound gives the worst case, and compress2 then sets n to the size really used. Without
  // the resize, the stream would carry zero bytes after its compressed data.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
            Z_OK);
  out.resize(n);
  return out;
}

// The decoded data of the first stream whose dictionary has this key and
// name value, and its /Filter as written.
std::string StreamData(const std::string& pdf, const char* key, const char* value,
                       std::string* filter, bool raw = false) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("out", pdf.data(), pdf.size());
  for (QPDFObjectHandle obj : q.getAllObjects()) {
    if (!obj.isStream() || !obj.getDict().getKey(key).isNameAndEquals(value)) continue;
    *filter = obj.getDict().getKey("/Filter").unparse();
    // The raw form is the data as stored, still in its filter, which is what a comparison of JPEG
    // bytes needs.
    auto buf = raw ? obj.getRawStreamData() : obj.getStreamData();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  }
  // ASSERT macros return without a value and cannot be used in a function that returns a string,
  // so the failure is recorded and the caller goes on with empty data.
  ADD_FAILURE() << "no stream with " << key << " " << value;
  return "";
}

TEST(CleanPDF, MetadataStreamsAreScrubbedInPlaceAndEncodedAgain) {
  // qpdf's writer stores metadata streams uncompressed whatever their
  // filter was; what counts is the packet they decode to.
  struct Case {
    std::string dict;
    std::string data;
  };
  // The same packet is stored plain, with the filter as a name and with the filter as an array of
  // one. The cleaner treats the last two alike.
  std::vector<Case> cases = {
      {"/Type /Metadata /Subtype /XML", kXMP},
      {"/Type /Metadata /Subtype /XML /Filter /FlateDecode", Zlib(kXMP)},
      {"/Type /Metadata /Subtype /XML /Filter [/FlateDecode]", Zlib(kXMP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    // The writer keeps only what the document refers to.
    std::string pdf = MakePDF({"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>", kPages, kPage,
                               Stream(c.dict, c.data)},
                              "");
    Outcome o = CleanInProcess(pdf);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_TRUE(*o.result);
    std::string filter;
    std::string xmp = StreamData(o.out, "/Type", "/Metadata", &filter);
    // Regional content is blanked and not cut out, so the packet keeps its length.
    EXPECT_EQ(xmp.size(), kXMP.size());
    EXPECT_EQ(xmp.find("Berlin"), std::string::npos);
    EXPECT_EQ(xmp.find("+02:00"), std::string::npos);
    EXPECT_NE(xmp.find("xmp:ModifyDate=\"2024-05-01T08:00:00Z\""), std::string::npos);
    // Searches the whole file and not just the stream, so a leftover copy in another object would
    // show up as well.
    EXPECT_EQ(o.out.find("Berlin"), std::string::npos);
    // Changed metadata names an (empty) information dictionary.
    EXPECT_EQ(InfoKeys(o.out), std::set<std::string>{});
    ExpectQpdfCheckPasses(o.out);
  }
}

TEST(CleanPDF, MetadataNotInUTF8IsRefused) {
  // Big-endian UTF-16: a byte order mark, then a zero byte before each ASCII character, so "<"
  // becomes 00 3C.
  std::string utf16 = "\xFE\xFF";
  for (char ch : std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>")) {
    utf16 += '\0';
    utf16 += ch;
  }
  Outcome o = CleanInProcess(
      MakePDF({kCatalog, kPages, kPage, Stream("/Type /Metadata /Subtype /XML", utf16)}, ""));
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(base::Is(o.result.error(), ErrUnsupportedFormat())) << o.result.error().message();
}

TEST(CleanPDF, JpegPicturesAreCleanedAndKeepTheirFilter) {
  std::string jpeg = JpegWithComment();
  std::string image = Stream(
      "/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Filter /DCTDecode",
      jpeg);
  // Takes the place of kPage in order to name the image in its resources. Without that reference,
  // qpdf would leave object 4 out of the written document and there would be no picture to
  // compare.
  std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 16 16] /Resources << /XObject << /Im1 4 0 R >> "
      ">> >>";
  Outcome o = CleanInProcess(MakePDF({kCatalog, kPages, page, image}, ""));
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_TRUE(*o.result);
  std::string filter;
  std::string raw = StreamData(o.out, "/Subtype", "/Image", &filter, true);
  EXPECT_EQ(filter, "/DCTDecode");
  // The stream holds exactly what the JPEG cleaner makes of the picture.
  base::BytesSource in(jpeg);
  std::string want;
  base::StringWriter w(&want);
  bool unclean = false;
  CleanContext ctx;
  ctx.unclean = &unclean;
  auto changed = SanitizeJPEG(in, w, ctx);
  // The cleaner must have changed the picture; otherwise the comparison below would also hold for
  // one that was merely copied.
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(raw, want);
  EXPECT_EQ(o.out.find("Berlin"), std::string::npos);
}

// Claims a size past the limit; reading it at all is a failure of the test.
class HugeSource final : public base::Source {
 public:
  // This error is not ErrUnsupportedFormat, so a cleaner that reads before it checks the size
  // fails the test.
  base::Result<size_t> Read(char*, size_t) override { return base::Fail("read"); }
  base::Result<size_t> ReadAt(char*, size_t, int64_t) override { return base::Fail("read"); }
  base::Error Seek(int64_t) override { return {}; }
  int64_t Position() const override { return 0; }
  // 268435457 bytes, one more than 256 MiB and so the smallest size that is refused.
  base::Result<int64_t> Size() override { return (int64_t{256} << 20) + 1; }
};

TEST(CleanPDF, DocumentOver256MiBIsRefusedUnread) {
  std::string out;
  base::StringWriter w(&out);
  bool unclean = false;
  CleanContext ctx;
  ctx.unclean = &unclean;
  // Both entry points have the same signature and apply the limit themselves. SanitizePDF does so
  // before it looks up a worker, so no process is started here.
  for (auto clean : {CleanPDFInProcess, SanitizePDF}) {
    HugeSource in;
    auto r = clean(in, w, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat())) << r.error().message();
  }
}

// Runs SanitizePDF with a shell script standing in for the worker.
class FakeWorker : public ::testing::Test {
 protected:
  void Use(const std::string& script, std::chrono::nanoseconds limit = 30s) {
    PDFWorker w;
    // A path with a slash is run as it stands; a bare name would be looked for beside the test's
    // own executable.
    w.program = "/bin/sh";
    w.args = {"-c", script};
    w.limit = limit;
    old_ = SetPDFWorker(w);
  }
  void TearDown() override { SetPDFWorker(old_); }
  // The initial value serves tests that set a worker without calling Use: TearDown then puts the
  // default one in place.
  PDFWorker old_ = DefaultPDFWorker();
};

struct FileSink {
  FileSink() : fd(memfd_create("pdf-out", MFD_CLOEXEC)) {}
  ~FileSink() { close(fd); }
  std::string Contents() const {
    // Seeking to the end gives the size; pread then reads from offset 0 wherever the file position
    // is.
    std::string s(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
  }
  int fd;
};

base::Result<bool> RunSanitize(const std::string& input, base::Writer& out) {
  base::BytesSource in(input);
  bool unclean = false;
  CleanContext ctx;
  ctx.kind = Kind::kPDF;
  ctx.unclean = &unclean;
  return SanitizePDF(in, out, ctx);
}

TEST_F(FakeWorker, InputAndOutputAreFilesAndTheExitCodeTellsTheOutcome) {
  // A worker that copies its input, after seeking back, reports a change.
  Use("head -c 3 >/dev/null; python3 -c 'import os,sys; os.lseek(0,0,0); "
      "sys.stdout.buffer.write(os.read(0,1<<20))'; exit 20");
  FileSink file;
  // This writer has a descriptor, so the worker writes straight into the test's file.
  base::FdWriter to_file(file.fd);
  auto r = RunSanitize("%PDF-1.4 body", to_file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(file.Contents(), "%PDF-1.4 body");

  std::string bytes;
  // A string has no descriptor, so the worker's output goes to a memory file first and is copied
  // over once the exit code has reported a change.
  base::StringWriter to_bytes(&bytes);
  r = RunSanitize("%PDF-1.7 other", to_bytes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(bytes, "%PDF-1.7 other");
}

TEST_F(FakeWorker, UnchangedOrRefusedLeavesNoOutput) {
  struct Case {
    std::string script;
    bool refused;
    std::string reason;
  };
  // Each script prints something first, so there is output to take back. Code 21 means unchanged,
  // and 22 means refused with the reason on standard error. Codes 0 and 1 are outside the
  // agreement: even a normal exit counts as a refusal, with the status as its reason.
  std::vector<Case> cases = {
      {"echo partial; exit 21", false, ""},
      {"echo partial; echo 'pdf: signed document' >&2; exit 22", true, "pdf: signed document"},
      {"echo partial; exit 0", true, "exit status 0"},
      {"echo partial; exit 1", true, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Use(c.script);
    FileSink file;
    // Leaves the file position at 4, where the worker's output begins. Taking the output back must
    // cut the file to that point and not to zero.
    ASSERT_EQ(write(file.fd, "kept", 4), 4);
    base::FdWriter out(file.fd);
    auto r = RunSanitize("%PDF-1.4", out);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat()));
      EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
    // What the worker wrote is gone; what stood before stays.
    EXPECT_EQ(file.Contents(), "kept");
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 4);
  }
}

TEST_F(FakeWorker, SleepingPastTheLimitOrAbortingIsRefusedAndLeavesNothing) {
  // mkstemp overwrites the X characters with the name it picks, so this has to be a writable
  // array.
  char pidfile[] = "/tmp/tolv-pdf-worker-pid-XXXXXX";
  int pfd = mkstemp(pidfile);
  ASSERT_GE(pfd, 0);
  close(pfd);
  struct Case {
    std::string what;
    std::string script;
    std::chrono::nanoseconds limit;
  };
  // The shell records its own process number, and exec then lets sleep take over that same
  // process, so the number in the file is that of the process that gets killed. The second script
  // ends by a signal well inside its limit, which matches none of the agreed codes.
  std::vector<Case> cases = {
      {"sleeps", "echo $$ >" + std::string(pidfile) + "; echo partial; exec sleep 30", 300ms},
      {"aborts", "echo $$ >" + std::string(pidfile) + "; echo partial; kill -ABRT $$", 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.script, c.limit);
    FileSink file;
    base::FdWriter out(file.fd);
    auto start = std::chrono::steady_clock::now();
    auto r = RunSanitize("%PDF-1.4", out);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat())) << r.error().message();
    // Far below the 30 seconds of the sleep, so returning this soon shows that the limit ended the
    // wait, with ample room for a slow machine.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(file.Contents(), "");
    std::ifstream pf(pidfile);
    int pid = 0;
    pf >> pid;
    // Shows that the script got as far as writing its number. It also guards the check below,
    // since kill with 0 would address the test's own process group.
    ASSERT_GT(pid, 0);
    // The worker is gone (and reaped), not left running.
    EXPECT_NE(kill(pid, 0), 0);
  }
  unlink(pidfile);
}

// A bare worker name is the program of that name beside this program's
// executable, never one found on PATH.
TEST_F(FakeWorker, BareNameRunsTheProgramBesideThisOneOnly) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  // The process number in the name keeps test runs going on at the same time from colliding over
  // one link.
  const std::string name = "tolv-pdf-test-worker-" + std::to_string(getpid());
  const std::string beside = platform::DirOf(*self) + "/" + name;
  ASSERT_EQ(symlink("/bin/sh", beside.c_str()), 0) << beside;
  struct Case {
    std::string program;
    bool runs;
  };
  // The link makes the first name exist beside the test's executable. A program called sh can be
  // found on PATH but is not expected in that folder, so starting it must fail.
  const std::vector<Case> cases = {{name, true}, {"sh", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    PDFWorker w;
    w.program = c.program;
    // Code 21 makes a started worker report "unchanged", which the result shows as false and not
    // as an error.
    w.args = {"-c", "echo partial; exit 21"};
    (void)SetPDFWorker(w);
    FileSink file;
    base::FdWriter out(file.fd);
    auto r = RunSanitize("%PDF-1.4", out);
    if (c.runs) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("worker did not start"), std::string::npos)
          << r.error().message();
    }
    // Holds in both cases for different reasons: the first worker's output is cut back to the
    // start, and the second one never ran.
    EXPECT_EQ(file.Contents(), "");
  }
  unlink(beside.c_str());
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
