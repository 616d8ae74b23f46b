#include "internal/guest/environment/bringup.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/settings.h"
#include "internal/guest/environment/setup_progress.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_location.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/vm/vuvu/vuvu.h"

namespace tolv::guest::environment {

namespace {

// The shortfall lines of the command side (StartupShortfall). A command
// side on a Windows host puts "Windows " in front of the same words, so
// its lines match as well.
constexpr std::string_view kMemoryShortfall = "可用物理内存不足 3 GiB";
constexpr std::string_view kCommitShortfall = "系统提交余量不足 3 GiB";
constexpr std::string_view kGuestMemoryFailure = "cannot set up guest memory";
constexpr std::string_view kQemuStartFailure = "Error: QEMU 启动失败：";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

base::Error BringupFailure(std::string message, const base::Error& cause) {
  return usererror::Text(std::move(message), cause);
}

// A check of the start that refused with a sentence of its own (such as
// "尚未选择代理节点，…") fails the start with that sentence as its reason:
// the job runner would otherwise put the unknown reason in its place. A
// user failure, and a failure without such a sentence, stay as they are.
base::Error StartRefusal(const base::Error& err) {
  if (!err || dynamic_cast<const usererror::Failure*>(err.node()) != nullptr) return err;
  if (!usererror::ContainsHan(err.message())) return err;
  return usererror::New("启动环境", err.message(), "", err);
}

// The rest of the first log line holding the QEMU start failure marker;
// none when no line holds it.
std::optional<std::string> QemuStartFailure(std::string_view log) {
  const size_t at = log.find(kQemuStartFailure);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = log.substr(at + kQemuStartFailure.size());
  if (size_t end = rest.find('\n'); end != std::string_view::npos) rest = rest.substr(0, end);
  rest = base::TrimSpace(rest);
  // The message adds its own full stop after the reason.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view mark : {"。", "；", ";"}) {
      if (rest.ends_with(mark)) {
        rest.remove_suffix(mark.size());
        again = true;
      }
    }
  }
  return std::string(rest);
}

