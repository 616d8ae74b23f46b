/*
 * Drives storage moves, recoveries and the rebuild reset on real files in a temporary directory
 * and compares whole directory trees before and after. Crashes are simulated by a forked child
 * that exits at a named step, after which the parent runs the recovery on what is left on disk. A
 * fake runtime records its calls and fails on request. The step and flush hooks are process-wide,
 * so the fixture clears both after each test.
 */
#include "internal/guest/environment/storage_move.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "internal/guest/environment/records.h"
#include "internal/guest/environment/storage_flush.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using Tree = std::map<std::string, std::string>;
using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using testing::MakeDirs;
using testing::Put;

// Has the form of a move's id: 32 hexadecimal digits.
constexpr const char* kOldID = "00112233445566778899aabbccddeeff";

// Each test gets its own home, configuration and target path under the temporary directory. The
// target is not created here, so a test can also check that a refused move did not make it.
class StorageMoveTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HOME", dir_ + "/home");
    config_ = dir_ + "/config";
    anchor_ = config_ + "/state";
    target_ = dir_ + "/target";
    MakeDirs(config_);
  }
  void TearDown() override {
    // Hooks may capture locals of the test body, so they must not outlive it.
    SetStorageStepHookForTesting({});
    SetStorageFlushHookForTesting({});
    TempDirTest::TearDown();
  }
  // A default storage holding an environment.
  void MakeEnvironment() {
    Put(anchor_ + "/vuvu/env-12345678/vuvu.yaml", "cpus: 2\n");
    // 1536 KiB of data, so the copy has something to report as progress and reaches the copy-chunk
    // step.
    Put(anchor_ + "/vuvu/env-12345678/disk", std::string(1536 * 1024, 'd'));
    Put(anchor_ + "/vuvu/_config/default.yaml", "x: 1\n");
    // A relative link, which the tree comparison expects to find unchanged in the copy.
    ASSERT_EQ(::symlink("disk", (anchor_ + "/vuvu/env-12345678/basedisk").c_str()), 0);
  }
  StorageLocation Seen() {
    LocationRead r = ReadStorageLocation(config_);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.location;
  }
  MoveResult Move(const std::string& target, const StorageLocation& seen,
                  StorageRuntime* runtime = nullptr) {
    return MoveStorageWithRuntime(
        base::Context::Background(), config_, target, runtime,
        [this](uint64_t d, uint64_t t) { progress_.emplace_back(d, t); }, seen);
  }
  std::string RecordID() {
    // An empty string stands for an unreadable record as well as for one without an id.
    auto rec = ReadStorageRecord(config_);
    return rec ? rec->id : "";
  }
  // Runs f in a child process that ends with _exit(3) when the move reaches
  // step; answers whether it did.
  bool CrashAt(const std::string& step, const std::function<void()>& f) {
    pid_t pid = ::fork();
    if (pid == 0) {
      SetStorageStepHookForTesting([step](std::string_view s) {
        if (s == step) ::_exit(3);
      });
      f();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 0 means f finished without reaching the step, which gives false. A misspelt or
    // unreachable step therefore fails the caller's assertion.
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
  }
  // The layout after a committed move of the default storage to target_
  // with id x, from the configuration's tree before it.
  void ExpectCommitted(const Tree& before, const std::string& x) {
    Tree config;
    // The outer marker is expected, the inner one is not, because a finished recovery has removed
    // it.
    Tree data{{".tolv-storage-id", "f:" + x}, {"state", "d"}};
    const std::string backup = "state-backup-" + x;
    for (const auto& [path, what] : before) {
      if (path == "state" || path.starts_with("state/")) {
        // "state" has five characters, so state/vuvu becomes the backup name followed by /vuvu.
        config[backup + path.substr(5)] = what;
        data[path] = what;
      } else {
        config[path] = what;
      }
    }
    config["state"] = "l:" + target_ + "/state";
    // Compared as exact text, so the field order and the absence of spaces are part of the check.
    config["environment-storage.json"] = "f:{\"directory\":\"" + target_ + "\",\"id\":\"" + x +
                                         "\",\"backups\":[\"" + config_ + "/" + backup + "\"]}";
    EXPECT_EQ(testing::Tree(config_), config);
    EXPECT_EQ(testing::Tree(target_), data);
  }
  std::optional<ScopedEnv> home_;
  std::string config_, anchor_, target_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(StorageMoveTest, TargetRules) {
  MakeEnvironment();
  Put(dir_ + "/full/file", "x");
  Put(dir_ + "/plain-file", "x");
  MakeDirs(dir_ + "/empty");
  ASSERT_EQ(::symlink((dir_ + "/empty").c_str(), (dir_ + "/link").c_str()), 0);
  const std::string overlap = "请选择独立空目录，不能与程序、配置、工作区、现有存储或备份重叠";
  // The order of the rules matters here: the first failing check gives the message. The link is
  // refused although it leads to an empty folder, and a path whose parents do not exist yet is
  // accepted.
  struct Case {
    std::string target, text;
  } cases[] = {
      {"/", "请选择本地磁盘上的专用绝对路径，不能使用磁盘根目录"},
      {"relative/dir", "请选择本地磁盘上的专用绝对路径，不能使用磁盘根目录"},
      {"/proc", "请在磁盘内新建专用文件夹，不能使用卷根目录"},
      {config_, overlap},
      {config_ + "/inside", overlap},
      {dir_, overlap},
      {config_ + "-downloads/x", overlap},  // the environment directory
      {dir_ + "/plain-file", "目标必须是本地真实目录"},
      {dir_ + "/link", "目标必须是本地真实目录"},
      {dir_ + "/full", "环境存储需要专用空目录，请新建文件夹"},
      {dir_ + "/empty", ""},
      {dir_ + "/not/yet/there", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateStorageTarget(config_, c.target).message(), c.text) << c.target;
  }
  // Earlier backups are protected too.
  Put(config_ + "/environment-storage.json", R"({"directory":")" + dir_ + R"(/custom","id":")" +
                                                 kOldID + R"(","backups":[")" + dir_ +
                                                 R"(/old"]})");
  // Inside an earlier backup and equal to the current custom folder: neither path exists on disk,
  // so the comparison works on the written paths.
  EXPECT_EQ(ValidateStorageTarget(config_, dir_ + "/old/inner").message(), overlap);
  EXPECT_EQ(ValidateStorageTarget(config_, dir_ + "/custom").message(), overlap);
  // The program's own folder.
  EXPECT_EQ(validateStorageTarget(config_, dir_ + "/prog/data", dir_ + "/prog").message(), overlap);
}

