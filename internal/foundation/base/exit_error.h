// The interface of a "child process exited unsuccessfully" error, so that
// packages can recognise one without depending on the process package.
#pragma once

#include "internal/foundation/base/error.h"

namespace tolv::base {

class ExitStatusError : public ErrorNode {
 public:
  // The exit code, or -1 when the process ended without one (a signal).
  virtual int exit_code() const = 0;
};

}  // namespace tolv::base
