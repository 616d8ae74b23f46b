/*
 * Pins the exact names and order that Owned returns, so a renamed, dropped or moved prefix fails
 * here.
 */
#include "internal/guest/statefolders/statefolders.h"

#include <gtest/gtest.h>

namespace tolv::guest::statefolders {
namespace {

TEST(Owned, NamesInOrder) {
  EXPECT_EQ(Owned("default"), (std::vector<std::string>{
                                  ".burrowkit-version-default",
                                  ".burrowkit-built-by-default",
                                  ".burrowkit-sshfs-default",
                                  ".burrowkit-term-default",
                                  ".burrowkit-file-mounts-default",
                                  ".burrowkit-mounts-default",
                                  ".burrowkit-sshfs-cache-default",
                                  ".burrowkit-scratch-default",
                                  ".burrowkit-policy-default",
                                  "file-mounts/default",
                              }));
  // An empty instance is not refused: all ten entries come back as bare prefixes, so
  // "file-mounts/" then names the parent folder itself. Callers that act on these paths have to
  // rule out an empty name beforehand.
  std::vector<std::string> empty = Owned("");
  ASSERT_EQ(empty.size(), 10u);
  EXPECT_EQ(empty.front(), ".burrowkit-version-");
  EXPECT_EQ(empty.back(), "file-mounts/");
}

}  // namespace
}  // namespace tolv::guest::statefolders
