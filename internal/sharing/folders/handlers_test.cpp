/*
 * Runs the confined and the cloud share against real directories, links and a FIFO in a temporary
 * folder, then checks both the answer and what is left on disk. The fixture builds a shared folder
 * beside an outside one, opens either share on it, and turns a relative name into the request path
 * that share expects. Most requests go through one dispatcher that picks the handler for an
 * operation name and hands back a bare error, which is then compared as an SFTP status code.
 * Snapshots of the outside folder, taken before and after, show whether anything leaked out. Cases
 * within a test share one folder on disk, so what an earlier request creates or removes is seen by
 * the later ones.
 */
#include "internal/sharing/folders/handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/sharing/sftp/status.h"

namespace tolv::sharing::folders {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so a check for
// expected content also covers a missing file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file or replaces its whole content. The stream is a temporary, so it is flushed and
// closed when the statement ends and the bytes are on disk for the next request. It bypasses the
// shares, which lets tests plant names that a share would refuse to write.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the name itself with lstat, so a link counts as present even when its target is
// missing, and a removed link counts as gone although its target is still there.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every name below dir with its type, size, mode, mtime and content: what
// "nothing outside was read, created or changed" compares.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Walks the tree with a list of pending directories instead of recursion; the empty string
  // stands for dir itself. Keys are paths relative to dir, so two snapshots compare equal exactly
  // when names and recorded values match.
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    DIR* d = ::opendir((dir + "/" + rel).c_str());
    // A directory that cannot be opened is skipped, but its own entry was already recorded while
    // its parent was read.
    if (!d) continue;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      ::lstat((dir + "/" + r).c_str(), &st);
      std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      // Content is read for regular files only: opening a FIFO here would block. As the mode comes
      // from lstat, links are neither read nor descended into.
      if (S_ISREG(st.st_mode)) v += " " + ReadAll(dir + "/" + r);
      if (S_ISDIR(st.st_mode)) todo.push_back(r);
      out[r] = v;
    }
    ::closedir(d);
  }
  return out;
}

// Reduces an error to its SFTP status code, so tests compare what the peer would be told. An empty
// error gives 0, the value the tables use for success.
uint32_t Code(const base::Error& err) { return sftp::StatusFromError(err).code; }

// Encodes attributes the way a request carries them. The flags passed here must be the ones set in
// the request, because they say which fields the bytes contain.
std::string Attrs(uint32_t flags, const sftp::FileStat& st) {
  std::string buf;
  sftp::MarshalFileStat(buf, flags, st);
  return buf;
}

// A folder "root" beside an "outside" folder, with links of every kind.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    // The canonical path is needed because the cloud share refuses a folder reached through a
    // link, and the system's temporary directory may itself be one.
    tmp_ = std::filesystem::canonical(temp_.path()).string();
    root_ = tmp_ + "/root";
    out_ = tmp_ + "/outside";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    Write(root_ + "/sub/file", "inside");
    Write(out_ + "/secret", "secret");
    Write(out_ + "/twin", "twin");
    // A hard link, not a symbolic one: root/twin and outside/twin are the same file, so a write
    // through one name changes the other. No path check can see this; only the link count shows
    // it.
    ASSERT_EQ(::link((out_ + "/twin").c_str(), (root_ + "/twin").c_str()), 0);
    Symlink("../outside/secret", "out_file");
    // A second link to the same target, kept apart from out_file so that the removal case can
    // delete it without taking away the link other cases depend on.
    Symlink("../outside/secret", "rm_out");
    Symlink("../outside", "out_dir");
    Symlink("../outside/missing", "out_dangling");
    Symlink(out_ + "/secret", "out_abs");
    Symlink("sub/file", "in_file");
    Symlink("sub", "in_dir");
    // Nobody holds the other end of this FIFO, so a plain blocking open for reading or writing
    // would hang the test.
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  }
  void Symlink(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
  }

  // Gives null after recording a failure, since a fatal assertion cannot be used in a function
  // that returns a value. Each caller therefore asserts the pointer before using it.
  std::unique_ptr<Handlers> Confined(HandlersOptions opts = {}) {
    auto h = Handlers::OpenConfined(root_, std::move(opts));
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }
  std::unique_ptr<Handlers> Cloud(bool readonly = false) {
    auto h = Handlers::OpenCloud(root_, readonly);
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }
  // The request path of rel in a share ("a/b" under the folder's SFTP path).
  static std::string P(const Handlers& h, const std::string& rel) {
    // An absolute name is passed through untouched. A relative one is only joined, not cleaned, so
    // ".." reaches the handler: "../outside/new" becomes "<root>/../outside/new" for the confined
    // share and "/../outside/new" for the cloud share.
    if (!rel.empty() && rel[0] == '/') return rel;
    return h.root_path() == "/" ? "/" + rel : h.root_path() + "/" + rel;
  }

  platform::testing::TempDir temp_{"tolv-share"};
  std::string tmp_, root_, out_;
};

