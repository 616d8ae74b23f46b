/*
 * Pins the exact user-facing texts and the matching of problem lines to plugins. The messages come
 * from a table that pairs a program with its full expected text; the lines are checked with a list
 * that mixes two plugins whose names share a beginning.
 */
#include "internal/tools/hosttools/plugin_problems.h"

#include <gtest/gtest.h>

namespace tolv::tools::hosttools {
namespace {

TEST(PluginProblems, MissingProgramMessages) {
  // Shared by the programs that get no download page. "NPX.cmd" is among them because just ".exe"
  // is removed, and "Python.EXE" because the suffix is matched before lower-casing.
  const std::string generic_tail = "。请先在本机安装该程序并确保终端中可运行，然后点击「重新加载插件」。";
  struct Case {
    const char* program;
    std::string message;
  } cases[] = {
      {"NPX.cmd", "未找到 NPX.cmd" + generic_tail},
      {"node.exe", std::string("未找到 node.exe。请先在本机安装 Node.js（") + kNodeDownloadPage +
                       "）并确保终端中可运行，然后点击「重新加载插件」。"},
      {"Python.EXE", "未找到 Python.EXE" + generic_tail},
      {"/usr/local/bin/UVX", std::string("未找到 /usr/local/bin/UVX。请先在本机安装 uv（") + kUvDownloadPage +
                                 "）并确保终端中可运行，然后点击「重新加载插件」。"},
      {"C:\\Python\\python3.exe", std::string("未找到 C:\\Python\\python3.exe。请先在本机安装 Python 3（") +
                                      kPythonDownloadPage + "）并确保终端中可运行，然后点击「重新加载插件」。"},
      {"deno", "未找到 deno" + generic_tail},
  };
  for (const auto& c : cases) EXPECT_EQ(MissingProgramMessage(c.program), c.message) << c.program;
}

TEST(PluginProblems, LoadErrorTextsAndLines) {
  auto named = PluginProblemOfText("plugin notes: server exited: status 1");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, "notes");
  EXPECT_EQ(named->second, "server exited: status 1");
  EXPECT_FALSE(PluginProblemOfText("plugin notes failed"));
  // The prefix includes the space after "plugin", so "plugins" does not match although a ": "
  // follows.
  EXPECT_FALSE(PluginProblemOfText("plugins: x: y"));

  // The first, second and fourth lines belong to "notes" in its three forms; "notes-2" is another
  // plugin and must stay.
  std::vector<std::string> lines = {"notes：old", "plugin notes: crashed", "plugin notes-2: other", "plugin notes x",
                                    "tasks：kept"};
  EXPECT_EQ(WithPluginProblem(lines, "notes", kNeedsProjectText),
            (std::vector<std::string>{"plugin notes-2: other", "tasks：kept", std::string("notes：") + kNeedsProjectText}));
  EXPECT_EQ(WithPluginProblem(lines, "notes", std::nullopt),
            (std::vector<std::string>{"plugin notes-2: other", "tasks：kept"}));
}

}  // namespace
}  // namespace tolv::tools::hosttools
