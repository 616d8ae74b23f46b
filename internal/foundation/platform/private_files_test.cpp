/*
 * Runs the private-record functions against real files in a fresh temporary directory and checks
 * what they leave on disk: contents, modes, directory listings and the exact error returned. Tests
 * of the writers are parameterized, so the same body runs through the unnamed-file path and the
 * named-file path and must end in the same state. Steps that would spoil the test process, such as
 * a file size limit or giving up root, run in a forked child that reports through its exit code.
 * An inotify watch shows the short-lived names that a final listing can't, and process start
 * tokens tie those names to the process that wrote them. A base::Error is true when it holds a
 * failure, so ASSERT_FALSE around a call means that the call has to succeed.
 */
#include "internal/foundation/platform/private_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

using testing::Exists;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadFile;
using testing::WriteFile;

// For tests whose result does not depend on how a record is written, so they run once. Tests reach
// the temporary directory through dir_ and build names below it with Path().
class PrivateFilesTest : public testing::TempDirTest {};

// The writing tests run twice: through unnamed files where the file system
// has them, and through named temporary files.
class PrivateWriteTest : public testing::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The fields not named here keep their defaults: temp_name stays unset and the target's
  // directory is made private. Tests that need something else change the returned copy.
  WriteOptions Opts() const { return WriteOptions{.durable = true, .unnamed = GetParam()}; }
};

INSTANTIATE_TEST_SUITE_P(Modes, PrivateWriteTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The parameter becomes part of the test name, so a failure tells which
                           // write path broke. gtest wants these suffixes to be unique and free of
                           // punctuation.
                           return std::string(info.param ? "Unnamed" : "Named");
                         });

// Runs body in a child process and returns its exit status (0 = passed).
template <class F>
int InChild(F body) {
  // The child leaves with _exit, so it never returns into gtest and does not flush output buffers
  // or run exit handlers inherited from the parent. A gtest expectation failing in the child would
  // not reach the parent either, which is why bodies return a distinct number for each failed
  // step.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal must not look like a pass: signal 9 gives 128 + 9 = 137, so the result is
  // nonzero and still tells which signal it was.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A POSIX access ACL in the kernel's stored form granting read to one more
// user (so it has five entries: owner, named user, group, mask, other).
std::string ExtendedAcl() {
  // Two 16-bit fields and one 32-bit field make 8 bytes, the size of one stored entry.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  // The kernel accepts the entries only in this order, and it demands a mask entry as soon as a
  // named user is present. UINT32_MAX is the "no id" value for entries that don't name anybody.
  const Entry entries[] = {{0x01, 6, UINT32_MAX},
                           {0x02, 4, 12345},
                           {0x04, 0, UINT32_MAX},
                           {0x10, 4, UINT32_MAX},
                           {0x20, 0, UINT32_MAX}};
  // The value is a 4-byte version followed by the entries, so five entries give 4 + 5 * 8 = 44
  // bytes. The kernel rejects a size that does not fit this pattern.
  std::string out(4, '\0');
  uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  for (const Entry& e : entries) {
    char buf[8];
    std::memcpy(buf, &e.tag, 2);
    std::memcpy(buf + 2, &e.perm, 2);
    std::memcpy(buf + 4, &e.id, 4);
    out.append(buf, 8);
  }
  return out;
}

// On failure errno is left as setxattr set it, and the caller puts it into its skip message. A
// file system without ACLs is a reason to skip, not to fail.
bool SetExtendedAcl(const std::string& path) {
  std::string acl = ExtendedAcl();
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

TEST_P(PrivateWriteTest, WriteIntoMissingDirectoryMakesItPrivate) {
  ::umask(022);
  // Neither a nor a/b exists yet, so the writer has to create both levels before it can place the
  // record.
  std::string dir = Path("a/b");
  std::string rec = dir + "/record.json";
  ASSERT_FALSE(WritePrivateFile(rec, "{\"x\": 1}\n", Opts()));
  EXPECT_EQ(ReadFile(rec), "{\"x\": 1}\n");
  EXPECT_FALSE(CheckPrivateFile(rec));
  EXPECT_FALSE(CheckPrivateDir(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(rec), 0600u);
  // An exact listing also proves that no temporary file stayed behind, hidden names included.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"record.json"});
}

TEST_P(PrivateWriteTest, WriteReplacesEarlierRecord) {
  std::string rec = Path("r.json");
  // The old contents are 28 bytes and the new ones 3, so writing in place without truncating would
  // leave a visible tail. The old mode 0644 shows that the result takes its mode from the new
  // file, not from the one it replaces.
  WriteFile(rec, "old contents that are longer", 0644);
  ASSERT_FALSE(WritePrivateFile(rec, "new", Opts()));
  EXPECT_EQ(ReadFile(rec), "new");
  EXPECT_EQ(ModeOf(rec), 0600u);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"r.json"});
}

TEST_P(PrivateWriteTest, FailedRenameLeavesNoTemporary) {
  // A non-empty directory cannot be replaced by a file, whatever the user.
  std::string target = Path("occupied");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteFile(target + "/inner", "keep", 0600);
  base::Error err = WritePrivateFile(target, "data", Opts());
  ASSERT_TRUE(err);
  // The word "rename" proves that the failure came at the last step, when the temporary file was
  // already complete. An earlier failure would say nothing about the cleanup checked next.
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"occupied"});
  EXPECT_EQ(ReadFile(target + "/inner"), "keep");
}

