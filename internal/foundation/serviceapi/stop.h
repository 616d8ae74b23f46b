// What every stop of the environment does first, whoever asks for it: the
// conversations stop, the terminals close and the host command lines' uses
// end. The service provides it in the registry.
#pragma once

namespace tolv::serviceapi {

class BeforeStop {
 public:
  virtual ~BeforeStop() = default;
  virtual void CloseTerminals() = 0;
};

}  // namespace tolv::serviceapi
