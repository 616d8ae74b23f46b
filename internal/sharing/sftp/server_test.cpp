/*
 * Drives the request server from the client end of a connection and checks three views of the
 * result: the reply that comes back, the request the in-memory file system recorded, and the error
 * with which serving ended. A client call such as Open or Read waits for its reply, so what
 * fs.last(), Log() or opened() shows afterwards belongs to that call. Tests that need several
 * requests in flight use Send, SendBytes and Recv instead. Finish and Join hand back the result of
 * Serve, which depends on whether handles were still open, so a handle left open on purpose or by
 * a test's course changes the expected error.
 */
#include "internal/sharing/sftp/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/sharing/sftp/test_util.h"
#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp {
namespace {

using namespace std::chrono_literals;
using testing::AllSlots;
using testing::Frame;
using testing::MemFs;
using testing::ServedPair;
using testing::Want;

constexpr uint32_t kRead = kOpenRead;
// The create flag lets tests open paths that the file system does not hold yet, such as /new or
// /w.
constexpr uint32_t kWrite = kOpenWrite | kOpenCreat;

// INIT may be repeated on one connection: the reply is built from constants without a look at the
// version the client sent. The extension list is compared as a vector, so its order counts too.
TEST(RequestServerTest, EveryInitGetsVersion3AndTheFourExtensionsInOrder) {
  MemFs fs;
  ServedPair s(AllSlots(fs));
  const std::vector<ExtensionPair> want = {{"hardlink@openssh.com", "1"},
                                           {"posix-rename@openssh.com", "1"},
                                           {"statvfs@openssh.com", "2"},
                                           {"fsync@openssh.com", "1"}};
  for (uint32_t version : {3u, 6u, 0u}) {
    auto v = s.client.Init(version);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->version, 3u);
    EXPECT_EQ(v->extensions, want);
  }
  // No handle was opened, so the end of the stream stays a plain EOF instead of an unexpected one.
  EXPECT_EQ(s.Finish(), base::ErrEOF());
}

// Numbers are handed out by NextRequest, after the limit check but before the handler is asked to
// open anything. That order decides which attempts use up a number.
TEST(RequestServerTest, HandlesCountUpAreNeverReusedAndRespectTheLimit) {
  MemFs fs;
  fs.AddFile("/a", "A");
  // Files and directories share one limit, since both kinds of open go through OpenLike and land
  // in the same map. Here one of each fills it.
  ServedPair s(AllSlots(fs), {WithMaxHandles(2)});
  EXPECT_EQ(*s.client.Open("/a", kRead), "1");
  EXPECT_EQ(*s.client.Opendir("/"), "2");
  auto third = s.client.Open("/a", kRead);
  ASSERT_FALSE(third);
  EXPECT_EQ(StatusOf(third.error()), Want(kFxFailure, "too many open handles"));
  EXPECT_EQ(*s.client.Close("1"), Want(kFxOk, ""));
  // The refused open used no number; a failed open uses one.
  EXPECT_EQ(*s.client.Open("/a", kRead), "3");
  // Without this close, handles 2 and 3 would fill the limit and the next open would be refused
  // for that reason instead of reaching the missing file.
  EXPECT_EQ(*s.client.Close("3"), Want(kFxOk, ""));
  auto missing = s.client.Open("/missing", kRead);
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()),
            Want(kFxNoSuchFile, "open /missing: no such file or directory"));
  // Number 4 went to /missing: it was registered before the handler ran and removed again when no
  // handle reply came back.
  EXPECT_EQ(*s.client.Open("/a", kRead), "5");
}

// Covers three ways to miss: a number that was never issued, one already closed, and a live handle
// whose object lacks the needed operation. A second Close fails because the first erased the map
// entry.
TEST(RequestServerTest, UnknownOrClosedHandlesAreBadFileDescriptors) {
  MemFs fs;
  fs.AddFile("/a", "A");
  ServedPair s(AllSlots(fs));
  // EBADF has no status code of its own here; it travels as the general failure code with this
  // message.
  const StatusError bad = Want(kFxFailure, "bad file descriptor");
  std::string h = *s.client.Open("/a", kRead);
  EXPECT_EQ(*s.client.Close(h), Want(kFxOk, ""));
  EXPECT_EQ(*s.client.Close(h), bad);
  EXPECT_EQ(*s.client.Close("77"), bad);
  EXPECT_EQ(StatusOf(s.client.Read("77", 0, 10).error()), bad);
  EXPECT_EQ(*s.client.Write("77", 0, "x"), bad);
  EXPECT_EQ(StatusOf(s.client.Readdir("77").error()), bad);
  EXPECT_EQ(StatusOf(s.client.Fstat(h).error()), bad);
  EXPECT_EQ(*s.client.Fsync("77"), bad);
  // A handle of the wrong kind is as bad as none.
  std::string dir = *s.client.Opendir("/");
  EXPECT_EQ(StatusOf(s.client.Read(dir, 0, 10).error()), bad);
  std::string reader = *s.client.Open("/a", kRead);
  EXPECT_EQ(*s.client.Write(reader, 0, "x"), bad);
  EXPECT_EQ(StatusOf(s.client.Readdir(reader).error()), bad);
  // The refused write through the read handle must not have touched the data either.
  EXPECT_EQ(fs.Content("/a"), "A");
}

