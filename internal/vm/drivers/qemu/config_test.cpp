#include "internal/vm/drivers/qemu/config.h"
#include "internal/vm/config/util/reflectutil.h"

#include <gtest/gtest.h>

#include "internal/foundation/base/log.h"

namespace tolv::vm::drivers::qemu {
namespace {

using config::doradize::ZeviZEZI;

class QemuConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::SetSink([this](const base::log::Entry& e) { logged_.push_back(e.message); });
  }
  void TearDown() override { base::log::SetSink({}); }
  std::vector<std::string> logged_;
};

TEST_F(QemuConfigTest, MountTypes) {
  ZeviZEZI y;
  EXPECT_FALSE(FillConfig(&y, "/i"));
  EXPECT_EQ(*y.vm_type, "qemu");
  EXPECT_EQ(*y.mount_type, "reverse-sshfs");
  EXPECT_EQ(*y.video.vnc.display, "127.0.0.1:0,to=9");
  y = {};
  y.mount_type = "default";
  EXPECT_FALSE(FillConfig(&y, "/i"));
  EXPECT_EQ(*y.mount_type, "reverse-sshfs");
  y = {};
  y.mount_type = "9p";
  EXPECT_EQ(FillConfig(&y, "/i").message(), "mount type `9p` is explicitly unsupported");
  y = {};
  y.mount_type = "virtiofs";
  y.mounts.resize(2);
  EXPECT_EQ(FillConfig(&y, "/i").message(),
            "field `mountType` must be `reverse-sshfs` for QEMU driver on Windows, got `virtiofs`");
  EXPECT_EQ(*y.mounts[0].virtiofs.queue_size, 1024);
  y = {};
  y.mount_types_unsupported = {"reverse-sshfs"};
  EXPECT_EQ(FillConfig(&y, "/i").message(), "mount type `reverse-sshfs` is explicitly unsupported");
  ZeviZEZI empty;
  EXPECT_FALSE(ValidateConfig(&empty));
  EXPECT_EQ(ValidateConfig(nullptr).message(), "configuration is nil");
}

TEST_F(QemuConfigTest, CpuTypeMovesIntoVmOpts) {
  ZeviZEZI y;
  y.cpu_type = {{"x86_64", "host"}, {"aarch64", ""}};
  EXPECT_FALSE(FillConfig(&y, "/i"));
  EXPECT_TRUE(y.cpu_type.empty());
  EXPECT_EQ(y.vm_opts.at("qemu").dump(), R"({"cpuType":{"x86_64":"host"}})");
  ZeviZEZI c;
  c.cpu_type = {{"x86_64", "host"}};
  c.vm_opts["qemu"] = json::Value::parse(R"({"cpuType":{"x86_64":"qemu64"}})");
  logged_.clear();
  EXPECT_FALSE(FillConfig(&c, "/i"));
  EXPECT_EQ(c.vm_opts.at("qemu").dump(), R"({"cpuType":{"x86_64":"qemu64"}})");
  bool conflict = false;
  for (const auto& l : logged_) conflict = conflict || l.starts_with("Conflicting cpuType for arch `x86_64`");
  EXPECT_TRUE(conflict);
}

TEST_F(QemuConfigTest, MinimumVersionAndIgnoredFields) {
  ZeviZEZI y;
  y.vm_opts["qemu"] = json::Value::parse(R"({"minimumVersion":"11.0.0"})");
  EXPECT_FALSE(ValidateConfig(&y));
  y.vm_opts["qemu"] = json::Value::parse(R"({"minimumVersion":"11.0"})");
  EXPECT_EQ(ValidateConfig(&y).message(),
            "field `vmOpts.qemu.minimumVersion` must be a semvar value, got `11.0`: invalid semantic version: 11.0");
  y.vm_opts.clear();
  y.vm_type = "qemu";
  y.networks.resize(2);
  y.networks[0].vuvu = "user-v2";
  y.networks[1].vz_nat = true;
  y.audio.microphone = true;
  logged_.clear();
  EXPECT_FALSE(ValidateConfig(&y));
  EXPECT_EQ(logged_, (std::vector<std::string>{"vmType qemu: ignoring networks[1]: [VZNAT]",
                                               "vmType qemu: ignoring audio: [Microphone]"}));
  // A microphone turned off and an audio device are no reason to warn; a
  // network entry's vzNAT is, even when false.
  y.audio.microphone = false;
  y.audio.device = "default";
  y.networks[1].vz_nat = false;
  logged_.clear();
  EXPECT_FALSE(ValidateConfig(&y));
  EXPECT_EQ(logged_, (std::vector<std::string>{"vmType qemu: ignoring networks[1]: [VZNAT]"}));
}

TEST(UnknownNonEmptyFields, OfAConfiguration) {
  ZeviZEZI y;
  EXPECT_TRUE(config::reflectutil::UnknownNonEmptyFields(y, "Mounts").empty());
  y.mount_type = "9p";
  y.mounts.clear();
  EXPECT_EQ(config::reflectutil::UnknownNonEmptyFields(y, "Mounts"), std::vector<std::string>{"MountType"});
  config::doradize::Network n;
  n.mac_address = "52:55:55:00:00:01";
  n.vz_nat = true;
  EXPECT_EQ(config::reflectutil::UnknownNonEmptyFields(n, "Vuvu"), (std::vector<std::string>{"VZNAT", "MACAddress"}));
}

}  // namespace
}  // namespace tolv::vm::drivers::qemu
