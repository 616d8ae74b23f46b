#include "internal/foundation/platform/signals.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

TEST(SignalSubscription, ReportsSignalsAndRestoresHandlers) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    auto sub = SignalSubscription::Start();
    ASSERT_TRUE(sub) << sub.error().message();
    EXPECT_FALSE(SignalSubscription::Start());  // one at a time
    ASSERT_EQ(::raise(SIGTERM), 0);             // would end the test without the handler
    pollfd p{(*sub)->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    unsigned char b = 0;
    ASSERT_EQ(::read((*sub)->fd(), &b, 1), 1);
    EXPECT_EQ(b, SIGTERM);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = SignalSubscription::Start();  // free again once released
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tolv::platform
