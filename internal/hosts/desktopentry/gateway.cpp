/*
 * Switches a desktop window between the local workbench and remote hosts, and answers the HTTP
 * actions that drive the switch. A choice is first built as a Target in pending_; Commit moves it
 * to active_ and makes its id the new generation_, which requests send back as connection_id to
 * show they mean the current state. change_ runs the switch actions one after another and is taken
 * before mu_, which guards the two pointers, generation_ and the flags and is taken before a
 * Target's own mu. Closing targets and talking to the local controller happen under change_ but
 * outside mu_, so that readers are not held up.
 */
#include "internal/hosts/desktopentry/gateway.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/foundation/trustedlogin/protocol.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::hosts::desktopentry {

const base::Error& ErrLocalAccountLocked() {
  return base::Sentinel<ErrLocalAccountLocked>("请先切回本机解锁账户，再停止本机环境");
}

const base::Error& ErrWorkbenchSwitched() {
  return base::Sentinel<ErrWorkbenchSwitched>("工作环境已切换，请刷新后重试");
}

const base::Error& ErrCandidateChanged() {
  return base::Sentinel<ErrCandidateChanged>("候选连接已取消或发生变化，请重新选择");
}

namespace {

constexpr char kNotConnected[] = "本机工作台尚未连接";
constexpr char kLoginNotAccepted[] = "本机后台未接受登录请求，请确认已更新 Tolv";

using webjson::OkReply;

base::Context Background() { return base::Context::Background(); }

}  // namespace

// Moves the passphrase into buffer and wipes the string before connect runs. The span is valid
// only during the call, since Zero overwrites the buffer on the way out, even after an exception.
// The buffer keeps its length: 8 bytes of passphrase leave 8 zero bytes.
void WithPassphrase(std::string& passphrase, std::vector<unsigned char>& buffer,
                    const std::function<void(std::span<const unsigned char>)>& connect) {
  buffer.assign(passphrase.begin(), passphrase.end());
  remote::WipeString(passphrase);
  struct Zero {
    std::vector<unsigned char>& b;
    ~Zero() {
      // Writing through volatile keeps the compiler from dropping stores to memory that nobody
      // reads again.
      volatile unsigned char* p = b.data();
      for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
    }
  } zero{buffer};
  connect(std::span<const unsigned char>(buffer.data(), buffer.size()));
}

// One target of the switch.
struct DesktopGateway::Target {
  // A random token for a local target, the manager's connection id for a remote one. It becomes
  // generation_ when the target is committed.
  std::string id;
  std::string mode;
  std::unique_ptr<remote::Manager> remote;  // remote targets only
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::shared_ptr<remote::Session> session;  // guarded by mu; local only
  base::Error local_err;                     // guarded by mu; local only
  std::thread local_task;                    // the local connection attempt
  std::once_flag close_once;

  Target(std::string m) : mode(std::move(m)) {
    auto [c, cancel_fn] = base::WithCancel(Background());
    ctx = c;
    cancel = cancel_fn;
  }
  ~Target() { Close(); }

  // A remote target answers from its manager. For a local one the order of the tests matters: a
  // stored error wins, then a live session, then a session that ended or a cancelled attempt. Only
  // when none of these holds is the attempt still under way.
  remote::ConnectionState State() {
    if (remote) return remote->Snapshot();
    remote::ConnectionState s;
    s.connection_id = id;
    std::lock_guard lock(mu);
    if (local_err) {
      s.state = "failed";
      s.error_code = "local_unavailable";
      s.message = local_err.message();
    } else if (session && !session->context().done()) {
      s.state = "connected";
      s.message = "已连接本机环境";
      s.instance_id = session->manifest().instance_id;
      s.manifest = session->manifest();
    } else if (session || ctx.done()) {
      s.state = "failed";
      s.error_code = "connection_lost";
      s.message = "本机工作台连接已断开，请重新连接";
    } else {
      s.state = "connecting";
      s.phase = "local_connect";
      s.message = "正在连接本机工作台";
    }
    return s;
  }

  // Gives a session only while it is usable. A local target ignores conn, because the gateway's
  // Acquire has already compared it with generation_.
  base::Result<std::shared_ptr<remote::Session>> AcquireSession(std::string_view conn) {
    if (remote) return remote->Acquire(conn);
    std::lock_guard lock(mu);
    if (!session || ctx.done() || session->context().done()) return base::Fail(kNotConnected);
    return session;
  }