TEST_P(PrivateWriteTest, FailedWriteKeepsEarlierRecordExactly) {
  std::string rec = Path("r.json");
  WriteFile(rec, "old", 0600);
  // A file size limit makes the write itself fail, even for root.
  int rc = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The data is 28 bytes and the limit 8. The kernel cuts the first write short at 8 bytes and
    // fails the next one with EFBIG, so the writer has to carry on after a short write to notice
    // the failure. With SIGXFSZ at its default action the signal would kill the child before write
    // could return.
    struct rlimit lim {
      8, 8
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    base::Error err = WritePrivateFile(rec, "much longer than eight bytes", Opts());
    if (!err) return 11;
    if (!base::IsErrno(err, {EFBIG})) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(rec), "old");
  // The half-written temporary file has to be gone as well, although the failure came long before
  // the rename.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"r.json"});
}

TEST_F(PrivateFilesTest, CheckPrivateFileRules) {
  std::string good = Path("good");
  WriteFile(good, "x", 0600);
  ASSERT_FALSE(CheckPrivateFile(good));

  std::string sub = Path("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string link = Path("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // One row of the rule table. A row without an expected error must pass the check.
  struct Case {
    std::string name;
    mode_t mode;  // 0 = leave as created
    const base::Error* want;
  };
  // The address of each error is taken, which works because the accessors return references. The
  // mode rows show that only group and other bits count: 0601 & 077 is 01 and fails, while 0400
  // and 0700 leave 0 and pass, so a private record need not be exactly 0600.
  const Case cases[] = {
      {"dir", 0, &ErrNotRegular()},
      {"link", 0, &ErrNotRegular()},
      {"fifo", 0, &ErrNotRegular()},
      {"m644", 0644, &ErrAccessibleToOthers()},
      {"m640", 0640, &ErrAccessibleToOthers()},
      {"m601", 0601, &ErrAccessibleToOthers()},
      {"m400", 0400, nullptr},
      {"m700", 0700, nullptr},
  };
  for (const Case& c : cases) {
    // The first three names stand for objects made above, and the others are created by the loop
    // with the mode of their row.
    std::string path = c.name == "dir"    ? sub
                       : c.name == "link" ? link
                       : c.name == "fifo" ? fifo
                                          : Path(c.name);
    if (c.mode) WriteFile(path, "x", c.mode);
    base::Error err = CheckPrivateFile(path);
    if (c.want) {
      // Comparing with == also proves that the error comes back unwrapped; a wrapped one would
      // need base::Is.
      EXPECT_EQ(err, *c.want) << c.name << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
  }
  EXPECT_EQ(ErrNotRegular().message(), "private record must be a regular file");
  EXPECT_EQ(ErrAccessibleToOthers().message(), "private record is accessible to other users");

  base::Error missing = CheckPrivateFile(Path("missing"));
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist())) << missing.message();
}

