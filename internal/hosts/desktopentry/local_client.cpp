/*
 * Finds, joins, starts and releases the controller process that serves the local environment of
 * one configuration. DesktopLocal judges the state from the control lock, the control record and a
 * status request, and Connect turns that state into a session, replacing or launching a controller
 * where needed. Requests to the desktop-local routes go through LocalControl, which adds the token
 * from the record and checks the identity in status replies. A controller launched here is
 * recognised by a random launch id; the ids that led to a session are kept under mu_, so that
 * later releases touch just those launches. Release ends with proof that the process, its record,
 * its lock and its environment are gone.
 */
#include "internal/hosts/desktopentry/local_client.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/hosts/controller/launcher.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/random.h"
#include "internal/hosts/remote/instance.h"
#include "internal/hosts/remote/local_session.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/version/version.h"

namespace tolv::hosts::desktopentry {

using controller::CallBody;
using controller::CallReason;
using controller::ConnectController;
using controller::ControlFile;
using controller::ControllerClient;
using controller::ControllerClientPtr;
using controller::ControllerIdentity;
using controller::ControllerLockStatus;
using controller::ControllerVMOwners;
using controller::ErrControllerUnavailable;
using controller::Into;
using controller::JsonBody;
using controller::kControlProtocol;
using controller::LaunchResponse;
using controller::NoBody;
using controller::OpenController;
using controller::OpenSession;
using controller::ParseLaunchURL;
using controller::ProcessExists;
using controller::RawJsonBody;
using controller::SetTrustedViewCookie;
using controller::StartControllerExecutable;
using controller::StartOutcome;
using controller::WaitControllerReady;
using controller::WaitForExit;

namespace {

using namespace std::chrono_literals;

struct TokenBody {
  std::string token;
};

constexpr auto JsonFields(const TokenBody*) {
  return json::Fields(json::Field("token", &TokenBody::token));
}

// What an older controller's client context tells: whether it shows the
// local environment. A reply without client_only proves nothing.
struct OldClientContext {
  // Defaults to true so that a reply lacking the field is refused: {"mode":"local"} alone still
  // reads as client-only in HandoffOldLocal.
  bool client_only = true;
  std::string mode;
};

constexpr auto JsonFields(const OldClientContext*) {
  return json::Fields(json::Field("client_only", &OldClientContext::client_only),
                      json::Field("mode", &OldClientContext::mode));
}

struct HandoffReply {
  // Stays false when the reply lacks the field, so a bare 200 isn't taken as consent to exit.
  bool stopping = false;
};

constexpr auto JsonFields(const HandoffReply*) {
  return json::Fields(json::Field("stopping", &HandoffReply::stopping));
}

// Uses lstat, so a symbolic link fails even when it leads to a regular file. A relative or empty
// path fails without touching the disk.
bool RegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// Equal after cleaning, or the same file name in the same folder.
bool SameConfig(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // Cleaning works on the text alone: /a/x/../c.json equals /a/c.json, but two paths that meet
  // through a symbolic link stay different.
  fs::path pa = fs::path(a).lexically_normal(), pb = fs::path(b).lexically_normal();
  if (pa == pb) return true;
  return pa.filename() == pb.filename() && pa.parent_path() == pb.parent_path();
}

// A reply that isn't known is never idle, whatever its other fields say, so doubt keeps a
// controller alive.
bool Idle(const DesktopLocalReply& r) {
  return r.known && !r.busy && !r.running && r.live_terminals == 0;
}

// One opened control record for a single forwarded request.
class ControlLink : public ControllerLink {
 public:
  explicit ControlLink(ControllerClientPtr c) : c_(std::move(c)) {}
  ~ControlLink() override { c_->CloseIdle(); }

  const std::string& origin() const override { return c_->origin; }
  const std::string& token() const override { return c_->record.token; }

  base::Result<std::pair<int, std::string>> PostJSON(const base::Context& ctx,
                                                     std::string_view path,
                                                     const std::string& body) override {
    std::string reply;
    // The body is a named object, not a temporary, so that its text can be wiped after the call.
    CallBody sent = RawJsonBody(body);
    // The reply is kept as raw text instead of being parsed, since the link passes it on unread.
    auto got = CallReason(*c_, ctx, "POST", path, sent, [&reply](std::string_view t) {
      reply.assign(t);
      return base::Error{};
    });
    // The body carries the controller token and maybe a password.
    if (sent.json) remote::WipeString(*sent.json);
    // Checked after the wipe, so a failed call leaves no token in the body either. An HTTP error
    // status is not a failure here and goes back with the reply.
    if (!got) return base::Fail(got.error());
    return std::pair<int, std::string>{got->status, std::move(reply)};
  }

