// The projects area in-process, over a scripted guest: the guest commands
// are recorded and answered by the test, and the share's SSH process is a
// local program that stands in for `ssh ... sshfs` (it exits, or it stays).
#include "internal/files/projects/area.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/http.h"

namespace tolv::files::projects {
namespace {

using namespace std::chrono_literals;
using Folders = std::vector<std::string>;

// Exercises the project area through its direct calls and its HTTP routes, with the guest, the
// browser and the environment's state played by fields of one fixture. MakeCore turns those fields
// into callbacks, area() builds the Area on first use, and Call and List turn a body or a query
// into a request and return the recorded answer. Because the callbacks read the fields at the time
// they are called, a test can change readiness, terminals or failures between two requests to the
// same Area. Results are then read back from the recorded scripts and SSH arguments, from
// ShareLive and from the stored projects file.
mode_t CurrentUmask() {
  // The mask can be read only by setting a new one, so zero goes in and the old value is put back
  // at once. It belongs to the whole process, so keep the two calls together.
  const mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

TEST(SystemFolders, RootAndTheSystemFoldersAreRefusedClientSharesAreNot) {
  struct Case {
    const char* folder;
    bool refused;
  };
  // Trailing slashes do not change the answer, as /usr/ and /mnt// show, and names are compared by
  // whole path components: /usrx and /tmpx are accepted although they begin with the letters of a
  // refused folder. Under /run one entry is refused and another accepted.
  const Case cases[] = {
      {"/", true},          {"/etc", true},        {"/usr/share", true},
      {"/usr/", true},      {"/var/lib/x", true},  {"/run/user/0", true},
      {"/tmp/project", false}, {"/home/u/work", false}, {"/usrx", false},
      // The guest uses these in place: the folders themselves would be
      // mounted over and given to the work user; below them is fine.
      {"/tmp", true},       {"/tmp/", true},       {"/srv", true},
      {"/mnt", true},       {"/media", true},      {"/mnt//", true},
      {"/srv/www", false},  {"/mnt/data", false},  {"/media/usb/p", false},
      {"/tmpx", false},
      {"/run/tolv-client-projects/0123456789abcdef0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemFolder(c.folder), c.refused) << c.folder;
}

// ---- A scripted service ---------------------------------------------------------

class AreaTest : public ::testing::Test {
 protected:
  // The folders are real directories because mounting puts a token file into them. They are made
  // in the order a, b, c, so folders_[0] ends in /a; the listing test relies on these names.
  void SetUp() override {
    ASSERT_FALSE(config_.path().empty());
    for (const char* name : {"a", "b", "c"}) {
      const std::string dir = root_.path() + "/" + name;
      ASSERT_TRUE(std::filesystem::create_directory(dir));
      folders_.push_back(dir);
    }
  }
  // The callbacks capture this, and the Area holds pointers to op_, mu_, waiters_ and
  // monitor_done_. Destroying it here, while the fixture is still whole, keeps them valid for as
  // long as the Area can use them.
  void TearDown() override { area_.reset(); }

  Core MakeCore() {
    Core c;
    // This value is copied when the Area is built, unlike the fields read through callbacks. A
    // test that wants another configuration folder must set config_dir_ before its first use of
    // area(), List or Call.
    c.config_dir = config_dir_.empty() ? config_.path() : config_dir_;
    c.op = &op_;
    c.mu = &mu_;
    // The callbacks whose names end in _locked read their fields without taking mu_, leaving that
    // to the caller. The mutex is not recursive, so locking here as well would deadlock a caller
    // that already holds it.
    c.ready_locked = [this] { return ready_; };
    c.closing_locked = [this] { return closing_; };
    c.job_running = [this] { return job_.load(); };
    c.operation_waiters = &waiters_;
    c.monitor_done = &monitor_done_;
    c.epoch = [this](const base::Context&) -> std::optional<base::Context> { return epoch_; };
    c.lifetime = [] { return base::Context::Background(); };
    c.operation_context = [] { return base::Context::Background(); };
    c.active_workspace_locked = [this] { return active_; };
    c.file_cache_locked = [] { return false; };
    // Unlike the _locked callbacks this one takes mu_ itself, so it must be called without the
    // mutex held.
    c.write_active_workspace = [this](const std::string& w) -> base::Error {
      std::lock_guard lock(mu_);
      active_ = w;
      return {};
    };
    // A script is recorded before its answer is chosen, so refused commands are in scripts_ too
    // and an empty scripts_ proves that the guest was never asked. The answer depends on how the
    // script begins.
    c.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      std::lock_guard lock(guest_mu_);
      scripts_.push_back(script);
      // This is the script that prepares a mount point. Looking for the quoted folder followed by
      // a space keeps an entry such as /x/a in fail_prepare_ from also refusing /x/ab.
      if (script.starts_with("if findmnt")) {
        for (const std::string& f : fail_prepare_)
          if (script.find(base::ShellQuote(f) + " ") != std::string::npos)
            return base::Fail("prepare refused");
        // These two lines are the user and group ids of the mount: they come back as
        // uid=1000,gid=1000 in the sshfs options that the first mounting test expects.
        return std::string("1000\n1000\n");
      }
      // This is the check that the token can be read through the mount. Empty output without an
      // error means verified; an error means not yet, and with verify_ok_ false a mount keeps
      // failing here until its process exits or the budget runs out.
      if (script.starts_with("mountpoint -q ")) {
        if (!verify_ok_) return base::Fail("exit status 1");
        return std::string();
      }
      // Other commands, such as the cache drop sent by Refresh, succeed with empty output.
      return std::string();
    };
    c.ssh_target = [] { return base::Result<std::string>(std::string("guest")); };
    // The arguments are recorded but not run. The program started is share_program_, read at each
    // start, so a test can choose before a mount whether the share's process stays or exits.
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      std::lock_guard lock(guest_mu_);
      ssh_args_.push_back(args);
      proc::Command cmd;
      cmd.name = "/bin/sh";
      cmd.args = {"-c", share_program_};
      return cmd;
    };
    c.environment_dir = [this] { return environment_dir_; };
    c.managed_host = [] { return false; };
    c.work_user = [] { return std::string("tolv"); };
    c.terminals = [this] { return terminals_; };
    // One matching folder in the list is enough. With cli_folder_ empty nothing matches, since the
    // folders passed in are not empty strings.
    c.host_cli_uses = [this](const Folders& f) {
      for (const std::string& x : f)
        if (x == cli_folder_) return true;
      return false;
    };
    // The body is recorded even when the browser is unreachable, which lets a test prove through
    // an empty browser_calls_ that the browser was not asked at all.
    c.browser_action = [this](const base::Context&,
                              const std::string& body) -> base::Result<std::string> {
      browser_calls_.push_back(body);
      if (!browser_reply_) return base::Fail(std::string("unreachable"));
      return *browser_reply_;
    };
    c.vm_owners = [this]() -> base::Result<Folders> { return owners_; };
    // The budget is short because the timeout test waits it out in full. The monitor wait is kept
    // well above the 200 ms for which the lock test holds its tick, so that wait can end in
    // success.
    c.mount_budget = 1500ms;
    c.monitor_wait = 2000ms;
    return c;
  }
  // Building on first use, not in SetUp, gives a test the chance to change config_dir_ first.
  // Later calls return the same Area, so shares and errors last for the whole test.
  Area& area() {
    if (!area_) area_ = std::make_unique<Area>(MakeCore());
    return *area_;
  }
  // Counts processes started so far, not those still alive: a share that died and was replaced
  // counts twice.
  size_t SshStarts() {
    std::lock_guard lock(guest_mu_);
    return ssh_args_.size();
  }
  // Counts token files left in a folder. The tests expect zero after a verified mount, after an
  // early exit and after a timeout, so each of these paths has to remove its token.
  size_t ProbesIn(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tolv-mount-probe-")) ++n;
    return n;
  }
  // The query goes in raw, so a value with special characters must be escaped by the caller, as
  // the configuration folder test does with QueryEscape.
  web::ResponseRecorder List(const std::string& query) {
    web::Request r;
    r.method = "GET";
    r.path = "/api/projects/directories";
    r.raw_query = query;
    r.target = r.path + (query.empty() ? "" : "?" + query);
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    area().ListDirectories(w, r);
    return w;
  }
  // The member pointer lets one helper serve Save, Open, Remove, Refresh and CreateDirectory. The
  // handler is called directly and no routing takes place, so the same placeholder path does for
  // all of them.
  web::ResponseRecorder Call(void (Area::*route)(web::ResponseWriter&, web::Request&),
                             const std::string& body, const base::Context& ctx = {}) {
    web::Request r;
    r.method = "POST";
    r.target = r.path = "/api/projects/x";
    // The request keeps only a pointer to this body, so it must live until the route has returned.
    web::StringBody b(body);
    r.header.Set("Content-Type", "application/json");
    r.content_length = static_cast<int64_t>(body.size());
    r.body = &b;
    // A default-constructed context has no state; it is replaced by the background context so that
    // callers can leave the argument out.
    r.ctx = ctx.state() ? ctx : base::Context::Background();
    web::ResponseRecorder w;
    (area().*route)(w, r);
    return w;
  }

  platform::testing::TempDir config_{"projects-config"};
  std::string config_dir_;  // the configuration folder when not config_
  platform::testing::TempDir root_{"projects-root"};
  Folders folders_;
  // op_ is the lock that one project operation holds from start to end; tests take it themselves
  // to play another operation. mu_ guards the small state fields for short moments.
  std::mutex op_, mu_;
  bool ready_ = true, closing_ = false;
  std::atomic<bool> job_{false};
  int waiters_ = 0;
  // Set while a network monitor tick holds op_, and empty otherwise. This is how a waiter can tell
  // a tick, which is worth waiting for, from another operation, which is not.
  std::shared_ptr<base::Signal> monitor_done_;
  // Empty unless a test sets it, as the one does whose epoch ends while a lock is waiting.
  std::optional<base::Context> epoch_;
  std::string active_;
  // Guards scripts_ and ssh_args_, apart from mu_, so recording a command does not depend on
  // whether the caller holds the state lock.
  std::mutex guest_mu_;
  std::vector<std::string> scripts_;
  std::vector<std::vector<std::string>> ssh_args_;
  Folders fail_prepare_;
  bool verify_ok_ = true;
  // With exec the sleep takes over the shell's process id, so a signal sent to the recorded pid
  // reaches the sleep itself and leaves no child behind.
  std::string share_program_ = "exec sleep 60";
  // A path that matches none of the test folders, so they need a real mount unless a test names
  // one of them here.
  std::string environment_dir_ = "/nonexistent/environment";
  std::vector<TerminalUse> terminals_;
  std::string cli_folder_;
  // The default is a browser that answers and has no tabs open, which passes the idle check. An
  // empty optional stands for a browser that cannot be reached.
  std::optional<std::string> browser_reply_ = std::string(R"({"tabs":[]})");
  std::vector<std::string> browser_calls_;
  Folders owners_;
  std::unique_ptr<Area> area_;
};

// ---- Mounting -------------------------------------------------------------------------

TEST_F(AreaTest, AVerifiedMountIsLiveAndASecondOneStartsNoProcess) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means that the call succeeded.
  ASSERT_FALSE(area().EnsureProjectShare(folders_[0]));
  EXPECT_TRUE(area().ShareLive(folders_[0]));
  ASSERT_EQ(SshStarts(), 1u);
  const std::vector<std::string> args = ssh_args_[0];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-T");
  EXPECT_EQ(args[1], "guest");
  EXPECT_EQ(args[2], "--");
  const std::string q = base::ShellQuote(folders_[0]);
  // In slave mode sshfs speaks its protocol over standard input and output, so the ssh process
  // itself carries the files and the source needs no host name, just a colon and the path. The
  // share therefore lives as long as that process.
  EXPECT_EQ(args[3], "exec sshfs " + base::ShellQuote(":" + folders_[0]) + " " + q +
                         " -o slave,allow_other,cache=no,nodev,nosuid,uid=1000,gid=1000");
  // The verification read the token through the mount point.
  bool verified = false;
  for (const std::string& s : scripts_)
    if (s.starts_with("mountpoint -q " + q + " && test \"$(cat " + folders_[0] +
                      "/.tolv-mount-probe-"))
      verified = true;
  EXPECT_TRUE(verified);
  // The token has done its work once it was read back, and must not stay behind in the user's
  // folder.
  EXPECT_EQ(ProbesIn(folders_[0]), 0u);

  // The share is live, so the second call returns success without another start and the count
  // stays at 1.
  ASSERT_FALSE(area().EnsureProjectShare(folders_[0]));
  EXPECT_EQ(SshStarts(), 1u);
  area().CloseShares();
  EXPECT_FALSE(area().ShareLive(folders_[0]));
}

TEST_F(AreaTest, ASharesProcessThatDiedIsReplaced) {
  ASSERT_FALSE(area().EnsureProjectShare(folders_[0]));
  auto pids = area().SharePids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // The death of the process is noticed some time after the signal, so this polls up to 200 times
  // at 10 ms, about two seconds, and the assertion below decides.
  for (int i = 0; i < 200 && area().ShareLive(folders_[0]); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(area().ShareLive(folders_[0]));
  ASSERT_FALSE(area().EnsureProjectShare(folders_[0]));
  EXPECT_EQ(SshStarts(), 2u);
  EXPECT_TRUE(area().ShareLive(folders_[0]));
}

TEST_F(AreaTest, SshfsThatExitsAtOnceFailsWithTheConnectText) {
  // The exit status is zero on purpose: a share's process that ends early is a failure whatever
  // its status. Verification is switched off as well, so that it cannot succeed before the exit is
  // noticed.
  share_program_ = "exit 0";
  verify_ok_ = false;
  base::Error err = area().EnsureProjectShare(folders_[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "项目文件夹未能连接，原有环境与会话保持运行");
  EXPECT_FALSE(area().ShareLive(folders_[0]));
  EXPECT_EQ(ProbesIn(folders_[0]), 0u);
  // Not a known folder: no failure record.
  EXPECT_TRUE(area().ShareErrors().empty());
}

TEST_F(AreaTest, ATokenThatNeverReadsBackTimesOutAfterTheBudget) {
  verify_ok_ = false;
  // The process keeps sleeping here, so nothing but the budget can end the attempt. The lower
  // bound of 1400 ms leaves 100 ms of slack under the configured 1500 ms.
  const auto start = std::chrono::steady_clock::now();
  base::Error err = area().EnsureProjectShare(folders_[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "项目文件夹连接超时，原有环境与会话保持运行");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_FALSE(area().ShareLive(folders_[0]));
  EXPECT_EQ(ProbesIn(folders_[0]), 0u);
  // Giving up also has to end the process that was started; otherwise it would still be listed
  // here.
  EXPECT_TRUE(area().SharePids().empty());
}

TEST_F(AreaTest, AKnownFoldersFailureIsRecordedAndASuccessClearsIt) {
  // The first list holds the known paths and the second the groups. Being in the first is what
  // makes the failure below leave a record, which the early exit test does not get for its unknown
  // folder.
  ASSERT_FALSE(WriteSharedProjects(config_.path(), {{folders_[0]}, {}}));
  fail_prepare_ = {folders_[0]};
  base::Error err = area().EnsureProjectShare(folders_[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "无法在 Tolv 中准备项目目录");
  ASSERT_EQ(area().ShareErrors().size(), 1u);
  // A record is the text of a JSON object with path before message, so this comparison also fixes
  // the order of the fields.
  EXPECT_EQ(area().ShareErrors()[0],
            "{\"path\":\"" + folders_[0] + "\",\"message\":\"无法在 Tolv 中准备项目目录\"}");
  fail_prepare_.clear();
  ASSERT_FALSE(area().EnsureProjectShare(folders_[0]));
  EXPECT_TRUE(area().ShareErrors().empty());
}

TEST_F(AreaTest, TheEnvironmentFolderConnectsWithoutAMountAndSystemFoldersNever) {
  // The folder is declared to be the environment's own before the call, so it counts as connected
  // with no guest command and no process. The empty scripts_ at the end covers this call and the
  // refused one together.
  environment_dir_ = folders_[1];
  ASSERT_FALSE(area().EnsureProjectShare(folders_[1]));
  EXPECT_EQ(SshStarts(), 0u);
  base::Error err = area().EnsureProjectShare("/usr/share");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "系统目录不能共享");
  EXPECT_TRUE(scripts_.empty());
}

TEST_F(AreaTest, RestoreMountsEveryKnownFolderRecordsFailuresAndPicksAWorkspace) {
  ASSERT_FALSE(WriteSharedProjects(config_.path(), {{folders_[0], folders_[1]}, {}}));
  // The first folder fails and the second must still be mounted, so one failure may not end the
  // loop. With no active workspace set, the choice falls on folders_[1], the one that connected.
  fail_prepare_ = {folders_[0]};
  area().RestoreProjectShares();
  EXPECT_FALSE(area().ShareLive(folders_[0]));
  EXPECT_TRUE(area().ShareLive(folders_[1]));
  ASSERT_EQ(area().ShareErrors().size(), 1u);
  EXPECT_NE(area().ShareErrors()[0].find(folders_[0]), std::string::npos);
  EXPECT_EQ(active_, folders_[1]);
}

// ---- The operation lock ------------------------------------------------------------

TEST_F(AreaTest, TheLockIsTriedAndWaitsOnlyBehindANetworkMonitorTick) {
  // Free: taken.
  ASSERT_TRUE(area().LockProjectOperation(base::Context::Background()));
  // Held by another project operation (no tick): refused at once.
  EXPECT_FALSE(area().LockProjectOperation(base::Context::Background()));
  // A successful LockProjectOperation leaves op_ held, and releasing it is up to the caller.
  op_.unlock();

  // Held by a tick: waits and succeeds once it ends.
  op_.lock();
  monitor_done_ = std::make_shared<base::Signal>();
  // A copy is kept because monitor_done_ is reset before the signal is sent, and the signal must
  // outlive that reset.
  auto tick = monitor_done_;
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    {
      // The tick ends as one step under mu_: the marker is cleared and op_ released together, so
      // the waiter cannot see one without the other. The count of 1 shows that the waiter has
      // announced itself. The signal is sent after mu_ is free again.
      std::lock_guard lock(mu_);
      EXPECT_EQ(waiters_, 1);
      monitor_done_.reset();
      op_.unlock();
    }
    tick->notify();
  });
  EXPECT_TRUE(area().LockProjectOperation(base::Context::Background()));
  release.join();
  EXPECT_EQ(waiters_, 0);
  op_.unlock();
}

TEST_F(AreaTest, BehindATickTheLockFailsAtOnceForAJobOrAnEnvironmentThatIsNotReady) {
  // op_ is held and the signal is never sent, so a call that chose to wait could not succeed. The
  // two refusals must come from the job and from readiness, each tried alone.
  op_.lock();
  monitor_done_ = std::make_shared<base::Signal>();
  job_ = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(area().LockProjectOperation(base::Context::Background()));
  job_ = false;
  ready_ = false;
  EXPECT_FALSE(area().LockProjectOperation(base::Context::Background()));
  // Without the refusal the lock would wait behind the tick, which never
  // ends here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Waiting, the epoch ends: refused.
  ready_ = true;
  // The environment is ready again and no job runs, so this call does wait. Ending the epoch after
  // 150 ms must turn the wait into a refusal, and waiters_ must be back at zero on that path too.
  auto [epoch, end_epoch] = base::WithCancel(base::Context::Background());
  epoch_ = epoch;
  std::thread lock_account([&] {
    std::this_thread::sleep_for(150ms);
    end_epoch();
  });
  EXPECT_FALSE(area().LockProjectOperation(base::Context::Background()));
  lock_account.join();
  EXPECT_EQ(waiters_, 0);
  op_.unlock();
}

// ---- Idle checks ----------------------------------------------------------------------

TEST_F(AreaTest, TheIdleCheckAnswersItsFirstFinding) {
  const Folders project = {folders_[0], folders_[1]};
  EXPECT_FALSE(area().CheckProjectFoldersIdle(base::Context::Background(), {}, true));
  // The busy folder is the second of the two, which shows that the check looks beyond the
  // workspace. Each finding is cleared before the next one is set up, so the answers cannot mask
  // one another.
  cli_folder_ = folders_[1];
  EXPECT_EQ(area().CheckProjectFoldersIdle({}, project, true).message(),
            "请先结束正在使用此目录的 Tolv 命令，再移除项目。");
  cli_folder_.clear();
  // The same terminal is tried with both values of its second field: true does not block the
  // removal, false does.
  terminals_ = {{folders_[0], true}};
  EXPECT_FALSE(area().CheckProjectFoldersIdle(base::Context::Background(), project, true));
  terminals_ = {{folders_[0], false}};
  EXPECT_EQ(area().CheckProjectFoldersIdle({}, project, true).message(),
            "请先关闭此项目的终端，再移除项目。会话历史会保留。");
  terminals_.clear();

  struct Case {
    std::optional<std::string> reply;
    std::string want;
  };
  const std::string unverifiable =
      "暂时无法核对文件编辑器。请恢复浏览器连接，或保存工作并停止环境后再移除项目。";
  // A reply that cannot be understood, with tabs missing or null or with text that is not JSON,
  // counts as unknown and not as idle. Of the readable ones, a page in the project and an editor
  // elsewhere pass with an empty message; an editor in either project folder blocks.
  const Case cases[] = {
      {std::nullopt, unverifiable},
      {std::string("{}"), unverifiable},
      {std::string("not json"), unverifiable},
      {std::string(R"({"tabs":null})"), unverifiable},
      {std::string(R"({"tabs":[]})"), ""},
      {std::string(R"({"tabs":[{"kind":"page","workspace":")" + folders_[0] + "\"}]}"), ""},
      {std::string(R"({"tabs":[{"kind":"editor","workspace":"/elsewhere"}]})"), ""},
      {std::string(R"({"tabs":[{"kind":"editor","workspace":")" + folders_[1] + "\"}]}"),
       "请先保存文件并关闭此项目的编辑器，再移除项目。"},
  };
  for (const Case& c : cases) {
    browser_reply_ = c.reply;
    EXPECT_EQ(area().CheckProjectFoldersIdle(base::Context::Background(), project, true).message(),
              c.want)
        << c.reply.value_or("(unreachable)");
  }
  // Without the conversation check the browser is not asked.
  browser_calls_.clear();
  // The browser would fail if it were asked, so success here already shows that it was skipped.
  browser_reply_ = std::nullopt;
  EXPECT_FALSE(area().CheckProjectFoldersIdle(base::Context::Background(), project, false));
  EXPECT_TRUE(browser_calls_.empty());
}

// ---- Routes ---------------------------------------------------------------------------

TEST_F(AreaTest, SaveRefusesBadNamesAndFolderCountsBeforeAnythingElse) {
  ready_ = false;  // the name rule comes before readiness
  const std::string a = folders_[0];
  struct Case {
    std::string body;
  };
  // These are 33 entries, one over the limit, though they all name the same folder: the count is
  // taken on the list as sent, before duplicates are dropped.
  std::string thirty_three = "[";
  for (int i = 0; i < 33; ++i) thirty_three += std::string(i ? "," : "") + "\"" + a + "\"";
  thirty_three += "]";
  // In order: a name of blanks, one of 101 characters, one with a line break (the raw string
  // leaves the escape for the JSON parser), no folders, and too many folders. All get the same
  // text.
  const Case cases[] = {
      {R"({"name":"   ","folders":[")" + a + "\"]}"},
      {R"({"name":")" + std::string(101, 'x') + R"(","folders":[")" + a + "\"]}"},
      {R"({"name":"a\nb","folders":[")" + a + "\"]}"},
      {R"({"name":"ok","folders":[]})"},
      {R"({"name":"ok","folders":)" + thirty_three + "}"},
  };
  for (const Case& c : cases) {
    auto w = Call(&Area::Save, c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.body(), "请填写项目名称，并添加 1–32 个文件夹\n") << c.body;
  }
  // 100 CJK characters are a valid name; not ready with new folders: 409,
  // even for a folder that would fail validation.
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so the name has 300 bytes. It passes
  // where 101 letters failed, so the limit of 100 counts characters.
  for (int i = 0; i < 100; ++i) cjk += "项";
  auto w = Call(&Area::Save, R"({"name":")" + cjk + R"(","folders":["/no/such/folder"]})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪或正在处理其他操作，请稍后重试\n");
  EXPECT_FALSE(std::filesystem::exists(config_.path() + "/projects.json"));
}

