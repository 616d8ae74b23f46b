#include "internal/workbench/random_token.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/platform/random.h"

namespace tolv::workbench {

std::string RandomToken() {
  unsigned char bytes[32];
  if (base::Error err = platform::RandomBytes(bytes, sizeof bytes)) {
    std::fprintf(stderr, "fatal: random source failed: %s\n", err.message().c_str());
    std::abort();
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace tolv::workbench
