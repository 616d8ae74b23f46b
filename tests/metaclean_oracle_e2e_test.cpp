// The metadata cleaning driver on real files made by real tools, judged by
// independent tools: exiftool and mat2 must find no location, time-zone or
// region metadata, pictures must keep every pixel, audio every sample and
// video every packet, patched formats their length, PDFs and zips their
// structure. Refusals and pass-through files come out as the user would see
// them, and nothing is ever left behind.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/errors.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using platform::testing::ListDir;
using platform::testing::ReadFile;

struct ToolResult {
  int code = -1;
  std::string out, err;
};

// Runs a program to its end and gives its exit code and output, whatever
// the code.
ToolResult Tool(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  ToolResult r;
  proc::Command cmd;
  cmd.name = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = std::move(env);
  cmd.out = proc::Sink::To([&](std::string_view s) { r.out.append(s); });
  cmd.err = proc::Sink::To([&](std::string_view s) { r.err.append(s); });
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  if (!child) {
    r.err = child.error().message();
    return r;
  }
  base::Error err = (*child)->Wait();
  if (!err) {
    r.code = 0;
  } else if (const auto* e = base::As<base::ExitStatusError>(err)) {
    r.code = e->exit_code();
  }
  return r;
}

const std::string kUnsupported = files::metaclean::ErrUnsupportedFormat().message();
const std::string kCannotClean = files::metaclean::ErrCannotCleanSafely().message();
const std::string kLinkOrSpecial = files::metaclean::ErrLinkOrSpecial().message();

enum class MetaOutcome {
  kCleaned,      // rewritten; the oracle checks below apply
  kIdentical,    // passes byte for byte, unclean false
  kUnsupported,  // refused with ErrUnsupportedFormat's text
  kCannotClean,  // refused with ErrCannotCleanSafely's text
};

enum Check : unsigned {
  kPixels = 1,      // ImageMagick RGBA dumps of input and output are identical
  kAudio = 2,       // decoded audio is identical
  kVideo = 4,       // video packets are identical
  kSameLength = 8,  // output has the input's length (patched in place)
  kPdfCheck = 16,   // qpdf --check passes
  kZipTest = 32,    // python3 -m zipfile -t passes
  kMetadata = 64,   // exiftool and mat2 find nothing the cleaners remove
  kPdfBytes = 128,  // no revision of the PDF keeps the zone-dated or located values
};

// What the sample PDFs hold in their Info dictionary and XMP packet, in
// every revision.
std::vector<std::string> PdfByteViolations(const std::string& bytes) {
  std::vector<std::string> bad;
  for (const char* s : {"+02'00'", "+02:00", "Berlin"}) {
    if (bytes.find(s) != std::string::npos) bad.push_back(s);
  }
  return bad;
}

struct Row {
  const char* file;
  MetaOutcome outcome;
  unsigned checks;
  // exiftool groups allowed in the output ("Track*" matches a prefix) and
  // single tags allowed beyond them ("IFD0:Orientation").
  std::vector<std::string> allowed;
  // Tags forbidden for this format beyond the common location and time-zone
  // names (a regular expression over "Group:Tag").
  const char* forbidden = "";
};

