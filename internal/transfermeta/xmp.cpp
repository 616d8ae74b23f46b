// PLACEHOLDER: replaced by the XMP scrubber before it lands.
#include "internal/transfermeta/errors.h"
#include "internal/transfermeta/regional.h"

namespace tolv::transfermeta::detail {

base::Result<ScrubbedXML> ScrubRegionalXML(std::string_view) {
  return base::Fail(ErrUnsupportedFormat());
}

base::Result<std::vector<ByteRange>> XmlAttributeRanges(std::string_view) {
  return base::Fail(ErrUnsupportedFormat());
}

}  // namespace tolv::transfermeta::detail