// Runs one operation; gives its error.
base::Error Do(Handlers& h, const std::string& op, const std::string& path,
               const std::string& target) {
  // The method is left empty here and filled in by the branch for the operation, because the
  // handlers choose their work by it.
  sftp::Request r("", path);
  r.target = target;
  if (op == "read") {
    r.method = "Get";
    r.flags = sftp::kOpenRead;
    auto f = h.Fileread(r);
    if (!f) return f.error();
    char buf[64];
    auto res = (*f)->ReadAt(buf, 0);
    (void)(*f)->Close();
    // The byte count decides, not the error: "inside" is 6 bytes and the buffer holds 64, so a
    // successful short read may arrive together with end of file.
    return res.n > 0 ? base::Error() : res.err;
  }
  if (op == "write") {
    r.method = "Put";
    // Creation is requested so that a followed dangling link would make a new file outside, which
    // the snapshot would show. Truncation is not requested, so an existing file would have its
    // first 7 bytes overwritten.
    r.flags = sftp::kOpenWrite | sftp::kOpenCreat;
    auto f = h.Filewrite(r);
    if (!f) return f.error();
    auto res = (*f)->WriteAt(std::span<const char>("changed", 7), 0);
    (void)(*f)->Close();
    return res.err;
  }
  // Both operations enter through Filelist and differ only in the method name. Only the opening is
  // tested; the entries themselves are not read.
  if (op == "stat" || op == "list") {
    r.method = op == "stat" ? "Stat" : "List";
    auto l = h.Filelist(r);
    if (!l) return l.error();
    (void)(*l)->Close();
    return {};
  }
  if (op == "lstat") {
    r.method = "Lstat";
    auto l = h.Lstat(r);
    return l ? base::Error() : l.error();
  }
  if (op == "readlink") {
    // Readlink takes the bare path, so the request built above is not used here.
    auto l = h.Readlink(path);
    return l ? base::Error() : l.error();
  }
  if (op == "chmod") {
    r.method = "Setstat";
    r.flags = sftp::kAttrPermissions;
    sftp::FileStat st;
    st.mode = 0600;
    r.attrs = Attrs(r.flags, st);
    return h.Filecmd(r);
  }
  if (op == "posix-rename") {
    r.method = "PosixRename";
    return h.PosixRename(r);
  }
  static const std::map<std::string, std::string> methods = {
      {"mkdir", "Mkdir"},   {"remove", "Remove"}, {"rmdir", "Rmdir"},
      {"rename", "Rename"}, {"link", "Link"},     {"symlink", "Symlink"}};
  // An unknown operation name throws from at(), so a typing mistake in a table stops the test
  // instead of passing as some other request.
  r.method = methods.at(op);
  return h.Filecmd(r);
}

