/*
 * Finds the user's folders from environment variables first and fallbacks second, and reports a
 * platform name that tests can override. The override is an atomic pointer that readers load
 * without a lock; the mutex only orders the writers that add values. UserDataDir and UserCacheDir
 * both build on HomeDir and ignore a relative XDG value.
 */
#include "internal/foundation/platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

namespace tolv::platform {
namespace {

constexpr std::string_view kPlatform = "linux";

// Overrides are kept for the life of the program, so a view handed out
// earlier never dangles when a test sets another value.
std::mutex override_mu;
// A list does not move its elements when it grows, so pointers to earlier strings stay valid.
std::list<std::string>& Overrides() {
  static std::list<std::string> values;
  return values;
}
std::atomic<const std::string*> current_override{nullptr};

}  // namespace

std::string_view HostPlatform() {
  const std::string* v = current_override.load(std::memory_order_acquire);
  return v ? std::string_view(*v) : kPlatform;
}

void SetHostPlatformForTesting(std::string_view platform) {
  if (platform.empty()) {
    current_override.store(nullptr, std::memory_order_release);
    return;
  }
  std::lock_guard lock(override_mu);
  Overrides().emplace_back(platform);
  // Stored once the string is complete. The release pairs with the acquire in HostPlatform, so a
  // reader that sees the pointer also sees the text.
  current_override.store(&Overrides().back(), std::memory_order_release);
}

std::string TempDir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::string UserDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  std::string home = HomeDir();
  if (home.empty()) return {};
  if (home.back() != '/') home += '/';
  return home + ".local/share";
}

base::Result<std::string> UserCacheDir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    return std::string(xdg);
  std::string home = HomeDir();
  if (home.empty()) return base::Fail("the user's cache directory is unknown: no home directory");
  if (home.back() != '/') home += '/';
  return home + ".cache";
}

}  // namespace tolv::platform
