/*
 * Decode yields 1 from BaseError, which arrives through codec.h.
 */
#include "internal/json/codec.h"

int Decode() { return BaseError(); }