TEST_F(StorageMoveTest, ManualLinkIsNotMoved) {
  MakeDirs(dir_ + "/mine/state");
  // A link at the anchor and no storage record, which is how a link set up by hand looks.
  ASSERT_EQ(::symlink((dir_ + "/mine/state").c_str(), anchor_.c_str()), 0);
  EXPECT_EQ(ValidateStorageTarget(config_, target_).message(),
            "当前环境使用手动配置的目录链接。请先恢复原目录，再使用 Tolv 迁移");
}

TEST_F(StorageMoveTest, RunningVMsBlockTheMove) {
  const std::string inst = anchor_ + "/vuvu/env-1";
  MakeDirs(inst);
  MakeDirs(anchor_ + "/vuvu/_config");
  Put(anchor_ + "/vuvu/_config/ha.pid", "garbage");  // not an instance folder
  EXPECT_FALSE(StoppedStorage(anchor_));
  // Blank and unparsable running records do not block a move.
  Put(inst + "/tolv-running.json", "  \n");
  EXPECT_FALSE(StoppedStorage(anchor_));
  Put(inst + "/tolv-running.json", "{not json");
  EXPECT_FALSE(StoppedStorage(anchor_));
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  // This test's own pid and start time make a record that is certainly alive.
  Put(inst + "/tolv-running.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"started":")" +
                                       *started + R"(","fingerprint":"f"})");
  EXPECT_EQ(StoppedStorage(anchor_).message(), "请先停止虚拟机 env-1，再迁移环境");
  // The same live pid with another start time counts as a reused pid, so the VM is taken as
  // stopped.
  Put(inst + "/tolv-running.json",
      R"({"pid":)" + std::to_string(::getpid()) + R"(,"started":"7","fingerprint":"f"})");
  EXPECT_FALSE(StoppedStorage(anchor_));
  // Valid JSON without a pid decodes to 0, which cannot be verified and is refused.
  Put(inst + "/tolv-running.json", R"({"fingerprint":"f"})");
  EXPECT_EQ(StoppedStorage(anchor_).message(), "无法核验虚拟机进程记录 tolv-running.json");
  ::unlink((inst + "/tolv-running.json").c_str());
  Put(inst + "/qemu.pid", "12ab");
  EXPECT_EQ(StoppedStorage(anchor_).message(), "无法核验虚拟机进程记录 qemu.pid");
  // Surrounding white space is trimmed. A pid file holds no start time, so a live pid is enough to
  // refuse.
  Put(inst + "/qemu.pid", " " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(StoppedStorage(anchor_).message(), "请先停止虚拟机 env-1，再迁移环境");
  ::unlink((inst + "/qemu.pid").c_str());
  // The content is a pid and a start time, which the plain number parser would reject with the
  // other message. Getting the running message shows that the launch check handled it.
  Put(inst + "/ha.starting.pid", std::to_string(::getpid()) + " " + *started);
  EXPECT_EQ(StoppedStorage(anchor_).message(), "请先停止虚拟机 env-1，再迁移环境");
}

