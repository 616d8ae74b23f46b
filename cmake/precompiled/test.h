// The test programs' shared headers: the library set and GoogleTest with
// GoogleMock (see library.h).
#pragma once

#include "cmake/precompiled/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
