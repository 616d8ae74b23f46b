// A byte-bounded output buffer for the output of commands run in the guest,
// so that a runaway command cannot grow the service's memory without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::webassets {

// "客机状态超过限制": a write did not fit in what was left.
const base::Error& ErrGuestStatusTooLarge();

struct BoundedStatusWriter {
  std::string buffer;     // everything accepted so far
  int64_t remaining = 0;  // bytes still allowed

  // Appends bytes whole and returns their count, or, when fewer than that
  // many bytes are left, writes nothing and fails with
  // ErrGuestStatusTooLarge().
  base::Result<size_t> Write(std::string_view bytes);
};

}  // namespace tolv::webassets
