/*
 * Adds Alpha (4) and Beta (1), so Serve returns 5.
 */
#include "internal/service/workbench/server.h"

#include "internal/areas/alpha/alpha.h"
#include "internal/areas/beta/beta.h"

int Serve() { return Alpha() + Beta(); }
