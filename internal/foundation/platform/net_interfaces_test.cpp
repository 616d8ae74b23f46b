#include "internal/foundation/platform/net_interfaces.h"

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

// Every Linux machine has the loopback interface with 127.0.0.1/8.
TEST(NetInterfaces, ListsLoopback) {
  base::Result<std::vector<InterfaceAddress>> list = InterfaceAddresses();
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const InterfaceAddress& a : *list) {
    EXPECT_TRUE(a.address.size() == 4 || a.address.size() == 16) << a.name;
    EXPECT_EQ(a.mask.size(), a.address.size()) << a.name;
    if (a.address == std::string("\x7f\0\0\x01", 4)) {
      found = true;
      EXPECT_TRUE(a.loopback);
      EXPECT_TRUE(a.up);
      EXPECT_EQ(a.PrefixLength(), 8);
      EXPECT_NE(a.index, 0u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(NetInterfaces, PrefixLengthCountsMaskBits) {
  InterfaceAddress a;
  a.mask = std::string("\xff\xff\xf0\0", 4);
  EXPECT_EQ(a.PrefixLength(), 20);
  a.mask.clear();
  EXPECT_EQ(a.PrefixLength(), 0);
}

}  // namespace
}  // namespace tolv::platform
