/*
 * Derives both Platform fields from the host name: "linux" gives target "linux-x64".
 */
#include "internal/tools/plugins/platform.h"

#include "internal/foundation/platform/host.h"

namespace tolv::tools::plugins {

Platform CurrentPlatform() {
  std::string os(platform::HostPlatform());
  return {os, os + "-x64"};
}

}  // namespace tolv::tools::plugins
