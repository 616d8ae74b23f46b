#include "internal/files/metaclean/metaclean.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/core_test_util.h"

namespace tolv::files::metaclean {
namespace {

using detail::CleanContext;
using detail::Kind;
using testing::CoreTest;
using testing::PieceReader;
using testing::ReadAll;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kJPEG = B({0xFF, 0xD8, 0xFF, 0xE0}) + "jpeg body";
const std::string kText = "just some text\n";

// ---- Detection ------------------------------------------------------------------

TEST(ExtensionTest, Cases) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.JPEG", ".jpeg"},        {"photo.tar.gz", ".gz"}, {"dir.d/file", ""},
      {"dir.d/file.Png", ".png"}, {"noext", ""},           {"a.b\\c", ".b\\c"},
      {".hidden", ".hidden"},     {"trailing.", "."},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Extension(c.name), c.want) << c.name;
}

TEST(DetectFormatTest, Table) {
  const std::string ftyp = B({0, 0, 0, 0x18}) + "ftypisom";
  const std::string mdat = B({0, 0, 0, 0x18}) + "mdat" + std::string(16, 0);
  const std::string id3 = "ID3" + B({4, 0, 0, 0, 0, 0x10, 0x7F}) + "rest";
  struct Case {
    const char* what;
    std::string name, head;
    Kind want;
  } cases[] = {
      {"empty head whatever the name", "x.png", "", Kind::kUnknown},
      {"empty head, blocked name", "x.mkv", "", Kind::kUnknown},
      {"jpeg named png", "a.PNG", kJPEG, Kind::kJPEG},
      {"png named jpg", "a.jpg", B({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}), Kind::kPNG},
      {"png signature cut short", "a.bin", B({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}),
       Kind::kUnknown},
      {"gif87a", "g", "GIF87a....", Kind::kGIF},
      {"gif89a", "g", "GIF89a", Kind::kGIF},
      {"webp", "w", "RIFF" + B({1, 0, 0, 0}) + "WEBPVP8 ", Kind::kWebP},
      {"wav", "w", "RIFF" + B({1, 0, 0, 0}) + "WAVEfmt ", Kind::kWAV},
      {"riff of 11 bytes", "w.wav", "RIFF" + B({1, 0, 0, 0}) + "WAV", Kind::kBlocked},
      {"avi", "movie", "RIFF" + B({1, 0, 0, 0}) + "AVI LIST", Kind::kBlocked},
      {"cd-xa", "track", "RIFF" + B({1, 0, 0, 0}) + "CDXAfmt ", Kind::kBlocked},
      {"aiff", "sound", "FORM" + B({1, 0, 0, 0}) + "AIFFCOMM", Kind::kBlocked},
      {"aifc", "sound", "FORM" + B({1, 0, 0, 0}) + "AIFCCOMM", Kind::kBlocked},
      {"pdf", "doc", "%PDF-1.7\n", Kind::kPDF},
      {"pdf after white space", "doc", " \r\n\t%PDF-1.4", Kind::kPDF},
      {"pdf marker alone", "doc", "%PDF-", Kind::kPDF},
      {"pdf marker cut", "doc", "  %PDF", Kind::kUnknown},
      {"tiff le", "t", B({'I', 'I', 0x2A, 0}), Kind::kTIFF},
      {"tiff be", "t", B({'M', 'M', 0, 0x2A}), Kind::kTIFF},
      {"bigtiff le", "t", B({'I', 'I', 0x2B, 0}), Kind::kBlocked},
      {"bigtiff be", "t", B({'M', 'M', 0, 0x2B}), Kind::kBlocked},
      {"flac", "f", "fLaC" + B({0}), Kind::kFLAC},
      {"id3v2.4", "a", id3, Kind::kMP3},
      {"id3 version 5", "a", "ID3" + B({5, 0, 0, 0, 0, 0, 1}), Kind::kUnknown},
      {"id3 revision ff", "a", "ID3" + B({3, 0xFF, 0, 0, 0, 0, 1}), Kind::kUnknown},
      {"id3 size byte over 7f", "a", "ID3" + B({3, 0, 0, 0x80, 0, 0, 1}), Kind::kUnknown},
      {"id3 of 9 bytes", "a.mp3", "ID3" + B({3, 0, 0, 0, 0, 0}), Kind::kBlocked},
      {"mpeg-1 layer iii frame", "a", B({0xFF, 0xFB, 0x90, 0x64}), Kind::kMP3},
      {"frame without crc bit", "a", B({0xFF, 0xFA, 0x90, 0x64}), Kind::kMP3},
      {"free-format bitrate", "a", B({0xFF, 0xFB, 0x00, 0x64}), Kind::kUnknown},
      {"bad bitrate index", "a", B({0xFF, 0xFB, 0xF0, 0x64}), Kind::kUnknown},
      {"reserved sample rate", "a", B({0xFF, 0xFB, 0x9C, 0x64}), Kind::kUnknown},
      {"reserved emphasis", "a", B({0xFF, 0xFB, 0x90, 0x66}), Kind::kUnknown},
      {"layer ii frame", "a", B({0xFF, 0xFD, 0x90, 0x64}), Kind::kUnknown},
      {"mov with ftyp", "clip.mov", ftyp, Kind::kBMFF},
      {"moov first", "clip", B({0, 0, 0, 8}) + "moov", Kind::kBMFF},
      {"wide first", "clip", B({0, 0, 0, 8}) + "wide", Kind::kBMFF},
      {"mov starting with mdat", "clip.mov", mdat, Kind::kBlocked},
      {"mdat with neutral name", "clip.bin", mdat, Kind::kUnknown},
      {"photoshop", "x", "8BPS" + B({0, 1}), Kind::kBlocked},
      {"matroska, neutral name", "clip.bin", B({0x1A, 0x45, 0xDF, 0xA3, 0x01}), Kind::kBlocked},
      {"ogg", "x", "OggS" + B({0}), Kind::kBlocked},
      {"asf", "x", B({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}), Kind::kBlocked},
      {"flv", "x", "FLV" + B({1, 5}), Kind::kBlocked},
      {"flv version 2", "x", "FLV" + B({2, 5}), Kind::kUnknown},
      {"rf64", "x", "RF64....WAVE", Kind::kBlocked},
      {"jpeg 2000", "x", B({0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D}), Kind::kBlocked},
      {"jpeg xl", "x", B({0, 0, 0, 0x0C, 0x4A, 0x58, 0x4C, 0x20, 0x0D}), Kind::kBlocked},
      {"text named png", "notes.png", kText, Kind::kBlocked},
      {"text named JPEG", "notes.JPEG", kText, Kind::kBlocked},
      {"text named webp, gif, wav", "a.webp", kText, Kind::kBlocked},
      {"text named gif", "a.gif", kText, Kind::kBlocked},
      {"text named wav", "a.wav", kText, Kind::kBlocked},
      {"text named heic", "a.heic", kText, Kind::kBlocked},
      {"text named tiff", "a.TIFF", kText, Kind::kBlocked},
      {"text named flac", "a.flac", kText, Kind::kBlocked},
      {"text named avifs", "a.avifs", kText, Kind::kBlocked},
      {"text named m2ts", "a.m2ts", kText, Kind::kBlocked},
      {"docx by name alone", "report.docx", kText, Kind::kOOXML},
      {"docx holding a jpeg is a jpeg", "report.docx", kJPEG, Kind::kJPEG},
      {"xlsm", "a.XLSM", "PK", Kind::kOOXML},
      {"pptm", "a.pptm", "PK", Kind::kOOXML},
      {"odt", "a.odt", "PK", Kind::kODF},
      {"odf", "a.odf", "PK", Kind::kODF},
      {"odg", "a.odg", "PK", Kind::kODF},
      {"plain zip", "a.zip", "PK\x03\x04", Kind::kUnknown},
      {"dotted folder", "photos.png/readme", kText, Kind::kUnknown},
      {"executable", "run",
       "\x7F"
       "ELF\x02\x01\x01",
       Kind::kUnknown},
      {"text", "a.txt", kText, Kind::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::DetectFormat(c.name, c.head), c.want) << c.what;
  }
}

