// The platform plugins are checked against: the system name that manifests
// list under "platforms" and the market's target ("linux-x64" style). One
// value, handed to the checks that name the system, so tests can set others.
#pragma once

#include <string>

namespace tolv::tools::plugins {

struct Platform {
  std::string os;      // "linux"
  std::string target;  // "linux-x64"
};

// The platform of this build: the host platform name and its x86-64 target.
Platform CurrentPlatform();

}  // namespace tolv::tools::plugins
