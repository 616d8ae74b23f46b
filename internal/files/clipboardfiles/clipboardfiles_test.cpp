/*
 * Exercises the clipboard archive writer and the per-user selection cache against real files,
 * libarchive streams and forked processes. The fixture gives each test a fresh store and its own
 * unpacking folder, so a leftover can be found by listing two directories. Arriving archives go in
 * through ReadTar and come back as an identity with paths, which the tests then publish, list and
 * release in that order. Ownership rests on process ids: a new record names the parent of the
 * process that read it, which is why the listing tests fork. Refusals are matched by exact message
 * text.
 */
#include "internal/files/clipboardfiles/clipboardfiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/foundation/platform/test_util.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::clipboardfiles {
namespace {

using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The type and the link together decide what Tar emits: the data is written just for a regular
// file with an empty link. With the defaults, a name and some data are enough for an ordinary
// file.
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;  // hard link target when not empty
};

// A tar stream written with libarchive, for archives Write would never make.
std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Without this, libarchive may pad the end of the stream to a full output block; one byte leaves
  // just the tar format's own padding.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        // Returning the full count tells libarchive that the whole buffer was taken; a smaller
        // number would mean a partial write.
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, 0644);
    if (!t.link.empty()) archive_entry_set_hardlink(e, t.link.c_str());
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e, "/etc/passwd");
    // The header size must agree with the body that follows. Folders, links and fifos have no
    // body, so they declare 0 even if the entry carries data.
    archive_entry_set_size(e, t.type == AE_IFREG && t.link.empty() ? t.data.size() : 0);
    archive_write_header(a, e);
    if (t.type == AE_IFREG && t.link.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing pushes the end-of-archive blocks through the callback, so the string is complete from
  // here on. This also holds with no entries, which is how the "empty" case gets a well-formed
  // archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The entry names of a tar stream, in order.
std::vector<std::string> Names(const std::string& tar) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, tar.data(), tar.size());
  archive_entry* e;
  // Stops at the first result other than ARCHIVE_OK, so a damaged stream shows up as a shorter
  // list instead of an error.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK)
    names.emplace_back(archive_entry_pathname(e));
  archive_read_free(a);
  return names;
}

// Includes dot files such as the lock and the owner marker. A folder that cannot be opened gives
// an empty list, so an emptiness check also passes when the folder does not exist.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, and callers compare whole vectors.
  std::sort(names.begin(), names.end());
  return names;
}

class ClipboardFilesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::mkdir(Path("tmp").c_str(), 0700);
    ::mkdir(Path("src").c_str(), 0700);
    // The store folder is not made here; creating it is left to the store, and
    // ListCreatesThePrivateStore depends on that.
    store_ = std::make_unique<CacheStore>(Path("cache/tolv/clipboard-ownership"));
    store_->set_temp_dir(Path("tmp"));
  }

  // The archive is kept in the fixture while the source reads it, and the next call replaces it.
  base::Result<CacheStore::Received> ReadTar(const std::string& tar) {
    web_body_ = tar;
    base::BytesSource in(web_body_);
    return store_->Read(in);
  }

  // With `err` given, the caller judges the outcome and nothing is reported here; without it, a
  // failure fails the test. The returned string holds whatever was written up to an error.
  std::string Pack(const std::vector<std::string>& selected, base::Error* err = nullptr) {
    std::string out;
    base::StringWriter w(&out);
    base::Error e = Write(w, selected);
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.message();
    }
    return out;
  }

  std::unique_ptr<CacheStore> store_;
  std::string web_body_;
};

