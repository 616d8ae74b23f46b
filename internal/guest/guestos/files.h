// Small file helpers of the package's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::guest::guestos::detail {

// Writes every byte to fd.
base::Error WriteAll(int fd, std::string_view bytes);
// Reads the whole file (at most max bytes when max >= 0; a longer file
// fails). With nofollow a final link is refused.
base::Result<std::string> ReadSmall(const std::string& path, int64_t max, bool nofollow);

}  // namespace tolv::guest::guestos::detail
