// What the service asks of the guest browser controller: recovering it,
// and closing its client in the full close. AbsentControl is the service
// without a guest browser controller.
#pragma once

#include "internal/foundation/base/error.h"

namespace tolv::browser::browser {

class Control {
 public:
  virtual ~Control() = default;

  // Recovers the guest browser controller: none, or why it is still not
  // answering.
  virtual base::Error Recover() = 0;
  // Takes the controller client (under the service's state lock) and
  // closes it (the full close).
  virtual void Close() = 0;
};

// The service without a guest browser controller: nothing to recover, and
// no client to close.
class AbsentControl : public Control {
 public:
  base::Error Recover() override { return {}; }
  void Close() override {}
};

}  // namespace tolv::browser::browser
