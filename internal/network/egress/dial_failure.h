// Why a connection through the proxy core failed, as the core itself saw
// it: its classified dial failures ("proxy" events of the event store) read
// back for the time of a failed attempt, the leading one turned into one
// user failure naming the hop, the stage and cause, an advice and a machine
// code "node.<stage>.<cause>". Also the two situations with a text of their
// own: a connection cut short, and the host interface refusing the core's
// dial (Windows error 10049 in the core's log).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/dialfailure.h"

namespace tolv::network::egress {

using proxy::DialFailure;

// Cause markers of the failures below and of the exit probe's, for callers
// to test with base::Is.
const base::Error&
ErrProxyCouldNotLeave();  // "proxy could not leave through its network interface"
const base::Error& ErrProxyNodeAddressNotResolved();  // "proxy node address not resolved"
const base::Error& ErrProxyNodeHandshakeRefused();    // "proxy node did not accept the handshake"
const base::Error& ErrProxyREALITYAuthFailed();       // "proxy REALITY authentication failed"
const base::Error& ErrProxyCoreDialRefused();    // "proxy core dial refused by the host interface"
const base::Error& ErrProxyConnectFailed();      // "proxy connect failed"
const base::Error& ErrNodeDialAndAllTimedOut();  // "node dial and all exit probes timed out"

// The leading classified dial failure of the core logged at or after start
// (the most frequent kind; between equally frequent ones the kind that
// reached the count first), and whether every parsed event was a time-out.
// None without an event store, on a read error, or without such events.
struct CoreDialFailure {
  DialFailure failure;
  bool all_timed_out = true;
};
std::optional<CoreDialFailure> coreDialFailure(std::chrono::system_clock::time_point start);

// The user failure for a classified dial failure: "<title>失败：<reason>[；
// <failures>]。<advice><closing>（代码 node.<stage>.<cause>）".
base::Error dialFailureError(const DialFailure& failure, const std::vector<std::string>& failures,
                             std::string_view closing_advice, bool all_timed_out);

// The word for the failing node of a hop.
std::string_view NodeLabel(std::string_view hop);

// End of input, or a connection reset or aborted, anywhere in the chain.
bool connectionInterrupted(const base::Error& err);

// Whether the core logged at or after start that the host interface
// refused its dial (Windows error 10049, English or Chinese text).
bool coreInterfaceDialRefused(std::chrono::system_clock::time_point start);
// The same test on one message.
bool InterfaceDialRefusedLine(std::string_view message);

// The user failure of an interface refusal, code
// "node.bind.address-unavailable".
base::Error interfaceDialRefusedError(const std::vector<std::string>& failures);

}  // namespace tolv::network::egress
