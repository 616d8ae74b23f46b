// The JSON writing that the approval records share: compact text with the
// keys in the order they were added, and members left out when empty.
#pragma once

#include <string>

#include "internal/foundation/json/codec.h"

namespace tolv::tools::approvals {

// Compact JSON, keys in insertion order; bytes that are not UTF-8 as U+FFFD.
inline std::string CompactJSON(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Sets key to value unless value is empty.
inline void PutText(json::Value& v, const char* key, const std::string& value) {
  if (!value.empty()) v[key] = value;
}

// Sets key to true when flag is.
inline void PutFlag(json::Value& v, const char* key, bool flag) {
  if (flag) v[key] = true;
}

}  // namespace tolv::tools::approvals
