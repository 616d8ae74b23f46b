// The environment commands as the service runs them: what a command
// receives, how its failure reads, and the stop of the environment, with a
// small shell script in place of this program's own executable.
#include "internal/guest/environment/bringup.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/versions.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::guest::environment {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;

// ---- What a command receives ---------------------------------------------------

TEST(CommandOperationTest, ByFirstWordOrSetupLabel) {
  // An empty label leaves progress disengaged, so these rows take the wording from the first word
  // of args. An engaged progress whose label is empty is a different input and is checked after
  // the loop.
  struct Case {
    std::vector<std::string> args;
    std::string label;  // "" for no progress
    std::string want;
  };
  // The label wins over the command word when there is one, and loses its prefix only if it has
  // it: "正在启动本机环境" becomes "启动本机环境", while "校验镜像" comes back whole. An empty argument list must
  // give the general wording, so the first word cannot be read without checking that it exists.
  for (const Case& c : std::vector<Case>{
           {{"setup"}, "", "准备 Linux 环境"},
           {{"vm-start", "--reset"}, "", "启动环境"},
           {{"stop", "--keep-proxy"}, "", "停止环境"},
           {{"down"}, "", "停止环境"},
           {{"update-tools"}, "", "执行环境操作"},
           {{}, "", "执行环境操作"},
           {{"setup"}, "正在准备 Debian 12 镜像", "准备 Debian 12 镜像"},
           {{"vm-start"}, "正在启动本机环境", "启动本机环境"},
           {{"vm-start"}, "校验镜像", "校验镜像"},
       }) {
    std::optional<jobs::SetupProgress> progress;
    if (!c.label.empty()) {
      progress.emplace();
      progress->label = c.label;
    }
    EXPECT_EQ(CommandOperation(c.args, progress), c.want) << c.label;
  }
  // A setup may have reported a phase before it has a label. Progress is then present but names
  // nothing, and the operation must fall back to the command word rather than come out empty.
  jobs::SetupProgress unlabelled;
  unlabelled.phase = "image";
  EXPECT_EQ(CommandOperation({"setup"}, unlabelled), "准备 Linux 环境");
}

TEST(CommandLimitedTest, OnlySetupAloneAndVmStartRunUnlimited) {
  struct Case {
    std::vector<std::string> args;
    bool limited;
  };
  // The two unlimited commands are matched differently: `setup` by the whole argument list, so one
  // more word brings the limit back, and `vm-start` by its first word, so `--reset` stays
  // unlimited.
  for (const Case& c : std::vector<Case>{
           {{"setup"}, false},
           {{"setup", "--rebuild"}, true},
           {{"vm-start"}, false},
           {{"vm-start", "--reset"}, false},
           {{"stop", "--keep-proxy"}, true},
           {{"stop", "--keep-proxy", "base-building"}, true},
           {{"update-tools"}, true},
       }) {
    EXPECT_EQ(CommandLimited(c.args), c.limited) << c.args.size();
  }
}

class BringupDirTest : public platform::testing::TempDirTest {};

TEST_F(BringupDirTest, WorkingDirectory) {
  const std::string env_dir = dir_ + "/environment";
  const std::string gone = dir_ + "/gone";
  ASSERT_EQ(::mkdir(env_dir.c_str(), 0700), 0);
  // A path that exists but is a file cannot be a working directory. For `stop` it has to count the
  // same as a missing folder, so a bare existence test would not be enough.
  platform::testing::WriteFile(dir_ + "/plain", "x", 0600);
  EXPECT_EQ(CommandDirectory(dir_, "", {"vm-start"}), dir_);
  EXPECT_EQ(CommandDirectory(dir_, env_dir, {"vm-start"}), env_dir);
  EXPECT_EQ(CommandDirectory(dir_, env_dir, {"stop", "--keep-proxy"}), env_dir);
  // A stop must run even when the environment folder is gone.
  EXPECT_EQ(CommandDirectory(dir_, gone, {"stop", "--keep-proxy"}), dir_);
  EXPECT_EQ(CommandDirectory(dir_, dir_ + "/plain", {"stop"}), dir_);
  // Other commands keep the folder they name, and fail there.
  EXPECT_EQ(CommandDirectory(dir_, gone, {"vm-start"}), gone);
}

TEST(CommandEnvironmentTest, VariablesFollowTheBaseInTheirOrder) {
  Preferences p;
  p.debian_mirror = "nju";
  p.install_tls12_compat = true;
  // The base entries stay first and in the order given, not sorted in with the others. The
  // expected vector also fixes the order of the added ones: configuration, mirror, TLS option,
  // theme and last the job id.
  EXPECT_EQ(CommandEnvironment({"PATH=/bin", "HOME=/h"}, "/c/config.json", {"vm-start"}, p, "dark",
                               "0123456789ab"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "TOLV_CONFIG=/c/config.json",
                                      "TOLV_DEBIAN_MIRROR_ORDER=nju", "TOLV_INSTALL_TLS12_COMPAT=1",
                                      "TOLV_GUEST_THEME=dark", "TOLV_JOB_ID=0123456789ab"}));
  // Setup progress only for `setup` alone; the theme only for vm-start;
  // the job id always, empty without a job.
  EXPECT_EQ(CommandEnvironment({}, "/c/config.json", {"setup"}, {}, "dark", ""),
            (std::vector<std::string>{"TOLV_CONFIG=/c/config.json", "TOLV_SETUP_PROGRESS=1",
                                      "TOLV_JOB_ID="}));
  // One word after `setup` is enough to drop TOLV_SETUP_PROGRESS. Default preferences add neither
  // a mirror nor a TLS variable, so only the configuration path and the job id remain.
  EXPECT_EQ(CommandEnvironment({}, "/c/config.json", {"setup", "--x"}, {}, "", ""),
            (std::vector<std::string>{"TOLV_CONFIG=/c/config.json", "TOLV_JOB_ID="}));
  // An empty theme is left out even for `vm-start`, whereas an empty job id is still passed as
  // "TOLV_JOB_ID=". A reader of the variables can rely on the second being set, not on the first.
  EXPECT_EQ(CommandEnvironment({}, "/c/config.json", {"vm-start"}, {}, "", "j"),
            (std::vector<std::string>{"TOLV_CONFIG=/c/config.json", "TOLV_JOB_ID=j"}));
}

// ---- How a failure reads -------------------------------------------------------------

bool IsUserFailure(const base::Error& err) {
  // Tells an error worded for the user from a plain one by its type in the chain, not by its text.
  // The cancellation test uses the negative, since a cancelled command must come back as the bare
  // context error.
  return base::As<usererror::Failure>(err) != nullptr;
}