const std::vector<std::string> kBase = {"ExifTool", "System", "File", "Composite"};

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Pictures.
      {"photo.jpg", MetaOutcome::kCleaned, kPixels | kMetadata,
       With({"JFIF", "ICC*", "IFD0:Orientation"}), "File:Comment|IPTC"},
      {"photo.png", MetaOutcome::kCleaned, kPixels | kMetadata, With({"PNG", "ICC*"}),
       "PNG:(Comment|Datecreate|Datemodify)"},
      {"anim.gif", MetaOutcome::kCleaned, kPixels | kMetadata, With({"GIF"}), "File:Comment"},
      {"photo.webp", MetaOutcome::kCleaned, kPixels | kMetadata, With({"RIFF", "ICC*"})},
      {"plain.webp", MetaOutcome::kIdentical, 0, {}},
      {"photo.tif", MetaOutcome::kCleaned, kPixels | kSameLength | kMetadata,
       With({"IFD0", "ExifIFD", "ICC*", "XMP-*"}), "IPTC"},
      {"plain.tif", MetaOutcome::kIdentical, 0, {}},
      {"photo.heic", MetaOutcome::kCleaned, kPixels | kSameLength | kMetadata,
       With({"QuickTime", "Meta", "IFD0", "ExifIFD", "ICC*"})},
      // Video and audio.
      {"clip.mp4", MetaOutcome::kCleaned, kAudio | kVideo | kSameLength | kMetadata,
       With({"QuickTime", "Track*", "ItemList", "UserData", "Keys"})},
      {"clip.mov", MetaOutcome::kCleaned, kAudio | kVideo | kSameLength | kMetadata,
       With({"QuickTime", "Track*", "ItemList", "UserData", "Keys"})},
      {"song.mp3", MetaOutcome::kCleaned, kAudio | kSameLength | kMetadata,
       With({"MPEG", "ID3v2_*", "ID3v1"}), "RecordingTime|Composite:DateTimeOriginal"},
      {"song.flac", MetaOutcome::kCleaned, kAudio | kMetadata, With({"FLAC", "Vorbis"}),
       "Vorbis:Date"},
      {"plain.flac", MetaOutcome::kIdentical, 0, {}},
      {"sound.wav", MetaOutcome::kCleaned, kAudio | kMetadata, With({"RIFF"}),
       "RIFF:(DateCreated|Title|Software)"},
      // Documents.
      {"doc.pdf", MetaOutcome::kCleaned, kPdfCheck | kPdfBytes | kMetadata, With({"PDF", "XMP-*"}),
       "PDF:CreateDate"},
      {"tworev.pdf", MetaOutcome::kCleaned, kPdfCheck | kPdfBytes | kMetadata,
       With({"PDF", "XMP-*"}), "PDF:CreateDate"},
      {"report.docx", MetaOutcome::kCleaned, kZipTest | kMetadata, With({"ZIP", "XML", "XMP-*"}),
       ""},
      {"sheet.xlsx", MetaOutcome::kCleaned, kZipTest | kMetadata, With({"ZIP", "XML", "XMP-*"}),
       ""},
      {"slides.pptx", MetaOutcome::kCleaned, kZipTest | kMetadata, With({"ZIP", "XML", "XMP-*"}),
       ""},
      {"text.odt", MetaOutcome::kCleaned, kZipTest | kMetadata, With({"ZIP", "XML", "XMP-*"}), ""},
      // Files that need no cleaning pass as they are.
      {"notes.txt", MetaOutcome::kIdentical, 0, {}},
      {"plain.zip", MetaOutcome::kIdentical, 0, {}},
      {"tool", MetaOutcome::kIdentical, 0, {}},
      {"x.png", MetaOutcome::kIdentical, 0, {}},
      // Formats that cannot be cleaned.
      {"clip.bin", MetaOutcome::kUnsupported, 0, {}},
      {"notes.png", MetaOutcome::kUnsupported, 0, {}},
      {"mdat.mov", MetaOutcome::kUnsupported, 0, {}},
      {"geo.tif", MetaOutcome::kUnsupported, 0, {}},
      {"encrypted.pdf", MetaOutcome::kUnsupported, 0, {}},
      {"signed.pdf", MetaOutcome::kUnsupported, 0, {}},
      {"bext.wav", MetaOutcome::kUnsupported, 0, {}},
      // Files that would not stay usable.
      {"cut.jpg", MetaOutcome::kCannotClean, 0, {}},
      {"noiend.png", MetaOutcome::kCannotClean, 0, {}},
      {"broken.docx", MetaOutcome::kCannotClean, 0, {}},
  };
  return rows;
}

std::string Sha(const std::string& path) {
  auto r = Tool({"/usr/bin/sha256sum", path});
  return r.out.substr(0, 64);
}

