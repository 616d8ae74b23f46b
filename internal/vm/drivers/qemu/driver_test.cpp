#include "internal/vm/drivers/qemu/driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "internal/base/text.h"
#include "internal/platform/test_util.h"

namespace tolv::vm::drivers::qemu {
namespace {

class DriverTest : public platform::testing::TempDirTest {
 protected:
  int Listen(const std::string& path) {
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(l, 4), 0);
    return l;
  }
};

TEST_F(DriverTest, ArgumentTemplates) {
  int l1 = Listen(dir_ + "/a.sock"), l2 = Listen(dir_ + "/b \"q\".sock");
  std::vector<int> files;
  auto plain = ApplyTemplate("-m", files, -1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "-m");
  auto one = ApplyTemplate("socket,id=net1,fd={{ fd_connect " + base::Quote(dir_ + "/a.sock") + " }}", files, -1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, "socket,id=net1,fd=3");
  auto two = ApplyTemplate("fd={{ fd_connect " + base::Quote(dir_ + "/b \"q\".sock") + " }}", files, -1);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, "fd=4");
  EXPECT_EQ(files.size(), 2u);
  auto d = ApplyTemplate("local.str={{ fd_dgram }}", files, 77);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "local.str=5");
  EXPECT_EQ(files.back(), 77);
  EXPECT_EQ(ApplyTemplate("{{ fd_dgram }}", files, -1).error().message(), "fd_dgram: no datagram socket");
  auto missing = ApplyTemplate("{{ fd_connect \"" + dir_ + "/none.sock\" }}", files, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("fd_connect: ", 0), 0u);
  EXPECT_EQ(ApplyTemplate("{{ fd_connect 3 }}", files, -1).error().message(), "fd_connect: non-string argument 3");
  for (size_t i = 0; i + 1 < files.size(); ++i) ::close(files[i]);
  ::close(l1);
  ::close(l2);
}

std::shared_ptr<driver::Instance> NewInstance(const std::string& dir) {
  auto inst = std::make_shared<driver::Instance>();
  inst->name = "default";
  inst->dir = dir;
  inst->config = std::make_shared<ZeviZEZI>();
  inst->config->arch = "x86_64";
  inst->config->vm_type = "qemu";
  return inst;
}

TEST_F(DriverTest, InfoAndTheOperationsThatDoNothing) {
  VuvuQemuDriver d;
  auto ctx = base::Context::Background();
  auto info = d.GetInfo(ctx);
  EXPECT_EQ(info.name, "qemu");
  EXPECT_EQ(info.virtio_port, "io.deru-vo.guest_agent.0");
  EXPECT_EQ(info.instance_dir, "");
  EXPECT_EQ(info.features.supported_image_formats, (std::vector<std::string>{"qcow2", "raw", "vmdk", "vhdx"}));
  EXPECT_FALSE(info.features.dynamic_ssh_address);
  EXPECT_FALSE(d.ForwardGuestAgent(ctx));
  d.Bind(NewInstance(dir_));
  EXPECT_EQ(d.GetInfo(ctx).instance_dir, dir_);
  EXPECT_EQ(*d.SSHAddress(ctx), "127.0.0.1");
  driver::Instance i;
  EXPECT_EQ(d.InspectStatus(ctx, i), "");
  EXPECT_FALSE(d.Create(ctx));
  EXPECT_FALSE(d.Delete(ctx));
  EXPECT_TRUE(d.BootScripts(ctx)->empty());
}

TEST_F(DriverTest, StopWithoutAMonitorOnlyCleansUp) {
  VuvuQemuDriver d;
  d.Bind(NewInstance(dir_));
  platform::testing::WriteFile(dir_ + "/vncdisplay", "127.0.0.1:0", 0600);
  platform::testing::WriteFile(dir_ + "/qemu.pid", "999999999\n", 0600);
  EXPECT_FALSE(d.Stop(base::Context::Background()));
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/vncdisplay").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/qemu.pid").c_str(), &st), 0);
}

TEST_F(DriverTest, StartWithoutANetworkImplementationFailsBeforeQEMU) {
  SetStartUsernet({});
  VuvuQemuDriver d;
  auto inst = NewInstance(dir_);
  inst->config->memory = "256MiB";
  inst->config->cpus = 1;
  inst->config->os = "Linux";
  inst->config->firmware.legacy_bios = true;
  d.Bind(inst);
  std::string bin = dir_ + "/bin";
  ::mkdir(bin.c_str(), 0755);
  platform::testing::WriteFile(bin + "/qemu-system-x86_64",
                               "#!/bin/sh\ncase \"$*\" in --version) echo 'QEMU emulator version 7.2.0';;\n"
                               "*accel*) echo tcg;; *netdev*) echo stream;; *cpu*) echo qemu64;; *) echo;; esac\n",
                               0755);
  platform::testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  SetHostAccelerator("tcg");
  base::Error e = d.Start(base::Context::Background(), nullptr);
  SetHostAccelerator(std::nullopt);
  EXPECT_EQ(e.message(), "the user-mode network is not available in this build");
  EXPECT_EQ(d.wait_channel(), nullptr);
}

}  // namespace
}  // namespace tolv::vm::drivers::qemu