 private:
  ControllerClientPtr c_;
};

// One instance serves one configuration file. The folder of that file is the profile, where the
// control record and control lock are looked up.
class DesktopLocal : public LocalController {
 public:
  DesktopLocal(std::string config, std::string executable, bool adopt)
      : config_(std::move(config)),
        profile_(std::filesystem::path(config_).parent_path().string()),
        executable_(std::move(executable)),
        adopt_idle_standalone_(adopt) {}

  base::Result<std::unique_ptr<ControllerLink>> OpenControl(const base::Context&) override {
    auto c = OpenController(profile_);
    if (!c) return base::Fail(c.error());
    return std::make_unique<ControlLink>(std::move(*c));
  }

  // Reports a state without changing it. A held lock leads to the record and then to a status
  // request; if that gives no answer, the process id decides between a silent controller and
  // OfflineStatus. An error of the lock check also ends in OfflineStatus, which words it for the
  // user.
  DesktopLocalStatus Status(const base::Context& ctx) override {
    const bool available = RegularFile(executable_);
    auto free = ControllerLockStatus(profile_);
    if (free && !*free) {
      auto c = OpenController(profile_);
      // Unavailable is an ordinary state, for example a controller that holds the lock but can't
      // be opened yet, and falls through to OfflineStatus. Other errors mean a bad record and are
      // reported as such.
      if (!c && !base::Is(c.error(), ErrControllerUnavailable())) {
        DesktopLocalStatus st;
        st.available = available;
        st.message = "本机后台记录无效，请检查本机配置";
        return st;
      }
      if (c) {
        auto r = LocalControl(**c, ctx, "status", {});
        if (r) {
          DesktopLocalStatus st = r->Status();
          st.available = available;
          return st;
        }
        // The process lives but gave no usable answer. The result has service_running set, known
        // unset and no controller id, which is the very state Connect waits on.
        if (ProcessExists((*c)->record.pid)) {
          DesktopLocalStatus st;
          st.available = available;
          st.service_running = true;
          st.message = "无法确认已有本机后台的状态或版本";
          return st;
        }
      }
    }
    return OfflineStatus(available);
  }

  // Joins the running controller that the caller names by controller_id. Unlike Connect, it has no
  // step that releases or launches one.
  base::Result<std::shared_ptr<remote::Session>> Attach(const base::Context& ctx,
                                                        std::string_view controller_id) override {
    auto c = ConnectController(profile_);
    if (!c) return base::Fail(c.error());
    auto own = controller::CurrentController();
    const LaunchResponse& l = (*c)->launch;
    // The controller must come from the same build and protocol as this program, serve the same
    // configuration, and be neither client-only nor a desktop gateway.
    if (!own || own->build.empty() || own->build != l.controller.build ||
        own->protocol != l.controller.protocol || !SameConfig(l.config_path, config_) ||
        l.client_only || l.desktop_gateway) {
      return base::Fail("本机后台身份已变化，请重新选择");
    }
    // Two contexts are in play: rctx limits the requests to 32 seconds and is cancelled on return,
    // while the session is given ctx so that it doesn't end with them.
    auto [rctx, cancel] = base::WithTimeout(ctx, 32s);
    auto r = LocalControl(**c, rctx, "status", {});
    if (!r) {
      cancel();
      return base::Fail(r.error());
    }
    // An empty id is refused, so a caller can't attach without first having seen a status.
    if (!r->known || controller_id.empty() || r->controller_id != controller_id) {
      cancel();
      return base::Fail("本机后台已变化，请重新选择");
    }
    auto session = OpenLocalSession(**c, *r, ctx, rctx);
    cancel();
    return session;
  }