std::string_view FirstWord(const std::vector<std::string>& args) {
  return args.empty() ? std::string_view() : std::string_view(args.front());
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string CommandOperation(const std::vector<std::string>& args,
                             const std::optional<jobs::SetupProgress>& progress) {
  if (progress && !progress->label.empty()) {
    std::string_view label = progress->label;
    constexpr std::string_view kDoing = "正在";
    if (label.starts_with(kDoing)) label.remove_prefix(kDoing.size());
    return std::string(label);
  }
  const std::string_view word = FirstWord(args);
  if (word == "setup") return "准备 Linux 环境";
  if (word == "vm-start") return "启动环境";
  if (word == "down" || word == "stop") return "停止环境";
  return "执行环境操作";
}

bool CommandLimited(const std::vector<std::string>& args) {
  if (FirstWord(args) == "vm-start") return false;
  return !(args.size() == 1 && args.front() == "setup");
}

std::string CommandDirectory(const std::string& profile, const std::string& environment_dir,
                             const std::vector<std::string>& args) {
  if (environment_dir.empty()) return profile;
  if (FirstWord(args) == "stop" && !IsDirectory(environment_dir)) return profile;
  return environment_dir;
}

std::vector<std::string> CommandEnvironment(std::vector<std::string> base,
                                            const std::string& config_path,
                                            const std::vector<std::string>& args,
                                            const Preferences& preferences,
                                            const std::string& guest_theme,
                                            const std::string& job_id) {
  base.push_back("TOLV_CONFIG=" + config_path);
  if (args.size() == 1 && args.front() == "setup") base.push_back("TOLV_SETUP_PROGRESS=1");
  if (!preferences.debian_mirror.empty())
    base.push_back("TOLV_DEBIAN_MIRROR_ORDER=" + preferences.debian_mirror);
  if (preferences.install_tls12_compat) base.push_back("TOLV_INSTALL_TLS12_COMPAT=1");
  if (FirstWord(args) == "vm-start" && !guest_theme.empty())
    base.push_back("TOLV_GUEST_THEME=" + guest_theme);
  base.push_back("TOLV_JOB_ID=" + job_id);
  return base;
}

base::Error ClassifyCommandFailure(std::string_view operation, const std::vector<std::string>& args,
                                   std::string_view log, const base::Error& run_error,
                                   const base::Error& ctx_error, const FailureSeams& seams) {
  if (Contains(log, kMemoryShortfall)) {
    return BringupFailure(usererror::Message(operation, kMemoryShortfall,
                                          "请关闭占用内存的应用，释放内存后重试。"),
                       run_error);
  }
  if (Contains(log, kCommitShortfall)) {
    return BringupFailure(
        usererror::Message(operation, kCommitShortfall,
                           "提交余量是内核提交上限（CommitLimit）减已提交量（Committed_AS）的瞬时"
                           "采样，只在严格过量提交（vm.overcommit_memory=2）时计算，与可用物理内存"
                           "分开。本次数值见操作详情。请关闭占用内存的应用以释放提交额度，"
                           "或增加交换空间后重试。"),
        run_error);
  }
  if (Contains(log, kGuestMemoryFailure)) {
    const HostMemory m = seams.sample_memory ? seams.sample_memory() : SampleHostMemory();
    if (m.available_bytes > 0 || m.commit_known) {
      if (seams.write_log) seams.write_log("QEMU 退出后的采样记录。" + Describe(m) + "。\n");
      char line[160];
      std::snprintf(line, sizeof line,
                    "after guest memory failure: physical_available=%" PRIu64
                    " commit_available=%" PRIu64 " commit_known=%s",
                    m.available_bytes, m.commit_bytes, m.commit_known ? "true" : "false");
      eventlog::Log("warn", "vm-memory", line);
    }
    return BringupFailure(
        usererror::Message(
            operation, "虚拟机内存分配失败",
            "可用物理内存和系统提交余量都可能不足，且随时变化。"
            "请关闭占用内存的应用以释放内存和提交额度，或在“计算资源”中调低内存上限；"
            "启用了严格过量提交（vm.overcommit_memory=2）且提交余量持续偏低时，可增加交换空间。"),
        run_error);
  }
  if (std::optional<std::string> rest = QemuStartFailure(log)) {
    return BringupFailure(std::string(operation) + "失败：虚拟机未能启动。QEMU 启动失败：" + *rest +
                           "。请查看操作详情；仍无法启动时，在设置中导出诊断包。",
                       run_error);
  }
  const base::Error joined = base::Join({ctx_error, run_error});
  if (base::Error apt = usererror::PackageInstallFailure(operation, joined, log)) return apt;
  eventlog::Log("error", "environment-operation",
                "operation=" + std::string(FirstWord(args)) + " error=" + run_error.message() +
                    " context=" + (ctx_error ? ctx_error.message() : std::string("<nil>")));
  return usererror::ExecutionFailure(operation, joined, log);
}

base::Error RequireCurrentLinuxTransferMount(Host& host, Runtime& rt, const base::Context& ctx) {
  if (rt.ContainerConfigured() || !rt.VMRunning(ctx) || host.TransferShareCurrent()) return {};
  host.SetReady(false, {});
  (void)host.CloseProxyGate(kTransferMountMismatch);
  // Shown as it is, with the recovery the job record carries.
  return usererror::Text(std::string(kTransferMountMismatch),
                         base::Error(std::make_shared<jobs::ShareError>(
                             std::string(kTransferMountMismatch), "environment-restart", "")));
}

base::Error RunTolv(Host& host, Runtime& rt, const std::vector<std::string>& args,
                    const RunTolvOptions& options) {
  if (FirstWord(args) == "vm-start") {
    if (base::Error err = RequireCurrentLinuxTransferMount(host, rt, host.LifetimeContext()))
      return err;
  }
  std::shared_ptr<jobs::Execution> exec = host.CurrentExecution();
  const base::Context op =
      exec && !exec->id().empty() ? exec->context() : host.LifetimeContext();
  base::Context ctx = op;
  base::CancelFunc release = [] {};
  if (CommandLimited(args)) {
    auto [limited, cancel] = base::WithTimeout(op, options.limit);
    ctx = limited;
    release = cancel;
  }
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } released{release};

  proc::Command cmd;
  if (!options.executable.empty()) {
    cmd.name = options.executable;
  } else {
    auto self = platform::ExecutablePath();
    if (!self) return usererror::Display(CommandOperation(args, std::nullopt), self.error(),
                                         usererror::kExecutionFailureAdvice);
    cmd.name = *self;
  }
  cmd.args = args;
  const std::string& profile = host.Profile();
  cmd.dir = CommandDirectory(profile, rt.EnvironmentDir(profile), args);
  const Preferences preferences = host.PreferencesCopy();  // copied under the state lock
  const std::string job_id = exec ? exec->id() : std::string();
  cmd.env_mode = proc::EnvMode::Replace;
  const std::string guest_theme = FirstWord(args) == "vm-start" ? host.GuestTheme() : std::string();
  cmd.env =
      CommandEnvironment(vm::ChildEnv(), host.ConfigPath(), args, preferences, guest_theme, job_id);

  // Without a job the output is kept here for the failure's classification.
  auto own_log = std::make_shared<usererror::FailureOutput>();
  if (exec && !job_id.empty()) {
    cmd.out = proc::Sink::To(exec->Output());
  } else {
    cmd.out = proc::Sink::To([own_log](std::string_view data) { (void)own_log->Write(data); });
  }
  cmd.err = proc::Sink::SameAsStdout();

  base::Error run_error;
  if (auto child = proc::Start(ctx, std::move(cmd)); !child) {
    run_error = child.error();
  } else {
    run_error = (*child)->Wait();
  }
  if (!run_error) return {};
  if (op.done()) return op.err();

  std::optional<jobs::Job> job = host.RunningJob();
  const std::string operation =
      CommandOperation(args, job ? job->setup_progress : std::nullopt);
  const std::string log = job && !job_id.empty() ? job->log : own_log->String();
  FailureSeams seams = options.failure;
  if (!seams.write_log && exec && !job_id.empty()) {
    seams.write_log = [exec](std::string_view text) { (void)exec->Write(text); };
  }
  return ClassifyCommandFailure(operation, args, log, run_error, ctx.err(), seams);
}

