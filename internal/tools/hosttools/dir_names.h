// The entry names of a folder, read once and sorted in byte order.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools {

// The names of the open folder fd (taken over and closed here) without "."
// and "..", sorted; errors name the folder as shown.
base::Result<std::vector<std::string>> SortedEntryNames(int fd, const std::string& shown);

}  // namespace tolv::tools::hosttools