// The size option acts only from 32768 upwards. A smaller value leaves the current setting alone
// and does not reset it, so 65536 followed by 4096 stays at 65536, while 1024 on its own leaves
// the default.
TEST(RequestServerTest, ReadsAreCappedAtTheTransferLimit) {
  struct Case {
    std::vector<RequestServerOption> options;
    size_t want;
  };
  std::string big(200000, 'z');
  std::vector<Case> cases;
  cases.push_back({{}, 32768});
  cases.push_back({{WithMaxTxPacket(1024)}, 32768});
  cases.push_back({{WithMaxTxPacket(65536)}, 65536});
  cases.push_back({{WithMaxTxPacket(65536), WithMaxTxPacket(4096)}, 65536});
  for (auto& c : cases) {
    MemFs fs;
    fs.AddFile("/big", big);
    // The options are moved out of the case, which is why the loop takes it by non-const
    // reference; a case serves one run only.
    ServedPair s(AllSlots(fs), std::move(c.options));
    std::string h = *s.client.Open("/big", kRead);
    // Both the 100000 bytes asked for and the 200000 in the file exceed the largest limit in the
    // table, so the size that comes back is set by the limit alone.
    auto data = s.client.Read(h, 0, 100000);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->size(), c.want);
    EXPECT_EQ(s.server().config().max_tx_packet, c.want);
  }
}

// The file has ten bytes. Reading 100 from offset 6 gives the four that are left as data, and only
// a read starting at offset 10, with nothing to return, becomes an EOF status.
TEST(RequestServerTest, ReadsAnswerDataThenDataWithEndOfFileThenEOF) {
  MemFs fs;
  fs.AddFile("/f", "0123456789");
  ServedPair s(AllSlots(fs));
  std::string h = *s.client.Open("/f", kRead);
  EXPECT_EQ(*s.client.Read(h, 2, 3), "234");
  // The reader reports the end together with the last bytes: still data.
  EXPECT_EQ(*s.client.Read(h, 6, 100), "6789");
  auto end = s.client.Read(h, 10, 100);
  ASSERT_FALSE(end);
  EXPECT_EQ(StatusOf(end.error()), Want(kFxEOF, "EOF"));
  // A read of zero bytes inside the file is an empty data reply, not an end of file.
  EXPECT_EQ(*s.client.Read(h, 0, 0), "");
}

TEST(RequestServerTest, WritesReachTheFileAndWriteDataIsExact) {
  MemFs fs;
  ServedPair s(AllSlots(fs), {WithSequentialWrites()});
  std::string h = *s.client.Open("/new", kWrite);
  std::string blob;
  // Multiplying by 7, which is odd, runs through all 256 byte values, zero bytes included, so a
  // path that treats the data as text or stops at a zero byte would show up.
  for (int i = 0; i < 70000; ++i) blob.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(*s.client.Write(h, 0, blob), Want(kFxOk, ""));
  // A short write inside the existing data must replace bytes 3 and 4 only and keep the length at
  // 70000; the expected blob is patched the same way below.
  EXPECT_EQ(*s.client.Write(h, 3, "XY"), Want(kFxOk, ""));
  EXPECT_EQ(*s.client.Close(h), Want(kFxOk, ""));
  blob[3] = 'X';
  blob[4] = 'Y';
  EXPECT_EQ(fs.Content("/new"), blob);
  // A write-only handle cannot be read: it is a "Put" handle.
  std::string w = *s.client.Open("/new", kOpenWrite);
  EXPECT_EQ(StatusOf(s.client.Read(w, 0, 1).error()), Want(kFxFailure, "bad file descriptor"));
}

// A file system that can open files for reading and writing at once.
class OpenFs : public MemFs, public OpenFileWriter {
 public:
  // The object is built on the shared string kept in files_, so a write through the handle is seen
  // by later reads of it. A missing path gets an empty string first, whatever the open flags say.
  base::Result<std::shared_ptr<WriterAtReaderAt>> OpenFile(const Request& r) override {
    Note(r);
    std::lock_guard lock(mu_);
    auto& data = files_[r.filepath];
    if (!data) data = std::make_shared<std::string>();
    return std::make_shared<testing::MemFile>(data, std::make_shared<std::mutex>());
  }
};

