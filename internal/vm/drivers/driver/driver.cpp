/*
 * Holds what drivers share: the "unimplemented" error, the refusal of RunGUI, and the filling in
 * of default types.
 */
#include "internal/vm/drivers/driver/driver.h"

namespace tolv::vm::drivers::driver {

const base::Error& ErrUnimplemented() { return base::Sentinel<ErrUnimplemented>("unimplemented"); }

base::Result<config::doradize::ZeviZEZI*> FillTypes(Instance* instance, const std::string& vm_type,
                                                    const std::string& mount_type) {
  if (instance == nullptr || !instance->config) return base::Fail("configuration is nil");
  config::doradize::ZeviZEZI* y = instance->config.get();
  // Only an unset value is filled; one set to an empty string stays. The write lands in the
  // instance's own configuration, which the returned pointer refers to.
  if (!y->vm_type) y->vm_type = vm_type;
  if (!y->mount_type) y->mount_type = mount_type;
  return y;
}

base::Error RunGUIUnsupported(const std::string& driver, const std::string& display) {
  return base::Error::New("RunGUI is not supported for the given driver '" + driver + "' and display '" + display +
                          "'");
}

}  // namespace tolv::vm::drivers::driver
