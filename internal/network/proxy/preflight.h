// Preflight cores: a temporary second core for a candidate store, in a
// folder of its own under proxy/ with its own loopback port, control socket
// and credential, readiness-tested like the managed core and handed to the
// caller as a SOCKS5 endpoint. Folders that a dead client left behind are
// swept at service start. Also the port reservation that apply uses for the
// managed core's port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// A TCP listener and a UDP socket on one loopback port, held until
// release (which runs at most once).
struct PortReservation {
  int port = 0;
  std::function<void()> release;
};
// The preferred port when both are free on it (0: none), else a port the
// system or a random block of the dynamic range gives.
base::Result<PortReservation> ReserveMixedPort(int preferred);

// The record of a running preflight core, core.json in its folder.
struct PreflightCoreRecord {
  int64_t pid = 0;
  uint64_t started = 0;  // Unix nanoseconds
  std::string boot_id;
};
constexpr auto JsonFields(const PreflightCoreRecord*) {
  return json::Fields(json::Field("pid", &PreflightCoreRecord::pid),
                      json::Field("started", &PreflightCoreRecord::started),
                      json::Field("boot_id", &PreflightCoreRecord::boot_id, json::OmitEmpty));
}

// /proc/sys/kernel/random/boot_id, trimmed; empty when unreadable.
std::string CurrentBootID();

base::Result<PreflightProxy> StartPreflight(const base::Context& ctx, const std::string& config_dir,
                                            const Store& candidate);
// Stops a recorded preflight core when it runs, is of this boot and is
// provably the recorded core of executable.
base::Error StopPreflightProcess(int pid, int64_t started, const std::string& boot_id,
                                 const std::string& executable);
// Removes the preflight folders under proxy/ that nobody holds.
base::Error SweepPreflight(const std::string& config_dir);

}  // namespace tolv::network::proxy