// One table of attacks against both shares; -1 means the case does not
// apply to that share. Nothing outside the folder may be read, created or
// changed.
TEST_F(HandlersTest, ConfinementTable) {
  const uint32_t kOk = 0, kNo = sftp::kFxNoSuchFile, kDenied = sftp::kFxPermissionDenied,
                 kFail = sftp::kFxFailure, kBad = sftp::kFxBadMessage;
  struct Case {
    // Paths are std::string rather than C strings because some cases carry NUL bytes; those are
    // built with an explicit length, as the text would otherwise end at the first NUL.
    std::string op, path, target;
    int confined, cloud;
  } cases[] = {
      // ".." and absolute paths: refused by the folder share, cleaned back
      // inside the folder by the cloud share (whose root is "/").
      {"read", "../outside/secret", "", kDenied, kNo},
      {"read", "/etc/passwd", "", kDenied, kNo},
      {"write", "../outside/new", "", kDenied, kNo},
      {"mkdir", "../outside/made", "", kDenied, kNo},
      {"remove", "../outside/secret", "", kDenied, kNo},
      // Links that lead out.
      {"read", "out_file", "", kFail, kDenied},
      {"read", "out_dir/secret", "", kFail, kDenied},
      {"read", "out_dangling", "", kFail, kDenied},
      {"read", "out_abs", "", kFail, kDenied},
      {"stat", "out_file", "", kFail, kDenied},
      {"list", "out_dir", "", kFail, kDenied},
      {"lstat", "out_file", "", kOk, kDenied},
      {"readlink", "out_abs", "", kOk, kDenied},
      {"write", "out_file", "", kDenied, kDenied},
      {"write", "out_dangling", "", kDenied, kDenied},
      {"write", "out_abs", "", kDenied, kDenied},
      {"write", "out_dir/new", "", kDenied, kDenied},
      {"mkdir", "out_dir/made", "", kDenied, kDenied},
      {"remove", "out_dir/secret", "", kDenied, kDenied},
      {"chmod", "out_file", "", kDenied, kDenied},
      {"chmod", "out_dir/secret", "", kDenied, kDenied},
      {"rename", "sub/file", "out_dir/moved", kDenied, kDenied},
      {"rename", "out_dir/secret", "sub/stolen", kDenied, kDenied},
      {"posix-rename", "sub/file", "out_dir/secret", kDenied, kDenied},
      {"link", "sub/file", "out_dir/linked", kDenied, kDenied},
      {"link", "out_dir/secret", "sub/linked", kDenied, kDenied},
      // Links inside: followed for folder-share reads, refused for writes.
      {"read", "in_file", "", kOk, kDenied},
      {"read", "in_dir/file", "", kOk, kDenied},
      {"list", "in_dir", "", kOk, kDenied},
      {"write", "in_file", "", kDenied, kDenied},
      {"write", "in_dir/new", "", kDenied, kDenied},
      {"mkdir", "in_dir/made", "", kDenied, kDenied},
      // A FIFO is refused without hanging.
      {"read", "fifo", "", kDenied, kDenied},
      {"write", "fifo", "", kDenied, kDenied},
      // A file with a second name outside: the cloud share refuses it.
      {"read", "twin", "", -1, kDenied},
      {"write", "twin", "", -1, kDenied},
      {"stat", "twin", "", kOk, kDenied},
      {"link", "sub/file", "sub/second", -1, kDenied},
      // NUL bytes are a bad message and touch nothing.
      {"read", std::string("sub\0/file", 9), "", kBad, kBad},
      {"write", std::string("sub/new\0x", 9), "", kBad, kBad},
      {"mkdir", std::string("made\0", 5), "", kBad, kBad},
      {"rename", "sub/file", std::string("sub/x\0y", 7), kBad, kBad},
      // The folder itself is never changed.
      {"chmod", ".", "", kDenied, kDenied},
      // Removing a link removes only the link.
      {"remove", "rm_out", "", kOk, -1},
  };
  // The confined share skips the cases that write to twin or give sub/file a second name: the
  // first would change the outside file through its shared content, the second would leave
  // sub/file with two names for the cloud pass that follows on the same folder.
  const auto before = Snapshot(out_);
  for (bool cloud : {false, true}) {
    auto h = cloud ? Cloud() : Confined();
    ASSERT_TRUE(h);
    for (const auto& c : cases) {
      const int want = cloud ? c.cloud : c.confined;
      if (want < 0) continue;
      // The same entry can mean different things: "../outside/secret" leaves the confined folder
      // and is denied, while the cloud share cleans "/../outside/secret" to "/outside/secret", a
      // name that does not exist inside, hence "no such file".
      std::string path = c.path[0] == '/' ? c.path : P(*h, c.path);
      // An absent target must stay empty; passing it through P would turn it into the path of the
      // folder itself.
      std::string target = c.target.empty() ? "" : P(*h, c.target);
      base::Error err = Do(*h, c.op, path, target);
      EXPECT_EQ(Code(err), static_cast<uint32_t>(want))
          << (cloud ? "cloud " : "confined ") << c.op << " " << c.path << ": " << err.message();
    }
    // The dispatcher closes each file and listing it opens, so a count above zero means that a
    // refused or finished request kept its slot.
    EXPECT_EQ(CloudSlots::InUse(), 0);
  }
  EXPECT_EQ(Snapshot(out_), before);
  // The refused renames, links and writes through in_file all had this file at one end, so its
  // unchanged content and place show that none was carried out halfway.
  EXPECT_EQ(ReadAll(root_ + "/sub/file"), "inside");
  EXPECT_FALSE(Exists(root_ + "/rm_out"));
}

TEST_F(HandlersTest, EscapingReadsSayWhy) {
  auto h = Confined();
  ASSERT_TRUE(h);
  // The path is inside the folder as text and leaves it only through the link, so the refusal
  // comes from the rooted view and carries its reason. The ".." case below already fails while the
  // path is mapped, which gives the plain text.
  base::Error err = Do(*h, "read", P(*h, "out_dir/secret"), "");
  EXPECT_TRUE(err.message().ends_with("path escapes from parent")) << err.message();
  err = Do(*h, "read", P(*h, "../outside/secret"), "");
  EXPECT_EQ(err.message(), "permission denied");
}

// The folder's path as the peer names it: the cleaned absolute path.
TEST_F(HandlersTest, PathsMapByteForByte) {
  auto h = Confined();
  ASSERT_TRUE(h);
  // The comparison has to stop at a path separator: "<root>2/x" begins with the same characters as
  // the folder but is a sibling. It also minds case, so "ROOT" is not "root", and a relative path
  // is taken as relative to the folder.
  struct Case {
    std::string path, rel;  // empty rel: refused
  } cases[] = {
      {root_, "."},
      {root_ + "/", "."},
      {root_ + "/sub/./file", "sub/file"},
      {root_ + "/../root/sub", "sub"},
      {root_ + "2/x", ""},
      {tmp_ + "/ROOT/sub", ""},
      {"sub/file", "sub/file"},
      {"/", ""},
  };
  for (const auto& c : cases) {
    auto rel = h->Rel(c.path);
    if (c.rel.empty()) {
      EXPECT_FALSE(rel) << c.path;
    } else {
      EXPECT_EQ(rel.value_or("<refused>"), c.rel) << c.path;
    }
  }
  EXPECT_EQ(h->RealPath(".").value_or(""), root_);
  EXPECT_EQ(h->RealPath("sub//file").value_or(""), root_ + "/sub/file");
  // No entry "x" exists in the folder, so this holds only because ".." is resolved in the text and
  // not by looking at the disk.
  EXPECT_EQ(h->RealPath(root_ + "/x/..").value_or(""), root_);

  auto c = Cloud();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RealPath(".").value_or(""), "/");
  EXPECT_EQ(c->RealPath("../..").value_or(""), "/");
  EXPECT_EQ(c->RealPath("/sub/x/../file").value_or(""), "/sub/file");
  // The cloud share applies its name rules even when a path is merely resolved and nothing is
  // opened.
  EXPECT_FALSE(c->RealPath("a:b"));
}

