// Starting an instance when the user logs in. This host has no such
// service: every request is refused with one error value.
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/instance.h"

namespace tolv::vm::drivers::autostart {

using config::doradize::Instance;

class AutoStartManager {
 public:
  virtual ~AutoStartManager() = default;
  virtual std::string AutoStartedIdentifier() = 0;
  virtual base::Result<bool> IsRegistered(const base::Context& ctx, const Instance& inst) = 0;
  virtual base::Error RegisterToStartAtLogin(const base::Context& ctx, const Instance& inst) = 0;
  virtual base::Error RequestStart(const base::Context& ctx, const Instance& inst) = 0;
  virtual base::Result<bool> RequestStop(const base::Context& ctx, const Instance& inst) = 0;
  virtual base::Error UnregisterFromStartAtLogin(const base::Context& ctx, const Instance& inst) = 0;
};

// "autostart is not supported on linux", the same value every time.
const base::Error& ErrNotSupported();

// The manager of this host, made once.
AutoStartManager& Manager();

}  // namespace tolv::vm::drivers::autostart
