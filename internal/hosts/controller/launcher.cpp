#include "internal/hosts/controller/launcher.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/hosts/remote/managed.h"
#include "internal/foundation/url/url.h"

extern char** environ;

namespace tolv::hosts::controller {

const char kUpgradePendingMessage[] =
    "新版已准备好，当前后台仍在运行。请先打开现有环境保存文件，再选择“保存后停止环境并完成更新”。"
    "终端任务会结束，项目和登录状态会保留。";
const char kStopRequiredMessage[] =
    "请保存文件后确认停止环境并安装更新。终端任务会结束，项目和登录状态会保留。";

namespace {

constexpr auto kStartLimit = std::chrono::seconds(32);
// A managed connection file is a small record; it is read whole.
constexpr size_t kManagedFileLimit = 1 << 20;

// The parts of the client context the managed follow-up reads.
struct ManagedContext {
  std::string connection_id;
  struct Connection {
    std::string state;
  } connection;
};

constexpr auto JsonFields(const ManagedContext::Connection*) {
  return json::Fields(json::Field("state", &ManagedContext::Connection::state));
}

constexpr auto JsonFields(const ManagedContext*) {
  return json::Fields(json::Field("connection_id", &ManagedContext::connection_id),
                      json::Field("connection", &ManagedContext::connection));
}

// The launcher's build digest equals the controller's and the protocols
// agree; version and pid take no part.
bool SameProgram(const ControllerIdentity& own, const ControllerIdentity& other) {
  return !own.build.empty() && own.build == other.build && own.protocol == other.protocol;
}

using crypto::Wipe;

// The bytes of a managed connection file, for the loopback service only.
base::Result<std::string> ReadManagedBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      Wipe(out);
      return base::Fail(base::PathErr("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kManagedFileLimit) {
      ::close(fd);
      Wipe(out);
      return base::Fail("托管隧道配置过大");
    }
  }
  ::close(fd);
  return out;
}

DesktopResult Ready(const LaunchResponse& l, std::string status = "ready") {
  DesktopResult r;
  r.status = std::move(status);
  r.url = l.url;
  r.controller = l.controller;
  r.legacy = l.controller.protocol == 0;
  return r;
}

DesktopResult UpgradePending(const LaunchResponse& l) {
  DesktopResult r;
  r.status = "upgrade_pending";
  r.message = kUpgradePendingMessage;
  r.controller = l.controller;
  r.legacy = l.controller.protocol == 0;
  return r;
}

DesktopResult Prepared() {
  DesktopResult r;
  r.status = "prepared";
  return r;
}

DesktopResult StopRequired(const std::string& reason) {
  DesktopResult r;
  r.status = "stop_required";
  r.message = kStopRequiredMessage;
  if (!reason.empty() && reason != "请先保存工作并停止环境，再完成更新。") {
    r.message += "当前原因：" + reason;
  }
  return r;
}

void ApplyExitTimings(ControllerClient& c, const LaunchTimings& t) {
  c.exit_tries = t.exit_tries;
  c.exit_step = t.exit_step;
}

// POST /api/handoff with the controller token.
base::Result<CallReply> AskHandoff(ControllerClient& c) {
  return CallReason(c, base::Context::Background(), "POST", "/api/handoff",
                    JsonBody(TokenBody{c.record.token}));
}

base::Result<ControllerClientPtr> WaitReady(const std::string& profile,
                                            std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto c = WaitControllerReady(ctx, profile);
  cancel();
  return c;
}

}  // namespace

// ---- desktop ---------------------------------------------------------------------------

