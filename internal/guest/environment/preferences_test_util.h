// The service's preferences in memory, for tests of the areas that reach
// them through the registry: every write counted, or refused when asked.
#pragma once

#include <functional>
#include <mutex>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/service_preferences.h"

namespace tolv::guest::environment::testing {

class MemoryPreferences final : public ServicePreferences {
 public:
  Preferences Copy() override {
    std::lock_guard lock(mu);
    return record;
  }
  Preferences& Locked() override { return record; }
  base::Error Update(const std::function<void(Preferences&)>& change) override {
    Preferences next = Copy();
    change(next);
    if (refuse) return base::Error::New("workbench.json is read-only");
    std::lock_guard lock(mu);
    record = next;
    ++writes;
    return {};
  }

  std::mutex mu;
  Preferences record = DefaultPreferences();
  int writes = 0;
  bool refuse = false;
};

}  // namespace tolv::guest::environment::testing
