/*
 * Checks the image tools in two ways: against qemu-img's own output, byte for byte, and against
 * qcow2 headers built by hand with values that no tool would write. Tests on ImgTest are skipped
 * where qemu-img is missing, while those on Qcow2HeaderTest build their images through WriteQcow2
 * and run everywhere. A base::Error is true when it holds a failure but a base::Result is true on
 * success, so ASSERT_FALSE(tool.Convert(...)) and ASSERT_TRUE(DetectFormat(...)) both demand
 * success. Refusals are matched on their message text, usually followed by a look that no output
 * file was left behind.
 */
#include "internal/vm/drivers/imgutil/imgutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/imgutil/image.h"

namespace tolv::vm::drivers::imgutil {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Reports whether a file was opened since the watch began (inotify queues
// the event within the open call, so a look right after is exact).
class OpenWatch {
 public:
  // Watching starts here, so build it after the test's own writes to the file. Adding the watch
  // does not itself open the file, and therefore queues no event.
  explicit OpenWatch(const std::string& path) {
    // Without IN_NONBLOCK the read in Opened() would wait forever when nothing was opened, which
    // is the outcome the tests hope for.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenWatch() { ::close(fd_); }
  // Drains the queue, so a second call reports just the opens since the first. The loop ends when
  // the read fails on an empty queue.
  bool Opened() {
    // The kernel fills the buffer with inotify_event records, hence the alignment. Their fields
    // are not looked at: IN_OPEN is the event asked for, so the arrival of bytes is answer enough.
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_ = -1;
};

// A qcow2 version 3 file written field by field, so that each header field
// can be set to what no tool would write.
struct Qcow2Spec {
  // The defaults describe a valid, empty 8 MiB image, and a test changes just the fields it is
  // about. With 64 KiB clusters an L2 table has 8192 entries and maps 512 MiB, so one L1 entry is
  // enough. That entry sits in the second cluster and stays zero, which makes the whole disk read
  // as zeros.
  uint64_t size = 8 << 20;
  uint32_t cluster_bits = 16;
  // Only the value stored in the header; Qcow2Bytes places the extensions at byte 104 whatever is
  // set here.
  uint32_t header_length = 104;
  uint32_t l1_size = 1;
  uint64_t l1_offset = 65536;
  uint64_t incompat = 0;
  std::string backing;         // the backing file name
  std::string backing_format;  // its header extension, when not empty
  std::optional<std::string> data_file;  // the data-file header extension
  // Zero writes no such extension. Any other value also drops the end marker, so this extension is
  // the last one in the header.
  uint32_t extra_extension_len = 0;  // an unknown extension claiming this length
  int64_t file_size = 3 * 65536;  // the file is cut or extended (sparse) to this
};

// Lays out the fixed 104-byte header, then the extensions, then the backing file name. Fields not
// set here stay zero. Nothing is checked for consistency, since the tests need contradictory
// headers.
std::string Qcow2Bytes(const Qcow2Spec& s) {
  std::string b(104, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    // qcow2 integers are big-endian: put32(4, 3) shifts by 24, 16, 8 and 0 and stores 00 00 00 03
    // in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  auto put64 = [&](size_t at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v >> 32));
    put32(at + 4, static_cast<uint32_t>(v));
  };
  b.replace(0, 4, "QFI\xfb");
  put32(4, 3);
  put32(20, s.cluster_bits);
  put64(24, s.size);
  put32(36, s.l1_size);
  put64(40, s.l1_offset);
  put64(72, s.incompat);
  // The refcount order: 4 means refcounts of 1 << 4 = 16 bits.
  put32(96, 4);
  put32(100, s.header_length);
  // The length is passed apart from the data so that an extension can claim more bytes than it
  // has.
  auto extension = [&](uint32_t type, const std::string& data, uint32_t len) {
    size_t at = b.size();
    // Room for type and length must exist before put32 writes there, as it indexes into the string
    // without growing it.
    b.resize(at + 8);
    put32(at, type);
    put32(at + 4, len);
    b += data;
    // Extension data is padded to a multiple of 8, but the length field keeps the unpadded size. A
    // format of "raw" after the header ends at 104 + 8 + 3 = 115 and is padded to 120.
    b.resize((b.size() + 7) & ~size_t{7}, '\0');
  };
  if (!s.backing_format.empty()) extension(0xe2792aca, s.backing_format, static_cast<uint32_t>(s.backing_format.size()));
  if (s.data_file) extension(0x44415441, *s.data_file, static_cast<uint32_t>(s.data_file->size()));
  if (s.extra_extension_len) extension(0x12345678, "", s.extra_extension_len);
  // Type 0 with length 0 ends the extension list. It is left out after an oversized extension so
  // that the claimed length is what a reader runs into.
  if (!s.extra_extension_len) extension(0, "", 0);
  if (!s.backing.empty()) {
    // The offset is taken after all the extensions are in place. With just the end marker before
    // it the name starts at 104 + 8 = 112. Without a backing file both fields stay zero, which
    // means none.
    put64(8, b.size());
    put32(16, static_cast<uint32_t>(s.backing.size()));
    b += s.backing;
  }
  // Cuts the header short for a small file_size and holds at most 1 MiB in memory for a large one;
  // WriteQcow2 adds the rest as a hole.
  b.resize(static_cast<size_t>(std::min<int64_t>(s.file_size, int64_t{1} << 20)), '\0');
  return b;
}

// The ASSERT returns from this helper alone, so a test goes on after a failed truncate, though it
// is marked as failed.
void WriteQcow2(const std::string& path, const Qcow2Spec& s) {
  WriteFile(path, Qcow2Bytes(s), 0644);
  ASSERT_EQ(::truncate(path.c_str(), s.file_size), 0);
}

// Runs qemu-img to completion and turns the result into a base::Error, so that a call can stand
// directly inside ASSERT_FALSE.
base::Error QemuImg(std::vector<std::string> args) {
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = std::move(args);
  auto r = proc::Run(base::Context::Background(), cmd);
  return r ? base::Error() : r.error();
}

class ImgTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up runs before the skip because googletest calls TearDown for a skipped test
    // too.
    TempDirTest::SetUp();
    if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  }
  // A raw image of 8 MiB with data at a few places and holes between.
  std::string MakeRaw(const std::string& name) {
    std::string path = dir_ + "/" + name;
    // The first pattern has no zero byte and a period of 23, which divides neither 4096 nor 65536,
    // so a cluster read from the wrong place shows up. The second starts at an unaligned offset
    // and contains zero bytes among its data. The final 'z' makes the last byte count, so an image
    // cut short by a reader is noticed.
    std::string bytes(8 << 20, '\0');
    for (size_t i = 0; i < 300000; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    for (size_t i = 0; i < 70000; ++i) bytes[(5 << 20) + 1234 + i] = static_cast<char>(i * 7);
    bytes[bytes.size() - 1] = 'z';
    WriteFile(path, bytes, 0644);
    return path;
  }
  int64_t Allocated(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // st_blocks counts units of 512 bytes whatever the block size of the filesystem.
    return static_cast<int64_t>(st.st_blocks) * 512;
  }
};

// Each image is written by qemu-img and expanded twice, once by each tool, so qemu-img is the
// reference for version 2, version 3, both compressions, extended L2 entries and small clusters.
TEST_F(ImgTest, NativeConvertMatchesQemuImgForEachQcow2Flavour) {
  std::string raw = MakeRaw("src.raw");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain-v3", {"convert", "-O", "qcow2", raw}},
      {"v2", {"convert", "-O", "qcow2", "-o", "compat=0.10", raw}},
      {"zlib", {"convert", "-c", "-O", "qcow2", raw}},
      {"zstd", {"convert", "-c", "-O", "qcow2", "-o", "compression_type=zstd", raw}},
      {"extended-l2", {"convert", "-O", "qcow2", "-o", "extended_l2=on,cluster_size=128k", raw}},
      {"small-clusters", {"convert", "-O", "qcow2", "-o", "cluster_size=4096", raw}},
  };
  NativeImageUtil native;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q = dir_ + "/" + c.name + ".qcow2";
    // The destination must be the last argument, and it depends on the case name, so it is
    // appended here rather than in the table.
    c.args.push_back(q);
    ASSERT_FALSE(QemuImg(c.args));
    auto fmt = DetectFormat(q);
    ASSERT_TRUE(fmt);
    EXPECT_EQ(*fmt, "qcow2");
    std::string ours = dir_ + "/" + c.name + ".ours", theirs = dir_ + "/" + c.name + ".theirs";
    ASSERT_FALSE(native.Convert(base::Context::Background(), "raw", q, ours, std::nullopt, false));
    ASSERT_FALSE(QemuImg({"convert", "-O", "raw", q, theirs}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
    EXPECT_TRUE(ReadFile(ours) == ReadFile(theirs));
    EXPECT_EQ(ReadFile(ours).size(), size_t{8} << 20);
    // The source has about 370 KB of data in three of its eight 1 MiB stretches. Writing even
    // those three in full would take 3 MiB and fail the bound.
    EXPECT_LT(Allocated(ours), int64_t{2} << 20) << "holes were filled";
  }
}

TEST_F(ImgTest, BackingChainNeedsTheFlagAndReadsThroughIt) {
  std::string raw = MakeRaw("base.raw");
  std::string base = dir_ + "/base.qcow2", top = dir_ + "/top.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, base}));
  // The backing name is relative, and it is resolved against the directory of top.qcow2, not the
  // working directory.
  ASSERT_FALSE(QemuImg({"create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", top}));
  // The top layer changes the first 64 KiB; the rest comes from the base.
  std::string expected = ReadFile(raw);
  // qemu-io is optional. Without it the top layer stays empty and the expected contents are simply
  // those of the base.
  if (proc::LookPath("qemu-io")) {
    proc::Command io;
    io.name = "qemu-io";
    io.args = {"-c", "write -P 0x55 0 64k", top};
    ASSERT_TRUE(proc::Run(base::Context::Background(), io));
    std::fill(expected.begin(), expected.begin() + 65536, '\x55');
  }
  NativeImageUtil native;
  std::string out = dir_ + "/out.raw";
  base::Error refused = native.Convert(base::Context::Background(), "raw", top, out, std::nullopt, false);
  ASSERT_TRUE(refused);
  // The name is quoted as the header stores it, not as the resolved path.
  EXPECT_EQ(refused.message(), "qcow2 image `" + top + "` has an unexpected backing file: `base.qcow2`");
  struct stat st {};
  EXPECT_NE(::stat(out.c_str(), &st), 0) << "nothing is written for a refused image";
  ASSERT_FALSE(native.Convert(base::Context::Background(), "raw", top, out, std::nullopt, true));
  EXPECT_TRUE(ReadFile(out) == expected);
}

TEST_F(ImgTest, SmallerTargetSizeFailsBeforeWriting) {
  std::string raw = MakeRaw("a.raw");
  std::string q = dir_ + "/a.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, q}));
  NativeImageUtil native;
  std::string out = dir_ + "/out.raw";
  // 1 MiB is asked for an 8 MiB image. The size has to be checked before the destination is
  // created, as the stat below finds no file.
  base::Error e = native.Convert(base::Context::Background(), "raw", q, out, int64_t{1} << 20, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "specified size 1048576 is smaller than the original image size (8388608) of `" + q + "`");
  struct stat st {};
  EXPECT_NE(::stat(out.c_str(), &st), 0);
  // A larger size grows the result.
  ASSERT_FALSE(native.Convert(base::Context::Background(), "raw", q, out, int64_t{16} << 20, false));
  EXPECT_EQ(ReadFile(out).size(), size_t{16} << 20);
}

// Detection and reading are separate: DetectFormat succeeds for these formats, while Convert must
// fail with the reason.
TEST_F(ImgTest, RecognisedOnlyFormatsAreNotReadable) {
  std::string raw = MakeRaw("r.raw");
  NativeImageUtil native;
  for (std::string fmt : {"vmdk", "vhdx", "vpc", "vdi"}) {
    SCOPED_TRACE(fmt);
    std::string img = dir_ + "/img." + fmt;
    ASSERT_FALSE(QemuImg({"convert", "-O", fmt, raw, img}));
    auto detected = DetectFormat(img);
    ASSERT_TRUE(detected);
    EXPECT_EQ(*detected, fmt);
    base::Error e = native.Convert(base::Context::Background(), "raw", img, dir_ + "/x.raw", std::nullopt, false);
    ASSERT_TRUE(e);
    // rfind with position 0 is a prefix test; the reason after the colon is left open.
    EXPECT_EQ(e.message().rfind("image `" + img + "` is not readable: ", 0), 0u) << e.message();
  }
  // Ten bytes are fewer than a qcow2 header needs. A file that short has to come out as "raw"
  // rather than as a read error.
  WriteFile(dir_ + "/text", "just text\n", 0644);
  auto text = DetectFormat(dir_ + "/text");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "raw");
}

// Source and destination are one file here, so truncating or rewriting the destination first would
// destroy the data being read.
TEST_F(ImgTest, RawToRawAtTheSamePathOnlyExtends) {
  std::string raw = MakeRaw("same.raw");
  std::string before = ReadFile(raw);
  std::vector<std::string> logged;
  base::log::SetSink([&](const base::log::Entry& e) { logged.push_back(e.message); });
  NativeImageUtil native;
  base::Error e = native.Convert(base::Context::Background(), "raw", raw, raw, int64_t{10} << 30, false);
  // The sink refers to a local vector, so it is removed before the ASSERT below, which could leave
  // the test early.
  base::log::SetSink({});
  ASSERT_FALSE(e) << e.message();
  struct stat st {};
  ASSERT_EQ(::stat(raw.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{10} << 30);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Expanding to 10GiB"), logged.end());
  // Only the original 8 MiB are read back; ReadFile would pull the whole 10 GiB, mostly hole, into
  // memory.
  std::string head(before.size(), '\0');
  FILE* f = std::fopen(raw.c_str(), "rb");
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
  std::fclose(f);
  EXPECT_TRUE(head == before);
}

TEST_F(ImgTest, CreateDiskLeavesAnExistingFileAlone) {
  WriteFile(dir_ + "/disk", "keep me", 0644);
  NativeImageUtil native;
  QemuImageUtil qemu("qcow2");
  // An existing path counts as success for both tools, and the requested size is ignored.
  ASSERT_FALSE(native.CreateDisk(base::Context::Background(), dir_ + "/disk", 1 << 20));
  ASSERT_FALSE(qemu.CreateDisk(base::Context::Background(), dir_ + "/disk", 1 << 20));
  EXPECT_EQ(ReadFile(dir_ + "/disk"), "keep me");
  ASSERT_FALSE(native.CreateDisk(base::Context::Background(), dir_ + "/new", 1000));
  // Sizes are rounded up to whole 512-byte sectors: 1000 becomes 2 * 512 = 1024, and the resize to
  // 1 further down gives 512.
  EXPECT_EQ(ReadFile(dir_ + "/new").size(), 1024u);
  ASSERT_FALSE(qemu.CreateDisk(base::Context::Background(), dir_ + "/new.qcow2", 64 << 20));
  auto fmt = DetectFormat(dir_ + "/new.qcow2");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(*fmt, "qcow2");
  ASSERT_FALSE(qemu.ResizeDisk(base::Context::Background(), dir_ + "/new.qcow2", 128 << 20));
  auto info = GetInfo(base::Context::Background(), dir_ + "/new.qcow2");
  ASSERT_TRUE(info);
  // The size is taken from the qemu-img description because the length of a qcow2 file is not its
  // virtual size.
  EXPECT_EQ(info->vsize.value_or(0), 128 << 20);
  ASSERT_FALSE(native.ResizeDisk(base::Context::Background(), dir_ + "/new", 1));
  EXPECT_EQ(ReadFile(dir_ + "/new").size(), 512u);
}

TEST_F(ImgTest, BaseDiskRulesOnQemuImgInfo) {
  std::string raw = MakeRaw("b.raw");
  std::string plain = dir_ + "/plain.qcow2", ext = dir_ + "/ext.qcow2", top = dir_ + "/top.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, plain}));
  ASSERT_FALSE(QemuImg({"create", "-f", "qcow2", "-o", "data_file=" + dir_ + "/ext.data", ext, "8M"}));
  // The backing path is absolute here, so the message checked further down quotes the full path.
  ASSERT_FALSE(QemuImg({"create", "-f", "qcow2", "-b", plain, "-F", "qcow2", top}));
  auto ctx = base::Context::Background();
  auto ok = GetInfo(ctx, plain);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->format.value_or(""), "qcow2");
  EXPECT_FALSE(AcceptableAsBaseDisk(*ok));

  auto e = GetInfo(ctx, ext);
  ASSERT_TRUE(e);
  base::Error refused = AcceptableAsBaseDisk(*e);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(),
            "image (`" + ext + "`) must not have an external data file (`" + dir_ + "/ext.data`)");

  auto t = GetInfo(ctx, top);
  ASSERT_TRUE(t);
  base::Error backing = RejectExternalFileReferences(*t);
  ASSERT_TRUE(backing);
  EXPECT_EQ(backing.message(), "image (`" + top + "`) must not have a backing file (`" + plain + "`)");

  // The native reader refuses it too, with or without the backing flag,
  // and never opens the data file.
  OpenWatch watch(dir_ + "/ext.data");
  // The watch above begins after qemu-img has created and inspected the image, so opens of the
  // data file by qemu-img do not count.
  NativeImageUtil native;
  for (bool allow : {false, true}) {
    base::Error native_refused = native.Convert(ctx, "raw", ext, dir_ + "/ext.raw", std::nullopt, allow);
    ASSERT_TRUE(native_refused);
    EXPECT_EQ(native_refused.message(), "image `" + ext + "` is not readable: image (`" + ext +
                                            "`) must not have an external data file (`" + dir_ + "/ext.data`)");
  }
  EXPECT_FALSE(platform::testing::Exists(dir_ + "/ext.raw"));
  EXPECT_FALSE(watch.Opened());
}

// The descriptions are filled in by hand, so the rules are checked without any image on disk.
TEST_F(ImgTest, BaseDiskChildrenAndVmdkExtents) {
  Info same;
  same.filename = "/d/x.qcow2";
  same.format = "qcow2";
  // A child that repeats the image's own filename is the file layer under the format, not a second
  // file, and is accepted.
  same.children.push_back({"file", Info{}});
  same.children[0].info.filename = "/d/x.qcow2";
  EXPECT_FALSE(AcceptableAsBaseDisk(same));
  Info other = same;
  other.children[0].info.filename = "/d/y";
  EXPECT_EQ(AcceptableAsBaseDisk(other).message(),
            "base disk (`/d/x.qcow2`) child must not have a different filename (`/d/y`)");
  Info nested = same;
  nested.children[0].info.children.push_back({"deeper", Info{}});
  EXPECT_EQ(AcceptableAsBaseDisk(nested).message(),
            "base disk (`/d/x.qcow2`) child must not have children of its own");

  Info vmdk;
  vmdk.filename = "/d/a.vmdk";
  vmdk.format = "vmdk";
  // The single extent names the image itself, so it is no external reference. The vmdk is
  // accepted, with one warning about its format.
  vmdk.format_specific = InfoFormatSpecific{"vmdk", json::Raw{R"({"extents":[{"filename":"/d/a.vmdk"}]})"}};
  std::vector<std::string> warned;
  base::log::SetSink([&](const base::log::Entry& e) { warned.push_back(e.message); });
  EXPECT_FALSE(AcceptableAsBaseDisk(vmdk));
  base::log::SetSink({});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("Unsupported image format `vmdk`.", 0), 0u);
  // The data is kept as JSON text and decoded when asked for, so replacing the text is enough to
  // describe a split image.
  vmdk.format_specific->data.text = R"({"extents":[{"filename":"/d/a-flat.vmdk"}]})";
  EXPECT_EQ(RejectExternalFileReferences(vmdk).message(),
            "image (`/d/a.vmdk`) must not have an extent file (`/d/a-flat.vmdk`)");
}

