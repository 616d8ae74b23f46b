/*
 * Serve counts Beta twice, directly and within Alpha: 4 + 1 = 5.
 */
#include "internal/workbench/server.h"

#include "internal/alpha/alpha.h"
#include "internal/beta/beta.h"

int Serve() { return Alpha() + Beta(); }
