// The forwarding of the guest's TCP connections to the host: each attempt
// that reaches the gateway's stack is dialled on the host first and only
// then accepted, so the guest sees a refused connection where the host
// refuses.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/foundation/web/conn.h"

namespace tolv::vm::network::forwarder {

// Address translation for forwarded destinations (the gateway's address to
// the host's loopback, for example). The forwarders only read it.
struct NATTable {
  std::mutex mu;
  std::map<netip::IPAddr, netip::IPAddr> entries;
};

struct TCPOptions {
  bool ec2MetadataAccess = false;
  std::shared_ptr<NATTable> nat;
  // The dial hook; empty for the host's own dialer.
  DialContextFunc dial;
  // Its form that begins a dial without waiting, for answering an attempt
  // on the stack's thread when the dial completes at once; empty with a
  // dial hook (those dial on a thread of their own), the host's own
  // dialer's without one.
  DialBeginFunc begin;
  Outbound outbound;
};

// 169.254.0.0/16.
netip::Prefix linkLocal();

// Dials network to ip:port with dial when outbound allows it, before and
// again after the dial.
base::Result<std::unique_ptr<web::Conn>> dialAllowed(const Outbound& outbound, std::string_view network,
                                                      const netip::IPAddr& ip, uint16_t port,
                                                      const DialContextFunc& dial);

// The stack's TCP forwarder: each attempt is dialled and then relayed, or
// reset.
stack::TCPForwarder TCP(TCPOptions options);

// The same with its start form for the stack's thread (see
// stack::TCPStartForwarder): a dial begun there that completes or fails at
// once is answered there, and only the relay, or the wait for a dial still
// in progress, goes to a thread of the shared pool.
struct TCPForwarders {
  stack::TCPForwarder forward;
  stack::TCPStartForwarder start;
};
TCPForwarders TCPWithStart(TCPOptions options);

}  // namespace tolv::vm::network::forwarder
