// Test helpers shared by the remote package's tests.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/hosts/remote/error.h"

namespace tolv::hosts::remote::testing {

// The code of the remote-host failure inside err, or a note naming err's
// message when it holds none.
inline std::string CodeOf(const base::Error& err) {
  const Error* e = FindError(err);
  return e ? e->code() : "(not a remote error: " + err.message() + ")";
}

// A host key fingerprint of the SHA256 form.
inline const std::string kFingerprint = "SHA256:" + std::string(43, 'A');

}  // namespace tolv::hosts::remote::testing
