// The guest side of a host folder's mount: the preparation script, the
// owner read from its output, the sshfs options and the probe file.
#include "internal/sharing/folders/guest_mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::sharing::folders {
namespace {

TEST(MountScript, ThePreparationScriptForTheLoginAndForAUser) {
  EXPECT_EQ(PrepareMountScript("'/p/a'", ""),
            "if findmnt -rn --nocanonicalize --mountpoint '/p/a' >/dev/null 2>&1 || mountpoint -q -- "
            "'/p/a' 2>/dev/null; then fusermount3 -uz '/p/a' 2>/dev/null || sudo -n umount -l -- "
            "'/p/a' 2>/dev/null || ! findmnt -rn --nocanonicalize --mountpoint '/p/a' >/dev/null "
            "2>&1 || exit 1; fi && sudo mkdir -p -- '/p/a' && sudo chown \"$(id -u):$(id -g)\" "
            "'/p/a' && id -u && id -g");
  // Only the parts that the user name changes are compared; the login case above pins the whole
  // script.
  const std::string for_user = PrepareMountScript("'/p/a'", "tolv user");
  EXPECT_NE(for_user.find("sudo chown \"$(id -u 'tolv user'):$(id -g 'tolv user')\" '/p/a'"),
            std::string::npos);
  EXPECT_TRUE(for_user.ends_with("id -u 'tolv user' && id -g 'tolv user'"));
}

TEST(MountScript, TheOwnerIsTheLastTwoNumericFields) {
  struct Case {
    const char* output;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  // The rows sit on the edges of the parser: 4294967295 is the largest 32-bit value and passes,
  // one more overflows. A single field, a minus sign or trailing letters give nullopt, not a
  // partial result.
  const Case cases[] = {
      {"1000\n1000\n", std::pair<uint32_t, uint32_t>{1000, 1000}},
      {"noise here\n0\n5\n", std::pair<uint32_t, uint32_t>{0, 5}},
      {"4294967295 4294967295", std::pair<uint32_t, uint32_t>{4294967295u, 4294967295u}},
      {"4294967296 1", std::nullopt},
      {"1000\n", std::nullopt},
      {"", std::nullopt},
      {"1000 abc", std::nullopt},
      {"-1 2", std::nullopt},
      {"1000 10x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGuestOwner(c.output), c.want) << c.output;
}

TEST(MountScript, OptionsFromParsedNumbersOrTheGuestsOwnIds) {
  EXPECT_EQ(ShareOptions(std::pair<uint32_t, uint32_t>{1000, 100}, false, ""),
            "slave,allow_other,cache=no,nodev,nosuid,uid=1000,gid=100");
  EXPECT_EQ(ShareOptions(std::nullopt, true, ""),
            "slave,allow_other,cache=no,nodev,nosuid,uid=\"$(id -u)\",gid=\"$(id -g)\","
            "entry_timeout=20,attr_timeout=20,negative_timeout=20");
  // ShellQuote leaves a plain word such as tolv bare, while the name with a space in the script
  // test comes back in single quotes.
  EXPECT_EQ(ShareOptions(std::nullopt, false, "tolv"),
            "slave,allow_other,cache=no,nodev,nosuid,uid=\"$(id -u tolv)\",gid=\"$(id -g tolv)\"");
}

TEST(MountProbe, AFreshPrivateFileWithItsTokenAndNothingLeftWhenItCannotBeMade) {
  platform::testing::TempDir dir;
  auto a = WriteMountProbe(dir.path());
  ASSERT_TRUE(a) << a.error().message();
  // The first probe still exists at this point, so a repeated name would make the exclusive create
  // fail.
  auto b = WriteMountProbe(dir.path());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(a->path, b->path);
  EXPECT_NE(a->token, b->token);
  // RandomHex counts bytes, and each byte gives two digits: 32 bytes make 64 characters.
  EXPECT_EQ(a->token.size(), 64u);
  struct stat st {};
  // With lstat a link at this path would show as a link and fail the regular-file check; stat
  // would look through it.
  ASSERT_EQ(::lstat(a->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(a->path);
  std::stringstream got;
  got << in.rdbuf();
  // Reading the file back shows that the token is on disk in full, with no newline added.
  EXPECT_EQ(got.str(), a->token);

  // A folder that is not there: an error, and no file anywhere.
  auto missing = WriteMountProbe(dir.path() + "/gone");
  ASSERT_FALSE(missing);
  // The parent folder must not be created on the way to the error either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gone"));
}

TEST(MountProbe, TheVerifyCommandNeedsTheMountAndTheToken) {
  // A quote inside the token closes the single-quoted string, adds a double-quoted quote and opens
  // a new string, which the shell joins back to ab'c.
  EXPECT_EQ(MountVerifyCommand("'/p/a'", "'/p/a/.probe'", "ab'c"),
            "mountpoint -q '/p/a' && test \"$(cat '/p/a/.probe')\" = 'ab'\"'\"'c'");
}

}  // namespace
}  // namespace tolv::sharing::folders
