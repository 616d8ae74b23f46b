// What the service asks of the safety monitor: its state for the status,
// its failure text, and the pass of its monitor (one observation with the
// host exit-address probe). AbsentSafety is the service without it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"

namespace tolv::network::safety {

// One observation, run with the lifetime context.
using ObservationPass = std::function<void(const base::Context&)>;

class Safety {
 public:
  virtual ~Safety() = default;

  // The safety state as a JSON object text.
  virtual std::string StateJSON() = 0;
  // Sets the safety monitor's failure text.
  virtual void SetMonitorFailure(std::string_view text) = 0;
  // The safety monitor's pass; empty: the monitor ends at once.
  virtual ObservationPass Pass() = 0;
};

// The service without a safety monitor: the state is "{}", a failure text
// goes nowhere, and the monitor ends at once.
class AbsentSafety : public Safety {
 public:
  std::string StateJSON() override { return "{}"; }
  void SetMonitorFailure(std::string_view) override {}
  ObservationPass Pass() override { return {}; }
};

}  // namespace tolv::network::safety
