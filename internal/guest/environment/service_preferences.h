// The service's preferences (workbench.json) as an area reaches them through
// the service's registry: the record, read under the service's general lock,
// and the service's one writer of it. The service provides it; an area asks
// Registry::Get<ServicePreferences>() when it runs.
#pragma once

#include <functional>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/preferences.h"

namespace tolv::guest::environment {

class ServicePreferences {
 public:
  virtual ~ServicePreferences() = default;
  // A copy of the record; takes the general lock itself.
  virtual Preferences Copy() = 0;
  // The record itself, to read (or change in memory) with the general lock
  // held.
  virtual Preferences& Locked() = 0;
  // Changes keys through the one writer: the record is copied, changed,
  // written to workbench.json and stored back only after the write
  // succeeded. Never called with the general lock held.
  virtual base::Error Update(const std::function<void(Preferences&)>& change) = 0;

  // A service without preferences: the defaults, and every change refused.
  static ServicePreferences& Absent();
};

namespace internal {

class AbsentServicePreferences final : public ServicePreferences {
 public:
  Preferences Copy() override { return DefaultPreferences(); }
  Preferences& Locked() override {
    thread_local Preferences record;
    record = DefaultPreferences();
    return record;
  }
  base::Error Update(const std::function<void(Preferences&)>&) override {
    return base::Error::New("this service keeps no preferences");
  }
};

}  // namespace internal

inline ServicePreferences& ServicePreferences::Absent() {
  static internal::AbsentServicePreferences absent;
  return absent;
}

}  // namespace tolv::guest::environment
