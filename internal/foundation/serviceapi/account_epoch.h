// The unlocked period of the workbench account that a request carries. The
// service's guard puts the period (a base::Context, which ends when the
// account locks) into the context of a request it admits while the account
// is open; work that the request starts carries the same period on.
#pragma once

#include "internal/foundation/base/context.h"

namespace tolv::serviceapi {

// The context key under which the period is stored.
const void* AccountEpochKey();

// parent, carrying epoch as the account's unlocked period.
base::Context WithAccountEpoch(const base::Context& parent, const base::Context& epoch);

}  // namespace tolv::serviceapi
