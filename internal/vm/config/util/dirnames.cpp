/*
 * Works out the VM home and joins fixed or checked names to it. The directory calls all end in
 * VuvuDir, which takes this thread's HomeScope value first, then VUVU_HOME through Env, then the
 * user's home directory. No result is cached, so a new lookup or scope shows on the next call.
 * Nothing here creates a directory.
 */
#include "internal/vm/config/util/dirnames.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"
#include "internal/vm/config/util/identifiers.h"

namespace tolv::vm::config::dirnames {
namespace {

std::mutex g_env_mu;
EnvLookup g_env;  // guarded by g_env_mu; empty: the process environment

// The home of this thread's innermost HomeScope.
thread_local std::optional<std::string> t_home;

// The joined path is cleaned, so a ".." in b would climb out of a; callers pass constants or names
// that passed the identifier rule.
std::string Join(const std::string& a, std::string_view b) { return paths::Clean(a + "/" + std::string(b)); }

base::Result<std::string> HomeChild(std::string_view child) {
  auto home = VuvuDir();
  if (!home) return base::Fail(home.error());
  return Join(*home, child);
}

}  // namespace

void SetEnvLookup(EnvLookup lookup) {
  std::lock_guard lock(g_env_mu);
  g_env = std::move(lookup);
}

std::optional<std::string> Env(std::string_view name) {
  {
    std::lock_guard lock(g_env_mu);
    // The lookup runs with g_env_mu held and std::mutex is not recursive, so an installed lookup
    // must not call Env or SetEnvLookup.
    if (g_env) return g_env(name);
  }
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

HomeScope::HomeScope(std::string vuvu_home) {
  // Leaves active_ false, so the destructor does not overwrite t_home with an empty previous_.
  if (vuvu_home.empty()) return;
  previous_ = std::move(t_home);
  t_home = std::move(vuvu_home);
  active_ = true;
}

// Must run on the constructing thread and in reverse order of construction, because it puts the
// saved value back into that thread's t_home.
HomeScope::~HomeScope() {
  if (active_) t_home = std::move(previous_);
}

std::optional<std::string> ScopedHome() { return t_home; }

base::Result<std::string> VuvuDir() {
  std::string dir = t_home ? *t_home : Env("VUVU_HOME").value_or("");
  if (dir.empty()) {
    std::string home = platform::HomeDir();
    if (home.empty()) return base::Fail("user home directory is not known");
    dir = Join(home, ".vuvu");
  }
  std::string logical = Env("TOLV_LOGICAL_VUVU_HOME").value_or("");
  if (!logical.empty() && paths::Clean(dir) == paths::Clean(logical)) return paths::Clean(dir);
  struct stat st;
  // A path that lstat cannot reach, such as a home not created yet, is answered as it stands;
  // links are resolved only for one that exists.
  if (::lstat(dir.c_str(), &st) != 0) return dir;
  auto real = paths::Resolve(dir);
  if (!real) {
    return base::Fail(base::WithCause(
        "cannot evaluate symlinks in " + base::QuoteBackquoted(dir) + ": " + real.error().message(), real.error()));
  }
  return *real;
}

// An instance directory cannot collide with these three: an identifier starts with a letter or
// digit, not with "_".
base::Result<std::string> VuvuConfigDir() { return HomeChild("_config"); }
base::Result<std::string> VuvuNetworksDir() { return HomeChild("_networks"); }
base::Result<std::string> VuvuDisksDir() { return HomeChild("_disks"); }

base::Error ValidateInstName(std::string_view name) {
  if (base::Error err = identifiers::Validate(name)) {
    return base::WithCause(
        "instance name " + base::QuoteBackquoted(name) + " is not a valid identifier: " + err.message(), err);
  }
  std::string lower = base::AsciiLower(name);
  if (lower.ends_with(".yml") || lower.ends_with(".yaml")) {
    return base::Error::New("instance name " + base::QuoteBackquoted(name) +
                            " must not end with .yml or .yaml suffix");
  }
  return {};
}

base::Result<std::string> InstanceDir(std::string_view name) {
  if (base::Error err = ValidateInstName(name)) return base::Fail(err);
  return HomeChild(name);
}

base::Result<std::string> DiskDir(std::string_view name) {
  if (base::Error err = identifiers::Validate(name)) return base::Fail(err);
  auto disks = VuvuDisksDir();
  if (!disks) return base::Fail(disks.error());
  return Join(*disks, name);
}

}  // namespace tolv::vm::config::dirnames