  // Returns the session even after Close(), when AcquireSession would refuse it; Discard needs it
  // to release the controller.
  std::shared_ptr<remote::Session> LocalSession() {
    std::lock_guard lock(mu);
    return session;
  }

  // Runs once, however many callers there are. Cancelling comes before the join, so that the
  // attempt is told to stop and not waited out. Only after the join is it settled whether there is
  // a session to close.
  void Close() {
    std::call_once(close_once, [this] {
      cancel();
      if (remote) {
        (void)remote->Close();
        return;
      }
      if (local_task.joinable()) local_task.join();
      std::shared_ptr<remote::Session> s;
      {
        std::lock_guard lock(mu);
        s = session;
      }
      if (s) (void)s->Close();
    });
  }
};

// A generation exists before any target does, so that the first Prepare has an id to quote.
// Context() hands it out.
DesktopGateway::DesktopGateway(GatewayEnv env) : env_(std::move(env)) {
  generation_ = env_.random_token();
}

DesktopGateway::~DesktopGateway() { Close(); }

// Refuses an id from before the last switch, an empty id, and everything once the gateway is
// closed.
base::Error DesktopGateway::CheckGeneration(std::string_view id) const {
  std::shared_lock lock(mu_);
  if (closed_ || id.empty() || id != generation_) return ErrWorkbenchSwitched();
  return {};
}

DesktopGateway::TargetPtr DesktopGateway::Active() const {
  std::shared_lock lock(mu_);
  return active_;
}

// Needs change_ held by the caller, since mu_ is released between the two checks and a switch
// could otherwise slip in. Both the generation and the candidate's id have to match.
base::Result<DesktopGateway::TargetPtr> DesktopGateway::MatchCandidate(
    const SwitchRequest& req) const {
  if (auto err = CheckGeneration(req.connection_id)) return base::Fail(err);
  std::shared_lock lock(mu_);
  if (pending_ && !req.candidate_id.empty() && req.candidate_id == pending_->id) return pending_;
  return base::Fail(ErrCandidateChanged());
}

// ---- Switch actions --------------------------------------------------------------

base::Result<remote::DesktopCandidate> DesktopGateway::Prepare(SwitchRequest& req) {
  // Builds a candidate and returns without waiting for a local connection, whose progress shows in
  // State(). There is one candidate at a time, and the active target is not touched.
  std::lock_guard change(change_);
  if (auto err = CheckGeneration(req.connection_id)) return base::Fail(err);
  {
    std::shared_lock lock(mu_);
    if (pending_) return base::Fail("请先取消当前候选连接");
  }
  auto t = std::make_shared<Target>(req.mode);
  if (req.mode == "local") {
    TargetPtr active = Active();
    // Only a connected local target blocks a new one, so a lost or failed local connection can be
    // replaced by preparing it again.
    if (active && active->mode == "local" && active->State().state == "connected") {
      t->Close();
      return base::Fail("已连接当前本机工作台");
    }
    if (!env_.local) {
      t->Close();
      return base::Fail("本机运行组件不可用");
    }
    t->id = env_.random_token();
    std::shared_ptr<LocalController> local = env_.local;
    // The thread gets a plain pointer, which Close() keeps valid by joining before the target is
    // destroyed. With a shared pointer the thread could drop the last reference and end up joining
    // itself.
    Target* raw = t.get();
    std::string controller_id = req.local_controller_id;
    t->local_task = std::thread([raw, local, controller_id] {
      auto session =
          controller_id.empty() ? local->Connect(raw->ctx) : local->Attach(raw->ctx, controller_id);
      // Taken only after the connection attempt has returned, so State() can report "connecting"
      // in the meantime.
      std::lock_guard lock(raw->mu);
      if (session) {
        raw->session = *session;
      } else {
        raw->local_err = session.error();
      }
    });
  } else if (req.mode == "remote") {
    t->remote = std::make_unique<remote::Manager>(env_.store, env_.connect);
    std::pair<remote::ConnectionState, base::Error> started;
    std::vector<unsigned char> buffer;
    WithPassphrase(req.passphrase, buffer, [&](std::span<const unsigned char> pass) {
      remote::ConnectSecrets secrets;
      secrets.deploy = req.deploy;
      // This second copy of the passphrase is outside the care of WithPassphrase, so it is
      // overwritten here after Connect returns.
      secrets.passphrase.assign(pass.begin(), pass.end());
      started = t->remote->Connect(req.host_id, secrets);
      volatile unsigned char* p = secrets.passphrase.data();
      for (size_t i = 0; i < secrets.passphrase.size(); ++i) p[i] = 0;
    });
    if (started.second) {
      t->Close();
      return base::Fail(started.second);
    }
    t->id = started.first.connection_id;
  } else {
    t->Close();
    return base::Fail("请选择本机或远程主机");
  }
  {
    // Published only when the target is complete, with its id set and its attempt started.
    std::unique_lock lock(mu_);
    pending_ = t;
  }
  return remote::DesktopCandidate{t->id, t->mode, t->State()};
}