class OracleE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new platform::testing::TempDir("tolv-oracle");
    ASSERT_TRUE(*temp_) << "cannot make a temporary directory";
    root_ = new std::string(temp_->path());
    samples_ = new std::string(*root_ + "/samples");
    auto r = Tool({MAKE_SAMPLES_PATH, *samples_});
    ASSERT_EQ(r.code, 0) << r.err;
    hashes_ = new std::map<std::string, std::string>;
    for (const auto& name : ListDir(*samples_)) (*hashes_)[name] = Sha(*samples_ + "/" + name);
  }
  static void TearDownTestSuite() {
    // The samples are never changed by any run.
    for (const auto& [name, sha] : *hashes_) {
      EXPECT_EQ(Sha(*samples_ + "/" + name), sha) << name << " was changed";
    }
    delete temp_;  // removes the folder
    delete root_;
    delete samples_;
    delete hashes_;
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = *root_ + "/" + info->name();
    fs::create_directories(dir_ + "/tmp");
  }

  std::string Sample(const std::string& name) const { return *samples_ + "/" + name; }

  // Runs metaclean over the files into a new folder; gives its exit code and
  // one JSON value per line. Its temporary folder must be empty afterwards.
  std::pair<int, std::vector<json>> Metaclean(const std::vector<std::string>& flags,
                                              const std::string& out,
                                              const std::vector<std::string>& files) {
    fs::create_directories(out);
    std::vector<std::string> argv = {METACLEAN_PATH};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(out);
    for (const auto& f : files) argv.push_back(Sample(f));
    auto r = Tool(argv, {"TMPDIR=" + dir_ + "/tmp"});
    EXPECT_TRUE(ListDir(dir_ + "/tmp").empty()) << "temporary files left behind";
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    EXPECT_EQ(lines.size(), files.size()) << r.err;
    return {r.code, lines};
  }

  static platform::testing::TempDir* temp_;
  static std::string* root_;
  static std::string* samples_;
  static std::map<std::string, std::string>* hashes_;
  std::string dir_;
};

platform::testing::TempDir* OracleE2E::temp_ = nullptr;
std::string* OracleE2E::root_ = nullptr;
std::string* OracleE2E::samples_ = nullptr;
std::map<std::string, std::string>* OracleE2E::hashes_ = nullptr;

// Location, time-zone and region names no cleaned file may show with a value.
const std::regex kForbiddenCommon(
    "GPS|City|Country|Location|Sub-?location|Province|OffsetTime|TimeZone|Comment|Keywords|"
    "Datecreate|Datemodify",
    std::regex::icase);

// A time with a zone offset, as exiftool and mat2 print them.
const std::regex kOffsetValue(R"(\d\d:\d\d(:\d\d)?(\.\d+)?[+-]\d\d:?\d\d\b)");

bool Blank(const json& v) {
  if (v.is_string()) return v.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos;
  return v.is_null();
}

bool Allowed(const std::vector<std::string>& allowed, const std::string& group,
             const std::string& key) {
  for (const auto& a : allowed) {
    if (a == group || a == key) return true;
    if (a.ends_with('*') && group.starts_with(a.substr(0, a.size() - 1))) return true;
  }
  return false;
}

// What exiftool lists of a file that the row does not allow.
std::vector<std::string> ExifViolations(const Row& row, const std::string& path) {
  std::vector<std::string> bad;
  auto r = Tool({"/usr/bin/exiftool", "-j", "-G1", "-a", "-s", path});
  json doc = json::parse(r.out, nullptr, false);
  if (!doc.is_array() || doc.empty()) return {"exiftool gave no answer: " + r.err};
  std::regex extra(row.forbidden[0] ? row.forbidden : "^$", std::regex::icase);
  for (const auto& [key, value] : doc[0].items()) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    std::string group = key.substr(0, colon);
    if (group == "System" || group == "ExifTool") continue;
    if (!Allowed(row.allowed, group, key)) {
      bad.push_back(key + " (group not kept)");
    } else if (!Blank(value) &&
               (std::regex_search(key, kForbiddenCommon) ||
                (row.forbidden[0] && std::regex_search(key, extra)) ||
                (value.is_string() && std::regex_search(value.get<std::string>(), kOffsetValue)))) {
      bad.push_back(key + "=" + value.dump());
    }
  }
  return bad;
}

// Names mat2 lists that carry location or time-zone metadata.
std::vector<std::string> Mat2Violations(const std::string& path) {
  std::vector<std::string> bad;
  auto r = Tool({"/usr/bin/mat2", "-s", path});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) continue;
    if (std::regex_search(line, kForbiddenCommon) || std::regex_search(line, kOffsetValue)) {
      bad.push_back(line);
    }
  }
  return bad;
}