  // Works in order: read the state, wait for or hand over a silent controller, release an idle one
  // from another desktop session or one without a desktop launch, start a controller if none is
  // left, then open the session. Each step updates s, and the later steps rely on it.
  base::Result<std::shared_ptr<remote::Session>> Connect(const base::Context& ctx) override {
    DesktopLocalStatus s = Status(ctx);
    if (!s.available) return base::Fail("此安装缺少本机运行组件");
    auto waiting_for_answer = [&s] {
      // True for a controller that exists but hasn't identified itself, as Status reports when the
      // process lives and the status request fails.
      return !s.known && s.service_running && s.controller_id.empty();
    };
    if (waiting_for_answer()) {
      auto [wctx, wcancel] = base::WithTimeout(ctx, 12s);
      auto ready = WaitControllerReady(wctx, profile_);
      wcancel();
      // Unavailable isn't final here, because the fresh Status below decides what to do next.
      if (!ready && !base::Is(ready.error(), ErrControllerUnavailable())) {
        return base::Fail(ready.error());
      }
      s = Status(ctx);
    }
    if (waiting_for_answer()) {
      // A controller that answers its launcher but not the desktop-local
      // route: an older version, handed over when it is idle.
      auto handed = HandoffOldLocal(ctx);
      if (!handed) return base::Fail(handed.error());
      // False means the route answers after all. Then s keeps service_running, so nothing is
      // launched and ConnectLoop joins the running controller.
      if (*handed) {
        s = Status(ctx);
        // The old controller must have left a free lock and no environment owner; only then does
        // OfflineStatus report a known state with no service.
        if (!s.known || s.service_running) {
          return base::Fail("已有本机服务尚未完全退出，请刷新状态后重试");
        }
      }
    }
    // Nothing answered and no service was seen. A free lock still allows a launch, even if
    // OfflineStatus found environment owners; a held or unreadable lock ends here with the message
    // of the status.
    if (!s.known && !s.service_running) {
      auto free = ControllerLockStatus(profile_);
      if (!free || !*free) return base::Fail(s.message);
    }
    if (ctx.done()) return base::Fail(ctx.err());
    // A running environment doesn't prevent this release, because ReleaseStaleSession asks for it
    // to be preserved. A failed release is just logged, and the existing controller is used.
    if (const std::string session = platform::CurrentDesktopSessionID();
        !session.empty() && s.known && s.service_running && !s.busy && s.live_terminals == 0) {
      auto released = ReleaseStaleSession(ctx, session, s);
      if (!released) {
        eventlog::Log("warn", "desktop-local",
                      "could not restart controller from previous desktop session: " +
                          released.error().message());
      } else if (*released) {
        // The controller that id named is gone; the next one has its own.
        s.service_running = false;
        s.controller_id.clear();
      }
    }
    // Stricter than the session case above: a running environment rules the release out, since
    // Release proves that the environment is gone too.
    if (adopt_idle_standalone_ && s.known && s.service_running && !s.busy && !s.running &&
        s.live_terminals == 0) {
      auto released = ReleaseIdleStandalone(ctx, s);
      if (!released) {
        eventlog::Log("warn", "desktop-local",
                      "could not restart idle non-desktop controller under desktop app: " +
                          released.error().message());
      } else if (*released) {
        // The controller that id named is gone; the next one has its own.
        s.service_running = false;
        s.controller_id.clear();
      }
    }

    // These 32 seconds cover both the launch and the connect loop. The guard cancels on every
    // return path below.
    auto [cctx, cancel] = base::WithTimeout(ctx, 32s);
    struct Cancel {
      base::CancelFunc& f;
      ~Cancel() { f(); }
    } cancel_guard{cancel};
    std::string launch_id;
    bool launched = false;
    if (!s.service_running) {
      // The id goes to the new process in its environment and is later compared with launch_id in
      // status replies, which tells this launch from a controller started by someone else.
      launch_id = platform::RandomToken();
      StartOutcome out = StartControllerExecutable(cctx, config_, executable_,
                                                   {std::string(kStartIDEnv) + "=" + launch_id});
      // ConnectLoop opens its own client from the record, so this one isn't needed further.
      if (out.client) out.client->CloseIdle();
      if (out.err) {
        // The process may have started although the start reported an error, so it is looked up by
        // its id and released.
        if (out.started) ReleaseFailedLaunch(launch_id);
        return base::Fail(out.err);
      }
      launched = out.started;
      // Without a start of our own the id is meaningless. Clearing it makes ConnectLoop treat the
      // controller as foreign: errors are final and no ownership is recorded.
      if (!launched) launch_id.clear();
    }
    auto result = ConnectLoop(ctx, cctx, s, launch_id);
    // A launch that yields no session would otherwise leave an idle controller behind.
    if (!result && launched) ReleaseFailedLaunch(launch_id);
    return result;
  }