base::Error StopEnvironment(Host& host, Runtime& rt, const RunTolvOptions& options) {
  std::shared_ptr<jobs::Execution> exec = host.CurrentExecution();
  std::optional<jobs::Job> job = host.RunningJob();
  const std::string kind = job ? job->kind : std::string();
  const bool stop_job = kind == "stop";
  if (exec) exec->Message("正在停止 Tolv 环境…");

  const std::string& profile = host.Profile();
  if ((stop_job || kind == "storage") &&
      !rt.InstanceJobID(profile + "/state", "base-building").empty()) {
    if (base::Error err = RunTolv(host, rt, {"stop", "--keep-proxy", "base-building"}, options))
      return err;
  }
  // The gate publishes its new status itself; a failure here changes
  // nothing about the stop.
  (void)host.CloseProxyGate("环境正在停止");
  host.SetReady(false, {});
  host.CloseGuestUses();
  host.StopAgentAwake(true);

  base::Error err;
  if (rt.ContainerConfigured() || PathExists(InstanceDir(profile) + "/vuvu.yaml")) {
    err = RunTolv(host, rt, {"stop", "--keep-proxy"}, options);
  }
  if (stop_job && !err) return host.StopProxyCore();
  return err;
}

namespace {

constexpr int64_t kMaxConfigBytes = 1 << 20;

// Sets the job's progress text (nothing outside a job).
void Say(Host& host, std::string_view text) {
  if (std::shared_ptr<jobs::Execution> exec = host.CurrentExecution()) exec->Message(text);
}

void SetProgress(Host& host, std::optional<jobs::SetupProgress> progress) {
  if (std::shared_ptr<jobs::Execution> exec = host.CurrentExecution())
    SetSetupProgress(*exec, std::move(progress));
}

std::string BringupSystemName(std::string_view system) {
  if (system == "debian-12") return "Debian 12";
  if (system == "debian-13") return "Debian 13";
  return std::string(system);
}

// Steps 5-7 of a start: the install record, when there is one, is for a
// supported system and its prepared media are the plan in state/guest-media.
base::Result<std::string> CheckGuestMedia(const std::string& profile) {
  auto record = guestos::LoadInstallation(profile);
  if (!record || (*record && (*record)->system != "debian-12" && (*record)->system != "debian-13")) {
    return base::Fail(BringupFailure("请从首次安装入口继续原生客户机安装",
                                  record ? base::Error{} : record.error()));
  }
  auto system = guestos::LinuxSystem(profile + "/state");
  if (!system) return base::Fail(system.error());
  if (*record) {
    const guestos::Installation& r = **record;
    auto plan = hostimage::Load(profile + "/state/guest-media");
    if (!plan || !r.HasSource() || !(*plan == *r.source)) {
      return base::Fail(BringupFailure("请从首次安装入口完成本机系统材料准备",
                                    plan ? base::Error{} : plan.error()));
    }
  }
  return *system;
}

}  // namespace

