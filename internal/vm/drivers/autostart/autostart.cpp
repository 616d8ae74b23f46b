/*
 * Answers each autostart request with one shared error value, through a single stateless manager
 * that callers reach by reference.
 */
#include "internal/vm/drivers/autostart/autostart.h"

namespace tolv::vm::drivers::autostart {
namespace {

class NotSupportedManager final : public AutoStartManager {
 public:
  // With no error to return from here, an empty text stands for "not started by autostart".
  std::string AutoStartedIdentifier() override { return ""; }
  base::Result<bool> IsRegistered(const base::Context&, const Instance&) override {
    return base::Fail(ErrNotSupported());
  }
  base::Error RegisterToStartAtLogin(const base::Context&, const Instance&) override { return ErrNotSupported(); }
  base::Error RequestStart(const base::Context&, const Instance&) override { return ErrNotSupported(); }
  base::Result<bool> RequestStop(const base::Context&, const Instance&) override {
    return base::Fail(ErrNotSupported());
  }
  base::Error UnregisterFromStartAtLogin(const base::Context&, const Instance&) override { return ErrNotSupported(); }
};

}  // namespace

// Callers can compare a returned error with this value instead of matching its text.
const base::Error& ErrNotSupported() {
  return base::Sentinel<ErrNotSupported>("autostart is not supported on linux");
}

// Built on first use; initialisation of a local static is thread-safe.
AutoStartManager& Manager() {
  static NotSupportedManager m;
  return m;
}

}  // namespace tolv::vm::drivers::autostart