  // Ends the controller described by st, which must come from an identified status. If the
  // controller first has to stop its work, it replies with a job; Release follows that job to its
  // end and then sends a second release naming it. Success means ProveGone has passed.
  base::Error Release(const base::Context& ctx, bool stop, const DesktopLocalStatus& st) override {
    if (!st.known || !st.service_running || st.controller_id.empty()) {
      return base::Error::New("请先确认本机控制服务身份");
    }
    auto c = OpenController(profile_);
    if (!c) return base::Error::New("本机控制服务已变化，请刷新后重试");
    // One limit for the whole sequence: both release requests, the polling of the job and the wait
    // for the process.
    auto [rctx, cancel] = base::WithTimeout(ctx, 120s);
    struct Cancel {
      base::CancelFunc& f;
      ~Cancel() { f(); }
    } cancel_guard{cancel};
    DesktopLocalRequest req;
    req.controller_id = st.controller_id;
    req.stop = stop;
    // The counts the caller saw go along, so the request states which work it was based on.
    req.running = st.running;
    req.terminals = st.live_terminals;
    auto r = LocalControl(**c, rctx, "release", req);
    if (!r) return r.error();
    if (r->job_running) {
      // A job makes sense only if a stop was requested, and without its id it couldn't be
      // followed.
      if (r->job_id.empty() || !stop) return base::Error::New("本机停止作业身份无效");
      const std::string job = r->job_id;
      DesktopLocalReply now;
      for (;;) {
        if (!base::SleepFor(rctx, 150ms)) return rctx.err();
        auto got = LocalControl(**c, rctx, "status", {});
        if (!got) return got.error();
        now = *got;
        // The job must keep its id until it ends. If polling began with job A and a reply shows B,
        // the outcome of A is unknown and the release gives up.
        if (now.job_id != job || now.job_failed) {
          return base::Error::New("本机停止作业已变化或失败，请回到本机确认状态");
        }
        if (!now.job_running) break;
      }
      // Judged on the reply that first showed the job as finished, so new work or a terminal
      // opened meanwhile prevents the second release.
      if (!Idle(now)) return base::Error::New("本机工作尚未完全停止");
      DesktopLocalRequest again;
      // The second request carries the controller id and the job id; stop, running and terminals
      // keep their defaults.
      again.controller_id = now.controller_id;
      again.job_id = job;
      auto second = LocalControl(**c, rctx, "release", again);
      if (!second) return second.error();
    }
    return ProveGone(rctx, **c);
  }

  // Releases the controller only if it is the latest launch recorded here. False means there is
  // nothing of ours to release; an error means it is ours but its state no longer matches what the
  // caller saw.
  base::Result<bool> ReleaseOwnedIdle(const base::Context& ctx,
                                      const DesktopLocalStatus& s) override {
    std::string owned;
    {
      std::lock_guard lock(mu_);
      // Copied out so that mu_ isn't held during the requests below.
      owned = owned_launch_;
    }
    if (owned.empty()) return false;
    auto c = OpenController(profile_);
    if (!c) return base::Fail(c.error());
    auto r = LocalControl(**c, ctx, "status", {});
    if (!r) return base::Fail(r.error());
    if (r->launch_id != owned) return false;
    // Compares the caller's earlier status with a fresh one: same controller id, both known, and
    // idle now.
    if (!s.known || !r->known || s.controller_id != r->controller_id || !Idle(*r)) {
      return base::Fail("本机后台或任务状态已变化，请重新确认");
    }
    if (auto err = Release(ctx, false, s)) return base::Fail(err);
    return true;
  }

  // Releases the controller launched for this session if it is still that launch and idle.
  // Sessions that joined an existing controller have no entry and return at once.
  base::Error ReleaseUnused(const base::Context& ctx,
                            const std::shared_ptr<remote::Session>& session) override {
    std::string launch;
    {
      std::lock_guard lock(mu_);
      auto it = session_launches_.find(session.get());
      if (it != session_launches_.end()) {
        launch = it->second;
        // The entry is taken out before any request, so a second call for the same session does
        // nothing.
        session_launches_.erase(it);
      }
    }
    if (launch.empty()) return {};
    auto c = OpenController(profile_);
    // An unavailable controller is already gone, which is what the caller wanted.
    if (!c) return base::Is(c.error(), ErrControllerUnavailable()) ? base::Error() : c.error();
    auto r = LocalControl(**c, ctx, "status", {});
    if (!r) return r.error();
    if (r->launch_id == launch && Idle(*r)) return Release(ctx, false, r->Status());
    return {};
  }

