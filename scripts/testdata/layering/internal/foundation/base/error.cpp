/*
 * Returns a fixed 1, the value Beta and Decode pass on.
 */
#include "internal/foundation/base/error.h"

int BaseError() { return 1; }