TEST(ClassifyCommandFailureTest, MarkersOfTheLog) {
  const base::Error run = base::Error::New("exit status 1");
  struct Case {
    std::string log;
    std::string want;
  };
  const std::string memory =
      "启动环境失败：可用物理内存不足 3 GiB。请关闭占用内存的应用，释放内存后重试。";
  const std::string commit =
      "启动环境失败：系统提交余量不足 3 GiB。提交余量是内核提交上限（CommitLimit）减已提交量"
      "（Committed_AS）的瞬时采样，只在严格过量提交（vm.overcommit_memory=2）时计算，与可用物理"
      "内存分开。本次数值见操作详情。请关闭占用内存的应用以释放提交额度，或增加交换空间后重试。";
  // The shortfall lines as this host's command side writes them, and as a
  // command side on a Windows host writes them: the same Linux reading.
  const HostMemory short_memory{2ull << 30, 0, false};
  // With 8 GiB available the memory rule does not apply, so the 2 GiB in the second figure must be
  // what triggers the commit text. In short_memory above it is the other way round: 2 GiB
  // available is below the 3 GiB line, and the commit figure is not in use.
  const HostMemory short_commit{8ull << 30, 2ull << 30, true};
  // The first two rows take their log line from StartupShortfall itself, so writer and reader of
  // the line cannot drift apart unnoticed. Of two QEMU lines the first gives the reason, and a
  // carriage return or a space after the reason must not reach the message. In the last row the
  // memory line comes second in the log and still decides, so rule order counts, not line order.
  for (const Case& c : std::vector<Case>{
           {"checking\n" + StartupShortfall(short_memory).message() + "\n", memory},
           {StartupShortfall(short_commit).message() + "\n", commit},
           {"checking\nWindows 可用物理内存不足 3 GiB；\n", memory},
           {"Windows 系统提交余量不足 3 GiB\n", commit},
           {"a\nError: QEMU 启动失败：stand-in refused\nError: QEMU 启动失败：second\n",
            "启动环境失败：虚拟机未能启动。QEMU 启动失败：stand-in refused。请查看操作详情；"
            "仍无法启动时，在设置中导出诊断包。"},
           {"Error: QEMU 启动失败：crlf line\r\nmore\n",
            "启动环境失败：虚拟机未能启动。QEMU 启动失败：crlf line。请查看操作详情；"
            "仍无法启动时，在设置中导出诊断包。"},
           // A reason that ends with its own full stop gets no second one.
           {"Error: QEMU 启动失败：找不到系统镜像 /img/a.qcow2。 \n",
            "启动环境失败：虚拟机未能启动。QEMU 启动失败：找不到系统镜像 /img/a.qcow2。请查看操作详情；"
            "仍无法启动时，在设置中导出诊断包。"},
           // The memory line wins over a QEMU line of the same log.
           {"Error: QEMU 启动失败：no memory\nWindows 可用物理内存不足 3 GiB\n", memory},
       }) {
    base::Error err = ClassifyCommandFailure("启动环境", {"vm-start"}, c.log, run, {});
    EXPECT_EQ(err.message(), c.want) << c.log;
    EXPECT_TRUE(IsUserFailure(err));
    EXPECT_TRUE(base::Is(err, run)) << "the run error stays the cause";
  }
}

TEST(ClassifyCommandFailureTest, GuestMemoryFailureSamplesTheHost) {
  const base::Error run = base::Error::New("exit status 1");
  const std::string want =
      "启动环境失败：虚拟机内存分配失败。可用物理内存和系统提交余量都可能不足，且随时变化。"
      "请关闭占用内存的应用以释放内存和提交额度，或在“计算资源”中调低内存上限；"
      "启用了严格过量提交（vm.overcommit_memory=2）且提交余量持续偏低时，可增加交换空间。";
  HostMemory known;
  known.available_bytes = 2ull << 30;
  // The sink is captured by reference and collects what would go to the job log. It has to be
  // cleared before the second half, or the first sample would still be in it.
  std::string written;
  FailureSeams seams;
  seams.sample_memory = [&] { return known; };
  seams.write_log = [&](std::string_view text) { written += text; };
  // The log names no shortfall, only QEMU's own allocation failure. That is the case in which the
  // host is sampled after the fact, so the figures go into the log while the message itself stays
  // free of numbers.
  base::Error err = ClassifyCommandFailure(
      "启动环境", {"vm-start"}, "qemu: cannot set up guest memory 'pc.ram'\n", run, {}, seams);
  EXPECT_EQ(err.message(), want);
  EXPECT_EQ(written, "QEMU 退出后的采样记录。" + Describe(known) + "。\n");

  // Nothing known of the host: no sample is written, the failure is the same.
  written.clear();
  // A value-initialised HostMemory stands for "nothing could be read". Writing it out would put
  // zeros into the log that look like a measurement, so the sink must stay empty.
  seams.sample_memory = [] { return HostMemory{}; };
  err = ClassifyCommandFailure("启动环境", {"vm-start"}, "cannot set up guest memory\n", run, {},
                               seams);
  EXPECT_EQ(err.message(), want);
  EXPECT_EQ(written, "");
}

TEST(ClassifyCommandFailureTest, PackageAndGeneralFailures) {
  const base::Error run = base::Error::New("exit status 100");
  const std::string apt_log =
      "Temporary failure resolving 'deb.debian.org'\nAPT_FAILED exit=100 command=apt-get update\n";
  base::Error err = ClassifyCommandFailure("准备 Linux 环境", {"setup"}, apt_log, run, {});
  // The comparison with PackageInstallFailure shows which rule handled the log, and the literal
  // prefix after it pins the wording, so the test does not rest on that function alone.
  EXPECT_EQ(err.message(), usererror::PackageInstallFailure("准备 Linux 环境", run, apt_log).message());
  EXPECT_TRUE(err.message().starts_with("准备 Linux 环境失败：软件源服务器的域名解析失败"))
      << err.message();

  // No marker: the output classification, with the context's error joined.
  const base::Error ctx = base::ErrDeadlineExceeded();
  // Both errors must be found in the result: the context's tells that the time ran out, the run
  // error tells how the process ended. Dropping either one would lose information that callers
  // look up with base::Is.
  err = ClassifyCommandFailure("停止环境", {"stop", "--keep-proxy"}, "nothing known\n", run, ctx);
  EXPECT_TRUE(IsUserFailure(err));
  EXPECT_TRUE(err.message().starts_with("停止环境失败：")) << err.message();
  EXPECT_TRUE(base::Is(err, ctx));
  EXPECT_TRUE(base::Is(err, run));
}

TEST(SetupProxyPreflightFailureTest, TwoReasons) {
  const base::Error connect = base::Error::New("proxy connect failed");
  base::Error err = SetupProxyPreflightFailure(connect, true);
  // The same ending is expected under both headings, so it is built once. Only the sentence in
  // front of it depends on the flag.
  const std::string detail =
      usererror::Display("验证代理出口", connect, "请重新检测；仍失败时导出诊断包。").message();
  EXPECT_EQ(err.message(),
            "启动环境失败：代理出口预检未通过，首跳状态未确定，请检查宿主机经物理网卡到首跳节点端口的"
            "连接。" + detail);
  EXPECT_TRUE(base::Is(err, connect));
  EXPECT_TRUE(IsUserFailure(err));

  // Any other cause, and a connect failure that already carries a code.
  err = SetupProxyPreflightFailure(connect, false);
  EXPECT_EQ(err.message(), "启动环境失败：启动前的代理出口检查未通过。" + detail);
  // The flag says that the connection failed, yet this cause already carries a code and its own
  // advice. It therefore gets the general heading, and not the one that sends the user to check
  // the first hop.
  const base::Error coded =
      usererror::Coded("验证代理出口", "节点不可用", "请换一个节点。", "proxy.node", connect);
  err = SetupProxyPreflightFailure(coded, true);
  EXPECT_TRUE(err.message().starts_with("启动环境失败：启动前的代理出口检查未通过。"))
      << err.message();
}

