// The byte relay between two connections: one copying thread per
// direction. When a direction ends, its destination's writing half is
// closed (the peer reads the end) and reading from its source stops; once
// both directions have ended, both connections are closed.
#pragma once

#include "internal/foundation/web/conn.h"

namespace tolv::vm::network::forwarder {

// Relays until both directions have ended; closes both connections.
void Relay(web::Conn& a, web::Conn& b);

// One direction of a relay on the calling thread: from's bytes to to until
// from ends, then to's writing half is closed. When to is gone, from is
// closed.
void RelayOneWay(web::Conn& from, web::Conn& to);

}  // namespace tolv::vm::network::forwarder
