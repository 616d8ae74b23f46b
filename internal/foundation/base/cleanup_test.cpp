#include "internal/foundation/base/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::base {
namespace {

TEST(ScopeExit, RunsOnceWhenTheScopeEnds) {
  int runs = 0;
  {
    ScopeExit done([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExit, RunsOnAnEarlyReturn) {
  std::vector<std::string> trace;
  auto work = [&trace](bool early) {
    ScopeExit done([&trace] { trace.push_back("done"); });
    if (early) return;
    trace.push_back("work");
  };
  work(true);
  EXPECT_EQ(trace, std::vector<std::string>{"done"});
  work(false);
  EXPECT_EQ(trace, (std::vector<std::string>{"done", "work", "done"}));
}

TEST(CleanupStack, RunsTheStepsLastFirstAndForgetsThem) {
  std::vector<int> order;
  CleanupStack stack;
  EXPECT_TRUE(stack.empty());
  for (int i = 1; i <= 3; ++i) stack.Push([&order, i] { order.push_back(i); });
  EXPECT_FALSE(stack.empty());
  stack.Run();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(stack.empty());
  stack.Run();  // nothing left to run
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(CleanupStack, AStepRegisteredWhileRunningRunsNext) {
  std::vector<std::string> order;
  CleanupStack stack;
  stack.Push([&order] { order.push_back("first"); });
  stack.Push([&order, &stack] {
    order.push_back("second");
    stack.Push([&order] { order.push_back("pushed"); });
  });
  stack.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "pushed", "first"}));
}

TEST(CleanupStack, TheDestructorRunsWhatRunDidNotTake) {
  std::vector<int> order;
  {
    CleanupStack stack;
    stack.Push([&order] { order.push_back(1); });
    stack.Run();
    stack.Push([&order] { order.push_back(2); });
    stack.Push([&order] { order.push_back(3); });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

}  // namespace
}  // namespace tolv::base
