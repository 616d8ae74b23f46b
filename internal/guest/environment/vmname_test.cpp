/*
 * Checks how instance names are built and how the length of the vuvu home sets their budget. The
 * name tests compare fixed paths with fixed names, and the plain budget tests set physical so that
 * links play no part. The last test makes a real folder and a link to it, because resolving a home
 * needs both on disk.
 */
#include "internal/guest/environment/vmname.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment::vmname {
namespace {

TEST(VMName, NameIsTheReadableBaseAndEightHexDigitsOfThePath) {
  EXPECT_EQ(Limit{}.Name("/w/My Project (2)"), "My-Project-2-fb58c18a");
  EXPECT_EQ(Limit{76}.Name("/w/My Project (2)"), "My-Project-2-fb58c18a");
  // Nothing readable in the last element.
  EXPECT_EQ(Limit{}.Name("/x/((("), "project-17792485");
}

TEST(VMName, SmallBudgetCutsTheBaseAndTrimsItsHyphen) {
  // The hyphen and eight digits take 9 of the 19 bytes, which leaves 10. The base cut there is
  // "Very-Long-", and trimming its hyphen gives 9 + 9 = 18 bytes, one below the budget.
  std::string name = Limit{19}.Name("/home/u/Very Long Project Name");
  EXPECT_EQ(name, "Very-Long-6f268f60");
  EXPECT_EQ(name.size(), 18u);
}

TEST(VMName, FitKeepsTheSuffixWhateverTheRoom) {
  struct Case {
    int budget;
    std::string base, suffix, want;
  } cases[] = {
      {0, "abc", "-12345678", "abc-12345678"},
      {10, "abcdef", "-12345678", "a-12345678"},    // room 1
      {5, "abcdef", "-12345678", "a-12345678"},     // room below 0 cuts to 1 byte
      {10, "-bcdef", "-12345678", "p-12345678"},    // nothing left after the trim
      {12, "ab-def", "-12345678", "ab-12345678"},   // room 3: "ab-" trimmed
      {20, "short", "-12345678", "short-12345678"},  // fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Limit{c.budget}.fit(c.base, c.suffix), c.want) << c.budget << " " << c.base;
  }
}

TEST(VMName, BaseAndBasename) {
  EXPECT_EQ(base("/w/My Project (2)", 0), "My-Project-2");
  EXPECT_EQ(base("/w/--a--b--", 0), "a-b");
  // The space and the two UTF-8 bytes of Ü form one run, hence a single hyphen.
  EXPECT_EQ(base("/w/Projekt Über", 0), "Projekt-ber");  // each byte of Ü counts as other
  EXPECT_EQ(base("/w/Very Long Project Name", 10), "Very-Long");
  EXPECT_EQ(base("", 0), "");
  EXPECT_EQ(basename(""), "");
  EXPECT_EQ(basename("///"), "/");
  EXPECT_EQ(basename("/a/b/"), "b");
  EXPECT_EQ(basename("b"), "b");
}

TEST(VMName, HomeLimitFromTheHomesLength) {
  // 80 - 79 is 1, the lowest budget. A home of 100 bytes would give -20 and is raised to 1, while
  // 4 bytes give exactly 76.
  EXPECT_EQ(HomeLimit(std::string(79, 'h'), true).bytes, 1);
  EXPECT_EQ(HomeLimit("/abc", true).bytes, 76);
  EXPECT_EQ(HomeLimit(std::string(100, 'h'), true).bytes, 1);
  EXPECT_EQ(HomeLimit("/" + std::string(29, 'h'), true).bytes, 50);
}

class HomeLimitLinks : public platform::testing::TempDirTest {};

TEST_F(HomeLimitLinks, MeasuresTheResolvedHomeThroughItsNearestExistingAncestor) {
  // A short link to a long folder: the home below it is measured long.
  std::string long_dir = dir_ + "/" + std::string(40, 'l');
  ASSERT_EQ(::mkdir(long_dir.c_str(), 0700), 0);
  std::string link = dir_ + "/s";
  ASSERT_EQ(::symlink(long_dir.c_str(), link.c_str()), 0);
  std::string home = link + "/state/vuvu";  // does not exist yet
  std::string resolved = long_dir + "/state/vuvu";
  // The length of the test folder varies, so the wanted budget is computed here with the same
  // clamp.
  int want = std::clamp(80 - static_cast<int>(resolved.size()), 1, 76);
  EXPECT_EQ(HomeLimit(home, false).bytes, want);
  EXPECT_EQ(HomeLimit(home, true).bytes, std::clamp(80 - static_cast<int>(home.size()), 1, 76));
}

}  // namespace
}  // namespace tolv::guest::environment::vmname
