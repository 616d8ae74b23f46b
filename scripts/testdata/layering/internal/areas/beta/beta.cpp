/*
 * Passes on the value of BaseError, so Beta returns 1.
 */
#include "internal/areas/beta/beta.h"

#include "internal/foundation/base/error.h"

int Beta() { return BaseError(); }
