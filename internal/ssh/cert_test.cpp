#include "internal/ssh/wire.h"

#include <gtest/gtest.h>

namespace tolv::ssh {
namespace {

TEST(WireTest, Placeholder) {}

}  // namespace
}  // namespace tolv::ssh
