// The choice of the guest's accelerator: KVM only when /dev/kvm opens and a
// probe guest really runs under it within a few seconds (on some hosts the
// device opens but guests never run), else software emulation (TCG, with a
// thread per virtual processor). TOLV_VM_ACCEL ("kvm" or "tcg") forces it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"

namespace tolv::vm::instance {

struct AccelChoice {
  std::string accel;   // "kvm" or "tcg"
  std::string reason;  // why, for the log
};

struct AccelProbe {
  std::string qemu = "qemu-system-x86_64";  // the emulator the probe runs
  std::string kvm_device = "/dev/kvm";
  std::string forced;  // TOLV_VM_ACCEL's value
  std::chrono::milliseconds limit{8000};
  std::string scratch_dir;  // where the probe's boot sector is written
  // A file whose presence says that KVM failed a real guest on this host
  // (MarkKVMUnusable): then software emulation without a probe.
  std::string unusable_marker;
};

// Records that KVM failed a real guest, with the reason.
void MarkKVMUnusable(const std::string& marker, std::string_view reason);

// The boot sector the probe boots: it writes 0x31 to the debug-exit port,
// so QEMU exits with status 99 once the guest's first instructions ran.
std::string ProbeBootSector();
inline constexpr int kProbeExitStatus = 99;

AccelChoice ChooseAccelerator(const base::Context& ctx, const AccelProbe& probe);

}  // namespace tolv::vm::instance
