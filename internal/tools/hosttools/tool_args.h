// Reading the arguments of a tool call that its schema has already checked.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "internal/foundation/mcp/jsonrpc.h"

namespace tolv::tools::hosttools::args {

inline std::string String(const mcp::Value& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, a non-number, NaN or infinity reads as 0, so a caller cannot tell these from a
// real 0.
inline int64_t Int(const mcp::Value& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (!std::isfinite(d)) return 0;
  // Casting a double outside the int64_t range is undefined, so values beyond 9.2e18 either way
  // snap to the limits: 1e19 gives INT64_MAX, while 3.9 is cut to 3.
  if (d > 9.2e18) return INT64_MAX;
  if (d < -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

inline bool Bool(const mcp::Value& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tolv::tools::hosttools::args