TEST_F(StorageMoveTest, MoveDefaultStorageThenMoveItAgain) {
  MakeEnvironment();
  // Taken before the move, as the expected backup and data trees are derived from it.
  const Tree before = testing::Tree(config_);
  MoveResult moved = Move(target_, Seen());
  ASSERT_FALSE(moved.error) << moved.error.message();
  const std::string x = RecordID();
  ASSERT_EQ(x.size(), 32u);
  EXPECT_EQ(moved.location,
            (StorageLocation{target_, true, true, config_ + "/state-backup-" + x, false}));
  ExpectCommitted(before, x);
  EXPECT_EQ(platform::testing::ModeOf(target_) & 0777, 0700u);
  ASSERT_FALSE(progress_.empty());
  // Disk, then the 8 bytes of vuvu.yaml and the 5 of default.yaml: 1572864 + 8 + 5 = 1572877. The
  // link adds nothing.
  const uint64_t total = 1536 * 1024 + 8 + 5;
  // The first report comes before any byte is copied and already has the full total.
  EXPECT_EQ(progress_.front(), (std::pair<uint64_t, uint64_t>{0, total}));
  EXPECT_EQ(progress_.back(), (std::pair<uint64_t, uint64_t>{total, total}));

  // A custom storage moves on: the old folder stays as a backup and the old
  // link goes.
  const std::string second = dir_ + "/second";
  // The location returned by the first move serves as the seen location of the second.
  MoveResult again = Move(second, moved.location);
  ASSERT_FALSE(again.error) << again.error.message();
  const std::string y = RecordID();
  EXPECT_EQ(again.location.directory, second);
  EXPECT_EQ(again.location.backup, target_);
  auto rec = ReadStorageRecord(config_);
  ASSERT_TRUE(rec);
  // Backups accumulate oldest first: the renamed default folder, then the first custom folder.
  EXPECT_EQ(rec->backups, (std::vector<std::string>{config_ + "/state-backup-" + x, target_}));
  // The second move renamed the old link to this name for the switch, and the recovery then
  // removed it.
  EXPECT_FALSE(Exists(config_ + "/state-backup-" + y));
  EXPECT_EQ(ReadFile(second + "/.tolv-storage-id"), y);
  EXPECT_FALSE(Exists(second + "/state/.tolv-storage-id"));
  EXPECT_EQ(ReadFile(second + "/state/vuvu/env-12345678/vuvu.yaml"), "cpus: 2\n");
  // The old custom folder is left as it was.
  EXPECT_EQ(ReadFile(target_ + "/state/vuvu/env-12345678/vuvu.yaml"), "cpus: 2\n");
  EXPECT_EQ(ReadFile(target_ + "/.tolv-storage-id"), x);
}

TEST_F(StorageMoveTest, RefusalsChangeNothing) {
  MakeEnvironment();
  const Tree before = testing::Tree(config_);
  StorageLocation seen = Seen();
  // A seen location that differs in one field from the real one stands for a user looking at an
  // outdated view.
  StorageLocation other = seen;
  other.has_environment = false;
  EXPECT_EQ(Move(target_, other).error.message(), "环境或存储位置已改变，请重新选择");
  other = seen;
  other.directory = anchor_ + "/x";
  EXPECT_EQ(Move(target_, other).error.message(), "环境或存储位置已改变，请重新选择");
  Put(dir_ + "/full/file", "x");
  EXPECT_EQ(Move(dir_ + "/full", seen).error.message(), "环境存储需要专用空目录，请新建文件夹");
  {
    // A shared lock, as a user of the storage holds it, conflicts with the exclusive one a move
    // needs.
    testing::LockHolder running(config_ + "/environment-storage.lock", false);
    ASSERT_TRUE(running.held());
    EXPECT_EQ(Move(target_, seen).error.message(), std::string(kStorageBusyText));
  }
  Put(config_ + "/windows-guest.json", "{}");
  seen = Seen();
  EXPECT_EQ(Move(target_, seen).error.message(),
            "Windows 客机迁移需要同步更新系统管理助手的磁盘绑定");
  ::unlink((config_ + "/windows-guest.json").c_str());
  // Checked once at the end, so it covers all the refusals above. The target is missing because
  // each of them comes before the folder is made.
  EXPECT_EQ(testing::Tree(config_), before);
  EXPECT_FALSE(Exists(target_));
}

