/*
 * Supplies the constant 1 that Beta and Decode both return.
 */
#include "internal/base/error.h"

int BaseError() { return 1; }
