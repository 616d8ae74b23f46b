// The controller stand-in is the controller package's
// (internal/controller/controller_test_util.h). This header keeps the names
// that the desktop-file test takes from here; it goes once that test
// includes the controller header itself.
#pragma once

#include "internal/controller/controller_test_util.h"

namespace tolv::workbench::testing {

using controller::testing::Answer;
using controller::testing::FakeController;

}  // namespace tolv::workbench::testing
