// Sizes with 1024-based units, as configurations write them: "100GiB",
// "4 GiB", "4g", "128KiB", "512" (bytes).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::units {

// The size in bytes: a decimal number, an optional space, and an optional
// unit of at most three letters in any case ("b", or one of k m g t p with
// an optional "b" or "ib"). Fails with "invalid size: '<text>'" (no digit,
// or a negative number), "invalid suffix: '<unit>'", or the number reader's
// error.
base::Result<int64_t> RAMInBytes(std::string_view text);

}  // namespace tolv::vm::config::units
