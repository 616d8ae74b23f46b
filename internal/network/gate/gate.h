// What the service asks of the network gate: closing it, the network intent
// (revoked, restored, saved, paused) and the network state the status
// shows. AbsentGate is the service without a gate: the network stays closed
// and unpaused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/network.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::network::gate {

class Gate {
 public:
  virtual ~Gate() = default;

  // Closes the proxy gate with the reason the user reads.
  virtual base::Error CloseProxyGate(std::string_view reason) = 0;
  // Revokes the network at once, pausing it with pause; called without the
  // state lock.
  virtual base::Error RevokeNetworkNow(std::string_view reason, bool pause) = 0;
  // Restores the saved network intent at start-up.
  virtual base::Error RestoreNetworkIntent() = 0;
  // Saves the network intent; called with the service's state lock held.
  virtual base::Error SaveNetworkIntentLocked(bool paused) = 0;
  // Lifts the pause after an apply whose job began at this pause count,
  // unless a newer pause came meanwhile.
  virtual base::Error ResumeNetworkIntentAt(uint64_t pause_version) = 0;
  // Called without the state lock.
  virtual bool NetworkPaused() = 0;
  // Counts the pauses; a job compares it before and after. Called without
  // the state lock.
  virtual uint64_t PauseVersion() = 0;
  // The same, for a caller that holds the state lock.
  virtual uint64_t PauseVersionLocked() = 0;
  // The network state the status shows; called without the state lock.
  virtual guest::environment::NetworkStatus Status() = 0;
  // The current gate status; called with the state lock held.
  virtual std::optional<guest::environment::GateStatus> GateStatusLocked() = 0;
};

// The service without a gate: every operation succeeds doing nothing, the
// network stays closed and unpaused, and there is no gate status.
class AbsentGate : public Gate {
 public:
  base::Error CloseProxyGate(std::string_view) override { return {}; }
  base::Error RevokeNetworkNow(std::string_view, bool) override { return {}; }
  base::Error RestoreNetworkIntent() override { return {}; }
  base::Error SaveNetworkIntentLocked(bool) override { return {}; }
  base::Error ResumeNetworkIntentAt(uint64_t) override { return {}; }
  bool NetworkPaused() override { return false; }
  uint64_t PauseVersion() override { return 0; }
  uint64_t PauseVersionLocked() override { return 0; }
  guest::environment::NetworkStatus Status() override { return {}; }
  std::optional<guest::environment::GateStatus> GateStatusLocked() override { return std::nullopt; }
};

}  // namespace tolv::network::gate