// ---- Running commands -------------------------------------------------------------

// A host over a job manager: the running job's execution and record are the
// manager's; every call the stop makes is recorded in order.
class JobHost : public Host {
 public:
  // The host keeps a reference to the manager, so the manager must exist before it and outlive it.
  // The fixture creates and declares them in that order.
  JobHost(std::string profile, jobs::Manager& m)
      : profile_(std::move(profile)), config_(profile_ + "/config.json"), m_(m) {}
  const std::string& Profile() const override { return profile_; }
  const std::string& ConfigPath() const override { return config_; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::mutex& OperationLock() override { return op_; }
  bool JobBusy() override { return m_.Busy(); }
  void SetReady(bool ready, const GuestCredentials&) override {
    Note(ready ? "ready" : "not-ready");
  }
  // This stays false whatever SetReady was told; the tests read the recorded "ready" and
  // "not-ready" notes instead.
  bool Ready() override { return false; }
  std::shared_ptr<jobs::Execution> CurrentExecution() override { return m_.Active(); }
  Preferences PreferencesCopy() override { return preferences; }
  std::string GuestTheme() override { return guest_theme; }
  void ResetViewDemands() override { Note("reset-views"); }
  void StopAgentAwake(bool restart) override { Note(restart ? "awake-restart" : "awake-stop"); }
  bool NetworkPaused() override { return paused; }
  // The error comes back on each call, so the component update and the refusal of an older share,
  // which close the gate as well, also have to carry on past it to reach the results expected
  // below.
  base::Error CloseProxyGate(std::string_view reason) override {
    Note("close-gate " + std::string(reason));
    return base::Error::New("gate unreachable");  // ignored by the stop
  }
  base::Error RunSafetyCheck(const base::Context&) override {
    Note("safety-check");
    return safety;
  }
  base::Error StopProxyCore() override {
    Note("stop-core");
    return {};
  }
  // The execution is held through its own shared pointer while its id is looked up, so it stays
  // alive even if the job ends in between. Without an active job the answer is empty and not a
  // default record.
  std::optional<jobs::Job> RunningJob() override {
    std::shared_ptr<jobs::Execution> exec = m_.Active();
    if (!exec) return std::nullopt;
    return m_.Find(exec->id());
  }
  void CloseGuestUses() override { Note("close-uses"); }
  std::optional<bool> GateAuthorizesRun() override {
    Note("gate-status");
    return gate;
  }
  StartProbe ProbeStartExit(const base::Context&, bool) override {
    Note("probe");
    return probe;
  }
  bool ProxyConnectFailed(const base::Error&) override { return connect_failed; }
  // A configuration to check only when a proxy refusal is set.
  std::optional<base::Result<NetworkConfig>> LoadNetworkConfig() override {
    if (!proxy_refusal) return std::nullopt;
    return base::Result<NetworkConfig>(NetworkConfig{});
  }
  base::Error RequireManagedProxy(const NetworkConfig&) override { return proxy_refusal; }
  bool TransferShareCurrent() override { return transfer_current; }
  std::string EvaluateExit(const std::string&) override { return verdict; }
  base::Error BindExitPolicy(const std::string&) override {
    Note("bind-policy");
    return {};
  }

  // Gives a copy made under the lock, because job bodies run beside the test thread and may add
  // notes meanwhile. The list grows over the whole test: a second job in the same test appends to
  // the notes of the first.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Preferences preferences;
  std::string guest_theme;
  bool paused = false;
  base::Error safety;
  // Three answers matter to a start that finds the environment up: true ends it without a probe,
  // false leads to the network check alone, and no value means the gate could not be asked, which
  // makes the start stop the environment and bring it up again.
  std::optional<bool> gate = false;
  // The first member is the exit location as JSON and the second the error of the probe. The
  // default is a successful probe, so a start goes through unless a test replaces it.
  StartProbe probe{R"({"ip":"192.0.2.10","country_code":"JP","timezone":"Asia/Tokyo"})", {}, {}};
  bool connect_failed = false;
  std::string verdict = "passed";
  base::Error proxy_refusal;
  bool transfer_current = true;

 private:
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // config_ is built from profile_ in the constructor. Members are initialised in the order they
  // are declared, so profile_ has to stay in front.
  std::string profile_, config_;
  jobs::Manager& m_;
  std::mutex op_;
  // Kept apart from op_, which is handed out through OperationLock. Code that holds that lock may
  // call a recorded method, and locking the same std::mutex twice in one thread is undefined
  // behaviour.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The runtime's directories are the records' own; the base's job id is the
// test's.
class DirRuntime : public Runtime {
 public:
  // The qualified name is needed: inside this class a plain EnvironmentDir finds the member
  // itself, and the call would recurse without end.
  std::string EnvironmentDir(const std::string& profile) override {
    return environment::EnvironmentDir(profile);
  }
  std::string InstanceJobID(const std::string&, const std::string& instance) override {
    return instance == "base-building" ? base_job : "";
  }
  // While this is empty no job id is reported for the base being built. The stop test sets it in
  // order to get the extra `stop --keep-proxy base-building` command.
  std::string base_job;

  // Each attach takes the next answer; past the list, the last one.
  base::Error AttachGuest(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++attaches;
    if (attach_results.empty()) return base::Error::New("环境尚未启动");
    base::Error e = attach_results.front();
    if (attach_results.size() > 1) attach_results.erase(attach_results.begin());
    return e;
  }
  bool VMRunning(const base::Context&) override { return running; }
  bool EnvironmentPrepared() override { return prepared; }
  base::Error StopEnvironment(const base::Context&) override {
    ++stops;
    return {};
  }

  // The guest's answer to a script; none: the guest cannot be read.
  base::Result<std::string> Guest(const base::Context&, const std::string&) override {
    if (!guest_output) return base::Fail("environment is not running");
    return *guest_output;
  }

  std::optional<std::string> guest_output;
  std::vector<base::Error> attach_results;
  int attaches = 0;
  int stops = 0;
  // A start that finds running true with an outdated transfer share is refused, and the network
  // check asks it after a failure to tell a lost environment from a failed check. Tests that
  // expect a plain check failure must therefore set it.
  bool running = false;
  // Decides whether a start runs `setup` before `vm-start`, and whether a failed exit probe ends
  // the start or lets it go on offline.
  bool prepared = false;

 private:
  std::mutex mu_;
};

class RunTolvTest : public jobs::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    profile_ = root_ + "/profile";
    ASSERT_EQ(::mkdir(profile_.c_str(), 0700), 0);
    // The order matters: the host takes a reference to the manager and the runtime is attached to
    // the host, so each has to exist before the next line uses it.
    manager_ = std::make_unique<jobs::Manager>(Options());
    host_ = std::make_unique<JobHost>(profile_, *manager_);
    rt_.Attach(*host_);
    // The stand-in executable: records each call's words, directory and
    // the TOLV_* variables the service sets (the test runner's own are left
    // out), prints the output file's text for its first word,
    // then exits with that word's status (0 when none is given).
    script_ = root_ + "/tolv-standin";
    // A call is recorded before the script prints, sleeps or exits, so a command that is killed
    // while sleeping still leaves its record. The variables pass through sort and appear
    // alphabetically, whatever order the service gave them. Records are appended, each ended by a
    // line with a dot, and pile up until a test empties or removes them.
    platform::testing::WriteFile(
        script_,
        "#!/bin/bash\n"
        "d=" + root_ + "\n"
        "{ echo \"args=$*\"; echo \"cwd=$PWD\"; env | grep -E '^TOLV_(CONFIG|SETUP_PROGRESS|DEBIAN_MIRROR_ORDER|INSTALL_TLS12_COMPAT|GUEST_THEME|JOB_ID)=' | sort; echo .; } >> $d/calls\n"
        "[ -f \"$d/out-$1\" ] && cat \"$d/out-$1\"\n"
        "[ -f \"$d/sleep-$1\" ] && sleep \"$(cat $d/sleep-$1)\"\n"
        "exit $(cat \"$d/exit-$1\" 2>/dev/null || echo 0)\n",
        0700);
    options_.executable = script_;
    // Commands other than `stop` start in this folder even if it is missing, and then fail, so it
    // has to exist before the first one. The failed-stop test removes it again to reach the
    // fallback.
    ASSERT_EQ(::mkdir(EnvDir().c_str(), 0700), 0);
  }
  void TearDown() override {
    // The manager closes while the host, the runtime and the script are still in place, because
    // job bodies refer to all three.
    manager_->Close();
    ManagerTest::TearDown();
  }

