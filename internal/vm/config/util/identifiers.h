// The name rule of the VM layer: instance names, additional-disk names and
// the names of user-mode networks are identifiers.
#pragma once

#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::identifiers {

// The pattern an identifier must match: runs of ASCII letters and digits
// joined by single ".", "_" or "-".
inline constexpr std::string_view kPattern = "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$";
// The longest identifier, in bytes.
inline constexpr size_t kMaxLength = 76;

// None when text is an identifier; else the first rule it breaks.
base::Error Validate(std::string_view text);

}  // namespace tolv::vm::config::identifiers
