// The folder shares against the real OpenSSH programs: sftp batches through
// `sftp -D` and through sshd's Subsystem line, a bind mount in a private
// mount namespace, and sshfs mounts in both shapes (a socketpair, and the
// guest's shape through ssh).
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/sharing/sftp/wire.h"
#include "internal/sharing/folders/share.h"
#include "internal/foundation/web/fd_conn.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/support/paths.h"

// Real clients do the work and the tests then compare the folder on disk, not just what the client
// reported. In the batch tests PrepareBatch writes the files and the script, RunCmd runs sftp, and
// CheckResult judges the outcome; another test feeds hand-made packets straight to the share. The
// sshfs tests serve from a thread of the test process instead, so they must wait for the mount,
// unmount, and let the client end before joining that thread. Where root rights, FUSE or a mount
// namespace are lacking, the affected tests skip.
extern char** environ;

namespace tolv {
namespace {

using namespace std::chrono_literals;

const std::string kShare = TOLV_SFTP_SHARE_PATH;

// A file that cannot be opened gives an empty string, not an error, so Sha256 of a missing file is
// the hash of no bytes.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a program started
// next sees all the bytes.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using platform::testing::Exists;

std::string Sha256(const std::string& path) {
  std::string data = ReadAll(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0xa3 becomes "a3", and the 32 bytes give 64
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// Everything below dir: type, size, mtime and content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // The listing goes under the empty key and the checksums under "sums". A command that fails
  // leaves its key out, which also makes the map differ from a full one.
  std::map<std::string, std::string> out;
  auto r = proc::Run(base::Context::Background(),
                     proc::Command{.name = "find", .args = {dir, "-printf", "%P %y %s %T@ %l\\n"}});
  if (r) out[""] = r->out;
  // The folder is passed as $1 and not pasted into the script, so the shell does not parse its
  // characters; the word "sh" before it fills $0.
  auto sums = proc::Run(
      base::Context::Background(),
      proc::Command{
          .name = "sh",
          .args = {"-c", "cd \"$1\" && find . -type f -exec sha256sum {} + | sort", "sh", dir}});
  if (sums) out["sums"] = sums->out;
  return out;
}

// code stays -1 when the program did not start or ended without an exit status; RunCmd then adds
// the reason to err.
struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs the command with input (if any) on its standard input; both outputs
// are kept whole, also when it fails.
RunResult RunCmd(const std::string& name, std::vector<std::string> args,
                 std::chrono::seconds timeout = 120s,
                 std::optional<std::string> input = std::nullopt) {
  RunResult out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  proc::Command cmd{.name = name, .args = std::move(args)};
  cmd.env = {"TZ=UTC", "LC_ALL=C"};
  if (input) cmd.in = proc::Input::Data(std::move(*input));
  // Both sinks append to the local result by reference, which is sound because Wait returns before
  // the result does.
  cmd.out = proc::Sink::To([&out](std::string_view d) { out.out.append(d); });
  cmd.err = proc::Sink::To([&out](std::string_view d) { out.err.append(d); });
  auto child = proc::Start(ctx, std::move(cmd));
  base::Error err = child ? (*child)->Wait() : child.error();
  // The context bounds the child's whole run, so it is cancelled only after Wait.
  cancel();
  if (!err) {
    out.code = 0;
  } else if (auto* e = base::As<proc::ExitError>(err)) {
    out.code = e->exit_code();
  } else {
    out.err += err.message();
  }
  return out;
}

class ShareE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    // Links in the temporary path are resolved because IsMounted compares plain text with the
    // kernel's list, which shows resolved paths.
    tmp_ = std::filesystem::canonical(temp_.path()).string();
    dir_ = tmp_ + "/share";
    local_ = tmp_ + "/local";
    out_ = tmp_ + "/outside";
    for (const auto& d : {dir_, local_, out_}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    Write(out_ + "/secret", "secret");
  }
  void TearDown() override { (void)temp_.Remove(); }

  platform::testing::TempDir temp_{"tolv-share-e2e"};
  std::string tmp_, dir_, local_, out_;
};

// ---- sftp batches ----------------------------------------------------------

struct BatchCase {
  std::string share;  // "confined" or "cloud"
};

// Both shares get nearly the same script. The commands a share must refuse carry a leading "-",
// which lets sftp go on after the failure; all the others end the batch with a non-zero status if
// they fail.
class SftpBatchTest : public ShareE2eTest {
 protected:
  // Writes the batch and the local files it uses; gives the batch's path.
  std::string PrepareBatch(const std::string& share) {
    // 64 MiB of random data takes many requests, and a lost, repeated or swapped block changes the
    // hash.
    big_ = RandomBytes(64 << 20);
    Write(local_ + "/big", big_);
    Write(local_ + "/small", "small\n");
    Write(local_ + "/small2", "second\n");
    // A partial upload to resume, and a partial download to resume.
    Write(dir_ + "/part", big_.substr(0, 5 << 20));
    Write(local_ + "/partial", big_.substr(0, 1 << 20));
    std::string b;
    b += "ls -l\n";
    b += "put " + local_ + "/big big\n";
    b += "get big " + local_ + "/big.back\n";
    b += "mkdir d\n";
    b += "rmdir d\n";
    b += "put " + local_ + "/small a\n";
    b += "put " + local_ + "/small2 b\n";
    // The target b already exists. A plain version 3 rename does not replace a file, so this
    // relies on the posix-rename extension, and b must end up with the text of a.
    b += "rename a b\n";
    b += "chmod 640 b\n";
    // The -f flag makes the client ask for an fsync after the upload, which exercises that
    // extension.
    b += "put -f " + local_ + "/big bigsync\n";
    b += "reput " + local_ + "/big part\n";
    b += "reget big " + local_ + "/partial\n";
    b += "mkdir gone\n";
    b += "put " + local_ + "/small gone/x\n";
    b += "rm gone/x\n";
    b += "rmdir gone\n";
    // The confined share must make the hard link and answer df, so these two carry no "-"; only
    // the symbolic link may fail. The cloud share must refuse all three.
    if (share == "confined") {
      b += "ln b hard\n";
      b += "-ln -s b soft\n";
      b += "df\n";
    } else {
      b += "-ln b hard\n";
      b += "-ln -s b soft\n";
      b += "-df\n";
    }
    // A last listing shows that the session still answers after the refusals.
    b += "ls -l\n";
    std::string path = tmp_ + "/batch";
    Write(path, b);
    return path;
  }

