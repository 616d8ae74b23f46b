#include "internal/vm/drivers/driver/driver.h"

namespace tolv::vm::drivers::driver {

const base::Error& ErrUnimplemented() { return base::Sentinel<ErrUnimplemented>("unimplemented"); }

base::Error RunGUIUnsupported(const std::string& driver, const std::string& display) {
  return base::Error::New("RunGUI is not supported for the given driver '" + driver + "' and display '" + display +
                          "'");
}

}  // namespace tolv::vm::drivers::driver
