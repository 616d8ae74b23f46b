// Operations on a running QEMU through its monitor socket (qmp.sock in the
// instance's socket directory): Enter presses for a Windows installer, the
// VNC password and display, screenshots and the memory balloon target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/drivers/qemu/qemu.h"

namespace tolv::vm::drivers::qemu {

struct MonitorOptions {
  std::chrono::nanoseconds socket_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds socket_poll = std::chrono::milliseconds(500);
  std::chrono::nanoseconds qmp_open = std::chrono::seconds(5);
  int enter_presses = 5;
  std::chrono::nanoseconds enter_gap = std::chrono::seconds(1);
};

// "no display configured": screenshots need a display.
const base::Error& ErrNoDisplay();

base::Error WaitFileExists(const std::string& path, std::chrono::nanoseconds limit,
                           std::chrono::nanoseconds poll = std::chrono::milliseconds(500));
base::Error SendEnter(const LaunchConfig& cfg, const MonitorOptions& o = {});
// Sets the VNC password and keeps it in "vncpassword" (0600) of the
// instance directory; the password is never logged.
base::Error ChangeVNCPassword(const LaunchConfig& cfg, const std::string& password, const MonitorOptions& o = {});
base::Result<std::string> GetVNCDisplayPort(const LaunchConfig& cfg, const MonitorOptions& o = {});
// "png" (also for "") or "bmp" bytes of the guest's screen.
base::Result<std::vector<uint8_t>> CaptureScreenshot(const LaunchConfig& cfg, const std::string& format,
                                                     const MonitorOptions& o = {});
base::Error SetMemoryTarget(const base::Context& ctx, const LaunchConfig& cfg, uint64_t target);

}  // namespace tolv::vm::drivers::qemu