  void CheckResult(const std::string& share, const RunResult& r) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string want = Sha256(local_ + "/big");
    EXPECT_EQ(Sha256(dir_ + "/big"), want);
    EXPECT_EQ(Sha256(local_ + "/big.back"), want);
    EXPECT_EQ(Sha256(dir_ + "/bigsync"), want);
    EXPECT_EQ(Sha256(dir_ + "/part"), want);
    EXPECT_EQ(Sha256(local_ + "/partial"), want);
    EXPECT_FALSE(Exists(dir_ + "/a"));
    EXPECT_EQ(ReadAll(dir_ + "/b"), "small\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(Exists(dir_ + "/d"));
    EXPECT_FALSE(Exists(dir_ + "/gone"));
    EXPECT_FALSE(Exists(dir_ + "/soft"));
    if (share == "confined") {
      struct stat hard {};
      ASSERT_EQ(::stat((dir_ + "/hard").c_str(), &hard), 0);
      // Equal inode numbers show a true hard link and not a copy.
      EXPECT_EQ(hard.st_ino, st.st_ino);
      EXPECT_NE(r.err.find("Operation unsupported"), std::string::npos) << r.err;
      // The client prints this df heading only when it got the file system figures, so the cloud
      // branch expects it to be absent.
      EXPECT_NE(r.out.find("%Capacity"), std::string::npos) << r.out;
    } else {
      EXPECT_FALSE(Exists(dir_ + "/hard"));
      EXPECT_NE(r.err.find("remote link \"/b\" to \"/hard\": Permission denied"), std::string::npos)
          << r.err;
      // The client sends a symbolic link's target as typed but makes other names absolute, hence
      // "b" here and "/b" in the hard link's message.
      EXPECT_NE(r.err.find("remote symlink file \"b\" to \"/soft\": Permission denied"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find("%Capacity"), std::string::npos) << r.out;
    }
  }

  std::string big_;
};

TEST_F(SftpBatchTest, ConfinedThroughSftpD) {
  std::string batch = PrepareBatch("confined");
  auto r = RunCmd("sftp", {"-b", batch, "-D", kShare + " confined " + dir_});
  CheckResult("confined", r);
}

TEST_F(SftpBatchTest, CloudThroughSftpD) {
  std::string batch = PrepareBatch("cloud");
  auto r = RunCmd("sftp", {"-b", batch, "-D", kShare + " cloud " + dir_});
  CheckResult("cloud", r);
}

std::vector<std::string> SshOptions(const testing::SshdFixture& sshd) {
  // The agent settings keep the user's other keys out, and BatchMode turns a prompt that would
  // hang the test into a failure. LogLevel=ERROR keeps the new-host warning out of the standard
  // error that tests read. The port is left to the callers, since sftp takes -P and ssh takes -p.
  return {"-i", sshd.user_key(),
          "-o", "IdentitiesOnly=yes",
          "-o", "IdentityAgent=none",
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "BatchMode=yes",
          "-o", "LogLevel=ERROR"};
}

TEST_F(SftpBatchTest, BothSharesThroughSshdSubsystems) {
  testing::SshdFixture::Options opts;
  opts.agent = false;
  opts.sftp_subsystem = kShare + " confined " + dir_;
  opts.extra_config = {"Subsystem cloudshare " + kShare + " cloud " + dir_};
  auto sshd = testing::SshdFixture::Start(opts);
  ASSERT_TRUE(sshd) << sshd.error().message();
  for (const std::string share : {"confined", "cloud"}) {
    SCOPED_TRACE(share);
    // The second round uses the same folder. Above all, hard must go: the confined round creates
    // it and the cloud round expects that it does not exist. PrepareBatch overwrites the partial
    // files itself.
    for (const char* n : {"big", "bigsync", "b", "hard"}) ::unlink((dir_ + "/" + n).c_str());
    ::unlink((local_ + "/big.back").c_str());
    std::string batch = PrepareBatch(share);
    auto args = SshOptions(**sshd);
    args.insert(args.end(), {"-P", std::to_string((*sshd)->port()), "-b", batch});
    // Without -s the client asks for the standard sftp subsystem, which is the confined share
    // here. The destination has to follow all the options.
    if (share == "cloud") args.insert(args.end(), {"-s", "cloudshare"});
    args.push_back((*sshd)->user() + "@127.0.0.1");
    auto r = RunCmd("sftp", args);
    CheckResult(share, r);
  }
}

// The share's exit status: 0 after a clean end, 1 with the reason when the
// folder cannot be served.
TEST_F(ShareE2eTest, FixtureReportsWhyItCannotServe) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"confined", tmp_ + "/missing"}, "open " + tmp_ + "/missing: no such file or directory"},
      {{"cloud", "relative"}, "permission denied"},
      {{"cloud", "/"}, "permission denied"},
  };
  for (const auto& c : cases) {
    auto r = RunCmd(kShare, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  auto clean = RunCmd(kShare, {"confined", dir_});  // standard input is empty
  EXPECT_EQ(clean.code, 0) << clean.err;
}

// One packet of this type and body, framed by hand.
std::string Frame(uint8_t type, std::string_view body) {
  std::string out;
  // The length counts the type byte and the body but not itself. Type 1 with the four bytes of
  // version 3 becomes 00 00 00 05 01 00 00 00 03.
  sharing::sftp::wire::AppendU32(out, static_cast<uint32_t>(body.size() + 1));
  out.push_back(static_cast<char>(type));
  out += body;
  return out;
}

// Checks that bytes hold exactly one VERSION reply: version 3 with the four
// extensions in their order.
void ExpectOneVersionReply(const std::string& bytes) {
  using sharing::sftp::wire::ReadString;
  using sharing::sftp::wire::ReadU32;
  std::string_view in = bytes;
  auto length = ReadU32(in);
  ASSERT_TRUE(length) << "no reply at all";
  // The length has been taken off the view by now, so equality rules out both a cut reply and a
  // second one behind it.
  ASSERT_EQ(*length, in.size()) << "not one whole reply";
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in[0], 2) << "not a VERSION reply";
  in.remove_prefix(1);
  auto version = ReadU32(in);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 3u);
  std::vector<std::pair<std::string, std::string>> extensions;
  while (!in.empty()) {
    // Each read takes its bytes off the front of the view, so name and data must be read in this
    // order, in separate statements.
    auto name = ReadString(in);
    auto data = ReadString(in);
    ASSERT_TRUE(name && data);
    extensions.emplace_back(*name, *data);
  }
  const std::vector<std::pair<std::string, std::string>> want = {{"hardlink@openssh.com", "1"},
                                                                 {"posix-rename@openssh.com", "1"},
                                                                 {"statvfs@openssh.com", "2"},
                                                                 {"fsync@openssh.com", "1"}};
  EXPECT_EQ(extensions, want);
}

