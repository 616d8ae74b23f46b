/*
 * Declares Decode and brings in BaseError, which codec.cpp relies on.
 */
#pragma once

#include "internal/foundation/base/error.h"

int Decode();