base::Result<DesktopResult> DesktopLaunch(const std::string& profile, bool expect_desktop_entry,
                                          bool complete_update, bool existing,
                                          const StartAction& start, const LaunchTimings& t) {
  auto own = CurrentController();
  if (!own) return base::Fail(own.error());

  auto found = WaitReady(profile, t.ready_wait);
  if (!found && !base::Is(found.error(), ErrControllerUnavailable())) {
    return base::Fail(found.error());
  }
  if (found) {
    ControllerClient& c = **found;
    ApplyExitTimings(c, t);
    const LaunchResponse& l = c.launch;
    if (l.desktop_gateway)
      return base::Fail(base::Error::New("此目录已被另一种 Tolv 服务使用，请核对配置路径"));
    const bool same = SameProgram(*own, l.controller);
    if (complete_update) {
      if (auto err = StopAndHandoff(c)) return base::Fail(err);
    } else if (same && !existing) {
      const std::string mine = platform::CurrentDesktopSessionID();
      if (!mine.empty() && !l.session_id.empty() && mine != l.session_id &&
          l.controller.protocol == kControlProtocol) {
        // The controller of another login session: ask it to hand over, and
        // use it as it is when it will not.
        auto asked = AskHandoff(c);
        if (!asked || asked->status != 200) return Ready(l);
        if (auto err = WaitForExit(c)) return base::Fail(err);
      } else {
        return Ready(l);
      }
    } else if (same || existing) {
      return Ready(l, same ? "ready" : "existing");
    } else if (l.controller.protocol == kControlProtocol) {
      auto asked = AskHandoff(c);
      if (!asked) return base::Fail(asked.error());
      if (asked->status != 200) return UpgradePending(l);
      if (auto err = WaitForExit(c)) return base::Fail(err);
    } else {
      return UpgradePending(l);
    }
  }
  // The old controller is gone (or none ran): start one.
  found = base::Fail(ErrControllerUnavailable());

  if (base::Error err = start ? start() : base::Error::New("no start action"))
    return base::Fail(err);

  for (int i = 0; i < t.start_tries; ++i) {
    auto c = ConnectController(profile);
    if (!c) {
      if (i + 1 < t.start_tries) std::this_thread::sleep_for(t.start_step);
      continue;
    }
    (*c)->CloseIdle();
    const LaunchResponse& l = (*c)->launch;
    if (l.desktop_gateway != expect_desktop_entry) {
      return base::Fail(base::Error::New("打开期间控制服务身份发生变化，请重新选择"));
    }
    if (SameProgram(*own, l.controller)) return Ready(l);
    return UpgradePending(l);
  }
  return base::Fail(base::Error::New("工作台未能启动，请查看私有配置中的 control.log 后重试。"));
}

base::Error DesktopStartTask(const std::string& config_path, const std::string& managed_config) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStartLimit);
  StartOutcome out = managed_config.empty()
                         ? StartController(ctx, config_path)
                         : StartControllerWithArgs(
                               ctx, config_path,
                               {"log-relay", "controller", "--managed-config", managed_config}, {});
  if (out.client) out.client->CloseIdle();
  cancel();
  return out.err;
}

base::Result<DesktopResult> Desktop(const DesktopOptions& opts, const LaunchTimings& t) {
  if (!opts.managed_config.empty()) {
    auto cfg = remote::LoadManagedTunnelConfig(opts.managed_config);
    if (!cfg) return base::Fail(cfg.error());
    cfg->WipePassphrase();
  }
  const std::string profile = platform::DirOf(opts.config_path);
  auto result = DesktopLaunch(
      profile, false, opts.complete_update, opts.existing,
      [&opts] { return DesktopStartTask(opts.config_path, opts.managed_config); }, t);
  if (!result) return result;
  if (opts.managed_config.empty() || (result->status != "ready" && result->status != "existing")) {
    return result;
  }

  // The managed follow-up: every failure leaves the answer as it is.
  auto c = ConnectController(profile);
  if (!c) return result;
  ControllerClient& client = **c;
  result->port = client.record.port;
  result->pid = client.record.pid;
  auto session = OpenSession(client, base::Context::Background());
  if (!session || session->status != 200) return result;
  ManagedContext context;
  auto got = Call(client, "GET", "/api/client/context", NoBody(), Into(context));
  const bool have_context = got && *got == 200;
  std::string id;
  if (have_context &&
      (context.connection.state == "connected" || context.connection.state == "connecting")) {
    id = context.connection_id;
  } else {
    auto bytes = ReadManagedBytes(opts.managed_config);
    if (bytes) {
      struct {
        std::string connection_id;
      } reply;
      auto posted = Call(client, "POST", "/api/client/managed-connect", RawJsonBody(*bytes),
                         [&reply](std::string_view text) {
                           auto v = json::Parse(text);
                           if (!v) return v.error();
                           if (v->is_object() && v->contains("connection_id") &&
                               (*v)["connection_id"].is_string()) {
                             reply.connection_id = (*v)["connection_id"].get<std::string>();
                           }
                           return base::Error{};
                         });
      Wipe(*bytes);
      if (posted && *posted == 200 && !reply.connection_id.empty()) id = reply.connection_id;
    }
    if (id.empty() && have_context) id = context.connection_id;
  }
  if (id != "local") result->connection_id = id;
  return result;
}

// ---- managed-connect -------------------------------------------------------------------