  // The answer stays in force for later calls with the same first word. Answering with empty
  // output and status 0 brings back the default behaviour.
  void Answer(const std::string& word, const std::string& out, int status) {
    platform::testing::WriteFile(root_ + "/out-" + word, out, 0600);
    platform::testing::WriteFile(root_ + "/exit-" + word, std::to_string(status), 0600);
  }
  // Without a record the result is empty, so comparing with "" is how the tests state that no
  // command was started at all.
  std::string Calls() {
    return platform::testing::Exists(root_ + "/calls") ? ReadFile(root_ + "/calls") : "";
  }
  // Runs body as the body of a job of this kind and gives its record.
  jobs::Job RunJob(const std::string& kind, jobs::Step body) {
    // Waiting for the end before returning is what lets the bodies below capture local variables
    // by reference.
    auto job = manager_->Submit(Request(kind, std::move(body)));
    EXPECT_TRUE(job) << (job ? "" : job.error().message());
    return WaitFinished(*manager_);
  }
  std::string EnvDir() { return environment::EnvironmentDir(profile_); }

  std::string profile_;
  std::string script_;
  std::unique_ptr<jobs::Manager> manager_;
  std::unique_ptr<JobHost> host_;
  DirRuntime rt_;
  RunTolvOptions options_;
};

TEST_F(RunTolvTest, WithoutAJobTheJobIdIsEmptyAndTheOutputStillClassifies) {
  // No job is active here, so the command runs under the service's lifetime context. The job id
  // variable is still passed, with nothing after the equals sign.
  EXPECT_FALSE(RunTolv(*host_, rt_, {"update-tools"}, options_));
  EXPECT_EQ(Calls(), "args=update-tools\ncwd=" + EnvDir() + "\nTOLV_CONFIG=" + profile_ +
                         "/config.json\nTOLV_JOB_ID=\n.\n");

  // There is no job log to read back in this call, yet the reason printed by the command must
  // still be in the error. Classification therefore depends on the captured output and not on a
  // job.
  Answer("vm-start", "booting\nError: QEMU 启动失败：no accelerator\n", 1);
  base::Error err = RunTolv(*host_, rt_, {"vm-start"}, options_);
  EXPECT_EQ(err.message(),
            "启动环境失败：虚拟机未能启动。QEMU 启动失败：no accelerator。请查看操作详情；"
            "仍无法启动时，在设置中导出诊断包。");
}

TEST_F(RunTolvTest, InAJobTheOutputGoesToTheJobLog) {
  host_->preferences.debian_mirror = "nju";
  Answer("setup", "Installing base packages...\n", 0);
  std::string id;
  jobs::Job job = RunJob("start", [&] {
    // The id is taken inside the body, where the execution is certain to be this job's, and is
    // compared afterwards with the TOLV_JOB_ID that the command received.
    id = manager_->Active()->id();
    return RunTolv(*host_, rt_, {"setup"}, options_);
  });
  EXPECT_EQ(job.error, "");
  EXPECT_NE(job.log.find("Installing base packages..."), std::string::npos) << job.log;
  EXPECT_EQ(Calls(), "args=setup\ncwd=" + EnvDir() + "\nTOLV_CONFIG=" + profile_ +
                         "/config.json\nTOLV_DEBIAN_MIRROR_ORDER=nju\nTOLV_JOB_ID=" + id +
                         "\nTOLV_SETUP_PROGRESS=1\n.\n");
}

TEST_F(RunTolvTest, AFailureIsNamedByTheSetupLabelAndReachesTheRecordUnchanged) {
  Answer("setup", "Error: QEMU 启动失败：stand-in refused\n", 1);
  jobs::Job job = RunJob("start", [&] {
    jobs::SetupProgress p;
    p.phase = "image";
    p.label = "正在准备 Debian 13 镜像";
    // The label is set before the command runs, as a setup under way would have it. The error then
    // begins with "准备 Debian 13 镜像失败", although the command is `setup` and the job a start, and
    // the job runner must not put a second heading before it.
    manager_->Active()->SetSetupProgress(p);
    return RunTolv(*host_, rt_, {"setup"}, options_);
  });
  EXPECT_EQ(job.error,
            "准备 Debian 13 镜像失败：虚拟机未能启动。QEMU 启动失败：stand-in refused。"
            "请查看操作详情；仍无法启动时，在设置中导出诊断包。");
}

TEST_F(RunTolvTest, LimitedCommandsEndAtTheLimitAndOthersRunOn) {
  options_.limit = 300ms;
  platform::testing::WriteFile(root_ + "/sleep-stop", "30", 0600);
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = RunTolv(*host_, rt_, {"stop", "--keep-proxy"}, options_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("停止环境失败：")) << err.message();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.message();

  // Setup alone and vm-start are never limited.
  for (const std::string word : {"setup", "vm-start"}) {
    // One second is more than three times the 300 ms limit, so a limit wrongly applied to either
    // command would end it and turn the result into an error.
    platform::testing::WriteFile(root_ + "/sleep-" + word, "1", 0600);
    EXPECT_FALSE(RunTolv(*host_, rt_, {word}, options_)) << word;
  }
}

TEST_F(RunTolvTest, ACancelledJobGivesTheCancellation) {
  platform::testing::WriteFile(root_ + "/sleep-vm-start", "30", 0600);
  base::Error result;
  base::Signal ran;
  auto job = manager_->Submit(Request("start", [&] {
    result = RunTolv(*host_, rt_, {"vm-start"}, options_);
    ran.notify();
    return result;
  }));
  ASSERT_TRUE(job);
  ASSERT_TRUE(WaitActive(*manager_, job->id));
  for (int i = 0; i < 400 && Calls().empty(); i++) std::this_thread::sleep_for(10ms);
  manager_->CancelRunningBy("desktop");
  ran.wait();
  // The job's body still reads result and ran after the signal: they live
  // until the job has ended.
  WaitFinished(*manager_);
  EXPECT_TRUE(base::Is(result, base::ErrCanceled())) << result.message();
  // A cancellation passed on as a user failure would read as something gone wrong, so the
  // context's error must come back without that wrapping.
  EXPECT_FALSE(IsUserFailure(result));
}