TEST_F(AreaTest, AFailedThirdMountWritesNothingAndClosesOnlyTheNewShares) {
  const std::string a = folders_[0], b = folders_[1], c = folders_[2];
  // b had a share before the save.
  ASSERT_FALSE(area().EnsureProjectShare(b));
  // By the time c fails, a has been mounted for this save and b was found live. Undoing the save
  // must close a and leave b, so the save has to know which shares it opened itself.
  fail_prepare_ = {c};
  auto w = Call(&Area::Save, R"({"name":"演示","folders":[")" + a + "\",\"" + b + "\",\"" + c + "\"]}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "无法在 Tolv 中准备项目目录\n");
  EXPECT_FALSE(std::filesystem::exists(config_.path() + "/projects.json"));
  EXPECT_FALSE(area().ShareLive(a));
  EXPECT_TRUE(area().ShareLive(b));
  EXPECT_FALSE(area().ShareLive(c));
  // The lock can be taken again, so the failing path has released it.
  EXPECT_TRUE(op_.try_lock());
  op_.unlock();
}

TEST_F(AreaTest, SaveThenRenameInAnotherOrderKeepsTheStoredOrderAndMountsNothing) {
  const std::string a = folders_[0], b = folders_[1];
  auto w = Call(&Area::Save, R"({"name":"演示","folders":[")" + a + "\",\"" + b + "\"]}");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The first folder of a new project becomes its workspace, which later requests use as the
  // project's key.
  EXPECT_EQ(w.body(), R"({"workspace":")" + a + R"(","name":"演示","folders":[")" + a + "\",\"" +
                          b + "\"]}\n");
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->paths, (Folders{a, b}));
  ASSERT_EQ(stored->groups.size(), 1u);
  const size_t starts = SshStarts();

  // Renaming with the same set of folders needs no mount, so it works while the environment is not
  // ready. The request names b before a, yet the answer keeps a, b as stored.
  ready_ = false;
  w = Call(&Area::Save, R"({"workspace":")" + a + R"(","name":"新名","folders":[")" + b + "\",\"" +
                            a + "\"]}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"workspace":")" + a + R"(","name":"新名","folders":[")" + a + "\",\"" +
                          b + "\"]}\n");
  EXPECT_EQ(SshStarts(), starts);
  // Not while a job runs.
  job_ = true;
  w = Call(&Area::Save, R"({"workspace":")" + a + R"(","name":"再改","folders":[")" + a + "\",\"" +
                            b + "\"]}");
  EXPECT_EQ(w.status(), 409);
  job_ = false;
  ready_ = true;

  // Conflicts with the saved project.
  w = Call(&Area::Save, R"({"name":"另一个","folders":[")" + folders_[2] + "\",\"" + b + "\"]}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "文件夹已绑定到项目“新名”，请先从该项目解绑\n");
  // Here the clash is over a, the saved project's workspace, so the caller is sent to edit that
  // project. The request before it clashed over b, a further folder, and was told to unbind it
  // first.
  w = Call(&Area::Save, R"({"name":"另一个","folders":[")" + a + "\"]}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "默认文件夹已属于现有项目，请选择编辑该项目\n");
  // The workspace stays a while the list has just b: the default folder cannot be dropped, because
  // the session history hangs on it.
  w = Call(&Area::Save, R"({"workspace":")" + a + R"(","name":"x","folders":[")" + b + "\"]}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请保留项目的默认文件夹，以继续使用已有会话历史\n");
  w = Call(&Area::Save, R"({"name":"x","folders":["/run/client-projects/a"]})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "临时客户端共享请单独管理\n");
  w = Call(&Area::Save, R"({"name":"x","folders":["/usr/share"]})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "系统目录不能共享\n");
}

TEST_F(AreaTest, ANewProjectAbsorbsAKnownSingleFolder) {
  const std::string a = folders_[0], c = folders_[2];
  // A folder remembered on its own has no stored group, yet ProjectGroups reports it as a project
  // of one folder.
  ASSERT_FALSE(area().RememberSharedProject(c));
  auto before = area().ProjectGroups();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].folders, Folders{c});
  auto w = Call(&Area::Save, R"({"name":"合并","folders":[")" + a + "\",\"" + c + "\"]}");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto after = area().ProjectGroups();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  // The single-folder entry for c is gone from the result: a folder belongs to one project, and
  // the new one takes it over.
  EXPECT_EQ((*after)[0], (ProjectGroup{a, "合并", {a, c}}));
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  // The paths keep the order in which folders became known, c first and then a, while the group
  // has its own order with the workspace in front.
  EXPECT_EQ(stored->paths, (Folders{c, a}));
}

