// The drivers this program is built with: QEMU, WSL2 and the Hyper-V
// compute system, registered with the driver registry. The program's
// instance store registers them before it looks anything up.
#pragma once

namespace tolv::vm::drivers::builtin {

// Registers "qemu", "wsl2" and "hcs" once per process, and gives the QEMU
// driver the user-mode network (StartUsernet).
void RegisterDrivers();

}  // namespace tolv::vm::drivers::builtin
