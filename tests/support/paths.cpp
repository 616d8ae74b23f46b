#include "tests/support/paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/foundation/platform/process.h"

namespace tolv::testing {
namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  std::string dir = value != nullptr ? value : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool IsFile(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr,
               "test paths: %s; run the test through ctest, set TOLV_TEST_SOURCE_DIR and "
               "TOLV_TEST_BINARY_DIR, or start a program that lies inside its build folder\n",
               what);
  std::abort();
}

// The nearest folder above the running program that holds CMakeCache.txt.
std::string BuildDirOfProgram() {
  auto program = platform::ExecutablePath();
  if (!program) return {};
  std::string dir = std::move(*program);
  while (true) {
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    dir.resize(slash);
    if (IsFile(dir + "/CMakeCache.txt")) return dir;
  }
}

// CMAKE_HOME_DIRECTORY of the build folder's cache.
std::string SourceDirOfBuild(const std::string& build) {
  std::ifstream cache(build + "/CMakeCache.txt");
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(kKey)) return line.substr(kKey.size());
  }
  return {};
}

const char* Intern(std::string path) {
  static std::mutex mutex;
  static std::set<std::string> paths;  // nodes stay put: their c_str() too
  std::lock_guard lock(mutex);
  return paths.insert(std::move(path)).first->c_str();
}

const char* Join(const std::string& dir, std::string_view relative) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  std::string path = dir;
  if (!relative.empty()) {
    path += '/';
    path += relative;
  }
  return Intern(std::move(path));
}

}  // namespace

const std::string& BuildDir() {
  static const std::string dir = [] {
    std::string found = FromEnvironment("TOLV_TEST_BINARY_DIR");
    if (found.empty()) found = BuildDirOfProgram();
    if (found.empty()) Fail("the build folder is unknown");
    return found;
  }();
  return dir;
}

const std::string& SourceDir() {
  static const std::string dir = [] {
    std::string found = FromEnvironment("TOLV_TEST_SOURCE_DIR");
    if (found.empty()) found = SourceDirOfBuild(BuildDir());
    if (found.empty()) Fail("the source folder is unknown");
    return found;
  }();
  return dir;
}

const char* SourcePath(std::string_view relative) { return Join(SourceDir(), relative); }
const char* BuildPath(std::string_view relative) { return Join(BuildDir(), relative); }

}  // namespace tolv::testing