TEST_F(PrivateFilesTest, ForeignOwnerRefused) {
  std::string path = Path("foreign");
  WriteFile(path, "x", 0600);
  if (::geteuid() == 0) {
    // The mode stays 0600 here, so ownership is the only rule broken.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  } else {
    // Only root can give a file away; a file we do not own must still fail.
    path = "/etc/hostname";
    if (!Exists(path)) GTEST_SKIP() << "no file owned by another user";
  }
  // In the unprivileged case the file is usually readable by others too, so the owner rule has to
  // be tested before the mode rule for this error to come out.
  EXPECT_EQ(CheckPrivateFile(path), ErrNotOwned());
  EXPECT_EQ(ErrNotOwned().message(), "private record is not owned by the current user");
}

TEST_F(PrivateFilesTest, ExtendedAclRefusedThenRemovedByProtect) {
  std::string path = Path("acl");
  WriteFile(path, "x", 0600);
  if (!SetExtendedAcl(path)) GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  // Setting the ACL also changes the mode: its mask of 4 becomes the group bits, turning 0600 into
  // 0640. Two rules are now broken, and the test pins that the ACL error wins over
  // ErrAccessibleToOthers.
  EXPECT_EQ(CheckPrivateFile(path), ErrUnsupportedRule());
  EXPECT_EQ(ErrUnsupportedRule().message(), "private record has an unsupported access rule");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CheckPrivateFd(fd), ErrUnsupportedRule());
  ::close(fd);

  ASSERT_FALSE(ProtectPrivatePath(path, false));
  EXPECT_FALSE(CheckPrivateFile(path));
  // Removing an ACL leaves the mode bits where they were, here at 0640, so the protection has to
  // set the mode as well.
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(PrivateFilesTest, ProtectPrivatePathDoesNotFollowLinks) {
  std::string target = Path("target");
  WriteFile(target, "x", 0644);
  std::string link = Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The expected kind decides the error: a link refused as a file gives ErrNotRegular(), and a
  // regular file refused as a directory gives ErrNotRealDir(). Neither refusal may touch the mode
  // of the target.
  EXPECT_EQ(ProtectPrivatePath(link, false), ErrNotRegular());
  EXPECT_EQ(ProtectPrivatePath(target, true), ErrNotRealDir());
  EXPECT_EQ(ModeOf(target), 0644u);

  ASSERT_FALSE(ProtectPrivatePath(target, false));
  EXPECT_EQ(ModeOf(target), 0600u);
  std::string sub = Path("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // A trailing slash on a real directory is accepted and means the same directory.
  ASSERT_FALSE(ProtectPrivatePath(sub + "/", true));
  EXPECT_EQ(ModeOf(sub), 0700u);
}

TEST_F(PrivateFilesTest, EnsurePrivateDir) {
  ::umask(022);
  std::string parent = Path("parent");
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  // Two levels are missing below an existing parent, which separates the directories this call
  // creates from those it must not change.
  std::string dir = parent + "/x/y";
  ASSERT_FALSE(EnsurePrivateDir(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(parent), 0755u) << "existing parents keep their permissions";
  EXPECT_FALSE(CheckPrivateDir(dir));

  // An existing open directory is tightened; calling again is harmless.
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  EXPECT_EQ(CheckPrivateDir(dir), ErrAccessibleToOthers());
  ASSERT_FALSE(EnsurePrivateDir(dir + "/"));
  EXPECT_EQ(ModeOf(dir), 0700u);
  ASSERT_FALSE(EnsurePrivateDir(dir));
}

TEST_F(PrivateFilesTest, EnsurePrivateDirRefusesLinkAndChangesNothing) {
  std::string real = Path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  // mkdir filters its mode through the umask, so a umask of 077 would have given 0700. The
  // explicit chmod makes sure that a later 0755 means "unchanged".
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  std::string link = Path("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  // With a trailing slash lstat resolves the link and reports the directory behind it. The slash
  // therefore has to be dropped before the path is examined, or the second form would be accepted
  // and the real directory tightened.
  for (const std::string& p : {link, link + "/"}) {
    base::Error err = EnsurePrivateDir(p);
    EXPECT_EQ(err, ErrNotRealDir()) << p << ": " << err.message();
  }
  EXPECT_EQ(ErrNotRealDir().message(), "private storage must be a real directory");
  EXPECT_EQ(ModeOf(real), 0755u);
  // Linux reports 0777 for a symbolic link itself.
  EXPECT_EQ(ModeOf(link) & 0777, 0777u);
  EXPECT_EQ(ListDir(real), std::vector<std::string>{});
  EXPECT_EQ(CheckPrivateDir(link), ErrNotRealDir());

  std::string file = Path("file");
  WriteFile(file, "x", 0644);
  base::Error err = EnsurePrivateDir(file);
  EXPECT_TRUE(base::IsErrno(err, {ENOTDIR})) << err.message();
  EXPECT_EQ(ModeOf(file), 0644u);
}

TEST_P(PrivateWriteTest, CreatePrivateFileNew) {
  std::string path = Path("once");
  ASSERT_FALSE(CreatePrivateFile(path, "first", Opts()));
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_FALSE(CheckPrivateFile(path));
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"once"});

  // Empty contents are a valid record too.
  ASSERT_FALSE(CreatePrivateFile(Path("empty"), "", Opts()));
  EXPECT_EQ(ReadFile(Path("empty")), "");
}

TEST_P(PrivateWriteTest, CreatePrivateFileNeverReplaces) {
  std::string path = Path("once");
  // The explicit length keeps the zero byte: 4 + 1 + 4 + 1 = 10 bytes. Built from the literal
  // alone, the string would end after "orig".
  const std::string original = std::string("orig\0inal\n", 10);
  WriteFile(path, original, 0644);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  base::Error err = CreatePrivateFile(path, "second", Opts());
  EXPECT_TRUE(base::Is(err, base::ErrExist())) << err.message();
  EXPECT_EQ(ReadFile(path), original);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // Equal contents could also come from a rewritten copy. The same inode proves that the name
  // still leads to the same file, and the same mode that the existing file was not made private on
  // the way.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"once"});

  // A dangling link holds the name as well and is not followed.
  std::string dangling = Path("dangling");
  // A check that follows links would report this name as free, because its target is missing.
  // Creation has to fail on the link itself and must not create the target through it.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  err = CreatePrivateFile(dangling, "x", Opts());
  EXPECT_TRUE(base::Is(err, base::ErrExist())) << err.message();
  EXPECT_FALSE(Exists(Path("nowhere")));
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"dangling", "once"}));
}