// ---- Prepare ----------------------------------------------------------------------

// What the fake cleaners saw.
struct Seen {
  int calls = 0;
  int64_t size = -1;
  Kind kind = Kind::kUnknown;
  std::string name;
  std::string input;
  int depth = -1;
} seen;

base::Result<bool> Record(base::Source& in, CleanContext& ctx) {
  ++seen.calls;
  seen.size = ctx.size;
  seen.kind = ctx.kind;
  seen.name = std::string(ctx.name);
  seen.depth = ctx.depth;
  seen.input.clear();
  base::StringWriter w(&seen.input);
  if (auto n = base::Copy(in, w); !n) return base::Fail(n.error());
  return true;
}

// Prefixes the input with "CLEAN:".
base::Result<bool> Changing(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  if (base::Error e = out.Write("CLEAN:" + seen.input)) return base::Fail(e);
  return true;
}

// Finds nothing, after writing some output that must be thrown away.
base::Result<bool> Unchanged(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  if (base::Error e = out.Write("discarded")) return base::Fail(e);
  return false;
}

const base::Error& ErrBroken() { return base::Sentinel<ErrBroken>("scan data ends early"); }

// Fails with partial output.
base::Result<bool> Failing(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  (void)out.Write("partial");
  return base::Fail(ErrBroken());
}

