#include "internal/sharing/sftp/plain_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/foundation/platform/test_util.h"
#include "internal/sharing/sftp/test_client.h"
#include "internal/sharing/sftp/test_util.h"

namespace tolv::sharing::sftp {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

using testing::Want;

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class PlainServerTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("root");
    outside_ = Path("outside");
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/home/u").c_str(), 0755), 0);
    WriteFile(root_ + "/home/u/notes.txt", "inside notes", 0644);
    WriteFile(outside_ + "/secret", "outside secret", 0600);
  }
  void TearDown() override {
    Stop();
    TempDirTest::TearDown();
  }

  void Start(PlainServerOptions options = {}) {
    conns_ = testing::MakeConnPair();
    options.debug = [this](std::string_view line) {
      std::lock_guard lock(debug_mu_);
      debug_ += line;
    };
    auto s = PlainServer::Open(*conns_.a, root_, std::move(options));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    client_ = std::make_unique<TestClient>(*conns_.b);
    thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  base::Error Finish() {
    conns_.b->CloseWrite();
    if (thread_.joinable()) thread_.join();
    return serve_err_;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    conns_.b->Close();
    server_->Close();
    thread_.join();
  }
  std::string debug() {
    std::lock_guard lock(debug_mu_);
    return debug_;
  }
  TestClient& c() { return *client_; }

  std::string root_;
  std::string outside_;

 private:
  testing::ConnPair conns_;
  std::unique_ptr<PlainServer> server_;
  std::unique_ptr<TestClient> client_;
  std::thread thread_;
  base::Error serve_err_;
  std::mutex debug_mu_;
  std::string debug_;
};

TEST_F(PlainServerTest, ReadOnlyRefusesEveryChangeAndStillReads) {
  Start({.readonly = true});
  const StatusError perm = Want(kFxPermissionDenied, "operation not permitted");
  FileStat st;
  st.mode = 0777;
  auto write_open = c().Open("/home/u/new", kOpenWrite | kOpenCreat);
  ASSERT_FALSE(write_open);
  EXPECT_EQ(StatusOf(write_open.error()), perm);
  EXPECT_EQ(*c().Mkdir("/home/u/d"), perm);
  EXPECT_EQ(*c().Rmdir("/home/u"), perm);
  EXPECT_EQ(*c().Remove("/home/u/notes.txt"), perm);
  EXPECT_EQ(*c().Rename("/home/u/notes.txt", "/n"), perm);
  EXPECT_EQ(*c().PosixRename("/home/u/notes.txt", "/n"), perm);
  EXPECT_EQ(*c().Hardlink("/home/u/notes.txt", "/n"), perm);
  EXPECT_EQ(*c().Symlink("x", "/l"), perm);
  EXPECT_EQ(*c().Setstat("/home/u/notes.txt", kAttrPermissions, st), perm);
  std::string h = *c().Open("/home/u/notes.txt", kOpenRead);
  EXPECT_EQ(*c().Write(h, 0, "x"), perm);
  EXPECT_EQ(*c().Fsetstat(h, kAttrPermissions, st), perm);
  // Reads, status, listings and flushes run.
  EXPECT_EQ(*c().Read(h, 0, 100), "inside notes");
  EXPECT_EQ(c().Stat("/home/u/notes.txt")->attrs.size, 12u);
  EXPECT_TRUE(c().Opendir("/home"));
  EXPECT_EQ(*c().Fsync(h), Want(kFxOk, ""));
  EXPECT_EQ(ReadFile(root_ + "/home/u/notes.txt"), "inside notes");
  EXPECT_FALSE(Exists(root_ + "/home/u/new"));
  EXPECT_FALSE(Exists(root_ + "/l"));
}

TEST_F(PlainServerTest, RequestAnswersOfTheirOwn) {
  Start();
  auto neither = c().Open("/home/u/notes.txt", kOpenCreat);
  ASSERT_FALSE(neither);
  EXPECT_EQ(StatusOf(neither.error()), Want(kFxBadMessage, "invalid argument"));
  EXPECT_EQ(StatusOf(c().StatVFSOf("/").error()), Want(kFxFailure, "operation not supported"));
  EXPECT_EQ(*c().Extended("nope@example.com"), Want(kFxOpUnsupported, "operation unsupported"));
  FileStat st;
  st.uid = 0;
  st.gid = 0;
  EXPECT_EQ(*c().Setstat("/home/u/notes.txt", kAttrUidGid, st),
            Want(kFxFailure, "chown /home/u/notes.txt: not supported by windows"));
  std::string h = *c().Open("/home/u/notes.txt", kOpenRead);
  EXPECT_EQ(*c().Fsetstat(h, kAttrUidGid, st),
            Want(kFxFailure, "chown /home/u/notes.txt: not supported by windows"));
  EXPECT_EQ(StatusOf(c().Stat(std::string("/home/u/notes.txt\0x", 19)).error())->code,
            kFxBadMessage);
  EXPECT_EQ(*c().Close("9"), Want(kFxFailure, "bad file descriptor"));
  auto dir = c().Opendir("/home/u/notes.txt");
  EXPECT_EQ(StatusOf(dir.error()), Want(kFxNoSuchFile, "open /home/u/notes.txt: not a directory"));
}

