/*
 * Checks the default text, the rules of Validate and the limit on socket paths without using the
 * VM home's networks.yaml, as nothing here calls LoadCache. An error object is false when nothing
 * is wrong, so EXPECT_FALSE on Validate expects a valid configuration.
 */
#include "internal/vm/network/networks/networks.h"

#include <gtest/gtest.h>

#include "internal/foundation/yaml/yaml.h"

namespace tolv::vm::network::networks {
namespace {

TEST(Networks, DefaultConfigHasTheFourNetworks) {
  auto c = DefaultConfig();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->networks.has_value());
  EXPECT_EQ(c->networks->size(), 4u);
  EXPECT_EQ(c->networks->at("user-v2").mode, "user-v2");
  EXPECT_EQ(c->networks->at("user-v2").gateway, "192.168.104.1");
  EXPECT_EQ(c->networks->at("shared").dhcp_end, "192.168.105.254");
  EXPECT_EQ(c->networks->at("bridged").interface, "en0");
  EXPECT_EQ(c->group, "admin");
  EXPECT_EQ(c->paths.var_run, "/private/var/run/vuvu");
  EXPECT_TRUE(*c->Usernet("user-v2"));
  EXPECT_FALSE(*c->Usernet("shared"));
  EXPECT_EQ(c->Check("nope").message(), "network `nope` is not defined");
  EXPECT_FALSE(c->Usernet("nope").has_value());
}

TEST(Networks, DefaultTextQuotesTheSocketPath) {
  auto text = DefaultConfigBytes();
  ASSERT_TRUE(text.has_value());
  auto doc = yaml::Read(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // A quote right after the key shows that the path was written as a quoted string.
  EXPECT_NE(text->find("socketVMNet: \""), std::string::npos);
}

TEST(Networks, ValidateRules) {
  Config c;
  // The root exists and is no link, so varRun passes; the empty socketVMNet and sudoers paths are
  // skipped.
  c.paths.var_run = "/";
  c.networks.emplace();
  (*c.networks)["ok"] = Network{"user-v2", "", "192.168.1.1", "", ""};
  EXPECT_FALSE(c.Validate());
  // Validate stops at the first error, so each fault is taken back before the next one is set.
  c.group = "bad group";
  EXPECT_TRUE(c.Validate().message().starts_with("invalid group `bad group`: ")) << c.Validate().message();
  c.group.clear();
  (*c.networks)["bad name"] = Network{"user-v2", "", "", "", ""};
  EXPECT_TRUE(c.Validate().message().starts_with("invalid network name `bad name`: "));
  c.networks->erase("bad name");
  c.paths.var_run = "/private/var/run/has space";
  EXPECT_TRUE(c.Validate().message().starts_with("networks.yaml field `paths.varRun` error: path ")) << c.Validate().message();
  c.paths.var_run = "/no/such/var/run";  // its nearest existing ancestor, "/", is checked
  EXPECT_FALSE(c.Validate());
  c.paths.socket_vmnet = "/no/such/socket_vmnet";
  EXPECT_EQ(c.Validate().message(),
            "networks.yaml: `/no/such/socket_vmnet` (`paths.socketVMNet`) has to be installed");
  // A relative path is refused before the disk is asked, so this is not the error for a missing
  // program.
  c.paths.socket_vmnet = "relative";
  EXPECT_EQ(c.Validate().message(), "networks.yaml field `paths.socketVMNet` error: path `relative` is not an absolute path");
}

TEST(Networks, SocketPaths) {
  EXPECT_EQ(*SockWithDirectory("/run/n", "", "qemu"), "/run/n/default_qemu.sock");
  EXPECT_EQ(*SockWithDirectory("/run/n", "user-v2", "ep"), "/run/n/user-v2_ep.sock");
  // The slash and 89 letters make 90 characters; /user-v2_qemu.sock adds 18, which gives 108, one
  // more than the longest path accepted.
  std::string dir = "/" + std::string(89, 'd');
  auto long_path = SockWithDirectory(dir, "user-v2", "qemu");
  ASSERT_FALSE(long_path.has_value());
  EXPECT_NE(long_path.error().message().find("must be less than UNIX_PATH_MAX=108 characters, but is 108"),
            std::string::npos)
      << long_path.error().message();
}

}  // namespace
}  // namespace tolv::vm::network::networks
