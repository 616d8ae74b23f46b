// Random tokens: the secrets and identifiers the service makes (see
// internal/platform/random.h).
#pragma once

#include "internal/platform/random.h"

namespace tolv::workbench {

using platform::RandomToken;

}  // namespace tolv::workbench
