/*
 * Builds and takes apart the texts shown for plugins that failed to start. The functions share no
 * state and work on the strings passed in, so a caller can split a load error with
 * PluginProblemOfText and hand both halves to WithPluginProblem.
 */
#include "internal/tools/hosttools/plugin_problems.h"

#include "internal/foundation/base/text.h"

namespace tolv::tools::hosttools {

std::string MissingProgramMessage(std::string_view program) {
  std::string_view base = program;
  // Both separators are accepted on every platform, so "C:\Python\python3.exe" is cut to
  // "python3.exe" and then to "python3". The message still shows the program as it was given.
  if (size_t at = base.find_last_of("/\\"); at != std::string_view::npos) base.remove_prefix(at + 1);
  if (base.ends_with(".exe")) base.remove_suffix(4);
  std::string name = base::AsciiLower(base);
  std::string head = "未找到 " + std::string(program) + "。请先在本机安装 ";
  const char* tail = "）并确保终端中可运行，然后点击「重新加载插件」。";
  if (name == "uv" || name == "uvx") return head + "uv（" + kUvDownloadPage + tail;
  if (name == "node" || name == "npm" || name == "npx") return head + "Node.js（" + kNodeDownloadPage + tail;
  if (name == "python" || name == "python3") return head + "Python 3（" + kPythonDownloadPage + tail;
  return "未找到 " + std::string(program) + "。请先在本机安装该程序并确保终端中可运行，然后点击「重新加载插件」。";
}

std::optional<std::pair<std::string, std::string>> PluginProblemOfText(std::string_view text) {
  constexpr std::string_view kPrefix = "plugin ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  // The first ": " ends the name, so later ones stay in the problem: "plugin notes: server exited:
  // status 1" gives "notes" and "server exited: status 1".
  size_t at = rest.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, at)), std::string(rest.substr(at + 2)));
}

std::vector<std::string> WithPluginProblem(const std::vector<std::string>& lines, std::string_view plugin,
                                           const std::optional<std::string>& problem) {
  std::string own = std::string(plugin) + "：";
  std::string loaded = "plugin " + std::string(plugin);
  std::vector<std::string> out;
  for (const auto& line : lines) {
    bool mine = line.starts_with(own);
    // The size test guards the index below. The character after the name must end it, or the lines
    // of "notes-2" would be dropped along with those of "notes".
    if (!mine && line.starts_with(loaded) && line.size() > loaded.size()) {
      char next = line[loaded.size()];
      mine = next == ' ' || next == ':';
    }
    if (!mine) out.push_back(line);
  }
  // The new line goes to the end, not to the place of the old one; without a problem, the call
  // just clears the plugin's lines.
  if (problem) out.push_back(own + *problem);
  return out;
}

}  // namespace tolv::tools::hosttools
