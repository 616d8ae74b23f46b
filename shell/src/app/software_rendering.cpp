/*
 * Decides whether drawing falls to the CPU, looking first at two environment variables and then at
 * device files. The variables can only force a yes: any other value falls through to the device
 * check.
 */
#include "shell/src/app/software_rendering.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tolv::shell {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Mesa's reading of a boolean variable.
bool TrueValue(std::string_view v) {
  const std::string s = Lower(v);
  return s == "1" || s == "true" || s == "yes" || s == "y";
}

bool HasRenderNode(const std::string& dri_dir) {
  DIR* dir = ::opendir(dri_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    // Other entries such as card0 do not count, so a folder holding just card0 gives false.
    if (std::string_view(e->d_name).starts_with("renderD")) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool SoftwareGraphics(const EnvLookup& env, const std::string& dri_dir,
                      const std::string& nvidia_device) {
  if (auto v = env("LIBGL_ALWAYS_SOFTWARE"); v && TrueValue(*v)) return true;
  if (auto v = env("GALLIUM_DRIVER")) {
    const std::string d = Lower(*v);
    if (d == "llvmpipe" || d == "softpipe" || d == "swr") return true;
  }
  // F_OK tests existence alone, so a device that this user may not open still counts as a GPU.
  return !HasRenderNode(dri_dir) && ::access(nvidia_device.c_str(), F_OK) != 0;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // The temporary string supplies the terminating null that getenv needs and a string_view may
  // lack. A variable set to nothing gives an empty string, not nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace tolv::shell
