#include "internal/vm/instance/vmconfig.h"

#include <gtest/gtest.h>

#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/zevizezi/zevizezi.h"

namespace tolv::vm::instance {
namespace {

using platform::testing::WriteFile;

class VMConfigTest : public platform::testing::TempDirTest {
 protected:
  guest::hostimage::Plan PlanFor(const std::string& image) {
    guest::hostimage::Plan p;
    p.host.system = "debian-12";
    p.host.version = "12";
    p.host.arch = "amd64";
    p.version = "12";
    p.format = "qcow2";
    p.digest = "sha256:" + std::string(64, 'a');
    p.path = image;
    return p;
  }
};

TEST_F(VMConfigTest, BootFilesBesideTheImage) {
  const std::string image = Path("debian-12-tolv-0123.qcow2");
  WriteFile(image, "q", 0600);
  ImageSource bare = ImageBeside(image);
  EXPECT_EQ(bare.location, image);
  EXPECT_EQ(bare.kernel, "");
  EXPECT_EQ(bare.initrd, "");
  EXPECT_EQ(bare.cmdline, "");
  WriteFile(Path("debian-12-tolv-0123.vmlinuz"), "k", 0600);
  WriteFile(Path("debian-12-tolv-0123.initrd"), "i", 0600);
  WriteFile(Path("debian-12-tolv-0123.cmdline"), "root=/dev/vda rw console=ttyS0", 0600);
  ImageSource s = ImageBeside(image);
  EXPECT_EQ(s.kernel, Path("debian-12-tolv-0123.vmlinuz"));
  EXPECT_EQ(s.initrd, Path("debian-12-tolv-0123.initrd"));
  EXPECT_EQ(s.cmdline, "root=/dev/vda rw console=ttyS0");
}

TEST_F(VMConfigTest, TheBoundImageComesFromTheTemplate) {
  const std::string state = Path("state");
  auto none = BoundImage(state);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("未找到 Linux 系统镜像"), std::string::npos) << none.error().message();

  const std::string image = Path("img.qcow2");
  WriteFile(image, "q", 0600);
  ASSERT_FALSE(guest::guestos::WriteLinuxTemplate(state, PlanFor(image)));
  auto bound = BoundImage(state);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->location, image);
  EXPECT_EQ(bound->digest, "sha256:" + std::string(64, 'a'));
  EXPECT_EQ(bound->arch, "x86_64");

  // The image file went away: the start says which file is missing.
  ASSERT_EQ(::unlink(image.c_str()), 0);
  auto gone = BoundImage(state);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find(image), std::string::npos) << gone.error().message();
}

TEST_F(VMConfigTest, TheConfigurationLoadsWithTheImageAndResources) {
  ImageSource s;
  s.location = Path("img.qcow2");
  s.arch = "x86_64";
  s.digest = "sha256:" + std::string(64, 'b');
  s.kernel = Path("img.vmlinuz");
  s.initrd = Path("img.initrd");
  s.cmdline = "root=/dev/vda rw";
  const std::string text = ConfigText(s, {.cpus = 3, .memory_gib = 5, .disk_gib = 30});
  config::dirnames::HomeScope home(Path("vuvu"));
  auto y = config::zevizezi::Load(base::Context::Background(), text, Path("vuvu/i/vuvu.yaml"));
  ASSERT_TRUE(y) << y.error().message();
  EXPECT_EQ(y->vm_type.value_or(""), "qemu");
  EXPECT_EQ(y->os.value_or(""), "Linux");
  EXPECT_EQ(y->arch.value_or(""), "x86_64");
  EXPECT_EQ(y->cpus.value_or(0), 3);
  EXPECT_EQ(y->memory.value_or(""), "5GiB");
  EXPECT_EQ(y->disk.value_or(""), "30GiB");
  EXPECT_TRUE(y->firmware.legacy_bios.value_or(false));
  EXPECT_EQ(y->video.display.value_or(""), "none");
  ASSERT_EQ(y->images.size(), 1u);
  EXPECT_EQ(y->images[0].location, s.location);
  EXPECT_EQ(y->images[0].digest, s.digest);
  ASSERT_TRUE(y->images[0].kernel);
  EXPECT_EQ(y->images[0].kernel->location, s.kernel);
  EXPECT_EQ(y->images[0].kernel->cmdline, s.cmdline);
  ASSERT_TRUE(y->images[0].initrd);
  EXPECT_EQ(y->images[0].initrd->location, s.initrd);
  EXPECT_TRUE(y->mounts.empty()) << "no host folder is shared by default";
}

// The guest's host name lives in its hardware identity, where the host-name
// change edits it; without one the profile's name is used.
TEST_F(VMConfigTest, TheHostNameIsTheIdentitysWhenThereIsOne) {
  ImageSource s;
  s.location = Path("img.qcow2");
  s.arch = "x86_64";
  auto id = NewIdentity("box-1");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->uuid.empty());
  EXPECT_FALSE(id->mac_address.empty());
  const std::string text = ConfigText(s, {}, id);
  EXPECT_EQ(GuestHostname(text, "profile"), "box-1");
  EXPECT_EQ(GuestHostname(ConfigText(s, {}), "profile"), "profile");
  EXPECT_EQ(GuestHostname("not json", "profile"), "profile");
  config::dirnames::HomeScope home(Path("vuvu"));
  auto y = config::zevizezi::Load(base::Context::Background(), text, Path("vuvu/i/vuvu.yaml"));
  ASSERT_TRUE(y) << y.error().message();
  ASSERT_TRUE(y->guest_identity);
  EXPECT_EQ(*y->guest_identity, *id);
  EXPECT_FALSE(NewIdentity("not a host name!")) << "a name the identity refuses gives none";
}

}  // namespace
}  // namespace tolv::vm::instance
