// The VM home and the directories derived from it.
//
// The VM home is VUVU_HOME, else ".vuvu" in the user's home directory, with
// its links resolved unless TOLV_LOGICAL_VUVU_HOME names the same path. The
// variables are read on every call through one environment lookup. A
// program that keeps several VM homes installs its own lookup with
// SetEnvLookup instead of changing the process environment while threads
// run; the lookup is guarded, so it may be replaced at any time. A caller
// that works in one VM home for one call (while other threads may work in
// another) holds a HomeScope for that call instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::dirnames {

// Answers the value of an environment variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Replaces the lookup of VUVU_HOME and TOLV_LOGICAL_VUVU_HOME (and of the
// other variables of the VM layer that ask through Env); an empty function
// restores the process environment.
void SetEnvLookup(EnvLookup lookup);
// The value of a variable through the current lookup.
std::optional<std::string> Env(std::string_view name);

// Fixes the VM home (as VUVU_HOME would name it) for the calls this thread
// makes while the scope lives; other threads and the process environment
// are not touched. Scopes nest: the innermost one holds. An empty home
// leaves the current one in place.
class HomeScope {
 public:
  explicit HomeScope(std::string vuvu_home);
  ~HomeScope();
  HomeScope(const HomeScope&) = delete;
  HomeScope& operator=(const HomeScope&) = delete;

 private:
  std::optional<std::string> previous_;
  bool active_ = false;
};
// The home of this thread's innermost HomeScope, if any.
std::optional<std::string> ScopedHome();

// The VM home.
base::Result<std::string> VuvuDir();
// The VM home joined with "_config".
base::Result<std::string> VuvuConfigDir();
// The VM home joined with "_networks".
base::Result<std::string> VuvuNetworksDir();
// The VM home joined with "_disks".
base::Result<std::string> VuvuDisksDir();

// The instance-name rule: an identifier that does not end in ".yml" or
// ".yaml" (in any letter case).
base::Error ValidateInstName(std::string_view name);
// The instance's directory in the VM home, after the instance-name rule. It
// need not exist.
base::Result<std::string> InstanceDir(std::string_view name);
// The directory of an additional disk: after the identifier rule (a disk
// may be named data.yaml), the "_disks" directory joined with the name.
base::Result<std::string> DiskDir(std::string_view name);

}  // namespace tolv::vm::config::dirnames
