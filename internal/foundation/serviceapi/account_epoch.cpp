/*
 * Carries one context inside another as a value, keyed by the address of a function-local static.
 */
#include "internal/foundation/serviceapi/account_epoch.h"

namespace tolv::serviceapi {

const void* AccountEpochKey() {
  static const char key = 0;
  return &key;
}

base::Context WithAccountEpoch(const base::Context& parent, const base::Context& epoch) {
  return base::WithValue(parent, AccountEpochKey(), epoch);
}

}  // namespace tolv::serviceapi