// Whatever breaks the stream after an INIT, the VERSION reply the share has
// already made is written before it stops; the reason goes to standard
// error.
TEST_F(ShareE2eTest, TheVersionReplyOutlivesAStreamErrorAfterInit) {
  // The explicit size is needed because the text begins with a zero byte, where a plain C string
  // would end. The same holds for the cases below.
  const std::string init = Frame(1, std::string("\0\0\0\3", 4));
  // Three zero bytes cannot hold the four-byte length of a STAT path. A length of 0 leaves no room
  // for a type, and 00 04 00 01 is 262145, one more than 256 KiB. In the last broken case the
  // length says 10 but only 3 bytes follow, the first being 0x11, or 17, for STAT. The empty case
  // is a clean end and must give status 0.
  const struct Case {
    std::string after;  // the bytes that follow the INIT
    int code;
    std::string text;  // standard error
  } cases[] = {
      {Frame(99, std::string(4, '\1')), 1, "sftp-share: unhandled packet type: unknown\n"},
      {Frame(2, std::string("\0\0\0\3", 4)), 1,
       "sftp-share: unhandled packet type: SSH_FXP_VERSION\n"},
      {Frame(17, std::string(3, '\0')), 1, "sftp-share: packet too short\n"},  // a bad STAT
      {std::string(4, '\0'), 1, "sftp-share: packet too short\n"},
      {std::string("\0\x04\0\x01", 4), 1, "sftp-share: packet too long\n"},
      {std::string(2, '\0'), 1,
       "sftp-share: error reading packet length: 2 of 4: unexpected EOF\n"},
      {std::string("\0\0\0\x0a\x11\0\0", 7), 1,
       "sftp-share: error reading packet body: 3 of 10: (SSH_FXP_STAT) unexpected EOF\n"},
      {"", 0, ""},
  };
  const std::vector<std::string> shares[] = {
      {"confined", dir_},
      {"cloud", dir_},
      {"plain", "--root", dir_},
  };
  for (const auto& share : shares) {
    for (const Case& c : cases) {
      SCOPED_TRACE(share[0] + ": " + c.text);
      RunResult r = RunCmd(kShare, share, 60s, init + c.after);
      EXPECT_EQ(r.code, c.code);
      // The whole of standard error is compared, so an extra line fails too.
      EXPECT_EQ(r.err, c.text);
      ExpectOneVersionReply(r.out);
    }
  }
}

