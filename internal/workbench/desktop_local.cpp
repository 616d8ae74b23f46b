#include "internal/workbench/desktop_local.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/desktopentry/gateway.h"
#include "internal/desktopentry/owners.h"
#include "internal/diagnostics/store.h"
#include "internal/platform/desktop_session.h"
#include "internal/platform/host.h"
#include "internal/remote/gateway.h"
#include "internal/remote/manifest.h"
#include "internal/controller/control_files.h"
#include "internal/workbench/desktop_local_client.h"
#include "internal/workbench/handoff.h"
#include "internal/webjson/webjson.h"
#include "internal/controller/launcher.h"
#include "internal/workbench/neighbours.h"
#include "internal/platform/random.h"
#include "internal/workbench/remote_gateway.h"
#include "internal/workbench/server.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {

std::string NotBuiltText(std::string_view feature);

namespace {

struct OkReply {
  bool ok = true;
};

constexpr auto JsonFields(const OkReply*) { return json::Fields(json::Field("ok", &OkReply::ok)); }

using desktopentry::DesktopLocalReply;
using desktopentry::DesktopLocalRequest;

constexpr char kBusyText[] = "本机正在执行操作，请稍后重试";

// The reply of a release that submitted the stop job.
struct StopJobReply {
  std::string job_id;
  bool job_running = true;
};

constexpr auto JsonFields(const StopJobReply*) {
  return json::Fields(json::Field("job_id", &StopJobReply::job_id),
                      json::Field("job_running", &StopJobReply::job_running));
}

bool AccountOpen(Server& s) {
  std::shared_ptr<Account> account = s.AccountObject();
  if (!account) return false;
  auto [epoch, open] = account->AccessForService();
  return open && epoch && !epoch->done();
}

void Release(Server& s, web::ResponseWriter& w, const DesktopLocalRequest& req) {
  if (!s.op.try_lock()) {
    web::Error(w, kBusyText, 409);
    return;
  }
  std::unique_lock op(s.op, std::adopt_lock);
  DesktopLocalReply snap = DesktopLocalSnapshot(s);
  if (!snap.known || snap.busy || snap.controller_id != req.controller_id ||
      snap.running != req.running || snap.live_terminals != req.terminals ||
      (!req.job_id.empty() && req.job_id != snap.job_id)) {
    web::Error(w, "本机任务或控制服务已变化，请重新确认", 409);
    return;
  }
  if (req.stop && req.preserve_vm) {
    web::Error(w, "本机控制请求冲突", 409);
    return;
  }
  if (!snap.running && snap.live_terminals == 0) {
    // The hand-over decisions release the operation lock themselves.
    op.release();
    HandoffWithVMOwnerLocked(s, w, "");
    return;
  }
  if (req.preserve_vm && snap.live_terminals == 0) {
    op.release();
    HandoffPreservingVMLocked(s, w);
    return;
  }
  if (!req.stop) {
    web::Error(w, "本机环境仍在运行", 409);
    return;
  }
  if (!AccountOpen(s)) {
    web::Error(w, "请先返回本机解锁，再停止本机环境", 423);
    return;
  }
  {
    std::lock_guard lock(s.mu);
    if (s.ClosingLocked() || s.Jobs().Busy()) {
      web::Error(w, kBusyText, 409);
      return;
    }
  }
  // The stop job takes the operation lock itself.
  op.unlock();
  Server* sp = &s;
  auto job = s.JobRunner().Submit("", "stop", "", [sp]() -> base::Error {
    const Neighbours& n = sp->Neighbourhood();
    if (n.network.revoke_network_now) (void)n.network.revoke_network_now("正在停止本机环境", true);
    return sp->Runtime().StopEnvironment(sp->JobRunner().OperationContext());
  });
  if (!job) {
    webjson::RequestError(w, job.error());
    return;
  }
  webjson::JSONReply(w, StopJobReply{job->id, true});
}

}  // namespace

