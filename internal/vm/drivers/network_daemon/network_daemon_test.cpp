#include "internal/vm/drivers/network_daemon/network_daemon.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::vm::drivers::network_daemon {
namespace {

class DaemonTest : public platform::testing::TempDirTest {
 protected:
  Config Fixture(bool installed) {
    Config c;
    c.group = "admin";
    c.paths.var_run = "/private/var/run/vuvu";
    c.paths.socket_vmnet = dir_ + (installed ? "/socket_vmnet" : "/absent/socket_vmnet");
    if (installed) platform::testing::WriteFile(c.paths.socket_vmnet, "#!/bin/sh\n", 0755);
    c.networks.emplace();
    (*c.networks)["user-v2"] = {"user-v2", "", "", "", ""};
    (*c.networks)["shared"] = {"shared", "", "192.168.105.1", "192.168.105.254", "255.255.255.0"};
    (*c.networks)["bridged"] = {"bridged", "en0", "", "", ""};
    (*c.networks)["host"] = {"host", "", "192.168.106.1", "192.168.106.254", "255.255.255.0"};
    return c;
  }
};

TEST_F(DaemonTest, NamesAndCommands) {
  Config c = Fixture(true);
  EXPECT_EQ(BridgeName(c, "bridged"), "en0");
  EXPECT_EQ(BridgeName(c, "shared"), "vuvu-shared");
  EXPECT_EQ(Sock(c, "host"), "/private/var/run/vuvu/socket_vmnet.host");
  EXPECT_EQ(PIDFile(c, "host", "socket_vmnet"), "/private/var/run/vuvu/host_socket_vmnet.pid");
  EXPECT_EQ(MkdirCmd(c), "/bin/mkdir -m 775 -p /private/var/run/vuvu");
  EXPECT_EQ(StopCmd(c, "host", "socket_vmnet"), "/usr/bin/pkill -F /private/var/run/vuvu/host_socket_vmnet.pid");
  EXPECT_EQ(*StartCmd(c, "host", "socket_vmnet"),
            c.paths.socket_vmnet +
                " --pidfile=/private/var/run/vuvu/host_socket_vmnet.pid --socket-group=admin --vmnet-mode=host"
                " --vmnet-gateway=192.168.106.1 --vmnet-dhcp-end=192.168.106.254 --vmnet-mask=255.255.255.0"
                " /private/var/run/vuvu/socket_vmnet.host");
  EXPECT_EQ(*StartCmd(c, "bridged", "socket_vmnet"),
            c.paths.socket_vmnet +
                " --pidfile=/private/var/run/vuvu/bridged_socket_vmnet.pid --socket-group=admin --vmnet-mode=bridged"
                " --vmnet-interface=en0 /private/var/run/vuvu/socket_vmnet.bridged");
  EXPECT_EQ(DaemonPath(c, "other").error().message(), "unknown daemon type `other`");
  EXPECT_TRUE(*IsDaemonInstalled(c, "socket_vmnet"));
  EXPECT_TRUE(DigestSpec(c, "socket_vmnet")->starts_with("sha256:"));
  EXPECT_EQ(DigestSpec(c, "socket_vmnet")->size(), 71u);
  Config missing = Fixture(false);
  EXPECT_FALSE(*IsDaemonInstalled(missing, "socket_vmnet"));
  EXPECT_EQ(User(missing, "socket_vmnet").error().message(),
            "daemon `socket_vmnet` (path=`" + missing.paths.socket_vmnet + "`) is not available");
  EXPECT_FALSE(StartCmd(missing, "host", "socket_vmnet"));
}

TEST_F(DaemonTest, SudoersText) {
  Config c = Fixture(true);
  auto root = osutil::LookupUser("root");
  ASSERT_TRUE(root);
  auto text = SudoersFor(c);
  ASSERT_TRUE(text) << text.error().message();
  std::string want = "%admin ALL=(root:wheel) NOPASSWD:NOSETENV: /bin/mkdir -m 775 -p /private/var/run/vuvu\n";
  for (std::string n : {"bridged", "host", "shared"}) {
    want += "\n# Manage \"" + n + "\" network daemons\n\n%admin ALL=(root:" + root->group +
            ") NOPASSWD:NOSETENV: \\\n    " + *StartCmd(c, n, "socket_vmnet") + ", \\\n    " +
            StopCmd(c, n, "socket_vmnet") + "\n";
  }
  EXPECT_EQ(*text, want);

  Config none = Fixture(false);
  none.group = "";
  EXPECT_EQ(*SudoersFor(none),
            "% ALL=(root:wheel) NOPASSWD:NOSETENV: /bin/mkdir -m 775 -p /private/var/run/vuvu\n"
            "\n# Manage \"bridged\" network daemons\n"
            "\n# Manage \"host\" network daemons\n"
            "\n# Manage \"shared\" network daemons\n");

  platform::testing::WriteFile(dir_ + "/sudoers", want, 0644);
  EXPECT_FALSE(VerifySudoAccess(base::Context::Background(), c, dir_ + "/sudoers"));
  platform::testing::WriteFile(dir_ + "/sudoers", want + " ", 0644);
  base::Error e = VerifySudoAccess(base::Context::Background(), c, dir_ + "/sudoers");
  EXPECT_EQ(e.message().rfind("sudoers file `" + dir_ + "/sudoers` is out of sync and must be regenerated (Hint: run `", 0),
            0u)
      << e.message();
}

}  // namespace
}  // namespace tolv::vm::drivers::network_daemon
