#include "internal/vm/drivers/registry/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/platform/test_util.h"
#include "internal/vm/config/util/dirnames.h"

namespace tolv::vm::drivers::registry {
namespace {

using config::doradize::Instance;
using config::doradize::ZeviZEZI;

class RegistryTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config::dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      if (name == "VUVU_DRIVERS_PATH") return "/no/such/dir:" + dir_;
      return std::nullopt;
    });
  }
  void TearDown() override {
    config::dirnames::SetEnvLookup({});
    TempDirTest::TearDown();
  }
  // A driver program that answers the instance it was given with another
  // status, and notes its arguments.
  void Script(const std::string& name, const std::string& body) {
    platform::testing::WriteFile(dir_ + "/" + name, "#!/bin/sh\n" + body, 0755);
  }
  std::string Answering(const std::string& status) {
    return "echo \"$@\" > \"$0.args\"\n"
           "read line\n"
           "json=$(printf '%s' \"$line\" | tr -d '\"' | base64 -d)\n"
           "out=$(printf '%s' \"$json\" | sed 's/\"status\":\"[^\"]*\"/\"status\":\"" +
           status + "\"/')\n"
           "printf '\"%s\"\\n' \"$(printf '%s' \"$out\" | base64 -w0)\"\n";
  }
  static Instance WithType(const std::string& type) {
    Instance i;
    i.name = "g1";
    i.config = std::make_shared<ZeviZEZI>();
    i.config->vm_type = type;
    return i;
  }
};

TEST_F(RegistryTest, ResolveVMType) {
  ZeviZEZI y;
  EXPECT_FALSE(ResolveVMType(y));
  EXPECT_EQ(*y.vm_type, "qemu");
  y.vm_type = "vz";
  EXPECT_FALSE(ResolveVMType(y));
  y.vm_type = "nope";
  EXPECT_EQ(ResolveVMType(y).message(), "vmType `nope` is not a registered driver");
  y.vm_type = "";
  EXPECT_EQ(ResolveVMType(y).message(), "vmType `` is not a registered driver");
  Instance vz = WithType("vz");
  EXPECT_EQ(InspectStatus(base::Context::Background(), &vz).error().message(), "unknown or unsupported VM type: vz");
  EXPECT_EQ(InspectStatus(base::Context::Background(), nullptr).error().message(),
            "instance or its configuration is not properly initialized");
}

TEST_F(RegistryTest, BuiltinInfo) {
  auto q = Get("qemu");
  ASSERT_TRUE(q.found && q.internal);
  EXPECT_EQ(*json::Encode(q.internal->GetInfo(base::Context::Background())),
            R"({"name":"qemu","vsockPort":0,"virtioPort":"","features":{"dynamicSSHAddress":false,)"
            R"("staticSSHPort":false,"skipSocketForwarding":false,"noCloudInit":false,"rosettaEnabled":false,)"
            R"("rosettaBinFmt":false,"supportedImageFormats":["qcow2","raw","vmdk","vhdx"]}})");
  Instance i = WithType("qemu");
  EXPECT_EQ(*InspectStatus(base::Context::Background(), &i), "");
  auto w = Get("wsl2");
  ASSERT_TRUE(w.internal);
  auto info = w.internal->GetInfo(base::Context::Background());
  EXPECT_TRUE(info.features.dynamic_ssh_address && info.features.static_ssh_port &&
              info.features.skip_socket_forwarding && info.features.no_cloud_init);
  // No wsl.exe here: the listing fails and the instance is broken.
  Instance wi = WithType("wsl2");
  EXPECT_EQ(*InspectStatus(base::Context::Background(), &wi), "Broken");
  EXPECT_EQ(wi.ssh_local_port, 22);
  EXPECT_EQ(wi.errors.size(), 1u);
}

TEST_F(RegistryTest, SecondRegistrationOfANameIsIgnored) {
  Register(base::Context::Background(), [] { return Get("qemu").internal; });
  auto info = Get("qemu").internal->GetInfo(base::Context::Background());
  EXPECT_EQ(info.features.supported_image_formats.size(), 4u);
}

TEST_F(RegistryTest, ExternalDriverExchange) {
  Script("vuvu-driver-foo.exe", Answering("Running"));
  Script("vuvu-driver-nosuffix", Answering("Running"));
  Script("Vuvu-Driver-upper.exe", Answering("Running"));
  Script("vuvu-driver-qemu.exe", Answering("Running"));
  ZeviZEZI y;
  y.vm_type = "foo";
  EXPECT_FALSE(ResolveVMType(y));
  y.vm_type = "nosuffix";
  EXPECT_TRUE(ResolveVMType(y));
  y.vm_type = "upper";
  EXPECT_TRUE(ResolveVMType(y));
  EXPECT_TRUE(Get("qemu").internal != nullptr);
  Instance i = WithType("foo");
  i.status = "";
  auto status = InspectStatus(base::Context::Background(), &i);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, "Running");
  EXPECT_EQ(i.status, "Running");
  EXPECT_EQ(i.name, "g1");
  ASSERT_TRUE(i.config);
  EXPECT_EQ(*i.config->vm_type, "foo");
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/vuvu-driver-foo.exe.args"), "--inspect-status\n");
}

TEST_F(RegistryTest, ExternalDriverFailures) {
  Script("vuvu-driver-boom.exe", "cat >/dev/null\necho boom >&2\nexit 3\n");
  Script("vuvu-driver-junk.exe", "cat >/dev/null\necho not-base64\n");
  Script("vuvu-driver-late.exe", Answering("Running") + "exit 4\n");
  Instance i = WithType("boom");
  auto s = InspectStatus(base::Context::Background(), &i);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "inspect status command failed: exit status 3; stderr: boom");
  Instance j = WithType("junk");
  EXPECT_FALSE(InspectStatus(base::Context::Background(), &j).has_value());
  Instance k = WithType("late");
  auto late = InspectStatus(base::Context::Background(), &k);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message().starts_with("inspect status command failed: exit status 4"));
  EXPECT_EQ(k.status, "");  // the caller's instance is left as it was
}

}  // namespace
}  // namespace tolv::vm::drivers::registry
