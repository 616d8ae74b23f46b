#include "internal/tools/hosttools/grants.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;

class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_); }
  std::string Path() { return temp_.path() + "/host-grants.json"; }
  std::string Text() {
    std::ifstream in(Path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  platform::testing::TempDir temp_{"tolv-grants"};
  HostGrantStore store_{temp_.path() + "/host-grants.json"};
};

TEST_F(GrantsTest, GrantReplacesAndAllowedCoversEveryPermission) {
  EXPECT_FALSE(fs::exists(Path())) << "making the store touches nothing";
  EXPECT_FALSE(store_.Allowed("plugin:notes", {}));
  ASSERT_FALSE(store_.Grant("plugin:notes", {"read"}));
  ASSERT_FALSE(store_.Grant("plugin:notes", {"read", "write"}));
  EXPECT_TRUE(store_.Allowed("plugin:notes", {"write", "read"}));
  EXPECT_TRUE(store_.Allowed("plugin:notes", {}));
  EXPECT_FALSE(store_.Allowed("plugin:notes", {"read", "net"}));
  ASSERT_FALSE(store_.Grant("plugin:notes", {"read"}));
  EXPECT_FALSE(store_.Allowed("plugin:notes", {"write"})) << "permissions are replaced, not merged";
  EXPECT_FALSE(platform::CheckPrivateFile(Path()));
  const std::string text = Text();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("granted": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")"))) << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  // Deleted by hand: nothing is allowed any more.
  fs::remove(Path());
  EXPECT_FALSE(store_.Allowed("plugin:notes", {}));
}

TEST_F(GrantsTest, BrokenOrForeignFiles) {
  struct FileCase {
    std::string text;
    bool readable;
  };
  const FileCase cases[] = {
      {R"({"version":2,"extra":1,"grants":{"plugin:a":{"permissions":["x"],"granted":"2025-01-02T03:04:05Z"}}})", true},
      {R"({"version":1,"grants":{"plugin:a":{"permissions":["x"],"granted":"yesterday"}}})", false},
      {R"({"version":1,"grants":{"plugin:a":{"permissions":"x","granted":"2025-01-02T03:04:05Z"}}})", false},
      {"not json", false},
      {R"({"version":1,"grants":null})", false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(platform::WritePrivateFile(Path(), c.text));
    EXPECT_EQ(store_.Allowed("plugin:a", {"x"}), c.readable) << c.text;
  }
}

TEST_F(GrantsTest, RemovalsAndProjects) {
  for (const char* key : {"project:/d/b", "project:/c/a", "plugin:x", "remote-plugin:x", "plugin:xy", "plugin:commands"}) {
    ASSERT_FALSE(store_.Grant(key, {"commands"}));
  }
  EXPECT_EQ(store_.Projects(), (std::vector<std::string>{"/c/a", "/d/b"}));
  ASSERT_FALSE(store_.RevokePlugin("x"));
  EXPECT_FALSE(store_.Allowed("plugin:x", {}));
  EXPECT_FALSE(store_.Allowed("remote-plugin:x", {}));
  EXPECT_TRUE(store_.Allowed("plugin:xy", {}));
  // A removal that selects nothing does not write.
  const auto before = fs::last_write_time(Path());
  EXPECT_FALSE(store_.RevokePlugin("nothing"));
  EXPECT_FALSE(store_.Revoke("plugin:none"));
  EXPECT_EQ(fs::last_write_time(Path()), before);
  ASSERT_FALSE(store_.RevokeProjects());
  EXPECT_TRUE(store_.Projects().empty());
  ASSERT_FALSE(store_.Revoke("plugin:commands"));
  EXPECT_FALSE(store_.Allowed("plugin:commands", {}));
  EXPECT_TRUE(store_.Allowed("plugin:xy", {"commands"}));
}

}  // namespace
}  // namespace tolv::tools::hosttools
