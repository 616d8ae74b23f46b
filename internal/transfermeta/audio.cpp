// PLACEHOLDER: replaced by the cleaner family's own code before it lands.
#include "internal/transfermeta/cleaner.h"
#include "internal/transfermeta/errors.h"

namespace tolv::transfermeta::detail {

base::Result<bool> SanitizeFLAC(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

base::Result<bool> SanitizeMP3(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

base::Result<bool> SanitizeWAV(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

}  // namespace tolv::transfermeta::detail
