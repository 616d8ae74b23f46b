// Reading whole files for the VM layer, with errors that name the path.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tolv::vm::config::fileutil {

// The file's bytes; failures are path errors ("open <path>: ...", "read
// <path>: ..."), so base::Is(err, base::ErrNotExist()) tells a missing file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tolv::vm::config::fileutil
