// The service's event store as an area writes to it.
#pragma once

#include <memory>
#include <string_view>

#include "internal/foundation/eventlog/store.h"

namespace tolv::serviceapi {

class Events {
 public:
  virtual ~Events() = default;
  // One event in the service's store (the "logs" folder of the
  // configuration directory), redacted as every event is.
  virtual void Log(std::string_view level, std::string_view source,
                   std::string_view message) = 0;
  // The store itself, for an area that reads or exports it.
  virtual std::shared_ptr<const eventlog::Store> Store() = 0;
};

}  // namespace tolv::serviceapi
