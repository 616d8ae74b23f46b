#include "internal/foundation/platform/private_files.h"
#include "internal/vm/drivers/plugins/plugins.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/usrlocal.h"
#include "internal/vm/drivers/osutil/osutil.h"

namespace tolv::vm::drivers::plugins {
namespace {

constexpr std::string_view kPrefix = "roruzev-";

const std::regex& DescMarker() {
  static const std::regex re("<roruzev-desc>(.*?)</roruzev-desc>");
  return re;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) return out;
    pos = next + 1;
  }
}

// On this host a plugin is a regular file with an execute bit. Names keep
// their extension unless PATHEXT (as Windows spells executables) lists it.
std::vector<std::string> PathExt() {
  const char* v = std::getenv("PATHEXT");
  if (v == nullptr || *v == '\0') return {};
  return Split(v, ';');
}

bool HasExecExt(const std::string& ext) {
  for (const auto& e : PathExt()) {
    if (base::AsciiEqualFold(e, ext)) return true;
  }
  return false;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}


const std::vector<std::string>& PluginDirectories() {
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> d = config::usrlocal::SelfDirs();
    if (const char* p = std::getenv("PATH"); p != nullptr && *p != '\0') {
      for (auto& e : Split(p, ':')) {
        if (!e.empty()) d.push_back(e);
      }
    }
    for (auto& l : config::usrlocal::LibexecVuvu()) d.push_back(l);
    return d;
  }();
  return dirs;
}

}  // namespace

std::string ExtractDescFromScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::log::Debug("Failed to read plugin script " + path + ": " + base::PathErr("open", path, errno).message());
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  if (!content.starts_with("#!")) {
    base::log::Debug("Plugin " + path + ": not a script file, skipping description extraction");
    return "";
  }
  std::smatch m;
  if (!std::regex_search(content, m, DescMarker())) {
    base::log::Debug("Plugin " + platform::BaseOf(path) + ": no <roruzev-desc> found in script");
    return "";
  }
  std::string desc(base::Trim(m[1].str(), " "));
  base::log::Debug("Plugin " + platform::BaseOf(path) + ": extracted description: " + base::QuoteBackquoted(desc));
  return desc;
}

std::vector<Plugin> ScanDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    base::log::Debug("Plugin discovery: failed to scan directory " + dir + ": " +
                     base::PathErr("open", dir, errno).message());
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Plugin> out;
  for (const auto& entry : names) {
    if (!entry.starts_with(kPrefix)) continue;
    std::string path = dir + "/" + entry;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string name = entry.substr(kPrefix.size());
    auto dot = name.rfind('.');
    if (dot != std::string::npos && HasExecExt(name.substr(dot))) name.resize(dot);
    if (!IsExecutable(path)) continue;
    out.push_back({name, path, ExtractDescFromScript(path)});
  }
  return out;
}

base::Result<std::vector<Plugin>> FindPlugins() {
  static const std::vector<Plugin> found = [] {
    std::vector<Plugin> all;
    std::set<std::string> seen;
    for (const auto& dir : PluginDirectories()) {
      for (auto& p : ScanDirectory(dir)) {
        if (seen.insert(p.name).second) all.push_back(std::move(p));
      }
    }
    std::sort(all.begin(), all.end(), [](const Plugin& a, const Plugin& b) { return a.name < b.name; });
    return all;
  }();
  return found;
}

base::Error UpdatePath() {
  std::string joined;
  for (const auto& d : PluginDirectories()) joined += (joined.empty() ? "" : ":") + d;
  if (::setenv("PATH", joined.c_str(), 1) != 0) return base::SysErr("setenv", errno);
  return {};
}

void Plugin::Run(const base::Context& ctx, const std::vector<std::string>& args) const {
  if (base::Error e = UpdatePath()) base::log::Warn("failed to update PATH environment: " + e.message());
  proc::Command cmd;
  cmd.name = path;
  cmd.args = args;
  cmd.in = proc::Input::Inherit();
  cmd.out = proc::Sink::Inherit();
  cmd.err = proc::Sink::Inherit();
  auto child = proc::Start(ctx, cmd);
  base::Error err = child ? (*child)->Wait() : child.error();
  if (!err) std::exit(0);
  if (base::As<proc::ExitError>(err) != nullptr) {
    osutil::HandleExitError(err);
  }
  base::log::Fatal("external command " + base::QuoteBackquoted(path) + " failed: " + err.message());
}

}  // namespace tolv::vm::drivers::plugins
