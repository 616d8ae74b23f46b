/*
 * Checks the files made before the first boot, from the lines of the seed up to a real overlay
 * made by qemu-img. The fixture gives each case its own temporary folder, and a case skips when
 * its tool is not installed. The overlay cases compare the image's bytes before and after and ask
 * imgutil what was really created, so they do not depend on how MakeOverlay builds its command.
 */
#include "internal/vm/instance/prepare.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/imgutil/imgutil.h"

namespace tolv::vm::instance {
namespace {

using platform::testing::ReadFile;

class PrepareTest : public platform::testing::TempDirTest {
 protected:
  // Runs qemu-img with the given arguments. It returns void because a gtest ASSERT can be used
  // only in a function that returns nothing.
  void MakeImage(const std::vector<std::string>& args) {
    proc::Command cmd;
    cmd.name = "qemu-img";
    cmd.args = args;
    auto ran = proc::Run(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(ran) << ran.error().message();
  }
};

// The inputs mix surrounding blanks, a missing final newline and a present one; each line file
// must still end in exactly one newline.
TEST(SeedFiles, NamesAndLines) {
  auto files = SeedFiles(" box \n", "tolv", "-----BEGIN KEY-----\nx\n", "ssh-ed25519 AAAA h", "ssh-ed25519 BBBB u\n");
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].name, "HOSTNAME");
  EXPECT_EQ(files[0].data, "box\n");
  EXPECT_EQ(files[1].name, "HOSTKEY");
  EXPECT_EQ(files[1].data, "-----BEGIN KEY-----\nx\n") << "the private key is passed byte for byte";
  EXPECT_EQ(files[2].name, "HOSTKEY.PUB");
  EXPECT_EQ(files[2].data, "ssh-ed25519 AAAA h\n");
  EXPECT_EQ(files[3].name, "AUTHKEYS");
  EXPECT_EQ(files[3].data, "ssh-ed25519 BBBB u\n");
  EXPECT_EQ(files[4].name, "USER");
  EXPECT_EQ(files[4].data, "tolv\n");
}

TEST_F(PrepareTest, TheSeedVolumeHoldsTheKeys) {
  if (!proc::LookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  Layout l;
  // Folder and name are enough: WriteSeed takes the key and seed paths from dir, and the user
  // key's comment from name.
  l.dir = dir_;
  l.name = "inst";
  ASSERT_FALSE(WriteSeed(base::Context::Background(), l, "box", "robin07"));
  const std::string iso = ReadFile(l.Seed());
  EXPECT_EQ(platform::testing::ModeOf(l.Seed()), 0600u);
  // ISO 9660 keeps its first 16 sectors of 2048 bytes free, so the first volume descriptor starts
  // at 0x8000. Its first byte is the type and the next five are the identifier "CD001".
  EXPECT_EQ(iso.substr(0x8001, 5), "CD001");
  const std::string pub = ReadFile(l.HostKey() + ".pub");
  // File data lies uncompressed in the volume, so the whole line of the .pub file can be found as
  // it stands.
  EXPECT_NE(iso.find(pub), std::string::npos) << "the host key's public half is on the volume";
  EXPECT_NE(iso.find(ReadFile(l.UserKey() + ".pub")), std::string::npos);
  EXPECT_NE(iso.find("CIDATA"), std::string::npos);
  EXPECT_NE(iso.find("robin07\n"), std::string::npos) << "the seed names the account the key is for";
}

TEST_F(PrepareTest, TheDiskIsAnOverlayThatNeverWritesTheImage) {
  if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  const std::string image = Path("base.qcow2");
  MakeImage({"create", "-q", "-f", "qcow2", image, "64M"});
  // The whole image is kept in memory so that the later comparison notices a change to any byte,
  // header included.
  const std::string before = ReadFile(image);
  const std::string disk = Path("disk");
  // Asks for 1 GiB over a 64 MiB image, so the size found below can only come from the argument.
  ASSERT_FALSE(MakeOverlay(base::Context::Background(), image, disk, int64_t{1} << 30));
  EXPECT_EQ(platform::testing::ModeOf(disk), 0600u);
  auto info = drivers::imgutil::GetInfo(base::Context::Background(), disk);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->format.value_or(""), "qcow2");
  EXPECT_EQ(info->backing_filename.value_or(""), image);
  EXPECT_EQ(info->vsize.value_or(0), int64_t{1} << 30);
  // A write through the overlay lands in the overlay alone.
  proc::Command io;
  io.name = "qemu-io";
  io.args = {"-f", "qcow2", "-c", "write -P 0x5a 0 1M", disk};
  if (proc::LookPath("qemu-io")) {
    auto ran = proc::Run(base::Context::Background(), std::move(io));
    ASSERT_TRUE(ran) << ran.error().message();
  }
  EXPECT_EQ(ReadFile(image), before);
  // The overlay is never smaller than the image.
  ASSERT_FALSE(MakeOverlay(base::Context::Background(), image, Path("small"), 1 << 20));
  auto small = drivers::imgutil::GetInfo(base::Context::Background(), Path("small"));
  ASSERT_TRUE(small);
  // 1 MiB was asked for, but the image's 64 MiB is the lower bound.
  EXPECT_EQ(small->vsize.value_or(0), 64 << 20);
}

TEST_F(PrepareTest, AnImageThatNamesAnotherFileIsRefused) {
  if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  MakeImage({"create", "-q", "-f", "qcow2", Path("under.qcow2"), "64M"});
  // over.qcow2 is itself an overlay, the kind of image that would make the guest's disk depend on
  // a further file.
  MakeImage({"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", Path("under.qcow2"), Path("over.qcow2")});
  base::Error err = MakeOverlay(base::Context::Background(), Path("over.qcow2"), Path("disk"), 1 << 30);
  ASSERT_TRUE(err);
  // The wording shows that the refusal is about the backing file and not some other failure of the
  // call.
  EXPECT_NE(err.message().find("backing file"), std::string::npos) << err.message();
  EXPECT_FALSE(platform::testing::Exists(Path("disk")));
  EXPECT_FALSE(platform::testing::Exists(Path("disk.tmp")));
}

}  // namespace
}  // namespace tolv::vm::instance