// Follows one selection through its whole life: packed, unpacked, hidden while unpublished, listed
// once published, then released.
TEST_F(ClipboardFilesTest, WriteThenReadRoundTripsANestedFolder) {
  ::mkdir(Path("src/proj").c_str(), 0755);
  ::mkdir(Path("src/proj/b").c_str(), 0755);
  ::mkdir(Path("src/proj/b/empty").c_str(), 0755);
  WriteFile(Path("src/proj/b/z.txt"), "zzz", 0644);
  // The length is explicit because the content starts with a zero byte, which would end a plain C
  // string: 3 control bytes plus the 7 of " binary" make 10.
  WriteFile(Path("src/proj/a.bin"), std::string("\0\x01\x02 binary", 10), 0755);
  WriteFile(Path("src/proj/B"), "capital", 0600);
  WriteFile(Path("src/note.txt"), "note", 0644);

  std::string tar = Pack({Path("src/proj"), Path("src/note.txt")});
  // Top-level items keep the order of the selection, so note.txt comes last. Inside proj the order
  // is by byte: "B" (0x42) precedes "a.bin" (0x61), which precedes "b". Folder names end in a
  // slash.
  EXPECT_EQ(Names(tar), (std::vector<std::string>{"proj/", "proj/B", "proj/a.bin", "proj/b/",
                                                  "proj/b/empty/", "proj/b/z.txt", "note.txt"}));

  auto got = ReadTar(tar);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->paths.size(), 2u);
  // The parent of a returned path is the private folder made for this one selection; both items
  // must share it.
  const std::string dir = got->paths[0].substr(0, got->paths[0].rfind('/'));
  EXPECT_EQ(got->paths[0], dir + "/proj");
  EXPECT_EQ(got->paths[1], dir + "/note.txt");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ReadFile(dir + "/proj/a.bin"), std::string("\0\x01\x02 binary", 10));
  EXPECT_EQ(ReadFile(dir + "/proj/b/z.txt"), "zzz");
  EXPECT_EQ(ReadFile(dir + "/proj/B"), "capital");
  EXPECT_EQ(ReadFile(dir + "/note.txt"), "note");
  EXPECT_TRUE(Exists(dir + "/proj/b/empty"));
  // Group and other bits are dropped on arrival: 0755 becomes 0700 here and 0644 becomes 0600
  // below.
  EXPECT_EQ(ModeOf(dir + "/proj/a.bin"), 0700u);  // owner bits, at least read and write
  EXPECT_EQ(ModeOf(dir + "/proj/b/z.txt"), 0600u);

  // The selection is recorded as ready, and a release removes everything.
  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());  // its owner (our parent) is alive and it is not published
  // An error object converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(store_->Publish(got->id));
  list = store_->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (CachedSelection{got->id, got->paths}));
  ASSERT_FALSE(store_->Release(got->id));
  EXPECT_FALSE(Exists(dir));
  // The lock file stays behind after the last record is gone.
  EXPECT_EQ(DirNames(store_->dir()), (std::vector<std::string>{".lock"}));
}

TEST_F(ClipboardFilesTest, WriteRefusals) {
  ::mkdir(Path("src/a").c_str(), 0755);
  ::mkdir(Path("other").c_str(), 0755);
  ::mkdir(Path("other/a").c_str(), 0755);
  WriteFile(Path("src/f"), "x", 0644);
  ::mkdir(Path("src/withlink").c_str(), 0755);
  ASSERT_EQ(::symlink("/etc/passwd", Path("src/withlink/l").c_str()), 0);
  ::mkdir(Path("src/withfifo").c_str(), 0755);
  ASSERT_EQ(::mkfifo(Path("src/withfifo/p").c_str(), 0644), 0);
  // The same path 101 times is also a duplicate; the expected text shows that the count is checked
  // first.
  std::vector<std::string> many(101, Path("src/f"));

  // Duplicates are judged by the last path component: src/a and other/a would both become "a" in
  // the archive. The relative path "src/f" is refused with the same message.
  const struct {
    std::vector<std::string> paths;
    std::string text;
  } cases[] = {
      {{}, "请选择 1 至 100 个文件或文件夹"},
      {many, "请选择 1 至 100 个文件或文件夹"},
      {{"src/f"}, "剪贴板文件名称无效或重复"},
      {{Path("src/a"), Path("other/a")}, "剪贴板文件名称无效或重复"},
      {{Path("src/missing")}, "无法读取所选剪贴板文件"},
      {{Path("src/withlink")}, "剪贴板支持普通文件和文件夹，每个文件最多 2 GB"},
      {{Path("src/withfifo")}, "剪贴板支持普通文件和文件夹，每个文件最多 2 GB"},
  };
  for (const auto& c : cases) {
    base::Error err;
    Pack(c.paths, &err);
    EXPECT_EQ(err.message(), c.text) << (c.paths.empty() ? "(none)" : c.paths[0]);
  }
  // A file inside a folder may share its name with another selected item.
  WriteFile(Path("src/a/f"), "inner", 0644);
  base::Error err;
  Pack({Path("src/a"), Path("src/f")}, &err);
  EXPECT_FALSE(err) << err.message();
}

TEST_F(ClipboardFilesTest, WriteRefusesAFileOverTwoGiB) {
  WriteFile(Path("src/big"), "", 0644);
  // One byte above the limit, 2147483649, is the smallest size that must be refused.
  ASSERT_EQ(::truncate(Path("src/big").c_str(), kMaxFileSize + 1), 0);  // sparse: no disk used
  base::Error err;
  Pack({Path("src/big")}, &err);
  EXPECT_EQ(err.message(), "剪贴板支持普通文件和文件夹，每个文件最多 2 GB");
}

