// The byte relay between two connections: one copying thread per
// direction. When a direction ends, its destination's writing half is
// closed (the peer reads the end) and reading from its source stops; once
// both directions have ended, both connections are closed.
#pragma once

#include "internal/foundation/web/conn.h"

namespace tolv::vm::network::forwarder {

// Relays until both directions have ended; closes both connections.
void Relay(web::Conn& a, web::Conn& b);

}  // namespace tolv::vm::network::forwarder