TEST_P(PrivateWriteTest, CreatePrivateFileMissingDirectory) {
  // WritePrivateFile makes missing directories, but CreatePrivateFile does not, and the empty
  // listing confirms that not even the first level appeared.
  base::Error err = CreatePrivateFile(Path("no/such/file"), "x", Opts());
  EXPECT_TRUE(base::Is(err, base::ErrNotExist())) << err.message();
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{});
}

TEST_F(PrivateFilesTest, OpenPrivate) {
  ::umask(0);
  // A new file is private whatever the umask.
  std::string fresh = Path("fresh");
  {
    // The umask is 0 here, so nothing but OpenPrivate itself can keep group and other bits off the
    // new file.
    auto fd = OpenPrivate(fresh, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(::write(fd->get(), "abc", 3), 3);
    EXPECT_FALSE(CheckPrivateFd(fd->get()));
  }
  ::umask(022);
  EXPECT_EQ(ModeOf(fresh), 0600u);

  // An existing private file opens and O_TRUNC applies.
  {
    auto fd = OpenPrivate(fresh, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().message();
    int fl = ::fcntl(fd->get(), F_GETFL);
    // The caller did not ask for O_NONBLOCK, so if it is used to keep the open from hanging on a
    // FIFO, it has to be cleared before the descriptor is handed out.
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(ReadFile(fresh), "");

  // An open file is refused before it is truncated.
  std::string open_file = Path("open");
  WriteFile(open_file, "keep", 0644);
  // Given O_TRUNC, open(2) empties the file before its owner or mode can be looked at through the
  // descriptor. Truncation therefore has to wait until the check has passed.
  auto bad = OpenPrivate(open_file, O_RDWR | O_TRUNC);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrAccessibleToOthers());
  EXPECT_EQ(ReadFile(open_file), "keep");

  std::string link = Path("link");
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  auto via_link = OpenPrivate(link, O_RDONLY);
  ASSERT_FALSE(via_link);
  // An open with O_NOFOLLOW fails with ELOOP on a link. Callers get ErrNotRegular() instead, the
  // same answer as from CheckPrivateFile.
  EXPECT_EQ(via_link.error(), ErrNotRegular());

  // A FIFO with no writer would block a plain open.
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto via_fifo = OpenPrivate(fifo, O_RDONLY);
  ASSERT_FALSE(via_fifo);
  EXPECT_EQ(via_fifo.error(), ErrNotRegular());

  auto missing = OpenPrivate(Path("missing"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));

  // O_EXCL is honoured even though the existing file is a valid private record.
  auto excl = OpenPrivate(fresh, O_RDWR | O_CREAT | O_EXCL);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(base::Is(excl.error(), base::ErrExist()));
}

// Builds: tree/ (0500) { ro (0400), sub/ (0000) { deep (0400) }, out -> outside }.
void BuildReadOnlyTree(const std::string& tree, const std::string& outside) {
  // A fatal assertion returns only from this helper, not from the test that called it.
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  WriteFile(tree + "/ro", "r", 0400);
  ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
  WriteFile(tree + "/sub/deep", "d", 0400);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/out").c_str()), 0);
  // The modes are narrowed last, after the contents are in place: an unprivileged user could
  // create nothing in sub at 0000 or in tree at 0500.
  ASSERT_EQ(::chmod((tree + "/sub").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.c_str(), 0500), 0);
}

TEST_F(PrivateFilesTest, MakeTreeWritableDoesNotFollowLinks) {
  std::string outside = Path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0500), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0500), 0);
  std::string tree = Path("tree");
  BuildReadOnlyTree(tree, outside);
  ASSERT_EQ(::symlink((outside).c_str(), Path("top-link").c_str()), 0);

  // Without privilege a directory has to be opened up before its contents can be reached: sub goes
  // from 0000 to 0700 first, and only then can deep go from 0400 to 0600. The link inside the tree
  // leads to outside, which must stay at 0500.
  ASSERT_FALSE(MakeTreeWritable(tree));
  EXPECT_EQ(ModeOf(tree), 0700u);
  EXPECT_EQ(ModeOf(tree + "/ro"), 0600u);
  EXPECT_EQ(ModeOf(tree + "/sub"), 0700u);
  EXPECT_EQ(ModeOf(tree + "/sub/deep"), 0600u);
  EXPECT_EQ(ModeOf(outside), 0500u);

  // A link given as the root is left alone too.
  ASSERT_FALSE(MakeTreeWritable(Path("top-link")));
  EXPECT_EQ(ModeOf(outside), 0500u);

  EXPECT_FALSE(MakeTreeWritable(""));
  EXPECT_FALSE(MakeTreeWritable(Path("missing")));
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
}

