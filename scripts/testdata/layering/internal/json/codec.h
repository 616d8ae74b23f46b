/*
 * Declares Decode; the error header included here serves codec.cpp too.
 */
#pragma once

#include "internal/base/error.h"

int Decode();