// What the parts of a zip document still say: property parts with people,
// regions or zone offsets, and pictures with location metadata.
std::vector<std::string> ZipViolations(const std::string& path, const std::string& scratch) {
  std::vector<std::string> bad;
  auto r = Tool({"/usr/bin/python3", "-c",
                 "import os, re, sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "for i, n in enumerate(z.namelist()):\n"
                 "  data = z.read(n)\n"
                 "  if n.endswith('.xml') and re.search(rb'Alice|zh-CN|Shanghai|"
                 "\\d\\d:\\d\\d(:\\d\\d)?[+-]\\d\\d:\\d\\d', data):\n"
                 "    print('part', n)\n"
                 "  if n.endswith('.jpeg'):\n"
                 "    p = os.path.join(sys.argv[2], str(i) + '.jpg')\n"
                 "    open(p, 'wb').write(data)\n"
                 "    print('picture', p)\n",
                 path, scratch});
  if (r.code != 0) return {"cannot read the zip: " + r.err};
  static const Row jpeg = {"inner.jpg", MetaOutcome::kCleaned, kMetadata,
                           With({"JFIF", "ICC*", "IFD0:Orientation"}), "File:Comment|IPTC"};
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("picture ")) {
      for (const auto& v : ExifViolations(jpeg, line.substr(8))) bad.push_back(line + ": " + v);
    } else {
      bad.push_back(line);
    }
  }
  return bad;
}

std::string PixelHash(const std::string& path) {
  auto r = Tool({"/usr/bin/convert-im6.q16", path, "-depth", "8", "rgba:-"});
  if (r.code != 0 || r.out.empty()) return "convert failed: " + r.err;
  return std::to_string(std::hash<std::string>{}(r.out)) + ":" + std::to_string(r.out.size());
}

std::string AudioHash(const std::string& path) {
  auto r = Tool(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"});
  return r.code == 0 ? r.out : "ffmpeg failed: " + r.err;
}

std::string VideoPackets(const std::string& path) {
  auto r = Tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-c",
                 "copy", "-f", "framemd5", "-"});
  return r.code == 0 ? r.out : "ffmpeg failed: " + r.err;
}

std::string MessageFor(MetaOutcome o) {
  return o == MetaOutcome::kUnsupported ? kUnsupported : kCannotClean;
}

