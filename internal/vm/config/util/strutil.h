// Decoding the UTF-16 output of Windows programs (wsl.exe answers that way).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolv::vm::config::strutil {

// UTF-16 bytes as UTF-8: little-endian unless a byte-order mark at the start
// says otherwise (the mark is dropped). An odd byte count or an unpaired
// surrogate fails.
base::Result<std::string> FromUTF16leToString(std::string_view bytes);

}  // namespace tolv::vm::config::strutil