// A bind mount inside the folder (in a private mount namespace) leads to
// another place and is refused by both shares.
TEST_F(ShareE2eTest, BindMountInsideIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  ASSERT_EQ(::mkdir((dir_ + "/mnt").c_str(), 0755), 0);
  Write(local_ + "/up", "up");
  std::string batch = tmp_ + "/batch";
  // Every command has a leading "-", so sftp tries all five and still ends with status 0.
  Write(batch, "-get mnt/secret " + local_ + "/stolen\n-ls mnt\n-put " + local_ +
                   "/up mnt/new\n-mkdir mnt/made\n-rm mnt/secret\n");
  const auto before = Snapshot(out_);
  for (const std::string share : {"confined", "cloud"}) {
    // Making the mounts private first keeps the bind mount from spreading to the host, and it
    // vanishes with the namespace, so nothing needs unmounting. exec puts sftp in the shell's
    // place, so the status is its own. The word "sh" is $0, and the folders, batch and share
    // command follow as $1 to $4.
    auto r = RunCmd("unshare", {"-m", "sh", "-c",
                                "mount --make-rprivate / && mount --bind \"$1\" \"$2/mnt\" && "
                                "exec sftp -b \"$3\" -D \"$4\"",
                                "sh", out_, dir_, batch, kShare + " " + share + " " + dir_});
    // A failure that speaks of mount and shows no sftp prompt is put down to the machine, not to
    // the share.
    if (r.code != 0 && r.err.find("mount") != std::string::npos &&
        r.err.find("sftp>") == std::string::npos) {
      GTEST_SKIP() << "no private mount namespace here: " << r.err;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    // Every request failed, and no listing line names what lies behind the
    // mount.
    for (const char* what : {"mnt/secret", "mnt/new", "mnt/made"}) {
      // The leading newline matters: sftp echoes each command after its prompt, so the names do
      // appear in the output, but only a listing line would begin with one.
      EXPECT_EQ(r.out.find(std::string("\n") + what), std::string::npos) << share << r.out;
    }
    // Five requests must leave at least five lines of complaint.
    EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\n'), 5) << share << r.err;
    EXPECT_FALSE(Exists(local_ + "/stolen")) << share;
  }
  EXPECT_EQ(Snapshot(out_), before);
}

// ---- sshfs -----------------------------------------------------------------

bool FuseUsable(std::string* why) {
  // This finds the device and the program only. Mounting can still be refused, so the tests check
  // again with WaitMounted.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "/dev/fuse is missing or not usable";
    return false;
  }
  if (::access("/usr/bin/sshfs", X_OK) != 0) {
    *why = "sshfs is not installed";
    return false;
  }
  return true;
}

