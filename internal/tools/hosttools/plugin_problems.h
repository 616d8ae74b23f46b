// The texts a plugin that could not start leaves in the plugin list: the
// missing-program messages, the plugin named by a "plugin <name>: ..." load
// error, and the replacement of one plugin's line among the problem lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::tools::hosttools {

// The download pages the missing-program messages point to.
inline constexpr const char* kUvDownloadPage = "https://docs.astral.sh/uv/getting-started/installation/";
inline constexpr const char* kNodeDownloadPage = "https://nodejs.org/";
inline constexpr const char* kPythonDownloadPage = "https://www.python.org/downloads/";

inline constexpr const char* kNeedsProjectText = "请先打开一个项目文件夹以使用此插件";

// "未找到 <program>。请先在本机安装 ..." by the program's base name (a final
// lower-case ".exe" removed, compared in lower case).
std::string MissingProgramMessage(std::string_view program);

// For a load error "plugin <name>: <problem>", the name and the problem.
std::optional<std::pair<std::string, std::string>> PluginProblemOfText(std::string_view text);

// The problem lines without the plugin's own ("<name>：..." or
// "plugin <name> ..." / "plugin <name>:..."), then "<name>：<problem>" when
// it has one.
std::vector<std::string> WithPluginProblem(const std::vector<std::string>& lines, std::string_view plugin,
                                           const std::optional<std::string>& problem);

}  // namespace tolv::tools::hosttools