TEST_F(PrivateFilesTest, RemoveAllWritable) {
  std::string outside = Path("outside");
  WriteFile(outside, "survives", 0400);
  std::string tree = Path("tree");
  BuildReadOnlyTree(tree, outside);

  ASSERT_FALSE(RemoveAllWritable(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(outside), "survives");
  // The tree is already gone, so this repeats the call on a missing path.
  EXPECT_FALSE(RemoveAllWritable(tree));
  EXPECT_FALSE(RemoveAllWritable(""));

  // A single file and a link (the link goes, its target stays).
  std::string link = Path("link");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_FALSE(RemoveAllWritable(link));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(ReadFile(outside), "survives");
  // The file is still 0400. Unlinking needs write access to the directory, not to the file.
  ASSERT_FALSE(RemoveAllWritable(outside));
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{});
}

TEST_F(PrivateFilesTest, RemoveAllWritableNeedsSecondAttemptWithoutPrivilege) {
  // Permission bits bind only an unprivileged user: run as one.
  if (::geteuid() == 0) {
    // The child gives up root below and still has to create entries here, so the directory goes to
    // the user it will become.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  }
  std::string tree = Path("tree");
  std::string outside = Path("outside");
  int rc = InChild([&] {
    // The group has to change first, because after setuid the process no longer has the right to
    // call setgid.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 20;
    if (::access(dir_.c_str(), W_OK) != 0) return 21;
    ::close(::open(outside.c_str(), O_CREAT | O_WRONLY, 0400));
    if (::mkdir(tree.c_str(), 0700) != 0 || ::mkdir((tree + "/sub").c_str(), 0700) != 0) return 22;
    ::close(::open((tree + "/sub/f").c_str(), O_CREAT | O_WRONLY, 0400));
    ::symlink(outside.c_str(), (tree + "/sub/out").c_str());
    // Removing an entry takes write access to its directory, so 0500 on sub protects f from the
    // plain removal and forces the second attempt.
    if (::chmod((tree + "/sub").c_str(), 0500) != 0) return 23;
    // RemoveAll returning no error is the failure here, because the test would then never reach
    // the fallback.
    if (!RemoveAll(tree)) return 24;  // the plain removal must fail here
    if (!Exists(tree + "/sub/f")) return 25;
    if (RemoveAllWritable(tree)) return 26;
    if (Exists(tree)) return 27;
    // Making the tree writable meets the link to outside. Following it would turn 0400 into 0600.
    if (ModeOf(outside) != 0400) return 28;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Watches a directory and collects the names of the entries events name.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir) {
    // IN_NONBLOCK lets Read() stop with an error once the queue is empty; a blocking descriptor
    // would hang there.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO);
    }
  }
  ~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Every event so far as (mask, name).
  std::vector<std::pair<uint32_t, std::string>> Read() {
    // Reading takes the events off the queue, so a second call returns only what happened after
    // the first.
    std::vector<std::pair<uint32_t, std::string>> out;
    // The buffer is read as inotify_event records, so it needs their alignment. The kernel puts
    // only whole events into it.
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
        // An event about the watched directory itself has no name and a len of 0. Otherwise the
        // name is padded with zero bytes, and the string ends at the first of them.
        out.emplace_back(e->mask, e->len > 0 ? std::string(e->name) : std::string());
        // len includes the padding: "r.json" takes 16 bytes after a 16-byte header, so the next
        // event starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Probes for O_TMPFILE by opening such a file; it has no name and vanishes on close. Tests that
// look at names need to know, because the writer falls back to a named file where this fails.
bool UnnamedFilesWork(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// What a crash can leave: through unnamed files no name exists while the
// bytes are written; the name a temporary file takes carries its writer.
TEST_P(PrivateWriteTest, TemporaryFilesAreNamedForTheirWriter) {
  if (GetParam() && !UnnamedFilesWork(dir_)) GTEST_SKIP() << "no O_TMPFILE here";
  std::string rec = Path("r.json");
  WriteFile(rec, "old", 0600);
  // The watch starts after the old record is written, so the events come from the writer alone.
  DirWatch watch(dir_);
  ASSERT_TRUE(watch.ok());
  ASSERT_FALSE(WritePrivateFile(rec, std::string(100000, 'x'), Opts()));
  auto start = ProcessStartToken(::getpid());
  ASSERT_TRUE(start);
  // For pid 1234 and start token 5678 the prefix is ".tolv-write-1234-5678-"; the random part
  // after it can't be predicted.
  const std::string tag =
      ".tolv-write-" + std::to_string(::getpid()) + "-" + std::to_string(*start) + "-";
  bool created = false;
  bool written_under_a_name = false;
  // The kernel labels an unnamed file "#<inode>" in events; that is no
  // entry of the directory.
  auto unnamed = [](const std::string& name) { return name.starts_with("#"); };
  for (const auto& [mask, name] : watch.Read()) {
    if (name == "r.json" || unnamed(name)) continue;
    EXPECT_TRUE(name.starts_with(tag)) << name;
    // A temporary name must turn up in both modes, since an unnamed file also takes one just
    // before the rename. This also keeps the loop from passing when no events were seen.
    if (mask & IN_CREATE) created = true;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) written_under_a_name = true;
  }
  EXPECT_TRUE(created);
  // Modify and close events under a temporary name mean that the bytes were written while a crash
  // could have left that name behind. This has to happen in the named mode and must not in the
  // unnamed one.
  EXPECT_EQ(written_under_a_name, !GetParam());
  EXPECT_EQ(ReadFile(rec), std::string(100000, 'x'));
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"r.json"});

  // Creating a new record through an unnamed file names only the record.
  ASSERT_FALSE(CreatePrivateFile(Path("new.json"), "n", Opts()));
  for (const auto& [mask, name] : watch.Read()) {
    if (unnamed(name)) continue;
    if (GetParam()) {
      EXPECT_EQ(name, "new.json");
    } else {
      // ".tolv-write-" has 12 characters, so the substring leaves "<pid>-<start>-" and the
      // expected prefix becomes, say, ".new.json.tmp-1234-5678-".
      EXPECT_TRUE(name == "new.json" || name.starts_with(".new.json.tmp-" + tag.substr(12)))
          << name;
    }
  }
  EXPECT_FALSE(CheckPrivateFile(Path("new.json")));
}

// A caller may name the temporary file; a name already taken is asked for
// again, never overwritten.
TEST_P(PrivateWriteTest, TemporaryNameFromTheCaller) {
  if (GetParam() && !UnnamedFilesWork(dir_)) GTEST_SKIP() << "no O_TMPFILE here";
  std::string rec = Path("r.json");
  WriteFile(rec, "old", 0600);
  // Takes the first name the callback below will offer, which forces the writer to ask again.
  WriteFile(Path(".r.json.0.tmp"), "someone else's", 0600);
  std::vector<std::string> asked;
  WriteOptions opts = Opts();
  // The number comes from the count of calls: the first gives ".r.json.0.tmp", which is taken, and
  // the second ".r.json.1.tmp". The callback receives just "r.json", without the directory.
  opts.temp_name = [&](std::string_view target) {
    asked.emplace_back(target);
    return "." + std::string(target) + "." + std::to_string(asked.size() - 1) + ".tmp";
  };
  DirWatch watch(dir_);
  ASSERT_TRUE(watch.ok());
  ASSERT_FALSE(WritePrivateFile(rec, "new", opts));
  EXPECT_EQ(asked, (std::vector<std::string>{"r.json", "r.json"}));
  for (const auto& [mask, name] : watch.Read()) {
    if (name == "r.json" || name.starts_with("#")) continue;
    EXPECT_EQ(name, ".r.json.1.tmp");
  }
  EXPECT_EQ(ReadFile(rec), "new");
  EXPECT_EQ(ReadFile(Path(".r.json.0.tmp")), "someone else's");
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{".r.json.0.tmp", "r.json"}));

  // A failed rename names the caller's temporary file and removes it.
  std::string occupied = Path("occupied");
  ASSERT_EQ(::mkdir(occupied.c_str(), 0700), 0);
  WriteFile(occupied + "/inner", "keep", 0600);
  // Clearing the list restarts the numbering, so the next name is ".occupied.0.tmp", which is
  // free.
  asked.clear();
  base::Error err = WritePrivateFile(occupied, "data", opts);
  ASSERT_TRUE(err);
  const auto* path_err = base::As<base::PathError>(err);
  ASSERT_NE(path_err, nullptr) << err.message();
  EXPECT_EQ(path_err->op(), "rename");
  EXPECT_NE(err.message().find(".occupied.0.tmp"), std::string::npos) << err.message();
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{".r.json.0.tmp", "occupied", "r.json"}));
}

