/*
 * Checks the way from a connection attempt to a running remote service, using a scripted host
 * instead of a real one. Most CloudEntry tests build a Host, pass its handler to a FakeExec and
 * compare the recorded actions and phases with the expected order. BundleTest adds real bundle
 * files in a temporary folder, so OpenServerBundle and InstallBundle run as they are. The last
 * tests cover UploadProgress and LimitedOutput directly, and run shell commands through
 * LocalShell.
 */
#include "internal/hosts/remote/deploy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/entry.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/exec_fake.h"

namespace tolv::hosts::remote {
namespace {

using platform::testing::TempDirTest;
using platform::testing::WriteFile;
using testing::ExecCall;
using testing::FakeExec;

// Stands for the entry's answer. CloudEntry hands the output on unchanged, so the tests compare it
// as a whole.
const std::string kManifest = R"({"api_protocol":1})";
constexpr char kEntryFailed[] = "云端 Tolv 未就绪，请检查服务器上的 Tolv 程序、配置路径和用户服务";

// Records the phases of an attempt.
struct Phases {
  // Holds copies, because UploadProgress passes a view of a temporary string that is gone after
  // the call.
  std::vector<std::string> seen;
  // The function keeps a pointer to this object, so the Phases must stay in place until the
  // attempt is over.
  PhaseFunc func() {
    return [this](std::string_view p) { seen.emplace_back(p); };
  }
};

void ExpectFailure(const base::Error& err, std::string_view code, std::string_view message) {
  // A failed assertion returns from this helper only; the calling test goes on.
  const Error* e = FindError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->code(), code);
  EXPECT_EQ(e->message(), message);
}

// Waits of 1 ms keep a full run of 40 tries short. The folder is never left empty, since
// CloudEntry would then look for a bundle beside the test program.
CloudEntryOptions Quick(std::string bundle_dir = "/nonexistent") {
  return CloudEntryOptions{.bundle_dir = std::move(bundle_dir),
                           .handshake_tries = 40,
                           .handshake_interval = std::chrono::milliseconds(1)};
}

const EntryTarget kLinux{"linux", "tolv", "/home/u/.tolv/config.json"};

// Deployment is allowed here, yet the first answer ends the attempt: no probe and no phase. The
// plain entry command is not a lifecycle action and is recorded as an empty one.
TEST(CloudEntry, EntryThatAnswersIsTheResult) {
  FakeExec exec([](const ExecCall&) -> base::Result<std::string> { return kManifest; });
  Phases phases;
  auto out = CloudEntry(base::Context::Background(), exec, true, phases.func(), kLinux, Quick());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, kManifest);
  EXPECT_EQ(exec.actions(), std::vector<std::string>{""});
  EXPECT_TRUE(phases.seen.empty());
}

// Even with deployment allowed, a Windows host that does not answer gets no probe, since the
// lifecycle script is for Linux. The single recorded call proves it.
TEST(CloudEntry, WindowsHostGetsTheEntryOnly) {
  FakeExec exec(
      [](const ExecCall&) -> base::Result<std::string> { return base::Fail(RemoteExit(1)); });
  auto out = CloudEntry(base::Context::Background(), exec, true, {},
                        {"windows", R"(C:\Tolv\tolv.exe)", ""}, Quick());
  ASSERT_FALSE(out);
  ExpectFailure(
      out.error(), "windows_server_not_ready",
      "Windows Tolv 服务尚未就绪，请检查已部署的服务和配置路径；不能在此主机运行 Linux 部署包");
  EXPECT_EQ(exec.calls().size(), 1u);
}

// A host whose plain entry fails and whose lifecycle actions answer from
// the given table; "entry" answers after `entry_failures` failures.
struct Host {
  std::string probe = "managed";
  int probe_status = 0;
  // More than the 41 entries that an attempt with Quick can make (one before the start and 40
  // after it), so by default the host does not answer.
  int entry_failures = 1000;
  int start_status = 0;
  int install_status = 0;
  // For failures without an exit status, such as a broken connection. It takes precedence over
  // probe_status.
  base::Error probe_error;