TEST_F(AreaTest, RemovingAFolderFromAProjectNeedsEveryFolderOfItIdle) {
  const std::string a = folders_[0], b = folders_[1];
  ASSERT_EQ(Call(&Area::Save, R"({"name":"P","folders":[")" + a + "\",\"" + b + "\"]}").status(),
            200);
  // A terminal in the workspace, not in the folder being removed, blocks.
  terminals_ = {{a, false}};
  auto w = Call(&Area::Save, R"({"workspace":")" + a + R"(","name":"P","folders":[")" + a + "\"]}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "请先关闭此项目的终端，再移除项目。会话历史会保留。\n");
  // The idle check comes before any change, so a refused save leaves the share of b in place.
  EXPECT_TRUE(area().ShareLive(b));
  terminals_.clear();
  w = Call(&Area::Save, R"({"workspace":")" + a + R"(","name":"P","folders":[")" + a + "\"]}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_FALSE(area().ShareLive(b));
  EXPECT_TRUE(area().ShareLive(a));
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->paths, Folders{a});
}

TEST_F(AreaTest, RemoveForgetsTheWholeProjectAndMovesTheWorkspace) {
  const std::string a = folders_[0], b = folders_[1], c = folders_[2];
  ASSERT_EQ(Call(&Area::Save, R"({"name":"P","folders":[")" + a + "\",\"" + b + "\"]}").status(),
            200);
  ASSERT_FALSE(area().RememberSharedProject(c));
  // The active workspace is a further folder of the project, not its default, so the removal has
  // to notice that any folder of the group may be the active one.
  active_ = b;
  EXPECT_TRUE(area().ShareLive(a));

  // Removing something unknown is not an error. It changes nothing and answers with the workspace
  // that is active now, which makes a repeated removal harmless.
  auto w = Call(&Area::Remove, R"({"workspace":"/not/known"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"workspace":")" + b + "\"}\n");
  for (const char* body : {R"({"workspace":""})", R"({"workspace":"/run/client-projects/x"})"}) {
    w = Call(&Area::Remove, body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "请选择已添加的项目；客户端共享请使用停止共享。\n");
  }
  // The request names b, not the workspace a, and still removes the whole project. The active
  // folder goes with it, so the one remaining folder, c, takes over.
  w = Call(&Area::Remove, R"({"workspace":")" + b + "\"}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"workspace":")" + c + "\"}\n");
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->paths, Folders{c});
  EXPECT_TRUE(stored->groups.empty());
  EXPECT_FALSE(area().ShareLive(a));
  // Removal forgets the project and detaches its share, but the user's folder stays on disk.
  EXPECT_TRUE(std::filesystem::exists(a));
}

