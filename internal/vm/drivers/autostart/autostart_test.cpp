/*
 * Checks that the manager is a single object and that its operations fail with the shared error
 * value, not merely with equal text.
 */
#include "internal/vm/drivers/autostart/autostart.h"

#include <gtest/gtest.h>

namespace tolv::vm::drivers::autostart {
namespace {

TEST(AutostartTest, EveryRequestIsRefusedWithTheSameError) {
  auto& m = Manager();
  // Comparing addresses proves that both calls return the same object.
  EXPECT_EQ(&m, &Manager());
  Instance inst;
  auto ctx = base::Context::Background();
  // The identifier has no error channel, so it is empty instead.
  EXPECT_EQ(m.AutoStartedIdentifier(), "");
  EXPECT_EQ(m.IsRegistered(ctx, inst).error(), ErrNotSupported());
  EXPECT_EQ(m.RegisterToStartAtLogin(ctx, inst), ErrNotSupported());
  EXPECT_EQ(m.RequestStart(ctx, inst), ErrNotSupported());
  EXPECT_EQ(m.RequestStop(ctx, inst).error(), ErrNotSupported());
  EXPECT_EQ(m.UnregisterFromStartAtLogin(ctx, inst), ErrNotSupported());
  EXPECT_EQ(ErrNotSupported().message(), "autostart is not supported on linux");
}

}  // namespace
}  // namespace tolv::vm::drivers::autostart