// An open for both reading and writing becomes the method Open only if the writer also implements
// OpenFileWriter. Otherwise it falls back to Put: the open still succeeds, but reads on that
// handle fail.
TEST(RequestServerTest, ReadWriteOpensUseOpenFileWhenTheWriterOffersIt) {
  {
    OpenFs fs;
    ServedPair s(AllSlots(fs));
    std::string h = *s.client.Open("/rw", kOpenRead | kOpenWrite | kOpenCreat);
    EXPECT_EQ(fs.last().method, "Open");
    EXPECT_EQ(*s.client.Write(h, 0, "hello"), Want(kFxOk, ""));
    EXPECT_EQ(*s.client.Read(h, 1, 3), "ell");
  }
  {
    MemFs fs;
    ServedPair s(AllSlots(fs));
    std::string h = *s.client.Open("/rw", kOpenRead | kOpenWrite | kOpenCreat);
    EXPECT_EQ(fs.last().method, "Put");
    EXPECT_EQ(StatusOf(s.client.Read(h, 0, 3).error()), Want(kFxFailure, "bad file descriptor"));
  }
}

// Any one of write, append, create or truncate is enough for Put. The exclusive flag alone asks
// for neither reading nor writing and is refused like no flags at all.
TEST(RequestServerTest, OpenFlagsSelectTheMethod) {
  struct Case {
    uint32_t pflags;
    std::string method;  // empty: refused
  };
  const Case cases[] = {
      {kOpenRead, "Get"},
      {kOpenWrite, "Put"},
      {kOpenAppend, "Put"},
      {kOpenCreat, "Put"},
      {kOpenTrunc, "Put"},
      {kOpenExcl, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    MemFs fs;
    fs.AddFile("/f", "x");
    ServedPair s(AllSlots(fs));
    auto h = s.client.Open("/f", c.pflags);
    if (c.method.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(StatusOf(h.error()), Want(kFxFailure, "bad file flags"));
      // An empty log shows that the refusal came before any handler was called.
      EXPECT_TRUE(fs.Log().empty());
    } else {
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(fs.last().method, c.method) << c.pflags;
      // The handler sees the client's flags unchanged, so it can tell apart the four kinds of open
      // that all arrive as Put.
      EXPECT_EQ(fs.last().flags, c.pflags);
    }
  }
}

TEST(RequestServerTest, DirectoriesAreListedInBatchesOfAHundred) {
  MemFs fs;
  fs.AddDir("/d");
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // Zero padding makes the order of the names match the order of the numbers, which the checks
    // on the first and last name below rely on.
    std::snprintf(name, sizeof name, "/d/f%03d", i);
    fs.AddFile(name, std::string(static_cast<size_t>(i), 'x'));
  }
  ServedPair s(AllSlots(fs));
  std::string h = *s.client.Opendir("/d");
  std::vector<size_t> batches;
  std::vector<std::string> names;
  for (;;) {
    auto entries = s.client.Readdir(h);
    if (!entries) {
      EXPECT_EQ(StatusOf(entries.error()), Want(kFxEOF, "EOF"));
      break;
    }
    batches.push_back(entries->size());
    for (const NameEntry& e : *entries) names.push_back(e.name);
  }
  // The final batch of 50 is sent as ordinary entries; the end of the listing is a separate EOF
  // reply to the next READDIR.
  EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 50}));
  ASSERT_EQ(names.size(), 250u);
  EXPECT_EQ(names.front(), "f000");
  EXPECT_EQ(names.back(), "f249");
}

TEST(RequestServerTest, ListingEntriesCarryAttributesAndLongNames) {
  MemFs fs;
  fs.AddFile("/notes.txt", std::string(1234, 'n'));
  ServedPair s(AllSlots(fs));
  std::string h = *s.client.Opendir("/");
  auto entries = s.client.Readdir(h);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const NameEntry& e = (*entries)[0];
  EXPECT_EQ(e.name, "notes.txt");
  // Owner and group are not flagged as present, although the long name below still prints zeros in
  // their columns.
  EXPECT_EQ(e.flags, kAttrSize | kAttrPermissions | kAttrAcModTime);
  EXPECT_EQ(e.attrs.size, 1234u);
  EXPECT_EQ(e.attrs.mode, kModeRegular | 0644);
  EXPECT_EQ(e.attrs.mtime, 1700000000u);
  EXPECT_EQ(e.attrs.atime, 1700000000u);
  // Only the start, up to the size, and the name at the end are compared; the text between them is
  // left open.
  EXPECT_TRUE(e.long_name.starts_with("-rw-r--r--    1 0        0            1234 "))
      << e.long_name;
  EXPECT_TRUE(e.long_name.ends_with(" notes.txt")) << e.long_name;
}

