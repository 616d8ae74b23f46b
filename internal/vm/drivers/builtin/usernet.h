// The QEMU driver's user-mode network: the driver's options become the
// network's start options, the network runs under a child of the driver's
// context, and the driver talks to it through the network client on its
// control socket.
#pragma once

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/drivers/qemu/driver.h"

namespace tolv::vm::drivers::builtin {

// Starts the network and returns once everything listens. The handle's
// stop ends the network and returns once it is torn down; calling it again
// returns at once. Options that ask for a start in the foreground are
// refused, since the handle is only given back once the network runs.
base::Result<qemu::UsernetHandle> StartUsernet(const base::Context& ctx, const qemu::UsernetOptions& opts);

}  // namespace tolv::vm::drivers::builtin
