// The managed remote-host record lives with the remote hosts; the service
// core refers to it by these names.
#pragma once

#include "internal/remote/managed.h"

namespace tolv::workbench {

using remote::CloudMeta;
using remote::LoadManagedTunnelConfig;
using remote::ManagedTunnelConfig;
using remote::ValidateEmbedOrigins;

}  // namespace tolv::workbench