TEST_F(OracleE2E, EverySample) {
  std::vector<std::string> files;
  for (const Row& r : Rows()) files.push_back(r.file);
  const std::string out = dir_ + "/out";
  auto [code, lines] = Metaclean({}, out, files);
  ASSERT_EQ(lines.size(), files.size());
  bool any_failed = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const Row& row = Rows()[i];
    SCOPED_TRACE(row.file);
    const json& line = lines[i];
    const std::string in_path = Sample(row.file);
    const std::string out_path = out + "/" + row.file;
    EXPECT_EQ(line["file"], in_path);
    MetaOutcome want = row.outcome;
    if (want == MetaOutcome::kUnsupported || want == MetaOutcome::kCannotClean) {
      any_failed = true;
      EXPECT_EQ(line.value("status", ""), "error") << line;
      EXPECT_EQ(line.value("message", ""), MessageFor(want)) << line;
      EXPECT_FALSE(fs::exists(out_path)) << "a refused file left output";
      continue;
    }
    ASSERT_FALSE(line.contains("status")) << line;
    EXPECT_EQ(line["unclean"], false);
    std::string before = ReadFile(in_path);
    std::string after = ReadFile(out_path);
    EXPECT_EQ(line["size"], after.size());
    if (want == MetaOutcome::kIdentical) {
      EXPECT_TRUE(after == before) << "not byte-identical";
      continue;
    }
    EXPECT_NE(after, before) << "metadata was not removed";
    if (row.checks & kMetadata) {
      auto exif = ExifViolations(row, out_path);
      EXPECT_TRUE(exif.empty()) << ::testing::PrintToString(exif);
      auto mat2 = Mat2Violations(out_path);
      EXPECT_TRUE(mat2.empty()) << ::testing::PrintToString(mat2);
    }
    if (row.checks & kPdfBytes) {
      auto raw = PdfByteViolations(after);
      EXPECT_TRUE(raw.empty()) << ::testing::PrintToString(raw);
    }
    if (row.checks & kZipTest) {
      auto parts = ZipViolations(out_path, dir_);
      EXPECT_TRUE(parts.empty()) << ::testing::PrintToString(parts);
    }
    if (row.checks & kPixels) {
      EXPECT_EQ(PixelHash(out_path), PixelHash(in_path));
    }
    if (row.checks & kAudio) {
      EXPECT_EQ(AudioHash(out_path), AudioHash(in_path));
    }
    if (row.checks & kVideo) {
      EXPECT_EQ(VideoPackets(out_path), VideoPackets(in_path));
    }
    if (row.checks & kSameLength) {
      EXPECT_EQ(after.size(), before.size());
    }
    if (row.checks & kPdfCheck) {
      auto r = Tool({"/usr/bin/qpdf", "--check", out_path});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    if (row.checks & kZipTest) {
      auto r = Tool({"/usr/bin/python3", "-m", "zipfile", "-t", out_path});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
  }
  EXPECT_EQ(code, any_failed ? 1 : 0);
}

// The oracle itself: on the samples as made, before cleaning, the checks
// find what the cleaners must remove (so a cleaner that removes nothing
// cannot pass).
TEST_F(OracleE2E, OracleSeesTheSamplesMetadata) {
  for (const Row& row : Rows()) {
    if (!(row.checks & kMetadata)) continue;
    SCOPED_TRACE(row.file);
    const std::string path = Sample(row.file);
    auto exif = ExifViolations(row, path);
    auto mat2 = Mat2Violations(path);
    size_t found = exif.size() + mat2.size();
    if (row.checks & kZipTest) {
      auto parts = ZipViolations(path, dir_);
      EXPECT_GE(parts.size(), 2u) << "property parts and the picture";
      found += parts.size();
    }
    if (row.checks & kPdfBytes) {
      auto raw = PdfByteViolations(ReadFile(path));
      EXPECT_FALSE(raw.empty());
      found += raw.size();
    }
    EXPECT_GT(found, 0u);
    // exiftool alone finds location or zone data in every sample except zip
    // documents (read through their parts) and a PDF whose metadata lives
    // on in an earlier revision only (read as bytes).
    if (std::string(row.file) != "tworev.pdf" && !(row.checks & kZipTest)) {
      EXPECT_FALSE(exif.empty());
    }
  }
}

// Exact results the cleaners promise for particular samples.
TEST_F(OracleE2E, ExactResults) {
  const std::string out = dir_ + "/out";
  auto [code, lines] = Metaclean({}, out, {"photo.jpg", "report.docx", "text.odt", "song.mp3"});
  auto done = [&](size_t i) { return lines.size() > i && !lines[i].contains("status"); };
  if (done(0)) {
    // The only EXIF left is the orientation-only segment.
    std::string jpeg = ReadFile(out + "/photo.jpg");
    const std::string exif(
        "\xFF\xE1\x00\x22"
        "Exif\x00\x00II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00"
        "\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00",
        36);
    size_t at = jpeg.find(exif);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(jpeg.find("Exif", at + 6), std::string::npos);
  }
  auto entry = [&](const std::string& zip, const std::string& name) {
    auto r = Tool({"/usr/bin/python3", "-c",
                   "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1])"
                   ".read(sys.argv[2]))",
                   zip, name});
    return r.out;
  };
  if (done(1)) {
    EXPECT_EQ(entry(out + "/report.docx", "docProps/core.xml"),
              "<coreProperties xmlns=\"http://schemas.openxmlformats.org/package/2006/metadata/"
              "core-properties\"></coreProperties>");
    auto r = Tool({"/usr/bin/python3", "-c",
                   "import sys, zipfile\n"
                   "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                   "  print(i.filename, i.date_time == (1980, 1, 1, 0, 0, 0), i.extra.hex())\n",
                   out + "/report.docx"});
    std::istringstream in(r.out);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      EXPECT_TRUE(line.ends_with(" True 555405000100a6ce12")) << line;
    }
    EXPECT_GT(n, 0);
  }
  if (done(2)) {
    EXPECT_EQ(entry(out + "/text.odt", "meta.xml"),
              "<document-meta xmlns=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"><meta "
              "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"></meta></document-meta>");
  }
  if (done(3)) {
    std::string mp3 = ReadFile(out + "/song.mp3");
    EXPECT_EQ(mp3.find("2024-05-01T10:00:00+08:00"), std::string::npos);
    EXPECT_EQ(mp3.find("TDRC"), std::string::npos);
  }
  for (const Row& r : Rows()) {
    for (size_t i = 0; i < 4; ++i) {
      const char* names[] = {"photo.jpg", "report.docx", "text.odt", "song.mp3"};
      if (std::string(r.file) == names[i]) {
        EXPECT_TRUE(done(i)) << names[i];
      }
    }
  }
  (void)code;
}

// With unclean passing allowed, every refused file passes byte for byte,
// marked unclean.
// Movies are patched in place: the user-data location box turns into a
// "free" box of the same size at the same offset with a zero payload, the
// keyed location item is blanked, and every other byte stays.
TEST_F(OracleE2E, MoviesArePatchedInPlace) {
  const std::string out = dir_ + "/out";
  auto [code, lines] = Metaclean({}, out, {"clip.mp4", "clip.mov"});
  ASSERT_EQ(code, 0);
  for (const char* name : {"clip.mp4", "clip.mov"}) {
    SCOPED_TRACE(name);
    const std::string in = ReadFile(Sample(name));
    const std::string cleaned = ReadFile(out + "/" + name);
    ASSERT_EQ(cleaned.size(), in.size());
    const size_t xyz = in.find("\xA9xyz");
    ASSERT_NE(xyz, std::string::npos);
    const size_t box = xyz - 4;
    auto be32 = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(in[at])) << 24 |
             static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(in[at + 2])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(in[at + 3]));
    };
    const uint32_t size = be32(box);
    ASSERT_GT(size, 8u);
    EXPECT_EQ(cleaned.substr(box, 4), in.substr(box, 4));
    EXPECT_EQ(cleaned.substr(xyz, 4), "free");
    EXPECT_EQ(cleaned.substr(box + 8, size - 8), std::string(size - 8, '\0'));
    // The coordinates stood in the box and in item lists; none are left.
    EXPECT_NE(in.find("+31.2304+121.4737"), in.rfind("+31.2304+121.4737"));
    EXPECT_EQ(cleaned.find("+31.2304+121.4737"), std::string::npos);
    const size_t keys = in.find("com.apple.quicktime.location.ISO6709");
    ASSERT_NE(keys, std::string::npos);
    EXPECT_EQ(cleaned.substr(keys - 8, 44), in.substr(keys - 8, 44));
    // Every changed byte belongs to a box that became "free" with a zero
    // payload (the box above, or a location item of an item list).
    size_t changed = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == cleaned[i]) continue;
      ++changed;
      const size_t type = cleaned.rfind("free", i);
      ASSERT_NE(type, std::string::npos) << "byte " << i << " changed";
      const size_t start = type - 4;
      const size_t end = start + be32(start);
      ASSERT_LT(i, end) << "byte " << i << " changed outside a blanked box";
      EXPECT_EQ(cleaned.substr(type + 4, end - type - 4), std::string(end - type - 4, '\0'));
    }
    EXPECT_GT(changed, 0u);
  }
}