TEST_F(StorageMoveTest, ADeletedStorageIsPointedAtANewEmptyFolder) {
  MakeEnvironment();
  ASSERT_FALSE(Move(target_, Seen()).error);
  const std::string x = RecordID();
  // Deletes the custom folder behind the program's back, leaving the anchor as a link to nothing.
  ASSERT_FALSE(platform::RemoveAll(target_));
  LocationRead gone = ReadStorageLocation(config_);
  ASSERT_TRUE(base::Is(gone.error, ErrStorageDeleted()));
  const std::string fresh = dir_ + "/fresh";
  progress_.clear();
  // The location is passed on with its missing flag set; without it the move would be refused with
  // the read error.
  MoveResult moved = Move(fresh, gone.location);
  ASSERT_FALSE(moved.error) << moved.error.message();
  EXPECT_TRUE(progress_.empty()) << "nothing is copied";
  auto rec = ReadStorageRecord(config_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->directory, fresh);
  // The deleted folder is not added as a backup, since nothing of it is left.
  EXPECT_EQ(rec->backups, (std::vector<std::string>{config_ + "/state-backup-" + x}));
  // The new storage consists of the marker and an empty state folder.
  EXPECT_EQ(testing::Tree(fresh), (Tree{{".tolv-storage-id", "f:" + rec->id}, {"state", "d"}}));
  EXPECT_EQ(moved.location,
            (StorageLocation{fresh, true, false, config_ + "/state-backup-" + x, false}));
}

