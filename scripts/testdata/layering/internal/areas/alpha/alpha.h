/*
 * Declares Alpha; alpha.cpp gets Records through the include made here.
 */
#pragma once

#include "internal/areas/beta/records.h"

int Alpha();
