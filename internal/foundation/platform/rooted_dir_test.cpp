/*
 * Runs RootedDir and the entry helpers around it against a real tree on disk. The fixture builds
 * that tree for each test and keeps an open handle on its root; tests reach entries through the
 * handle, then mostly check the outcome by plain path calls that do not depend on it. Several
 * tests are tables whose rows give an input and the errno expected, with 0 for success. Rows of
 * the write and create tables share one tree and run in order, so later rows rely on files that
 * earlier ones made.
 */
#include "internal/foundation/platform/rooted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::WriteFile;

// A folder "root" with links of every kind, next to an "outside" folder that
// nothing may reach.
class RootedDirTest : public testing::TempDirTest {
 protected:
  // A relative target is resolved from the folder that holds the link, so "../outside" climbs out
  // of root in one step. symlink() does not look at its target, which is why out_dangling can name
  // a file that is not there.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("root");
    out_ = Path("outside");
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    WriteFile(root_ + "/sub/file", "inside", 0644);
    WriteFile(out_ + "/secret", "secret", 0644);
    Link("../outside/secret", "out_file");
    Link("../outside", "out_dir");
    Link("../outside/missing", "out_dangling");
    Link(out_ + "/secret", "out_abs");
    Link("sub/file", "in_file");
    Link("sub", "in_dir");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    auto d = RootedDir::Open(root_);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a handle that
    // was never opened.
    ASSERT_TRUE(d) << d.error().message();
    dir_handle_ = std::move(*d);
  }
  // The name is relative to root and may climb: "../alias" puts the link beside root. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
  }

  std::string root_, out_;
  RootedDir dir_handle_;
};

// Opening through a link tells the two paths apart: path() keeps the caller's spelling,
// final_path() is the folder the link led to.
TEST_F(RootedDirTest, OpenKnowsTheFinalPath) {
  Link(root_, "../alias");
  auto d = RootedDir::Open(Path("alias"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path(), Path("alias"));
  char real[PATH_MAX];
  ASSERT_NE(::realpath(root_.c_str(), real), nullptr);
  EXPECT_EQ(d->final_path(), real);

  struct Case {
    // A std::string, since the last row holds a NUL byte: cut at that byte, the row would name
    // root_ itself and the open would succeed.
    std::string path;
    int err;
  } cases[] = {
      {Path("nope"), ENOENT},
      {root_ + "/sub/file", ENOTDIR},
      {root_ + std::string("\0x", 2), EINVAL},
  };
  for (const auto& c : cases) {
    auto bad = RootedDir::Open(c.path);
    ASSERT_FALSE(bad) << c.path;
    EXPECT_TRUE(base::IsErrno(bad.error(), {c.err})) << c.path << ": " << bad.error().message();
  }
}

// Every way out, in every resolution mode: 0 means the open succeeds.
TEST_F(RootedDirTest, ResolutionTable) {
  struct Case {
    const char* rel;
    // The errno wanted in each mode. For out_file, whose target is ../outside/secret: kBeneath
    // sees it leave (EXDEV), kNoLinks meets a link (EACCES), and kInRoot keeps ".." at the top, so
    // it looks for root/outside/secret, which does not exist (ENOENT).
    int beneath, nolinks, inroot;
  } cases[] = {
      {"sub/file", 0, 0, 0},
      {".", 0, 0, 0},
      {"..", EXDEV, EACCES, 0},  // in root ".." of the top is the top
      {"../outside/secret", EXDEV, EACCES, ENOENT},
      {"/etc/passwd", EXDEV, EACCES, ENOENT},
      {"sub/../sub/file", 0, 0, 0},
      {"out_file", EXDEV, EACCES, ENOENT},
      {"out_dir/secret", EXDEV, EACCES, ENOENT},
      {"out_dangling", EXDEV, EACCES, ENOENT},
      {"out_abs", EXDEV, EACCES, ENOENT},
      {"in_file", 0, EACCES, 0},
      {"in_dir/file", 0, EACCES, 0},
      {"missing", ENOENT, ENOENT, ENOENT},
  };
  for (const auto& c : cases) {
    for (auto [how, want] :
         {std::pair{Resolve::kBeneath, c.beneath}, std::pair{Resolve::kNoLinks, c.nolinks},
          std::pair{Resolve::kInRoot, c.inroot}}) {
      // With -1 as the first argument the path is resolved from the handle's own root.
      auto fd = dir_handle_.OpenPath(-1, c.rel, how, false);
      if (want == 0) {
        EXPECT_TRUE(fd) << c.rel << " mode " << int(how) << ": " << fd.error().message();
        // EXPECT lets the remaining rows run after a failure, so the descriptor has to be checked
        // again before use. The other branch needs ASSERT, because error() is read next.
        if (fd) {
          auto rel = dir_handle_.RelOf(fd->get());
          EXPECT_TRUE(rel) << c.rel;
        }
      } else {
        ASSERT_FALSE(fd) << c.rel << " mode " << int(how);
        EXPECT_TRUE(base::IsErrno(fd.error(), {want}))
            << c.rel << " mode " << int(how) << ": " << fd.error().message();
      }
    }
  }
  // A NUL byte is refused before anything is looked up.
  auto nul = dir_handle_.OpenPath(-1, std::string("sub\0/file", 9), Resolve::kBeneath, false);
  // The explicit length of 9 keeps the bytes after the NUL. Cut short, the path would be "sub",
  // which opens without trouble.
  ASSERT_FALSE(nul);
  EXPECT_TRUE(base::IsErrno(nul.error(), {EINVAL}));
}

// The ResolutionTable test shows out_abs refused under kNoLinks when the last argument is false.
// With true, the last component is not followed, so the result is the link, and its text still
// reads as the absolute path outside.
TEST_F(RootedDirTest, NoFollowOpensTheLinkItself) {
  auto fd = dir_handle_.OpenPath(-1, "out_abs", Resolve::kNoLinks, true);
  ASSERT_TRUE(fd) << fd.error().message();
  auto st = Fstat(fd->get());
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  auto target = ReadLinkFd(fd->get());
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, out_ + "/secret");
}