// Sets the unclean target itself and changes the file (a zip document that
// passed one part unchanged).
base::Result<bool> MarksUnclean(base::Source& in, base::Writer& out, CleanContext& ctx) {
  *ctx.unclean = true;
  return Changing(in, out, ctx);
}

// Overwrites "XY" at offset 6, in the staged copy itself where Prepare
// allows it.
base::Result<bool> PatchesInPlace(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  return detail::ApplyPatches(in, out, ctx, {{6, "XY"}});
}

// Hands over a patch set that no writer may apply.
base::Result<bool> PatchesOverlap(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  return detail::ApplyPatches(in, out, ctx, {{4, "abc"}, {6, "z"}});
}

// A patch that starts past the end of the file.
base::Result<bool> PatchesPastTheEnd(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  return detail::ApplyPatches(in, out, ctx, {{2, "ok"}, {ctx.size + 1, "q"}});
}

// Patches the staged copy, then finds the file broken after all.
base::Result<bool> PatchesThenFails(base::Source& in, base::Writer& out, CleanContext& ctx) {
  auto r = PatchesInPlace(in, out, ctx);
  if (!r) return r;
  return base::Fail(ErrBroken());
}

// Patches near the start and near the end of the file: with writes failing
// from kWriteLimit on, the first lands and the second fails.
base::Result<bool> PatchesNearBothEnds(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (auto r = Record(in, ctx); !r) return r;
  return detail::ApplyPatches(in, out, ctx, {{6, "XY"}, {ctx.size - 10, "tail"}});
}
constexpr int64_t kWriteLimit = 1000;

class PrepareTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    seen = Seen{};
  }
};

// Bytes that go through the read-ahead buffer and past it.
std::string Big(std::string head, size_t n) {
  std::string s = std::move(head);
  while (s.size() < n) s.push_back(static_cast<char>('a' + s.size() % 23));
  return s;
}

TEST_F(PrepareTest, NoReaderIsEmptyContent) {
  auto p = Prepare("a.jpg", nullptr, 0);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrEmptyContent());
  EXPECT_EQ(p.error().message(), "文件内容为空");
}