// A caller that keeps its directories private itself can leave the
// directory alone; it is then neither changed nor created.
TEST_P(PrivateWriteTest, DirectoryLeftToTheCaller) {
  WriteOptions opts = Opts();
  opts.make_dir_private = false;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_FALSE(WritePrivateFile(Path("r.json"), "data", opts));
  EXPECT_EQ(ReadFile(Path("r.json")), "data");
  EXPECT_EQ(ModeOf(Path("r.json")), 0600u);
  // With the default options the directory would have been tightened to 0700.
  EXPECT_EQ(ModeOf(dir_), 0755u);

  base::Error err = WritePrivateFile(Path("missing/r.json"), "data", opts);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist())) << err.message();
  EXPECT_FALSE(Exists(Path("missing")));
}

TEST_P(PrivateWriteTest, RecordsThatNeedNotLastAreWrittenAlike) {
  WriteOptions opts = Opts();
  opts.durable = false;
  std::string rec = Path("run/control.json");
  // The directory run is missing, so skipping the syncs must not skip making it. The second write
  // then replaces an existing record.
  ASSERT_FALSE(WritePrivateFile(rec, "{}\n", opts));
  ASSERT_FALSE(WritePrivateFile(rec, "{\"port\": 1}\n", opts));
  EXPECT_EQ(ReadFile(rec), "{\"port\": 1}\n");
  EXPECT_FALSE(CheckPrivateFile(rec));
  EXPECT_FALSE(CheckPrivateDir(Path("run")));
  ASSERT_FALSE(CreatePrivateFile(Path("run/once"), "1", opts));
  EXPECT_TRUE(base::Is(CreatePrivateFile(Path("run/once"), "2", opts), base::ErrExist()));
  EXPECT_EQ(ReadFile(Path("run/once")), "1");
  EXPECT_EQ(ListDir(Path("run")), (std::vector<std::string>{"control.json", "once"}));
}