bool IsMounted(const std::string& mnt) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devs, root, point;
    // The mount point is the fifth field: in "40 30 0:50 / /tmp/a/mnt rw" it is "/tmp/a/mnt".
    ls >> id >> parent >> devs >> root >> point;
    if (point == mnt) return true;
  }
  return false;
}

// The mount's work, as a user would do it in a shell.
const char* kMountScript = R"SH(set -e
cd "$1"
src="$2"
cp -a "$src" tree
diff -r "$src" tree
echo one > x
echo two > y
mv x y
test "$(cat y)" = one
ln y yy
truncate -s 2 y
test "$(cat y)" = on
echo more >> y
test "$(cat y)" = "onmore"
touch -d '2001-02-03 04:05:06' t
test "$(stat -c %Y t)" = 981173106
mkdir repo
cd repo
git init -q
echo code > main.c
git add main.c
git -c user.email=t@example.com -c user.name=t commit -qm first
git log --oneline | grep -q first
)SH";

class SshfsTest : public ShareE2eTest {
 protected:
  void SetUp() override {
    ShareE2eTest::SetUp();
    std::string why;
    // Skipping before mnt_ is set leaves it empty, which tells TearDown that there is nothing to
    // unmount.
    if (!FuseUsable(&why)) GTEST_SKIP() << why;
    mnt_ = tmp_ + "/mnt";
    src_ = tmp_ + "/src";
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((src_ + "/deep").c_str(), 0700), 0);
    Write(src_ + "/deep/data", RandomBytes(300000));
    Write(src_ + "/run.sh", "#!/bin/sh\n");
    ::chmod((src_ + "/run.sh").c_str(), 0755);
  }
  void TearDown() override {
    if (!mnt_.empty() && IsMounted(mnt_)) {
      // The lazy unmount detaches even a busy mount. It has to come before the base class removes
      // the folder, or the removal would walk into the mount.
      RunCmd("fusermount3", {"-u", "-z", mnt_}, 20s);
    }
    ShareE2eTest::TearDown();
  }

  // Waits for the mount; false when it did not come up.
  bool WaitMounted(const std::function<bool()>& alive) {
    // 200 rounds of 50 ms give the mount about 10 seconds; a client that has died ends the wait at
    // once.
    for (int i = 0; i < 200; ++i) {
      if (IsMounted(mnt_)) return true;
      if (!alive()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string mnt_, src_;
};

// sshfs in passive mode with its standard input and output on one end of a
// socketpair; the test serves the other end with ServeConfinedAs.
struct PassiveSshfs {
  // Once Start succeeds, Stop must run before the object goes away: the thread holds a pointer to
  // it, and destroying a joinable std::thread ends the program. result is written by that thread
  // and may be read only after the join.
  pid_t pid = -1;
  std::thread server;
  base::Error result;

  bool Start(const std::string& dir, const std::string& mnt,
             const std::vector<std::string>& readonly_names, std::string* why) {
    int sv[2];
    // Close-on-exec keeps the original descriptors out of sshfs, which gets only the copies on 0
    // and 1. With the parent's sv[1] closed after the spawn, the serving end sees the stream
    // finish when sshfs exits.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      *why = "socketpair failed";
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    std::string host = "share:" + dir;
    // passive makes sshfs speak SFTP on its standard input and output. -f keeps it in the
    // foreground, so pid stays the process that Alive and Stop deal with.
    std::vector<std::string> args = {"sshfs", "-o", "passive", "-f", host, mnt};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid, "/usr/bin/sshfs", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      *why = "sshfs could not start";
      return false;
    }
    int wfd = ::dup(sv[0]);
    auto conn = web::NewFdConn(sv[0], wfd);
    if (!conn) {
      *why = conn.error().message();
      return false;
    }
    server =
        std::thread([this, c = std::shared_ptr<web::Conn>(std::move(*conn)), dir, readonly_names] {
          result =
              sharing::folders::ServeConfinedAs(*c, dir, ::getuid(), ::getgid(), false, readonly_names);
        });
    return true;
  }
  // waitpid gives 0 only while the child runs. The call that finds it ended also reaps it.
  bool Alive() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  void Stop(const std::string& mnt) {
    // Order matters: unmounting lets sshfs finish its work, the process is then ended and reaped,
    // and only with its end of the socket gone can the serving thread be joined.
    if (IsMounted(mnt)) RunCmd("fusermount3", {"-u", mnt}, 20s);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (server.joinable()) server.join();
  }
};

TEST_F(SshfsTest, SocketpairMount) {
  PassiveSshfs fs;
  std::string why;
  ASSERT_TRUE(fs.Start(dir_, mnt_, {}, &why)) << why;
  if (!WaitMounted([&] { return fs.Alive(); })) {
    fs.Stop(mnt_);
    GTEST_SKIP() << "the sshfs mount was refused";
  }
  // The script stops at its first failing command, so status 0 covers all its steps. y takes over
  // "one", is cut to "on" and grows to "onmore". The expected time 981173106 is 2001-02-03
  // 04:05:06 in UTC and relies on the TZ that RunCmd sets.
  auto r = RunCmd("bash", {"-c", kMountScript, "bash", mnt_, src_});
  EXPECT_EQ(r.code, 0) << r.err;
  fs.Stop(mnt_);
  EXPECT_FALSE(IsMounted(mnt_));
  // What the mount wrote is in the folder.
  EXPECT_EQ(RunCmd("diff", {"-r", src_, dir_ + "/tree"}).code, 0);
  EXPECT_EQ(ReadAll(dir_ + "/y"), "onmore\n");
  struct stat y {
  }, yy{};
  ASSERT_EQ(::stat((dir_ + "/y").c_str(), &y), 0);
  ASSERT_EQ(::stat((dir_ + "/yy").c_str(), &yy), 0);
  EXPECT_EQ(y.st_ino, yy.st_ino);
  EXPECT_TRUE(Exists(dir_ + "/repo/.git/HEAD"));
}

TEST_F(SshfsTest, ReadonlyGitRefusesTheCommit) {
  ASSERT_EQ(::mkdir((dir_ + "/repo").c_str(), 0755), 0);
  // The repository is made directly in the folder, before the mount exists, because the share will
  // refuse writes to .git.
  auto init = RunCmd("sh", {"-c",
                            "cd \"$1\" && git init -q && echo a > a && git add a && "
                            "git -c user.email=t@example.com -c user.name=t commit -qm one",
                            "sh", dir_ + "/repo"});
  ASSERT_EQ(init.code, 0) << init.err;
  const auto before = Snapshot(dir_ + "/repo/.git");
  PassiveSshfs fs;
  std::string why;
  ASSERT_TRUE(fs.Start(dir_, mnt_, {".git"}, &why)) << why;
  if (!WaitMounted([&] { return fs.Alive(); })) {
    fs.Stop(mnt_);
    GTEST_SKIP() << "the sshfs mount was refused";
  }
  // Writing b succeeds, but git add needs to write inside .git, so the chain stops with a failure.
  auto r = RunCmd("sh", {"-c",
                         "cd \"$1/repo\" && echo b > b && git add b && "
                         "git -c user.email=t@example.com -c user.name=t commit -qm two",
                         "sh", mnt_});
  fs.Stop(mnt_);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_EQ(Snapshot(dir_ + "/repo/.git"), before);
  EXPECT_EQ(ReadAll(dir_ + "/repo/b"), "b\n");  // the work tree itself is writable
}

// The guest's shape: sshfs runs at the far end of an ssh connection, and the
// ssh process's standard input and output are served by ServeConfinedAs.
TEST_F(SshfsTest, GuestShapeThroughSsh) {
  testing::SshdFixture::Options opts;
  opts.agent = false;
  auto sshd = testing::SshdFixture::Start(opts);
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto args = SshOptions(**sshd);
  // ssh joins the words after the destination into one command line for the remote shell, which
  // starts sshfs there.
  args.insert(args.end(), {"-p", std::to_string((*sshd)->port()), (*sshd)->user() + "@127.0.0.1",
                           "sshfs", "-o", "passive", "-f", "share:" + dir_, mnt_});
  proc::Command cmd{.name = "ssh", .args = args};
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto child = proc::Start(ctx, cmd);
  ASSERT_TRUE(child) << child.error().message();
  // The roles cross over: what ssh prints is what the server reads, and what the server writes
  // goes to ssh's standard input.
  int rfd = (*child)->out().Release();
  int wfd = (*child)->in().Release();
  auto conn = web::NewFdConn(rfd, wfd);
  ASSERT_TRUE(conn);
  base::Error served;
  // The thread uses served and conn by reference, so it must be joined before this function
  // returns.
  std::thread server([&] {
    served = sharing::folders::ServeConfinedAs(**conn, dir_, ::getuid(), ::getgid(), false, {});
  });
  bool mounted = WaitMounted([&] { return !(*child)->exited(); });
  if (mounted) {
    auto r = RunCmd("bash", {"-c", kMountScript, "bash", mnt_, src_});
    EXPECT_EQ(r.code, 0) << r.err;
    RunCmd("fusermount3", {"-u", mnt_}, 20s);
  }
  (void)(*child)->WaitFor(20s);
  // After a successful mount, unmounting ends sshfs and with it ssh, for which the wait above
  // allows 20 seconds. Cancelling deals with an ssh that is still running, and closing the
  // connection then lets the serving thread finish.
  cancel();
  (void)(*child)->Wait();
  (void)(*conn)->Close();
  server.join();
  // The skip returns from the test, so it has to wait until the thread is joined.
  if (!mounted) GTEST_SKIP() << "the sshfs mount through ssh was refused";
  EXPECT_EQ(RunCmd("diff", {"-r", src_, dir_ + "/tree"}).code, 0);
  EXPECT_TRUE(Exists(dir_ + "/repo/.git/HEAD"));
}

}  // namespace
}  // namespace tolv