TEST_F(AreaTest, RemoveWithTheEnvironmentStoppedAsksOnlyWhetherItStillRuns) {
  const std::string a = folders_[0];
  ASSERT_FALSE(area().RememberSharedProject(a));
  ready_ = false;
  // A stopped environment has no browser to ask, so the removal must not depend on one. What
  // decides instead is whether the owners list is empty: one entry gives 409, none gives 200.
  browser_reply_ = std::nullopt;
  owners_ = {"qemu/123"};
  auto w = Call(&Area::Remove, R"({"workspace":")" + a + "\"}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(),
            "环境仍在运行或运行状态无法确认。请恢复连接，或保存工作并停止环境后再移除项目。\n");
  owners_.clear();
  w = Call(&Area::Remove, R"({"workspace":")" + a + "\"}");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(browser_calls_.empty());
  // Busy op: refused without waiting.
  op_.lock();
  w = Call(&Area::Remove, R"({"workspace":")" + a + "\"}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "另一个操作仍在进行，请稍候\n");
  op_.unlock();
}

TEST_F(AreaTest, OpenRefusesUnknownFoldersAddsWithTheFlagAndActivates) {
  const std::string a = folders_[0], b = folders_[1];
  auto w = Call(&Area::Open, R"({"workspace":""})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请选择项目文件夹\n");
  w = Call(&Area::Open, R"({"workspace":")" + a + "\"}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请先通过打开项目添加该文件夹\n");
  // The add flag does not get round the rule for system folders. The checks after the loop show
  // that the refusal comes before anything is stored or sent to the guest.
  for (const char* refused : {"/usr/share", "/tmp", "/mnt", "/srv", "/media"}) {
    w = Call(&Area::Open, std::string(R"({"workspace":")") + refused + R"(","add":true})");
    EXPECT_EQ(w.status(), 400) << refused;
    EXPECT_EQ(w.body(), "系统目录不能共享\n") << refused;
  }
  EXPECT_FALSE(std::filesystem::exists(config_.path() + "/projects.json"));
  EXPECT_TRUE(scripts_.empty());

  w = Call(&Area::Open, R"({"workspace":")" + a + R"(","add":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"workspace":")" + a + "\"}\n");
  EXPECT_EQ(active_, a);  // no active workspace yet
  // With a workspace already active, adding b stores and connects it but leaves the choice alone;
  // the activate flag below is what switches.
  w = Call(&Area::Open, R"({"workspace":")" + b + R"(","add":true})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(active_, a);
  w = Call(&Area::Open, R"({"workspace":")" + b + R"(","activate":true})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(active_, b);
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->paths, (Folders{a, b}));

  // Busy: the recovery header.
  op_.lock();
  w = Call(&Area::Open, R"({"workspace":")" + a + "\"}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "另一个操作仍在进行，请稍候\n");
  EXPECT_EQ(w.header().Get("X-Tolv-Recovery"), "project-operation-busy");
  op_.unlock();
  ready_ = false;
  w = Call(&Area::Open, R"({"workspace":")" + a + "\"}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪或正在处理其他操作，请稍后重试\n");
}