// A missing qemu-img and a failing one must be told apart: the first leads to the native tool, the
// second is reported as it is.
TEST_F(ImgTest, ProxyFallsBackOnlyWhenQemuImgIsMissing) {
  std::string raw = MakeRaw("p.raw");
  std::string q = dir_ + "/p.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, q}));
  auto ctx = base::Context::Background();
  {
    // PATH names a directory that does not exist, so qemu-img cannot be found. The source image
    // had to be made before this, and the inner scope limits the change to the first half.
    platform::testing::ScopedEnv path("PATH", dir_ + "/nothing-here");
    auto proxy = ProxyImageDiskManager::Default();
    ASSERT_FALSE(proxy->Convert(ctx, "raw", q, dir_ + "/native.raw", std::nullopt, false));
    EXPECT_TRUE(ReadFile(dir_ + "/native.raw") == ReadFile(raw));
  }
  std::string bin = dir_ + "/bin";
  ::mkdir(bin.c_str(), 0755);
  WriteFile(bin + "/qemu-img", "#!/bin/sh\necho broken >&2\nexit 3\n", 0755);
  platform::testing::ScopedEnv path("PATH", bin);
  auto proxy = ProxyImageDiskManager::Default();
  base::Error e = proxy->Convert(ctx, "raw", q, dir_ + "/failed.raw", std::nullopt, false);
  ASSERT_TRUE(e);
  // The error has to carry what the tool wrote to stderr.
  EXPECT_NE(e.message().find("broken"), std::string::npos) << e.message();
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/failed.raw").c_str(), &st), 0) << "the native tool was not tried";
}