// ---- The stop ------------------------------------------------------------------------

TEST_F(RunTolvTest, StopWithoutAnInstanceRunsNothingAndStopsTheCore) {
  // The profile has no instance configuration and no base is being built, so there is nothing for
  // a stop command to act on. The host's side is still taken down in full, and the core stops
  // because the job is a "stop" without an error.
  jobs::Job job = RunJob("stop", [&] { return StopEnvironment(*host_, rt_, options_); });
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(Calls(), "");
  // Closing the gate comes first, so the network is shut before the guest's state and uses are
  // given up. It fails in this host, and the remaining steps must follow all the same.
  EXPECT_EQ(host_->Calls(),
            (std::vector<std::string>{"close-gate 环境正在停止", "not-ready", "close-uses",
                                      "awake-restart", "stop-core"}));
}

TEST_F(RunTolvTest, StopRunsTheStopCommandThenStopsTheCore) {
  const std::string instance = InstanceDir(profile_);
  // mkdir creates one level at a time, so each parent is made in turn. The vuvu.yaml written below
  // is what gives the instance a configuration and makes the stop command run.
  ASSERT_EQ(::mkdir((profile_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((profile_ + "/state/vuvu").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(instance.c_str(), 0700), 0);
  platform::testing::WriteFile(instance + "/vuvu.yaml", "memory: 4GiB\n", 0600);
  rt_.base_job = "0123456789ab";

  std::string message;
  jobs::Job job = RunJob("stop", [&] {
    base::Error err = StopEnvironment(*host_, rt_, options_);
    // Read inside the body, after the stop has set it and before the end of the job can replace
    // it.
    message = manager_->Snapshot().message;
    return err;
  });
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(message, "正在停止 Tolv 环境…");
  const std::string calls = Calls();
  const size_t base = calls.find("args=stop --keep-proxy base-building\ncwd=" + EnvDir());
  // The line break after --keep-proxy keeps this search from matching the base-building command,
  // which starts with the same words. Only then does comparing the two positions prove that the
  // base was stopped first.
  const size_t own = calls.find("args=stop --keep-proxy\ncwd=" + EnvDir());
  EXPECT_NE(base, std::string::npos) << calls;
  EXPECT_NE(own, std::string::npos) << calls;
  EXPECT_LT(base, own);
  EXPECT_EQ(host_->Calls().back(), "stop-core");

  // Another kind of job stops neither the base being built nor the core.
  platform::testing::WriteFile(root_ + "/calls", "", 0600);
  // The base's job id is still set, so it is the kind of the job that leaves the base alone. The
  // host's notes continue from the first job, which is why only the last one is looked at.
  job = RunJob("settings", [&] { return StopEnvironment(*host_, rt_, options_); });
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(Calls().find("base-building"), std::string::npos);
  EXPECT_NE(Calls().find("args=stop --keep-proxy\n"), std::string::npos);
  EXPECT_NE(host_->Calls().back(), "stop-core");
}

TEST_F(RunTolvTest, AFailedStopLeavesTheCoreRunning) {
  const std::string instance = InstanceDir(profile_);
  ASSERT_EQ(::mkdir((profile_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((profile_ + "/state/vuvu").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(instance.c_str(), 0700), 0);
  platform::testing::WriteFile(instance + "/vuvu.yaml", "memory: 4GiB\n", 0600);
  Answer("stop", "Error: QEMU 启动失败：wedged\n", 1);
  // The folder is still empty, so rmdir succeeds. It sends this stop to the profile directory, so
  // a single run covers both the fallback and the failure.
  ASSERT_EQ(::rmdir(EnvDir().c_str()), 0);
  jobs::Job job = RunJob("stop", [&] { return StopEnvironment(*host_, rt_, options_); });
  EXPECT_EQ(job.error,
            "停止环境失败：虚拟机未能启动。QEMU 启动失败：wedged。请查看操作详情；"
            "仍无法启动时，在设置中导出诊断包。");
  // The environment directory is gone, so the stop ran in the profile.
  EXPECT_NE(Calls().find("cwd=" + profile_ + "\n"), std::string::npos) << Calls();
  // With the stop failed the guest may still be running behind the proxy, so the core must not go
  // away. The whole list is searched, because the call would be wrong at any point.
  for (const std::string& call : host_->Calls()) EXPECT_NE(call, "stop-core");
}

// ---- The start ------------------------------------------------------------------------

class StartTest : public RunTolvTest {
 protected:
  void SetUp() override {
    RunTolvTest::SetUp();
    // The normal pause of one second would make the eight tries take seconds in each test that
    // uses them all.
    options_.attach_pause = 10ms;
  }
  jobs::Job Start(bool suggestions = true, bool reset = false) {
    return RunJob("start", [this, suggestions, reset] {
      return StartEnvironmentDisk(*host_, rt_, manager_->Active()->context(), suggestions, reset,
                                  options_);
    });
  }
  // The closing line break makes this an exact match of the arguments: Ran("vm-start") is false
  // when only `vm-start --reset` was run.
  bool Ran(const std::string& args) { return Calls().find("args=" + args + "\n") != std::string::npos; }
};

TEST_F(StartTest, FreshStartRunsSetupThenVmStartAndAttaches) {
  // The first answer goes to the attach made before any command, the other two to the tries after
  // `vm-start`. The third succeeds, which gives the count of 3 below.
  rt_.attach_results = {base::Error::New("环境尚未启动"), base::Error::New("not yet"), {}};
  host_->guest_theme = "dark";
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "");
  const std::string calls = Calls();
  const size_t setup = calls.find("args=setup\n");
  const size_t start = calls.find("args=vm-start\n");
  ASSERT_NE(setup, std::string::npos) << calls;
  ASSERT_NE(start, std::string::npos) << calls;
  EXPECT_LT(setup, start);
  // The start carries the guest's look; the setup before it does not.
  EXPECT_EQ(calls.find("TOLV_GUEST_THEME="), calls.find("TOLV_GUEST_THEME=dark\n", start)) << calls;
  // The view demands start afresh with the environment.
  const std::vector<std::string> notes = host_->Calls();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "reset-views"), 1);
  EXPECT_EQ(rt_.attaches, 3) << "one attach before, two after vm-start";
  EXPECT_FALSE(job.setup_progress) << "cleared on the way out";
  // The network check ended the start.
  EXPECT_EQ(host_->Calls().back(), "safety-check");
}

TEST_F(StartTest, AnEnvironmentUpWithAnAuthorizingGateRunsNothing) {
  // The attach succeeds at once and the gate lets traffic through, so the start has nothing left
  // to do. Running the probe here would only delay a working environment.
  rt_.attach_results = {{}};
  host_->gate = true;
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(Calls(), "");
  for (const std::string& call : host_->Calls()) EXPECT_NE(call, "probe");
}

TEST_F(StartTest, AnUnauthorizedGateEndsWithTheNetworkCheck) {
  rt_.attach_results = {{}};
  // Needed for the result: if the guest did not run, the failed check would be reported as a lost
  // environment and network_check_failed would not describe it.
  rt_.running = true;
  host_->gate = false;
  host_->safety = base::Error::New("harness: safety check failed");
  jobs::Job job = Start();
  EXPECT_TRUE(job.network_check_failed);
  EXPECT_EQ(Calls(), "");
}

TEST_F(StartTest, AnUnreachableGateRestartsTheEnvironment) {
  rt_.attach_results = {{}};
  host_->gate = std::nullopt;
  // With a prepared instance the restart goes straight to `vm-start`. The stop before it is made
  // through the runtime, hence the separate counter.
  rt_.prepared = true;
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(rt_.stops, 1);
  EXPECT_TRUE(Ran("vm-start"));
  EXPECT_FALSE(Ran("setup")) << "a prepared instance needs no setup";
}

TEST_F(StartTest, NoAttachAfterEightTries) {
  // The single error repeats for every try. The job must not show it, since the environment did
  // start: the message speaks of the missing connection and points to a retry.
  rt_.attach_results = {base::Error::New("环境尚未启动")};
  jobs::Job job = Start(true, true);
  EXPECT_EQ(job.error, "环境已启动，但浏览器连接尚未就绪。请重试连接或查看操作详情。");
  EXPECT_EQ(rt_.attaches, kAttachTries) << "reset skips the first attach";
  EXPECT_TRUE(Ran("vm-start --reset"));
}

TEST_F(StartTest, AFailedProbeStopsOnlyANeverPreparedEnvironment) {
  const base::Error probe = base::Error::New("proxy connect failed");
  // The probe gives no location, only an error. The instance was never prepared, so the start ends
  // here before any command; a first setup without a working exit is not attempted.
  host_->probe = {"", probe, {}};
  rt_.attach_results = {base::Error::New("环境尚未启动")};
  jobs::Job job = Start();
  EXPECT_EQ(job.error, SetupProxyPreflightFailure(probe, false).message());
  EXPECT_EQ(Calls(), "");
  // The outcome stays the same and only the heading changes. The search for fixed words afterwards
  // shows that the two headings really differ, which comparing with the function's own result
  // would not.
  host_->connect_failed = true;
  job = Start();
  EXPECT_EQ(job.error, SetupProxyPreflightFailure(probe, true).message());
  EXPECT_NE(job.error.find("首跳状态未确定"), std::string::npos);

  // A prepared environment starts offline.
  rt_.prepared = true;
  // The probe still fails, but now the instance is prepared, so the failure no longer ends the
  // start. The first answer again covers the attach before the commands.
  rt_.attach_results = {base::Error::New("环境尚未启动"), {}};
  job = Start();
  EXPECT_EQ(job.error, "");
  EXPECT_TRUE(Ran("vm-start"));
}

TEST_F(StartTest, ExitSuggestionsRewriteTheConfiguration) {
  // Written with mode 0644 and with its keys out of alphabetical order, so that the checks below
  // can tell a rewrite from an untouched file by content as well as by mode 0600.
  platform::testing::WriteFile(host_->ConfigPath(),
                               "{\n  \"proxy_url\": \"socks5://tolv:a@127.0.0.1:1\",\n  \"timezone\": "
                               "\"UTC\",\n  \"locale\": \"en_US.UTF-8\",\n  \"browser_language\": "
                               "\"en-US\"\n}\n",
                               0644);
  host_->preferences.auto_timezone = true;
  host_->preferences.auto_language = true;
  // The time zone is taken over as it stands, while the languages come from the country code
  // through the table: BE gives "nl-BE" for the browser and "nl_BE.UTF-8" for the locale.
  host_->probe = {R"({"ip":"192.0.2.20","country":"Belgium","country_code":"BE","timezone":"Europe/Brussels"})",
                  {}, {}};
  rt_.attach_results = {base::Error::New("环境尚未启动"), {}};
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "");
  // Written as the project writes a JSON value: indented, keys in order.
  EXPECT_EQ(ReadFile(host_->ConfigPath()),
            "{\n  \"browser_language\": \"nl-BE\",\n  \"locale\": \"nl_BE.UTF-8\",\n  "
            "\"proxy_url\": \"socks5://tolv:a@127.0.0.1:1\",\n  \"timezone\": "
            "\"Europe/Brussels\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(host_->ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rt_.stops, 1) << "the environment stops before its configuration changes";

  // A verdict other than passed suggests nothing.
  const std::string before = ReadFile(host_->ConfigPath());
  host_->verdict = "failed";
  host_->probe.location = R"({"ip":"192.0.2.30","country_code":"JP","timezone":"Asia/Tokyo"})";
  job = Start();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(ReadFile(host_->ConfigPath()), before);
}

// A running VM whose transfer share is in an older layout: neither a start
// nor a vm-start goes on; the service is marked not ready, the gate closed,
// and the job carries the restart recovery. Other commands, and a VM that
// is not running, are not held back.
TEST_F(StartTest, AnOlderTransferShareOfARunningVMIsRefused) {
  rt_.running = true;
  host_->transfer_current = false;
  jobs::Job job = Start();
  EXPECT_EQ(job.error, std::string(kTransferMountMismatch));
  EXPECT_EQ(job.recovery, "environment-restart");
  EXPECT_EQ(Calls(), "");
  // The refusal has to come before the first attach as well as before the commands, since
  // attaching would already put the mismatched share to use.
  EXPECT_EQ(rt_.attaches, 0);
  std::vector<std::string> notes = host_->Calls();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "not-ready"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "close-gate " + std::string(kTransferMountMismatch)),
            notes.end());

  // The same check sits in front of `vm-start` itself and works without a job, so a caller that
  // skips the start's own checks is held back too. The error type is what carries the recovery
  // into the job's record.
  base::Error err = RunTolv(*host_, rt_, {"vm-start"}, options_);
  ASSERT_NE(base::As<jobs::ShareError>(err), nullptr) << err.message();
  EXPECT_EQ(Calls(), "");
  EXPECT_FALSE(RunTolv(*host_, rt_, {"update-tools"}, options_));
  EXPECT_TRUE(Ran("update-tools"));

  rt_.running = false;
  // The share is still marked as outdated here. A guest that is not running has no share in use,
  // so the new start is allowed and can set up the current layout.
  EXPECT_FALSE(RunTolv(*host_, rt_, {"vm-start"}, options_));
  EXPECT_TRUE(Ran("vm-start"));
}

TEST(ApplyLocationSuggestionsTest, OnlyTheSwitchedOnKeys) {
  const std::string config = R"({"timezone":"UTC","locale":"en_US.UTF-8","browser_language":"en-US"})";
  const std::string jp = R"({"country_code":"JP","timezone":"Asia/Tokyo"})";
  // The result is written anew, with keys sorted and indented, although the input was a single
  // line. A caller can therefore expect different text even for keys that kept their value.
  auto both = ApplyLocationSuggestions(config, jp, true, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both,
            "{\n  \"browser_language\": \"ja-JP\",\n  \"locale\": \"ja_JP.UTF-8\",\n  "
            "\"timezone\": \"Asia/Tokyo\"\n}\n");
  auto zone = ApplyLocationSuggestions(config, jp, true, false);
  ASSERT_TRUE(zone);
  EXPECT_NE(zone->find("\"locale\": \"en_US.UTF-8\""), std::string::npos) << *zone;
  // A country outside the table keeps the language; nothing on gives the
  // same text back.
  auto outside = ApplyLocationSuggestions(config, R"({"country_code":"XX"})", true, true);
  ASSERT_TRUE(outside);
  // No suggestion applies, so the input returns byte for byte and is not reformatted. A caller can
  // compare the texts to decide whether the configuration has to be written.
  EXPECT_EQ(*outside, config);
  EXPECT_EQ(*ApplyLocationSuggestions(config, jp, false, false), config);
  // An array is valid JSON and still refused, because suggestions are set as keys of an object.
  // The lone brace covers text that does not parse at all.
  EXPECT_FALSE(ApplyLocationSuggestions("[1]", jp, true, true));
  EXPECT_FALSE(ApplyLocationSuggestions("{", jp, true, true));
}

TEST_F(StartTest, MissingComponentsUpdateTheEnvironment) {
  // The first attach reports missing components, which leads to the component update instead of a
  // fresh start: the gate closes with that reason, `vm-start` restarts the components, and the
  // second answer lets the attach succeed. Neither setup nor the exit probe has a part in it.
  rt_.attach_results = {ErrComponentsMissingOrInterrupted(), {}};
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "");
  EXPECT_TRUE(Ran("vm-start"));
  EXPECT_FALSE(Ran("setup"));
  const std::vector<std::string> calls = host_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "close-gate " + ErrComponentsMissingOrInterrupted().message());
  for (const std::string& call : calls) EXPECT_NE(call, "probe");
}