  FakeExec::Handler handler() {
    // Captures this and counts entry_failures down in the object, so the Host must outlive the
    // FakeExec, and a Host that has been used is not as it was at first.
    return [this](const ExecCall& c) -> base::Result<std::string> {
      const std::string& a = c.lifecycle.action;
      // The plain entry fails in each Host, which pushes CloudEntry on to the probe.
      if (a.empty()) return base::Fail(RemoteExit(1));
      if (a == "probe") {
        if (probe_error) return base::Fail(probe_error);
        if (probe_status != 0) return base::Fail(RemoteExit(probe_status));
        return probe;
      }
      if (a == "entry") {
        if (entry_failures-- > 0) return base::Fail(RemoteExit(1));
        return kManifest;
      }
      if (a == "start") {
        if (start_status != 0) return base::Fail(RemoteExit(start_status));
        return std::string();
      }
      if (a == "install") {
        if (install_status != 0) return base::Fail(RemoteExit(install_status));
        return std::string();
      }
      // An action that the table does not know gives status 2, which has no message of its own and
      // would surface as "server_entry_failed".
      return base::Fail(RemoteExit(2));
    };
  }
};

TEST(CloudEntry, InstalledServiceIsStartedThenAwaited) {
  for (std::string said : {"managed", "manual"}) {
    SCOPED_TRACE(said);
    // Three failures are one entry before the start and two in the handshake, so the third try of
    // the handshake answers. That makes the four entries expected below.
    Host host{.probe = said, .entry_failures = 3};
    FakeExec exec(host.handler());
    Phases phases;
    // Permission to deploy is false: starting an installed service does not need it.
    auto out = CloudEntry(base::Context::Background(), exec, false, phases.func(), kLinux, Quick());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, kManifest);
    EXPECT_EQ(phases.seen,
              (std::vector<std::string>{"cloud_detect", "cloud_start", "server_handshake"}));
    EXPECT_EQ(exec.actions(),
              (std::vector<std::string>{"", "probe", "entry", "start", "entry", "entry", "entry"}));
    for (const ExecCall& c : exec.calls()) {
      // The plain entry command carries no lifecycle arguments to compare.
      if (c.lifecycle.action.empty()) continue;
      EXPECT_EQ(c.lifecycle.executable, "tolv");
      EXPECT_EQ(c.lifecycle.config, kLinux.config_path);
    }
  }
}

// The plain entry can fail while the lifecycle entry answers. In that case the service must not be
// started, and the phase "cloud_start" must not appear.
TEST(CloudEntry, InstalledServiceThatAnswersIsNotStarted) {
  Host host{.probe = "managed", .entry_failures = 0};
  FakeExec exec(host.handler());
  Phases phases;
  auto out = CloudEntry(base::Context::Background(), exec, false, phases.func(), kLinux, Quick());
  ASSERT_TRUE(out);
  EXPECT_EQ(exec.actions(), (std::vector<std::string>{"", "probe", "entry"}));
  EXPECT_EQ(phases.seen, std::vector<std::string>{"cloud_detect"});
}

// An error of the first entry is not final, whatever its kind. Here it carries no exit status, and
// the attempt still goes on to the probe.
TEST(CloudEntry, EntryOutputOverTheLimitCountsAsNoAnswer) {
  Host host{.probe = "managed", .entry_failures = 0};
  FakeExec exec([&](const ExecCall& c) -> base::Result<std::string> {
    if (c.lifecycle.action.empty()) return base::Fail(ErrOutputTooLarge());
    return host.handler()(c);
  });
  auto out = CloudEntry(base::Context::Background(), exec, false, {}, kLinux, Quick());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(exec.actions(), (std::vector<std::string>{"", "probe", "entry"}));
}

// Output that is none of the probe's known words is taken as the manifest itself, so no "entry"
// action follows.
TEST(CloudEntry, ProbeThatPrintsAManifestIsTheEntry) {
  Host host{.probe = kManifest};
  FakeExec exec(host.handler());
  auto out = CloudEntry(base::Context::Background(), exec, true, {}, kLinux, Quick());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kManifest);
  EXPECT_EQ(exec.actions(), (std::vector<std::string>{"", "probe"}));
}

