// What the monitor tests share: the logged rounds of a configuration
// directory's event store.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/eventlog/store.h"

namespace tolv::guest::environment::testing {

// The messages of the "network-monitor" events in logs_dir, oldest first.
inline std::vector<std::string> MonitorLines(const std::string& logs_dir) {
  auto events = eventlog::Store::New(logs_dir).EventsSince({}, "network-monitor");
  std::vector<std::string> out;
  if (events)
    for (const auto& e : *events) out.push_back(e.message);
  return out;
}

}  // namespace tolv::guest::environment::testing
