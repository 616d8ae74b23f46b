#include "internal/vm/drivers/imgutil/imgutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/log.h"
#include "internal/platform/test_util.h"
#include "internal/proc/proc.h"
#include "internal/vm/drivers/imgutil/image.h"

namespace tolv::vm::drivers::imgutil {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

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
    TempDirTest::SetUp();
    if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  }
  // A raw image of 8 MiB with data at a few places and holes between.
  std::string MakeRaw(const std::string& name) {
    std::string path = dir_ + "/" + name;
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
    return static_cast<int64_t>(st.st_blocks) * 512;
  }
};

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
    c.args.push_back(q);
    ASSERT_FALSE(QemuImg(c.args));
    auto fmt = DetectFormat(q);
    ASSERT_TRUE(fmt);
    EXPECT_EQ(*fmt, "qcow2");
    std::string ours = dir_ + "/" + c.name + ".ours", theirs = dir_ + "/" + c.name + ".theirs";
    ASSERT_FALSE(native.Convert(base::Context::Background(), "raw", q, ours, std::nullopt, false));
    ASSERT_FALSE(QemuImg({"convert", "-O", "raw", q, theirs}));
    EXPECT_TRUE(ReadFile(ours) == ReadFile(theirs));
    EXPECT_EQ(ReadFile(ours).size(), size_t{8} << 20);
    EXPECT_LT(Allocated(ours), int64_t{2} << 20) << "holes were filled";
  }
}

TEST_F(ImgTest, BackingChainNeedsTheFlagAndReadsThroughIt) {
  std::string raw = MakeRaw("base.raw");
  std::string base = dir_ + "/base.qcow2", top = dir_ + "/top.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, base}));
  ASSERT_FALSE(QemuImg({"create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", top}));
  // The top layer changes the first 64 KiB; the rest comes from the base.
  std::string expected = ReadFile(raw);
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
  base::Error e = native.Convert(base::Context::Background(), "raw", q, out, int64_t{1} << 20, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "specified size 1048576 is smaller than the original image size (8388608) of `" + q + "`");
  struct stat st {};
  EXPECT_NE(::stat(out.c_str(), &st), 0);
  // A larger size grows the result.
  ASSERT_FALSE(native.Convert(base::Context::Background(), "raw", q, out, int64_t{16} << 20, false));
  EXPECT_EQ(ReadFile(out).size(), size_t{16} << 20);
}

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
    EXPECT_EQ(e.message().rfind("image `" + img + "` is not readable: ", 0), 0u) << e.message();
  }
  WriteFile(dir_ + "/text", "just text\n", 0644);
  auto text = DetectFormat(dir_ + "/text");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "raw");
}

TEST_F(ImgTest, RawToRawAtTheSamePathOnlyExtends) {
  std::string raw = MakeRaw("same.raw");
  std::string before = ReadFile(raw);
  std::vector<std::string> logged;
  base::log::SetSink([&](const base::log::Entry& e) { logged.push_back(e.message); });
  NativeImageUtil native;
  base::Error e = native.Convert(base::Context::Background(), "raw", raw, raw, int64_t{10} << 30, false);
  base::log::SetSink({});
  ASSERT_FALSE(e) << e.message();
  struct stat st {};
  ASSERT_EQ(::stat(raw.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{10} << 30);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Expanding to 10GiB"), logged.end());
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
  ASSERT_FALSE(native.CreateDisk(base::Context::Background(), dir_ + "/disk", 1 << 20));
  ASSERT_FALSE(qemu.CreateDisk(base::Context::Background(), dir_ + "/disk", 1 << 20));
  EXPECT_EQ(ReadFile(dir_ + "/disk"), "keep me");
  ASSERT_FALSE(native.CreateDisk(base::Context::Background(), dir_ + "/new", 1000));
  EXPECT_EQ(ReadFile(dir_ + "/new").size(), 1024u);
  ASSERT_FALSE(qemu.CreateDisk(base::Context::Background(), dir_ + "/new.qcow2", 64 << 20));
  auto fmt = DetectFormat(dir_ + "/new.qcow2");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(*fmt, "qcow2");
  ASSERT_FALSE(qemu.ResizeDisk(base::Context::Background(), dir_ + "/new.qcow2", 128 << 20));
  auto info = GetInfo(base::Context::Background(), dir_ + "/new.qcow2");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vsize.value_or(0), 128 << 20);
  ASSERT_FALSE(native.ResizeDisk(base::Context::Background(), dir_ + "/new", 1));
  EXPECT_EQ(ReadFile(dir_ + "/new").size(), 512u);
}

TEST_F(ImgTest, BaseDiskRulesOnQemuImgInfo) {
  std::string raw = MakeRaw("b.raw");
  std::string plain = dir_ + "/plain.qcow2", ext = dir_ + "/ext.qcow2", top = dir_ + "/top.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, plain}));
  ASSERT_FALSE(QemuImg({"create", "-f", "qcow2", "-o", "data_file=" + dir_ + "/ext.data", ext, "8M"}));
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

  // The native reader reads through the external data file.
  NativeImageUtil native;
  ASSERT_FALSE(native.Convert(ctx, "raw", ext, dir_ + "/ext.raw", std::nullopt, false));
  EXPECT_EQ(ReadFile(dir_ + "/ext.raw").size(), size_t{8} << 20);
}

TEST_F(ImgTest, BaseDiskChildrenAndVmdkExtents) {
  Info same;
  same.filename = "/d/x.qcow2";
  same.format = "qcow2";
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
  vmdk.format_specific = InfoFormatSpecific{"vmdk", json::Raw{R"({"extents":[{"filename":"/d/a.vmdk"}]})"}};
  std::vector<std::string> warned;
  base::log::SetSink([&](const base::log::Entry& e) { warned.push_back(e.message); });
  EXPECT_FALSE(AcceptableAsBaseDisk(vmdk));
  base::log::SetSink({});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("Unsupported image format `vmdk`.", 0), 0u);
  vmdk.format_specific->data.text = R"({"extents":[{"filename":"/d/a-flat.vmdk"}]})";
  EXPECT_EQ(RejectExternalFileReferences(vmdk).message(),
            "image (`/d/a.vmdk`) must not have an extent file (`/d/a-flat.vmdk`)");
}

TEST_F(ImgTest, ProxyFallsBackOnlyWhenQemuImgIsMissing) {
  std::string raw = MakeRaw("p.raw");
  std::string q = dir_ + "/p.qcow2";
  ASSERT_FALSE(QemuImg({"convert", "-O", "qcow2", raw, q}));
  auto ctx = base::Context::Background();
  {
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
  EXPECT_NE(e.message().find("broken"), std::string::npos) << e.message();
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/failed.raw").c_str(), &st), 0) << "the native tool was not tried";
}

TEST(FormatBinarySizeTest, FourSignificantDigits) {
  EXPECT_EQ(FormatBinarySize(int64_t{10} << 30), "10GiB");
  EXPECT_EQ(FormatBinarySize(1536), "1.5KiB");
  EXPECT_EQ(FormatBinarySize(100), "100B");
}

}  // namespace
}  // namespace tolv::vm::drivers::imgutil
