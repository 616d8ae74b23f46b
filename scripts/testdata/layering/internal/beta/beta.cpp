/*
 * Forwards to BaseError, which makes the result of Beta 1.
 */
#include "internal/beta/beta.h"

#include "internal/base/error.h"

int Beta() { return BaseError(); }
