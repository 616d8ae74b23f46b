/*
 * Exercises the proxy core's process handling with real child processes, pipes, files and locks,
 * mostly inside temporary folders. The process tests read a child's identity only after its exec,
 * put it into a record, and then check whether a stop ends that child or leaves it running. The
 * output tests write to the core's output file or start a script as the core, then look for its
 * lines in the event store, so bytes travel from the core through the file to a drain or follower
 * and on to events. StopTest replaces entries of the process-wide Ops() table and restores them on
 * teardown; the sweep and preflight tests build on it.
 */
#include "internal/network/proxy/core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/preflight.h"

namespace tolv::network::proxy {
namespace {

// The chmod is needed because the stream creates the file without execute bits, and because it
// sets the mode whatever the umask is.
void Touch(const std::string& path, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(CorePathTest, BesideOrInProxyCore) {
  platform::testing::TempDir b("tolv-corepath");
  ASSERT_EQ(::mkdir((b.path() + "/bin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((b.path() + "/app").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((b.path() + "/proxy-core").c_str(), 0700), 0);
  Touch(b.path() + "/bin/mihomo");
  // Only the file beside the executable exists at this point.
  EXPECT_EQ(CorePathFor(b.path() + "/bin/tolv").value_or(""), b.path() + "/bin/mihomo");
  Touch(b.path() + "/proxy-core/mihomo");
  // Nothing lies beside app/tolv, so the second place is used: app/../proxy-core/mihomo, returned
  // cleaned as proxy-core/mihomo.
  EXPECT_EQ(CorePathFor(b.path() + "/app/tolv").value_or(""), b.path() + "/proxy-core/mihomo");
  // A directory of that name is no core.
  ASSERT_EQ(::mkdir((b.path() + "/app/mihomo").c_str(), 0700), 0);
  ::unlink((b.path() + "/proxy-core/mihomo").c_str());
  // Both places fail now: app/mihomo exists but is a directory, and the file in proxy-core is
  // gone. The lookup has to test the file type and not mere existence.
  base::Result<std::string> none = CorePathFor(b.path() + "/app/tolv");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Tolv 随附代理核心缺失：mihomo 应与 tolv 可执行文件位于同一目录，或位于其上级目录的 "
            "proxy-core 中；请重新安装完整应用，源码构建不含代理核心："
            "Debian 未打包 Mihomo 类的外部代理核心，请自行放到上述位置");
}

TEST(CoreEnvironmentTest, OnlyHomeAndTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied before the first setenv, since getenv's pointer may not survive a change of the
  // variable.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/usr/bin", 1);
  ::setenv("TMPDIR", "/tmp/x", 1);
  // PATH is set above and must not appear: the core gets a built environment, not an inherited
  // one. The order counts too, HOME first.
  EXPECT_EQ(CoreEnvironment("/h"), (std::vector<std::string>{"HOME=/h", "TMPDIR=/tmp/x"}));
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR is dropped and not passed on as "TMPDIR=".
  EXPECT_EQ(CoreEnvironment("/h"), (std::vector<std::string>{"HOME=/h"}));
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Paths compare byte for byte after cleaning, and the start time must agree.
TEST(SameCoreTest, ExactPathsAndTimes) {
  // The recorded path cleans to /opt/tolv/bin/mihomo and the start times are both 5, so this is
  // the same core although the raw strings differ.
  EXPECT_TRUE(SameCore(1, "/opt/tolv/bin/../bin/mihomo", 5, "/opt/tolv/bin/mihomo", 5));
  EXPECT_FALSE(SameCore(1, "/opt/tolv/bin/Mihomo", 5, "/opt/tolv/bin/mihomo", 5));
  // With equal paths a start time of 6 against 5 is enough to refuse, which is what tells a reused
  // pid from the recorded process.
  EXPECT_FALSE(SameCore(1, "/opt/tolv/bin/mihomo", 5, "/opt/tolv/bin/mihomo", 6));
}

// A child that sleeps, reaped by the test.
struct Sleeper {
  pid_t pid = 0;
  Sleeper() {
    // Until the exec, the child's /proc entry names this test program. An identity taken then
    // would not match the one read later, so the constructor polls up to 200 times 5 ms, about one
    // second.
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    // Wait until the exec has happened, so /proc names sleep.
    for (int i = 0; i < 200; ++i) {
      char buf[256] = {};
      std::string link = "/proc/" + std::to_string(pid) + "/exe";
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      // readlink does not terminate what it writes, so the string is built from the returned
      // length.
      if (n > 0 && std::string(buf, n).find("sleep") != std::string::npos) break;
      ::usleep(5000);
    }
  }
  // kill with signal 0 also succeeds for a zombie, so it can't tell alone whether the child still
  // runs. waitpid with WNOHANG returns 0 only while it does; a call that finds the child ended
  // reaps it and gives false.
  bool Alive() const { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Each test gets its own configuration directory and decides through core_ which executable counts
// as this installation's core.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    ASSERT_FALSE(platform::EnsurePrivateDir(ProxyDir(dir_.path())));
    // The slot reads core_ at the time of the call, so a test can change it midway and the next
    // stop sees the new path.
    Ops().core_path = [this]() -> base::Result<std::string> { return core_; };
  }
  // Ops() outlives the fixture, and the slots hold lambdas that refer to it or to a test's locals.
  // Without this reset a later test would call into destroyed objects.
  void TearDown() override { Ops() = saved_; }
  // Takes raw text and not a record, so that malformed records can be written as well.
  void Record(const std::string& text) {
    ASSERT_FALSE(Write(ManagedRecordPath(dir_.path()), text));
  }
  bool RecordExists() {
    struct stat st {};
    return ::lstat(ManagedRecordPath(dir_.path()).c_str(), &st) == 0;
  }
  platform::testing::TempDir dir_{"tolv-stop"};
  std::string core_ = "/opt/tolv/bin/mihomo";
  CoreOps saved_;
};

TEST_F(StopTest, NoRecordAndInvalidRecords) {
  // A base::Error that tests false means success, while a base::Result tests true on success.
  // Without a record there is nothing to stop, and both calls succeed.
  EXPECT_FALSE(StopWindowsCore(dir_.path()));
  EXPECT_FALSE(ConfirmStopped(base::Context::Background(), dir_.path()));
  std::string big = R"({"pid":1,"executable":"x","created":1,"pad":")";
  // Pads an otherwise well-formed record to one byte past 4096: the opening text is 45 bytes, then
  // 4050 times 'p', then the two closing characters, 4097 in all.
  big += std::string(4097 - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), 4097u);
  // Besides the oversized record: cut-off JSON, a zero pid, and a zero start time. The last two
  // parse but identify no process.
  for (const std::string& bad : {big, std::string("{"), std::string(R"({"pid":0,"created":1})"),
                                 std::string(R"({"pid":5,"created":0})")}) {
    Record(bad);
    base::Error e = StopWindowsCore(dir_.path());
    EXPECT_EQ(e.message(), "Tolv 代理进程记录无效") << bad.substr(0, 30);
    // A record that can't be understood is kept, because deleting it would lose the only trace of
    // a core that may still run.
    EXPECT_TRUE(RecordExists());
  }
  // The last invalid record is still in place, so the exit can't be confirmed and the call fails
  // instead of assuming the core is gone.
  EXPECT_EQ(ConfirmStopped(base::Context::Background(), dir_.path()).message(),
            "无法确认此配置的代理进程已经退出");
}

TEST_F(StopTest, UnrelatedProcessIsLeftAlone) {
  Sleeper other;
  base::Result<CoreIdentity> id = IdentifyCore(other.pid);
  ASSERT_TRUE(id) << id.error().message();
  // The same pid with another start time: a reused pid.
  Record(json::Encode(ManagedProcessRecord{static_cast<uint32_t>(other.pid), id->executable,
                                           id->created + 1})
             .value());
  // One nanosecond of difference in the start time makes it another process. The stop counts as
  // done, the stale record is removed, and no signal is sent.
  EXPECT_FALSE(StopWindowsCore(dir_.path()));
  EXPECT_FALSE(RecordExists());
  EXPECT_TRUE(other.Alive());
  // A gone pid: the record goes.
  Record(R"({"pid":4194303,"executable":"x","created":7})");
  // 4194303 is the highest pid 64-bit Linux can give out, so it is very unlikely to be in use. The
  // record's other values don't matter once no such process exists.
  EXPECT_FALSE(StopWindowsCore(dir_.path()));
  EXPECT_FALSE(RecordExists());
}

TEST_F(StopTest, OtherInstallationAndOurs) {
  Sleeper core;
  base::Result<CoreIdentity> id = IdentifyCore(core.pid);
  ASSERT_TRUE(id);
  std::string rec = json::Encode(ManagedProcessRecord{static_cast<uint32_t>(core.pid),
                                                      id->executable, id->created})
                        .value();
  Record(rec);
  // The record matches the running process exactly, but core_ still names another path. The stop
  // fails and keeps both the record and the process, since the core may belong to another
  // installation.
  EXPECT_EQ(StopWindowsCore(dir_.path()).message(), "Tolv 代理进程不属于当前安装目录");
  EXPECT_TRUE(RecordExists());
  EXPECT_TRUE(core.Alive());
  // Now the recorded executable is this installation's core.
  core_ = id->executable;
  std::string sock = Socket(dir_.path());
  // A plain file at the socket's path is enough here, as the test only checks that the stop
  // removes the path.
  std::ofstream(sock) << "";
  EXPECT_FALSE(StopWindowsCore(dir_.path()));
  EXPECT_FALSE(RecordExists());
  struct stat st {};
  EXPECT_NE(::lstat(sock.c_str(), &st), 0);
  // The core is a child of this test, so after the kill it stays a zombie until Alive() reaps it.
  // The stop has to count a zombie as ended, or it would wait here until its time limit.
  EXPECT_FALSE(core.Alive());
}

// The legacy socket's folder sits in the shared temporary folder under a
// predictable name: only a private folder of ours is emptied and removed.
TEST_F(StopTest, LegacySocketOnlyInAPrivateFolderOfOurs) {
  const std::string legacy = LegacyWindowsSocket(dir_.path());
  const std::string folder = platform::DirOf(legacy);
  platform::testing::TempDir elsewhere("tolv-legacy-target");
  // lstat looks at the name itself, so a symbolic link counts as existing whatever it points to.
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  // Removes whatever form the previous case left: the file first, through the link if the folder
  // is one, then the folder as a link or as a directory. One of the last two calls simply fails.
  auto clear = [&] {
    ::unlink(legacy.c_str());
    ::unlink(folder.c_str());
    ::rmdir(folder.c_str());
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    bool removed;
  };
  // Giving a folder to another user needs root, so that case is added only then.
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"private", [&] { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); }, true},
      {"open to others",
       [&] {
         // The umask may strip bits from mkdir's mode; the chmod after it makes the folder really
         // open to others, without which the case would test something else.
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         ::chmod(folder.c_str(), 0755);
       },
       false},
      {"group may enter",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0710), 0);
         ::chmod(folder.c_str(), 0710);
       },
       false},
      {"a link to a private folder",
       [&] { ASSERT_EQ(::symlink(elsewhere.path().c_str(), folder.c_str()), 0); }, false},
  };
  if (root) {
    cases.push_back({"another user's",
                     [&] {
                       ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
                       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  // The expected outcome is the same for the file and its folder: both go, or both stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.make();
    // Through the link the file lands in the other folder, so that is where its survival is
    // checked. The assertion below also proves that the legacy socket's name is control.sock.
    const std::string sock = c.name == "a link to a private folder"
                                 ? elsewhere.path() + "/control.sock"
                                 : legacy;
    std::ofstream(legacy) << "";
    ASSERT_TRUE(exists(sock));
    // Refusing to touch a folder is not reported as an error; only the surviving files show it.
    EXPECT_FALSE(RemoveWindowsCoreSocket(dir_.path()));
    EXPECT_EQ(!exists(sock), c.removed);
    EXPECT_EQ(!exists(folder), c.removed);
    ::chown(folder.c_str(), ::geteuid(), ::getegid());
  }
  clear();
}

// The proxy events of the configuration's log, oldest first.
std::vector<std::string> ProxyMessages(const std::string& dir) {
  std::vector<std::string> out;
  // Starting at the epoch takes in the whole log. A failed read gives an empty list, which the
  // callers' comparisons then report.
  base::Result<std::vector<eventlog::Event>> events =
      ConfigLogStore(dir)->EventsSince(std::chrono::system_clock::time_point{}, "proxy");
  if (events)
    for (const eventlog::Event& e : *events) out.push_back(e.message);
  return out;
}

// The core's output file is read in complete lines, each once, only by the
// reader that holds it; a file rotated since the last read is read to its
// end before the new one, from wherever the reader stopped.
TEST_F(StopTest, CoreOutputIsReadOnceAcrossRotations) {
  base::Result<platform::UniqueFd> out = OpenCoreOutput(dir_.path());
  ASSERT_TRUE(out) << out.error().message();
  const std::string path = CoreOutputPath(dir_.path());
  const std::string older = CoreOutputRotatedPath(dir_.path());
  auto write = [&](std::string_view t) {
    ASSERT_EQ(::write(out->get(), t.data(), t.size()), static_cast<ssize_t>(t.size()));
  };
  // What the keeper does at a rotation.
  auto rotate = [&] {
    // The open descriptor follows the renamed file, so the path has to be opened again for later
    // writes to reach the new one.
    ASSERT_EQ(::rename(path.c_str(), older.c_str()), 0);
    out = OpenCoreOutput(dir_.path());
    ASSERT_TRUE(out);
  };
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first two lines take 13 bytes, and "part" has no line end yet. The read must stop after
  // those 13 bytes, so that "part" is read again together with what follows.
  write("first\nsecond\npart");
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  EXPECT_EQ(ProxyMessages(dir_.path()), (std::vector<std::string>{"first", "second"}));
  write("ial\n");
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  // The second drain finds nothing new and must not add "partial" again.
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  EXPECT_EQ(ProxyMessages(dir_.path()), (std::vector<std::string>{"first", "second", "partial"}));

  // Another reader holds the file: nothing is read until it lets go.
  {
    // The lock on the position file is what makes a follower the only reader; taking it here plays
    // a second one.
    base::Result<platform::FileLock> held =
        platform::FileLock::Open(CoreOutputPositionPath(dir_.path()));
    ASSERT_TRUE(held);
    ASSERT_FALSE(held->TryLock());
    write("held\n");
    // A busy file is no error. The line stays in the output file for the next drain.
    EXPECT_FALSE(DrainCoreOutput(dir_.path()));
    EXPECT_EQ(ProxyMessages(dir_.path()).size(), 3u);
  }
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  EXPECT_EQ(ProxyMessages(dir_.path()).back(), "held");

  // Rotated after lines nobody read yet, the last one without its end: the
  // rest of the older file, all of it, then the new one.
  write("before rotation\ncut");
  rotate();
  write("after rotation\n");
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  EXPECT_EQ(ProxyMessages(dir_.path()),
            (std::vector<std::string>{"first", "second", "partial", "held", "before rotation",
                                      "cut", "after rotation"}));
  // Nothing is read twice, and a rotation right after a complete read
  // loses nothing either.
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  // The older file has already been read to its end, so it adds no event, not even an empty one:
  // seven messages plus "newest" make eight.
  rotate();
  write("newest\n");
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  std::vector<std::string> all = ProxyMessages(dir_.path());
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.back(), "newest");

  // Two rotations with no reader: the file the position names is gone, and
  // reading goes on at the start of the current file.
  write("lost\n");
  // The first rotation moves "lost" into the older generation and the second replaces that file
  // before anyone reads it.
  rotate();
  write("also lost\n");
  rotate();
  write("current\n");
  EXPECT_FALSE(DrainCoreOutput(dir_.path()));
  all = ProxyMessages(dir_.path());
  ASSERT_EQ(all.size(), 10u);
  // The older generation that survived is taken from its start as well, so of the three lines only
  // "lost" is missing: 8 + 2 = 10.
  EXPECT_EQ(all[8], "also lost");
  EXPECT_EQ(all[9], "current");
}

// The keeper appends everything that arrives, in order, and keeps the
// output to two generations of about the rotation size, cut at line ends.
TEST(CoreOutputKeeperTest, RotatesAtLineEndsAndStaysBounded) {
  platform::testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/logs").c_str(), 0700), 0);
  const std::string path = CoreOutputPath(dir.path());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  constexpr int64_t kRotate = 4096;
  int status = -1;
  // The keeper must run beside the writer: a pipe holds a limited amount, and the writes below
  // would block for good with no one reading.
  std::thread keeper([&] { status = RunCoreOutputKeeper(p[0], path, kRotate); });
  std::string sent;
  for (int i = 0; sent.size() < 200000; ++i) {
    // The padding varies from 0 to 96 characters, so rotation points don't line up with a fixed
    // line length.
    std::string line = "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
    ASSERT_EQ(::write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    sent += line;
  }
  ::close(p[1]);
  // Closing the write end above ends the keeper's input; without it the join would never return.
  // The join also makes status readable here without further synchronisation.
  keeper.join();
  ::close(p[0]);
  EXPECT_EQ(status, 0);
  auto read = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string older = read(path + ".1"), current = read(path);
  ASSERT_FALSE(older.empty());
  // A file may pass the rotation size because the cut waits for a line end. The test allows 65536
  // bytes on top, 69632 for one generation.
  EXPECT_LE(older.size(), static_cast<size_t>(kRotate) + 65536);
  EXPECT_LE(current.size(), static_cast<size_t>(kRotate) + 65536);
  EXPECT_EQ(older.back(), '\n');
  // The newest bytes, whole lines from a line start, in the order sent.
  const std::string kept = older + current;
  ASSERT_LE(kept.size(), sent.size());
  // Two generations hold at most 139264 of the 200000 or more bytes sent, so older output was
  // dropped. What is left must be exactly the tail of what was sent, with no gap at the cut.
  EXPECT_EQ(sent.substr(sent.size() - kept.size()), kept);
  // The byte just before the kept part is a line end, so the older file begins with a whole line.
  // The index can't underflow, because less is kept than was sent.
  EXPECT_EQ(sent[sent.size() - kept.size() - 1], '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The managed core's output goes through the keeper, a process of this
// executable that is not this process: a core that writes far more than
// the rotation size leaves two bounded generations, and the service's
// follower still gets every line into the event store.
TEST_F(StopTest, ManagedCoreOutputIsKeptByTheKeeper) {
  const std::string core = dir_.path() + "/chatty-core";
  // Its lines, then the last one without its end.
  std::ofstream(core) << "#!/bin/sh\n"
                         "i=0\n"
                         "while [ $i -lt 1500 ]; do\n"
                         "  printf 'chatter %05d %01000d\\n' $i 0\n"
                         "  i=$((i+1))\n"
                         "done\n"
                         "printf 'the end'\n";
  ::chmod(core.c_str(), 0755);
  ::mkdir((dir_.path() + "/proxy").c_str(), 0700);
  // A chatter line is 8 + 5 + 1 + 1000 + 1 = 1015 bytes, so 1500 of them give 1522500. That is
  // past one rotation size of 1048576 but short of two, hence exactly one rotation.
  base::Result<std::shared_ptr<CoreProcess>> started = LaunchManagedCore(
      core, dir_.path() + "/proxy", dir_.path() + "/proxy/config.yaml", dir_.path(), nullptr);
  ASSERT_TRUE(started) << started.error().message();
  // The events are checked right after this wait without polling, so the follower's last read has
  // to be finished before the core counts as exited.
  ASSERT_TRUE((*started)->WaitExited(std::chrono::seconds(120)));
  EXPECT_EQ((*started)->ExitText(), "");
  struct stat cur {}, old {};
  ASSERT_EQ(::stat(CoreOutputPath(dir_.path()).c_str(), &cur), 0);
  ASSERT_EQ(::stat(CoreOutputRotatedPath(dir_.path()).c_str(), &old), 0)
      << "1.5 MB of output rotated once";
  EXPECT_LE(cur.st_size + old.st_size, 2 * (kCoreOutputRotateBytes + 65536));
  std::vector<std::string> m = ProxyMessages(dir_.path());
  ASSERT_FALSE(m.empty());
  // The core's last line has no line end and is stored once the core has ended.
  EXPECT_EQ(m.back(), "the end");
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& s) { return s.starts_with("chatter "); }),
            1500);
}

// The service's close ends the threads that watch its core, with the core's
// lines so far read; the core itself runs on, and a later follow starts a
// watcher again.
TEST_F(StopTest, StopCoreWatchersEndsTheThreadsNotTheCore) {
  const std::string core = dir_.path() + "/quiet-core";
  const std::string go = dir_.path() + "/go";
  // The fifo holds the core at a known point: its shell blocks in opening the fifo until the test
  // opens the other end.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::ofstream(core) << "#!/bin/sh\necho ready\nread line < '" << go << "'\necho \"$line\"\n";
  ::chmod(core.c_str(), 0755);
  ::mkdir((dir_.path() + "/proxy").c_str(), 0700);
  const size_t before = platform::testing::ThreadCount();
  base::Result<std::shared_ptr<CoreProcess>> started = LaunchManagedCore(
      core, dir_.path() + "/proxy", dir_.path() + "/proxy/config.yaml", dir_.path(), nullptr);
  ASSERT_TRUE(started) << started.error().message();
  // Ends the core when an assertion leaves the test early; otherwise it would wait on the fifo
  // indefinitely.
  struct KillCore {
    int pid;
    ~KillCore() { ::kill(pid, SIGKILL); }
  } kill_core{(*started)->pid()};
  auto has = [&](const std::string& line) {
    std::vector<std::string> m = ProxyMessages(dir_.path());
    return std::find(m.begin(), m.end(), line) != m.end();
  };
  // Polls for up to about ten seconds, since the line passes through the keeper and the follower
  // before it shows up as an event.
  for (int i = 0; i < 1000 && !has("ready"); ++i) ::usleep(10000);
  ASSERT_TRUE(has("ready"));
  EXPECT_TRUE(CoreOutputFollowed(dir_.path()));
  EXPECT_GT(platform::testing::ThreadCount(), before);

  StopCoreWatchers();
  // Comparing at once works only because StopCoreWatchers waits for its threads to end and doesn't
  // merely ask them to.
  EXPECT_EQ(platform::testing::ThreadCount(), before);
  EXPECT_FALSE(CoreOutputFollowed(dir_.path()));
  // The waiter left without reaping the core, so exited() stays false, and the pidfd must still be
  // usable.
  EXPECT_FALSE((*started)->exited());
  EXPECT_FALSE(PidfdEnded((*started)->pidfd()));

  // The core goes on writing into its file, and ends.
  {
    // Opening for writing lets the shell's blocked open go on; closing at the end of the scope
    // flushes the line to it.
    std::ofstream(go) << "after the close\n";
  }
  int status = 0;
  // No waiter is left to reap the core, so the test does it. This works because the core is still
  // this process's child.
  ASSERT_EQ(::waitpid((*started)->pid(), &status, 0), (*started)->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The keeper is a process of its own and may write the line after the core has been reaped, so a
  // single drain could come too early.
  for (int i = 0; i < 1000 && !has("after the close"); ++i) {
    EXPECT_FALSE(DrainCoreOutput(dir_.path()));
    if (!has("after the close")) ::usleep(10000);
  }
  EXPECT_TRUE(has("after the close"));
}

// A later service follows the output of a core an earlier one started,
// once, until that core ends, and then takes its last line too.
TEST_F(StopTest, RecordedCoreOutputIsFollowedUntilTheCoreEnds) {
  base::Result<platform::UniqueFd> out = OpenCoreOutput(dir_.path());
  ASSERT_TRUE(out);
  int feed[2];
  // Close-on-exec keeps the shell from inheriting the write end. If it held that end itself, its
  // second read would never see the end of input and it would never finish. The copies made by
  // dup2 don't carry the flag.
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(feed[0], 0);
    ::dup2(out->get(), 1);
    ::execl("/bin/sh", "sh", "-c", "read a; echo \"$a\"; read b; printf 'last words'", nullptr);
    ::_exit(127);
  }
  ::close(feed[0]);
  out->reset();
  const std::string self = platform::ExecutablePath().value_or("");
  base::Result<CoreIdentity> id = base::Fail("not yet");
  // Right after the fork the child still runs this program's image. The loop waits until another
  // executable is reported, or the record would name the test itself and not the shell.
  for (int i = 0; i < 400; ++i) {
    id = IdentifyCore(pid);
    if (id && id->executable != self) break;
    ::usleep(5000);
  }
  ASSERT_TRUE(id);
  Record(json::Encode(ManagedProcessRecord{static_cast<uint32_t>(pid), id->executable,
                                           id->created})
             .value());
  EXPECT_FALSE(CoreOutputFollowed(dir_.path()));
  EXPECT_TRUE(FollowRecordedCoreOutput(dir_.path()));
  // A service calls this repeatedly, so a second call must not start another follower and must
  // report false.
  EXPECT_FALSE(FollowRecordedCoreOutput(dir_.path())) << "followed once";
  EXPECT_TRUE(CoreOutputFollowed(dir_.path()));
  ASSERT_EQ(::write(feed[1], "written later\n", 14), 14);
  auto has = [&] {
    std::vector<std::string> m = ProxyMessages(dir_.path());
    return std::find(m.begin(), m.end(), "written later") != m.end();
  };
  for (int i = 0; i < 1000 && !has(); ++i) ::usleep(10000);
  EXPECT_TRUE(has());
  ::close(feed[1]);  // the core ends
  // The child is not reaped until the end of the test, so the follower has to recognise the end of
  // the core from a zombie.
  for (int i = 0; i < 1000 && CoreOutputFollowed(dir_.path()); ++i) ::usleep(10000);
  EXPECT_FALSE(CoreOutputFollowed(dir_.path()));
  // The last line, without its end, once the core has ended.
  EXPECT_EQ(ProxyMessages(dir_.path()).back(), "last words");
  ::waitpid(pid, nullptr, 0);
}

// The service's managed core goes through the slots, with the store of its
// own directory.
TEST_F(StopTest, ManagedCoreUsesTheSlots) {
  ManagedCore core(dir_.path());
  std::vector<std::string> calls;
  Ops().stop = [&](const std::string& d) {
    calls.push_back("stop " + d);
    return base::Error();
  };
  Ops().running = [&](const base::Context&, const std::string& d, const Store& s) {
    calls.push_back("running " + d + " " + std::to_string(s.port));
    return true;
  };
  EXPECT_FALSE(core.StopWindowsCore(dir_.path()));
  EXPECT_TRUE(core.Running(base::Context::Background()));
  // No store has been saved in this directory, so 17896 is the port of the store that is loaded in
  // that case.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"stop " + dir_.path(), "running " + dir_.path() + " 17896"}));
  std::ofstream(StorePath(dir_.path())) << "{broken";
  // The slot would still answer true; the false comes from the store that can't be read.
  EXPECT_FALSE(core.Running(base::Context::Background()));  // an unreadable store
  EXPECT_FALSE(core.SweepPreflight(dir_.path()));
  EXPECT_EQ(AppliedCheck(dir_.path(), "socks5://x", "r").message(), kInvalidStoreText);
}

// The applied check.
class AppliedTest : public ::testing::Test {
 protected:
  // Saves a store with one node that is also the selected one, and with a known password and
  // revision. The tests then change one thing at a time.
  void SetUp() override {
    Store s;
    s.auth = std::string(48, 'a');
    s.revision = std::string(48, 'r');
    Source src;
    src.id = "src";
    src.name = "src";
    json::Value cfg = json::Value::parse(
        R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaa","type":"socks5","server":"203.0.113.1","port":1080})");
    src.nodes.push_back(Node{"aaaaaaaaaaaaaaaaaaaaaaaa", "exit", "socks5", cfg});
    s.sources.push_back(src);
    s.selected = "aaaaaaaaaaaaaaaaaaaaaaaa";
    store_ = s;
    ASSERT_FALSE(Save(s, dir_.path()));
  }
  platform::testing::TempDir dir_{"tolv-applied"};
  Store store_;
};

TEST_F(AppliedTest, Cases) {
  const std::string url = Endpoint(store_);
  const std::string rev = store_.revision;
  // Without a written configuration there is nothing to check for local nodes, so matching
  // endpoint and revision are enough.
  EXPECT_TRUE(Applied(dir_.path(), url, rev));  // no config.yaml yet
  StoreReader reader;
  EXPECT_FALSE(AppliedCached(reader, dir_.path(), url, rev));
  std::string other_port = "socks5://tolv:" + store_.auth + "@127.0.0.1:1";
  // Three mismatches that must look the same to the caller: no revision, the right password on
  // another port, and a wrong revision.
  for (auto [u, r] : {std::pair{url, std::string()}, std::pair{other_port, rev},
                      std::pair{url, std::string(48, 'x')}}) {
    base::Result<Store> got = Applied(dir_.path(), u, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNotAppliedText);
  }
  Store empty_rev = store_;
  empty_rev.revision.clear();
  // Two empty revisions are equal but still prove nothing, so the check refuses them.
  EXPECT_EQ(CheckApplied(empty_rev, url, "").message(), kNotAppliedText);
  Store unselected = store_;
  unselected.selected = "bbbbbbbbbbbbbbbbbbbbbbbb";
  // Endpoint and revision agree here, but the selected id names no node in the store, which gives
  // a message of its own.
  EXPECT_EQ(CheckApplied(unselected, url, rev).message(), kNoSelectionText);
  ASSERT_FALSE(Write(dir_.path() + "/proxy/config.yaml",
                     "proxies:\n  - {name: x, server: localhost, port: 1}\n"));
  base::Result<Store> local = Applied(dir_.path(), url, rev);
  ASSERT_FALSE(local);
  // Store and revision still match; the refusal comes only from the written configuration, whose
  // node points at localhost.
  EXPECT_TRUE(base::Is(local.error(), ErrLocalProxyNode()));
  ASSERT_FALSE(Write(dir_.path() + "/proxy/config.yaml", "a: [\n"));  // unreadable: passes
  EXPECT_TRUE(Applied(dir_.path(), url, rev));
}

// The preferred port free for TCP but taken for UDP gives another port.
TEST(ReserveMixedPortTest, PreferredTakenForUDP) {
  base::Result<PortReservation> first = ReserveMixedPort(0);
  ASSERT_TRUE(first) << first.error().message();
  int port = first->port;
  // Reserving and releasing yields a port that was just free. Only its UDP side is then taken, so
  // a check of TCP alone would wrongly accept it.
  first->release();
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::Result<PortReservation> r = ReserveMixedPort(port);
  ASSERT_TRUE(r);
  EXPECT_NE(r->port, port);
  r->release();
  r->release();  // once only
  ::close(udp);
  // With the UDP socket closed the same port must be given again, which also shows that the
  // reservations above left nothing bound.
  base::Result<PortReservation> free = ReserveMixedPort(port);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->port, port);
  free->release();
}

