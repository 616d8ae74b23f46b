/*
 * Exercises the choice, creation and refusal of socket directories on a real temporary tree, and
 * the Windows rules on plain strings and structs. The fixture points HOME into the temporary
 * directory and unsets XDG_RUNTIME_DIR; tests then override these to steer PrivateSocketDir to a
 * given candidate, mostly by making paths too long. Nearly all calls reserve 11 bytes, which
 * leaves 96 for the directory.
 */
#include "internal/foundation/platform/socket_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDirTest;

class SocketDirTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HOME", dir_ + "/h");
    runtime_.emplace("XDG_RUNTIME_DIR", std::nullopt);
    ::mkdir((dir_ + "/h").c_str(), 0700);
  }
  // Optional because the values are built from dir_, so they are set in SetUp and not when the
  // fixture is constructed.
  std::optional<ScopedEnv> home_, runtime_;
};

TEST_F(SocketDirTest, Candidates) {
  // Trailing slashes are cleaned before hashing, so the digits belong to "/x/cfg".
  EXPECT_EQ(SocketDirCandidates("/x/cfg/", "/h/"),
            (std::vector<std::string>{"/x/cfg/run", "/h/.tolv-run/f0f6de8523f1"}));
  EXPECT_EQ(SocketDirCandidates("/x/cfg", ""), std::vector<std::string>{"/x/cfg/run"});
  std::string id = std::to_string(::geteuid());
  // The zero byte is built with a count, since a "\0" literal converted to a string would be empty
  // and drop the separator from the expected hash.
  std::string digits = crypto::Sha256Hex(id + std::string(1, '\0') + "/x/cfg").substr(0, 16);
  EXPECT_EQ(SystemSocketDir("/x//cfg/"), "/tmp/tolv-" + id + "-" + digits);
  // A private runtime folder of this user is preferred; a shared one is not.
  ::mkdir((dir_ + "/rt").c_str(), 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_ + "/rt");
  EXPECT_EQ(SystemSocketDir("/x/cfg"), dir_ + "/rt/tolv-" + digits);
  ::chmod((dir_ + "/rt").c_str(), 0750);
  // Mode 0750 gives the group access, which is enough for the runtime folder to be ignored.
  EXPECT_EQ(SystemSocketDir("/x/cfg"), "/tmp/tolv-" + id + "-" + digits);
}

TEST_F(SocketDirTest, Problems) {
  // One slash and 95 letters are 96 bytes, and 96 + 11 = 107 is exactly the limit; the extra
  // letter below passes it.
  std::string ok = "/" + std::string(95, 'a');  // 96 bytes
  EXPECT_EQ(SocketDirProblem(ok, 11), "");
  EXPECT_EQ(SocketDirProblem(ok + "b", 11), "too long");
  EXPECT_EQ(SocketDirProblem("relative/run", 11), "not an absolute path");
  EXPECT_EQ(SocketDirProblem("/tmp/项目/run", 11), "not ASCII");
  EXPECT_EQ(SocketDirProblem("/tmp/a\tb", 11), "not ASCII");
}

TEST_F(SocketDirTest, WithoutTheCreateFlagNothingIsCreated) {
  const std::string base = dir_ + "/cfg";
  ::mkdir(base.c_str(), 0700);
  auto dir = PrivateSocketDir(base, 11, false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), ErrSocketDirNotCreated());
  // Both places that could have received a directory must still be empty: the base for "run" and
  // the home for ".tolv-run".
  EXPECT_EQ(testing::ListDir(base), std::vector<std::string>{});
  EXPECT_EQ(testing::ListDir(dir_ + "/h"), std::vector<std::string>{});

  auto made = PrivateSocketDir(base, 11, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, base + "/run");
  EXPECT_EQ(testing::ModeOf(*made) & 0777, 0700u);
  // Once the directory exists, the call without the create flag finds the same path.
  EXPECT_EQ(PrivateSocketDir(base, 11, false).value_or(""), base + "/run");
}

