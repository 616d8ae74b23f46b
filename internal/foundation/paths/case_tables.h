// Simple case mappings of Unicode code points, as sorted runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolv::paths::detail {

// Maps lo, lo+stride, ... up to hi to themselves plus delta.
struct CaseRun {
  char32_t lo;
  char32_t hi;
  int32_t delta;
  uint8_t stride;
};

extern const CaseRun kLowerRuns[];  // simple lower case
extern const size_t kLowerRunsSize;
extern const CaseRun kFoldRuns[];  // simple case folding
extern const size_t kFoldRunsSize;

// The mapping of r in the table; r itself when the table has none.
char32_t MapRune(const CaseRun* runs, size_t n, char32_t r);

}  // namespace tolv::paths::detail