 private:
  DesktopLocalStatus OfflineStatus(bool available) {
    DesktopLocalStatus st;
    st.available = available;
    // Set first so that the doubtful exits below carry it; just the one proven state at the end
    // clears it.
    st.message = "本机状态待确认，请返回本机检查已有后台";
    auto free = ControllerLockStatus(profile_);
    if (!free) {
      st.message =
          "无法检查本机控制锁或修复旧版权限，请检查配置目录的访问权限：" + free.error().message();
      return st;
    }
    // The lock may have been taken since Status looked, or be held by a process that can't be
    // reached, so a service is reported but not as known.
    if (!*free) {
      st.service_running = true;
      return st;
    }
    auto owners = ControllerVMOwners(profile_);
    if (!owners) return st;
    if (!owners->empty()) {
      // An environment still has an owner although no controller holds the lock. The state stays
      // unknown, with the message asking for a check.
      st.running = true;
      return st;
    }
    // This platform's proxy core belongs to the controller and ends with
    // it, so a free lock with no environment owner leaves nothing running.
    st.known = true;
    st.message.clear();
    return st;
  }

  // Polls until a controller answers, then opens a session with it. A non-empty launch_id means
  // this process launched one, so errors are retried as part of its start until cctx ends; with an
  // empty id only an unavailable controller is waited for.
  base::Result<std::shared_ptr<remote::Session>> ConnectLoop(const base::Context& ctx,
                                                             const base::Context& cctx,
                                                             const DesktopLocalStatus& s,
                                                             const std::string& launch_id) {
    for (;;) {
      auto c = OpenController(profile_);
      if (!c) {
        if (launch_id.empty() && !base::Is(c.error(), ErrControllerUnavailable())) {
          return base::Fail(c.error());
        }
        if (!base::SleepFor(cctx, 100ms)) return base::Fail("无法连接本机控制服务，请检查本机状态");
        continue;
      }
      auto r = LocalControl(**c, cctx, "status", {});
      if (!r) {
        (*c)->CloseIdle();
        // A controller that was already running should answer, so its first failed status ends the
        // loop.
        if (launch_id.empty()) return base::Fail(r.error());
        if (!base::SleepFor(cctx, 100ms)) return base::Fail("无法连接本机控制服务，请检查本机状态");
        continue;
      }
      // An empty id in s skips this check, as after a release or when the earlier status gave
      // none. Otherwise a controller replaced since the user's choice is refused.
      if (!s.controller_id.empty() && r->controller_id != s.controller_id) {
        return base::Fail("本机后台已变化，请重新选择");
      }
      auto session = OpenLocalSession(**c, *r, ctx, cctx);
      // The status must repeat our id. If another controller won the start, the session is still
      // returned but not recorded as ours.
      if (session && !launch_id.empty() && launch_id == r->launch_id) {
        std::lock_guard lock(mu_);
        owned_launch_ = launch_id;
        // The address of the session serves purely as a key, and the map doesn't keep the session
        // alive.
        session_launches_[session->get()] = launch_id;
      }
      return session;
    }
  }

  // Turns an identified controller into a session, with each reply checked against the one before:
  // the launch against the status r, the launch URL against the origin, and the manifest against
  // the instance id. A mismatch at any step means that something else answered, and no session
  // results.
  base::Result<std::shared_ptr<remote::Session>> OpenLocalSession(ControllerClient& c,
                                                                  const DesktopLocalReply& r,
                                                                  const base::Context& session_ctx,
                                                                  const base::Context& req_ctx) {
    LaunchResponse launch;
    auto got = CallReason(c, req_ctx, "POST", "/api/launch", JsonBody(TokenBody{c.record.token}),
                          Into(launch));
    if (!got) return base::Fail(got.error());
    const ControllerIdentity& id = launch.controller;
    // The status and the launch are separate requests. If the status came from process 410 and the
    // launch from 532, the controller was replaced in between and is refused.
    if (got->status != 200 || id.version != r.identity.version || id.build != r.identity.build ||
        id.protocol != r.identity.protocol || id.pid != r.identity.pid) {
      return base::Fail("本机后台身份已变化，请重新选择");
    }
    auto u = ParseLaunchURL(launch.url);
    // The URL must point at the origin already in use, name no user and carry a fragment.
    if (!u || (u->scheme + "://" + u->Host()) != c.origin || u->has_user || u->fragment.empty()) {
      return base::Fail("本机连接入口无效");
    }
    // OpenSession gets nothing but c, so the checked launch has to be stored there first.
    c.launch = launch;
    auto opened = OpenSession(c, req_ctx);
    if (!opened || opened->status != 200) return base::Fail("本机会话认证失败");
    remote::RemoteEntry entry;
    auto manifest = CallReason(c, req_ctx, "GET", "/api/remote/manifest", NoBody(), Into(entry));
    // The instance must be the one from the status, and the platform must be that of this host.
    if (!manifest || manifest->status != 200 || entry.instance_id != r.instance_id ||
        entry.api_protocol != 1 || entry.origin != c.origin ||
        entry.platform != platform::HostPlatform()) {
      return base::Fail("本机工作台版本或环境身份不符");
    }
    // Done after the manifest has matched, so a controller of another instance gets no such
    // cookie.
    if (auto err = SetTrustedViewCookie(c, launch.url)) return base::Fail(err);
    // Only the public fields are copied; the origin is passed to LocalSession separately.
    remote::PublicManifest pm;
    pm.api_protocol = entry.api_protocol;
    pm.instance_id = entry.instance_id;
    pm.version = entry.version;
    pm.platform = entry.platform;
    pm.runtime = entry.runtime;
    pm.capabilities = entry.capabilities;
    return remote::LocalSession(session_ctx, c.origin, c.shared_jar(), std::move(pm));
  }