TEST_F(StartTest, AProxyRefusalBeforeAnyCommandShowsItsOwnReason) {
  const std::string no_node = "尚未选择代理节点，请在网络与代理中添加来源并选择节点";
  // Setting the refusal also makes LoadNetworkConfig return a configuration, without which there
  // would be nothing to refuse. The reason is already a sentence for the user, so it is kept and
  // gets only the heading and a full stop.
  host_->proxy_refusal = base::Error::New(no_node);
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "启动环境失败：" + no_node + "。");
  EXPECT_EQ(job.message, "启动环境失败");
  EXPECT_EQ(Calls(), "") << "no command runs";
  const std::vector<std::string> calls = host_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "close-gate " + no_node), calls.end())
      << "the gate closes with the refusal's own text";

  // A refusal without a sentence for the user keeps the job runner's wording.
  host_->proxy_refusal = base::Error::New("proxy store unreadable");
  job = Start();
  EXPECT_TRUE(job.error.starts_with("启动环境失败：" + std::string(usererror::kUnknownReason)))
      << job.error;
}

// What the command side reports for a start it cannot make (the keeper's
// "Error: QEMU 启动失败：" line) reaches the job's record as its reason,
// from the first preparation as from a later start.
TEST_F(StartTest, TheCommandSidesReasonsReachTheJob) {
  struct Case {
    std::string word;  // the command that fails
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"setup", "找不到系统镜像 /srv/images/debian-12-tolv-0123456789abcdef.qcow2"},
           {"setup", "找不到 QEMU 程序 qemu-system-x86_64，请安装 qemu-system-x86"},
           {"vm-start", "KVM 不可用（/dev/kvm 无法打开：Permission denied），而设置要求使用 KVM"},
           {"vm-start", "找不到 QEMU 程序 qemu-system-x86_64，请安装 qemu-system-x86。"},
       }) {
    platform::testing::WriteFile(root_ + "/calls", "", 0600);
    // Answers outlive a pass of the loop, so both commands are put back to success before one is
    // made to fail. Otherwise the setup failure of an earlier row would hide the later `vm-start`
    // rows.
    Answer("setup", "", 0);
    Answer("vm-start", "", 0);
    Answer(c.word, "starting\nError: QEMU 启动失败：" + c.reason + "\n", 1);
    // A failing `vm-start` is tested on a prepared instance, where setup is skipped; a failing
    // setup needs one that is not prepared, or it would not run.
    rt_.prepared = c.word == "vm-start";
    jobs::Job job = Start();
    std::string reason = c.reason;
    // The full stop is one character but three bytes in UTF-8, so its length is taken from the
    // literal. The last row ends with one, and the message must not show two.
    if (reason.ends_with("。")) reason.resize(reason.size() - std::string_view("。").size());
    // During setup the running step's label names the failure, and `vm-start` falls back to its
    // own wording. The job's short message below stays the same for both.
    const std::string operation = c.word == "setup" ? "准备 Debian 13 镜像" : "启动环境";
    EXPECT_EQ(job.error, operation + "失败：虚拟机未能启动。QEMU 启动失败：" + reason +
                             "。请查看操作详情；仍无法启动时，在设置中导出诊断包。")
        << c.word << ": " << c.reason;
    EXPECT_EQ(job.message, "启动环境失败");
  }

  // Another "Error: " line of the command side names its reason too: no
  // image bound yet.
  platform::testing::WriteFile(root_ + "/calls", "", 0600);
  const std::string no_image =
      "未找到 Linux 系统镜像：环境尚未绑定本机的系统镜像（请在首次安装中准备镜像，或用 "
      "scripts/build-guest-image 构建后选择它）";
  // This line has no QEMU marker, so the general classification has to find the reason after
  // "Error: " and add its own advice in place of the one for a virtual machine that did not start.
  Answer("setup", "Error: " + no_image + "\n", 1);
  rt_.prepared = false;
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "准备 Debian 13 镜像失败：" + no_image + "。" +
                           std::string(usererror::kExecutionFailureAdvice));
  EXPECT_FALSE(Ran("vm-start"));
}