// Every crash point of the move: the next lock puts the storage back as it
// was, or, once the record is written, finishes the move.
TEST_F(StorageMoveTest, ACrashAtAnyStepIsFinishedOrUndoneByTheNextLock) {
  MakeEnvironment();
  const Tree before = testing::Tree(config_);
  // The flag says on which side of the commit the crash falls. A crash at "switched" comes after
  // both renames but before the record, so it is still undone.
  struct Case {
    std::string step;
    bool committed;
  } cases[] = {
      {"pending", false},     {"claimed", false},  {"copy-chunk", false},
      {"copied", false},      {"linked", false},   {"anchor-renamed", false},
      {"switched", false},    {"committed", true}, {"recover-inner-marker", true},
      {"recover-link", true}, {"cleaned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const StorageLocation seen = Seen();
    // The child must really have died at the step, or the case would prove nothing.
    ASSERT_TRUE(CrashAt(c.step, [&] { (void)Move(target_, seen); }));
    // The pending record outlives each step but "cleaned", which comes after the recovery has
    // removed it.
    EXPECT_TRUE(Exists(config_ + "/environment-storage-pending.json") || c.step == "cleaned");
    ASSERT_FALSE(RecoverStorage(base::Context::Background(), config_));
    EXPECT_FALSE(Exists(config_ + "/environment-storage-pending.json"));
    if (c.committed) {
      // The id is read after the recovery, because the child chose it and could not hand it back.
      ExpectCommitted(before, RecordID());
      // Back to the start for the next case.
      ASSERT_FALSE(platform::RemoveAll(config_));
      MakeDirs(config_);
      MakeEnvironment();
      ASSERT_EQ(testing::Tree(config_), before);
    } else {
      EXPECT_EQ(testing::Tree(config_), before);
      EXPECT_EQ(testing::Tree(target_), Tree{}) << "the target stays, empty";
    }
    // The target folder itself survives a rollback and is removed here, so that the next case
    // starts without one.
    ASSERT_FALSE(platform::RemoveAll(target_));
  }
}

// A recovery that itself dies after any of its steps is finished by the
// next one.
TEST_F(StorageMoveTest, ACrashDuringRecoveryIsFinishedByTheNextLock) {
  MakeEnvironment();
  const Tree before = testing::Tree(config_);
  // The uncommitted cases start from "switched" because that leaves the most to undo: new link,
  // renamed anchor, marked copy. Each rollback step is then reachable.
  struct Case {
    std::string move_step, recovery_step;
    bool committed;
  } cases[] = {
      {"switched", "recover-new-anchor", false},   {"switched", "recover-old-anchor", false},
      {"switched", "recover-copy-aside", false},   {"switched", "recover-copy-removed", false},
      {"switched", "recover-marker", false},       {"switched", "recover-link", false},
      {"committed", "recover-inner-marker", true}, {"committed", "recover-link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.move_step + " then " + c.recovery_step);
    const StorageLocation seen = Seen();
    // The move dies, then a first recovery dies too.
    SetStorageStepHookForTesting({});
    ASSERT_TRUE(CrashAt(c.move_step, [&] { (void)Move(target_, seen); }));
    // The second crash is in the recovery, on the files the first one left behind.
    ASSERT_TRUE(CrashAt(c.recovery_step,
                        [&] { (void)RecoverStorage(base::Context::Background(), config_); }));
    // The third run must cope with steps that are already done, such as an anchor already restored
    // or a copy already set aside.
    ASSERT_FALSE(RecoverStorage(base::Context::Background(), config_));
    EXPECT_FALSE(Exists(config_ + "/environment-storage-pending.json"));
    if (c.committed) {
      ExpectCommitted(before, RecordID());
      ASSERT_FALSE(platform::RemoveAll(config_));
      MakeDirs(config_);
      MakeEnvironment();
    } else {
      EXPECT_EQ(testing::Tree(config_), before);
      EXPECT_EQ(testing::Tree(target_), Tree{});
    }
    ASSERT_FALSE(platform::RemoveAll(target_));
  }
}

// A power loss right after any step from the switch on must find what the
// record names: the new folder's own entries (its `state` folder and its
// marker), the new folder's entry in its parent, and the entries of every
// folder the move created on the way there, flushed after the last write
// into them and before the switch.
TEST_F(StorageMoveTest, TheNewFolderAndItsParentsAreFlushedBeforeTheSwitch) {
  struct Case {
    std::string name;
    std::string target;  // below dir_
    bool deleted;        // a deleted storage is pointed at the target
  } cases[] = {
      {"a copy into an empty folder", "/target", false},
      {"a copy into a folder the move creates", "/deep/er/target", false},
      {"a deleted storage pointed at a new folder", "/fresh", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(platform::RemoveAll(config_));
    MakeDirs(config_);
    MakeEnvironment();
    const std::string n = dir_ + c.target;
    StorageLocation seen = Seen();
    if (c.deleted) {
      // A complete move followed by deleting its folder produces the deleted state, with the
      // anchor left as a dangling link.
      ASSERT_FALSE(Move(dir_ + "/gone", seen).error);
      ASSERT_FALSE(platform::RemoveAll(dir_ + "/gone"));
      LocationRead gone = ReadStorageLocation(config_);
      ASSERT_TRUE(base::Is(gone.error, ErrStorageDeleted()));
      seen = gone.location;
    } else if (c.target == "/target") {
      // Just the first case starts with an existing empty target; in the others the move has to
      // make the folder.
      MakeDirs(n);
    }
    std::mutex mu;
    // Steps and flushes go into one list, so that their relative order can be checked.
    std::vector<std::string> events;
    SetStorageStepHookForTesting([&](std::string_view step) {
      std::lock_guard lock(mu);
      events.push_back("step " + std::string(step));
    });
    SetStorageFlushHookForTesting([&](const std::string& path) {
      std::lock_guard lock(mu);
      events.push_back("flush " + path);
    });
    MoveResult moved = Move(n, seen);
    SetStorageStepHookForTesting({});
    SetStorageFlushHookForTesting({});
    ASSERT_FALSE(moved.error) << moved.error.message();

    auto first = [&](const std::string& event) -> size_t {
      auto it = std::find(events.begin(), events.end(), event);
      // A missing event yields the size of the list, which the ASSERT_LT checks turn into a
      // failure.
      return it == events.end() ? events.size() : static_cast<size_t>(it - events.begin());
    };
    // The last write into the new tree's folders: the inner marker, or the
    // last chunk of the copy.
    size_t last_write = first("flush " + n + "/state/.tolv-storage-id");
    ASSERT_LT(last_write, events.size()) << "the inner marker is flushed";
    // With a copy, the last chunk comes after the inner marker and moves the mark forward. A
    // deleted storage has no chunks, so the marker stays the last write.
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] == "step copy-chunk") last_write = std::max(last_write, i);
    }
    std::vector<std::string> must = {n + "/state", n};
    // Collects the parents up to and including dir_. For /deep/er/target these are deep/er, deep
    // and dir_ itself; the length test ends the loop above dir_.
    for (std::string up = platform::DirOf(n); up.size() >= dir_.size(); up = platform::DirOf(up)) {
      must.push_back(up);
    }
    for (const char* step : {"anchor-renamed", "switched", "committed"}) {
      SCOPED_TRACE(step);
      const size_t at = first("step " + std::string(step));
      ASSERT_LT(at, events.size()) << "the move reaches the step";
      for (const std::string& path : must) {
        bool flushed = false;
        // Only flushes strictly between the last write and the step count, as an earlier one would
        // not cover entries written after it.
        for (size_t i = last_write + 1; i < at; ++i) flushed = flushed || events[i] == "flush " + path;
        EXPECT_TRUE(flushed) << path << " is flushed after the last write into it and before "
                             << step;
      }
    }
  }
}