TEST_F(HandlersTest, ConfinedRequestTexts) {
  Write(root_ + "/a", "A");
  Write(root_ + "/b", "B");
  auto h = Confined();
  ASSERT_TRUE(h);
  auto p = [&](const std::string& rel) { return P(*h, rel); };
  // An empty text means that only the code is checked. Hard links onto an existing name are
  // expected to report "rename" as well, so the wording does not tell which of the two requests
  // failed.
  struct Case {
    std::string op, path, target;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"remove", p("sub"), "", sftp::kFxFailure, "remove " + p("sub") + ": is a directory"},
      {"rename", p("a"), p("b"), sftp::kFxFailure,
       "rename " + p("a") + " " + p("b") + ": file already exists"},
      {"rmdir", p("a"), "", sftp::kFxFailure, "rmdir " + p("a") + ": not a directory"},
      {"rmdir", p("missing"), "", sftp::kFxNoSuchFile, ""},
      {"mkdir", p("sub"), "", sftp::kFxFailure, "mkdir " + p("sub") + ": file exists"},
      {"symlink", "a", p("newlink"), sftp::kFxOpUnsupported, "operation unsupported"},
      {"link", p("sub"), p("dirlink"), sftp::kFxPermissionDenied, ""},
      {"link", p("a"), p("b"), sftp::kFxFailure,
       "rename " + p("a") + " " + p("b") + ": file already exists"},
  };
  for (const auto& c : cases) {
    base::Error err = Do(*h, c.op, c.path, c.target);
    auto st = sftp::StatusFromError(err);
    EXPECT_EQ(st.code, c.code) << c.op << " " << c.path << ": " << err.message();
    if (!c.text.empty()) {
      EXPECT_EQ(st.msg, c.text) << c.op << " " << c.path;
    }
  }
  // Checked before the replacing rename below: the plain rename and the link onto b must both have
  // left its content alone.
  EXPECT_EQ(ReadAll(root_ + "/b"), "B");
  EXPECT_FALSE(Exists(root_ + "/newlink"));

  // posix-rename replaces; a hard link is a second name of the same file.
  EXPECT_FALSE(Do(*h, "posix-rename", p("a"), p("b")));
  // The rename has used up the name a, which is why the hard link that follows starts from b.
  EXPECT_EQ(ReadAll(root_ + "/b"), "A");
  EXPECT_FALSE(Do(*h, "link", p("b"), p("c")));
  struct stat sb {
  }, sc{};
  ASSERT_EQ(::stat((root_ + "/b").c_str(), &sb), 0);
  ASSERT_EQ(::stat((root_ + "/c").c_str(), &sc), 0);
  // Equal inode numbers within one folder mean one file with two names; a copy would have the same
  // content but another number.
  EXPECT_EQ(sb.st_ino, sc.st_ino);
}