  // Waits for the exit of the service that answered c and proves that it
  // has gone: its process ended, control.json removed, control.lock free.
  base::Error WaitGone(const base::Context& ctx, ControllerClient& c) {
    if (auto err = WaitForExit(c)) return err;
    // Polls the process id every 75 milliseconds until the process has ended or ctx has.
    while (ProcessExists(c.record.pid)) {
      if (!base::SleepFor(ctx, 75ms)) return base::Error::New("本机控制进程仍未退出");
    }
    struct stat st {};
    auto free = ControllerLockStatus(profile_);
    // A successful lstat means the record is still there or a new controller has written one.
    // Together with the lock test this catches a successor that started during the wait.
    if (::lstat((profile_ + "/control.json").c_str(), &st) == 0 || !free || !*free) {
      return base::Error::New("本机控制服务状态已变化，请重新确认");
    }
    return {};
  }

  // WaitGone, and the environment is gone too.
  base::Error ProveGone(const base::Context& ctx, ControllerClient& c) {
    if (auto err = WaitGone(ctx, c)) return err;
    auto owners = ControllerVMOwners(profile_);
    // Owners that can't be read count as not proven, just like owners that remain.
    if (!owners || !owners->empty()) return base::Error::New("本机资源状态待确认");
    return {};
  }

  // Releases an idle controller that carries no launch id, so that the desktop app can start its
  // own. True means none is left, false means the present one stays.
  base::Result<bool> ReleaseIdleStandalone(const base::Context& ctx, const DesktopLocalStatus& s) {
    auto c = OpenController(profile_);
    if (!c) {
      // It ended between the status and this call, so the way is free for a launch.
      if (base::Is(c.error(), ErrControllerUnavailable())) return true;
      return base::Fail(c.error());
    }
    auto r = LocalControl(**c, ctx, "status", {});
    (*c)->CloseIdle();
    if (!r) return base::Fail(r.error());
    // A launch id marks a controller started through this launch path, which isn't standalone.
    if (!r->launch_id.empty() || !Idle(*r)) return false;
    if (!s.controller_id.empty() && s.controller_id != r->controller_id) return false;
    eventlog::Log("info", "desktop-local",
                  "restarting idle non-desktop controller under desktop app");
    // Uses the fresh reply rather than s, so Release sends the state just confirmed as idle.
    if (auto err = Release(ctx, false, r->Status())) return base::Fail(err);
    return true;
  }

  // A controller started in another desktop session than this process's
  // (mine) is released when it is idle, keeping its environment running,
  // so that the entry starts one of its own session. True when it has
  // gone (or there was none to release).
  base::Result<bool> ReleaseStaleSession(const base::Context& ctx, const std::string& mine,
                                         const DesktopLocalStatus& s) {
    auto c = OpenController(profile_);
    if (!c) {
      if (base::Is(c.error(), ErrControllerUnavailable())) return true;
      return base::Fail(c.error());
    }
    auto r = LocalControl(**c, ctx, "status", {});
    if (!r) return base::Fail(r.error());
    const std::string& theirs = r->session_id;
    // An empty session id can't show that the controller is from elsewhere, so it is left alone.
    if (theirs.empty() || theirs == mine) return false;
    // A running environment is not listed here on purpose: it may outlive the controller and is
    // preserved by the request below.
    if (!r->known || r->busy || r->live_terminals > 0) {
      eventlog::Log("warn", "desktop-local",
                    "controller belongs to previous desktop session (" + theirs + " != " + mine +
                        ") but has active work; keeping existing process");
      return false;
    }
    if (!s.controller_id.empty() && s.controller_id != r->controller_id) return false;
    eventlog::Log(
        "info", "desktop-local",
        "restarting controller from previous desktop session (" + theirs + " -> " + mine + ")");
    auto [rctx, cancel] = base::WithTimeout(ctx, 20s);
    struct Cancel {
      base::CancelFunc& f;
      ~Cancel() { f(); }
    } cancel_guard{cancel};
    DesktopLocalRequest req;
    req.controller_id = r->controller_id;
    req.running = r->running;
    // With an environment running, both running and preserve_vm are true; with none, both are
    // false and this is a plain release.
    req.preserve_vm = r->running;
    req.terminals = r->live_terminals;
    auto released = LocalControl(**c, rctx, "release", req);
    if (!released) return base::Fail(released.error());
    // WaitGone instead of ProveGone, because a preserved environment still has its owner and would
    // fail the stricter proof.
    if (auto err = WaitGone(rctx, **c)) return base::Fail(err);
    return true;
  }

