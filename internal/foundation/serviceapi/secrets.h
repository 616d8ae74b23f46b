// The service's own secrets that an area may derive values from. They are
// never logged, answered or written anywhere by an area.
#pragma once

#include <string>

namespace tolv::serviceapi {

// Provided in the registry by the service core.
struct Secrets {
  // The controller token, which only control.json publishes.
  std::string controller_token;
};

}  // namespace tolv::serviceapi