TEST(RequestServerTest, StatLstatAndReadlinkWithoutCapabilitiesGoThroughFilelist) {
  MemFs fs;
  fs.AddFile("/d/f", "12345");
  ServedPair s(AllSlots(fs));
  // The path is cleaned before the handler sees it: the ".." takes away the first "d" and the "."
  // disappears, which leaves /d/f.
  auto st = s.client.Stat("/d/../d/./f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->flags, 13u);
  EXPECT_EQ(st->attrs.size, 5u);
  EXPECT_EQ(fs.last().method, "Stat");
  EXPECT_EQ(fs.last().filepath, "/d/f");

  ASSERT_TRUE(s.client.Lstat("/d/f"));
  EXPECT_EQ(fs.last().method, "Stat");  // no Lstat capability

  // /d/f is a plain file, yet the call succeeds: without the readlink capability the answer is the
  // listed entry's name.
  EXPECT_EQ(*s.client.Readlink("/d/f"), "f");
  EXPECT_EQ(fs.last().method, "Readlink");

  auto none = s.client.Stat("/nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(StatusOf(none.error()), Want(kFxNoSuchFile, "stat /nope: no such file or directory"));
  // The error text says stat, not lstat, because the request was turned into a Stat before it
  // reached the file system.
  auto none_l = s.client.Lstat("/nope");
  EXPECT_EQ(StatusOf(none_l.error()), Want(kFxNoSuchFile, "stat /nope: no such file or directory"));
  auto none_r = s.client.Readlink("/nope");
  EXPECT_EQ(StatusOf(none_r.error()),
            Want(kFxNoSuchFile, "readlink /nope: no such file or directory"));
}

// A file system with every optional capability of the lister and the
// command handler.
class CapableFs : public MemFs,
                  public LstatFileLister,
                  public ReadlinkFileLister,
                  public RealPathFileLister,
                  public PosixRenameFileCmder,
                  public StatVFSFileCmder {
 public:
  base::Result<std::shared_ptr<ListerAt>> Lstat(const Request& r) override {
    Note(r);
    // The symlink mode and the fixed name mark this answer as coming from Lstat and not from the
    // ordinary listing.
    return std::make_shared<FixedLister>(
        std::vector<FileInfo>{Info("link", 3, kModeSymlink | 0777)});
  }
  base::Result<std::string> Readlink(const std::string& path) override {
    if (path == "/broken") return base::Fail(base::PathErr("readlink", path, EINVAL));
    return "../target of " + path;
  }
  // The server hands over the path just as the client sent it, without cleaning or joining it to
  // the start directory, so the comparison with a relative "bad" can match.
  base::Result<std::string> RealPath(const std::string& path) override {
    if (path == "bad") return base::Fail(base::Errno(EACCES));
    return "/real/" + path;
  }
  base::Error PosixRename(const Request& r) override {
    Note(r);
    return {};
  }
  base::Result<StatVFS> Statvfs(const Request& r) override {
    Note(r);
    StatVFS s;
    s.id = 999;  // the server puts the request's id in
    s.frsize = 4096;
    s.blocks = 1000;
    s.bfree = 250;
    s.namemax = 255;
    return s;
  }
};

TEST(RequestServerTest, OptionalCapabilitiesAreUsedWhenPresent) {
  CapableFs fs;
  ServedPair s(AllSlots(fs));
  auto l = s.client.Lstat("/x");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->attrs.mode, kModeSymlink | 0777);
  EXPECT_EQ(fs.last().method, "Lstat");

  EXPECT_EQ(*s.client.Readlink("/a/b"), "../target of /a/b");
  // EINVAL from the handler maps to the bad message status and EACCES, further down, to permission
  // denied; the error text is passed on in both cases.
  EXPECT_EQ(StatusOf(s.client.Readlink("/broken").error()),
            Want(kFxBadMessage, "readlink /broken: invalid argument"));

  EXPECT_EQ(*s.client.Realpath("some/where"), "/real/some/where");
  EXPECT_EQ(StatusOf(s.client.Realpath("bad").error()),
            Want(kFxPermissionDenied, "permission denied"));

  // Both paths are resolved before the handler is called. With the start directory at "/",
  // "b/../c" becomes /c.
  EXPECT_EQ(*s.client.PosixRename("/a", "b/../c"), Want(kFxOk, ""));
  EXPECT_EQ(fs.last().method, "PosixRename");
  EXPECT_EQ(fs.last().filepath, "/a");
  EXPECT_EQ(fs.last().target, "/c");

  auto vfs = s.client.StatVFSOf("/");
  ASSERT_TRUE(vfs);
  EXPECT_NE(vfs->id, 999u);
  // Space is counted in fragments: 4096 bytes times 1000 blocks gives 4096000 in total, and times
  // the 250 free ones gives 1024000.
  EXPECT_EQ(vfs->TotalSpace(), 4096000u);
  EXPECT_EQ(vfs->FreeSpace(), 1024000u);
  EXPECT_EQ(vfs->namemax, 255u);
}

// A POSIX rename has an older method, Rename, to fall back to, while StatVFS and fsync have none
// and answer unsupported. For fsync the test is whether the open object itself implements Syncer,
// not the file system.
TEST(RequestServerTest, MissingCapabilitiesFallBackOrAreUnsupported) {
  MemFs fs;
  fs.AddFile("/a", "A");
  ServedPair s(AllSlots(fs));
  EXPECT_EQ(*s.client.PosixRename("/a", "/b"), Want(kFxOk, ""));
  EXPECT_EQ(fs.last().method, "Rename");
  EXPECT_EQ(fs.Content("/b"), "A");
  EXPECT_EQ(StatusOf(s.client.StatVFSOf("/").error()),
            Want(kFxOpUnsupported, "operation unsupported"));
  std::string h = *s.client.Open("/b", kRead);
  EXPECT_EQ(*s.client.Fsync(h), Want(kFxOpUnsupported, "operation unsupported"));
  // Serving goes on.
  EXPECT_EQ(*s.client.Read(h, 0, 1), "A");
}

class SyncFs : public MemFs {
 protected:
  // Replaces the file object the base class would create with one that counts Sync calls, and
  // keeps a second reference so that the test can read the count later.
  std::shared_ptr<testing::MemFile> MakeFile(std::shared_ptr<std::string> data) override {
    auto f = std::make_shared<testing::SyncedFile>(std::move(data), std::make_shared<std::mutex>());
    synced.push_back(f);
    return f;
  }

 public:
  std::vector<std::shared_ptr<testing::SyncedFile>> synced;
};

TEST(RequestServerTest, FsyncCallsSyncOfTheHandlesObject) {
  SyncFs fs;
  ServedPair s(AllSlots(fs));
  std::string h = *s.client.Open("/f", kWrite);
  EXPECT_EQ(*s.client.Fsync(h), Want(kFxOk, ""));
  EXPECT_EQ(*s.client.Fsync(h), Want(kFxOk, ""));
  // One object with two syncs shows that fsync finds the object stored under the handle and does
  // not open the file anew.
  ASSERT_EQ(fs.synced.size(), 1u);
  EXPECT_EQ(fs.synced[0]->syncs, 2);
}

// FSTAT and FSETSTAT carry only a handle. The server builds a new request for them from the path
// and the object stored at open time, so "f" opened under /dir is seen as /dir/f.
TEST(RequestServerTest, HandleRequestsCarryTheOpenObjectAndTheOpenPath) {
  MemFs fs;
  fs.AddFile("/dir/f", "abc");
  ServedPair s(AllSlots(fs), {WithStartDirectory("/dir")});
  std::string h = *s.client.Open("f", kRead);
  ASSERT_EQ(fs.opened().size(), 1u);
  auto st = s.client.Fstat(h);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->attrs.size, 3u);
  auto seen = fs.last();
  EXPECT_EQ(seen.method, "Stat");
  EXPECT_EQ(seen.filepath, "/dir/f");
  // This compares object identity, not content: the handler must receive the very object that the
  // open created.
  EXPECT_EQ(seen.handle_file, fs.opened()[0]);

  FileStat times;
  times.atime = 5;
  times.mtime = 6;
  EXPECT_EQ(*s.client.Fsetstat(h, kAttrAcModTime, times), Want(kFxOk, ""));
  seen = fs.last();
  EXPECT_EQ(seen.method, "Setstat");
  EXPECT_EQ(seen.flags, kAttrAcModTime);
  EXPECT_EQ(seen.handle_file, fs.opened()[0]);
  // The attributes reach the handler still in wire form, and the flags are needed to tell which
  // fields the bytes hold. The view points into seen, so seen must not be reassigned before
  // decoding is done.
  std::string_view attrs = seen.attrs;
  auto decoded = UnmarshalFileStat(seen.flags, attrs);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->atime, 5u);
  EXPECT_EQ(decoded->mtime, 6u);
}

