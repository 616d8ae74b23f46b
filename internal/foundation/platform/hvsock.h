// Hyper-V sockets: a stream to one service of a virtual machine, named by
// the machine's id and the service's GUID. This host has no Hyper-V: every
// dial answers ErrNoHvSocket(). Tests put a dialer of their own behind the
// interface.
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

// "Hyper-V sockets are not supported on this host".
const base::Error& ErrNoHvSocket();

class HvSocketDialer {
 public:
  virtual ~HvSocketDialer() = default;
  // A connected stream; the dial is bounded only by the context.
  virtual base::Result<UniqueFd> Dial(const base::Context& ctx, const std::string& vm_id,
                                      const std::string& service_id) = 0;
};

// The dialer of this host.
HvSocketDialer& HostHvSocketDialer();

}  // namespace tolv::platform