class Qcow2HeaderTest : public platform::testing::TempDirTest {};

TEST_F(Qcow2HeaderTest, TablesThatCannotFitInTheFileAreRefusedAtDetection) {
  // Rows name just the fields they change. An L1 entry takes 8 bytes: 5 << 20 entries need 40 MiB
  // and fit in the 48 MiB file, so the limit alone refuses them. An offset of ~7 plus 16 * 8 bytes
  // wraps around to 120, which a plain sum would accept. The backing name occupies bytes 112 to
  // 120 of a file cut at 116, and l1_size 0 leaves no table to be refused first.
  struct Case {
    std::string name;
    Qcow2Spec spec;
    std::string error;  // empty: detected and read as zeros
  } cases[] = {
      {"fits", {}, ""},
      {"huge L1 behind a 512-byte header",
       {.l1_size = uint32_t{1} << 26, .l1_offset = 512, .file_size = 512},
       "L1 table of 67108864 entries exceeds the limit of 4194304"},
      {"L1 below the limit but past the end of the file",
       {.l1_size = 1 << 20, .l1_offset = 512, .file_size = 512},
       "L1 table of 1048576 entries at offset 512 does not fit in the file of 512 bytes"},
      {"L1 far beyond the file", {.l1_size = 16, .l1_offset = uint64_t{1} << 40}, "does not fit in the file"},
      {"L1 offset that wraps around", {.l1_size = 16, .l1_offset = ~uint64_t{7}}, "does not fit in the file"},
      {"L1 above the limit in a file large enough for it",
       {.l1_size = 5 << 20, .l1_offset = 65536, .file_size = int64_t{48} << 20},
       "L1 table of 5242880 entries exceeds the limit of 4194304"},
      {"header extension longer than the file",
       {.extra_extension_len = 60000, .file_size = 512},
       "header extension of 60000 bytes lies outside the file"},
      {"header length below the version 3 header", {.header_length = 72}, "header length 72 is outside"},
      {"header length beyond the first cluster", {.header_length = 70000}, "header length 70000 is outside"},
      {"backing file name outside the file",
       {.l1_size = 0, .backing = "base.raw", .file_size = 116},
       "the backing file name lies outside the file"},
  };
  NativeImageUtil native;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/img.qcow2";
    WriteQcow2(path, c.spec);
    auto fmt = DetectFormat(path);
    auto img = OpenImage(path);
    if (c.error.empty()) {
      ASSERT_TRUE(fmt) << fmt.error().message();
      EXPECT_EQ(*fmt, "qcow2");
      ASSERT_TRUE(img) << img.error().message();
      EXPECT_FALSE((*img)->Readable());
      // Filled with 'x' so that the zeros found afterwards must have been written by ReadAt.
      std::string buf(4096, 'x');
      EXPECT_FALSE((*img)->ReadAt(buf.data(), buf.size(), 0));
      EXPECT_EQ(buf, std::string(4096, '\0'));
      continue;
    }
    // The streamed *fmt is evaluated only when the assertion fails, that is, when there is a value
    // to print.
    ASSERT_FALSE(fmt) << "detected as " << *fmt;
    EXPECT_EQ(fmt.error().message().rfind("invalid qcow2 header in `" + path + "`: ", 0), 0u) << fmt.error().message();
    EXPECT_NE(fmt.error().message().find(c.error), std::string::npos) << fmt.error().message();
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), fmt.error().message());
    // allow_backing is true so that the backing file rule cannot be what refuses the image.
    base::Error e = native.Convert(base::Context::Background(), "raw", path, dir_ + "/out.raw", std::nullopt, true);
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    EXPECT_FALSE(platform::testing::Exists(dir_ + "/out.raw"));
  }
}