TEST_F(SocketDirTest, ALongBaseFallsBackToTheHomeFolder) {
  // Even without dir_, the first candidate takes 1 + 100 + 4 bytes, and 105 + 11 exceeds 107.
  // Neither .tolv-run nor the hashed folder exists yet, so two levels have to be created.
  std::string base = dir_ + "/" + std::string(100, 'c');
  auto made = PrivateSocketDir(base, 11, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir_ + "/h/.tolv-run/" + crypto::Sha256Hex(base).substr(0, 12));
}

TEST_F(SocketDirTest, TheSystemFallbackIsCheckedAndMadePrivate) {
  // Both local candidates too long: the fallback in a private runtime folder.
  const std::string deep = std::string(120, 'h');
  ScopedEnv home("HOME", "/" + deep);
  ::mkdir((dir_ + "/rt").c_str(), 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_ + "/rt");
  const std::string base = dir_ + "/" + deep;
  // The fallback is already chosen here, but it is reported as not created and the runtime folder
  // stays empty.
  EXPECT_EQ(PrivateSocketDir(base, 11, false).error(), ErrSocketDirNotCreated());
  EXPECT_EQ(testing::ListDir(dir_ + "/rt"), std::vector<std::string>{});
  auto made = PrivateSocketDir(base, 11, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, SystemSocketDir(base));
  EXPECT_EQ(testing::ModeOf(*made) & 0777, 0700u);
  // Made by someone else's rules: refused with the fallback's message.
  ::chmod(made->c_str(), 0755);
  // The directory exists now, so it is verified instead of created, and its 0755 mode is reported,
  // not corrected.
  auto refused = PrivateSocketDir(base, 11, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Tolv 无法使用本机控制通道的备用目录 " + *made +
                                           "：它须支持当前用户创建私有目录。可通过 TOLV_CONFIG "
                                           "指定仅当前用户可访问的英文配置路径（" +
                                           ErrAccessibleToOthers().message() + "）");
}

TEST_F(SocketDirTest, NoUsableFolderTellsWhatALinuxFolderNeeds) {
  // The configuration folder, the home folder and the runtime folder of
  // the fallback all too long.
  const std::string deep = std::string(120, 'h');
  ScopedEnv home("HOME", "/" + deep);
  const std::string runtime_dir = dir_ + "/" + std::string(100, 'r');
  // Asserted because a missing runtime folder would send SystemSocketDir to /tmp, whose short path
  // would be usable and defeat the test.
  ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0700), 0);
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir);
  const std::string base = dir_ + "/" + deep;
  auto refused = PrivateSocketDir(base, 11, true);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().message();
  // The 96 in the text is 107 less the 11 reserved bytes.
  EXPECT_TRUE(text.starts_with("Tolv 找不到可用于本机控制通道的私有目录：配置目录与用户目录需位于"
                               "支持 Unix 权限的本地文件系统（如 ext4、XFS、Btrfs），路径只含英文"
                               "字符（ASCII）且不超过约 96 个字符；备用目录 " +
                               SystemSocketDir(base) + " 也无法使用。可通过 TOLV_CONFIG"))
      << text;
  // Advice that makes sense only on Windows must not appear in this message.
  for (const char* windows : {"NTFS", "8.3", "系统盘"}) {
    EXPECT_EQ(text.find(windows), std::string::npos) << windows << ": " << text;
  }
  EXPECT_NE(text.find("too long"), std::string::npos) << "the reasons follow: " << text;
  EXPECT_EQ(testing::ListDir(runtime_dir), std::vector<std::string>{}) << "nothing made";
}