TEST(RequestServerTest, PathRequestsReachFilecmdWithCleanedPaths) {
  MemFs fs;
  ServedPair s(AllSlots(fs), {WithStartDirectory("/home/u/")});
  FileStat st;
  st.mode = 0600;
  EXPECT_EQ(*s.client.Setstat("x", kAttrPermissions, st), Want(kFxOk, ""));
  EXPECT_EQ(*s.client.Mkdir("/a//b/", 0), Want(kFxOk, ""));
  EXPECT_EQ(*s.client.Rmdir("/a/b"), Want(kFxOk, ""));
  // A symlink's target is stored as the client wrote it, and only the link's own path is resolved
  // against the start directory. In the hard link below both paths are resolved.
  EXPECT_EQ(*s.client.Symlink("../x", "l"), Want(kFxOk, ""));
  EXPECT_EQ(*s.client.Hardlink("old", "/new"), Want(kFxOk, ""));
  // From /home/u two of the ".." elements reach the root and the remaining two are dropped there,
  // so the path ends as /etc/passwd.
  EXPECT_EQ(*s.client.Remove("../../../../etc/passwd"),
            Want(kFxNoSuchFile, "remove /etc/passwd: no such file or directory"));
  EXPECT_EQ(fs.Log(), (std::vector<std::string>{
                          "Setstat /home/u/x",
                          "Mkdir /a/b",
                          "Rmdir /a/b",
                          "Symlink ../x /home/u/l",
                          "Link /home/u/old /new",
                          "Remove /etc/passwd",
                      }));
}