TEST(PreflightProxyTest, CloseRunsOnce) {
  int runs = 0;
  PreflightProxy p("socks5://x", [&] { ++runs; });
  // Copies share the state of the close, so closing both runs the function once. The
  // default-constructed object below has no function, and closing it does nothing.
  PreflightProxy copy = p;
  p.Close();
  copy.Close();
  EXPECT_EQ(runs, 1);
  PreflightProxy absent;
  absent.Close();
}

// Sweeping with the process stop replaced: ages, locks and records.
class SweepTest : public StopTest {
 protected:
  std::string Folder(const std::string& name, bool lock, int age_seconds) {
    std::string d = ProxyDir(dir_.path()) + "/" + name;
    EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
    if (lock) {
      std::ofstream(d + "/owner.lock") << "";
      ::chmod((d + "/owner.lock").c_str(), 0600);
    }
    // Set after the lock file is made, because creating an entry in a folder renews the folder's
    // modification time and would undo the chosen age.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, d.c_str(), times, 0);
    return d;
  }
  static bool Exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
};

TEST_F(SweepTest, AgesLocksAndRecords) {
  std::vector<int> stopped;
  Ops().stop_preflight_process = [&](int pid, int64_t, const std::string&, const std::string&) {
    stopped.push_back(pid);
    return base::Error();
  };
  std::string old = Folder("preflight-old", false, 120);
  // Without a lock file only the age decides: 30 seconds is kept, as its owner may not have made
  // the lock yet, while 120 seconds is removed.
  std::string young = Folder("preflight-young", false, 30);
  std::string pid1 = Folder("preflight-pid1", true, 120);
  // Writing the record renews the folder's time, so its age doesn't explain the removal; the free
  // lock does. Pid 1 must not be signalled, but the folder still goes.
  ASSERT_FALSE(Write(pid1 + "/core.json", R"({"pid":1,"started":5})"));
  // A folder with a free lock has lost its owner and is swept even when new, after the core it
  // records has been stopped.
  std::string rec = Folder("preflight-rec", true, 0);
  ASSERT_FALSE(Write(rec + "/core.json", R"({"pid":4242,"started":5,"boot_id":"b"})"));
  std::string held = Folder("preflight-held", true, 120);
  base::Result<platform::FileLock> lock = platform::FileLock::Open(held + "/owner.lock");
  ASSERT_TRUE(lock);
  // The held lock marks a live owner, which outweighs the age of 120 seconds.
  ASSERT_FALSE(lock->TryLock());
  Folder("unrelated", false, 120);
  // Another user's folder stays, even with its lock free.
  std::string foreign = Folder("preflight-foreign", false, 120);
  // Changing the owner needs privileges, so the expectation about this folder is checked only when
  // the change worked.
  const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;

  EXPECT_FALSE(SweepPreflight(dir_.path()));
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(young));
  EXPECT_FALSE(Exists(pid1));
  EXPECT_FALSE(Exists(rec));
  EXPECT_TRUE(Exists(held));
  EXPECT_TRUE(Exists(ProxyDir(dir_.path()) + "/unrelated"));
  if (can_chown) {
    EXPECT_TRUE(Exists(foreign));
  }
  ::chown(foreign.c_str(), ::geteuid(), ::getegid());
  (void)platform::RemoveAllWritable(foreign);
  // Exactly one stop: pid 1 never reached the slot.
  EXPECT_EQ(stopped, (std::vector<int>{4242}));

  // A stop that fails keeps the folder.
  std::string again = Folder("preflight-again", true, 120);
  ASSERT_FALSE(Write(again + "/core.json", R"({"pid":4243,"started":5})"));
  Ops().stop_preflight_process = [](int, int64_t, const std::string&, const std::string&) {
    return base::Error::New(std::string(kCoreStopTimeoutText));
  };
  EXPECT_EQ(SweepPreflight(dir_.path()).message(), kCoreStopTimeoutText);
  // The record in the folder is the only way to find the core again, so it has to stay for a later
  // sweep.
  EXPECT_TRUE(Exists(again));
}

