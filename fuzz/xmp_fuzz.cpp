// The XMP scrubber on arbitrary bytes: it ends in a result or an error; a
// result has the packet's length and differs only where it holds spaces; and
// scrubbing the result again changes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/files/metaclean/regional.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolv::files::metaclean::detail::ScrubRegionalXML;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = ScrubRegionalXML(in);
  if (!first) return 0;
  if (first->bytes.size() != in.size()) std::abort();
  for (size_t i = 0; i < in.size(); ++i) {
    if (first->bytes[i] != in[i] && first->bytes[i] != ' ') std::abort();
  }
  if (first->changed == (first->bytes == in)) std::abort();
  auto second = ScrubRegionalXML(first->bytes);
  if (!second) std::abort();
  if (second->bytes != first->bytes) std::abort();
  return 0;
}
