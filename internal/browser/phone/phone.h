// What the service asks of the phone link: restoring the pairing at
// start-up and stopping it at the end, its conversations (a hand-over waits
// for none), and the pairing's status text. AbsentPhone is the service
// without a phone link.
#pragma once

#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::browser::phone {

class Phone {
 public:
  virtual ~Phone() = default;

  // Restores the saved pairing.
  virtual base::Error Restore() = 0;
  virtual void Stop() = 0;
  // The phone conversations under way.
  virtual int Conversations() = 0;
  // Sets the pairing's status text.
  virtual void SetStatus(std::string_view text) = 0;
};

// The service without a phone link: nothing to restore or stop, no
// conversations, and a status text goes nowhere.
class AbsentPhone : public Phone {
 public:
  base::Error Restore() override { return {}; }
  void Stop() override {}
  int Conversations() override { return 0; }
  void SetStatus(std::string_view) override {}
};

}  // namespace tolv::browser::phone