TEST(RequestServerTest, RealpathWithoutAHandlerCleansAgainstTheStartDirectory) {
  MemFs fs;
  ServedPair s(AllSlots(fs));
  // A drive prefix does not count as rooted, so C:/y is joined to "/" and keeps its colon, whereas
  // a share prefix keeps both leading slashes. Backslashes separate elements just as slashes do.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {".", "/"},
      {"a/../../b", "/b"},
      {"\\x\\y", "/x/y"},
      {"C:/y", "/C:/y"},
      {"//srv/share/x", "//srv/share/x"},
      {"/a/./b//c/..", "/a/b"},
  };
  for (auto [in, want] : cases) {
    auto got = s.client.Realpath(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // The raw call exposes the whole reply: one entry whose long name repeats the path and whose
  // attributes are flagged as absent.
  auto reply = s.client.Call(RealpathPacket{s.client.NextId(), "x"});
  ASSERT_TRUE(reply);
  const auto& entries = std::get<NameReply>(*reply).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].long_name, "/x");
  EXPECT_EQ(entries[0].flags, 0u);
}

// The read loop lets this one decode error through, and the request is answered like any other.
// Extension names are matched with case, so the upper-case rename is unknown.
TEST(RequestServerTest, UnknownExtendedRequestsAreUnsupportedAndServingGoesOn) {
  MemFs fs;
  ServedPair s(AllSlots(fs));
  for (const char* name : {"POSIX-RENAME@openssh.com", "nothing@example.com", ""}) {
    EXPECT_EQ(*s.client.Extended(name, "whatever"), Want(kFxOpUnsupported, "operation unsupported"))
        << name;
  }
  EXPECT_TRUE(s.client.Init());
  EXPECT_EQ(s.Finish(), base::ErrEOF());
}

TEST(RequestServerTest, UndecodablePacketsEndTheConnection) {
  struct Case {
    std::string bytes;
    std::string error;
    // A packet that arrived but does not decode closes the stream at once;
    // a bad frame ends the read loop and leaves closing to the owner.
    bool decode_error;
  };
  // A rename body needs two paths. This one carries the request id, the extension name and a
  // single path, so decoding runs out of bytes.
  std::string one_path;
  wire::AppendU32(one_path, 1);
  wire::AppendString(one_path, "posix-rename@openssh.com");
  wire::AppendString(one_path, "x");
  // The two cases without a decode error fail on the length field alone: one announces 0 bytes,
  // the other 0x00040001, which is 262145. That string is given its size explicitly because it
  // contains zero bytes. The STAT body has three bytes, one short of a request id.
  const Case cases[] = {
      {Frame(99, std::string(4, '\1')), "unhandled packet type: unknown", true},
      {Frame(2, std::string(4, '\3')), "unhandled packet type: SSH_FXP_VERSION", true},
      {std::string(4, '\0'), "packet too short", false},
      {std::string("\0\x04\0\x01", 4), "packet too long", false},
      {Frame(kFxpStat, std::string(3, '\0')), "packet too short", true},
      {Frame(kFxpExtended, one_path), "packet too short", true},
  };
  std::string init;
  wire::AppendU32(init, kProtocolVersion);
  init = Frame(kFxpInit, init);
  const std::vector<std::pair<const char*, std::vector<RequestServerOption>>> modes = {
      {"default", {}},
      {"sequential writes", {WithSequentialWrites()}},
      {"sequential", {WithSequential()}},
  };
  // The INIT answered before the bad bytes are sent, or arriving with them
  // in one write: either way its reply reaches the client before the end.
  for (const auto& [mode, options] : modes) {
    for (bool together : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << mode << ": " << c.error << (together ? ", in one write" : ""));
        MemFs fs;
        ServedPair s(AllSlots(fs), options);
        if (together) {
          // base::Error tests true on failure, so ASSERT_FALSE means the bytes were sent. The INIT
          // may still be in work when the bad packet is read; Serve drains the dispatcher before
          // it closes the stream.
          ASSERT_FALSE(s.client.SendBytes(init + c.bytes));
          auto version = s.client.Recv();
          ASSERT_TRUE(version) << version.error().message();
          ASSERT_TRUE(std::holds_alternative<VersionReply>(*version));
          EXPECT_EQ(std::get<VersionReply>(*version).version, 3u);
        } else {
          ASSERT_TRUE(s.client.Init());
          ASSERT_FALSE(s.client.SendBytes(c.bytes));
        }
        base::Error err = s.Join();
        EXPECT_EQ(err.message(), c.error);
        // After a bad frame Serve returns with the stream still open, so without this Close the
        // Recv below would wait for data that does not come.
        if (!c.decode_error) s.server().Close();
        // Nothing more comes back on the stream: it ends.
        auto more = s.client.Recv();
        ASSERT_FALSE(more);
        EXPECT_EQ(more.error(), base::ErrEOF());
      }
    }
  }
}