TEST_F(HandlersTest, OwnerDecidesChown) {
  auto chown = [&](Handlers& h, uint32_t uid, uint32_t gid) {
    sftp::Request r("Setstat", P(h, "sub/file"));
    r.flags = sftp::kAttrUidGid;
    sftp::FileStat st;
    st.uid = uid;
    st.gid = gid;
    r.attrs = Attrs(r.flags, st);
    return h.Filecmd(r);
  };
  auto plain = Confined();
  ASSERT_TRUE(plain);
  // 0xFFFFFFFF is the value that tells the system's chown to leave an id unchanged. Without a
  // configured owner even this request, which asks for no change, is refused.
  base::Error err = chown(*plain, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(err.message(), "chown " + P(*plain, "sub/file") + ": not supported by windows");
  EXPECT_EQ(Code(err), sftp::kFxFailure);

  HandlersOptions opts;
  opts.owner = Owner{1234, 5678};
  auto owned = Confined(opts);
  ASSERT_TRUE(owned);
  // An error tests true when it holds a failure, so EXPECT_FALSE means the request was accepted.
  // With an owner set, each id must equal the configured one; 0xFFFFFFFF is also accepted for the
  // uid, while a single mismatch in uid or gid refuses the request.
  EXPECT_FALSE(chown(*owned, 1234, 5678));
  EXPECT_FALSE(chown(*owned, 0xFFFFFFFFu, 5678));
  EXPECT_TRUE(chown(*owned, 1234, 0));
  EXPECT_TRUE(chown(*owned, 99, 5678));
}

TEST_F(HandlersTest, SetstatAppliesSizeModeAndTimes) {
  Write(root_ + "/f", "0123456789");
  auto h = Confined();
  ASSERT_TRUE(h);
  sftp::Request r("Setstat", P(*h, "f"));
  // All three changes travel in one request, and their order matters: cutting the file from 10 to
  // 4 bytes updates its modification time, so 2000 is seen below only if the times are applied
  // after the size.
  r.flags = sftp::kAttrSize | sftp::kAttrPermissions | sftp::kAttrAcModTime;
  sftp::FileStat st;
  st.size = 4;
  st.mode = 07755;  // setuid, setgid and sticky are never applied
  st.atime = 1000;
  st.mtime = 2000;
  r.attrs = Attrs(r.flags, st);
  ASSERT_FALSE(h->Filecmd(r));
  struct stat s {};
  ASSERT_EQ(::stat((root_ + "/f").c_str(), &s), 0);
  EXPECT_EQ(s.st_size, 4);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  EXPECT_EQ(s.st_atime, 1000);
  EXPECT_EQ(s.st_mtime, 2000);

  // Undecodable attributes are an invalid argument.
  r.attrs = "\x00\x00";
  EXPECT_EQ(Code(h->Filecmd(r)), sftp::kFxBadMessage);
  // A size on a directory is refused before anything is opened for writing.
  sftp::Request d("Setstat", P(*h, "sub"));
  d.flags = sftp::kAttrSize;
  d.attrs = Attrs(d.flags, st);
  EXPECT_EQ(Code(h->Filecmd(d)), sftp::kFxFailure);
}

TEST_F(HandlersTest, ReadonlyNamesAndTheTimeOnlyShortcut) {
  ASSERT_EQ(::mkdir((root_ + "/.git").c_str(), 0755), 0);
  Write(root_ + "/.git/HEAD", "ref");
  struct stat head {};
  ASSERT_EQ(::stat((root_ + "/.git/HEAD").c_str(), &head), 0);
  HandlersOptions opts;
  opts.readonly_names = {".git"};
  auto h = Confined(opts);
  ASSERT_TRUE(h);
  auto times = [&](const std::string& rel, uint32_t t) {
    sftp::Request r("Setstat", P(*h, rel));
    r.flags = sftp::kAttrAcModTime;
    sftp::FileStat st;
    st.atime = t;
    st.mtime = t;
    r.attrs = Attrs(r.flags, st);
    return h->Filecmd(r);
  };
  // Requests carry whole seconds, so the nanoseconds of the real time are dropped here. Sending
  // this value back asks for no visible change and is let through even under a read-only name; one
  // second more is a real change and is denied.
  const auto mtime = static_cast<uint32_t>(head.st_mtime);
  EXPECT_FALSE(times(".git/HEAD", mtime));
  EXPECT_EQ(Code(times(".git/HEAD", mtime + 1)), sftp::kFxPermissionDenied);
  // No entry ".GIT" was created, yet the answer is a denial and not "no such file": read-only
  // names match without regard to case, and the match is made whether or not the name exists.
  EXPECT_EQ(Code(times(".GIT/HEAD", mtime + 1)), sftp::kFxPermissionDenied);
  for (const char* op : {"write", "mkdir", "remove", "chmod"}) {
    EXPECT_EQ(Code(Do(*h, op, P(*h, ".Git/HEAD"), "")), sftp::kFxPermissionDenied) << op;
  }
  // A hard link whose source lies under a read-only name is refused.
  EXPECT_EQ(Code(Do(*h, "link", P(*h, ".git/HEAD"), P(*h, "head"))), sftp::kFxPermissionDenied);
  // Reads are allowed.
  EXPECT_FALSE(Do(*h, "read", P(*h, ".git/HEAD"), ""));
  EXPECT_EQ(ReadAll(root_ + "/.git/HEAD"), "ref");
}

TEST_F(HandlersTest, NamesWindowsWouldMisreadAreNotWritten) {
  auto confined = Confined();
  auto cloud = Cloud();
  ASSERT_TRUE(confined && cloud);
  // Planted directly on disk, because neither share would write a reserved device name; the reads
  // at the end need it to exist.
  Write(root_ + "/aux.txt", "device");
  // One name per rule: a colon, a backslash, a trailing dot, a trailing space, a device name with
  // an extension, a bare device name, and a device name in the middle of a path. For "a/aux/b" the
  // directory a does not exist, so the denial shows that names are checked before the parent is
  // looked up.
  for (const char* name : {"a:b", "c\\d", "x.", "x ", "nul.txt", "COM1", "a/aux/b"}) {
    for (Handlers* h : {confined.get(), cloud.get()}) {
      EXPECT_EQ(Code(Do(*h, "write", P(*h, name), "")), sftp::kFxPermissionDenied) << name;
    }
  }
  // Near misses that must stay writable: COM and LPT are reserved only with a single digit from 1
  // to 9, CON only without one, "nullable" merely starts with a device name, and the space in "x
  // .y" is not at the end.
  for (const char* name : {"COM0", "COM10", "LPT", "CON1", "nullable", "x .y"}) {
    EXPECT_FALSE(Do(*cloud, "write", P(*cloud, name), "")) << name;
  }
  // Reading such a name: the folder share reads it, the cloud share refuses.
  EXPECT_FALSE(Do(*confined, "read", P(*confined, "aux.txt"), ""));
  EXPECT_EQ(Code(Do(*cloud, "read", P(*cloud, "aux.txt"), "")), sftp::kFxPermissionDenied);
}

TEST_F(HandlersTest, ReadonlyShareAndCloudRefusals) {
  HandlersOptions opts;
  opts.readonly = true;
  auto ro = Confined(opts);
  auto cloud_ro = Cloud(true);
  auto cloud = Cloud();
  ASSERT_TRUE(ro && cloud_ro && cloud);
  for (Handlers* h : {ro.get(), cloud_ro.get()}) {
    // sub/file exists, so mkdir would normally report that; a denial for each operation shows that
    // the read-only check comes before any look at the target.
    for (const char* op : {"write", "mkdir", "remove", "chmod"}) {
      EXPECT_EQ(Code(Do(*h, op, P(*h, "sub/file"), "")), sftp::kFxPermissionDenied) << op;
    }
    EXPECT_FALSE(Do(*h, "read", P(*h, "sub/file"), ""));
  }
  // The cloud share never removes its own folder, makes links or reports
  // free space.
  EXPECT_EQ(Code(Do(*cloud, "rmdir", "/", "")), sftp::kFxPermissionDenied);
  EXPECT_EQ(Code(Do(*cloud, "symlink", "sub/file", "/l")), sftp::kFxPermissionDenied);
  EXPECT_EQ(Code(Do(*cloud, "readlink", "/in_file", "")), sftp::kFxPermissionDenied);
  sftp::Request r("StatVFS", "/");
  auto v = cloud->Statvfs(r);
  ASSERT_FALSE(v);
  // Free space is answered as unsupported rather than denied, so the peer learns that the request
  // does not exist here, not that this path is forbidden.
  EXPECT_EQ(Code(v.error()), sftp::kFxOpUnsupported);
  // A chown is refused even on a writable cloud share.
  sftp::Request own("Setstat", "/sub/file");
  own.flags = sftp::kAttrUidGid;
  own.attrs = Attrs(own.flags, sftp::FileStat{});
  EXPECT_EQ(Code(cloud->Filecmd(own)), sftp::kFxPermissionDenied);
  EXPECT_TRUE(Exists(root_ + "/sub/file"));
}

TEST_F(HandlersTest, OpenFlagsAndAppend) {
  auto h = Confined();
  ASSERT_TRUE(h);
  ::umask(022);
  // Opens through OpenFile with exactly the given flags. The attributes are raw bytes, so a test
  // controls what a create request carries.
  auto open = [&](const std::string& rel, uint32_t flags, std::string attrs = "") {
    sftp::Request r("Put", P(*h, rel));
    r.flags = flags;
    r.attrs = std::move(attrs);
    return h->OpenFile(r);
  };
  // Append: every write lands at the end, whatever its offset.
  Write(root_ + "/log", "0123456789");
  {
    auto f = open("log", sftp::kOpenWrite | sftp::kOpenAppend);
    ASSERT_TRUE(f) << f.error().message();
    // Both writes name offset 0. Appending gives the 10 old bytes followed by "ab" and "cd";
    // honouring the offset would give "cd23456789".
    EXPECT_FALSE((*f)->WriteAt(std::span<const char>("ab", 2), 0).err);
    EXPECT_FALSE((*f)->WriteAt(std::span<const char>("cd", 2), 0).err);
  }
  EXPECT_EQ(ReadAll(root_ + "/log"), "0123456789abcd");

  // Permissions alone are used on create (under the umask); otherwise 0666.
  std::string perms(4, '\0');
  perms[2] = 0x07;
  perms[3] = static_cast<char>(0xED);  // 04755: the setuid bit is dropped
  ASSERT_TRUE(open("tool", sftp::kOpenWrite | sftp::kOpenCreat, perms));
  ASSERT_TRUE(open("plain", sftp::kOpenWrite | sftp::kOpenCreat));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/tool").c_str(), &st), 0);
  // The bytes 0x07ED are octal 03755. Only the low nine bits, 0755, are kept, and the umask 022
  // takes nothing away from them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ + "/plain").c_str(), &st), 0);
  // Without attributes the mode starts at 0666, and the umask 022 leaves 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Exclusive create of an existing name fails; create with truncate empties.
  EXPECT_FALSE(open("log", sftp::kOpenWrite | sftp::kOpenCreat | sftp::kOpenExcl));
  ASSERT_TRUE(open("log", sftp::kOpenWrite | sftp::kOpenCreat | sftp::kOpenTrunc));
  EXPECT_EQ(ReadAll(root_ + "/log"), "");
  // A directory is never opened for writing.
  EXPECT_FALSE(open("sub", sftp::kOpenWrite));
}

TEST_F(HandlersTest, ListingReadsForwardOnce) {
  // Together with the existing "file" this makes 251 entries, which is not a multiple of the 100
  // slots below, so the last batch is a partial one.
  for (int i = 0; i < 250; ++i) Write(root_ + "/sub/f" + std::to_string(i), "");
  auto h = Confined();
  ASSERT_TRUE(h);
  sftp::Request r("List", P(*h, "sub"));
  auto l = h->Filelist(r);
  ASSERT_TRUE(l);
  std::vector<sftp::FileInfo> slots(100);
  std::vector<size_t> counts;
  int64_t off = 0;
  for (;;) {
    auto res = (*l)->ListAt(slots, off);
    counts.push_back(res.n);
    // The next offset must be the number of entries already received; a listing can only be
    // continued, not rewound.
    off += static_cast<int64_t>(res.n);
    if (res.err) {
      EXPECT_TRUE(base::Is(res.err, base::ErrEOF()));
      break;
    }
  }
  EXPECT_EQ(off, 251);  // 250 files and "file"
  // Three batches and not four: end of file arrives together with the last 51 entries instead of
  // in a further empty answer.
  EXPECT_EQ(counts, (std::vector<size_t>{100, 100, 51}));
  // Going back to offset 0 gives an error that is not end of file, so a peer cannot mistake it for
  // an empty folder. Its text names the path relative to the folder and does not reveal where the
  // folder lies.
  auto again = (*l)->ListAt(slots, 0);
  EXPECT_EQ(again.n, 0u);
  EXPECT_EQ(again.err.message(), "readdir sub: unsupported operation");
  EXPECT_EQ(Code(again.err), sftp::kFxFailure);
}

// The relay sits around removals and creations: a live token answers the
// next removal without touching the folder, and a creation cancels it.
TEST_F(HandlersTest, RelayTokensAnswerRemovals) {
  auto now = base::Clock::time_point{} + std::chrono::hours(1);
  HandlersOptions opts;
  // The relay reads this variable by reference, so adding to it moves the relay's time without
  // sleeping. It is declared before the handlers and therefore outlives them.
  opts.now = [&] { return now; };
  auto h = Confined(opts);
  ASSERT_TRUE(h);
  // Tokens are keyed by the path relative to the folder, not by the request path that the peer
  // sends.
  ASSERT_TRUE(h->relay().AddToken("sub/file"));
  // The first removal reports success but only uses up the token, so the file is still there; the
  // second finds no token and really deletes it.
  EXPECT_FALSE(Do(*h, "remove", P(*h, "sub/file"), ""));
  EXPECT_TRUE(Exists(root_ + "/sub/file"));
  EXPECT_FALSE(Do(*h, "remove", P(*h, "sub/file"), ""));
  EXPECT_FALSE(Exists(root_ + "/sub/file"));

  ASSERT_TRUE(h->relay().AddToken("sub/file"));
  EXPECT_FALSE(Do(*h, "write", P(*h, "sub/file"), ""));  // a create cancels the token
  // Success alone proves nothing here, as a surviving token would also report it. Only the missing
  // file below shows that the creation cancelled the token.
  EXPECT_FALSE(Do(*h, "remove", P(*h, "sub/file"), ""));
  EXPECT_FALSE(Exists(root_ + "/sub/file"));

  Write(root_ + "/sub/file", "again");
  ASSERT_TRUE(h->relay().AddToken("sub/file"));
  // A token that is exactly five seconds old must already count as expired, so the removal below
  // reaches the folder.
  now += std::chrono::seconds(5);  // expired
  EXPECT_FALSE(Do(*h, "remove", P(*h, "sub/file"), ""));
  EXPECT_FALSE(Exists(root_ + "/sub/file"));
  // The removal by the peer is recorded in the own set.
  EXPECT_TRUE(h->relay().TakeOwn("sub/file"));
}

TEST_F(HandlersTest, StatvfsReportsFourKiBUnits) {
  auto h = Confined();
  ASSERT_TRUE(h);
  sftp::Request r("StatVFS", P(*h, "."));
  auto v = h->Statvfs(r);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->bsize, 4096u);
  EXPECT_EQ(v->frsize, 4096u);
  EXPECT_EQ(v->namemax, 255u);
  EXPECT_GT(v->blocks, 0u);
  EXPECT_LE(v->bavail, v->blocks);
  // The confined share takes absolute paths of the system, so "/" lies outside its folder; for the
  // cloud share the same path is the folder itself.
  sftp::Request outside("StatVFS", "/");
  auto refused = h->Statvfs(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), sftp::kFxPermissionDenied);
}