TEST_F(AreaTest, RefreshNeedsAReadyEnvironment) {
  ready_ = false;
  // This route needs no body, so an empty one is accepted.
  auto w = Call(&Area::Refresh, "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪，请稍后重试\n");
  EXPECT_TRUE(scripts_.empty());
  ready_ = true;
  w = Call(&Area::Refresh, "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"refreshed\":true}\n");
  ASSERT_EQ(scripts_.size(), 1u);
  // Writing 2 drops cached directory entries and inodes but not file contents, enough for the
  // guest to look names up again. With -n sudo fails instead of waiting for a password.
  EXPECT_EQ(scripts_[0], "echo 2 | sudo -n tee /proc/sys/vm/drop_caches >/dev/null");
}

// ---- The folder browser's routes -------------------------------------------------------

TEST_F(AreaTest, TheListingStaysInsideThePublishedRoot) {
  // The answers contain resolved paths, and a temporary folder may be reached through a symbolic
  // link, so the expected text is built from the resolved root.
  const std::string root = *paths::Resolve(root_.path());
  platform::testing::ScopedEnv set("TOLV_PUBLISHED_WORKSPACE_ROOT", root);
  // An empty query lists the root itself. Its parent is empty because going up would leave the
  // root.
  auto w = List("");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"path\":\"" + root + "\",\"parent\":\"\",\"directories\":[{\"name\":\"a\","
                      "\"path\":\"" + root + "/a\"},{\"name\":\"b\",\"path\":\"" + root +
                      "/b\"},{\"name\":\"c\",\"path\":\"" + root + "/c\"}],\"selectable\":true}\n");
  // A relative path lists below the root; a missing one its nearest
  // existing ancestor inside the root.
  w = List("path=a");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("\"path\":\"" + root + "/a\",\"parent\":\"" + root + "\""),
            std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find("\"selectable\":true"), std::string::npos);
  w = List("path=a/missing/deeper");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("\"path\":\"" + root + "/a\""), std::string::npos) << w.body();
  // The second path has its slash percent-encoded, so the check has to work on the decoded value.
  for (const char* outside : {"path=/etc", "path=%2Ftmp"}) {
    w = List(outside);
    EXPECT_EQ(w.status(), 403) << outside;
    EXPECT_EQ(w.body(), "仅允许访问已发布的工作区目录\n") << outside;
  }
  // An invalid root answers 403 on both routes, and open and save fail with it.
  for (const char* bad : {"relative/root", "/a/../b", "/a\nb"}) {
    // The same Area answers differently as the variable changes, so the root is read for each
    // request and not kept from construction. The bad values are a relative path, one with a
    // parent step and one with a line break.
    platform::testing::ScopedEnv broken("TOLV_PUBLISHED_WORKSPACE_ROOT", std::string(bad));
    w = List("");
    EXPECT_EQ(w.status(), 403) << bad;
    EXPECT_EQ(w.body(), "发布工作区根目录配置无效\n") << bad;
    w = Call(&Area::CreateDirectory, R"({"parent":"","name":"ok"})");
    EXPECT_EQ(w.status(), 403) << bad;
    EXPECT_EQ(w.body(), "发布工作区根目录配置无效\n") << bad;
    w = Call(&Area::Save, R"({"name":"P","folders":[")" + folders_[0] + "\"]}");
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(w.body(), "发布工作区根目录配置无效\n") << bad;
    w = Call(&Area::Open, R"({"workspace":")" + folders_[0] + R"(","add":true})");
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(w.body(), "发布工作区根目录配置无效\n") << bad;
  }
}

