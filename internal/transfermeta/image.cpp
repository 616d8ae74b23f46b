// PLACEHOLDER: replaced by the cleaner family's own code before it lands.
#include "internal/transfermeta/cleaner.h"
#include "internal/transfermeta/errors.h"

namespace tolv::transfermeta::detail {

base::Result<bool> SanitizeJPEG(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

base::Result<bool> SanitizePNG(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

base::Result<bool> SanitizeGIF(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

base::Result<bool> SanitizeWebP(base::Source&, base::Writer&, CleanContext&) {
  return base::Fail(ErrUnsupportedFormat());
}

}  // namespace tolv::transfermeta::detail