TEST_F(StorageMoveTest, RollbackStopsWhenBothTheOldDataAndTheAnchorAreThere) {
  MakeEnvironment();
  const StorageLocation seen = Seen();
  // Stops between the two renames: the old data has its backup name and the anchor is free.
  ASSERT_TRUE(CrashAt("anchor-renamed", [&] { (void)Move(target_, seen); }));
  // Something appeared at the anchor meanwhile.
  MakeDirs(anchor_);
  auto pending = ReadFile(config_ + "/environment-storage-pending.json");
  base::Error err = RecoverStorage(base::Context::Background(), config_);
  ASSERT_TRUE(err);
  // A prefix check, because the id at the end of the path is random.
  EXPECT_EQ(err.message().rfind("请保留旧环境并检查迁移目录：" + config_ + "/state-backup-", 0), 0u)
      << err.message();
  // The pending record must be unchanged, or the next attempt could not find the backup.
  EXPECT_EQ(ReadFile(config_ + "/environment-storage-pending.json"), pending);
  // Every lock is refused with it until the user has looked.
  EXPECT_EQ(GetStorageLocation(config_).error.message(), err.message());
}

// A fake runtime that records its calls and fails where told.
class FakeRuntime : public StorageRuntime {
 public:
  std::vector<std::string> calls;
  // Names the call that shall fail: "snapshot", "begin" or "switch". Empty lets all succeed.
  std::string fail;
  std::string name = "fake";
  std::optional<StorageSnapshot> snapshot;  // what SnapshotMove gives, when set
  base::Result<StorageSnapshot> SnapshotMove(const base::Context&,
                                             const std::string& source) override {
    calls.push_back("snapshot " + source);
    if (fail == "snapshot") return base::Fail("snapshot failed");
    if (snapshot) return *snapshot;
    // By default one path inside the source is managed, so a move with this runtime also tests
    // that the copy leaves it out.
    return StorageSnapshot{json::Raw{R"({"disk":1})"}, {}, {source + "/vuvu/_config"}};
  }
  std::string Name() override { return name; }
  base::Error BeginMove(const base::Context&, const StorageTransition& t) override {
    calls.push_back("begin " + t.destination);
    return fail == "begin" ? base::Error::New("begin failed") : base::Error();
  }
  base::Error SwitchMove(const base::Context&, const StorageTransition&) override {
    calls.push_back("switch");
    return fail == "switch" ? base::Error::New("switch failed") : base::Error();
  }
  base::Error RecoverMove(const base::Context&, bool committed, const StorageTransition&) override {
    // Records which way the recovery went, which the tests read from the last call.
    calls.push_back(committed ? "recover committed" : "recover rolled back");
    return {};
  }
};

TEST_F(StorageMoveTest, ARuntimeIsToldEveryStepAndItsManagedFilesStay) {
  MakeEnvironment();
  FakeRuntime rt;
  MoveResult moved = Move(target_, Seen(), &rt);
  ASSERT_FALSE(moved.error) << moved.error.message();
  // The final call comes from the recovery that ends a successful move too, with committed set.
  EXPECT_EQ(rt.calls,
            (std::vector<std::string>{"snapshot " + anchor_, "begin " + target_ + "/state",
                                      "switch", "recover committed"}));
  EXPECT_FALSE(Exists(target_ + "/state/vuvu/_config")) << "managed paths are not copied";
  EXPECT_TRUE(Exists(target_ + "/state/vuvu/env-12345678/disk"));
}

TEST_F(StorageMoveTest, AFailingRuntimeStepIsRolledBack) {
  MakeEnvironment();
  const Tree before = testing::Tree(config_);
  for (std::string step : {"begin", "switch"}) {
    FakeRuntime rt;
    rt.fail = step;
    MoveResult moved = Move(target_, Seen(), &rt);
    // The message is the step's alone. A recovery that failed as well would have been joined to
    // it, so this also shows that the rollback worked.
    EXPECT_EQ(moved.error.message(), step + " failed");
    EXPECT_EQ(rt.calls.back(), "recover rolled back");
    EXPECT_EQ(testing::Tree(config_), before);
    // The target stays as an empty folder, which the second round accepts again as a valid target.
    EXPECT_EQ(testing::Tree(target_), Tree{});
  }
}

