/*
 * Builds the identity that launchers compare, from the version, the digest of the running
 * executable, the protocol number and the process id.
 */
#include "internal/hosts/controller/protocol.h"

#include <unistd.h>

#include "internal/foundation/version/version.h"

namespace tolv::hosts::controller {

base::Result<ControllerIdentity> CurrentController() {
  auto digest = version::BuildDigest();
  if (!digest) return base::Fail(digest.error());
  return ControllerIdentity{version::Version(), *digest, kControlProtocol,
                            static_cast<int64_t>(::getpid())};
}

}  // namespace tolv::hosts::controller