// Either sign of a data file is enough for a refusal: the name in an extension or the feature bit.
// Such an image still opens and is detected, and the refusal comes from Readable, ReadAt and
// Convert.
TEST_F(Qcow2HeaderTest, AnExternalDataFileIsNeverOpened) {
  const std::string data = dir_ + "/data.raw";
  WriteFile(data, std::string(8 << 20, 'D'), 0644);
  struct Case {
    std::string name;
    Qcow2Spec spec;
    std::string why;
  } cases[] = {
      {"named, with the feature bit", {.incompat = 4, .data_file = "data.raw"}, "(`data.raw`)"},
      {"named by an absolute path", {.incompat = 4, .data_file = data}, "(`" + data + "`)"},
      {"named without the feature bit", {.data_file = "data.raw"}, "(`data.raw`)"},
      {"the feature bit without a name", {.incompat = 4}, "(it needs one but does not name it)"},
  };
  NativeImageUtil native;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/img.qcow2";
    WriteQcow2(path, c.spec);
    // A new watch for each case, begun after WriteFile has opened the data file.
    OpenWatch watch(data);
    auto fmt = DetectFormat(path);
    ASSERT_TRUE(fmt) << fmt.error().message();
    EXPECT_EQ(*fmt, "qcow2");
    const std::string refusal = "image (`" + path + "`) must not have an external data file " + c.why;
    auto img = OpenImage(path);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ((*img)->Readable().message(), refusal);
    std::string buf(512, 'x');
    EXPECT_EQ((*img)->ReadAt(buf.data(), buf.size(), 0).message(), refusal);
    for (bool allow : {false, true}) {
      base::Error e = native.Convert(base::Context::Background(), "raw", path, dir_ + "/out.raw", std::nullopt, allow);
      EXPECT_EQ(e.message(), "image `" + path + "` is not readable: " + refusal);
    }
    EXPECT_FALSE(platform::testing::Exists(dir_ + "/out.raw"));
    EXPECT_FALSE(watch.Opened()) << "the data file was opened";
  }
}