TEST(RequestServerTest, AStreamEndingWithHandlesOpenIsAnUnexpectedEOF) {
  MemFs fs;
  fs.AddFile("/r", "r");
  ServedPair s(AllSlots(fs));
  ASSERT_TRUE(s.client.Open("/w", kWrite));
  ASSERT_TRUE(s.client.Open("/r", kRead));
  std::string closed = *s.client.Open("/r", kRead);
  ASSERT_EQ(*s.client.Close(closed), Want(kFxOk, ""));
  base::Error err = s.Finish();
  EXPECT_EQ(err, base::ErrUnexpectedEOF());
  EXPECT_EQ(err.message(), "unexpected EOF");
  // Files are listed in the order they were opened: /w, then the /r left open, then the /r closed
  // by the client.
  auto files = fs.opened();
  ASSERT_EQ(files.size(), 3u);
  for (size_t i : {0u, 1u}) {
    EXPECT_TRUE(files[i]->closed) << i;
    // Serve turns the EOF into an unexpected one before it informs the open files, so they receive
    // the same error that it returns. A close by the client skips that step.
    EXPECT_EQ(files[i]->transfer_error, base::ErrUnexpectedEOF()) << i;
  }
  // The one closed by the client was not told anything.
  EXPECT_TRUE(files[2]->closed);
  EXPECT_FALSE(files[2]->transfer_error);
}

// A file system whose handlers fault.
class FaultyFs : public MemFs {
 public:
  base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) override {
    if (r.filepath == "/boom") throw std::logic_error("lister fault");
    return MemFs::Filelist(r);
  }
};

// The open fails with the text "boom", which comes from MemFs itself, since FaultyFs overrides
// only the listing. Work catches both exceptions and puts their text into the reply.
TEST(RequestServerTest, AFaultInAHandlerAnswersThatRequestOnly) {
  FaultyFs fs;
  fs.AddFile("/ok", "fine");
  ServedPair s(AllSlots(fs));
  auto open = s.client.Open("/boom", kRead);
  ASSERT_FALSE(open);
  EXPECT_EQ(StatusOf(open.error()), Want(kFxFailure, "sftp server: internal error: boom"));
  auto st = s.client.Stat("/boom");
  EXPECT_EQ(StatusOf(st.error()), Want(kFxFailure, "sftp server: internal error: lister fault"));
  std::string h = *s.client.Open("/ok", kRead);
  EXPECT_EQ(*s.client.Read(h, 0, 10), "fine");
  EXPECT_EQ(s.Finish(), base::ErrUnexpectedEOF());
}

TEST(RequestServerTest, RepliesLeaveInRequestOrderWhenPipelined) {
  // Many reads in flight at once, in every dispatch mode (the in-memory file
  // answers at once, so the read loop answers reads itself and gathers their
  // replies where the mode allows); the replies come back in request order,
  // each with its own bytes.
  const std::vector<std::pair<const char*, std::vector<RequestServerOption>>> modes = {
      {"default", {WithMaxTxPacket(65536)}},
      {"sequential writes", {WithSequentialWrites(), WithMaxTxPacket(65536)}},
      {"sequential", {WithSequential(), WithMaxTxPacket(65536)}},
  };
  for (const auto& [name, options] : modes) {
    SCOPED_TRACE(name);
    MemFs fs;
    std::string big(4 << 20, '\0');
    // The pattern differs from block to block: the first block begins with value 0 and the second
    // with 2097 mod 256, which is 49. A reply holding a neighbour's bytes is therefore noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 / 4093);
    fs.AddFile("/big", big);
    ServedPair s(AllSlots(fs), options);
    std::string h = *s.client.Open("/big", kRead);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 64; ++i) {
      uint32_t id = s.client.NextId();
      ids.push_back(id);
      // 64 reads of 65536 bytes cover the 4 MiB file exactly. The raised limit in each mode
      // matters, because at the default of 32768 every reply would be cut to half its block.
      ASSERT_FALSE(s.client.Send(ReadPacket{id, h, i * 65536ull, 65536}));
    }
    for (uint32_t i = 0; i < 64; ++i) {
      auto r = s.client.Recv();
      ASSERT_TRUE(r);
      auto* d = std::get_if<DataReply>(&*r);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->id, ids[i]);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing 64 KiB of binary data.
      EXPECT_TRUE(d->data() == std::string_view(big).substr(i * 65536, 65536)) << i;
    }
  }
}