base::Result<std::string> ManagedConnect(const std::string& config_path,
                                         const std::string& managed_config) {
  auto cfg = remote::LoadManagedTunnelConfig(managed_config);
  if (!cfg) return base::Fail(cfg.error());
  cfg->WipePassphrase();

  auto c = ConnectController(platform::DirOf(config_path));
  if (!c) return base::Fail(c.error());
  ControllerClient& client = **c;
  auto u = ParseLaunchURL(client.launch.url);
  if (!u) return base::Fail(u.error());
  auto session = OpenSession(client, base::Context::Background());
  if (!session) return base::Fail(session.error());
  if (session->status != 200) {
    return base::Fail(
        base::Error::New(session->reason.empty() ? "无法建立客户端控制会话" : session->reason));
  }

  auto bytes = ReadManagedBytes(managed_config);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "无法读取托管隧道配置"));
  std::string state;
  std::string connection_id;
  auto posted =
      CallReason(client, base::Context::Background(), "POST", "/api/client/managed-connect",
                 RawJsonBody(*bytes), [&state, &connection_id](std::string_view text) {
                   auto v = json::Parse(text);
                   if (!v) return v.error();
                   if (!v->is_object()) return base::Error::New("not an object");
                   auto id = v->find("connection_id");
                   if (id != v->end() && id->is_string()) {
                     connection_id = id->get<std::string>();
                   }
                   state = std::string(base::TrimSpace(text));
                   return base::Error{};
                 });
  Wipe(*bytes);
  if (!posted) return base::Fail(posted.error());
  if (posted->status != 200) {
    return base::Fail(
        base::Error::New(posted->reason.empty() ? "托管云端隧道连接失败" : posted->reason));
  }
  std::string out = "{\"connection_id\":";
  json::AppendQuoted(out, connection_id);
  out += ",\"state\":" + state + ",\"status\":\"ok\"}";
  return out;
}

// ---- prepare-update ----------------------------------------------------------------------

