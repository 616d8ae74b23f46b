/*
 * Sums Beta, Records and Decode: 1 + 2 + 1 = 4.
 */
#include "internal/areas/alpha/alpha.h"

#include "internal/areas/beta/beta.h"
#include "internal/foundation/json/codec.h"

int Alpha() { return Beta() + Records() + Decode(); }