TEST_F(StorageMoveTest, ARuntimeSnapshotIsCheckedBeforeAnythingChanges) {
  MakeEnvironment();
  const Tree before = testing::Tree(config_);
  const std::string ok_state = R"({"disk":1})";
  // The first case has a valid state but no runtime name, and the second the reverse. The backup
  // cases cover a relative path, one inside the target and one that contains it. The managed cases
  // cover a relative path, the source itself and a path outside it.
  struct Case {
    std::string name;
    StorageSnapshot snapshot;
    std::string text;
  } cases[] = {
      {"", {json::Raw{ok_state}, {}, {}}, "客机存储事务缺少有效的恢复信息"},
      {"fake", {json::Raw{"{not json"}, {}, {}}, "客机存储事务缺少有效的恢复信息"},
      {"fake", {json::Raw{ok_state}, {"relative/backup"}, {}}, "客机备份路径与迁移目标冲突"},
      {"fake", {json::Raw{ok_state}, {target_ + "/inner"}, {}}, "客机备份路径与迁移目标冲突"},
      {"fake", {json::Raw{ok_state}, {dir_}, {}}, "客机备份路径与迁移目标冲突"},
      {"fake", {json::Raw{ok_state}, {}, {"vuvu/_config"}}, "客机管理文件超出当前存储目录"},
      {"fake", {json::Raw{ok_state}, {}, {anchor_}}, "客机管理文件超出当前存储目录"},
      {"fake", {json::Raw{ok_state}, {}, {dir_ + "/elsewhere"}}, "客机管理文件超出当前存储目录"},
  };
  for (const Case& c : cases) {
    FakeRuntime rt;
    rt.name = c.name;
    rt.snapshot = c.snapshot;
    EXPECT_EQ(Move(target_, Seen(), &rt).error.message(), c.text) << c.name;
    EXPECT_EQ(testing::Tree(config_), before);
    // The snapshot is checked before the target folder is created.
    EXPECT_FALSE(Exists(target_));
  }
}

TEST_F(StorageMoveTest, ARuntimeRecordThatDoesNotHoldTogetherIsRefused) {
  MakeEnvironment();
  FakeRuntime rt;
  const StorageLocation seen = Seen();
  // At "claimed" the pending record already holds the full transition, which the test then alters.
  ASSERT_TRUE(CrashAt("claimed", [&] { (void)Move(target_, seen, &rt); }));
  const std::string path = config_ + "/environment-storage-pending.json";
  const std::string good = ReadFile(path);
  // The transition names another destination.
  std::string bad = good;
  const std::string dest = "\"destination\":\"" + target_ + "/state\"";
  // Guards the replacement below: if the record were written in another form, the test would stop
  // here instead of testing nothing.
  ASSERT_NE(bad.find(dest), std::string::npos) << bad;
  bad.replace(bad.find(dest), dest.size(), "\"destination\":\"" + dir_ + "/other/state\"");
  Put(path, bad);
  EXPECT_EQ(RecoverStorage(base::Context::Background(), config_, &rt).message(),
            "客机存储恢复记录损坏");
  EXPECT_EQ(ReadFile(path), bad) << "the record stays";
  // With the original record back, the same recovery succeeds, so the refusal had not damaged
  // anything.
  Put(path, good);
  EXPECT_FALSE(RecoverStorage(base::Context::Background(), config_, &rt));
}

TEST_F(StorageMoveTest, APendingMoveOfAMissingRuntimeBlocksTheLock) {
  MakeEnvironment();
  FakeRuntime rt;
  const StorageLocation seen = Seen();
  ASSERT_TRUE(CrashAt("switched", [&] { (void)Move(target_, seen, &rt); }));
  base::Error err = RecoverStorage(base::Context::Background(), config_);
  EXPECT_TRUE(base::Is(err, ErrStorageRuntimeRequired()));
  // Reading the location needs the shared lock, and that cannot be had while the move is
  // unsettled.
  EXPECT_TRUE(base::Is(GetStorageLocation(config_).error, ErrStorageRuntimeRequired()));
  FakeRuntime other;
  other.name = "other";
  // Having some runtime is not enough; its name must match the one in the record.
  EXPECT_TRUE(base::Is(RecoverStorage(base::Context::Background(), config_, &other),
                       ErrStorageRuntimeRequired()));
  ASSERT_FALSE(RecoverStorage(base::Context::Background(), config_, &rt));
  // One call only: those made during the move happened in the child, and the refused recoveries
  // never reached a runtime.
  EXPECT_EQ(rt.calls, std::vector<std::string>{"recover rolled back"});
}