// Unknown and blocked (allowed) files pass as the caller's own stream: not
// staged, the declared size handed back, every byte delivered in order.
TEST_F(PrepareTest, PassThroughIsUnstaged) {
  struct Case {
    const char* what;
    std::string name, data;
    bool allow, want_unclean;
  } cases[] = {
      {"text", "notes.txt", Big(kText, 300000), false, false},
      {"empty x.png", "x.png", "", false, false},
      {"plain zip", "a.zip", Big("PK\x03\x04", 70000), false, false},
      {"executable", "tool",
       Big("\x7F"
           "ELF",
           5000),
       false, false},
      {"blocked, allowed", "clip.bin", Big(B({0x1A, 0x45, 0xDF, 0xA3}), 200000), true, true},
      {"text named png, allowed", "notes.png", kText, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceReader r(c.data, 777);
    bool target = false;
    auto p = detail::PrepareWith(Changing, c.name, &r, 12345,
                                 {.allow_unclean = c.allow, .unclean = &target});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_FALSE(p->staged());
    EXPECT_EQ(p->size, 12345);
    EXPECT_EQ(p->unclean, c.want_unclean);
    EXPECT_EQ(target, c.want_unclean);
    EXPECT_EQ(ReadAll(p->body()), c.data);
    EXPECT_FALSE(p->Close());
    EXPECT_FALSE(p->Close());
    EXPECT_EQ(seen.calls, 0);
  }
}

// A blocked format is refused after the head; the rest of the stream stays
// unread.
TEST_F(PrepareTest, BlockedIsRefusedWithoutReading) {
  PieceReader r(Big("OggS", 1 << 20), 4096);
  bool target = false;
  auto p = Prepare("voice.ogg", &r, 1 << 20, {.unclean = &target});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrUnsupportedFormat());
  EXPECT_LE(r.consumed(), detail::kReadAheadSize);
  EXPECT_FALSE(target);
}

TEST_F(PrepareTest, CleanerOutcomes) {
  const std::string input = Big(kJPEG, 200000);
  struct Case {
    const char* what;
    detail::Cleaner clean;
    bool allow, preset;
    std::string want_body;
    bool want_unclean;
  } cases[] = {
      {"changed", Changing, false, false, "CLEAN:" + input, false},
      {"changed, target already set", Changing, false, true, "CLEAN:" + input, true},
      {"unchanged passes the staged input", Unchanged, false, false, input, false},
      {"failed but allowed passes the input", Failing, true, false, input, true},
      {"cleaner sets the target itself", MarksUnclean, false, false, "CLEAN:" + input, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    PieceReader r(input, 5000);
    bool target = c.preset;
    auto p = detail::PrepareWith(c.clean, "IMG_1.PNG", &r, 7,
                                 {.allow_unclean = c.allow, .unclean = &target});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.kind, Kind::kJPEG);
    EXPECT_EQ(seen.name, "IMG_1.PNG");
    EXPECT_EQ(seen.size, static_cast<int64_t>(input.size()));
    EXPECT_EQ(seen.input, input);
    EXPECT_EQ(seen.depth, 0);
    EXPECT_TRUE(p->staged());
    EXPECT_EQ(p->size, static_cast<int64_t>(c.want_body.size()));
    EXPECT_EQ(ReadAll(p->body()), c.want_body);
    EXPECT_EQ(p->unclean, c.want_unclean);
    EXPECT_EQ(target, c.want_unclean);
    EXPECT_FALSE(p->Close());
  }
}

// Without a target of the caller's, the result still reports what happened.
TEST_F(PrepareTest, PrivateUncleanFlag) {
  PieceReader r(kJPEG);
  auto p = detail::PrepareWith(Failing, "a.jpg", &r, 0, {.allow_unclean = true});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->unclean);
  EXPECT_EQ(ReadAll(p->body()), kJPEG);
}

TEST_F(PrepareTest, CleanerFailureIsJoined) {
  PieceReader r(kJPEG);
  bool target = false;
  auto p = detail::PrepareWith(Failing, "a.jpg", &r, 0, {.unclean = &target});
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrCannotCleanSafely()));
  EXPECT_TRUE(base::Is(p.error(), ErrBroken()));
  EXPECT_FALSE(base::Is(p.error(), ErrUnsupportedFormat()));
  EXPECT_FALSE(target);
}

// The real dispatch: a cleaner that refuses a structure gives an error that
// matches both values.
TEST_F(PrepareTest, RefusalOfARealCleanerMatchesBoth) {
  // A PNG without any chunk or IEND cannot be cleaned by any PNG cleaner.
  PieceReader r(B({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0}));
  auto p = Prepare("a.png", &r, 11);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrCannotCleanSafely()));
}

