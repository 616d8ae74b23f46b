// The VM hardware identity as the service passes it around: the record,
// its check and a new draw are the VM layer's own (guestidentity.h); these
// names keep the instance store's callers on one interface.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/vm/config/guestidentity/guestidentity.h"

namespace tolv::vm::store {

using Identity = config::guestidentity::Identity;

// The first rule the identity breaks, or none. A missing identity (nullptr)
// breaks the host-name rule.
inline base::Error Validate(const Identity* identity) { return Identity::Validate(identity); }

// A new identity from the system's cryptographic random source.
inline base::Result<Identity> NewIdentity() { return config::guestidentity::New(); }

}  // namespace tolv::vm::store
