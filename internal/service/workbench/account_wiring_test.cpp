#include "internal/service/workbench/account_wiring.h"

#include <gtest/gtest.h>

#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

using testing::RouteTest;

// A runtime whose guest link records the scripts it is given.
class ScriptRuntime : public guest::environment::Runtime {
 public:
  base::Result<std::string> Guest(const base::Context&, const std::string& script) override {
    scripts.push_back(script);
    if (fail) return base::Fail("guest unreachable");
    return std::string("out");
  }
  std::vector<std::string> scripts;
  bool fail = false;
};

class AccountGuestTest : public RouteTest {};

TEST_F(AccountGuestTest, GuestScriptGoesThroughTheRuntimeWithoutANeighbour) {
  server_ = NewServer(false, false);
  auto runtime = std::make_shared<ScriptRuntime>();
  auto n = std::make_shared<Neighbours>();
  n->runtime = runtime;
  server_->neighbours = n;
  accounts::workbenchaccount::Core core = AccountCoreFor(*server_);
  ASSERT_TRUE(core.guest);
  EXPECT_FALSE(core.guest(base::Context::Background(), "echo hi"));
  runtime->fail = true;
  EXPECT_EQ(core.guest(base::Context::Background(), "echo again").message(), "guest unreachable");
  EXPECT_EQ(runtime->scripts, (std::vector<std::string>{"echo hi", "echo again"}));
}

}  // namespace
}  // namespace tolv::service::workbench