TEST_F(OracleE2E, AllowUncleanPassesRefusedFiles) {
  std::vector<std::string> files;
  for (const Row& r : Rows()) {
    if (r.outcome == MetaOutcome::kUnsupported || r.outcome == MetaOutcome::kCannotClean) {
      files.push_back(r.file);
    }
  }
  const std::string out = dir_ + "/out";
  auto [code, lines] = Metaclean({"--allow-unclean"}, out, files);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(lines.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(lines[i].value("unclean", false), true) << lines[i];
    EXPECT_TRUE(ReadFile(out + "/" + files[i]) == ReadFile(Sample(files[i])));
  }
}

// The in-memory path gives the same bytes as the streamed one, refusals
// included.
TEST_F(OracleE2E, BytesEqualStreamed) {
  std::vector<std::string> files;
  for (const Row& r : Rows()) files.push_back(r.file);
  auto [code_s, streamed] = Metaclean({}, dir_ + "/streamed", files);
  auto [code_b, bytes] = Metaclean({"--bytes"}, dir_ + "/bytes", files);
  EXPECT_EQ(code_s, code_b);
  ASSERT_EQ(streamed.size(), bytes.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    json a = streamed[i], b = bytes[i];
    EXPECT_EQ(a, b);
    if (!a.contains("status")) {
      EXPECT_TRUE(ReadFile(dir_ + "/streamed/" + files[i]) ==
                  ReadFile(dir_ + "/bytes/" + files[i]));
    }
  }
}

