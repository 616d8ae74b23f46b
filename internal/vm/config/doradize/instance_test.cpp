/*
 * Checks the exact JSON text of an Instance, the lenient way back, the protection marker on disk
 * and the name translations. The JSON checks compare literal text, so reordering or renaming a key
 * makes them fail.
 */
#include "internal/vm/config/doradize/instance.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::vm::config::doradize {
namespace {

TEST(Instance, JSONForm) {
  Instance i;
  i.name = "g1";
  i.hostname = "vuvu-g1";
  i.status = "Stopped";
  // This is 2^32, one more than 32 bits can hold. The zero cpus and disk are missing from the
  // expected text.
  i.memory = 4294967296;
  EXPECT_EQ(*InstanceToJSON(i),
            R"({"name":"g1","hostname":"vuvu-g1","status":"Stopped","dir":"","vmType":"","arch":"",)"
            R"("memory":4294967296,"protected":false,"vuvuVersion":""})");
  auto back = InstanceFromJSON(R"({"name":"x","errors":["a","b"],"unknown":1})");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->errors.size(), 2u);
  EXPECT_EQ(back->errors[0].message(), "a");
  EXPECT_EQ(back->errors[1].message(), "b");
  EXPECT_EQ(back->config, nullptr);
  // The line break has to come out as a backslash and n, as the raw string below spells it.
  i.errors.push_back(base::Error::New("x\ny"));
  i.config = std::make_shared<ZeviZEZI>();
  i.config->cpus = 2;
  auto text = *InstanceToJSON(i);
  // The comma after 2 shows that more keys follow: the config's groups are written even when
  // unset.
  EXPECT_NE(text.find(R"("errors":["x\ny"],"config":{"cpus":2,)"), std::string::npos) << text;
}

class ProtectTest : public platform::testing::TempDirTest {};

TEST_F(ProtectTest, ProtectAndUnprotect) {
  Instance i;
  i.dir = dir_;
  // An Error is true on failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(i.Protect());
  EXPECT_TRUE(i.is_protected);
  EXPECT_EQ(platform::testing::ModeOf(dir_ + "/protected"), 0400u);
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/protected"), "");
  ASSERT_FALSE(i.Unprotect());
  EXPECT_FALSE(i.is_protected);
  EXPECT_FALSE(platform::testing::Exists(dir_ + "/protected"));
  // The marker is already gone here, and removing it again must still succeed.
  ASSERT_FALSE(i.Unprotect());
}

TEST(Instance, Words) {
  EXPECT_EQ(NewArch("amd64"), "x86_64");
  EXPECT_EQ(NewArch("arm64"), "aarch64");
  EXPECT_EQ(NewOS("linux"), "Linux");
  // An unknown name comes back unchanged.
  EXPECT_EQ(NewOS("windows"), "windows");
}

}  // namespace
}  // namespace tolv::vm::config::doradize