// Runs f on a thread of its own. The bound only keeps a hanging reader from
// hanging the suite: on expiry, release() is called to let it return and
// the result is empty.
template <class T>
std::optional<T> RunGuarded(std::function<T()> f, const std::function<void()>& release) {
  // The future must be taken before the task is moved into the thread.
  std::packaged_task<T()> task(std::move(f));
  std::future<T> done = task.get_future();
  std::thread t(std::move(task));
  bool in_time = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  if (!in_time) release();
  // Joined on the late path too, because f may refer to the caller's locals. This hangs if
  // release() does not actually free f.
  t.join();
  if (!in_time) return std::nullopt;
  // Rethrows an exception from f in the calling thread.
  return done.get();
}

// Opening a FIFO for reading normally blocks until a writer appears, so a reader that opens its
// backing file carelessly would hang here.
TEST_F(Qcow2HeaderTest, AFifoBackingFileNeitherHangsNorIsRead) {
  const std::string fifo = dir_ + "/backing.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int writer = -1;
  // A writer makes every later open of the FIFO return at once.
  auto release = [&] { writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); };
  const std::string top = dir_ + "/top.qcow2";
  // Gathers the results so that the assertions, which return from the function they stand in, can
  // run in the test body.
  struct Outcome {
    base::Result<std::string> detected;
    bool opened_at_detection = false;
    base::Error opened;
    base::Error converted;
    base::Error fifo_detected;
  };
  NativeImageUtil native;
  // An empty format leaves the extension out, so the backing format is not stated; the other two
  // name it. All three must end in the same refusal.
  for (std::string format : {"", "raw", "qcow2"}) {
    SCOPED_TRACE("backing format " + format);
    WriteQcow2(top, {.backing = "backing.fifo", .backing_format = format});
    auto outcome = RunGuarded<Outcome>(
        [&] {
          Outcome o;
          OpenWatch watch(fifo);
          o.detected = DetectFormat(top);
          // Asked before OpenImage runs, so that the answer is about detection alone.
          o.opened_at_detection = watch.Opened();
          auto img = OpenImage(top);
          o.opened = img ? base::Error() : img.error();
          o.converted = native.Convert(base::Context::Background(), "raw", top, dir_ + "/out.raw", std::nullopt, true);
          auto f = DetectFormat(fifo);
          o.fifo_detected = f ? base::Error() : f.error();
          return o;
        },
        release);
    // Closed at most once: if release() ran, the outcome is empty and the next ASSERT ends the
    // test.
    if (writer >= 0) ::close(writer);
    ASSERT_TRUE(outcome) << "the reader blocked on the FIFO";
    ASSERT_TRUE(outcome->detected) << outcome->detected.error().message();
    EXPECT_EQ(*outcome->detected, "qcow2");
    EXPECT_FALSE(outcome->opened_at_detection) << "detection opened the backing file";
    const std::string refusal = "`" + fifo + "` is not a regular file";
    // Searched for within the message because opening the chain may add context, while detection
    // on the FIFO itself must give exactly this text.
    EXPECT_NE(outcome->opened.message().find(refusal), std::string::npos) << outcome->opened.message();
    EXPECT_NE(outcome->converted.message().find(refusal), std::string::npos) << outcome->converted.message();
    EXPECT_EQ(outcome->fifo_detected.message(), refusal);
    EXPECT_FALSE(platform::testing::Exists(dir_ + "/out.raw"));
  }
}

// 1536 / 1024 gives 1.5 and 10 << 30 gives a bare 10 with no trailing zeros; a value below 1024
// stays in bytes.
TEST(FormatBinarySizeTest, FourSignificantDigits) {
  EXPECT_EQ(FormatBinarySize(int64_t{10} << 30), "10GiB");
  EXPECT_EQ(FormatBinarySize(1536), "1.5KiB");
  EXPECT_EQ(FormatBinarySize(100), "100B");
}

}  // namespace
}  // namespace tolv::vm::drivers::imgutil
