/*
 * Supplies the constant 2 that Alpha adds to its sum.
 */
#include "internal/areas/beta/records.h"

int Records() { return 2; }
