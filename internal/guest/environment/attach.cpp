/*
 * Attaches the service to a running guest and then watches that attachment. AttachEnvironment runs
 * one guest script, has ParseGuestConnection split its text into credentials, password and
 * manifest, and lets the resulting finding decide whether to stop or go on to the browser
 * controller. Readiness is set with the credentials after the controller has answered the health
 * call and taken the home page. EnvironmentMonitor::Tick picks a health round or a new attach
 * under the host's operation lock, so the two cannot overlap. The folder lookup and the instance
 * probes keep no state between calls.
 */
#include "internal/guest/environment/attach.h"

#include <sys/stat.h>

#include <charconv>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/browser/browser/guest_api.h"
#include "internal/guest/environment/bringup.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::guest::environment {

namespace {

constexpr int64_t kMaxRunningRecord = 64 * 1024;

// stat follows links, so a link to a regular file passes, while a dangling link or a folder fails.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

SharedRootMatch SharedRoot(const std::vector<std::string>& project_folders,
                           const std::vector<ProjectGroup>& groups, std::string_view path) {
  constexpr std::string_view kClientProjects = "/run/client-projects";
  SharedRootMatch best;
  auto consider = [&](const std::string& root, const std::string& partner) {
    if (root.empty() || root.front() != '/') return;
    // The slash is added before the prefix test, so "/run/client-projects/a" is skipped but a host
    // folder such as "/run/client-projects-old" is still considered.
    if (root == kClientProjects || root.starts_with(std::string(kClientProjects) + "/")) return;
    if (!mounts::StorageContains(root, path)) return;
    if (best.root.empty() || root.size() > best.root.size()) best = {root, partner};
  };
  // Groups go first because a tie keeps the earlier match: a folder listed both in a group and as
  // a project reports the group's workspace as its partner.
  for (const ProjectGroup& g : groups)
    for (const std::string& folder : g.folders) consider(folder, g.workspace);
  for (const std::string& folder : project_folders) consider(folder, folder);
  return best;
}

const base::Error& ErrComponentsMissingOrInterrupted() {
  // The function itself is the template argument, which gives this sentinel an identity apart from
  // the one below. Match it with base::Is rather than by its text.
  return base::Sentinel<ErrComponentsMissingOrInterrupted>(
      "环境组件清单缺失或上次更新中断，请重新启动环境以重建组件清单；恢复期间外网保持关闭。");
}

const base::Error& ErrComponentsNeedUpdate() {
  return base::Sentinel<ErrComponentsNeedUpdate>(
      "环境组件需要更新，请先保存浏览器和编辑器中的修改。工作台终端与磁盘保留，编辑器内终端可能结束。");
}

bool GuestComponentsUnavailable(const base::Error& err) {
  // base::Is also finds a sentinel inside a wrapped error, so callers may add context before
  // asking.
  return base::Is(err, ErrComponentsMissingOrInterrupted()) ||
         base::Is(err, ErrComponentsNeedUpdate());
}

bool VuvuInstanceReady(const std::string& instance_dir) {
  // Without the empty check the probe would look for "/vuvu.yaml" at the filesystem root.
  if (instance_dir.empty() || !IsRegularFile(instance_dir + "/vuvu.yaml")) return false;
  for (const char* disk : {"disk", "diffdisk", "basedisk"}) {
    if (IsRegularFile(instance_dir + "/" + disk)) return true;
  }
  return false;
}

bool VuvuEnvironmentPrepared(const std::string& config_dir) {
  if (const std::string dir = InstanceDir(config_dir); !dir.empty() && VuvuInstanceReady(dir))
    return true;
  const std::string state = config_dir + "/state";
  // The marker is required as well as the files: a base folder with its configuration and disk but
  // no marker does not count as prepared.
  return PathExists(state + "/.burrowkit-base-version") && VuvuInstanceReady(state + "/vuvu/base");
}

bool VMAlive(const std::string& config_dir, const std::string& environment_dir) {
  if (environment_dir.empty()) return false;
  const std::string instance = InstanceName(config_dir, environment_dir);
  // An empty name would drop a path component and point at a record directly under state/vuvu.
  if (instance.empty()) return false;
  auto bytes = ReadFileBytes(config_dir + "/state/vuvu/" + instance + "/" +
                                 std::string(kRunningRecordName),
                             kMaxRunningRecord);
  if (!bytes) return false;
  RunningProfile record;
  // DecodeLenient returns an error, so a true value here means the record could not be parsed.
  if (json::DecodeLenient(*bytes, record)) return false;
  return record.alive();
}

namespace {

// The credentials part of the snapshot.
struct CredentialsRecord {
  std::string token;
  double display_scale = 0;
  bool dynamic_scale = false;
};
constexpr auto JsonFields(const CredentialsRecord*) {
  using C = CredentialsRecord;
  return json::Fields(json::Field("token", &C::token),
                      json::Field("display_scale", &C::display_scale),
                      json::Field("dynamic_scale", &C::dynamic_scale));
}

// Strips a whole run of trailing line ends, so "pw\r\n" and "pw\n\n" both become "pw".
std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

GuestConnection ParseGuestConnection(std::string_view output) {
  GuestConnection out;
  // The credentials are the shortest run of whole lines that is one JSON
  // value (the file may be indented).
  size_t end = 0;
  bool parsed = false;
  while (end < output.size()) {
    // end moves past one more newline on each pass, or to the end of the text, so the loop ends.
    // For "{\n\"token\":\"t\"\n}\npw" the first two prefixes fail to decode and the third, ending
    // in "}", succeeds, leaving "pw" as the rest.
    size_t nl = output.find('\n', end);
    end = nl == std::string_view::npos ? output.size() : nl + 1;
    // A fresh record per attempt keeps fields from a failed decode out of the next one.
    CredentialsRecord record;
    if (!json::DecodeLenient(TrimLineEnd(output.substr(0, end)), record)) {
      out.credentials.token = record.token;
      out.credentials.display_scale = record.display_scale;
      out.credentials.dynamic_scale = record.dynamic_scale;
      parsed = true;
      break;
    }
  }
  // Without credentials the rest is empty, so the password and the manifest stay empty too and the
  // finding below is the missing browser control.
  std::string_view rest = parsed ? output.substr(end) : std::string_view();
  const size_t nl = rest.find('\n');
  out.credentials.display_password =
      std::string(TrimLineEnd(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl)));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  rest = TrimLineEnd(rest);
  bool updating = false;
  // The marker line has to come off before decoding, since it is not part of the JSON.
  // "null\nupdating" becomes "null", which yields no manifest.
  if (rest.ends_with("\nupdating")) {
    updating = true;
    rest.remove_suffix(std::string_view("\nupdating").size());
  }
  components::GuestManifest manifest;
  if (!rest.empty() && rest != "null" && !json::DecodeLenient(rest, manifest)) {
    // An update counts as running when either the manifest's own flag or the marker line says so.
    manifest.updating = manifest.updating || updating;
    out.manifest = manifest;
  }
  // The order ranks the findings. Unusable credentials hide the state of the manifest, and a
  // running update is reported before an outdated revision, so a current manifest with the marker
  // still counts as interrupted.
  if (!parsed || out.credentials.token.empty()) {
    out.finding = base::Error::New(std::string(kBrowserControlMissing));
  } else if (!out.manifest || out.manifest->updating) {
    out.finding = ErrComponentsMissingOrInterrupted();
  } else if (!out.manifest->Current()) {
    out.finding = ErrComponentsNeedUpdate();
  }
  return out;
}

std::string AttachScript(bool reuse_claude_login, std::string_view snapshot_script) {
  const std::string marker = guestlink::ShellQuote(kLoginBrowserMarker);
  // The marker is tested first, so running the script again when the marker is already as wanted
  // changes nothing; the transport retry relies on this. "exit 1" keeps the snapshot from running
  // after a failed change.
  std::string first =
      reuse_claude_login
          ? "if ! sudo -n test -e " + marker + "; then sudo -n install -m 0644 /dev/null " +
                marker + " || exit 1; fi"
          : "if sudo -n test -e " + marker + "; then sudo -n rm -f " + marker +
                " || exit 1; fi";
  return first + "\n" + std::string(snapshot_script);
}

GuestFailure ClassifyGuestFailure(const base::Error& err, const base::Context& ctx) {
  GuestFailure f;
  const std::string text = err.message();
  constexpr std::string_view kStatus = "exit status ";
  // rfind takes the last status in a message that may quote others. "script: exit status 255"
  // gives 255; text without a number after the phrase leaves exit at -1.
  if (size_t at = text.rfind(kStatus); at != std::string::npos) {
    const char* first = text.data() + at + kStatus.size();
    int code = -1;
    if (std::from_chars(first, text.data() + text.size(), code).ec == std::errc()) f.exit = code;
  }
  // The deadline is tested before the status, because a script cut short by it can also report an
  // exit status; exit keeps that number for the log.
  if (base::Is(ctx.err(), base::ErrDeadlineExceeded()) || base::Is(err, base::ErrDeadlineExceeded())) {
    f.kind = "timeout";
  } else if (f.exit == 255) {
    // The ssh client uses 255 for its own errors; other values are taken as the script's.
    f.kind = "transport";
  } else {
    f.kind = "script";
  }
  return f;
}

base::Error AttachFailure(const GuestFailure& failure, const base::Error& err) {
  std::string reason;
  if (failure.kind == "timeout") {
    reason = "读取环境连接信息超时";
  } else if (failure.kind == "transport") {
    reason = "与环境的 SSH 连接中断（退出码 255）";
  } else {
    // Reason can come back empty, and the fallback keeps the user message from lacking a cause.
    reason = usererror::Reason(err);
    if (reason.empty()) reason = "未能取得环境的连接信息";
  }
  return usererror::Coded("连接环境控制通道", reason, "请重新连接；持续失败时保存工作后重启环境。",
                          "environment.control.attach", err);
}

base::Error AttachEnvironment(Host& host, Runtime& rt, const AttachSeams& seams) {
  if (base::Error err = host.RequireStorageReady()) return err;
  if (base::Error err = RequireCurrentLinuxTransferMount(host, rt, host.LifetimeContext()))
    return err;
  // One limit spans the state query, both script runs, the pause between them and the controller
  // calls, so a retry gets just the time that is left.
  auto [ctx, release] = base::WithTimeout(host.LifetimeContext(), kAttachLimit);
  // Calls the cancel function on whichever return path is taken.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } released{release};

  if (rt.ContainerConfigured()) {
    auto state = rt.ContainerStateOf(ctx);
    if (!state) return state.error();
    if (!state->running) return base::Error::New("环境尚未启动");
  } else if (!rt.VMRunning(ctx)) {
    return base::Error::New("环境尚未启动");
  }

  const Preferences preferences = host.PreferencesCopy();
  const std::string script = AttachScript(preferences.reuse_claude_login, seams.snapshot_script);
  auto output = rt.Guest(ctx, script);
  // A script failure would repeat and a finished context leaves no time, so neither is retried.
  if (!output && !ctx.done() && ClassifyGuestFailure(output.error(), ctx).kind == "transport") {
    if (ctx.wait_for(seams.transport_retry)) return ctx.err();
    output = rt.Guest(ctx, script);
  }
  if (!output) {
    // Cancellation says nothing about the guest, so it returns before readiness is cleared or a
    // warning is logged.
    if (base::Is(ctx.err(), base::ErrCanceled())) return ctx.err();
    host.SetReady(false, {});
    const GuestFailure failure = ClassifyGuestFailure(output.error(), ctx);
    const std::string dir = seams.log_dir.empty() ? host.Profile() + "/logs" : seams.log_dir;
    (void)eventlog::Store::New(dir).Record(
        "warn", "environment-control",
        "stage=attach failure=" + failure.kind + " exit=" + std::to_string(failure.exit));
    return AttachFailure(failure, output.error());
  }

  GuestConnection connection = ParseGuestConnection(*output);
  // Stored before the finding is acted on, so a rejected guest's manifest and finding are recorded
  // too.
  if (seams.store_findings) seams.store_findings(connection);
  if (connection.finding) {
    host.SetReady(false, {});
    // Missing credentials fall through both branches: the service becomes not ready, but the gate
    // is left as it is.
    if (base::Is(connection.finding, ErrComponentsMissingOrInterrupted())) {
      (void)host.CloseProxyGate("环境组件清单缺失或上次更新中断，外网保持关闭");
    } else if (base::Is(connection.finding, ErrComponentsNeedUpdate())) {
      (void)host.CloseProxyGate("环境组件需要更新，外网保持关闭");
    }
    return connection.finding;
  }
  if (seams.browser == nullptr) {
    return browser::browser::WrapBrowserControl(base::Error::New("no browser controller client"));
  }
  // Dropping idle connections makes the health check open a new one instead of reusing one from
  // before this attach.
  seams.browser->CloseIdleConnections();
  if (base::Error err = browser::browser::CheckHealth(*seams.browser, ctx, connection.credentials.token))
    return err;
  const std::string home = preferences.browser_home_url.empty() ? std::string(kDefaultHomePage)
                                                                 : preferences.browser_home_url;
  if (base::Error err =
          browser::browser::SetBrowserHome(*seams.browser, ctx, connection.credentials.token, home))
    return err;
  // Ready is set before the shares are restored; RestoreProjectShares may depend on seeing a ready
  // service.
  host.SetReady(true, connection.credentials);
  // The project folders and the workspace are mounted in the guest again.
  // (The guest theme, the host tools and the view watchers have no area in
  // this build: nothing to start.)
  host.RestoreProjectShares();
  return {};
}

base::Error CheckEnvironmentHealth(browser::browser::GuestAPI& api, const base::Context& ctx,
                                   const std::string& token) {
  // CheckHealth returns an error, so "!" means healthy and the second call is skipped.
  if (!browser::browser::CheckHealth(api, ctx, token)) return {};
  api.CloseIdleConnections();
  return browser::browser::CheckHealth(api, ctx, token);
}

void MonitorHealthTick(Host& host, Runtime& rt, const base::Context& ctx,
                       const std::function<base::Error(const std::string& token)>& check,
                       int& failures) {
  if (check(host.Credentials().token)) {
    ++failures;
    // From 0, a first failure gives 1 and asks the VM; with the VM up the service stays ready. The
    // next gives 2 and ends readiness without asking.
    if (failures >= 2 || !rt.VMRunning(ctx)) {
      host.SetReady(false, {});
      failures = 0;
    }
    return;
  }
  failures = 0;
}

EnvironmentMonitor::EnvironmentMonitor(Host& host, Runtime& rt, MonitorTimingLog& log,
                                       std::function<base::Error(const std::string& token)> health)
    : host_(host), rt_(rt), log_(log), health_(std::move(health)) {}

void EnvironmentMonitor::Tick(const base::Context& ctx) {
  // Taken before the lock attempt, so a round that finds the lock busy still has its times to log.
  const Host::MonitorTimes times = host_.MonitorTimesNow();
  MonitorTiming timing = log_.Start(times.until, times.verified);
  // Never waits for the lock: a long operation costs skipped rounds rather than a stalled monitor.
  std::unique_lock op(host_.OperationLock(), std::try_to_lock);
  if (op.owns_lock()) {
    if (host_.JobBusy()) {
      timing.result = "job_running";
    } else {
      if (host_.Ready()) {
        MonitorHealthTick(host_, rt_, ctx, health_, failures_);
      } else {
        // Failures counted in an earlier ready period must not count against the next one.
        // AttachGuest then runs with the operation lock held, so it must not take that lock again.
        failures_ = 0;
        (void)rt_.AttachGuest(ctx);
      }
      log_.Stage(timing, "environment_health");
    }
    // Released before the timing is written, so logging does not hold up other operations.
    op.unlock();
    lock_skips_ = 0;
  } else {
    timing.result = "operation_lock_busy";
    ++lock_skips_;
  }
  timing.stages.push_back("consecutive_lock_skips=" + std::to_string(lock_skips_));
  log_.Record("environment", timing);
}

}  // namespace tolv::guest::environment
