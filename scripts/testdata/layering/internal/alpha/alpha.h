/*
 * Declares Alpha and also hands its includers the declaration of Records.
 */
#pragma once

#include "internal/beta/records.h"

int Alpha();
