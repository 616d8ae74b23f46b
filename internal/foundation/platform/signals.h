// Interrupt and termination signals reported on a pipe instead of ending the
// process, for as long as a subscription lives. One subscription at a time
// per process.
#pragma once

#include <signal.h>

#include <memory>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

class SignalSubscription {
 public:
  // Installs handlers for SIGINT and SIGTERM. Handlers (not a blocked mask),
  // so that every thread of the process, including ones started before, can
  // take the signal. Fails when another subscription exists.
  static base::Result<std::unique_ptr<SignalSubscription>> Start();
  // Puts the previous handlers back.
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Readable when a signal arrived; each signal is one byte, its number.
  int fd() const { return fds_[0]; }

 private:
  SignalSubscription() = default;
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace tolv::platform