// A preflight core that ends before it is ready: the start fails with the
// exit stage and the folder goes.
TEST_F(StopTest, PreflightCoreExits) {
  const std::string script = dir_.path() + "/core.sh";
  // The configuration test passes -t as the first argument and succeeds; the real start passes -d
  // first, falls through the case and exits with 3.
  std::ofstream(script) << "#!/bin/sh\n"
                           "case \"$1\" in -t) echo test is successful; exit 0;; esac\n"
                           "exit 3\n";
  ::chmod(script.c_str(), 0755);
  core_ = script;
  // Fixes the uplink's name, so that the result doesn't depend on this machine's network.
  Ops().physical_interface = [](const base::Context&) -> base::Result<std::string> {
    return std::string("eth0");
  };
  Store s;
  s.auth = std::string(48, 'a');
  Source src;
  src.id = "src";
  src.name = "src";
  src.nodes.push_back(Node{std::string(24, 'a'), "exit", "socks5",
                           json::Value::parse(R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaa","type":"socks5",
                                                  "server":"203.0.113.1","port":1080})")});
  s.sources.push_back(src);
  s.selected = std::string(24, 'a');
  base::Result<PreflightProxy> p = StartPreflight(base::Context::Background(), dir_.path(), s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "候选代理核心启动失败：Tolv 代理核心操作失败（preflight.exit）: error");
  const CoreError* ce = base::As<CoreError>(p.error());
  ASSERT_TRUE(ce);
  // The message shown to the user names only the stage, preflight.exit; the exit status is kept as
  // the cause and is reached through CoreError.
  EXPECT_EQ(ce->cause().message(), "exit status 3");
  for (const auto& e : std::filesystem::directory_iterator(ProxyDir(dir_.path())))
    EXPECT_FALSE(e.path().filename().string().starts_with("preflight-")) << e.path();
}

// The real stop never signals a process of another boot, nor an unrelated
// one.
TEST(StopPreflightProcessTest, BootAndIdentity) {
  Sleeper other;
  base::Result<CoreIdentity> id = IdentifyCore(other.pid);
  ASSERT_TRUE(id);
  // Pid, start time and executable all match, yet the boot differs, so the record can't mean this
  // process. Leaving it alone counts as success.
  EXPECT_FALSE(StopPreflightProcess(other.pid, id->created, "another-boot", id->executable));
  EXPECT_TRUE(other.Alive());
  EXPECT_FALSE(StopPreflightProcess(other.pid, id->created + 1, CurrentBootID(), id->executable));
  EXPECT_TRUE(other.Alive());
  // Only when boot, start time and executable all agree is the process ended.
  EXPECT_FALSE(StopPreflightProcess(other.pid, id->created, CurrentBootID(), id->executable));
  EXPECT_FALSE(other.Alive());
}

}  // namespace
}  // namespace tolv::network::proxy
