// Keeping the guest's network open while a guest install runs, as the
// service's other areas ask it of the safety monitor (through the service's
// registry). Absent: nothing is kept, and the stop does nothing.
#pragma once

#include <functional>

#include "internal/foundation/base/context.h"

namespace tolv::network::safety {

class InstallKeepAlive {
 public:
  virtual ~InstallKeepAlive() = default;
  // Starts keeping the network alive until ctx ends or the returned stop is
  // called.
  virtual std::function<void()> During(const base::Context& ctx) = 0;

  static InstallKeepAlive& Absent() {
    class None final : public InstallKeepAlive {
     public:
      std::function<void()> During(const base::Context&) override { return [] {}; }
    };
    static None none;
    return none;
  }
};

}  // namespace tolv::network::safety