TEST_F(StartTest, AnUnsupportedInstallRecordStopsTheStart) {
  // The install record names a system that the start does not accept. It is read before the
  // environment is touched, so the count of attaches stays at zero.
  platform::testing::WriteFile(profile_ + "/guest-install.json",
                               R"({"version":1,"system":"ubuntu-22.04","id":"x"})", 0600);
  jobs::Job job = Start();
  EXPECT_EQ(job.error, "请从首次安装入口继续原生客户机安装");
  EXPECT_EQ(rt_.attaches, 0);
}

TEST_F(StartTest, ACancelEndsTheAttachTries) {
  // The pause is three times the 10 seconds allowed after the cancel, so a start that slept it out
  // would fail the test. It must wait on the job's context instead.
  options_.attach_pause = 30s;
  rt_.prepared = true;
  rt_.attach_results = {base::Error::New("环境尚未启动")};
  auto job = manager_->Submit(Request("start", [this] {
    return StartEnvironmentDisk(*host_, rt_, manager_->Active()->context(), true, false, options_);
  }));
  ASSERT_TRUE(job);
  // The first attach comes before the commands and the second right after `vm-start`, so a count
  // of two means that the start has reached the long pause. The count must still be two at the
  // end: a cancelled start makes no further try.
  for (int i = 0; i < 500 && rt_.attaches < 2; i++) std::this_thread::sleep_for(10ms);
  const auto t0 = std::chrono::steady_clock::now();
  manager_->CancelRunningBy("desktop");
  jobs::Job done = WaitFinished(*manager_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(done.canceled);
  EXPECT_EQ(rt_.attaches, 2);
}

// ---- The network check --------------------------------------------------------------

TEST_F(RunTolvTest, NetworkCheckUnlessPaused) {
  const base::Context ctx = base::Context::Background();
  // Keeps the guest alive through the failing check further down, so that the failure is the
  // check's own and not that of a lost environment.
  rt_.running = true;
  EXPECT_FALSE(CheckNetworkIfWanted(*host_, rt_, ctx));
  host_->safety = base::Error::New("safety check failed");
  base::Error err = CheckNetworkIfWanted(*host_, rt_, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<jobs::NetworkCheckError>(err), nullptr);
  EXPECT_EQ(err.message(), "safety check failed");
  // The wrapper adds a type for the job runner and leaves both the message and the cause as they
  // were.
  EXPECT_TRUE(base::Is(err, host_->safety));

  host_->paused = true;
  // The safety error is still set, so a check made in spite of the pause would show twice: as a
  // returned error and as one more note.
  const size_t checks = host_->Calls().size();
  EXPECT_FALSE(CheckNetworkIfWanted(*host_, rt_, ctx));
  EXPECT_EQ(host_->Calls().size(), checks) << "a paused network is not checked";
}

TEST_F(RunTolvTest, AnEnvironmentLostDuringAFailedCheckIsTheLostEnvironmentNotTheCheck) {
  const base::Context ctx = base::Context::Background();
  host_->safety = base::Error::New("safety check failed");
  rt_.running = false;  // the guest died while the check ran
  base::Error err = CheckNetworkIfWanted(*host_, rt_, ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<jobs::NetworkCheckError>(err), nullptr) << err.message();
  EXPECT_NE(err.message().find("启动环境失败：环境尚未启动"), std::string::npos) << err.message();
  EXPECT_TRUE(base::Is(err, host_->safety)) << "the check's failure stays its cause";
  const auto calls = host_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "not-ready"), calls.end()) << "the service is no longer ready";
  // A check that passes is not asked about the environment.
  host_->safety = {};
  EXPECT_FALSE(CheckNetworkIfWanted(*host_, rt_, ctx));
}

}  // namespace
}  // namespace tolv::guest::environment

