// PLACEHOLDER: replaced by the entry points before it lands.
#include "internal/transfermeta/cleaner.h"
#include "internal/transfermeta/errors.h"

namespace tolv::transfermeta::detail {

base::Result<std::string> SanitizeNested(std::string_view, std::string_view, const CleanContext&,
                                         bool, bool*) {
  return base::Fail(ErrUnsupportedFormat());
}

}  // namespace tolv::transfermeta::detail