TEST_F(PrepareTest, ReadErrors) {
  const base::Error broken = base::Error::New("connection reset");
  struct Case {
    const char* what;
    std::string data;
    size_t fail_at;
  } cases[] = {
      {"while looking at the head", kJPEG, 2},
      {"while staging", Big(kJPEG, 300000), 150000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceReader r(c.data, 4096);
    r.fail = broken;
    r.fail_at = c.fail_at;
    auto p = detail::PrepareWith(Changing, "a.jpg", &r, 0, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), broken);
  }
}

// A caller's stream that is a file is staged from its current position
// (moved inside the kernel), and a same-length patch lands in the staged copy:
// the body is the same as over a plain stream, and the caller's file stays as
// it was.
TEST_F(PrepareTest, FileSourcesAndInPlacePatches) {
  // A second JPEG head at 1000, where the last call starts reading.
  // Long enough for the in-kernel copy.
  const std::string input =
      Big(kJPEG, 2 * detail::kKernelCopyMin).replace(1000, kJPEG.size(), kJPEG);
  const std::string path = dir_ + "/input";
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  const std::string patched = input.substr(0, 6) + "XY" + input.substr(8);
  struct Case {
    const char* what;
    detail::Cleaner clean;
    bool from_file;
    std::string want;
  } cases[] = {
      {"copying cleaner over a file", Changing, true, "CLEAN:" + input},
      {"unchanged over a file", Unchanged, true, input},
      {"patch over a file", PatchesInPlace, true, patched},
      {"patch over a stream", PatchesInPlace, false, patched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    PieceReader stream(input, 5000);
    base::FdSource file(fd);
    base::Reader* r = c.from_file ? static_cast<base::Reader*>(&file) : &stream;
    auto p = detail::PrepareWith(c.clean, "a.jpg", r, 0, {});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(seen.input, input);
    EXPECT_TRUE(p->staged());
    EXPECT_EQ(p->size, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(ReadAll(p->body()), c.want);
    EXPECT_FALSE(p->Close());
    if (c.from_file) {
      EXPECT_EQ(file.Position(), static_cast<int64_t>(input.size()));
    }
    std::string now(input.size(), '\0');
    ASSERT_EQ(::pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(input.size()));
    EXPECT_EQ(now, input);
  }

  // Staging starts where the caller's file stands.
  seen = Seen{};
  base::FdSource later(fd, 1000);
  auto p = detail::PrepareWith(Unchanged, "a.jpg", &later, 0, {});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(ReadAll(p->body()), input.substr(1000));
  EXPECT_FALSE(p->Close());
  ::close(fd);
}

// A staged copy that was already patched can pass neither as it was nor as
// cleaned: the call fails, also when unclean passing is allowed, and leaves
// nothing behind (checked by the fixture).
TEST_F(PrepareTest, FailureAfterAnInPlacePatchIsAnError) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    PieceReader r(Big(kJPEG, 100000), 4096);
    bool target = false;
    auto p = detail::PrepareWith(PatchesThenFails, "a.jpg", &r, 0,
                                 {.allow_unclean = allow, .unclean = &target});
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(base::Is(p.error(), ErrBroken()));
    EXPECT_EQ(base::Is(p.error(), ErrCannotCleanSafely()), !allow);
    EXPECT_FALSE(target);
  }
}

