/*
 * Registers the built-in drivers for real, then checks what each reports about itself and which
 * status the registry derives for an instance on a host with neither WSL nor a compute service.
 * The registry is shared by the whole process, so each test can call RegisterDrivers without
 * regard to order.
 */
#include "internal/vm/drivers/builtin/builtin.h"

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/vm/drivers/registry/registry.h"

namespace tolv::vm::drivers::builtin {
namespace {

using config::doradize::Instance;
using config::doradize::ZeviZEZI;

// The config has to exist before the type is set, since the type is stored in it. The instance has
// no directory and no process behind it.
Instance WithType(const std::string& type) {
  Instance i;
  i.name = "g1";
  i.config = std::make_shared<ZeviZEZI>();
  i.config->vm_type = type;
  return i;
}

TEST(BuiltinDrivers, RegisteredUnderTheirNames) {
  RegisterDrivers();
  RegisterDrivers();  // once per process
  const auto ctx = base::Context::Background();
  auto q = registry::Get("qemu");
  ASSERT_TRUE(q.found && q.internal);
  // The whole encoded record is compared, so a new or renamed field shows up here. Image formats
  // are left out of the encoding when a driver lists none, as with wsl2.
  EXPECT_EQ(*json::Encode(q.internal->GetInfo(ctx)),
            R"({"name":"qemu","vsockPort":0,"virtioPort":"io.deru-vo.guest_agent.0","features":{)"
            R"("dynamicSSHAddress":false,"staticSSHPort":false,"skipSocketForwarding":false,"noCloudInit":false,)"
            R"("rosettaEnabled":false,"rosettaBinFmt":false,"supportedImageFormats":["qcow2","raw","vmdk","vhdx"]}})");
  auto w = registry::Get("wsl2");
  ASSERT_TRUE(w.internal);
  EXPECT_EQ(*json::Encode(w.internal->GetInfo(ctx)),
            R"({"name":"wsl2","vsockPort":0,"virtioPort":"","features":{"dynamicSSHAddress":true,)"
            R"("staticSSHPort":true,"skipSocketForwarding":true,"noCloudInit":true,"rosettaEnabled":false,)"
            R"("rosettaBinFmt":false}})");
  auto h = registry::Get("hcs");
  ASSERT_TRUE(h.internal);
  auto info = h.internal->GetInfo(ctx);
  EXPECT_EQ(info.name, "hcs");
  EXPECT_FALSE(info.features.no_cloud_init);
  EXPECT_EQ(info.features.supported_image_formats, std::vector<std::string>{"vhdx"});
}

TEST(BuiltinDrivers, StatusOnThisHost) {
  RegisterDrivers();
  const auto ctx = base::Context::Background();
  // QEMU leaves the status to the process-id files.
  Instance q = WithType("qemu");
  EXPECT_EQ(*registry::InspectStatus(ctx, &q), "");
  // No wsl.exe here: the listing fails and the instance is broken.
  Instance w = WithType("wsl2");
  EXPECT_EQ(*registry::InspectStatus(ctx, &w), "Broken");
  // The port is filled in even though the inspection failed, and the failure is kept in errors,
  // not returned.
  EXPECT_EQ(w.ssh_local_port, 22);
  EXPECT_EQ(w.errors.size(), 1u);
  // No compute service here: no compute system, the process-id files decide.
  Instance h = WithType("hcs");
  // An empty status means the driver has no verdict; unlike the WSL2 case, no error is recorded.
  EXPECT_EQ(*registry::InspectStatus(ctx, &h), "");
  EXPECT_EQ(h.ssh_local_port, 22);
  EXPECT_TRUE(h.errors.empty());
}

}  // namespace
}  // namespace tolv::vm::drivers::builtin