void DesktopGateway::Discard(const TargetPtr& t) {
  if (!t) return;
  // Closing waits for a local attempt, so its session is known after.
  t->Close();
  // A local attempt may have brought up a controller that nobody uses now, so it is offered for
  // release. A failure is only logged, because the candidate is gone in any case.
  std::shared_ptr<remote::Session> session = t->mode == "local" ? t->LocalSession() : nullptr;
  if (!session || !env_.local) return;
  auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::seconds(15));
  if (base::Error err = env_.local->ReleaseUnused(ctx, session)) {
    eventlog::Log("warn", "controller", "取消本机候选后未能确认空闲服务已释放: " + err.message());
  }
  cancel();
}

base::Error DesktopGateway::CancelCandidate(const SwitchRequest& req) {
  std::lock_guard change(change_);
  auto t = MatchCandidate(req);
  if (!t) return t.error();
  {
    // The candidate is taken out first, so readers no longer see it while Discard waits for it to
    // close.
    std::unique_lock lock(mu_);
    pending_.reset();
  }
  Discard(*t);
  return {};
}

// Makes Acquire refuse sessions while the local view is being left. The result has to be called on
// each way out, since nothing else clears the flag, and it must not outlive the gateway.
std::function<void()> DesktopGateway::FreezeView() {
  {
    std::unique_lock lock(mu_);
    departing_ = true;
  }
  return [this] {
    std::unique_lock lock(mu_);
    departing_ = false;
  };
}

// Makes the candidate the active target. Until the pointers are exchanged, each error return
// leaves generation_, active_ and pending_ as they were.
base::Error DesktopGateway::Commit(const base::Context& ctx, const SwitchRequest& req) {
  std::lock_guard change(change_);
  auto matched = MatchCandidate(req);
  if (!matched) return matched.error();
  TargetPtr cand = *matched;
  if (!cand->AcquireSession(cand->id)) {
    return base::Error::New("候选工作台尚未连接，当前工作台已保留");
  }
  TargetPtr active = Active();
  std::function<void()> thaw = [] {};
  // Only a local view is frozen; a remote one goes on serving requests until the exchange.
  if (active && active->mode == "local") thaw = FreezeView();
  if (cand->mode == "remote") {
    if (base::Error err = LeaveLocal(ctx, active, req.local_action, req.local_controller_id)) {
      thaw();
      return err;
    }
  }
  // Leaving the local side can take a while, and the candidate's connection may have dropped since
  // the first check.
  if (!cand->AcquireSession(cand->id)) {
    thaw();
    return base::Error::New("候选工作台连接已中断，请重新连接");
  }
  {
    // The id and the target change under one lock, so that Acquire cannot pair the old id with the
    // new target.
    std::unique_lock lock(mu_);
    generation_ = cand->id;
    active_ = cand;
    pending_.reset();
  }
  // Closed after the exchange, when new requests already reach the candidate.
  if (active) active->Close();
  thaw();
  return {};
}

// Decides what becomes of the local environment before a remote one takes over. "keep" leaves it
// running but locks its account, "stop" ends it, and an empty action or "auto" goes on only when
// nothing is at work there.
base::Error DesktopGateway::LeaveLocal(const base::Context& ctx, const TargetPtr& active,
                                       std::string_view local_action,
                                       std::string_view controller_id) {
  const bool local_connected =
      active && active->mode == "local" && active->State().state == "connected";
  if (local_action.empty() || local_action == "auto") {
    if (!env_.local) return {};
    DesktopLocalStatus st = env_.local->Status(ctx);
    // An unknown status counts as busy: with one live terminal, or no status at all, the user has
    // to choose.
    if (!st.known || st.running || st.busy || st.live_terminals > 0) {
      return base::Error::New("本机环境可能仍有任务，请选择保留运行或停止本机");
    }
    if (!st.service_running) return {};
    auto released = env_.local->ReleaseOwnedIdle(ctx, st);
    if (!released) return released.error();
    if (*released) return {};
    // The controller was not released and goes on running, so a connected view of it is at least
    // locked.
    if (local_connected) return SuspendLocalView(ctx, active);
    return {};
  }
  if (local_action == "keep") {
    if (active && active->mode == "local") return SuspendLocalView(ctx, active);
    return {};
  }
  if (local_action == "stop") return StopLocal(ctx, controller_id);
  return base::Error::New("本机处理方式无效");
}