TEST_F(SocketDirTest, AFallbackMadeByAnotherUserIsRefused) {
  // Only a privileged process can give a directory away with chown, so the test cannot be set up
  // otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string deep = std::string(120, 'h');
  ScopedEnv home("HOME", "/" + deep);
  ::mkdir((dir_ + "/rt").c_str(), 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_ + "/rt");
  const std::string base = dir_ + "/" + deep;
  const std::string fallback = SystemSocketDir(base);
  ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  // Both modes must give the ownership refusal: since the directory exists, create = false must
  // not turn it into "not created yet".
  for (bool create : {true, false}) {
    auto refused = PrivateSocketDir(base, 11, create);
    ASSERT_FALSE(refused) << create;
    EXPECT_TRUE(refused.error().message().starts_with(
        "Tolv 无法使用本机控制通道的备用目录 " + fallback + "："))
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("TOLV_CONFIG"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
}

TEST_F(SocketDirTest, TwoProcessesRacingForTheFallbackBothSucceed) {
  const std::string deep = std::string(120, 'h');
  ScopedEnv home("HOME", "/" + deep);
  ::mkdir((dir_ + "/rt").c_str(), 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_ + "/rt");
  const std::string base = dir_ + "/" + deep;
  const std::string want = SystemSocketDir(base);
  // Each round removes the directory first, so that the two children compete for a new mkdir; in
  // the first round there is nothing to remove.
  for (int round = 0; round < 20; ++round) {
    ::rmdir(want.c_str());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    // The pipe is a starting gate: read returns at end of file once every write end is closed.
    // That is why each child closes its own copy, and why the parent closes its ends before
    // waiting.
    for (pid_t& kid : kids) {
      kid = ::fork();
      if (kid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // both start when the pipe closes
        // The child reports through its exit status and leaves by _exit, so it does not run on
        // into the parent's test code.
        auto made = PrivateSocketDir(base, 11, true);
        ::_exit(made && *made == want ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
  EXPECT_EQ(testing::ModeOf(want) & 0777, 0700u);
}

TEST_F(SocketDirTest, NoCandidateAtAll) {
  // Reserving 200 bytes already exceeds the limit of 107, so the home and /tmp candidates are too
  // long as well, while "relative/run" fails for not being absolute.
  auto r = PrivateSocketDir("relative", 200, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("TOLV_CONFIG"), std::string::npos);
  EXPECT_NE(r.error().message().find("socket directory unusable"), std::string::npos);
  // Having no usable place must stay distinct from a usable place that is not created yet.
  EXPECT_NE(r.error(), ErrSocketDirNotCreated());
}

TEST_F(SocketDirTest, ParentsAndPrivateFolders) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the parent was
  // accepted.
  EXPECT_FALSE(CheckSocketParent("/tmp"));
  ::mkdir((dir_ + "/open").c_str(), 0700);
  ::chmod((dir_ + "/open").c_str(), 0777);
  // The mode was set with chmod after mkdir because the umask would have removed bits from it.
  // Adding the sticky bit below is all it takes to be accepted.
  EXPECT_EQ(CheckSocketParent(dir_ + "/open").message(),
            "socket parent allows another principal to change its permissions or delete children");
  ::chmod((dir_ + "/open").c_str(), 01777);
  EXPECT_FALSE(CheckSocketParent(dir_ + "/open"));

  const std::string p = dir_ + "/private";
  ASSERT_FALSE(mkdirPrivate(p));
  ASSERT_FALSE(mkdirPrivate(p)) << "a racing creation of our own is accepted";
  ASSERT_EQ(::symlink(p.c_str(), (dir_ + "/link").c_str()), 0);
  // The link leads to a folder that passes by itself, so the refusal is due to the link alone.
  EXPECT_EQ(ownedPrivateDir(dir_ + "/link").message(), "not a real directory");
  EXPECT_EQ(mkdirPrivate(dir_ + "/link").message(), "not a real directory");
}

TEST(WindowsSocketRules, Problems) {
  const std::vector<std::string> roots = {"C:\\Users\\A\\AppData\\Local",
                                          "C:\\Users\\A\\AppData\\Roaming",
                                          "C:\\Users\\A\\AppData\\Local\\Temp"};
  EXPECT_EQ(windowsSocketDirProblem("\\\\server\\share\\run", 11, roots), "not a local drive path");
  EXPECT_EQ(windowsSocketDirProblem("C:", 11, roots), "not a local drive path");
  EXPECT_EQ(windowsSocketDirProblem("C:\\用户\\run", 11, roots), "not ASCII");
  // Three characters of drive prefix and 93 letters make 96, the longest path that fits with 11
  // reserved.
  std::string ok = "C:\\" + std::string(93, 'a');  // 96 bytes
  EXPECT_EQ(windowsSocketDirProblem(ok, 11, roots), "");
  EXPECT_EQ(windowsSocketDirProblem(ok + "b", 11, roots), "too long");
  EXPECT_EQ(windowsSocketDirProblem("c:\\users\\a\\appdata\\local\\cfg\\run", 11, roots),
            "inside AppData or Temp");
  // Mixed separators and the trailing dot and space after "Local" must not hide that the path lies
  // under the first root.
  EXPECT_EQ(windowsSocketDirProblem("C:\\Users/A/AppData/Local. /cfg", 11, roots),
            "inside AppData or Temp");
  EXPECT_TRUE(WindowsPathWithin("C:\\Users\\A\\AppData\\Local\\", roots));
  EXPECT_FALSE(WindowsPathWithin("C:\\Users\\A\\AppDataX", roots));
  EXPECT_FALSE(WindowsPathWithin("", roots));
  // An empty root is skipped and does not match every path.
  EXPECT_FALSE(WindowsPathWithin("C:\\x", {""}));
}

TEST(WindowsSocketRules, Candidates) {
  EXPECT_EQ(WindowsSocketDirCandidates("C:\\cfg\\", "C:\\Users\\A/", "0123456789ab"),
            (std::vector<std::string>{"C:\\cfg\\run", "C:\\Users\\A\\.tolv-run\\0123456789ab"}));
  EXPECT_EQ(WindowsSocketDirCandidates("C:\\cfg", "", "t"),
            std::vector<std::string>{"C:\\cfg\\run"});
  // The literal digits pin the hash input of SID, zero byte and base; changing that layout would
  // move existing directories.
  EXPECT_EQ(WindowsSystemSocketDir("C:", "S-1-5-21-1", "C:\\cfg"), "C:\\TolvRun-6ece25a11656158e");
}

TEST(WindowsSocketRules, ParentDescriptor) {
  using Type = SocketParentACE::Type;
  const std::string me = "S-1-5-21-9";
  const uint32_t kWriteDac = 1u << 18;
  // An empty want means the descriptor is accepted, since a successful check has an empty message.
  struct Case {
    SocketParentDescriptor d;
    std::string want;
  } cases[] = {
      {{"S-1-5-32-544", true, {{Type::kAllow, false, "S-1-5-11", 0x1200a9}}}, ""},
      {{me, true, {{Type::kAllow, false, "S-1-5-18", kWriteDac}}}, ""},
      {{"S-1-5-21-7", true, {}}, "untrusted socket parent owner"},
      {{"S-1-5-18", false, {}}, "socket parent has no access restrictions"},
      {{"S-1-5-18", true, {{Type::kOther, false, "S-1-5-11", 0}}},
       "unsupported socket parent access rule"},
      {{"S-1-5-18", true, {{Type::kAllow, false, "S-1-5-11", 1u << 6}}},
       "socket parent allows another principal to change its permissions or delete children"},
      {{"S-1-5-18",
        true,
        {{Type::kAllow, true, "S-1-5-11", 1u << 28}, {Type::kDeny, false, "S-1-1-0", ~0u}}},
       ""},
  };
  // The last case combines two entries with dangerous bits that must both be skipped, one for
  // being inherit-only and one for being a deny rule.
  for (const Case& c : cases) {
    EXPECT_EQ(checkSocketParentDescriptor(c.d, me).message(), c.want) << c.d.owner;
  }
}

}  // namespace
}  // namespace tolv::platform
