// The program's version, the source revision it was built from, and the
// build digest that tells two builds apart.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tolv::version {

// The program version, "0.2.5".
std::string Version();

struct Build {
  std::string version;
  std::string revision;   // the source revision; empty when not recorded
  bool modified = false;  // the sources had changes not in that revision
};

// What this build records about itself.
Build CurrentBuild();

// SHA-256 of this program's executable file as 64 lower-case hexadecimal
// digits. Computed once, at the first call; every later call gives the same
// digest, or the same failure.
base::Result<std::string> BuildDigest();

// SHA-256 of a file's bytes, as 64 lower-case hexadecimal digits.
base::Result<std::string> FileDigest(const std::string& path);

}  // namespace tolv::version