TEST_F(AreaTest, CreatingAFolderUnderTheRootAndWithoutOne) {
  const std::string root = *paths::Resolve(root_.path());
  {
    platform::testing::ScopedEnv set("TOLV_PUBLISHED_WORKSPACE_ROOT", root);
    // The blanks around the name are trimmed before the folder is made, so the path below has
    // none.
    auto w = Call(&Area::CreateDirectory, R"({"parent":"","name":"  新项目  "})");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_NE(w.body().find("\"created\":\"" + root + "/新项目\""), std::string::npos) << w.body();
    struct stat st {};
    ASSERT_EQ(::stat((root + "/新项目").c_str(), &st), 0);
    // Under a published root the new folder is private to its owner. Without a root, at the end of
    // this test, the usual mode applies.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing directory is accepted; a file of that name is not.
    w = Call(&Area::CreateDirectory, R"({"parent":")" + root + R"(","name":"a"})");
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_NE(w.body().find("\"created\":\"" + root + "/a\""), std::string::npos);
    std::ofstream(root + "/plain") << "x";
    w = Call(&Area::CreateDirectory, R"({"parent":")" + root + R"(","name":"plain"})");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "同名文件已存在，请更换文件夹名称\n");
    w = Call(&Area::CreateDirectory, R"({"parent":"/etc","name":"x"})");
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "仅允许在已发布的工作区目录内新建文件夹\n");
    w = Call(&Area::CreateDirectory, R"({"parent":")" + root + R"(","name":"a:b"})");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "文件夹名称不能包含路径分隔符或特殊控制字符\n");
    // A name of 9000 characters is far longer than file systems accept; it must be answered as a
    // bad request, with no shortened folder left behind.
    w = Call(&Area::CreateDirectory, R"({"parent":")" + root + R"(","name":")" +
                                         std::string(9000, 'x') + "\"}");
    EXPECT_EQ(w.status(), 400);
    EXPECT_FALSE(std::filesystem::exists(root + "/" + std::string(100, 'x')));
  }
  platform::testing::ScopedEnv none("TOLV_PUBLISHED_WORKSPACE_ROOT", std::nullopt);
  auto w = Call(&Area::CreateDirectory, R"({"parent":")" + root + R"(","name":"open"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  struct stat st {};
  ASSERT_EQ(::stat((root + "/open").c_str(), &st), 0);
  // Without a root the process mask applies: with a mask of 022 the result is 0755, with 077 it is
  // 0700. The expected value is computed because the mask depends on who runs the test.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
}


