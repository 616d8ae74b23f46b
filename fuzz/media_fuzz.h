// The invariants every TIFF, ISO base media and audio fuzz target checks: a
// cleaner ends in a result or an error, a changed output of a same-length
// patcher keeps the input's length, and cleaning the output again changes
// nothing (or gives the same bytes).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/media_testing.h"

namespace tolv::files::metaclean::fuzzing {

// `expected_size` is the length a changed output must have, or -1 when the
// cleaner may change it.
inline void CheckCleaner(detail::Cleaner cleaner, std::string_view input, int64_t expected_size) {
  auto first = detail::testing::Clean(cleaner, input);
  if (first.error || !first.changed) return;
  if (expected_size >= 0 && static_cast<int64_t>(first.out.size()) != expected_size) {
    std::fprintf(stderr, "changed output has %zu bytes, want %lld\n", first.out.size(),
                 static_cast<long long>(expected_size));
    std::abort();
  }
  auto second = detail::testing::Clean(cleaner, first.out);
  if (second.error) {
    std::fprintf(stderr, "cleaning the output again failed: %s\n", second.error.message().c_str());
    std::abort();
  }
  if (second.changed && second.out != first.out) {
    std::fprintf(stderr, "cleaning the output again changed it\n");
    std::abort();
  }
}

}  // namespace tolv::files::metaclean::fuzzing
