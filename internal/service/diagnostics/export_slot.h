// One diagnostic export at a time in a service: the export route's own and
// the ones the remote gateway forwards to a host share it. The diagnostics
// area provides it to its neighbours.
#pragma once

#include <memory>
#include <mutex>

namespace tolv::service::diagnostics {

class ExportSlot {
 public:
  // Held until the result is dropped; null while another export holds it.
  std::shared_ptr<void> TryHold() {
    if (!mu.try_lock()) return nullptr;
    return std::shared_ptr<void>(&mu, [](void* m) { static_cast<std::mutex*>(m)->unlock(); });
  }
  // The slot of a service without the diagnostics area.
  static ExportSlot& Absent() {
    static ExportSlot none;
    return none;
  }

  std::mutex mu;  // only ever tried
};

}  // namespace tolv::service::diagnostics