// ---- Ordering and clean-up rules of the operations -----------------------------------

namespace {
// Lets the JSON library do the quoting. The workspace key is left out when empty, which is how a
// request for a new project looks in the other tests.
std::string SaveBody(const std::string& workspace, const std::string& name,
                     const std::vector<std::string>& folders) {
  nlohmann::json body = {{"name", name}, {"folders", folders}};
  if (!workspace.empty()) body["workspace"] = workspace;
  return body.dump();
}
}  // namespace

TEST_F(AreaTest, ASavedGroupBeginsWithItsDefaultFolderThenTheRequestsOrder) {
  const std::string a = folders_[0], b = folders_[1], c = folders_[2];
  ASSERT_EQ(Call(&Area::Save, SaveBody("", "P", {a, b})).status(), 200);
  // The request b, c, a, c becomes a, b, c: the default folder moves to the front, the rest keep
  // the order sent, and the second c is dropped.
  auto w = Call(&Area::Save, SaveBody(a, "P", {b, c, a, c}));
  ASSERT_EQ(w.status(), 200) << w.body();
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->groups.size(), 1u);
  EXPECT_EQ(stored->groups[0].folders, (Folders{a, b, c}));
  EXPECT_EQ(stored->paths, (Folders{a, b, c}));
  // Dropping a folder takes it out of paths and detaches it.
  ASSERT_TRUE(area().ShareLive(c));
  // Leaving b out of the list is what removes it. The remaining c, a is stored as a, c by the same
  // rule.
  w = Call(&Area::Save, SaveBody(a, "P", {c, a}));
  ASSERT_EQ(w.status(), 200) << w.body();
  stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->groups[0].folders, (Folders{a, c}));
  EXPECT_EQ(stored->paths, (Folders{a, c}));
  EXPECT_FALSE(area().ShareLive(b));
}