TEST_F(PlainServerTest, FilesAreWrittenReadListedAndChanged) {
  Start({.work_dir = "/home/u"});
  EXPECT_EQ(*c().Realpath("x/../y"), "/home/u/y");
  EXPECT_EQ(*c().Realpath(""), "/home/u");
  EXPECT_EQ(*c().Realpath("/"), "/");

  FileStat perms;
  perms.mode = 04751;  // setuid is never applied
  std::string h = *c().Open("data", kOpenWrite | kOpenCreat | kOpenTrunc, perms, kAttrPermissions);
  EXPECT_EQ(*c().Write(h, 0, "hello world"), Want(kFxOk, ""));
  EXPECT_EQ(*c().Fsync(h), Want(kFxOk, ""));
  EXPECT_EQ(*c().Close(h), Want(kFxOk, ""));
  EXPECT_EQ(ReadFile(root_ + "/home/u/data"), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/home/u/data").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0751u & ~static_cast<unsigned>(mask));

  FileStat change;
  change.size = 5;
  change.mode = 02640;
  change.atime = 1000;
  change.mtime = 2000;
  EXPECT_EQ(*c().Setstat("data", kAttrSize | kAttrPermissions | kAttrAcModTime, change),
            Want(kFxOk, ""));
  ASSERT_EQ(::stat((root_ + "/home/u/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 2000);
  auto attrs = c().Stat("/home/u/data");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->flags, kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime);
  EXPECT_EQ(attrs->attrs.uid, ::getuid());
  EXPECT_EQ(attrs->attrs.mtime, 2000u);

  std::string r = *c().Open("data", kOpenRead);
  EXPECT_EQ(*c().Read(r, 1, 100), "ello");
  EXPECT_EQ(StatusOf(c().Read(r, 5, 100).error()), Want(kFxEOF, "EOF"));
  EXPECT_EQ(c().Fstat(r)->attrs.size, 5u);

  EXPECT_EQ(*c().Mkdir("sub"), Want(kFxOk, ""));
  EXPECT_EQ(*c().Rename("data", "sub/moved"), Want(kFxOk, ""));
  WriteFile(root_ + "/home/u/other", "other", 0644);
  EXPECT_EQ(*c().PosixRename("other", "sub/moved"), Want(kFxOk, ""));
  EXPECT_EQ(ReadFile(root_ + "/home/u/sub/moved"), "other");
  EXPECT_EQ(*c().Hardlink("sub/moved", "twin"), Want(kFxOk, ""));
  EXPECT_EQ(*c().Symlink("../anything", "ln"), Want(kFxOk, ""));
  EXPECT_EQ(*c().Readlink("ln"), "../anything");

  std::string d = *c().Opendir(".");
  std::map<std::string, NameEntry> seen;
  for (;;) {
    auto batch = c().Readdir(d);
    if (!batch) {
      EXPECT_EQ(StatusOf(batch.error()), Want(kFxEOF, "EOF"));
      break;
    }
    for (auto& e : *batch) seen[e.name] = e;
  }
  EXPECT_EQ(seen.size(), 4u);  // notes.txt, sub, twin, ln
  ASSERT_TRUE(seen.count("ln"));
  EXPECT_EQ(seen["ln"].attrs.mode & kModeType, kModeSymlink);
  EXPECT_TRUE(seen["sub"].long_name.starts_with("drwxr-xr-x    1 ")) << seen["sub"].long_name;
  EXPECT_TRUE(seen["twin"].long_name.ends_with(" twin"));

  EXPECT_EQ(*c().Remove("twin"), Want(kFxOk, ""));
  EXPECT_EQ(*c().Rmdir("sub"), Want(kFxFailure, "remove /home/u/sub: directory not empty"));
  EXPECT_EQ(*c().Remove("sub/moved"), Want(kFxOk, ""));
  EXPECT_EQ(*c().Rmdir("sub"), Want(kFxOk, ""));
  EXPECT_FALSE(Exists(root_ + "/home/u/sub"));
}

TEST_F(PlainServerTest, EverythingStaysInsideTheRoot) {
  Start();
  ASSERT_EQ(::symlink("/", (root_ + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (root_ + "/home/rel").c_str()), 0);
  const std::string secret_rel = "../outside/secret";
  const std::string secret_abs = outside_ + "/secret";

  for (const std::string& p : {std::string("/../outside/secret"), secret_rel, secret_abs,
                               std::string("/abs") + secret_abs, std::string("/home/rel/secret")}) {
    SCOPED_TRACE(p);
    auto st = c().Stat(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(StatusOf(st.error())->code, kFxNoSuchFile);
    auto open = c().Open(p, kOpenRead);
    ASSERT_FALSE(open);
    EXPECT_EQ(StatusOf(open.error())->code, kFxNoSuchFile);
    EXPECT_EQ(c().Remove(p)->code, kFxNoSuchFile);
  }
  // Absolute paths and ".." land inside the root: the root's own "/".
  EXPECT_EQ(c().Stat("/../../..")->attrs.mode & kModeType, kModeDir);
  auto h = c().Open("/abs/home/u/notes.txt", kOpenRead);
  ASSERT_TRUE(h);
  EXPECT_EQ(*c().Read(*h, 0, 6), "inside");

  // Changes made through ".." and links land inside too.
  EXPECT_EQ(*c().Mkdir("/../../escape"), Want(kFxOk, ""));
  EXPECT_TRUE(Exists(root_ + "/escape"));
  // A stored link that climbs far above the root ends at the root.
  EXPECT_EQ(*c().Symlink("../../../../..", "/home/up"), Want(kFxOk, ""));
  auto w = c().Open("/home/up/created", kOpenWrite | kOpenCreat);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*c().Write(*w, 0, "x"), Want(kFxOk, ""));
  EXPECT_TRUE(Exists(root_ + "/created"));
  EXPECT_EQ(*c().Rename("/home/u/notes.txt", "/abs/../../moved"), Want(kFxOk, ""));
  EXPECT_TRUE(Exists(root_ + "/moved"));
  EXPECT_EQ(c().Hardlink(secret_abs, "/stolen")->code, kFxNoSuchFile);
  EXPECT_EQ(c().Setstat("/home/rel/secret", kAttrPermissions, FileStat{})->code, kFxNoSuchFile);

  EXPECT_EQ(ReadFile(secret_abs), "outside secret");
  struct stat st {};
  ASSERT_EQ(::stat(secret_abs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(Exists(Path("escape")));
  EXPECT_FALSE(Exists(Path("created")));
  EXPECT_FALSE(Exists(Path("moved")));
}

TEST_F(PlainServerTest, SpecialFilesAreNeverOpenedForIO) {
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  Start();
  for (uint32_t flags :
       std::initializer_list<uint32_t>{kOpenRead, kOpenWrite, kOpenRead | kOpenWrite}) {
    auto h = c().Open("/fifo", flags);
    ASSERT_FALSE(h);
    EXPECT_EQ(StatusOf(h.error())->code, kFxPermissionDenied) << flags;
  }
  FileStat st;
  st.size = 0;
  EXPECT_EQ(*c().Setstat("/fifo", kAttrSize, st),
            Want(kFxBadMessage, "truncate /fifo: invalid argument"));
  EXPECT_EQ(c().Lstat("/fifo")->attrs.mode & kModeType, kModeFifo);
}

TEST_F(PlainServerTest, FilesLeftOpenAreReportedAndClosedAtTheEnd) {
  Start();
  std::string h = *c().Open("/home/u/notes.txt", kOpenRead);
  EXPECT_EQ(h, "1");
  EXPECT_EQ(*c().Opendir("/home"), "2");
  EXPECT_EQ(*c().Close("2"), Want(kFxOk, ""));
  EXPECT_EQ(Finish(), base::ErrEOF());
  EXPECT_EQ(debug(), "sftp server file with handle \"1\" left open: /home/u/notes.txt\n");
}

TEST(PlainServerOpenTest, ARootThatIsNoDirectoryFails) {
  auto conns = testing::MakeConnPair();
  auto s = PlainServer::Open(*conns.a, "/nonexistent-root-for-tolv-tests");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "open /nonexistent-root-for-tolv-tests: no such file or directory");
}

}  // namespace
}  // namespace tolv::sharing::sftp
