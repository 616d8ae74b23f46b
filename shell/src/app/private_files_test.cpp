/*
 * Runs the private file operations on real files, folders and links and checks the modes,
 * contents, folder listings and error texts that result. Listings taken after a write show that no
 * temporary file stays behind, whether it succeeded or failed. The record of folders already
 * locked down lives as long as the process, so the order of calls on one path matters. The size
 * limit is set in a forked child, and the case with a foreign owner is skipped unless run as root.
 */
#include "shell/src/app/private_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "internal/foundation/platform/test_util.h"

namespace tolv::shell {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

class PrivateFilesTest : public platform::testing::TempDirTest {};

std::string LinkText(const std::string& path) {
  return path + " 是符号链接，为避免误写，已停止操作。";
}

// Runs body in a child process; its exit code (0 = passed), so that process
// limits set there stay there.
template <class F>
int InChild(F body) {
  pid_t pid = ::fork();
  // _exit leaves without running exit handlers or the rest of the test program, so the body
  // reports through its return code; a failed gtest assertion in the child would not reach the
  // parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, so signal 9 becomes 137 and cannot pass
  // for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PrivateFilesTest, SymbolicLinksAreRefusedWhateverTheyPointAt) {
  WriteFile(Path("file"), "x", 0600);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Path("file").c_str(), Path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(Path("dir").c_str(), Path("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);

  for (const char* name : {"missing", "file", "dir"}) {
    EXPECT_TRUE(refuse_symlink_path(Path(name))) << name;
  }
  for (const char* name : {"to-file", "to-dir", "dangling"}) {
    auto r = refuse_symlink_path(Path(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), LinkText(Path(name)));
  }
}

TEST_F(PrivateFilesTest, FolderIsCreatedPrivateAndLockedDownOncePerRun) {
  ::umask(022);
  const std::string fresh = Path("a/b/c");
  ASSERT_TRUE(ensure_private_dir(fresh));
  EXPECT_EQ(ModeOf(fresh), 0700u);

  // An existing open folder is locked down the first time only: whatever
  // happens to it later in the run is left alone.
  const std::string open = Path("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(open));
  EXPECT_EQ(ModeOf(open), 0700u);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(open));
  EXPECT_EQ(ModeOf(open), 0755u);
  // The set holds paths as given: another spelling is another entry.
  ASSERT_TRUE(ensure_private_dir(open + "/"));
  EXPECT_EQ(ModeOf(open), 0700u);

  // A folder that cannot be made, and a link in place of the folder.
  WriteFile(Path("plain"), "x", 0600);
  // The path runs through a regular file: lstat fails, which passes the link check, then stat
  // fails too and the creation that follows cannot succeed.
  auto blocked = ensure_private_dir(Path("plain/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "无法创建目录 " + Path("plain/sub") + "。");

  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  auto linked = ensure_private_dir(Path("link"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), LinkText(Path("link")));
  // The refusal comes before the lock-down, so the folder behind the link keeps its 0755.
  EXPECT_EQ(ModeOf(Path("real")), 0755u);
  ASSERT_EQ(::symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  // A dangling link fails stat like a missing folder, so the link check must come first or the
  // creation would be tried on that path.
  EXPECT_FALSE(ensure_private_dir(Path("dangling")));
  EXPECT_FALSE(Exists(Path("gone")));
}

TEST_F(PrivateFilesTest, WriteReplacesTheFileWhole) {
  ::umask(022);
  const std::string target = Path("cloud/config.json");
  ASSERT_TRUE(write_private_file(target, "first"));
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(Path("cloud")), 0700u);

  // An earlier file of looser mode and longer content is replaced whole.
  WriteFile(target, "an older and much longer content", 0644);
  ASSERT_TRUE(write_private_file(target, "second"));
  EXPECT_EQ(ReadFile(target), "second");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ListDir(Path("cloud")), std::vector<std::string>{"config.json"});
}

TEST_F(PrivateFilesTest, WriteRefusesLinksAndPathsWithoutAName) {
  WriteFile(Path("victim"), "keep", 0644);
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path("secrets").c_str()), 0);
  auto r = write_private_file(Path("secrets"), "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LinkText(Path("secrets")));
  EXPECT_EQ(ReadFile(Path("victim")), "keep");
  EXPECT_EQ(ModeOf(Path("victim")), 0644u);

  // A link as the parent folder is refused before anything is written.
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("root").c_str()), 0);
  // The target itself passes the link check, since lstat resolves the parent link and finds no
  // file.json; the refusal comes from ensure_private_dir on the parent.
  auto through = write_private_file(Path("root") + "/file.json", "data");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), LinkText(Path("root")));
  EXPECT_EQ(ListDir(Path("elsewhere")), std::vector<std::string>{});

  // These pass the link check but yield no file name, which is tested before the parent folder is
  // ensured.
  for (const std::string& bad : {std::string("/"), std::string(""), Path("dir/")}) {
    auto no_name = write_private_file(bad, "data");
    ASSERT_FALSE(no_name) << bad;
    EXPECT_EQ(no_name.error(), "目标路径无效。") << bad;
  }
}

