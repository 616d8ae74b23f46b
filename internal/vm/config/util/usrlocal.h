// The directories of the running program and its libexec/vuvu folders.
#pragma once

#include <string>
#include <vector>

namespace tolv::vm::config::usrlocal {

// The directory of the program as its first argument names it (when that
// can be found; the argument is read once per process) and the directory of
// the executable with its links resolved, unless it is the same: none, one
// or two entries.
std::vector<std::string> SelfDirs();

// For each directory of SelfDirs, the non-empty "libexec/vuvu" and then
// "lib/vuvu" folders beside its installation prefix.
std::vector<std::string> LibexecVuvu();

}  // namespace tolv::vm::config::usrlocal