// A patch set that is refused is refused before the first byte of the
// staged copy changes: unclean passing still delivers the input exactly, and
// a refusal leaves nothing behind (checked by the fixture).
TEST_F(PrepareTest, RefusedPatchSetLeavesTheStagedCopyUntouched) {
  const std::string input = Big(kJPEG, 3 * detail::kKernelCopyMin);
  struct Case {
    const char* what;
    detail::Cleaner clean;
    bool overlap;
  } cases[] = {
      {"overlapping patches", PatchesOverlap, true},
      {"a patch past the end", PatchesPastTheEnd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    testing::ExpectRefusedOrPassedUnclean(c.clean, "a.jpg", input, 70000,
                                          [&](const base::Error& e) {
                                            EXPECT_EQ(base::Is(e, ErrUnsupportedFormat()),
                                                      c.overlap);
                                          });
    EXPECT_EQ(seen.calls, 2);
  }
}

// A write into the staged copy that fails after some patches landed puts
// their bytes back and writes the cleaned file as a copy instead. Here the
// copy fails too, so the file is refused, or, with unclean passing, passes
// exactly as it came, never half patched.
TEST_F(PrepareTest, FailedInPlacePatchPassesTheInputUntouchedOrFails) {
  testing::ExpectFailedWritesKeepTheInputWhole(PatchesNearBothEnds, "a.jpg",
                                               Big(kJPEG, 100000), kWriteLimit);
  EXPECT_EQ(seen.calls, 2);
}

// When only the write into the input fails, the patches go into the copy:
// the cleaned bytes come out of `out`, and the input is as it was.
TEST_F(PrepareTest, ApplyPatchesWritesACopyWhenTheInputCannotBeWritten) {
  const std::string input = Big(kJPEG, 100000);
  const std::string path = dir_ + "/staged";
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  const int64_t size = static_cast<int64_t>(input.size());
  std::string want = input;
  want.replace(6, 2, "XY").replace(want.size() - 10, 4, "tail");

  base::FdSource in(fd);
  std::string out;
  base::StringWriter w(&out);
  bool unclean = false;
  CleanContext ctx{.size = size, .unclean = &unclean, .may_patch_input = true};
  base::Result<bool> changed;
  {
    testing::ScopedFileSizeLimit limit(kWriteLimit);
    changed = detail::ApplyPatches(in, w, ctx, {{6, "XY"}, {size - 10, "tail"}});
  }
  std::string now(input.size() + 1, '\0');
  const ssize_t n = ::pread(fd, now.data(), now.size(), 0);
  ::close(fd);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(ctx.input_patched);
  EXPECT_TRUE(out == want);
  EXPECT_EQ(n, size);
  now.resize(input.size());
  EXPECT_TRUE(now == input);
}

TEST_F(PrepareTest, DefaultAndMovedResultsAreHarmless) {
  Prepared empty;
  EXPECT_FALSE(empty.Close());
  EXPECT_EQ(ReadAll(empty.body()), "");

  PieceReader r(kJPEG);
  auto p = detail::PrepareWith(Changing, "a.jpg", &r, 0, {});
  ASSERT_TRUE(p.has_value());
  Prepared moved = std::move(*p);
  EXPECT_FALSE(p->staged());
  EXPECT_TRUE(moved.staged());
  EXPECT_EQ(ReadAll(moved.body()), "CLEAN:" + kJPEG);
  // Destroying an unclosed result removes its file too (checked by the
  // fixture).
}

// ---- SanitizeBytes and nesting ------------------------------------------------------

TEST_F(PrepareTest, SanitizeBytesOutcomes) {
  struct Case {
    const char* what;
    detail::Cleaner clean;
    std::string name, data;
    bool allow;
    std::string want;
    bool want_unclean;
  } cases[] = {
      {"unknown", Changing, "a.txt", kText, false, kText, false},
      {"empty png", Changing, "x.png", "", false, "", false},
      {"blocked, allowed", Changing, "notes.png", kText, true, kText, true},
      {"changed", Changing, "a.jpg", kJPEG, false, "CLEAN:" + kJPEG, false},
      {"unchanged", Unchanged, "a.jpg", kJPEG, false, kJPEG, false},
      {"failed, allowed", Failing, "a.jpg", kJPEG, true, kJPEG, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool target = false;
    auto got = detail::SanitizeBytesWith(c.clean, c.name, c.data, c.allow, &target, 0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(target, c.want_unclean);
  }

  auto blocked = SanitizeBytes("notes.png", kText);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), ErrUnsupportedFormat());

  auto failed = detail::SanitizeBytesWith(Failing, "a.jpg", kJPEG, false, nullptr, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), ErrCannotCleanSafely()));
  EXPECT_TRUE(base::Is(failed.error(), ErrBroken()));
}

