// PLACEHOLDER: replaced by the cleaner family's own code before it lands.
#include "internal/transfermeta/cleaner.h"
#include "internal/transfermeta/errors.h"

namespace tolv::transfermeta::detail {

base::Result<bool> SanitizeTIFF(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

}  // namespace tolv::transfermeta::detail
