// Windows host paths in the form a Unix-like guest or tool expects
// (C:\Users\me becomes /c/Users/me).
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::config::fsutil {

// Asks the converter program (cygpath) with the path's "\" turned into "/";
// a program that is not there falls back to the own conversion, one that
// fails is an error.
base::Result<std::string> WindowsSubsystemPathWithCygpath(const base::Context& ctx, const std::string& program,
                                                          const std::string& path);
// The own conversion of a drive-letter path.
base::Result<std::string> WindowsSubsystemPathWithoutCygpath(const std::string& path);

}  // namespace tolv::vm::config::fsutil
