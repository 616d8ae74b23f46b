// The forwarding of the guest's UDP flows to the host: the first datagram
// of a flow that no socket of the gateway holds makes an endpoint for the
// flow and a relay that carries its datagrams through a host socket of its
// own, until the flow falls silent.
#pragma once

#include <chrono>
#include <memory>

#include "internal/vm/network/config.h"
#include "internal/vm/network/forwarder/tcp.h"
#include "internal/vm/network/forwarder/udp_proxy.h"
#include "internal/vm/network/stack/stack.h"

namespace tolv::vm::network::forwarder {

struct UDPOptions {
  bool ec2MetadataAccess = false;
  std::shared_ptr<NATTable> nat;
  Outbound outbound;
  // How long a flow and its host socket live without a datagram.
  std::chrono::nanoseconds idle = kUDPIdleTimeout;
};

// The stack's UDP forwarder. When its last copy goes (the stack drops it
// when destroyed), every flow it started is closed and waited for, relay
// and reply loops alike. A reply loop may wait for the stack's thread to
// take its answer: the last copy must not go on that thread while the
// stack runs.
stack::UDPForwarder UDP(UDPOptions options);

}  // namespace tolv::vm::network::forwarder