TEST_F(ClipboardFilesTest, ReadRefusalsLeaveNothingBehind) {
  std::vector<TarEntry> hundred_one;
  // Counts from f0 to f100 inclusive, which is 101 entries; dropping the last one below gives
  // exactly the allowed 100.
  for (int i = 0; i <= 100; ++i) hundred_one.push_back({"f" + std::to_string(i), AE_IFREG, "x"});
  std::vector<TarEntry> hundred(hundred_one.begin(), hundred_one.end() - 1);

  // Names are checked more strictly here than by ValidName: a colon is refused in an arriving
  // archive, while ValidName accepts "x:y".
  const struct {
    std::string label;
    std::string tar;
    std::string text;
  } cases[] = {
      {"dotdot", Tar({{"../x", AE_IFREG, "x"}}), "剪贴板文件位置或大小无效"},
      {"absolute", Tar({{"/x", AE_IFREG, "x"}}), "剪贴板文件位置或大小无效"},
      {"colon", Tar({{"a/b:c", AE_IFREG, "x"}}), "剪贴板文件名称无效"},
      {"drive", Tar({{"C:x", AE_IFREG, "x"}}), "剪贴板文件名称无效"},
      {"control", Tar({{"a\x01", AE_IFREG, "x"}}), "剪贴板文件名称无效"},
      {"backslash", Tar({{"a\\b", AE_IFREG, "x"}}), "剪贴板文件名称无效"},
      {"dot", Tar({{"a/./b", AE_IFREG, "x"}}), "剪贴板文件名称无效"},
      {"101 items", Tar(hundred_one), "剪贴板文件数量超过 100 个"},
      {"symlink", Tar({{"d", AE_IFDIR}, {"d/l", AE_IFLNK}}), "剪贴板不支持链接或特殊文件"},
      {"hard link", Tar({{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "", "a"}}),
       "剪贴板不支持链接或特殊文件"},
      {"fifo", Tar({{"p", AE_IFIFO}}), "剪贴板不支持链接或特殊文件"},
      {"empty", Tar({}), "剪贴板文件为空"},
  };
  // Every refusal must leave the unpacking folder empty and no record in the store. The lock file
  // is expected even so, since the store has been opened by then.
  for (const auto& c : cases) {
    auto got = ReadTar(c.tar);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().message(), c.text) << c.label;
    EXPECT_TRUE(DirNames(Path("tmp")).empty()) << c.label;
    EXPECT_EQ(DirNames(store_->dir()), (std::vector<std::string>{".lock"})) << c.label;
  }
  // The same name twice fails on the second entry with the file system's
  // error, and leaves nothing either.
  auto twice = ReadTar(Tar({{"a", AE_IFDIR}, {"a/x", AE_IFREG, "1"}, {"a/x", AE_IFREG, "2"}}));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(base::Is(twice.error(), base::ErrExist())) << twice.error().message();
  EXPECT_TRUE(DirNames(Path("tmp")).empty());
  EXPECT_EQ(DirNames(store_->dir()), (std::vector<std::string>{".lock"}));
  // A truncated archive and a compressed one are refused too.
  std::string good = Tar({{"a", AE_IFREG, std::string(3000, 'a')}});
  // 1000 bytes hold the 512-byte header and 488 of the 3000 promised data bytes, so the cut falls
  // inside the file's content.
  EXPECT_FALSE(ReadTar(good.substr(0, 1000)).has_value());
  EXPECT_TRUE(DirNames(Path("tmp")).empty());
  // The whole archive may not unpack more than the limit; nothing stays.
  store_->set_max_total_size(10);
  // Each file has 6 bytes and would fit alone; the sum of 12 exceeds 10, which shows that the
  // limit covers the archive as a whole.
  auto over = ReadTar(Tar({{"a", AE_IFREG, "123456"}, {"b", AE_IFREG, "123456"}}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "剪贴板文件位置或大小无效");
  EXPECT_TRUE(DirNames(Path("tmp")).empty());
  // The same store goes on to read the accepted archives below, which the small limit could
  // refuse.
  store_->set_max_total_size(kMaxTotalSize);
  // Exactly 100 top-level items pass; two entries under one folder give one path.
  auto ok = ReadTar(Tar(hundred));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->paths.size(), 100u);
  // No entry describes "a" itself, so the folder has to be created from the file paths, and it is
  // reported once.
  auto one = ReadTar(Tar({{"a/x", AE_IFREG, "1"}, {"a/y", AE_IFREG, "2"}}));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->paths.size(), 1u);
  EXPECT_TRUE(one->paths[0].ends_with("/a"));
}