TEST(RequestServerTest, RepliesHeldForTheNextPacketLeaveBeforeTheServerWaitsForItsRest) {
  // A read arrives together with the start of the next request; the rest of
  // that request only follows once the first reply is in. A reply held back
  // to join the next must still go out when the server would have to wait.
  const std::vector<std::pair<const char*, std::vector<RequestServerOption>>> modes = {
      {"sequential writes", {WithSequentialWrites()}},
      {"sequential", {WithSequential()}},
  };
  for (const auto& [name, options] : modes) {
    SCOPED_TRACE(name);
    MemFs fs;
    fs.AddFile("/f", "0123456789");
    ServedPair s(AllSlots(fs), options);
    std::string h = *s.client.Open("/f", kRead);
    auto framed = [](const RequestPacket& p) {
      std::string b = MarshalRequest(p);
      // The marshalled request begins with four bytes for the length, which are filled in here;
      // the length does not count itself.
      wire::PutU32(b.data(), static_cast<uint32_t>(b.size() - 4));
      return b;
    };
    const uint32_t first = s.client.NextId(), second = s.client.NextId();
    std::string a = framed(ReadPacket{first, h, 0, 4});
    std::string b = framed(ReadPacket{second, h, 4, 4});
    // Ten bytes of the second request cover its length, type, id and one byte more, so the server
    // knows that a packet has begun but cannot finish it. With that input at hand the first reply
    // may be held, and the flush before waiting has to release it.
    ASSERT_FALSE(s.client.SendBytes(a + b.substr(0, 10)));
    // A reply that stays held makes the test fail after ten seconds instead of hanging it.
    ASSERT_FALSE(s.client_conn().SetReadDeadline(base::Clock::now() + 10s));
    auto r = s.client.Recv();
    ASSERT_TRUE(r) << r.error().message();
    auto* d = std::get_if<DataReply>(&*r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, first);
    EXPECT_EQ(d->data(), "0123");
    ASSERT_FALSE(s.client.SendBytes(b.substr(10)));
    r = s.client.Recv();
    ASSERT_TRUE(r) << r.error().message();
    d = std::get_if<DataReply>(&*r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, second);
    EXPECT_EQ(d->data(), "4567");
  }
}

TEST(RequestServerTest, CloseEndsServingFromAnotherThreadEvenWhenThePeerStoppedReading) {
  MemFs fs;
  fs.AddFile("/big", std::string(1 << 20, 'b'));
  ServedPair s(AllSlots(fs), {WithMaxTxPacket(65536)});
  std::string h = *s.client.Open("/big", kRead);
  // Far more reply bytes than the socket buffers hold, never read.
  for (uint32_t i = 0; i < 200; ++i) {
    // 200 replies of 65536 bytes come to about 13 MB.
    ASSERT_FALSE(s.client.Send(ReadPacket{s.client.NextId(), h, 0, 65536}));
  }
  auto served = std::async(std::launch::async, [&] { return s.Join(); });
  // Still running after 200 ms, as expected: the client has not ended the stream, so Serve has no
  // reason to return yet.
  EXPECT_EQ(served.wait_for(200ms), std::future_status::timeout);
  // The stuck write holds the send lock, so Close can work only because it goes straight to the
  // stream without taking that lock.
  s.server().Close();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready) << "Close left Serve blocked";
  base::Error err = served.get();
  EXPECT_TRUE(err);
  EXPECT_NE(err, base::ErrEOF());
  EXPECT_TRUE(fs.opened()[0]->closed);
}

TEST(RequestServerTest, CloseBeforeServeEndsServeAtOnce) {
  auto conns = testing::MakeConnPair();
  MemFs fs;
  // The server is built directly here because Close has to come before Serve starts. It is
  // declared after the connections and the file system, so it is destroyed before them.
  RequestServer server(*conns.a, AllSlots(fs));
  EXPECT_FALSE(server.Close());
  base::Error err = server.Serve();
  EXPECT_TRUE(err);
  // The "0 of 4" means that not one byte of the first length field was read. The cause that
  // follows it is left unchecked.
  EXPECT_TRUE(err.message().starts_with("error reading packet length: 0 of 4: ")) << err.message();
}

}  // namespace
}  // namespace tolv::sharing::sftp