TEST_F(PrivateFilesTest, RemoveStaleTemporaries) {
  const int self = ::getpid();
  auto self_start = ProcessStartToken(self);
  ASSERT_TRUE(self_start);
  // A process that has ended, with the start token it had.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child waits here so that it is still running while the parent reads its start token.
    char b;
    ssize_t got = ::read(pipefd[0], &b, 1);
    ::_exit(got == 1 ? 0 : 1);
  }
  auto child_start = ProcessStartToken(child);
  ASSERT_TRUE(child_start);
  // Only this byte wakes the child. It holds a copy of the write end itself, so closing the
  // parent's end would not give it an end of file.
  ASSERT_EQ(::write(pipefd[1], "x", 1), 1);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  // Until it is reaped, an ended child remains as a zombie that still holds its pid.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  auto writer = [](long long pid, unsigned long long start) {
    return std::to_string(pid) + "-" + std::to_string(start) + "-";
  };
  const std::string mine = writer(self, *self_start);
  const std::string dead = writer(child, *child_start);
  // Stands for a pid that was handed out again: the process runs, but its start token differs by
  // one, so the file's writer is gone.
  const std::string reused = writer(self, *self_start + 1);
  // With a writer in the name, age does not matter: a two-minute-old file of this process stays
  // and a new one of the dead child goes. Age decides only for names with a single number. A name
  // that misses the pattern stays even with a dead writer in it, as with the "17x" ending or the
  // missing leading dot.
  struct {
    std::string name;
    bool old;  // modified two minutes ago
    bool kept;
  } files[] = {
      {".tolv-write-" + mine + "17", false, true},
      {".tolv-write-" + dead + "17", false, false},
      {".tolv-write-" + reused + "17", false, false},
      {".control.json.tmp-" + mine + "9", true, true},
      {".control.json.tmp-" + dead + "9", false, false},
      // The older random-only names: kept for a minute.
      {".tolv-write-4242", true, false},
      {".tolv-write-4243", false, true},
      {".control.json.tmp-77", true, false},
      // Not temporary files of ours.
      {".tolv-write-" + dead + "17x", true, true},
      {".tolv-write-abc", true, true},
      {"control.json", true, true},
      {"x.tmp-" + dead + "1", true, true},
  };
  for (const auto& f : files) {
    WriteFile(Path(f.name), "token", 0600);
    if (f.old) {
      // Only the modification time is set, 120 seconds back and so well past the one-minute limit;
      // UTIME_OMIT leaves the access time alone.
      struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, Path(f.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  // Only regular files are removed.
  ASSERT_EQ(::mkdir(Path(".tolv-write-" + dead + "18").c_str(), 0700), 0);

  ASSERT_FALSE(RemoveStaleTemporaries(dir_));
  for (const auto& f : files) EXPECT_EQ(Exists(Path(f.name)), f.kept) << f.name;
  // The name matches and its writer is dead, so the file type alone keeps this entry.
  EXPECT_TRUE(Exists(Path(".tolv-write-" + dead + "18")));

  // Unlike the removal functions, this one reports a missing directory as an error.
  EXPECT_TRUE(base::Is(RemoveStaleTemporaries(Path("missing")), base::ErrNotExist()));
}

TEST(PathPartsTest, DirAndBase) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  // Trailing slashes count differently for the two: "a/b/" has the directory "a/b" but the last
  // element "b", so joining the parts gives "a/b/b" and not the original path. Repeated slashes
  // before the last element are dropped, and an empty path gives "." for both.
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"c", ".", "c"},      {"/c", "/", "c"},
      {"/a//c", "/a", "c"},  {"a/b/", "a/b", "b"}, {"", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace tolv::platform
