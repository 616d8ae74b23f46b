/*
 * Pairs the host's platform name with that name plus "-x64".
 */
#include "internal/plugins/platform.h"

#include "internal/platform/host.h"

namespace tolv::plugins {

Platform CurrentPlatform() {
  std::string os(platform::HostPlatform());
  return {os, os + "-x64"};
}

}  // namespace tolv::plugins