TEST_F(RootedDirTest, OpenReadOnlyRegularFilesAndDirectories) {
  struct stat st {};
  auto f = dir_handle_.OpenRead(-1, "in_file", Resolve::kBeneath, &st);
  ASSERT_TRUE(f) << f.error().message();
  char buf[16] = {};
  // "inside" has 6 bytes; the zeroed buffer of 16 leaves a terminator behind them for the string
  // comparison.
  EXPECT_EQ(::read(f->get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");
  // The file was opened through in_file, yet RelOf names the place where it really lies. value_or
  // turns a failure into a plain mismatch.
  EXPECT_EQ(dir_handle_.RelOf(f->get()).value_or("?"), "sub/file");

  auto d = dir_handle_.OpenRead(-1, "sub", Resolve::kBeneath, &st);
  ASSERT_TRUE(d);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A FIFO is refused without being opened: an open for reading would block
  // until a writer came.
  auto fifo = dir_handle_.OpenRead(-1, "fifo", Resolve::kBeneath, &st);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(base::IsErrno(fifo.error(), {EACCES}));
  // A character device is refused like the FIFO, so the rule is about the kind of file, not about
  // blocking.
  auto dev = RootedDir::Open("/dev");
  ASSERT_TRUE(dev);
  auto null = dev->OpenRead(-1, "null", Resolve::kBeneath, &st);
  ASSERT_FALSE(null);
  EXPECT_TRUE(base::IsErrno(null.error(), {EACCES}));
}

TEST_F(RootedDirTest, OpenWriteTable) {
  // OpenParent gives a descriptor of the containing folder and the last name, which need not exist
  // yet: there is no "new" in sub at this point.
  auto parent = dir_handle_.OpenParent("sub/new", Resolve::kNoLinks);
  ASSERT_TRUE(parent) << parent.error().message();
  auto top = dir_handle_.OpenParent("fifo", Resolve::kNoLinks);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->second, "fifo");

  struct Case {
    // Borrowed from parent and top above, which must stay alive until the loop is done.
    int parent;
    const char* name;
    int flags;
    int err;
    // Looked at only in rows that succeed. The three "new" rows go together: the first creates the
    // file, O_EXCL then fails because it exists, and a plain O_CREAT opens it without creating.
    bool created = false;
  } cases[] = {
      {parent->first.get(), "new", O_WRONLY | O_CREAT, 0, true},
      {parent->first.get(), "new", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {parent->first.get(), "new", O_WRONLY | O_CREAT, 0, false},
      {parent->first.get(), "file", O_RDWR, 0},
      {parent->first.get(), "absent", O_WRONLY, ENOENT},
      {top->first.get(), "fifo", O_WRONLY | O_CREAT, EACCES},
      {top->first.get(), "in_file", O_WRONLY, EACCES},
      {top->first.get(), "out_file", O_WRONLY | O_CREAT, EACCES},
      {top->first.get(), "out_dangling", O_WRONLY | O_CREAT, EACCES},
      {top->first.get(), "sub", O_WRONLY, EISDIR},
      {top->first.get(), "..", O_WRONLY | O_CREAT, EACCES},
  };
  for (const auto& c : cases) {
    struct stat st {};
    // Starts as the opposite of what the row expects, so the check passes only if OpenWrite sets
    // it in both cases.
    bool created = !c.created;
    auto fd = dir_handle_.OpenWrite(c.parent, c.name, c.flags, 0640, &st, &created);
    if (c.err == 0) {
      EXPECT_TRUE(fd) << c.name << ": " << fd.error().message();
      if (fd) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(created, c.created) << c.name;
      }
    } else {
      // in_file is refused although it points inside: a link as the last name is not followed for
      // writing, wherever it leads.
      ASSERT_FALSE(fd) << c.name;
      EXPECT_TRUE(base::IsErrno(fd.error(), {c.err})) << c.name << ": " << fd.error().message();
    }
  }
  // The dangling link outside still leads nowhere: nothing was created there.
  EXPECT_FALSE(Exists(out_ + "/missing"));
  EXPECT_EQ(ReadFile(out_ + "/secret"), "secret");

  // Append writes land at the end whatever the position.
  auto fd = dir_handle_.OpenWrite(parent->first.get(), "file", O_WRONLY | O_APPEND, 0, nullptr);
  ASSERT_TRUE(fd);
  // Linux appends on an O_APPEND descriptor even when pwrite names an offset. Without the flag,
  // writing "+" at 0 would give "+nside".
  ASSERT_EQ(::pwrite(fd->get(), "+", 1, 0), 1);
  EXPECT_EQ(ReadFile(root_ + "/sub/file"), "inside+");
}

TEST_F(RootedDirTest, CreateNewTable) {
  ASSERT_EQ(::mkdir((root_ + "/sub/deep").c_str(), 0755), 0);
  struct Case {
    const char* rel;
    // An existing entry of whatever kind gives EEXIST, and a dangling link counts as existing. Odd
    // spellings give EACCES even where they would lead to a place inside, as sub/../made2 does.
    int err;
  } cases[] = {
      {"made", 0},
      {"sub/deep/made", 0},
      {"made", EEXIST},
      {"sub/file", EEXIST},
      {"fifo", EEXIST},
      {"in_file", EEXIST},
      {"out_dangling", EEXIST},
      {"absent/x", ENOENT},
      {"sub/file/x", ENOTDIR},
      {"in_dir/x", EACCES},
      {"out_dir/x", EACCES},
      {"sub/../made2", EACCES},
      {"./made2", EACCES},
      {"sub//made2", EACCES},
      {"/made2", EACCES},
      {"", EACCES},
      {"sub/", EACCES},
  };
  for (const auto& c : cases) {
    struct stat st {};
    auto fd = dir_handle_.CreateNew(c.rel, O_WRONLY, 0640, &st);
    if (c.err == 0) {
      ASSERT_TRUE(fd) << c.rel << ": " << fd.error().message();
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      // Read back after the loop: the second "made" row must fail without emptying the file that
      // the first one wrote.
      EXPECT_EQ(::write(fd->get(), "new", 3), 3);
    } else {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_TRUE(base::IsErrno(fd.error(), {c.err})) << c.rel << ": " << fd.error().message();
    }
  }
  auto nul = dir_handle_.CreateNew(std::string_view("x\0y", 3), O_WRONLY, 0640, nullptr);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(base::IsErrno(nul.error(), {EINVAL}));
  // A name cut at the NUL byte would have created this file.
  EXPECT_FALSE(Exists(root_ + "/x"));

  EXPECT_EQ(ReadFile(root_ + "/made"), "new");
  EXPECT_EQ(ReadFile(root_ + "/sub/deep/made"), "new");
  // Nothing existing was opened or changed, and nothing appeared outside.
  EXPECT_EQ(ReadFile(root_ + "/sub/file"), "inside");
  EXPECT_FALSE(Exists(out_ + "/missing"));
  // Where the row "out_dir/x" would have landed had the link been followed.
  EXPECT_FALSE(Exists(out_ + "/x"));
  EXPECT_EQ(ReadFile(out_ + "/secret"), "secret");
  // The four odd spellings share this one name, so a single check covers them.
  EXPECT_FALSE(Exists(root_ + "/made2"));

  // Append mode is kept: a write lands at the end whatever the position.
  auto app = dir_handle_.CreateNew("appended", O_WRONLY | O_APPEND, 0644, nullptr);
  ASSERT_TRUE(app);
  ASSERT_EQ(::pwrite(app->get(), "a", 1, 0), 1);
  ASSERT_EQ(::pwrite(app->get(), "b", 1, 0), 1);
  // Both writes asked for offset 0; without append mode the second would replace the first and
  // leave "b".
  EXPECT_EQ(ReadFile(root_ + "/appended"), "ab");
}

TEST_F(RootedDirTest, OpenParentRefusesOddPaths) {
  // Neither "a" nor "b" exists here, so EACCES instead of ENOENT shows that the spelling is judged
  // before the lookup.
  for (const char* rel : {".", "", "/x", "a//b", "./x", "a/./b", "a/../b", "sub/.."}) {
    auto p = dir_handle_.OpenParent(rel, Resolve::kNoLinks);
    ASSERT_FALSE(p) << rel;
    EXPECT_TRUE(base::IsErrno(p.error(), {EACCES})) << rel << ": " << p.error().message();
  }
  // A link in the folder part is refused whether it stays inside or not.
  for (const char* rel : {"in_dir/x", "out_dir/x"}) {
    auto p = dir_handle_.OpenParent(rel, Resolve::kNoLinks);
    ASSERT_FALSE(p) << rel;
    EXPECT_TRUE(base::IsErrno(p.error(), {EACCES})) << rel;
  }
}

TEST_F(RootedDirTest, ChangesActOnTheEntryItself) {
  // No "x" exists or is needed; the call is made for the descriptor of the top folder, which p
  // borrows from top.
  auto top = dir_handle_.OpenParent("x", Resolve::kNoLinks);
  ASSERT_TRUE(top);
  int p = top->first.get();

  // A link is linked and removed itself; its target outside is untouched.
  ASSERT_FALSE(LinkAt(p, "out_abs", p, "twin")) << "link";
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/twin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_FALSE(UnlinkAt(p, "twin", false));
  ASSERT_FALSE(UnlinkAt(p, "out_file", false));
  EXPECT_EQ(ReadFile(out_ + "/secret"), "secret");

  EXPECT_FALSE(MkdirAt(p, "made", 0755));
  EXPECT_TRUE(base::IsErrno(MkdirAt(p, "made", 0755), {EEXIST}));
  // The last argument chooses folder removal: with true a filled folder gives ENOTEMPTY, with
  // false a folder is refused as EISDIR.
  EXPECT_TRUE(base::IsErrno(UnlinkAt(p, "sub", true), {ENOTEMPTY}));
  EXPECT_TRUE(base::IsErrno(UnlinkAt(p, "sub", false), {EISDIR}));
  // The name must be a single component, so one with slashes is refused before it can lead
  // anywhere.
  EXPECT_TRUE(base::IsErrno(UnlinkAt(p, "../outside/secret", false), {EACCES}));

  WriteFile(root_ + "/a", "A", 0644);
  WriteFile(root_ + "/b", "B", 0644);
  // With true an existing target is kept and the call fails; with false, below, "A" replaces "B".
  EXPECT_TRUE(base::IsErrno(RenameAt(p, "a", p, "b", true), {EEXIST}));
  EXPECT_EQ(ReadFile(root_ + "/b"), "B");
  EXPECT_FALSE(RenameAt(p, "a", p, "b", false));
  EXPECT_EQ(ReadFile(root_ + "/b"), "A");
  EXPECT_FALSE(Exists(root_ + "/a"));
  EXPECT_TRUE(base::IsErrno(RenameAt(p, "b", p, std::string("c\0d", 3), false), {EINVAL}));
}

TEST_F(RootedDirTest, DescriptorChangesAndIdentity) {
  auto path_fd = dir_handle_.OpenPath(-1, "sub/file", Resolve::kNoLinks, false);
  ASSERT_TRUE(path_fd);
  ASSERT_FALSE(Chmod(path_fd->get(), 0600));
  ASSERT_FALSE(Truncate(path_fd->get(), 2));
  // Must follow Truncate, which sets the modification time to now. The first value is the access
  // time and the second the modification time, in seconds.
  ASSERT_FALSE(SetTimes(path_fd->get(), 1000, 2000));
  ASSERT_FALSE(Sync(path_fd->get()));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/sub/file").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_EQ(st.st_mtime, 2000);
  EXPECT_EQ(st.st_size, 2);

  ASSERT_EQ(::link((root_ + "/sub/file").c_str(), (root_ + "/hard").c_str()), 0);
  auto a = Fstat(path_fd->get());
  auto b = dir_handle_.OpenPath(-1, "hard", Resolve::kNoLinks, false);
  ASSERT_TRUE(a && b);
  auto bs = Fstat(b->get());
  ASSERT_TRUE(bs);
  // Two names of one file share an identity; the link count of 2 confirms that hard is no copy.
  EXPECT_EQ(IdOf(*a), IdOf(*bs));
  EXPECT_EQ(bs->st_nlink, 2u);

  auto space = dir_handle_.FreeSpace();
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_blocks, 0u);
  EXPECT_LE(space->avail_blocks, space->total_blocks);
}

