// The PDF cleaner, in process, on arbitrary bytes: it ends in a result or an
// error (every qpdf failure caught), and a document it wrote is clean: a
// second pass finds nothing more to change.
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

Pass Clean(std::string_view data) {
  Pass p{false, {}};
  base::BytesSource in(data);
  base::StringWriter w(&p.out);
  bool unclean = false;
  CleanContext ctx;
  ctx.name = "fuzz.pdf";
  ctx.size = static_cast<int64_t>(data.size());
  ctx.kind = Kind::kPDF;
  ctx.unclean = &unclean;
  p.result = CleanPDFInProcess(in, w, ctx);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pass first = Clean(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first.result || !*first.result) return 0;
  Pass second = Clean(first.out);
  if (!second.result) {
    std::fprintf(stderr, "cleaning the output again failed: %s\n",
                 second.result.error().message().c_str());
    std::abort();
  }
  if (*second.result && second.out != first.out) {
    std::fprintf(stderr, "cleaning the output again changed it\n");
    std::abort();
  }
  return 0;
}
