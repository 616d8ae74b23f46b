// The guest agent's messages (guestservice.proto) and the one helper the
// host side needs of them.
#pragma once

#include <string>

#include "internal/vm/drivers/proto/guestservice.pb.h"

namespace tolv::vm::drivers::proto {

// The address of a guest port for a host-side connection: "ip:port", with
// brackets around an IPv6 address.
std::string HostString(const ::IPPort& p);

}  // namespace tolv::vm::drivers::proto
