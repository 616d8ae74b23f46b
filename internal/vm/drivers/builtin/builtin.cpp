/*
 * Connects the built-in drivers to the registry, at most once even when several threads call at
 * the same time.
 */
#include "internal/vm/drivers/builtin/builtin.h"

#include <mutex>

#include "internal/vm/drivers/builtin/usernet.h"
#include "internal/vm/drivers/hcs/hcs.h"
#include "internal/vm/drivers/qemu/driver.h"
#include "internal/vm/drivers/wsl2/driver.h"

namespace tolv::vm::drivers::builtin {

void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before registration, so the registry never offers QEMU without its network.
    qemu::SetStartUsernet(StartUsernet);
    qemu::RegisterDriver();
    wsl2::RegisterDriver();
    hcs::RegisterDriver();
  });
}

}  // namespace tolv::vm::drivers::builtin
