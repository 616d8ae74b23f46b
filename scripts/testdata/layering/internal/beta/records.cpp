/*
 * Returns a fixed 2 and calls nothing else.
 */
#include "internal/beta/records.h"

int Records() { return 2; }
