/*
 * Exercises the controller's files and ports against a real temporary directory and real loopback
 * sockets. The fixture supplies ports that are occupied or just released; tests pass them to
 * ListenControllerFrom as candidates and then read the port record back. Lock tests open the same
 * file twice, because the exclusion they check is between open files. Locks and listeners belong
 * to local variables, so how long a variable lives decides how long its port or lock stays
 * occupied.
 */
#include "internal/hosts/controller/control_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/socket.h"

namespace tolv::hosts::controller {
namespace {

class ControlFilesTest : public platform::testing::TempDirTest {
 protected:
  // lstat does not follow links, so a dangling symlink counts as existing while its target does
  // not.
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(Path(name).c_str(), &st) == 0;
  }
  // A file that cannot be opened reads as an empty string, so the caller's comparison fails
  // instead of this helper.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static web::ServerOptions Options() {
    web::ServerOptions o;
    o.handler = [](web::ResponseWriter& w, web::Request&) { (void)w.Write("ok"); };
    return o;
  }
  // A loopback port that something else listens on.
  static std::unique_ptr<web::Listener> Taken() {
    // Port 0 lets the system choose. The port stays taken only while the caller keeps the returned
    // listener; FreePort drops it at once and keeps just the number.
    auto l = web::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    return l ? std::move(*l) : nullptr;
  }
  // A loopback port that nothing listens on right now.
  static int FreePort() { return Taken()->port(); }

  // Gives -1, which no listener can have as its port, when the record is missing or does not
  // decode.
  int RememberedPort() const {
    ControllerPortRecord rec;
    if (records::ReadPrivate(Path(kControlPortFileName), rec, 4096)) return -1;
    return rec.port;
  }
};