DesktopLocalReply DesktopLocalSnapshot(Server& s) {
  DesktopLocalReply out;
  out.available = true;
  out.service_running = true;
  out.identity = {s.identity.version, s.identity.build, s.identity.protocol, s.identity.pid};
  out.owner_id = desktopentry::LocalOwnerID(s.token);
  out.instance_id = s.instance_id;
  if (const char* id = std::getenv(desktopentry::kStartIDEnv)) out.launch_id = id;
  out.session_id = platform::CurrentDesktopSessionID();
  const jobs::Job job = s.Jobs().Snapshot();
  out.job_id = job.id;
  out.job_running = job.running;
  out.job_failed = !job.error.empty();

  auto owners = ControllerVMOwners(s.profile, s.Runtime());
  if (!owners) {
    out.message = "本机环境状态待确认";
    return out;
  }
  out.running = !owners->empty();
  out.known = true;

  // The neighbours answer from their own state; ask them before taking mu.
  const Neighbours& n = s.Neighbourhood();
  std::vector<std::string> terminals =
      n.areas.terminals_snapshot ? n.areas.terminals_snapshot() : std::vector<std::string>{};
  out.live_terminals = static_cast<int64_t>(terminals.size());
  const bool conversations = n.areas.active_accounts && !n.areas.active_accounts().empty();
  const bool remote = s.remote && s.remote->IsRemote();
  {
    std::lock_guard lock(s.mu);
    out.busy = s.ClosingLocked() || s.Jobs().Busy();
  }
  out.busy = out.busy || conversations || remote;
  if (out.busy) out.message = "本机控制服务正在执行操作或被其他入口使用";
  out.controller_id = desktopentry::LocalControllerStateID(out.owner_id, *owners, out.job_id,
                                                           out.busy, std::move(terminals));
  return out;
}

void HandleDesktopLocal(Server& s, web::ResponseWriter& w, web::Request& r) {
  DesktopLocalRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (s.client_only || req.token.empty() || !desktopentry::ConstantTimeEqual(req.token, s.token)) {
    web::Error(w, "Launcher refused", 401);
    return;
  }
  const std::string action = r.PathValue("action");
  if (action == "status") {
    webjson::JSONReply(w, DesktopLocalSnapshot(s));
  } else if (action == "release") {
    Release(s, w, req);
  } else {
    web::Error(w, "404 page not found", 404);
  }
}

void HandleDesktopOwner(Server& s, web::ResponseWriter& w, web::Request& r) {
  desktopentry::OwnerRegistration body;
  if (!webjson::ReadJSON(w, r, body)) return;
  switch (s.desktop_owners->Register(body.token, s.token, body.pid)) {
    case desktopentry::Owners::Registered::kRefused:
      web::Error(w, "桌面窗口身份无效", 403);
      return;
    case desktopentry::Owners::Registered::kClosing:
      web::Error(w, "桌面入口正在退出", 409);
      return;
    case desktopentry::Owners::Registered::kOk:
      break;
  }
  webjson::JSONReply(w, OkReply{});
}

void AttachDesktopEntry(Server& s, const std::string& local_config, remote::ConnectFunc connect) {
  desktopentry::GatewayEnv env;
  env.store = s.remote->shared_store();
  env.connect = std::move(connect);
  const char* owner = std::getenv(desktopentry::kOwnerPIDEnv);
  env.local = NewDesktopLocalController(local_config, s.exe, owner != nullptr && *owner != '\0');
  const char* window_only = std::getenv("TOLV_DESKTOP_WINDOW_ONLY");
  env.window_only = window_only != nullptr && std::string_view(window_only) == "1";
  env.client_platform = std::string(platform::HostPlatform());
  env.random_token = [] { return platform::RandomToken(); };
  env.read_json = GatewayReadJSON;
  env.json_reply = GatewayJSONReply;
  env.log = [](std::string_view level, std::string_view source, std::string_view message) {
    diagnostics::Log(std::string(level), std::string(source), std::string(message));
  };
  s.remote->SetDesktop(std::make_shared<desktopentry::DesktopGateway>(std::move(env)));
}

void RegisterDesktopLocalRoutes(Server& s, RouteTable& table) {
  if (s.desktop_entry) {
    // The owner table is made with the table of routes, before serving.
    if (!s.desktop_owners) s.desktop_owners = std::make_shared<desktopentry::Owners>();
    table.HandleFunc("POST /api/desktop-owner", [&s](web::ResponseWriter& w, web::Request& r) {
      HandleDesktopOwner(s, w, r);
    });
  }
  if (s.client_only || s.desktop_entry) return;
  table.HandleFunc("POST /api/desktop-local/{action}",
                   [&s](web::ResponseWriter& w, web::Request& r) { HandleDesktopLocal(s, w, r); });
}

}  // namespace tolv::workbench