TEST_F(PrivateFilesTest, FailedWriteKeepsTheOldFileAndNamesItsTemporaryFile) {
  const std::string target = Path("r.json");
  WriteFile(target, "old", 0600);
  ASSERT_TRUE(ensure_private_dir(dir_));
  // A file size limit makes the write itself fail, even for root.
  std::string text;
  // The child has its own copy of memory, so the error text comes back through a pipe. InChild
  // waits for the exit before anything is read, so the text must fit the pipe's buffer.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  int rc = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 8 bytes fails with EFBIG instead of killing the child;
    // the 28 bytes written below exceed that.
    struct rlimit lim {
      8, 8
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto r = write_private_file(target, "much longer than eight bytes");
    if (r) return 11;
    if (::write(pipefd[1], r.error().data(), r.error().size()) < 0) return 12;
    return 0;
  });
  ::close(pipefd[1]);
  char buf[1024];
  // read returns 0 once no write end is open, so the parent must close its own before this loop or
  // it would block for good.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipefd[0]);
  ASSERT_EQ(rc, 0);
  const std::regex expected("写入临时文件失败（" + dir_ +
                            R"(/\.r\.json\.[0-9a-f]{32}\.tmp）：.+。)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"r.json"});
}

TEST_F(PrivateFilesTest, FailedRenameKeepsWhatWasThere) {
  // A non-empty folder cannot be replaced by a file, whoever asks.
  const std::string target = Path("occupied");
  // The folder passes the link and name checks and the temporary file is written; the rename over
  // a folder is what fails, and its op selects the other error text.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteFile(target + "/inner", "keep", 0600);
  auto r = write_private_file(target, "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法原子替换 " + target + "，请关闭占用该文件的程序后重试（"))
      << r.error();
  EXPECT_TRUE(r.error().ends_with("）。")) << r.error();
  EXPECT_EQ(ReadFile(target + "/inner"), "keep");
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"occupied"});
}

TEST(PrivateTempNameTest, Form) {
  // The 32 digits split as 12+1+3+1+15: byte 6 starts with the version digit 4, and byte 8 with 8
  // to b, since masking turns 0xff into 0xbf.
  const std::regex form(R"(\.config\.json\.[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\.tmp)");
  const std::string a = private_temp_name("config.json");
  const std::string b = private_temp_name("config.json");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(private_temp_name("凭据.json").starts_with(".凭据.json."));
  const std::regex fallback(R"(\.file\.[0-9a-f]{32}\.tmp)");
  EXPECT_TRUE(std::regex_match(private_temp_name("bad\xff"), fallback));
  EXPECT_TRUE(std::regex_match(private_temp_name(""), fallback));
}

TEST_F(PrivateFilesTest, AccessKinds) {
  WriteFile(Path("key"), "k", 0644);
  ASSERT_TRUE(apply_private_acl(Path("key"), PrivateAccess::kStrictKey, true));
  EXPECT_EQ(ModeOf(Path("key")), 0600u);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_TRUE(apply_private_acl(Path("dir"), PrivateAccess::kFolder, false));
  EXPECT_EQ(ModeOf(Path("dir")), 0700u);

  // The wrong kind, a missing path and a link are refused and change
  // nothing.
  WriteFile(Path("target"), "t", 0644);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string path;
    PrivateAccess kind;
    int code;
  };
  // ENOENT comes from open itself; the other codes come from the type check on the opened entry,
  // where O_PATH with O_NOFOLLOW yields the link rather than its target.
  const Case cases[] = {
      {Path("dir"), PrivateAccess::kFile, EISDIR},
      {Path("target"), PrivateAccess::kFolder, ENOTDIR},
      {Path("missing"), PrivateAccess::kFile, ENOENT},
      {Path("link"), PrivateAccess::kStrictKey, ELOOP},
  };
  for (const Case& c : cases) {
    auto r = apply_private_acl(c.path, c.kind, true);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), "SetNamedSecurityInfoW 错误码 " + std::to_string(c.code)) << c.path;
  }
  EXPECT_EQ(ModeOf(Path("target")), 0644u);
  EXPECT_EQ(ModeOf(Path("dir")), 0700u);

  // protect_private_file follows the same rules quietly.
  protect_private_file(Path("link"));
  protect_private_file(Path("missing"));
  // For the link, stat follows it and succeeds, so it is the link check after it that keeps the
  // target at 0644.
  EXPECT_EQ(ModeOf(Path("target")), 0644u);
  EXPECT_FALSE(Exists(Path("missing")));
  protect_private_file(Path("target"));
  EXPECT_EQ(ModeOf(Path("target")), 0600u);
}

TEST_F(PrivateFilesTest, SomeoneElsesFileNeedsTheOwnerChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs privilege";
  const std::string key = Path("id_ed25519");
  WriteFile(key, "k", 0644);
  ASSERT_EQ(::chown(key.c_str(), 12345, 12345), 0);
  // The owner is compared before the mode is touched, so even root is refused here and the file
  // stays 0644.
  auto r = apply_private_acl(key, PrivateAccess::kStrictKey, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SetNamedSecurityInfoW 错误码 " + std::to_string(EPERM));
  EXPECT_FALSE(lock_down_private_path(key, false));
  EXPECT_EQ(ModeOf(key), 0644u);

  ASSERT_TRUE(apply_private_acl(key, PrivateAccess::kStrictKey, true));
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(current_user_sid(), ::geteuid());
}

}  // namespace
}  // namespace tolv::shell
