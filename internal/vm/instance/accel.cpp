#include "internal/vm/instance/accel.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::instance {

std::string ProbeBootSector() {
  // mov al, 0x31; out 0xf4, al; hlt; jmp $
  std::string sector = {'\xb0', '\x31', '\xe6', '\xf4', '\xf4', '\xeb', '\xfe'};
  sector.resize(510, '\0');
  sector += "\x55\xaa";
  return sector;
}

AccelChoice ChooseAccelerator(const base::Context& ctx, const AccelProbe& probe) {
  if (probe.forced == "kvm" || probe.forced == "tcg") {
    return {probe.forced, "forced by TOLV_VM_ACCEL=" + probe.forced};
  }
  if (!probe.unusable_marker.empty() && ::access(probe.unusable_marker.c_str(), F_OK) == 0) {
    return {"tcg", "KVM failed a guest on this host before (" + probe.unusable_marker + ")"};
  }
  const int fd = ::open(probe.kvm_device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {"tcg", probe.kvm_device + " does not open: " + base::SysErr("open", errno).message()};
  ::close(fd);

  const std::string sector_path = probe.scratch_dir + "/accel-probe.img";
  platform::WriteOptions w;
  w.durable = false;
  w.make_dir_private = false;
  if (base::Error err = platform::WritePrivateFile(sector_path, ProbeBootSector(), w)) {
    return {"tcg", "the KVM probe could not be written: " + err.message()};
  }
  proc::Command cmd;
  cmd.name = probe.qemu;
  cmd.args = {"-accel", "kvm", "-machine", "pc", "-m", "16", "-nodefaults", "-display", "none",
              "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
              "-drive", "file=" + sector_path + ",format=raw,if=ide,snapshot=on"};
  auto [limited, cancel] = base::WithTimeout(ctx, probe.limit);
  auto child = proc::Start(limited, std::move(cmd));
  AccelChoice choice{"tcg", ""};
  if (!child) {
    choice.reason = "the KVM probe did not start: " + child.error().message();
  } else {
    (void)(*child)->Wait();
    const proc::ExitStatus st = (*child)->status();
    if (st.code == kProbeExitStatus) {
      choice = {"kvm", "a probe guest ran under KVM"};
    } else if (limited.done() && !ctx.done()) {
      choice.reason = "a probe guest did not run under KVM within " + base::FormatDuration(probe.limit);
    } else {
      choice.reason = "a probe guest under KVM ended with " + st.String();
    }
  }
  cancel();
  ::unlink(sector_path.c_str());
  return choice;
}

void MarkKVMUnusable(const std::string& marker, std::string_view reason) {
  platform::WriteOptions w;
  w.durable = false;
  (void)platform::WritePrivateFile(marker, std::string(reason) + "\n", w);
}

}  // namespace tolv::vm::instance
