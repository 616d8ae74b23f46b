/*
 * Returns BaseError's 1, declared through the codec header's own include.
 */
#include "internal/foundation/json/codec.h"

int Decode() { return BaseError(); }
