/*
 * Adds Beta (1), Records (2) and Decode (1), giving 4.
 */
#include "internal/alpha/alpha.h"

#include "internal/beta/beta.h"
#include "internal/json/codec.h"

int Alpha() { return Beta() + Records() + Decode(); }