base::Result<DesktopResult> PrepareUpdate(const std::string& config_path, bool stop,
                                          const LaunchTimings& t) {
  const std::string profile = platform::DirOf(config_path);
  auto found = WaitReady(profile, t.ready_wait);
  if (!found) {
    // A lock holder that never answered is handled like none: the lock
    // check below tells the two apart.
    if (!base::Is(found.error(), ErrControllerUnavailable()) &&
        !base::Is(found.error(), ErrControllerNotReady())) {
      return base::Fail(found.error());
    }
    std::optional<platform::UniqueFd> held;
    auto lock = OpenControllerLock(profile, O_RDWR);
    if (lock) {
      if (LockController(lock->get())) {
        return base::Fail(base::Error::New("后台暂时无法连接且尚未退出，请恢复连接后重试更新。"));
      }
      // Held until the answer: no controller starts meanwhile.
      held = std::move(*lock);
    } else if (!base::Is(lock.error(), base::ErrNotExist())) {
      return base::Fail(lock.error());
    }
    if (ControllerHasVM(profile)) {
      return base::Fail(
          base::Error::New("后台无法连接，但仍有环境进程。请恢复工作台连接并保存停止后再更新。"));
    }
    return Prepared();
  }

  ControllerClient& c = **found;
  ApplyExitTimings(c, t);
  if (stop) {
    if (auto err = StopAndHandoff(c)) return base::Fail(err);
    return Prepared();
  }
  if (c.launch.controller.protocol != kControlProtocol) return StopRequired("");

  const auto now = [&t] { return t.now ? t.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + t.handoff_retry;
  for (;;) {
    auto asked = AskHandoff(c);
    if (!asked) return base::Fail(asked.error());
    if (asked->status == 200) {
      if (auto err = WaitForExit(c)) return base::Fail(err);
      return Prepared();
    }
    if (asked->status == 409 && now() < deadline) {
      std::this_thread::sleep_for(t.handoff_step);
      continue;
    }
    return StopRequired(asked->reason);
  }
}

// ---- Starting a controller ----------------------------------------------------------------

base::Result<std::string> OwnExecutable() {
  static const base::Result<std::string> exe = platform::ExecutablePath();
  return exe;
}

std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

proc::Command ControllerCommand(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& config_path,
                                const std::vector<std::string>& extra_env) {
  proc::Command cmd;
  cmd.name = exe;
  cmd.args = args;
  cmd.dir = platform::DirOf(config_path);
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = ChildEnv();
  cmd.env.push_back("TOLV_CONFIG=" + config_path);
  cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
  cmd.in = proc::Input::Null();
  cmd.out = proc::Sink::Null();
  cmd.err = proc::Sink::Null();
  return cmd;
}

base::Error StartDetached(bool, const CommandBuilder& build) {
  // A session of its own, adopted by init, nothing of ours but /dev/null on
  // its standard streams: nobody waits for it and it holds none of the
  // caller's pipes.
  auto started = proc::StartDetached(build());
  if (!started) return started.error();
  return {};
}

StartOutcome StartController(const base::Context& ctx, const std::string& config_path) {
  return StartControllerWithArgs(ctx, config_path, {}, {});
}

StartOutcome StartControllerWithArgs(const base::Context& ctx, const std::string& config_path,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& extra_env) {
  auto exe = OwnExecutable();
  if (!exe) return {nullptr, false, exe.error()};
  return StartControllerExecutableWithArgs(ctx, config_path, *exe, args, extra_env);
}

StartOutcome StartControllerExecutable(const base::Context& ctx, const std::string& config_path,
                                       const std::string& exe,
                                       const std::vector<std::string>& extra_env) {
  return StartControllerExecutableWithArgs(ctx, config_path, exe, {"log-relay", "controller"},
                                           extra_env);
}

StartOutcome StartControllerExecutableWithArgs(const base::Context& ctx,
                                               const std::string& config_path,
                                               const std::string& exe,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra_env) {
  const std::string profile = platform::DirOf(config_path);
  auto launch_lock = AcquireControllerLaunch(ctx, profile);
  if (!launch_lock) return {nullptr, false, launch_lock.error()};
  struct Unlock {
    int fd;
    ~Unlock() { (void)UnlockController(fd); }
  } unlock{launch_lock->get()};

  auto found = WaitControllerReady(ctx, profile);
  if (found || !base::Is(found.error(), ErrControllerUnavailable())) {
    if (found) return {std::move(*found), false, {}};
    return {nullptr, false, found.error()};
  }
  if (ctx.done()) return {nullptr, false, ctx.err()};

  const std::vector<std::string> argv =
      args.empty() ? std::vector<std::string>{"log-relay", "controller"} : args;
  if (auto err = StartDetached(
          false, [&] { return ControllerCommand(exe, argv, config_path, extra_env); })) {
    return {nullptr, false, err};
  }
  for (;;) {
    auto c = ConnectController(profile);
    if (c) return {std::move(*c), true, {}};
    if (!base::Is(c.error(), ErrControllerUnavailable())) return {nullptr, true, c.error()};
    if (!base::SleepFor(ctx, std::chrono::milliseconds(100))) return {nullptr, true, ctx.err()};
  }
}

// ---- Environment processes --------------------------------------------------------------

namespace {

struct RunningRecord {
  int64_t pid = 0;
  json::Value started;
};

constexpr auto JsonFields(const RunningRecord*) {
  return json::Fields(json::Field("pid", &RunningRecord::pid),
                      json::Field("started", &RunningRecord::started));
}

// The recorded start of the process (decimal Unix nanoseconds, as running
// records write it) equals the live process's creation time. A record
// without a start time cannot tell a reused pid apart and counts as a match.
bool StartMatches(int64_t pid, const json::Value& started) {
  std::string recorded;
  if (started.is_null()) return true;
  if (started.is_string()) {
    recorded = started.get<std::string>();
  } else if (started.is_number_unsigned()) {
    recorded = std::to_string(started.get<uint64_t>());
  } else if (started.is_number_integer()) {
    recorded = std::to_string(started.get<int64_t>());
  } else {
    return false;
  }
  if (recorded.empty()) return true;
  auto live = platform::ProcessStarted(static_cast<int>(pid));
  return live && *live == recorded;
}

}  // namespace

base::Result<std::vector<std::string>> ControllerVMOwners(const std::string& profile) {
  const std::string pattern = profile + "/state/vuvu/*/tolv-running.json";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc == GLOB_NOMATCH) {
    globfree(&g);
    return std::vector<std::string>{};
  }
  if (rc != 0) {
    globfree(&g);
    return base::Fail("无法列出环境进程记录");
  }
  std::vector<std::string> files(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);

  std::vector<std::string> owners;
  for (const std::string& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::PathErr("open", file, errno));
    }
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() < (1 << 20)) {
      bytes.append(buf, static_cast<size_t>(n));
    }
    const int code = errno;
    ::close(fd);
    if (n < 0) return base::Fail(base::PathErr("read", file, code));
    if (base::TrimSpace(bytes).empty() || !json::Parse(bytes)) continue;
    RunningRecord rec;
    if (json::DecodeLenient(bytes, rec) || rec.pid <= 0) {
      return base::Fail("环境进程记录无效");
    }
    if (ProcessExists(rec.pid) && StartMatches(rec.pid, rec.started)) {
      const std::string instance = platform::BaseOf(platform::DirOf(file));
      owners.push_back(instance + "/" + std::to_string(rec.pid));
    }
  }
  return owners;
}

bool ControllerHasVM(const std::string& profile) {
  auto owners = ControllerVMOwners(profile);
  return !owners || !owners->empty();
}

}  // namespace tolv::hosts::controller
