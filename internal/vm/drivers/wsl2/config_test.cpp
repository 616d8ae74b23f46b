/*
 * Runs ValidateConfig on small edits of one valid configuration and compares the exact texts. The
 * refusal tests start from Filled, change a field or two and expect a single error message. The
 * warning test puts a Warnings object behind the log and compares the collected lines in order.
 */
#include "internal/vm/drivers/wsl2/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/foundation/base/log.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using config::doradize::Image;
using config::doradize::ZeviZEZI;

// A configuration as defaults leave it for this driver.
ZeviZEZI Filled() {
  ZeviZEZI y;
  y.vm_type = "wsl2";
  y.mount_type = "wsl2";
  y.arch = "x86_64";
  y.os = "Linux";
  return y;
}

// Collects warning messages for as long as the object lives. The sink captures a pointer to this
// object, so the destructor takes the sink out before the lines go away.
class Warnings {
 public:
  Warnings() {
    base::log::SetSink([this](const base::log::Entry& e) {
      if (e.level == base::log::Level::kWarning) lines.push_back(e.message);
    });
  }
  ~Warnings() { base::log::SetSink({}); }
  std::vector<std::string> lines;
};

TEST(ValidateConfig, RefusalsInRuleOrder) {
  EXPECT_EQ(ValidateConfig(nullptr).message(), "configuration is nil");
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing; a case can
    // only change the configuration it is handed.
    void (*edit)(ZeviZEZI&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mount type", [](ZeviZEZI& y) { y.mount_type = "reverse-sshfs"; },
       "field `mountType` must be `wsl2` for WSL2 driver, got `reverse-sshfs`"},
      {"windows guest", [](ZeviZEZI& y) { y.os = "Windows"; }, "currently Windows guest OS is only supported on QEMU"},
      {"arch", [](ZeviZEZI& y) { y.arch = "aarch64"; }, "unsupported arch: `aarch64`"},
      {"tpm", [](ZeviZEZI& y) { y.tpm = true; }, "field `tpm` is not supported on WSL2 driver"},
      {"mount type before arch", [](ZeviZEZI& y) {
         // Both fields are wrong here. The mount type is checked first, so the expected text does
         // not mention the architecture.
         y.mount_type = "9p";
         y.arch = "riscv64";
       },
       "field `mountType` must be `wsl2` for WSL2 driver, got `9p`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeviZEZI y = Filled();
    c.edit(y);
    EXPECT_EQ(ValidateConfig(&y).message(), c.want);
  }
  // An unset mount type is accepted, unlike a set one with another value.
  ZeviZEZI unset = Filled();
  unset.mount_type.reset();
  EXPECT_FALSE(ValidateConfig(&unset));
}

TEST(ValidateConfig, ImagesOfTheConfiguredArchMustBeTarArchives) {
  struct Case {
    std::string location, arch, want;
  };
  const std::vector<Case> cases = {
      {"https://x.invalid/root.qcow2.xz", "x86_64",
       "unsupported image type for wsl2: \"https://x.invalid/root.qcow2.xz\". wsl2 only supports importing tar "
       "archive root filesystems, not standard VM disk images"},
      {"/img/root.squashfs", "x86_64",
       "unsupported image type for wsl2: \"/img/root.squashfs\". wsl2 does not natively support importing SquashFS "
       "images; please convert the image to a tar archive before importing"},
      {"/img/root.zip", "x86_64",
       "unsupported image type for wsl2: \"/img/root.zip\". A tar archive root filesystem (.tar, .tar.gz, .tar.xz, "
       "etc.) is required"},
      {"/img/root.TAR", "x86_64",
       "unsupported image type for wsl2: \"/img/root.TAR\". A tar archive root filesystem (.tar, .tar.gz, .tar.xz, "
       "etc.) is required"},
      {"/img/root.tar.zst", "x86_64", ""},
      {"/img/root.tgz", "x86_64", ""},
      {"/img/root.tar.gz", "x86_64", ""},
      {"/img/root.qcow2", "aarch64", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ZeviZEZI y = Filled();
    // An empty expected text stands for no error. The last case is a disk image for "aarch64" in
    // an x86_64 configuration and passes, because the type check skips images of other
    // architectures.
    y.images.push_back(Image{.location = c.location, .arch = c.arch});
    EXPECT_EQ(ValidateConfig(&y).message(), c.want);
  }
  // Without a VM type the images are not looked at.
  ZeviZEZI y = Filled();
  y.vm_type.reset();
  y.images.push_back(Image{.location = "/img/root.qcow2", .arch = "x86_64"});
  EXPECT_FALSE(ValidateConfig(&y));
}

TEST(ValidateConfig, UnusedFieldsAreWarningsOnly) {
  Warnings w;
  ZeviZEZI y = Filled();
  y.cpus = 4;
  y.memory = "4GiB";
  // SSH is among the fields exempt from the warning, so the expected top-level line does not name
  // it although the port is set.
  y.ssh.local_port = 60022;
  Image image{.location = "/img/root.tar", .arch = "x86_64"};
  image.initrd = config::doradize::File{.location = "/img/initrd"};
  y.images.push_back(image);
  y.mounts.push_back({.location = "~"});
  y.mounts.push_back({.location = "/tmp", .writable = true});
  y.networks.push_back({.interface = "eth1"});
  // An empty device and a microphone that is off count as unset, which is why no audio line is
  // expected below.
  y.audio.device = "";
  y.audio.microphone = false;
  EXPECT_FALSE(ValidateConfig(&y));
  EXPECT_EQ(w.lines, (std::vector<std::string>{
                         // OS is not among the fields the driver reads: a filled
                         // configuration always names it.
                         "Ignoring: vmType wsl2: [OS CPUs Memory Networks]",
                         "Ignoring: vmType wsl2: images[0]: [Initrd]",
                         "Ignoring: vmType wsl2: mounts[0]: [Location]",
                         "Ignoring: vmType wsl2: mounts[1]: [Location Writable]",
                         "Ignoring: vmType wsl2: networks[0]: [Interface]",
                     }));
  // The next call logs the earlier lines again, so the last check searches for the audio line
  // instead of comparing the whole list.
  w.lines.clear();
  y.audio.device = "default";
  EXPECT_FALSE(ValidateConfig(&y));
  EXPECT_NE(std::find(w.lines.begin(), w.lines.end(), "Ignoring: vmType wsl2: audio: [Device]"), w.lines.end());
}

}  // namespace
}  // namespace tolv::vm::drivers::wsl2
