/*
 * Checks a registry that hands out ids for lists of paths, told apart by order, user and desktop,
 * and that passes dropped lists to a release action. ReleaseLog supplies those actions and records
 * what they are given, so a test can tell when a list was released and by which action. The tests
 * go from registering, through overflow while a download still holds one list, to retiring and
 * clearing.
 */
#include "internal/files/clipboard/selections.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tolv::files::clipboard {
namespace {

struct ReleaseLog {
  std::mutex mu;
  std::vector<std::vector<std::string>> released;
  // The returned action keeps a pointer to this log, so the log has to outlive every call of it.
  ReleasePaths Action() {
    return [this](const std::vector<std::string>& paths) {
      std::lock_guard lock(mu);
      released.push_back(paths);
    };
  }
};

TEST(Selections, AnEqualSelectionKeepsItsIdAndOthersGetTheirOwn) {
  Selections reg;
  auto a = reg.Register({"/tmp/a", "/tmp/b"}, "tolv", "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');  // version 4
  EXPECT_EQ(reg.Register({"/tmp/a", "/tmp/b"}, "tolv", ""), a);
  // Another order, user or desktop is another selection.
  for (auto other : {reg.Register({"/tmp/b", "/tmp/a"}, "tolv", ""),
                     reg.Register({"/tmp/a", "/tmp/b"}, "tolv-browser", ""),
                     reg.Register({"/tmp/a", "/tmp/b"}, "tolv", "0123456789abcdef01234567")}) {
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *a);
  }
  EXPECT_EQ(reg.Size(), 4u);
  auto got = reg.Get(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(got->user, "tolv");
  EXPECT_FALSE(reg.Get("00000000-0000-4000-8000-000000000000"));
}

TEST(Selections, AFullRegistryDropsEverythingAndReleasesWhatNoDownloadHolds) {
  Selections reg;
  ReleaseLog log;
  reg.SetRelease(log.Action());
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxSelections; ++i) {
    auto id = reg.Register({"/tmp/f" + std::to_string(i)}, "tolv", "");
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // A download holds the second one.
  auto [held, done] = reg.Acquire(ids[1]);
  ASSERT_TRUE(held);
  EXPECT_TRUE(log.released.empty());
  // One registration past kMaxSelections empties the registry first, so only the new selection
  // remains, hence a size of 1.
  auto extra = reg.Register({"/tmp/extra"}, "tolv", "");
  ASSERT_TRUE(extra);
  EXPECT_EQ(reg.Size(), 1u);
  EXPECT_FALSE(reg.Get(ids[0]));
  // ids[1] is still held, so its list, /tmp/f1, is the one missing from the log.
  EXPECT_EQ(log.released.size(), kMaxSelections - 1);
  for (const auto& paths : log.released) EXPECT_NE(paths, std::vector<std::string>{"/tmp/f1"});
  // The held one goes back once its download ends, once.
  done();
  done();
  ASSERT_EQ(log.released.size(), kMaxSelections);
  EXPECT_EQ(log.released.back(), std::vector<std::string>{"/tmp/f1"});
}

TEST(Selections, RetireAndClearReleaseWithTheActionBoundAtRegistration) {
  Selections reg;
  ReleaseLog first, second;
  reg.SetRelease(first.Action());
  auto a = reg.Register({"/tmp/a"}, "tolv", "");
  reg.SetRelease(second.Action());
  auto b = reg.Register({"/tmp/b"}, "tolv", "");
  // a and b keep the actions that were set when they were registered; c gets none.
  reg.SetRelease(nullptr);
  auto c = reg.Register({"/tmp/c"}, "tolv", "");
  ASSERT_TRUE(a && b && c);
  reg.Retire(*a);
  reg.Retire(*a);  // unknown now: nothing
  reg.Retire("not-an-id");
  EXPECT_EQ(first.released, std::vector<std::vector<std::string>>{{"/tmp/a"}});
  EXPECT_TRUE(second.released.empty());
  reg.Clear();
  EXPECT_EQ(second.released, std::vector<std::vector<std::string>>{{"/tmp/b"}});
  EXPECT_EQ(first.released.size(), 1u);  // c had no action
  EXPECT_EQ(reg.Size(), 0u);
  // An unknown id gives no copy and a done that does nothing.
  auto [none, done] = reg.Acquire(*b);
  EXPECT_FALSE(none);
  done();
}

}  // namespace
}  // namespace tolv::files::clipboard