  // Hands over a controller that holds the lock and answers its launcher
  // but not the desktop-local route (an older version of the program),
  // when it shows the local environment or nothing. False when it turns
  // out to answer the route after all.
  base::Result<bool> HandoffOldLocal(const base::Context& ctx) {
    auto refuse = [](std::string_view reason) {
      return base::Fail(std::string(reason) +
                        "请用 tolv desktop --existing 打开已有本机工作台，保存并停止任务后重试");
    };
    auto connected = ConnectController(profile_);
    if (!connected) return refuse("无法认证已有本机后台。");
    ControllerClient& c = **connected;
    const ControllerIdentity& id = c.launch.controller;
    // The launch reply must agree with the control record on process id, build and protocol, so
    // that the process asked to exit is the one that wrote the record.
    if (c.launch.desktop_gateway || id.protocol != kControlProtocol || id.pid != c.record.pid ||
        id.build.empty() || id.build != c.record.controller.build ||
        id.protocol != c.record.controller.protocol || !IsHex64(id.build)) {
      return refuse("已有本机后台身份或协议不兼容。");
    }
    auto opened = OpenSession(c, ctx);
    auto launch_url = url::Parse(c.launch.url);
    // A 200 isn't enough: without a cookie for the launch URL the requests below would carry no
    // session.
    if (!opened || opened->status != 200 || !launch_url || c.jar().Cookies(*launch_url).empty()) {
      return refuse("无法建立已有本机后台的会话。");
    }
    // Sent directly rather than through LocalControl, which turns statuses into messages, while
    // the bare status is needed here.
    auto probe = CallReason(c, ctx, "POST", "/api/desktop-local/status",
                            JsonBody(TokenBody{c.record.token}));
    if (!probe) return base::Fail(probe.error());
    if (probe->status == 200) return false;
    // These three are read as a controller without a usable route. Anything else, such as a 500,
    // says nothing about its version and is refused.
    if (probe->status != 404 && probe->status != 405 && probe->status != 423) {
      return refuse("无法确认已有本机后台版本。");
    }
    auto digest = version::ExecutableDigest(executable_);
    if (!digest) return base::Fail(digest.error());
    // An equal digest means the controller runs this very program, so the missing route isn't due
    // to its age and a handover wouldn't help.
    if (*digest == id.build) return refuse("本机后台的启动器接口不可用。");
    OldClientContext old;
    auto context = CallReason(c, ctx, "GET", "/api/client/context", NoBody(), Into(old));
    if (!context) return refuse("无法确认旧工作台的连接状态。");
    if (context->status == 200) {
      if (old.client_only || old.mode != "local") return refuse("已有工作台正在管理其他连接。");
    } else if (context->status != 404 && context->status != 423) {
      // A 404 or 423 is let through without a context; the controller then has the last word, by
      // its answer to the handoff.
      return refuse("无法确认旧工作台的连接状态。");
    }
    HandoffReply handed;
    auto asked = CallReason(c, ctx, "POST", "/api/handoff", JsonBody(TokenBody{c.record.token}),
                            Into(handed));
    if (!asked || asked->status != 200 || !handed.stopping) {
      return refuse("旧版本机后台仍在使用，或尚未确认空闲退出。");
    }
    if (auto err = WaitForExit(c)) return base::Fail(err);
    return true;
  }

