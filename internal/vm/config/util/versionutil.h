// Version texts of the VM layer (2.1.0, v2.1.0, 2.1.0-14-gabcdef) and their
// order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::versionutil {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release after "-", empty for a release
  std::string build;  // build metadata after "+"
};

// A semantic version text: MAJOR.MINOR.PATCH with an optional "-pre" and
// "+build".
base::Result<Version> ParseSemver(std::string_view text);

// A VM-layer version: one leading "v" and everything from the first "-"
// dropped, a trailing ".m" removed, then a semantic version.
base::Result<Version> Parse(std::string_view text);

// -1, 0 or 1 for a recorded version against a reference: an empty recorded
// version is older than any other, one that does not parse is the newest,
// and a build after a release ("2.1.0-5-gabc") is newer than the release.
int Compare(std::string_view recorded, std::string_view reference);

}  // namespace tolv::vm::config::versionutil
