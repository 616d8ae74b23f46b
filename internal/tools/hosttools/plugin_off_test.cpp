/*
 * Checks the off-list edits, the two name rules, the folder check and the recording of a change.
 * The list and name tests use plain strings, while the fixture gives the others a temporary
 * directory as configuration directory. Recording goes through lambdas in place of a real writer,
 * so the tests can see what was written and how often.
 */
#include "internal/tools/hosttools/plugin_off.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

TEST(PluginOffList, Rules) {
  EXPECT_EQ(PluginOffList("use-tolv", false, ""), "use-tolv");
  EXPECT_EQ(PluginOffList("use-tolv", false, "zeta,commands"), "commands,use-tolv,zeta");
  // The name is already off here; it is removed, added again and sorted, so it appears once.
  EXPECT_EQ(PluginOffList("use-tolv", false, "use-tolv,a"), "a,use-tolv");
  EXPECT_EQ(PluginOffList("use-tolv", true, "zeta,use-tolv,commands"), "zeta,commands");
  EXPECT_EQ(PluginOffList("x", true, ""), "");
}

TEST(ValidPluginName, Table) {
  // The last string has exactly 40 characters, the longest length allowed; its counterpart in the
  // refused list has 41.
  for (const char* ok : {"a", "use-tolv", "plugin-studio", "a1-b2-c3",
                         "abcdefghijabcdefghijabcdefghijabcdefghij"}) {
    EXPECT_TRUE(ValidPluginName(ok)) << ok;
  }
  for (const char* bad : {"", "-a", "a-", "a--b", "A", "a_b", "a.b", "../x",
                          "abcdefghijabcdefghijabcdefghijabcdefghijk"}) {
    EXPECT_FALSE(ValidPluginName(bad)) << bad;
  }
}

class CheckHostPluginTest : public platform::testing::TempDirTest {};

TEST_F(CheckHostPluginTest, FoldersOnly) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the plugin was
  // accepted.
  EXPECT_FALSE(CheckHostPlugin(dir_, "commands"));
  EXPECT_EQ(CheckHostPlugin(dir_, "use-tolv").message(), "没有找到这个插件");
  std::filesystem::create_directories(Path("plugins/use-tolv"));
  EXPECT_FALSE(CheckHostPlugin(dir_, "use-tolv"));
  // The link's target is a directory that has just passed the check, so the refusal below comes
  // from the link alone.
  ASSERT_EQ(::symlink(Path("plugins/use-tolv").c_str(), Path("plugins/linked").c_str()), 0);
  EXPECT_EQ(CheckHostPlugin(dir_, "linked").message(), "没有找到这个插件");
  EXPECT_EQ(CheckHostPlugin(dir_, ".hidden").message(), "插件名称无效");
  EXPECT_EQ(CheckHostPlugin(dir_, "a/b").message(), "插件名称无效");
}

TEST_F(CheckHostPluginTest, RecordWritesOnlyChanges) {
  std::vector<std::string> written;
  auto write = [&](const std::string& text) -> base::Error {
    written.push_back(text);
    return {};
  };
  // Switching on a name that is not in the list leaves "zeta" as it was, so the writer is not
  // called.
  EXPECT_FALSE(RecordHostPluginOn("use-tolv", true, "zeta", write));
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(RecordHostPluginOn("use-tolv", false, "zeta", write));
  EXPECT_EQ(written, (std::vector<std::string>{"use-tolv,zeta"}));
  // No plugins/gone folder exists, so the check fails before the writer is reached and the count
  // stays at one.
  EXPECT_EQ(SetHostPluginOn(dir_, "gone", false, "", write).message(), "没有找到这个插件");
  EXPECT_EQ(written.size(), 1u);
  base::Error failed = RecordHostPluginOn(
      "x", false, "", [](const std::string&) { return base::Error::New("disk full"); });
  EXPECT_EQ(failed.message(), "disk full");
}

}  // namespace
}  // namespace tolv::tools::hosttools