TEST_F(AreaTest, ASaveWhoseSecondNewShareFailsLeavesNoNewShare) {
  const std::string a = folders_[0], b = folders_[1], c = folders_[2];
  // c had a share before the save; b, the second new one, fails.
  ASSERT_FALSE(area().EnsureProjectShare(c));
  fail_prepare_ = {b};
  auto w = Call(&Area::Save, SaveBody("", "P", {a, b, c}));
  EXPECT_EQ(w.status(), 400);
  EXPECT_FALSE(area().ShareLive(a));
  EXPECT_FALSE(area().ShareLive(b));
  EXPECT_TRUE(area().ShareLive(c));
  EXPECT_FALSE(std::filesystem::exists(config_.path() + "/projects.json"));
  // The token must be gone in each folder: in a, mounted and then undone, in b, which failed, and
  // in c, whose share was there before.
  for (const std::string& f : folders_) EXPECT_EQ(ProbesIn(f), 0u) << f;
}

TEST_F(AreaTest, RemovingAProjectLeavesEveryOtherGroupAsItWas) {
  const std::string a = folders_[0], b = folders_[1], c = folders_[2];
  ASSERT_EQ(Call(&Area::Save, SaveBody("", "P", {a, b})).status(), 200);
  ASSERT_EQ(Call(&Area::Save, SaveBody("", "Q", {c})).status(), 200);
  auto before = ReadSharedProjects(config_.path());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->groups.size(), 2u);
  auto w = Call(&Area::Remove, R"({"workspace":")" + a + "\"}");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto stored = ReadSharedProjects(config_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->paths, Folders{c});
  ASSERT_EQ(stored->groups.size(), 1u);
  // Q was saved second, so it was groups[1] before the removal. The comparison covers the whole
  // group, not just its folders.
  EXPECT_EQ(stored->groups[0], before->groups[1]);
  EXPECT_FALSE(area().ShareLive(a));
  EXPECT_FALSE(area().ShareLive(b));
  EXPECT_TRUE(area().ShareLive(c));
}

TEST_F(AreaTest, TheConfigurationFolderIsNeverListed) {
  const std::string parent = folders_[0];
  // Set before the first request, because the Area copies the folder when it is built. It lies
  // inside a folder that may be browsed, so asking for it directly must be refused and listing its
  // parent must leave it out.
  config_dir_ = parent + "/tolv-config";
  ASSERT_TRUE(std::filesystem::create_directory(config_dir_));
  ASSERT_TRUE(std::filesystem::create_directory(parent + "/zeta"));
  ASSERT_TRUE(std::filesystem::create_directory(parent + "/Alpha"));
  platform::testing::ScopedEnv unset("TOLV_PUBLISHED_WORKSPACE_ROOT", std::nullopt);
  auto w = List("path=" + url::QueryEscape(config_dir_));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "Tolv 配置目录不能作为项目浏览\n");
  w = List("path=" + url::QueryEscape(parent));
  ASSERT_EQ(w.status(), 200) << w.body();
  // Exceptions are switched off, so a body that is not JSON gives a discarded value instead of
  // throwing.
  nlohmann::json listed = nlohmann::json::parse(w.body(), nullptr, false);
  std::vector<std::string> names;
  for (const auto& d : listed["directories"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta"})) << "byte order, no configuration folder";
}
}  // namespace
}  // namespace tolv::files::projects