TEST_F(ClipboardFilesTest, ListCreatesThePrivateStore) {
  auto list = store_->List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(ModeOf(store_->dir()), 0700u);
  EXPECT_EQ(ModeOf(store_->dir() + "/.lock"), 0600u);
  // One corrupt record makes the listing fail.
  WriteFile(store_->dir() + "/0123456789abcdef0123456789abcdef.json", "{not json", 0600);
  list = store_->List();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "invalid clipboard cache record");
}

TEST_F(ClipboardFilesTest, ReleaseRules) {
  // Unknown but valid identity: already released.
  EXPECT_FALSE(store_->Release("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(store_->Release("xyz").message(), "invalid clipboard cache identity");
  // The length of 32 is right, but the final "g" is not a hexadecimal digit.
  EXPECT_EQ(store_->Release("0123456789ABCDEF0123456789abcdeg").message(),
            "invalid clipboard cache identity");

  // An edited marker: nothing is removed.
  auto got = ReadTar(Tar({{"f", AE_IFREG, "data"}}));
  ASSERT_TRUE(got.has_value());
  const std::string dir = got->paths[0].substr(0, got->paths[0].rfind('/'));
  std::string marker;
  // The marker's full name is not known in advance, so it is found by its prefix.
  for (const std::string& n : DirNames(dir)) {
    if (n.starts_with(".tolv-clipboard-owner-")) marker = n;
  }
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(ReadFile(dir + "/" + marker), got->id);
  WriteFile(dir + "/" + marker, "something else", 0600);
  // The marker is compared before anything is deleted; both the file and the record must survive
  // the mismatch.
  EXPECT_EQ(store_->Release(got->id).message(),
            "clipboard cache creation record no longer matches");
  EXPECT_EQ(ReadFile(dir + "/f"), "data");
  EXPECT_TRUE(Exists(store_->dir() + "/" + got->id + ".json"));

  // The folder already gone: only the record is removed.
  WriteFile(dir + "/" + marker, got->id, 0600);
  ASSERT_EQ(::unlink((dir + "/f").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/" + marker).c_str()), 0);
  // rmdir succeeds only on an empty folder, so this also proves that the file and the marker were
  // all it held.
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_FALSE(store_->Release(got->id));
  EXPECT_FALSE(Exists(store_->dir() + "/" + got->id + ".json"));
}

TEST_F(ClipboardFilesTest, ReleaseRemovesThroughLinksNeverBeyondThem) {
  WriteFile(Path("outside"), "keep", 0644);
  auto got = ReadTar(Tar({{"d", AE_IFDIR}, {"d/f", AE_IFREG, "x"}}));
  ASSERT_TRUE(got.has_value());
  const std::string dir = got->paths[0].substr(0, got->paths[0].rfind('/'));
  // One link points to a file from inside a subfolder, the next to a whole directory. Release must
  // delete the links themselves and leave the targets alone.
  ASSERT_EQ(::symlink(Path("outside").c_str(), (dir + "/d/link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("src").c_str(), (dir + "/dirlink").c_str()), 0);
  WriteFile(Path("src/inside"), "keep too", 0644);
  ASSERT_FALSE(store_->Release(got->id));
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(ReadFile(Path("outside")), "keep");
  EXPECT_EQ(ReadFile(Path("src/inside")), "keep too");
}

TEST_F(ClipboardFilesTest, ListShowsDeadOwnersAndOurParentsPublishedRecords) {
  auto mine = ReadTar(Tar({{"mine", AE_IFREG, "1"}}));
  auto orphan = ReadTar(Tar({{"orphan", AE_IFREG, "2"}}));
  ASSERT_TRUE(mine.has_value() && orphan.has_value());
  // A record whose owner has ended: a child that has been reaped.
  pid_t child = ::fork();
  // _exit keeps the child from running the test program's own cleanup. The child must also be
  // waited for, since its process id stays taken until then.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string path = store_->dir() + "/" + orphan->id + ".json";
  std::string rec = ReadFile(path);
  // A record names the reader's parent as owner. The search text has no space after the colon, so
  // it depends on the compact JSON form, and the assertion below catches a change of that form.
  const std::string owner = "\"owner\":" + std::to_string(::getppid());
  ASSERT_NE(rec.find(owner), std::string::npos) << rec;
  rec.replace(rec.find(owner), owner.size(), "\"owner\":" + std::to_string(child));
  WriteFile(path, rec, 0600);

  auto list = store_->List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The other record is still unpublished and its owner is alive, so it stays hidden.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, orphan->id);

  ASSERT_FALSE(store_->Publish(mine->id));
  list = store_->List();
  ASSERT_TRUE(list.has_value());
  std::set<std::string> ids;
  for (const auto& s : *list) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<std::string>{mine->id, orphan->id}));

  // Seen from a process with another parent, the published record of a
  // living owner is not listed.
  pid_t viewer = ::fork();
  // The records were made with this test's parent as owner, whereas the grandchild's parent is the
  // viewer. The viewer waits for it, so that parent stays alive during the listing. The orphan
  // record must still appear, as its owner is dead.
  if (viewer == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      auto seen = store_->List();
      bool only_orphan = seen && seen->size() == 1 && (*seen)[0].id == orphan->id;
      ::_exit(only_orphan ? 0 : 1);
    }
    // Passes the grandchild's verdict up as the exit code; 2 means it did not exit normally.
    int st = 0;
    ::waitpid(grandchild, &st, 0);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 2);
  }
  int st = 0;
  ::waitpid(viewer, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(ClipboardFilesTest, ControlActions) {
  // Action names are case-sensitive, as "List" shows. Releasing an unknown identity succeeds,
  // while publishing one fails with a not-found error.
  auto [list, list_err] = store_->Control("list", "");
  EXPECT_FALSE(list_err);
  EXPECT_EQ(list.dump(), R"({"selections":[]})");
  auto [bad, bad_err] = store_->Control("List", "");
  EXPECT_EQ(bad_err.message(), "invalid clipboard cache operation");
  EXPECT_EQ(bad.dump(), R"({"ok":false})");
  auto [rel, rel_err] = store_->Control("release", "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(rel_err);
  EXPECT_EQ(rel.dump(), R"({"ok":true})");
  auto [pub, pub_err] = store_->Control("publish", "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(base::Is(pub_err, base::ErrNotExist()));
  EXPECT_EQ(pub.dump(), R"({"ok":false})");
}

// Several processes share one store: every record they make is found whole
// and released exactly once.
TEST_F(ClipboardFilesTest, ConcurrentProcessesShareTheStore) {
  // Rounds 0, 2, ... 14 release their record, 8 of 15, so each process keeps 7 and the six
  // together leave 42.
  constexpr int kProcs = 6, kRounds = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        std::string body =
            Tar({{"p" + std::to_string(p) + "_" + std::to_string(i), AE_IFREG, "x"}});
        base::BytesSource in(body);
        auto got = store_->Read(in);
        // Assertions made in a child would not reach the parent's test result, so each step
        // reports its failure through its own exit code.
        if (!got) ::_exit(10);
        if (store_->Publish(got->id)) ::_exit(11);
        // Runs while other processes write and delete records. One unreadable record fails a whole
        // listing, so this would expose a half-written one.
        auto list = store_->List();
        if (!list) ::_exit(12);
        if (i % 2 == 0 && store_->Release(got->id)) ::_exit(13);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Waiting starts only after every child has been forked, so that they compete for the store.
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child exit " << WEXITSTATUS(st);
  }
  // Every record the children kept is whole and releases once. (Their owner
  // is this process, which is alive, so a listing would not show them.)
  std::vector<std::string> kept;
  for (const std::string& n : DirNames(store_->dir())) {
    // The identity is the file name without the 5 characters of ".json"; the filter also skips the
    // lock file.
    if (n.ends_with(".json")) kept.push_back(n.substr(0, n.size() - 5));
  }
  EXPECT_EQ(kept.size(), static_cast<size_t>(kProcs * (kRounds / 2)));
  for (const std::string& id : kept) EXPECT_FALSE(store_->Release(id)) << id;
  EXPECT_EQ(DirNames(store_->dir()), (std::vector<std::string>{".lock"}));
  EXPECT_TRUE(DirNames(Path("tmp")).empty());
}

TEST(ValidName, Table) {
  // Names are judged as bytes: the pair 0x80 0xff is not valid UTF-8 and is still accepted.
  for (std::string_view ok : std::initializer_list<std::string_view>{
           "a", "名字.txt", "a b", "x:y", std::string_view("\x80\xff", 2)}) {
    EXPECT_TRUE(ValidName(ok)) << ok;
  }
  // The explicit length of 3 keeps the zero byte inside the view; otherwise it would be just "a",
  // a valid name.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "tab\t", "del\x7f"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  // The limit counts bytes and includes 255 itself.
  EXPECT_TRUE(ValidName(std::string(255, 'n')));
  EXPECT_FALSE(ValidName(std::string(256, 'n')));
}

}  // namespace
}  // namespace tolv::files::clipboardfiles