TEST(CloudEntry, StepFailuresAreMappedToTheUsersMessage) {
  // Each row changes a Host in one step and names the failure the user gets. Statuses 61, 66 and
  // 73 have their own messages, while 2 and -1 fall back to the general one. The "missing" rows
  // fail for want of permission, before a bundle is looked for.
  const struct {
    std::string name;
    Host host;
    std::string code, message;
  } cases[] = {
      {"probe not Linux or root", Host{.probe_status = 61}, "cloud_setup_failed",
       "需要 Linux x86_64 或 ARM64 服务器，请使用普通 SSH 用户登录"},
      {"probe custom program missing", Host{.probe_status = 66}, "cloud_setup_failed",
       "找不到指定的 Tolv 程序。首次自动部署请将程序路径设为 tolv"},
      {"probe unknown action", Host{.probe_status = 2}, "server_entry_failed", kEntryFailed},
      {"probe output over the limit", Host{.probe_error = ErrOutputTooLarge()},
       "server_entry_failed", kEntryFailed},
      {"probe connection broken", Host{.probe_error = base::Error::New("EOF")},
       "server_entry_failed", kEntryFailed},
      {"start fails", Host{.probe = "manual", .start_status = 73}, "cloud_setup_failed",
       "云端 Tolv 用户服务启动失败，请检查服务器用户服务日志"},
      {"start ends by signal", Host{.probe = "manual", .start_status = -1}, "server_entry_failed",
       kEntryFailed},
      {"nothing answers after start", Host{.probe = "managed"}, "server_start_timeout",
       "云端服务已请求启动，但连接入口尚未就绪，请检查用户服务日志后重连"},
      {"missing without permission", Host{.probe = "missing"}, "deployment_required",
       "此主机尚未部署 Tolv。部署将在 SSH 用户的目录中安装 Tolv 和独立容器环境。"},
      {"missing arm64 without permission", Host{.probe = "missing:arm64"}, "deployment_required",
       "此主机尚未部署 Tolv。部署将在 SSH 用户的目录中安装 Tolv 和独立容器环境。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is needed because the row is const and the handler counts entry_failures down.
    Host host = c.host;
    FakeExec exec(host.handler());
    auto out = CloudEntry(base::Context::Background(), exec, false, {}, kLinux, Quick());
    ASSERT_FALSE(out);
    ExpectFailure(out.error(), c.code, c.message);
  }
}

TEST(CloudEntry, HandshakeGivesUpAfterItsTriesOrWhenTheContextEnds) {
  Host host{.probe = "managed"};
  FakeExec exec(host.handler());
  auto opts = Quick();
  // Five tries after the start plus the one before it make six entries in all.
  opts.handshake_tries = 5;
  auto out = CloudEntry(base::Context::Background(), exec, false, {}, kLinux, opts);
  ASSERT_FALSE(out);
  ExpectFailure(out.error(), "server_start_timeout",
                "云端服务已请求启动，但连接入口尚未就绪，请检查用户服务日志后重连");
  // The entry once before the start, then the five tries.
  EXPECT_EQ(exec.actions(), (std::vector<std::string>{"", "probe", "entry", "start", "entry",
                                                      "entry", "entry", "entry", "entry"}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Host slow{.probe = "managed"};
  int entries = 0;
  FakeExec cancelling([&](const ExecCall& c) -> base::Result<std::string> {
    // The first entry of the handshake ends the attempt: the wait after it
    // must not run its course.
    if (c.lifecycle.action == "entry" && ++entries == 2) cancel();
    return slow.handler()(c);
  });
  opts.handshake_tries = 40;
  // With a wait this long, a sleep that ignored the cancelled context would hold the test for 30
  // seconds per try.
  opts.handshake_interval = std::chrono::seconds(30);
  auto cancelled = CloudEntry(ctx, cancelling, false, {}, kLinux, opts);
  ASSERT_FALSE(cancelled);
  // The context's own error comes back, not a timeout or deployment failure, so a caller can tell
  // that the attempt was cancelled.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled())) << cancelled.error().message();
  EXPECT_EQ(entries, 2);
}

TEST(DeploymentError, KnownStatusesGiveTheirMessages) {
  // The texts are repeated here in the order of the statuses, from 61 to 78, so a changed or
  // shifted message in the map is noticed.
  const std::string messages[] = {
      "需要 Linux x86_64 或 ARM64 服务器，请使用普通 SSH 用户登录",
      "服务器缺少 rootless 容器所需的用户映射、工具、FUSE、TUN 或 cgroup v2",
      "SSH 用户的 systemd 用户服务不可用",
      "自动部署需要由字母、数字、点、短横线、下划线和斜杠组成的绝对配置路径",
      "目标目录或服务已属于其他配置。请选择空的配置目录，或填写已安装的 Tolv 程序路径",
      "找不到指定的 Tolv 程序。首次自动部署请将程序路径设为 tolv",
      "此服务器正在部署 Tolv，请稍后重新连接",
      "配置目录所在磁盘需要至少 7 GiB 可用空间",
      "部署包传输校验失败，请重新部署",
      "服务器的独立容器引擎启动失败，请检查用户服务日志和 cgroup 委派",
      "服务器无法加载或校验工作环境镜像，请检查磁盘空间",
      "服务器准备工作环境失败，可查看配置目录中的 cloud-host/setup.log 后重试",
      "云端 Tolv 用户服务启动失败，请检查服务器用户服务日志",
      "下载容器引擎失败，请检查服务器的网络后重试",
      "服务器无法获取固定版本的 Debian 基础镜像，请检查云端网络后重试",
      "服务器安装工具失败。详细日志位于配置目录的 cloud-host/build 下",
      "服务器的 systemd 用户服务未委派 cpu、memory、pids 控制器。请管理员为 "
      "user@<UID>.service 添加 drop-in（如 /etc/systemd/system/user@.service.d/delegate.conf，"
      "写入 [Service] 与 Delegate=cpu memory pids），执行 systemctl daemon-reload "
      "后重新登录或重启该用户管理器，再重新部署",
      "云端部署包与服务器 CPU 架构不匹配，请使用匹配该服务器架构的部署包",
  };
  for (int status = 61; status <= 78; ++status) {
    SCOPED_TRACE(status);
    // The wrapping checks that the status is found beneath added context. Status 61 compares with
    // messages[0] and 78 with messages[17].
    ExpectFailure(DeploymentError(base::Wrap(RemoteExit(status), "install")), "cloud_setup_failed",
                  messages[status - 61]);
  }
  // Both neighbours of the known range, 60 and 79, are included, and -1 stands for an end without
  // a normal exit status.
  for (int status : {-1, 1, 2, 60, 79, 127}) {
    SCOPED_TRACE(status);
    ExpectFailure(DeploymentError(RemoteExit(status)), "server_entry_failed", kEntryFailed);
  }
  // This error has no exit status at all.
  ExpectFailure(DeploymentError(ErrOutputTooLarge()), "server_entry_failed", kEntryFailed);
}

class BundleTest : public TempDirTest {
 protected:
  // Writes a bundle of the given bytes and its digest file.
  void WriteBundle(std::string_view arch, const std::string& bytes, const std::string& digest) {
    WriteFile(Path(BundleName(arch)), bytes, 0600);
    WriteFile(Path(BundleName(arch) + ".sha256"), digest, 0600);
  }
};

// Passes the form check, since "d" is a lower-case hexadecimal digit.
const std::string kDigest(64, 'd');

TEST_F(BundleTest, DeploymentUploadsTheBundleWithProgressThenAwaitsTheEntry) {
  std::string bytes;
  // Values from 0 to 199 include a zero byte and bytes above 127, so an upload that treated the
  // data as text would show.
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i);
  WriteBundle("amd64", bytes, kDigest + "\n");
  // Two failures make the third entry of the handshake answer. No entry is tried before the
  // installation.
  Host host{.probe = "missing", .entry_failures = 2};
  FakeExec exec(host.handler());
  // One byte of 200 is half a percent, so no percentage is skipped and most are computed twice.
  // The repeated ones must not be reported again.
  exec.read_piece = 1;
  Phases phases;
  auto out =
      CloudEntry(base::Context::Background(), exec, true, phases.func(), kLinux, Quick(dir_));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, kManifest);

  // Every whole percentage once, in order, and "cloud_install" for 100.
  std::vector<std::string> want = {"cloud_detect", "cloud_upload_0"};
  for (int pct = 1; pct < 100; ++pct) want.push_back("cloud_upload_" + std::to_string(pct));
  want.insert(want.end(), {"cloud_install", "server_handshake"});
  EXPECT_EQ(phases.seen, want);

  EXPECT_EQ(exec.actions(),
            (std::vector<std::string>{"", "probe", "install", "entry", "entry", "entry"}));
  // Index 2, after the plain entry and the probe.
  const ExecCall install = exec.calls()[2];
  EXPECT_TRUE(install.had_input);
  EXPECT_EQ(install.input, bytes);
  // The newline of the digest file is gone: the script gets the bare digest.
  EXPECT_EQ(install.lifecycle.extra, std::vector<std::string>{kDigest});
}

TEST_F(BundleTest, ArchitectureOfTheProbeChoosesTheBundle) {
  WriteBundle("arm64", "arm", kDigest);
  Host host{.probe = "missing:arm64", .entry_failures = 0};
  FakeExec exec(host.handler());
  auto out = CloudEntry(base::Context::Background(), exec, true, {}, kLinux, Quick(dir_));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(exec.calls()[2].input, "arm");

  // The folder holds only the arm64 bundle. A host that reports amd64 must fail rather than
  // receive the bundle of the other architecture.
  Host amd{.probe = "missing:amd64", .entry_failures = 0};
  FakeExec amd_exec(amd.handler());
  auto missing = CloudEntry(base::Context::Background(), amd_exec, true, {}, kLinux, Quick(dir_));
  ASSERT_FALSE(missing);
  ExpectFailure(missing.error(), "payload_missing",
                "此客户端缺少云端部署包，请安装包含部署包的 Tolv");
}

TEST_F(BundleTest, BadBundlesAreRefusedBeforeAnyUpload) {
  constexpr char kArmMissing[] =
      "目标服务器为 Linux ARM64，此客户端未随附 ARM64 "
      "云端部署包；请使用包含 ARM64 部署包的构建，或按云端部署说明手动部署";
  constexpr char kAmdMissing[] = "此客户端缺少云端部署包，请安装包含部署包的 Tolv";
  constexpr char kDigestBad[] = "无法读取云端部署包校验值，请检查 Tolv 安装";
  constexpr char kInvalid[] = "云端部署包无效，请检查 Tolv 安装";
  const std::string name = BundleName("amd64");
  // The rows follow the order of the checks in OpenServerBundle: digest file there, digest
  // readable and well formed, bundle there, bundle a regular file with content. A missing file
  // gives the missing-payload message of the architecture; other faults ask the user to check the
  // installation.
  const struct {
    std::string name;
    std::string arch;
    // Runs inside the loop, after the folder has been made anew, and not while the table is built.
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {"nothing", "amd64", [] {}, kAmdMissing},
      {"nothing for arm64", "arm64", [] {}, kArmMissing},
      {"bundle without digest", "amd64", [&] { WriteFile(Path(name), "x", 0600); }, kAmdMissing},
      {"digest without bundle", "amd64", [&] { WriteFile(Path(name + ".sha256"), kDigest, 0600); },
       kAmdMissing},
      {"digest with file name", "amd64", [&] { WriteBundle("amd64", "x", kDigest + "  " + name); },
       kDigestBad},
      {"upper-case digest", "amd64", [&] { WriteBundle("amd64", "x", std::string(64, 'D')); },
       kDigestBad},
      {"short digest", "amd64", [&] { WriteBundle("amd64", "x", std::string(63, 'd')); },
       kDigestBad},
      {"empty digest file", "amd64", [&] { WriteBundle("amd64", "x", ""); }, kDigestBad},
      {"digest file is a folder", "amd64",
       [&] {
         // The folder in place of the digest file opens read-only, but read fails on it. The
         // message is therefore the unreadable digest and not the missing bundle.
         WriteFile(Path(name), "x", 0600);
         ::mkdir(Path(name + ".sha256").c_str(), 0700);
       },
       kDigestBad},
      {"empty bundle", "amd64", [&] { WriteBundle("amd64", "", " " + kDigest + "\r\n"); },
       kInvalid},
      {"bundle is a folder", "amd64",
       [&] {
         ::mkdir(Path(name).c_str(), 0700);
         // The digest is valid, so the refusal comes from the check for a regular file.
         WriteFile(Path(name + ".sha256"), kDigest, 0600);
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row with an empty folder, so files of the row before cannot change the outcome.
    // A false result means no error.
    ASSERT_FALSE(platform::RemoveAllWritable(dir_));
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    c.setup();
    // A bare "missing" selects amd64, as "missing:amd64" would.
    Host host{.probe = c.arch == "arm64" ? "missing:arm64" : "missing", .entry_failures = 0};
    FakeExec exec(host.handler());
    auto out = CloudEntry(base::Context::Background(), exec, true, {}, kLinux, Quick(dir_));
    ASSERT_FALSE(out);
    ExpectFailure(out.error(), "payload_missing", c.message);
    // The list ends at the probe: no "install" was sent.
    EXPECT_EQ(exec.actions(), (std::vector<std::string>{"", "probe"})) << "nothing was installed";
  }
}

TEST_F(BundleTest, InstallFailuresAreMapped) {
  WriteBundle("amd64", "bundle", kDigest);
  const struct {
    int status;
    std::string code, message;
  } cases[] = {
      {69, "cloud_setup_failed", "部署包传输校验失败，请重新部署"},
      {67, "cloud_setup_failed", "此服务器正在部署 Tolv，请稍后重新连接"},
      {1, "server_entry_failed", kEntryFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The entry would answer at once, so an attempt that went on to the handshake after a failed
    // installation would succeed and be caught.
    Host host{.probe = "missing", .entry_failures = 0, .install_status = c.status};
    FakeExec exec(host.handler());
    Phases phases;
    auto out =
        CloudEntry(base::Context::Background(), exec, true, phases.func(), kLinux, Quick(dir_));
    ASSERT_FALSE(out);
    ExpectFailure(out.error(), c.code, c.message);
    // The whole bundle was read before the step failed, so the last phase is the one for 100
    // percent, and no "server_handshake" follows.
    EXPECT_EQ(phases.seen.back(), "cloud_install");
    EXPECT_EQ(exec.actions().back(), "install");
  }
}

TEST(UploadProgress, ReportsEachWholePercentageOnce) {
  std::vector<std::string> seen;
  // Only fills the constructor's source parameter. The test calls Advance directly and never
  // reads.
  struct Empty : InputSource {
    base::Result<size_t> Read(char*, size_t) override { return 0; }
  } empty;
  // Whole division gives 100 / 3 = 33, then 200 / 3 = 66, then exactly 100.
  UploadProgress progress(empty, 3, [&](std::string_view p) { seen.emplace_back(p); });
  progress.Advance(1);  // 33
  progress.Advance(0);  // still 33: nothing new
  progress.Advance(1);  // 66
  progress.Advance(1);  // 100
  EXPECT_EQ(seen,
            (std::vector<std::string>{"cloud_upload_33", "cloud_upload_66", "cloud_install"}));
  EXPECT_EQ(progress.sent(), 3);
}

TEST(LimitedOutput, RefusesAWriteThatWouldPassTheLimitWhole) {
  LimitedOutput out(8);
  EXPECT_FALSE(out.Write("12345"));
  // Five bytes are held and four more would make nine, over the limit of eight.
  EXPECT_EQ(out.Write("6789"), ErrOutputTooLarge());
  EXPECT_EQ(out.data(), "12345") << "the refused write is not kept in part";
  // One byte would fit beside the five held, so this shows that the refusal lasts.
  EXPECT_EQ(out.Write("6"), ErrOutputTooLarge()) << "nothing is taken after a refusal";
  EXPECT_EQ(ErrOutputTooLarge().message(), "SSH response exceeds limit");

  LimitedOutput exact(8);
  EXPECT_FALSE(exact.Write("1234"));
  // Four and four reach the limit exactly, which is still allowed.
  EXPECT_FALSE(exact.Write("5678"));
  EXPECT_EQ(exact.data(), "12345678");
}

TEST(LocalShell, OutputLimitStatusAndInput) {
  LocalShell shell;
  auto ctx = base::Context::Background();
  // Exactly the limit of 65536 bytes passes; one byte more, below, is an error rather than
  // shortened output.
  auto exact = shell.Run(ctx, "head -c 65536 /dev/zero", nullptr);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kRemoteOutputLimit);

  auto over = shell.Run(ctx, "head -c 65537 /dev/zero", nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrOutputTooLarge());

  auto endless = shell.Run(ctx, "yes", nullptr);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), ErrOutputTooLarge()) << "a command that never stops is ended";

  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(200));
  // The sleep is far longer than the 200 ms allowed, so the call can return in time only if the
  // deadline ends the command.
  auto stopped = shell.Run(short_ctx, "sleep 60", nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrDeadlineExceeded())) << stopped.error().message();
  cancel();

  auto failed = shell.Run(ctx, "echo visible; echo hidden >&2; exit 3", nullptr);
  ASSERT_FALSE(failed);
  // The exit status must be readable from the error even though the command also printed
  // something.
  EXPECT_EQ(ExitStatusOf(failed.error()), 3);

  struct Text : InputSource {
    std::string data;
    size_t pos = 0;
    base::Result<size_t> Read(char* buf, size_t n) override {
      // At the end of the data this gives 0, the end of input. pos never passes data.size(), so
      // the subtraction cannot wrap.
      n = std::min(n, data.size() - pos);
      data.copy(buf, n, pos);
      pos += n;
      return n;
    }
  } input;
  // More than a pipe usually holds, so the input has to be fed while the command runs. The count
  // is 300000 + 3.
  input.data = std::string(300000, 'z') + "end";
  auto echoed = shell.Run(ctx, "wc -c", &input);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "300003\n");
}

}  // namespace
}  // namespace tolv::hosts::remote