  // Cleans up after a launch that led to no session. It waits for the first usable status and
  // decides once: the controller is released if it bears launch_id and is idle, and otherwise
  // left.
  void ReleaseFailedLaunch(const std::string& launch_id) {
    // Starts from a background context because the caller's may already have expired, which can be
    // the very reason for the cleanup.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 32s);
    for (;;) {
      auto c = OpenController(profile_);
      if (c) {
        auto r = LocalControl(**c, ctx, "status", {});
        if (r) {
          if (r->launch_id == launch_id && Idle(*r)) (void)Release(ctx, false, r->Status());
          break;
        }
      }
      if (!base::SleepFor(ctx, 150ms)) break;
    }
    cancel();
  }

  const std::string config_;
  // Computed from config_, so it must stay declared after it; members are initialised in the order
  // of declaration.
  const std::string profile_;
  const std::string executable_;
  const bool adopt_idle_standalone_;
  // Held just to read or change the two fields below, never across a request.
  std::mutex mu_;
  // The last launch that produced a session; a later one replaces it. Read by ReleaseOwnedIdle.
  std::string owned_launch_;                                        // guarded by mu_
  std::map<const remote::Session*, std::string> session_launches_;  // guarded by mu_
};

}  // namespace

// Ties a status reply to the control record: the owner id must match the one derived from the
// record's token, and process id, protocol and build must match the record. An empty build fails
// even if both sides are empty.
base::Error CheckLocalIdentity(const ControlFile& record, const DesktopLocalReply& r) {
  if (r.owner_id != LocalOwnerID(record.token) || r.identity.pid != record.pid ||
      r.identity.protocol != kControlProtocol ||
      r.identity.protocol != record.controller.protocol || r.identity.build.empty() ||
      r.identity.build != record.controller.build || !IsHex64(r.instance_id)) {
    return base::Error::New("无法确认本机控制服务身份");
  }
  return {};
}

// Sends one action to the desktop-local route and turns its HTTP statuses into errors. The request
// is taken by value, so the token is written into and wiped from a copy of its own.
base::Result<DesktopLocalReply> LocalControl(ControllerClient& c, const base::Context& ctx,
                                             std::string_view action, DesktopLocalRequest req) {
  req.token = c.record.token;
  // The body carries the controller token: it is wiped however this ends.
  CallBody body = JsonBody(req);
  remote::WipeString(req.token);
  // The wipe waits for the end of the function because the loop may send the same body again.
  base::ScopeExit wipe_body([&body] {
    if (body.json) remote::WipeString(*body.json);
  });
  const std::string path = "/api/desktop-local/" + std::string(action);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    DesktopLocalReply reply;
    auto got = CallReason(c, ctx, "POST", path, body, Into(reply));
    if (!got) return base::Fail(got.error());
    // A release that meets a passing operation is repeated every 100 milliseconds. A refusal at
    // 2.9 seconds is retried, one at 3.1 seconds becomes the 409 error below. The case is told
    // from other conflicts by its reason text, so this text and the controller's must stay
    // identical.
    if (action == "release" && got->status == 409 &&
        got->reason == "本机正在执行操作，请稍后重试" &&
        std::chrono::steady_clock::now() - start < 3s) {
      if (!base::SleepFor(ctx, 100ms)) return base::Fail(ctx.err());
      continue;
    }
    switch (got->status) {
      case 200:
        // Only status replies are checked for identity, so callers ask for the status before they
        // release.
        if (action == "status") {
          if (auto err = CheckLocalIdentity(c.record, reply)) return base::Fail(err);
        }
        return reply;
      case 404:
        return base::Fail("当前本机后台版本不支持环境切换，请先在原工作台保存任务并完成后台更新");
      case 409:
        return base::Fail("本机仍有操作或状态已变化，请重新确认");
      case 423:
        return base::Fail(ErrLocalAccountLocked());
      default:
        return base::Fail("本机控制服务未接受此操作");
    }
  }
}

std::shared_ptr<LocalController> NewDesktopLocalController(std::string config_path,
                                                           std::string executable,
                                                           bool adopt_idle_standalone) {
  return std::make_shared<DesktopLocal>(std::move(config_path), std::move(executable),
                                        adopt_idle_standalone);
}

base::Error ReleaseDesktopEntry(ControllerClient& c) {
  // The launch reply must already be in c and name a desktop gateway; a full controller is
  // refused, as it has its own release path.
  if (!c.launch.desktop_gateway) return base::Error::New("无法核对桌面连接服务身份");
  auto got = CallReason(c, base::Context::Background(), "POST", "/api/handoff",
                        JsonBody(TokenBody{c.record.token}));
  // The handoff only asks for the exit, so success is reported after WaitForExit.
  if (got && got->status == 200) return WaitForExit(c);
  return base::Error::New("桌面连接服务未能退出");
}

}  // namespace tolv::hosts::desktopentry