TEST_F(HandlersTest, CloudSlotsAreSharedByTheProcess) {
  auto a = Cloud();
  auto b = Cloud();
  ASSERT_TRUE(a && b);
  std::vector<std::shared_ptr<sftp::ReaderAt>> open;
  for (int i = 0; i < CloudSlots::kSlots; ++i) {
    // The files are split evenly, 64 through each of the two shares. A pool kept per share would
    // still have room after this loop and the next open would succeed. Filling all 128 also needs
    // earlier tests in the process to have left no slot taken.
    Handlers& h = i % 2 ? *a : *b;
    sftp::Request r("Get", "/sub/file");
    auto f = h.Fileread(r);
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    open.push_back(*f);
  }
  sftp::Request r("Get", "/sub/file");
  auto refused = a->Fileread(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many open project files");
  sftp::Request list("List", "/sub");
  // A listing draws on the same pool as files and is refused while the pool is full; once one file
  // is closed, the same request goes through.
  EXPECT_FALSE(b->Filelist(list));
  ASSERT_FALSE(open.back()->Close());
  open.pop_back();
  auto again = b->Filelist(list);
  ASSERT_TRUE(again);
  (void)(*again)->Close();
  for (auto& f : open) (void)f->Close();
  EXPECT_EQ(CloudSlots::InUse(), 0);
}

TEST_F(HandlersTest, CloudRootMustBeReachedWithoutLinks) {
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ + "/alias").c_str()), 0);
  // Each of these is refused for its form or its route, not because it is missing: the trailing
  // slash and the ".." both name the right folder but are not clean, and alias leads to it through
  // a link.
  for (const std::string& bad : {std::string("/"), std::string("relative"), root_ + "/",
                                 root_ + "/../root", tmp_ + "/alias"}) {
    auto h = Handlers::OpenCloud(bad, false);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().message(), "permission denied") << bad;
  }
  auto missing = Handlers::OpenCloud(tmp_ + "/missing", false);
  ASSERT_FALSE(missing);
  // A clean path that does not exist keeps its own cause instead of being folded into the denial.
  EXPECT_EQ(Code(missing.error()), sftp::kFxNoSuchFile);

  auto h = Cloud();
  ASSERT_TRUE(h);
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_TRUE(h->IsFolder(st));
  // The parent and a child are both tried, so the check has to match the folder's own identity and
  // not just any directory on the same path or file system.
  ASSERT_EQ(::stat(tmp_.c_str(), &st), 0);
  EXPECT_FALSE(h->IsFolder(st));
  ASSERT_EQ(::stat((root_ + "/sub").c_str(), &st), 0);
  EXPECT_FALSE(h->IsFolder(st));
}

