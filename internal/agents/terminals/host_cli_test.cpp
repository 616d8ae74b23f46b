/*
 * Checks the proof function against a fixed vector, and the bookkeeping of host command-line uses:
 * the project check, the exact folder lookup, cancelling and the count by account. The tests of
 * uses fill a fresh HostCLIUses through Add, so no state passes between them.
 */
#include "internal/agents/terminals/host_cli.h"

#include <gtest/gtest.h>

#include <string>

namespace tolv::agents::terminals {
namespace {

// The label's value is fixed: command lines started by an older service
// show proofs made with it.
TEST(HostCLIProof, TestVector) {
  EXPECT_EQ(HostCLIProof("controller-token"),
            "d44a1fda90b7d186a6ade9c237e802b05b14a7283f142104fec78d9cab264eec");
  EXPECT_NE(HostCLIProof("other-token"), HostCLIProof("controller-token"));
}

// Compared as a whole text, so a new wording of the refusal has to be made here too.
constexpr char kOtherProject[] =
    "多个终端使用不同项目，无法确认此工具的目标目录。请在对应项目中执行。";

TEST(HostCLIUses, TheProjectCheckLooksAtUsesOfAWorkspaceOrProfile) {
  struct Case {
    const char* name;
    std::vector<HostCLIUse> uses;
    std::string folder;
    bool refused;
  };
  const Case cases[] = {
      {"no use", {}, "/p/a", false},
      {"among the folders", {{.workspace = "/w", .folders = {"/p/a", "/p/b"}}}, "/p/b", false},
      {"among the extra folders", {{.profile = "p1", .folders = {"/p/a"}, .extra = {"/x"}}}, "/x",
       false},
      {"listed by neither", {{.workspace = "/w", .folders = {"/p/a"}, .extra = {"/x"}}}, "/p/c",
       true},
      {"a folder below a listed one is another folder",
       {{.workspace = "/w", .folders = {"/p/a"}}}, "/p/a/sub", true},
      {"a use of neither workspace nor profile is not asked",
       {{.folders = {"/p/a"}}}, "/p/c", false},
      {"every such use must list it",
       {{.workspace = "/w", .folders = {"/p/a"}}, {.profile = "p2", .folders = {"/p/b"}}},
       "/p/a", true},
  };
  for (const Case& c : cases) {
    HostCLIUses uses;
    for (const HostCLIUse& u : c.uses) uses.Add(u);
    base::Error err = uses.CheckProject(c.folder);
    // An Error converts to true when it holds a failure, so an allowed folder must give an empty
    // one.
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name;
    if (err) EXPECT_EQ(err.message(), kOtherProject) << c.name;
  }
}

TEST(HostCLIUses, UsesAnyLooksAtFoldersAndExtraFoldersExactly) {
  HostCLIUses uses;
  EXPECT_FALSE(uses.UsesAny({"/p/a"}));
  const uint64_t key = uses.Add({.workspace = "/w", .folders = {"/p/a"}, .extra = {"/x"}});
  EXPECT_TRUE(uses.UsesAny({"/q", "/p/a"}));
  EXPECT_TRUE(uses.UsesAny({"/x"}));
  // Neither a child nor the parent of the listed /p/a matches, as paths are compared whole and not
  // by prefix.
  EXPECT_FALSE(uses.UsesAny({"/p/a/sub", "/p"}));
  EXPECT_FALSE(uses.UsesAny({}));
  uses.Remove(key);
  EXPECT_FALSE(uses.UsesAny({"/p/a"}));
}

TEST(HostCLIUses, CancelReachesEveryUseAndMayRemoveItsOwn) {
  HostCLIUses uses;
  int cancelled = 0;
  uint64_t first = 0;
  // The callback captures first by reference because Add returns the key only after the callback
  // is made. Removing its own use during CancelAll must not keep the second use from being
  // reached.
  first = uses.Add({.account_id = "a", .cancel = [&] {
                      ++cancelled;
                      uses.Remove(first);
                    }});
  const uint64_t second = uses.Add({.account_id = "a", .cancel = [&] { ++cancelled; }});
  uses.Add({.account_id = "b"});  // no cancel function
  uses.Add({});
  // Four uses were added, but the one without an account appears under no key.
  EXPECT_EQ(uses.AccountRuns(), (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
  uses.CancelAll();
  EXPECT_EQ(cancelled, 2);
  // Cancelling alone removes nothing: of four uses only the first took itself out, which leaves 3.
  EXPECT_EQ(uses.size(), 3u);
  uses.Remove(second);
  uses.Remove(12345);  // unknown
  // With both uses of a gone its entry disappears instead of staying at 0, and the unknown key
  // changed nothing.
  EXPECT_EQ(uses.AccountRuns(), (std::map<std::string, int>{{"b", 1}}));
}

}  // namespace
}  // namespace tolv::agents::terminals