// A cleaner that cleans its whole input again as a nested file, forever
// (a FLAC picture that is itself the same FLAC).
int deepest = -1;
base::Result<bool> Recursing(base::Source& in, base::Writer& out, CleanContext& ctx) {
  deepest = std::max(deepest, ctx.depth);
  std::string data;
  base::StringWriter w(&data);
  if (auto n = base::Copy(in, w); !n) return base::Fail(n.error());
  auto inner = detail::SanitizeBytesWith(Recursing, ctx.name, data, ctx.allow_unclean, ctx.unclean,
                                         ctx.depth + 1);
  if (!inner) return base::Fail(inner.error());
  if (base::Error e = out.Write(*inner)) return base::Fail(e);
  return true;
}

TEST_F(PrepareTest, NestingStopsAfterFourLevels) {
  deepest = -1;
  auto got = detail::SanitizeBytesWith(Recursing, "a.jpg", kJPEG, false, nullptr, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedFormat()));
  EXPECT_EQ(deepest, detail::kMaxNestingDepth);

  // Allowed: the innermost file passes unchanged and the whole is unclean.
  deepest = -1;
  bool target = false;
  got = detail::SanitizeBytesWith(Recursing, "a.jpg", kJPEG, true, &target, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kJPEG);
  EXPECT_TRUE(target);
  EXPECT_EQ(deepest, detail::kMaxNestingDepth);
}

TEST_F(PrepareTest, SanitizeNestedDepthLimit) {
  CleanContext parent{.name = "outer.flac", .depth = detail::kMaxNestingDepth};
  // Too deep for a file that needs cleaning: refused as such, never handed
  // to a cleaner (which would join ErrCannotCleanSafely in front).
  auto deep = detail::SanitizeNested("inner.jpg", kJPEG, parent, false, nullptr);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), ErrUnsupportedFormat());
  bool target = false;
  deep = detail::SanitizeNested("inner.jpg", kJPEG, parent, true, &target);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, kJPEG);
  EXPECT_TRUE(target);
  // Files that need no cleaning pass at any depth.
  auto text = detail::SanitizeNested("readme.txt", kText, parent, false, nullptr);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kText);
}

// ---- Temporary files ------------------------------------------------------------

TEST_F(PrepareTest, TempFilesArePrivateAndGoAway) {
  auto f = detail::CreateTemp("source");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(f->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  if (!f->path.empty()) {
    EXPECT_EQ(f->path.rfind(dir_ + "/tolv-transfer-source-", 0), 0u) << f->path;
  }
  EXPECT_FALSE(detail::CloseAndRemove(*f));
  EXPECT_EQ(f->fd, -1);
  EXPECT_FALSE(detail::CloseAndRemove(*f));
}

TEST_F(PrepareTest, MissingTempDirFails) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  PieceReader r(kJPEG);
  auto p = detail::PrepareWith(Changing, "a.jpg", &r, 0, {});
  ::setenv("TMPDIR", dir_.c_str(), 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), base::ErrNotExist())) << p.error().message();
}

// The answer of a failed cleaning is found anywhere in the error's chain.
TEST(MetadataErrorAnswerTest, RefusalsAre422AndEverythingElse500) {
  struct Case {
    base::Error err;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {base::Wrap(ErrUnsupportedFormat(), "prepare"), 422, ErrUnsupportedFormat().message()},
      {CleaningFailed(base::Error::New("bad segment")), 422, ErrCannotCleanSafely().message()},
      {base::Error::New("unexpected EOF"), 500, "文件元数据清理失败，请重试"},
      {ErrFileTooLarge(), 500, "文件元数据清理失败，请重试"},
  };
  for (const Case& c : cases) {
    const MetadataAnswer a = MetadataErrorAnswer(c.err);
    EXPECT_EQ(a.status, c.status) << c.err.message();
    EXPECT_EQ(a.text, c.text) << c.err.message();
  }
}

}  // namespace
}  // namespace tolv::files::metaclean