// Asks the local workbench to lock the account of this session. It goes to the target itself and
// not through Acquire, so a frozen or closing gateway does not stop it.
base::Error DesktopGateway::SuspendLocalView(const base::Context& ctx, const TargetPtr& t) {
  auto session = t->AcquireSession(t->id);
  if (!session) return session.error();
  auto req = web::NewRequest(ctx, "POST", (*session)->origin() + "/api/account/suspend", "{}");
  if (!req || !(*session)->client)
    return base::Error::New("未能锁定本机会话，请重新连接本机工作台");
  req->header.Set("Origin", (*session)->origin());
  req->header.Set("Content-Type", "application/json");
  auto resp = (*session)->client->Do(std::move(*req));
  if (!resp) return base::Error::New("未能锁定本机会话，请重新连接本机工作台");
  (void)resp->body->Close();
  // 423 is HTTP's "Locked", so it counts as done; any other answer leaves the lock unconfirmed and
  // is an error.
  if (resp->status == 200 || resp->status == 204 || resp->status == 423) return {};
  return base::Error::New("本机工作台未确认账户锁定");
}

// The id comes from the status the user saw. It is compared with a fresh one, so that a controller
// started since then is not stopped in its place.
base::Error DesktopGateway::StopLocal(const base::Context& ctx, std::string_view controller_id) {
  if (!env_.local || controller_id.empty()) {
    return base::Error::New("无法确认本机后台身份，请刷新本机状态");
  }
  DesktopLocalStatus st = env_.local->Status(ctx);
  if (st.known && st.controller_id == controller_id) return env_.local->Release(ctx, true, st);
  return base::Error::New("本机后台已变化，请刷新状态后再停止");
}

base::Error DesktopGateway::StopLocalCard(const base::Context& ctx, const SwitchRequest& req) {
  std::lock_guard change(change_);
  if (auto err = CheckGeneration(req.connection_id)) return err;
  TargetPtr active = Active();
  const bool local = active && active->mode == "local";
  std::function<void()> thaw = [] {};
  if (local) thaw = FreezeView();
  if (base::Error err = StopLocal(ctx, req.local_controller_id)) {
    thaw();
    return err;
  }
  // With a remote target active the selection stays, since stopping the local controller does not
  // affect it.
  if (local) ClearSelection();
  thaw();
  return {};
}

base::Error DesktopGateway::Disconnect(const base::Context& ctx, const SwitchRequest& req) {
  std::lock_guard change(change_);
  if (auto err = CheckGeneration(req.connection_id)) return err;
  auto thaw = FreezeView();
  TargetPtr active = Active();
  // A local view that is no longer connected cannot be asked to lock, so it is dropped without
  // that. If locking a connected one fails, the selection stays.
  if (active && active->mode == "local" && active->State().state == "connected") {
    if (base::Error err = SuspendLocalView(ctx, active)) {
      thaw();
      return err;
    }
  }
  ClearSelection();
  thaw();
  return {};
}

// The caller holds change_. A new generation makes ids handed out before invalid, even though no
// target follows. The targets are discarded outside mu_, as this can join a thread and wait up to
// 15 seconds.
void DesktopGateway::ClearSelection() {
  TargetPtr active, pending;
  {
    std::unique_lock lock(mu_);
    active = std::move(active_);
    pending = std::move(pending_);
    active_.reset();
    pending_.reset();
    generation_ = env_.random_token();
  }
  Discard(active);
  Discard(pending);
}

// A second call returns at once, so the destructor may follow an explicit Close(). Setting closed_
// first turns new requests away while the rest goes on.
void DesktopGateway::Close() {
  std::lock_guard change(change_);
  TargetPtr active;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    active = active_;
  }
  const bool was_local = active && active->mode == "local";
  // Locks the account while the session is still open, as ClearSelection closes it. The result is
  // ignored, and the short limits here keep closing the window from hanging.
  if (was_local && active->State().state == "connected") {
    auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::seconds(3));
    (void)SuspendLocalView(ctx, active);
    cancel();
  }
  active.reset();
  ClearSelection();
  if (was_local && env_.local) {
    auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::seconds(10));
    DesktopLocalStatus st = env_.local->Status(ctx);
    // Only a controller known to be idle is released; one with a task or a terminal outlives the
    // window.
    if (st.known && st.service_running && !st.busy && !st.running && st.live_terminals == 0) {
      if (base::Error err = env_.local->Release(ctx, false, st)) {
        eventlog::Log("warn", "desktop-gateway",
            "idle local controller release on close skipped: " + err.message());
      }
    }
    cancel();
  }
}

