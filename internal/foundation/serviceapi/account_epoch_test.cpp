/*
 * Checks that a period stored in a request context can be found under its key and is cancelled
 * independently of that context.
 */
#include "internal/foundation/serviceapi/account_epoch.h"

#include <gtest/gtest.h>

#include <any>

namespace tolv::serviceapi {
namespace {

TEST(AccountEpochTest, TheContextCarriesThePeriodUnderItsKey) {
  auto [epoch, end] = base::WithCancel(base::Context::Background());
  base::Context ctx = WithAccountEpoch(base::Context::Background(), epoch);
  EXPECT_EQ(base::Context::Background().value(AccountEpochKey()), nullptr);
  const std::any* v = ctx.value(AccountEpochKey());
  ASSERT_NE(v, nullptr);
  const auto* carried = std::any_cast<base::Context>(v);
  ASSERT_NE(carried, nullptr);
  // Equal states show that the carried context is the same period, so cancelling the original must
  // show through it.
  EXPECT_EQ(carried->state(), epoch.state());
  // The period ends on its own; the request context goes on.
  end();
  EXPECT_TRUE(carried->done());
  EXPECT_FALSE(ctx.done());
}

}  // namespace
}  // namespace tolv::serviceapi
