/*
 * Calls Alpha and Decode directly and exits with 5.
 */
#include "internal/areas/alpha/alpha.h"

#include "internal/foundation/json/codec.h"

int main() { return Alpha() + Decode(); }