// ---- Reading ----------------------------------------------------------------------

DesktopGateway::Acquired DesktopGateway::Acquire(std::string_view connection_id) {
  // The pointer, the flag and the id are read under one lock, so the session belongs to the id
  // that was asked for. The second value tells whether the target is remote, also when the request
  // is refused for its id.
  std::shared_lock lock(mu_);
  if (closed_ || !active_) return {base::Fail(ErrWorkbenchSwitched()), false};
  const bool remote = active_->mode == "remote";
  if (departing_ || connection_id.empty() || connection_id != generation_) {
    return {base::Fail(ErrWorkbenchSwitched()), remote};
  }
  return {active_->AcquireSession(connection_id), remote};
}

// Blocks the switch actions, a trusted login and Close() until the last copy is gone. That has to
// happen on the thread that called this, which must not start such an action itself meanwhile.
std::shared_ptr<void> DesktopGateway::HoldChanges() {
  return std::make_shared<std::unique_lock<std::mutex>>(change_);
}

// A candidate counts as well as the active target; a failed connection does not. Only mu_ is
// taken, so the answer can be out of date unless the caller also has HoldChanges().
bool DesktopGateway::HostInUse(std::string_view host_id) {
  TargetPtr active, pending;
  {
    std::shared_lock lock(mu_);
    active = active_;
    pending = pending_;
  }
  for (const TargetPtr& t : {active, pending}) {
    if (!t || !t->remote) continue;
    remote::ConnectionState s = t->remote->Snapshot();
    if (s.host_id == host_id && (s.state == "connecting" || s.state == "connected")) return true;
  }
  return false;
}

// Copies the pointers under the lock and asks for the states afterwards. The candidate appears
// beside the current connection with an id of its own, the one Commit expects as candidate_id.
remote::ClientContext DesktopGateway::Context() {
  std::string generation;
  TargetPtr active, pending;
  {
    std::shared_lock lock(mu_);
    generation = generation_;
    active = active_;
    pending = pending_;
  }
  remote::ClientContext c;
  c.desktop_gateway = true;
  c.window_only = env_.window_only;
  c.client_only = false;
  c.client_platform = env_.client_platform;
  c.connection_id = generation;
  if (pending) c.candidate = remote::DesktopCandidate{pending->id, pending->mode, pending->State()};
  if (!active) {
    c.mode = "none";
    c.connection = remote::ConnectionState{};
    return c;
  }
  c.mode = active->mode;
  c.connection = active->State();
  c.instance_id = c.connection.instance_id;
  c.host_id = c.connection.host_id;
  if (active->mode == "local") {
    c.server_platform = env_.client_platform;
    c.name = "本机环境";
  } else {
    // The platform is refined in steps: "linux" as a default, then the saved host profile, then
    // the manifest of the live connection. An unreadable host list only leaves the name and
    // fingerprint empty.
    c.server_platform = "linux";
    if (auto hosts = env_.store->List()) {
      for (const remote::HostProfile& h : *hosts) {
        if (h.id != c.host_id) continue;
        c.name = h.name;
        if (!h.platform.empty()) c.server_platform = h.platform;
        if (h.host_key) c.host_fingerprint = h.host_key->fingerprint;
      }
    }
  }
  if (c.connection.manifest && !c.connection.manifest->platform.empty()) {
    c.server_platform = c.connection.manifest->platform;
  }
  return c;
}

DesktopLocalStatus DesktopGateway::LocalStatus(const base::Context& ctx) {
  if (!env_.local) {
    DesktopLocalStatus st;
    // Without a local component there is nothing to ask, so the status counts as known.
    st.known = true;
    return st;
  }
  return env_.local->Status(ctx);
}

// ---- Trusted login ---------------------------------------------------------------