TEST_F(ControlFilesTest, LockFileMustBeARegularFile) {
  ASSERT_EQ(::symlink("/etc/hostname", Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  for (const char* name : {"link", "dir", "fifo", "dangling"}) {
    auto f = OpenControlLockFile(Path(name), O_RDWR | O_CREAT);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().message(), "控制锁必须是普通文件") << name;
  }
  // Following the dangling link with O_CREAT would have created its target, so the absence shows
  // that the link was refused before anything was made.
  EXPECT_FALSE(Exists("nowhere"));
}

TEST_F(ControlFilesTest, LockFileIsCreatedPrivateOnlyWhenAsked) {
  // No O_CREAT here: a missing lock must come back as a "does not exist" error and leave the
  // directory untouched.
  auto missing = OpenControlLockFile(Path("control.lock"), O_RDWR);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  EXPECT_FALSE(Exists("control.lock"));

  auto made = OpenControllerLock(dir_, O_RDWR | O_CREAT);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(Path("control.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ControlFilesTest, LockExcludesOtherOpenFilesAndRetriesForAWhile) {
  auto a = OpenControllerLock(dir_, O_RDWR | O_CREAT);
  auto b = OpenControllerLock(dir_, O_RDWR);
  ASSERT_TRUE(a && b);
  // An error object is true on failure, so ASSERT_FALSE means that the lock was taken.
  ASSERT_FALSE(LockController(a->get()));
  // Both descriptors belong to this process. Classic per-process record locks would let the second
  // one through, so this needs a lock tied to the open file.
  EXPECT_TRUE(base::Is(LockController(b->get()), platform::ErrLockBusy()));

  const auto start = std::chrono::steady_clock::now();
  base::Error err = LockControllerForStart(b->get(), std::chrono::milliseconds(100),
                                           std::chrono::milliseconds(10));
  EXPECT_TRUE(base::Is(err, platform::ErrLockBusy()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // Released while the second one retries: it gets the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)UnlockController(a->get());
  });
  // Uses the default retry window, which must outlast the 50 ms the thread waits before it
  // unlocks.
  EXPECT_FALSE(LockControllerForStart(b->get()));
  // The thread uses a's descriptor, so it has to finish before that descriptor is locked again.
  release.join();
  // The lock really moved: b holds it now and a is the one turned away.
  EXPECT_TRUE(base::Is(LockController(a->get()), platform::ErrLockBusy()));
}

TEST_F(ControlFilesTest, ProbingTellsWhetherAServiceHoldsTheLock) {
  auto free = ControllerLockStatus(dir_);
  ASSERT_TRUE(free);
  // A lock file that does not exist counts as free.
  EXPECT_TRUE(*free);
  EXPECT_FALSE(Exists("control.lock"));  // probing creates nothing

  auto held = OpenControllerLock(dir_, O_RDWR | O_CREAT);
  ASSERT_TRUE(held);
  ASSERT_FALSE(LockController(held->get()));
  auto busy = ControllerLockStatus(dir_);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);

  // Closing the only descriptor that holds the lock releases it without an explicit unlock.
  ASSERT_FALSE(held->Close());
  ASSERT_EQ(::chmod(Path("control.lock").c_str(), 0644), 0);
  free = ControllerLockStatus(dir_);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  struct stat st {};
  ASSERT_EQ(::stat(Path("control.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // made private again

  // With a directory in its place the probe must report an error, neither free nor busy.
  std::filesystem::remove(Path("control.lock"));
  ASSERT_EQ(::mkdir(Path("control.lock").c_str(), 0700), 0);
  auto bad = ControllerLockStatus(dir_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "控制锁必须是普通文件");
}

TEST_F(ControlFilesTest, LaunchLockWaitsAsLongAsTheContextAllows) {
  auto first = AcquireControllerLaunch(base::Context::Background(), dir_);
  ASSERT_TRUE(first) << first.error().message();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(120));
  auto second = AcquireControllerLaunch(ctx, dir_);
  cancel();
  ASSERT_FALSE(second);
  // The waiter reports the context's own error, not the busy lock.
  EXPECT_TRUE(base::Is(second.error(), base::ErrDeadlineExceeded()));

  ASSERT_FALSE(UnlockController(first->get()));
  auto third = AcquireControllerLaunch(base::Context::Background(), dir_);
  EXPECT_TRUE(third);
}

TEST_F(ControlFilesTest, UnusableRememberedPortsAreIgnored) {
  // In turn: a port below 1024, one above 65535, a port of the wrong JSON type, and text that is
  // not JSON.
  struct Case {
    std::string record;
  } cases[] = {{"{\n  \"port\": 80\n}\n"},
               {"{\n  \"port\": 70000\n}\n"},
               {"{\n  \"port\": \"x\"\n}\n"},
               {"not json"}};
  for (const auto& c : cases) {
    // Written anew on each pass, because the pass before left a valid record behind.
    ASSERT_FALSE(platform::WritePrivateFile(Path(kControlPortFileName), c.record));
    const int port = FreePort();
    auto srv = ListenControllerFrom(dir_, Options(), {port});
    ASSERT_TRUE(srv) << c.record << srv.error().message();
    EXPECT_EQ((*srv)->port(), port) << c.record;
    EXPECT_EQ(RememberedPort(), port) << c.record;
  }
}

TEST_F(ControlFilesTest, RememberedPortIsUsedAndKept) {
  const int port = FreePort();
  ASSERT_FALSE(records::WritePrivate(Path(kControlPortFileName), ControllerPortRecord{port}));
  struct stat before {};
  ASSERT_EQ(::stat(Path(kControlPortFileName).c_str(), &before), 0);
  // The only candidate is occupied, so getting `port` proves that the remembered one was tried.
  auto taken = Taken();
  auto srv = ListenControllerFrom(dir_, Options(), {taken->port()});
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_EQ((*srv)->port(), port);
  struct stat after {};
  ASSERT_EQ(::stat(Path(kControlPortFileName).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
}

TEST_F(ControlFilesTest, TakenPortsArePassedOver) {
  auto remembered = Taken();
  ASSERT_FALSE(
      records::WritePrivate(Path(kControlPortFileName), ControllerPortRecord{remembered->port()}));
  auto first = Taken();
  const int free = FreePort();
  auto srv = ListenControllerFrom(dir_, Options(), {first->port(), free});
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_EQ((*srv)->port(), free);
  EXPECT_EQ(RememberedPort(), free);
  // Pins the exact bytes: two-space indentation and a final newline.
  EXPECT_EQ(Read(kControlPortFileName), "{\n  \"port\": " + std::to_string(free) + "\n}\n");
}

TEST_F(ControlFilesTest, AllPortsTakenGivesASystemPortThatIsRemembered) {
  std::vector<std::unique_ptr<web::Listener>> taken;
  std::vector<int> ports;
  // The vector keeps all 31 listeners alive, so no candidate can be bound.
  for (int i = 0; i < 31; ++i) {
    taken.push_back(Taken());
    ports.push_back(taken.back()->port());
  }
  auto srv = ListenControllerFrom(dir_, Options(), ports);
  ASSERT_TRUE(srv) << srv.error().message();
  const int port = (*srv)->port();
  EXPECT_GE(port, 1024);
  EXPECT_EQ(std::find(ports.begin(), ports.end(), port), ports.end());
  EXPECT_EQ(RememberedPort(), port);
  EXPECT_EQ((*srv)->addr(), "127.0.0.1:" + std::to_string(port));
}

TEST(ProcessExistsTest, LiveAndImpossibleProcesses) {
  EXPECT_TRUE(ProcessExists(::getpid()));
  // kill(2) takes 0 as the caller's process group and -1 as every process it may signal, so
  // neither may pass for a process id.
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  // 2^40 does not fit a 32-bit pid; cut to 32 bits it would become 0.
  EXPECT_FALSE(ProcessExists(int64_t{1} << 40));
}

TEST(ControlRecordTest, WrittenInDeclaredOrder) {
  ControlFile f{17777, "http://localhost:17777", "t", 42, {"0.2.5", "b", 1, 42}};
  auto text = json::Encode(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"port":17777,"origin":"http://localhost:17777","token":"t","pid":42,)"
                   R"("controller":{"version":"0.2.5","build":"b","protocol":1,"pid":42}})");
  // An empty origin is left out of the JSON altogether; OpenController derives one when it is
  // absent.
  f.origin.clear();
  EXPECT_EQ(json::Encode(f)->find("origin"), std::string::npos);
  // A permission error is not "busy", so ReadControlRecord passes it on instead of reporting the
  // service as unavailable.
  EXPECT_FALSE(ControlRecordBusy(base::Errno(EACCES)));
}

}  // namespace
}  // namespace tolv::hosts::controller
