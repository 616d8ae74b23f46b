#include "internal/tools/hosttools/start_errors.h"

#include <array>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/plugin_problems.h"

namespace tolv::tools::hosttools {

namespace {

// The runtimes plugin servers commonly need, with their install pages
// (the one table of those addresses, in plugin_problems.h).
struct InstallPage {
  std::array<std::string_view, 3> names;
  std::string_view runtime;
  std::string_view page;
};
constexpr InstallPage kInstallPages[] = {
    {{"uv", "uvx", ""}, "uv", kUvDownloadPage},
    {{"node", "npm", "npx"}, "Node.js", kNodeDownloadPage},
    {{"python", "python3", ""}, "Python 3", kPythonDownloadPage},
};

}  // namespace

const base::Error& ErrNoProjectDir() { return base::Sentinel<&ErrNoProjectDir>("no project folder is open"); }

std::string MissingSettingsError::message() const {
  return "plugin " + plugin_ + " needs these settings: " + base::JoinStrings(titles_, ", ");
}

std::string MissingProgramError::message() const {
  std::string text = "plugin " + plugin_ + ": " + program_ + " was not found on PATH";
  std::string hint = ProgramInstallHint(program_);
  if (!hint.empty()) text += " (" + hint + ")";
  return text;
}

std::vector<base::Error> MissingProgramError::causes() const {
  if (!err_) return {};
  return {err_};
}

std::string MissingProjectDirError::message() const {
  return "plugin " + plugin_ + " requires an open project folder (${PROJECT_DIR})";
}

std::string ProgramInstallHint(std::string_view program) {
  std::string_view base = program;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (base.ends_with(".exe")) base.remove_suffix(4);
  const std::string name = base::AsciiLower(base);
  if (name.empty()) return "";
  for (const InstallPage& p : kInstallPages) {
    for (std::string_view n : p.names) {
      if (!n.empty() && n == name) {
        return "install " + std::string(p.runtime) + " from " + std::string(p.page) + " and reload plugins";
      }
    }
  }
  return "";
}

}  // namespace tolv::tools::hosttools