namespace tolv::guest::environment {
namespace {

// The versions probe's answer for a guest with this manifest text.
std::string ProbeOutput(const std::string& manifest) {
  // Imitates the guest's answer, one key and value to a line. An empty manifest text leaves
  // "manifest=" with nothing after it, which stands for a guest without a manifest.
  return "updating=0\nmanifest=" + manifest +
         "\ntool.chromium=\ntool.code_server=\ntool.claude=\ntool.gh=\ntool.git=git version 2.39.5\n"
         "tool.mise=\n";
}

std::string ManifestOf(const std::string& revision) {
  // For "abc" this gives {"protocol":1,"revision":"abc","app_version":"1.0.0"}. The cases vary the
  // revision alone, so it must be what decides whether the components are updated.
  return R"({"protocol":1,"revision":")" + revision + R"(","app_version":"1.0.0"})";
}

class ToolsUpdateTest : public StartTest {
 protected:
  jobs::Job Tools() {
    return RunJob("tools", [this] {
      return UpgradeEnvironmentTools(*host_, rt_, manager_->Active()->context(), options_);
    });
  }
  jobs::Job Update() {
    return RunJob("update", [this] {
      return UpdateEnvironment(*host_, rt_, manager_->Active()->context(), options_);
    });
  }
  // The words of each command run, in order.
  std::vector<std::string> Words() {
    std::vector<std::string> out;
    const std::string calls = Calls();
    // The 5 is the length of "args=". In "args=vm-start\n" found at 0 the line break is at 13, so
    // 13 - 0 - 5 = 8 characters are taken. Each entry holds the full arguments of one call, spaces
    // included.
    for (size_t at = calls.find("args="); at != std::string::npos; at = calls.find("args=", at + 1)) {
      out.push_back(calls.substr(at + 5, calls.find('\n', at) - at - 5));
    }
    return out;
  }
};

TEST_F(ToolsUpdateTest, TheManifestDecidesWhetherTheComponentsGoFirst) {
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: the guest has none
    std::vector<std::string> words;
    int attaches;
  };
  // Components that are current need only `update-tools` and no new attach. An older or absent
  // manifest puts `vm-start` in front, and the one attach that follows it must succeed before the
  // tools are updated.
  const std::vector<Case> cases = {
      {"current", ManifestOf(components::CurrentRevision()), {"update-tools"}, 0},
      {"older revision", ManifestOf(std::string(64, 'a')), {"vm-start", "update-tools"}, 1},
      {"no manifest", std::nullopt, {"vm-start", "update-tools"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((root_ + "/calls").c_str());
    // One runtime serves all the rows, so the count and the answers are set again for each, and
    // the record of calls is removed, to keep a row from seeing what the one before it did.
    rt_.attaches = 0;
    rt_.running = true;
    rt_.attach_results = {{}};
    rt_.guest_output = ProbeOutput(c.manifest.value_or(""));
    jobs::Job job = Tools();
    EXPECT_EQ(job.error, "");
    EXPECT_EQ(Words(), c.words);
    EXPECT_EQ(rt_.attaches, c.attaches);
  }
}

TEST_F(ToolsUpdateTest, RefusedWithoutARunningOrReadableGuest) {
  // The guest's answer is readable and current here, so the refusal can come only from the guest
  // not running. The second half turns this round: running, but with no answer to read.
  rt_.running = false;
  rt_.guest_output = ProbeOutput(ManifestOf(components::CurrentRevision()));
  EXPECT_EQ(Tools().error, "环境尚未启动，请先启动环境");
  rt_.running = true;
  rt_.guest_output.reset();
  EXPECT_EQ(Tools().error, kVersionsUnreadable);
  EXPECT_EQ(Calls(), "");
}

TEST_F(ToolsUpdateTest, AFailedToolsCommandReachesTheJob) {
  rt_.running = true;
  rt_.guest_output = ProbeOutput(ManifestOf(components::CurrentRevision()));
  // The command reports its reason through an "Error: " line. The test looks for the reason inside
  // the job's error and leaves the heading and the advice around it open.
  Answer("update-tools", "Error: Linux 环境未在运行，请先启动环境\n", 1);
  const jobs::Job job = Tools();
  EXPECT_NE(job.error.find("Linux 环境未在运行"), std::string::npos) << job.error;
}

TEST_F(ToolsUpdateTest, TheEnvironmentUpdateClosesTheNetworkRestartsAndChecks) {
  rt_.running = true;
  // One successful answer is enough, because this update does not try to attach before `vm-start`;
  // the count of 1 below confirms it.
  rt_.attach_results = {{}};
  const jobs::Job job = Update();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(Words(), std::vector<std::string>{"vm-start"});
  EXPECT_EQ(rt_.attaches, 1);
  const std::vector<std::string> notes = host_->Calls();
  ASSERT_FALSE(notes.empty());
  // The gate has to close before the components restart and the check has to come last, so traffic
  // is held back for as long as the guest's side is being replaced.
  EXPECT_EQ(notes.front(), "close-gate " + std::string(kUpdatingComponents));
  EXPECT_EQ(notes.back(), "safety-check");

  // A paused network stays closed: no check.
  host_->paused = true;
  // The update itself still runs and succeeds; only the check at its end is left out.
  EXPECT_EQ(Update().error, "");
  EXPECT_NE(host_->Calls().back(), "safety-check");

  // Nothing runs without an environment.
  rt_.running = false;
  ::unlink((root_ + "/calls").c_str());
  EXPECT_EQ(Update().error, "环境尚未启动，请先启动环境");
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace tolv::guest::environment