base::Error SynchronizeEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                                   const base::Error& finding, const RunTolvOptions& options) {
  (void)host.CloseProxyGate(finding.message());
  if (base::Error err = RunTolv(host, rt, {"vm-start"}, options)) return err;
  if (base::Error err = rt.AttachGuest(ctx)) return err;
  return CheckNetworkIfWanted(host, rt, ctx);
}

namespace {

// Clears the setup progress when the start leaves, once it has set one.
struct ProgressGuard {
  Host& host;
  bool armed = false;
  ~ProgressGuard() {
    if (armed) SetProgress(host, std::nullopt);
  }
};

}  // namespace

base::Result<std::string> ApplyLocationSuggestions(const std::string& config_text,
                                                   const std::string& location, bool auto_timezone,
                                                   bool auto_language) {
  auto doc = json::Parse(config_text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(std::string("configuration is not a JSON object"));
  Location where;
  if (base::Error err = json::DecodeLenient(location, where)) return base::Fail(err);
  json::Value next = *doc;
  if (auto_timezone && !where.timezone.empty()) next["timezone"] = where.timezone;
  if (auto_language) {
    if (std::optional<RegionalDefaults> d = RegionDefaults(where.country_code)) {
      next["locale"] = d->locale;
      next["browser_language"] = d->browser_language;
    }
  }
  if (next == *doc) return config_text;
  auto text = json::Write(next, true);
  if (!text) return base::Fail(text.error());
  return *text + "\n";
}

base::Error StartEnvironmentDisk(Host& host, Runtime& rt, const base::Context& ctx,
                                 bool apply_suggestions, bool reset,
                                 const RunTolvOptions& options) {
  const std::string& profile = host.Profile();
  rt.CloseGuestSession();
  if (base::Error err = host.RequireStorageReady()) return err;
  if (base::Error err = rt.CacheDeletedStorage()) return err;
  if (LocationRead read = GetStorageLocation(profile); base::Is(read.error, ErrStorageDeleted())) {
    return BringupFailure(read.error.message() + "，请选择一个还在的本地文件夹后再启动", read.error);
  }
  if (base::Error err = RequireCurrentLinuxTransferMount(host, rt, ctx)) return err;

  auto system = CheckGuestMedia(profile);
  if (!system) return system.error();
  const std::string environment_dir = rt.EnvironmentDir(profile);
  if (auto ws = ValidateWorkspace(environment_dir, profile); !ws) return ws.error();
  const bool container = rt.ContainerConfigured();
  if (container) {
    auto state = rt.ContainerStateOf(ctx);
    if (!state) return state.error();
  } else {
    if (base::Error err = MountableEnvironmentDir(environment_dir)) return err;
    if (base::Error err = ValidateProfileVuvuSocketPaths(profile)) return err;
  }

  NetworkConfig config;
  if (auto loaded = host.LoadNetworkConfig()) {
    if (!*loaded) return loaded->error();
    config = **loaded;
    if (base::Error err = host.RequireManagedProxy(config)) {
      (void)host.CloseProxyGate(err.message());
      return StartRefusal(err);
    }
  }
  if (!config.managed_host && !host.IsManagedHost()) {
    if (base::Error err = host.EnsureProxyApplied(ctx, config)) return StartRefusal(err);
  }

  if (!reset) {
    if (base::Error err = rt.AttachGuest(ctx); !err) {
      std::optional<bool> authorized = host.GateAuthorizesRun();
      if (authorized) {
        if (*authorized) return {};
        return CheckNetworkIfWanted(host, rt, ctx);
      }
      Say(host, "正在重启环境以加载 VM 外网络门槛…");
      if (base::Error stop = rt.StopEnvironment(ctx)) return stop;
    } else if (GuestComponentsUnavailable(err)) {
      return SynchronizeEnvironment(host, rt, ctx, err, options);
    }
  }

  const Preferences preferences = host.PreferencesCopy();
  const bool suggest = preferences.auto_timezone || preferences.auto_language;
  Say(host, "正在验证代理出口…");
  Host::StartProbe probe = host.ProbeStartExit(ctx, preferences.location_ipinfo_fallback);
  if (ctx.done()) return ctx.err();
  if (probe.error) return probe.error;
  if (probe.probe_error && !rt.EnvironmentPrepared()) {
    return SetupProxyPreflightFailure(probe.probe_error, host.ProxyConnectFailed(probe.probe_error));
  }
  const bool running = rt.VMRunning(ctx);
  if (!probe.location.empty() && !running) {
    if (base::Error err = host.BindExitPolicy(probe.location)) return err;
  }
  if (apply_suggestions && suggest && !running && !probe.probe_error) {
    if (host.EvaluateExit(probe.location) == "passed") {
      auto current = ReadFileBytes(host.ConfigPath(), kMaxConfigBytes);
      if (!current) return current.error();
      auto next = ApplyLocationSuggestions(*current, probe.location, preferences.auto_timezone,
                                           preferences.auto_language);
      if (!next) return next.error();
      if (*next != *current) {
        Say(host, "正在应用出口所在地的时区与语言建议…");
        if (base::Error err = rt.StopEnvironment(ctx)) return err;
        if (base::Error err = platform::WritePrivateFile(host.ConfigPath(), *next)) return err;
      }
    }
  } else if (probe.probe_error) {
    Say(host, "代理出口无法通过检查，正在启动离线环境…");
  }

  ProgressGuard progress{host};
  if (!container && !rt.EnvironmentPrepared()) {  // in VM mode: the Vuvu instance or base
    Say(host, "首次准备 Linux 环境与开发工具，可能需要数分钟…");
    jobs::SetupProgress image;
    image.phase = "image";
    image.system = *system;
    image.label = "正在准备 " + BringupSystemName(*system) + " 镜像";
    SetProgress(host, image);
    progress.armed = true;
    if (base::Error err = RunTolv(host, rt, {"setup"}, options)) return err;
    jobs::SetupProgress services;
    services.phase = "services";
    services.label = "正在启动本机环境";
    SetProgress(host, services);
  }
  Say(host, "正在启动本机环境与共享文件…");
  std::vector<std::string> start = {"vm-start"};
  if (reset) start.push_back("--reset");
  host.ResetViewDemands();
  if (base::Error err = RunTolv(host, rt, start, options)) return err;

  for (int attempt = 0; attempt < kAttachTries; ++attempt) {
    if (ctx.done()) return ctx.err();
    if (!rt.AttachGuest(ctx)) return CheckNetworkIfWanted(host, rt, ctx);
    if (attempt + 1 < kAttachTries && ctx.wait_for(options.attach_pause)) return ctx.err();
  }
  return BringupFailure("环境已启动，但浏览器连接尚未就绪。请重试连接或查看操作详情。", {});
}

base::Error SetupProxyPreflightFailure(const base::Error& cause, bool proxy_connect_failed) {
  const std::string_view reason =
      proxy_connect_failed && usererror::Code(cause).empty()
          ? "代理出口预检未通过，首跳状态未确定，请检查宿主机经物理网卡到首跳节点端口的连接"
          : "启动前的代理出口检查未通过";
  const base::Error detail =
      usererror::Display("验证代理出口", cause, "请重新检测；仍失败时导出诊断包。");
  return BringupFailure(usererror::Message("启动环境", reason, detail.message()), cause);
}

base::Error CheckNetworkIfWanted(Host& host, Runtime& rt, const base::Context& ctx) {
  if (host.NetworkPaused()) return {};
  if (base::Error err = host.RunSafetyCheck(ctx)) {
    if (ctx.done()) return ctx.err();
    const bool running = rt.ContainerConfigured() ? [&] {
      auto state = rt.ContainerStateOf(ctx);
      return !state || state->running;  // an unknown state is not taken for a lost one
    }() : rt.VMRunning(ctx);
    if (!running) {
      host.SetReady(false, {});
      eventlog::Log("warn", "environment-operation", "the environment stopped during the network check: " + err.message());
      return usererror::New("启动环境", "环境尚未启动",
                            "Linux 环境在联网检查期间停止运行，请重新启动；仍失败时在设置中导出诊断包。", err);
    }
    return base::Error(std::make_shared<jobs::NetworkCheckError>(err));
  }
  return {};
}

}  // namespace tolv::guest::environment
