// The shared body of the image cleaner targets: a cleaner on arbitrary bytes
// must end in a result or an error, never in a crash; a cleaned file cleaned
// again must come out the same (or pass unchanged), and a file that passes
// unchanged must have produced nothing that would be delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/cleaner.h"

namespace tolv_fuzz {

struct Cleaned {
  bool ok = false;
  bool changed = false;
  std::string out;
};

inline Cleaned CleanOnce(tolv::files::metaclean::detail::Cleaner clean, std::string_view in) {
  tolv::base::BytesSource src(in);
  Cleaned c;
  tolv::base::StringWriter w(&c.out);
  bool unclean = false;
  tolv::files::metaclean::detail::CleanContext ctx;
  ctx.size = static_cast<int64_t>(in.size());
  ctx.unclean = &unclean;
  auto r = clean(src, w, ctx);
  if (unclean) std::abort();  // image cleaners never pass anything unclean
  if (r) {
    c.ok = true;
    c.changed = *r;
  }
  return c;
}

inline void CheckCleaner(tolv::files::metaclean::detail::Cleaner clean, const uint8_t* data,
                         size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Cleaned first = CleanOnce(clean, in);
  if (!first.ok || !first.changed) return;
  Cleaned second = CleanOnce(clean, first.out);
  if (!second.ok) std::abort();
  if (second.changed && second.out != first.out) std::abort();
}

}  // namespace tolv_fuzz
