// Local paths as configurations write them: "~" and "~/..." for the user's
// home, relative paths against the working directory.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::localpathutil {

// "~" or a leading "~/" as the user's home, then absolute and cleaned.
// Fails with "empty path" and "unexpandable path %#q" (for "~user/...").
base::Result<std::string> Expand(const std::string& path);

}  // namespace tolv::vm::config::localpathutil
