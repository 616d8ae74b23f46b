// The zip document cleaner on arbitrary bytes, as an OOXML or an ODF
// document by the first byte: it ends in a result or an error, and the
// document it wrote comes out of a second pass byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/files/metaclean/cleaner.h"

namespace {

using namespace tolv;
using namespace tolv::files::metaclean::detail;

struct Pass {
  base::Result<bool> result;
  std::string out;
};

Pass Clean(std::string_view data, Kind kind, bool allow_unclean) {
  Pass p{false, {}};
  base::BytesSource in(data);
  base::StringWriter w(&p.out);
  bool unclean = false;
  CleanContext ctx;
  ctx.name = kind == Kind::kODF ? "fuzz.odt" : "fuzz.docx";
  ctx.size = static_cast<int64_t>(data.size());
  ctx.kind = kind;
  ctx.allow_unclean = allow_unclean;
  ctx.unclean = &unclean;
  p.result = SanitizeZipDoc(in, w, ctx);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Kind kind = (data[0] & 1) ? Kind::kODF : Kind::kOOXML;
  bool allow_unclean = (data[0] & 2) != 0;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  Pass first = Clean(doc, kind, allow_unclean);
  if (!first.result) return 0;
  Pass second = Clean(first.out, kind, allow_unclean);
  if (!second.result) {
    std::fprintf(stderr, "cleaning the output again failed: %s\n",
                 second.result.error().message().c_str());
    std::abort();
  }
  if (second.out != first.out) {
    std::fprintf(stderr, "cleaning the output again changed it\n");
    std::abort();
  }
  return 0;
}