// Across volumes: the target is a tmpfs of its own (as root, in a mount
// namespace of a child process, so nothing outside the test sees it).
TEST_F(StorageMoveTest, AMoveToAnotherVolumeKeepsTheDiskSparse) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  MakeEnvironment();
  {
    int fd = ::open((anchor_ + "/vuvu/env-12345678/diffdisk").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // A file of 64 MiB with four bytes written at 32 MiB, so nearly all of it is a hole.
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, 32 << 20), 4);
    ::close(fd);
  }
  const std::string volume = dir_ + "/volume";
  MakeDirs(volume);
  const StorageLocation seen = Seen();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Mounts are made private first, so that the tmpfs does not spread to the parent's mount
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256m") != 0) {
      ::_exit(2);
    }
    const std::string target = volume + "/storage";
    MoveResult moved = Move(target, seen);
    // Each check has its own exit code, as the child cannot use the test assertions of the parent;
    // 2 is kept for an environment that does not allow the mount.
    if (moved.error) ::_exit(3);
    struct stat st {};
    if (::stat((target + "/state/vuvu/env-12345678/diffdisk").c_str(), &st) != 0) ::_exit(4);
    // st_blocks counts units of 512 bytes. The copy must keep the full length of 64 MiB while
    // occupying at most 1 MiB.
    if (st.st_size != (64 << 20) || st.st_blocks * 512 > (1 << 20)) ::_exit(5);
    if (ReadFile(target + "/state/vuvu/env-12345678/disk") != std::string(1536 * 1024, 'd'))
      ::_exit(6);
    struct stat a {
    }, b{};
    // Different device numbers prove that the target really was on another volume.
    if (::stat(target.c_str(), &a) != 0 || ::stat(config_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
      ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed in the child";
}

TEST_F(StorageMoveTest, RebuildResetSetsTheRecordsAsideAndKeepsTheData) {
  MakeEnvironment();
  ASSERT_FALSE(Move(target_, Seen()).error);
  // Kept to show that the archived record is the original, byte for byte.
  const std::string record = ReadFile(config_ + "/environment-storage.json");
  ASSERT_FALSE(ResetBrokenStorageForRebuild(config_));
  struct stat st {};
  ASSERT_EQ(::lstat(anchor_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The anchor was a link after the move; now it is a new, empty, private folder.
  EXPECT_TRUE(platform::testing::ListDir(anchor_).empty());
  EXPECT_FALSE(Exists(config_ + "/environment-storage.json"));
  std::string archive;
  for (const std::string& name : platform::testing::ListDir(config_)) {
    if (name.starts_with("storage-recovery-archive-")) archive = config_ + "/" + name;
  }
  ASSERT_FALSE(archive.empty());
  // One for the slash, 25 for the prefix storage-recovery-archive- and 16 for the hexadecimal
  // digits of 8 random bytes.
  EXPECT_EQ(archive.size(), config_.size() + 1 + 25 + 16);
  EXPECT_EQ(ReadFile(archive + "/environment-storage.json"), record);
  EXPECT_TRUE(Exists(target_ + "/state/vuvu/env-12345678/disk")) << "the custom data stays";

  // Held elsewhere: refused at once.
  testing::LockHolder running(config_ + "/environment-storage.lock", false);
  // Even a shared holder blocks the reset, which takes the lock exclusively and does not wait.
  ASSERT_TRUE(running.held());
  EXPECT_EQ(ResetBrokenStorageForRebuild(config_).message(), std::string(kStorageBusyText));
}

TEST_F(StorageMoveTest, RebuildResetMovesAFileAtTheAnchorAside) {
  // A plain file where the storage folder belongs.
  Put(anchor_, "junk");
  ASSERT_FALSE(ResetBrokenStorageForRebuild(config_));
  std::string archive;
  for (const std::string& name : platform::testing::ListDir(config_)) {
    if (name.starts_with("storage-recovery-archive-")) archive = config_ + "/" + name;
  }
  ASSERT_FALSE(archive.empty());
  // The file is kept in the archive under a fixed name, and a folder takes its place at the
  // anchor.
  EXPECT_EQ(ReadFile(archive + "/state-file"), "junk");
  EXPECT_TRUE(platform::testing::ListDir(anchor_).empty());
}

}  // namespace
}  // namespace tolv::guest::environment
