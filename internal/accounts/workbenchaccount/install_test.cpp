/*
 * Checks that the guest callback CoreFor builds falls back to the runtime when no Guest neighbour
 * is provided, and that it passes the runtime's error on.
 */
#include "internal/accounts/workbenchaccount/install.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/serviceapi/test_util.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::accounts::workbenchaccount {
namespace {

// A runtime whose guest link records the scripts it is given.
class ScriptRuntime : public guest::environment::Runtime {
 public:
  // The script is recorded before the failure check, so failed calls show up in scripts too.
  base::Result<std::string> Guest(const base::Context&, const std::string& script) override {
    scripts.push_back(script);
    if (fail) return base::Fail("guest unreachable");
    return std::string("out");
  }
  std::vector<std::string> scripts;
  bool fail = false;
};

TEST(AccountGuestTest, GuestScriptGoesThroughTheRuntimeWithoutANeighbour) {
  serviceapi::testing::LocalService service;
  auto runtime = std::make_shared<ScriptRuntime>();
  // Provide returns an error value, so false here means the runtime was registered.
  ASSERT_FALSE(service.neighbours.Provide<guest::environment::Runtime>(runtime));
  serviceapi::Service s = service.View();
  Core core = CoreFor(s);
  ASSERT_TRUE(core.guest);
  EXPECT_FALSE(core.guest(base::Context::Background(), "echo hi"));
  // Flipped after CoreFor: the callback reaches this same runtime object, so the next call fails.
  runtime->fail = true;
  EXPECT_EQ(core.guest(base::Context::Background(), "echo again").message(), "guest unreachable");
  EXPECT_EQ(runtime->scripts, (std::vector<std::string>{"echo hi", "echo again"}));
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
