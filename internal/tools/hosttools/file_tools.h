// Helpers of the local file tools that other parts of the area and the
// tests use.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools {

// True when a NUL byte occurs among the first 8192 bytes.
bool LooksBinary(std::string_view bytes);
// Nothing for a usable file-name pattern; "invalid glob pattern %q: %w" for
// one with an unclosed "[".
base::Error CheckGlob(const std::string& pattern);

}  // namespace tolv::tools::hosttools