// A file is never written over, and a file that is not regular is refused.
TEST_F(OracleE2E, NeverReplacesAndRefusesLinks) {
  const std::string out = dir_ + "/out";
  fs::create_directories(out);
  std::ofstream(out + "/notes.txt") << "keep me";
  fs::create_symlink(Sample("notes.txt"), dir_ + "/link.txt");
  auto r = Tool({METACLEAN_PATH, out, Sample("notes.txt"), dir_ + "/link.txt"},
                {"TMPDIR=" + dir_ + "/tmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ReadFile(out + "/notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(out + "/link.txt"));
  EXPECT_EQ(ListDir(out).size(), 1u);
  EXPECT_TRUE(ListDir(dir_ + "/tmp").empty());
  EXPECT_EQ(Tool({METACLEAN_PATH, out}).code, 2);
  EXPECT_EQ(Tool({METACLEAN_PATH, "--archive", "--bytes", out, Sample("notes.txt")}).code, 2);
  EXPECT_EQ(Tool({METACLEAN_PATH, "--bogus", out, Sample("notes.txt")}).code, 2);
}

// A tar archive: every header reduced to name, permissions, type and size;
// the picture inside cleaned; links refused.
TEST_F(OracleE2E, Archives) {
  const std::string out = dir_ + "/out";
  auto [code, lines] = Metaclean({"--archive"}, out, {"bundle.tar", "links.tar"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines[1].value("message", ""), kLinkOrSpecial);
  EXPECT_FALSE(fs::exists(out + "/links.tar"));
  ASSERT_FALSE(lines[0].contains("status")) << lines[0];
  auto r = Tool({"/usr/bin/python3", "-c",
                 "import json, sys, tarfile\n"
                 "t = tarfile.open(sys.argv[1])\n"
                 "for m in t.getmembers():\n"
                 "  print(json.dumps({'name': m.name, 'mode': m.mode, 'mtime': m.mtime,\n"
                 "    'uid': m.uid, 'gid': m.gid, 'uname': m.uname, 'gname': m.gname,\n"
                 "    'type': m.type.decode(), 'pax': sorted(m.pax_headers)}))\n"
                 "  if m.name.endswith('.jpg'):\n"
                 "    open(sys.argv[2], 'wb').write(t.extractfile(m).read())\n",
                 out + "/bundle.tar", dir_ + "/inner.jpg"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream in(r.out);
  int n = 0, pax = 0;
  for (std::string line; std::getline(in, line); ++n) {
    json m = json::parse(line);
    SCOPED_TRACE(line);
    EXPECT_EQ(m["mtime"], 0);
    EXPECT_EQ(m["uid"], 0);
    EXPECT_EQ(m["gid"], 0);
    EXPECT_EQ(m["uname"], "");
    EXPECT_EQ(m["gname"], "");
    EXPECT_EQ(m["mode"].get<int>() & ~0777, 0);
    if (m["name"].get<std::string>().size() == 120) {
      EXPECT_EQ(m["pax"], json::array({"path"}));
      ++pax;
    } else {
      EXPECT_EQ(m["pax"], json::array());
    }
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(pax, 1);
  auto exif = ExifViolations(Rows()[0], dir_ + "/inner.jpg");
  EXPECT_TRUE(exif.empty()) << ::testing::PrintToString(exif);
}

}  // namespace
}  // namespace tolv