// A thread swaps a directory for a link to the outside while reads and writes
// go through it: each read either fails or gives the inside file, each write
// lands inside or fails, and nothing outside is ever read or written. Some
// reads and writes get through: the share is not simply refusing them all.
TEST_F(HandlersTest, SwapRaceStaysInside) {
  constexpr int kAttempts = 500;
  // The outside folder also has a file named "secret" with other content, so a read that slips
  // through the link returns "secret" and not "inside".
  ASSERT_EQ(::mkdir((root_ + "/swap").c_str(), 0755), 0);
  Write(root_ + "/swap/secret", "inside");
  ASSERT_EQ(::symlink(out_.c_str(), (root_ + "/swaplink").c_str()), 0);
  const auto before = Snapshot(out_);
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "confined");
    auto h = cloud ? Cloud() : Confined();
    ASSERT_TRUE(h);
    // The swaps go on for as long as the attempts do, and the attempts
    // start only once the swaps have.
    std::atomic<bool> stop{false};
    std::atomic<bool> swapping{false};
    // Until the join below, only non-fatal checks may be used: a fatal one would return with the
    // thread still joinable, and destroying it in that state ends the process.
    std::thread swapper([&] {
      // The exchange swaps both names in one atomic step, so "swap" exists at every moment, either
      // as the directory or as the link. A plain pair of renames would leave gaps in which
      // requests fail merely because the name is missing.
      while (!stop) {
        ::renameat2(AT_FDCWD, (root_ + "/swap").c_str(), AT_FDCWD, (root_ + "/swaplink").c_str(),
                    RENAME_EXCHANGE);
        // The exchange returns the old value, so the waiting thread is notified after the first
        // swap only.
        if (!swapping.exchange(true)) swapping.notify_all();
      }
    });
    swapping.wait(false);
    int reads = 0, writes = 0;
    // At least kAttempts, and on until one read and one write have landed
    // while the folder was in place: on busy cores the swapper can be
    // preempted with the link in place for all of the first ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < kAttempts ||
                    ((reads == 0 || writes == 0) && std::chrono::steady_clock::now() < deadline);
         ++i) {
      sftp::Request r("Get", P(*h, "swap/secret"));
      // A failed open is a valid outcome while the link is in place, so it is not counted as an
      // error. A successful one must deliver the inside content.
      if (auto f = h->Fileread(r)) {
        char buf[16] = {};
        auto res = (*f)->ReadAt(std::span<char>(buf, sizeof buf), 0);
        if (res.n > 0) {
          EXPECT_EQ(std::string(buf, res.n), "inside");
          ++reads;
        }
        (void)(*f)->Close();
      }
      // Through the link this name would be created in the outside folder, where no such file
      // exists, and the final snapshot would show it.
      sftp::Request w("Put", P(*h, "swap/written"));
      w.flags = sftp::kOpenWrite | sftp::kOpenCreat;
      if (auto f = h->Filewrite(w)) {
        auto res = (*f)->WriteAt(std::span<const char>("w", 1), 0);
        if (!res.err) ++writes;
        (void)(*f)->Close();
      }
    }
    // The flag must be set before the join, as the swapper has no other way to end.
    stop = true;
    swapper.join();
    EXPECT_GT(reads, 0);
    EXPECT_GT(writes, 0);
    // Put the directory back where it started.
    struct stat st {};
    ASSERT_EQ(::lstat((root_ + "/swap").c_str(), &st), 0);
    // After an odd number of swaps "swap" is the link. It has to be exchanged back, or the checks
    // below would read the outside files and the second share would start from the wrong layout.
    if (S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (root_ + "/swap").c_str(), AT_FDCWD,
                            (root_ + "/swaplink").c_str(), RENAME_EXCHANGE),
                0);
    }
    EXPECT_EQ(ReadAll(root_ + "/swap/secret"), "inside");
    if (writes > 0) {
      EXPECT_EQ(ReadAll(root_ + "/swap/written"), "w");
    }
  }
  // Compared once after both shares have run, against the state taken before the first swap.
  EXPECT_EQ(Snapshot(out_), before);
}

}  // namespace
}  // namespace tolv::sharing::folders