TEST_F(RootedDirTest, RelOfRefusesDescriptorsOutside) {
  int fd = ::open(out_.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd outside(fd);
  auto rel = dir_handle_.RelOf(outside.get());
  ASSERT_FALSE(rel);
  EXPECT_TRUE(base::IsErrno(rel.error(), {EACCES}));
  // A sibling whose name starts with the folder's name is still outside.
  ASSERT_EQ(::mkdir((root_ + "x").c_str(), 0755), 0);
  UniqueFd sibling(::open((root_ + "x").c_str(), O_PATH | O_CLOEXEC));
  EXPECT_FALSE(dir_handle_.RelOf(sibling.get()));
  // The root itself is inside and is named ".".
  EXPECT_EQ(dir_handle_.RelOf(dir_handle_.fd()).value_or("?"), ".");
}

TEST_F(RootedDirTest, OpenNoLinksFromTheTop) {
  char real[PATH_MAX];
  // The temporary folder may itself be reached through a link, which OpenNoLinks would refuse, so
  // the test starts from the resolved path.
  ASSERT_NE(::realpath(root_.c_str(), real), nullptr);
  auto ok = RootedDir::OpenNoLinks(real);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->final_path(), real);

  Link(root_, "../alias");
  // Swaps the last component of the resolved path, as in /t/root to /t/alias, so that alias is the
  // only link on the way and the refusal can have no other cause.
  std::string alias_real = std::string(real).substr(0, std::string(real).rfind('/')) + "/alias";
  for (const std::string& bad :
       {std::string("/"), std::string("relative/dir"), std::string(real) + "/",
        std::string(real) + "/../root", std::string(real) + "/./sub", alias_real,
        std::string(real) + "/in_dir"}) {
    auto d = RootedDir::OpenNoLinks(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(base::IsErrno(d.error(), {EACCES})) << bad << ": " << d.error().message();
  }
  // A well-formed path with nothing at its end keeps its own error, apart from the refusals above.
  auto missing = RootedDir::OpenNoLinks(std::string(real) + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsErrno(missing.error(), {ENOENT}));
}

}  // namespace
}  // namespace tolv::platform