void DesktopGateway::TrustedLogin(web::ResponseWriter& w, web::Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    web::Error(w, "需要 POST 请求", 405);
    return;
  }
  trustedlogin::Request req;
  // Set up before the body is read, so the password and token are wiped on each return below.
  crypto::WipeOnExit wipe{req.password, req.token};
  if (!webjson::ReadSecretJSON(w, r, req)) return;

  // The change lock is held to the end, so the target cannot switch while
  // the local controller acts on the request.
  std::lock_guard change(change_);
  Acquired target = Acquire(req.connection_id);
  auto& session = target.session;
  if (!session || target.remote || !env_.local) {
    web::Error(w, "请返回当前本机工作台", 409);
    return;
  }
  auto link = env_.local->OpenControl(r.ctx);
  if (!link || !*link) {
    web::Error(w, "本机后台无法连接", 503);
    return;
  }
  // Whatever way this ends, the link's idle connections are closed with it.
  std::unique_ptr<ControllerLink> controller = std::move(*link);
  // The control link is opened separately from the session and may reach a controller started
  // since; the password must not go to a different one than the window shows.
  if (controller->origin() != (*session)->origin()) {
    web::Error(w, "本机后台已切换", 409);
    return;
  }
  // Token and instance id are filled in here, so whatever the request carried in these fields is
  // replaced.
  req.token = controller->token();
  req.instance_id = (*session)->manifest().instance_id;
  auto body = json::Encode(req);
  if (!body) {
    web::Error(w, kLoginNotAccepted, 409);
    return;
  }
  auto answer = controller->PostJSON(r.ctx, "/api/desktop-local/trusted-login", *body);
  remote::WipeString(*body);
  trustedlogin::Reply reply;
  if (!answer || answer->first != 200 || json::DecodeLenient(answer->second, reply)) {
    web::Error(w, kLoginNotAccepted, 409);
    return;
  }
  // An error named in a 200 reply is passed on word for word, unlike a failed call, which gets the
  // general text.
  if (!reply.error.empty()) {
    web::Error(w, reply.error, 409);
    return;
  }
  webjson::JSONReply(w, OkReply{});
}

// ---- Routes ------------------------------------------------------------------------

bool DesktopGateway::Handle(std::string_view action, web::ResponseWriter& w, web::Request& r,
                            const std::function<void()>& settle) {
  // Returns false, with nothing written, for an unknown action or a local-status request that is
  // neither GET nor HEAD. Otherwise it returns true and the request is finished.
  auto reply = [&w](const auto& value) { webjson::JSONReply(w, value); };
  if (action == "trusted-login") {
    TrustedLogin(w, r);
    return true;
  }
  if (action == "local-status") {
    if (r.method != "GET" && r.method != "HEAD") return false;
    reply(LocalStatus(r.ctx));
    return true;
  }
  if (action == "local" || action == "connect") {
    web::Error(w, "请通过候选连接选择工作环境", 409);
    return true;
  }
  if (action != "candidate" && action != "cancel" && action != "commit" && action != "disconnect" &&
      action != "local-stop") {
    return false;
  }
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    web::Error(w, "Method not allowed", 405);
    return true;
  }
  SwitchRequest req;
  const bool read = webjson::ReadSecretJSON(w, r, req);
  crypto::WipeOnExit wipe{req.passphrase};
  if (!read) return true;
  auto fail = [&w](const base::Error& err) {
    // 423 lets the window tell an account that has to be unlocked first from the other refusals,
    // which are all 409.
    web::Error(w, err.message(), base::Is(err, ErrLocalAccountLocked()) ? 423 : 409);
  };
  if (action == "candidate") {
    auto cand = Prepare(req);
    if (!cand) {
      fail(cand.error());
      return true;
    }
    auto encoded = json::Encode(*cand);
    if (!encoded) {
      webjson::detail::WriteJSONReply(w, encoded);
      return true;
    }
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    // 202, because the candidate may still be connecting; its progress is read from the context.
    w.WriteHeader(202);
    (void)w.Write(*encoded + "\n");
    return true;
  }
  base::Error err;
  if (action == "cancel") {
    err = CancelCandidate(req);
  } else if (action == "commit") {
    err = Commit(r.ctx, req);
  } else if (action == "disconnect") {
    err = Disconnect(r.ctx, req);
  } else {
    err = StopLocalCard(r.ctx, req);
  }
  if (err) {
    fail(err);
    return true;
  }
  // The target left behind is closed: what belonged to its connection ends
  // before the window learns of the switch.
  if ((action == "commit" || action == "disconnect") && settle) settle();
  reply(Context());
  return true;
}

}  // namespace tolv::hosts::desktopentry
