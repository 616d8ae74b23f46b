/*
 * Makes the errors of tool calls: Refused wraps a reason in a RefusedError, and the other two
 * return shared references to fixed errors.
 */
#include "internal/tools/hosttools/records.h"

#include <memory>

namespace tolv::tools::hosttools {

base::Error Refused(base::Error reason) { return base::Error(std::make_shared<RefusedError>(std::move(reason))); }

const base::Error& ErrNotOfferedToPages() {
  return base::Sentinel<&ErrNotOfferedToPages>("the tool is not offered to pages");
}

const base::Error& ErrToolTimeout() { return base::Sentinel<&ErrToolTimeout>("the tool did not answer in time"); }

}  // namespace tolv::tools::hosttools
