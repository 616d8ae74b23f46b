#include "internal/vm/drivers/plugins/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::vm::drivers::plugins {
namespace {

using platform::testing::WriteFile;

class PluginsTest : public platform::testing::TempDirTest {};

TEST_F(PluginsTest, ScanFindsExecutablesWithTheirDescriptions) {
  WriteFile(dir_ + "/roruzev-hello", "#!/bin/sh\n# <roruzev-desc>  Says hi  </roruzev-desc>\necho hi\n", 0755);
  WriteFile(dir_ + "/roruzev-bin", std::string("\x7f" "ELF<roruzev-desc>no</roruzev-desc>"), 0755);
  WriteFile(dir_ + "/roruzev-plain", "#!/bin/sh\necho\n", 0644);
  WriteFile(dir_ + "/roruzev-split", "#!/bin/sh\n# <roruzev-desc>one\ntwo</roruzev-desc>\n", 0755);
  WriteFile(dir_ + "/other", "#!/bin/sh\n", 0755);
  ::mkdir((dir_ + "/roruzev-dir").c_str(), 0755);
  auto found = ScanDirectory(dir_);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "bin");
  EXPECT_EQ(found[0].description, "");
  EXPECT_EQ(found[1].name, "hello");
  EXPECT_EQ(found[1].description, "Says hi");
  EXPECT_EQ(found[1].path, dir_ + "/roruzev-hello");
  EXPECT_EQ(found[2].name, "split");
  EXPECT_EQ(found[2].description, "") << "a description lies on one line";
  EXPECT_TRUE(ScanDirectory(dir_ + "/missing").empty());
}

TEST_F(PluginsTest, WindowsExtensionsAreCutOnlyWhenListed) {
  WriteFile(dir_ + "/roruzev-bar.CMD", "#!/bin/sh\n", 0755);
  {
    platform::testing::ScopedEnv ext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    auto found = ScanDirectory(dir_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "bar");
  }
  platform::testing::ScopedEnv none("PATHEXT", std::nullopt);
  EXPECT_EQ(ScanDirectory(dir_)[0].name, "bar.CMD");
}

}  // namespace
}  // namespace tolv::vm::drivers::plugins
