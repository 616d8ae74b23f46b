#include "internal/hosts/desktopentry/local_routes.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::hosts::desktopentry {

namespace {

using webjson::OkReply;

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

void Release(const LocalRoutesEnv& env, web::ResponseWriter& w, const DesktopLocalRequest& req) {
  if (!env.op->try_lock()) {
    web::Error(w, kBusyText, 409);
    return;
  }
  std::unique_lock op(*env.op, std::adopt_lock);
  DesktopLocalReply snap = DesktopLocalSnapshot(env);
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
    env.hand_over(w);
    return;
  }
  if (req.preserve_vm && snap.live_terminals == 0) {
    op.release();
    env.hand_over_preserving_vm(w);
    return;
  }
  if (!req.stop) {
    web::Error(w, "本机环境仍在运行", 409);
    return;
  }
  if (!env.account_open()) {
    web::Error(w, "请先返回本机解锁，再停止本机环境", 423);
    return;
  }
  if (env.busy()) {
    web::Error(w, kBusyText, 409);
    return;
  }
  // The stop job takes the operation lock itself.
  op.unlock();
  auto job = env.submit_stop();
  if (!job) {
    webjson::RequestError(w, job.error());
    return;
  }
  webjson::JSONReply(w, StopJobReply{*job, true});
}

}  // namespace

DesktopLocalReply DesktopLocalSnapshot(const LocalRoutesEnv& env) {
  DesktopLocalReply out;
  out.available = true;
  out.service_running = true;
  const controller::ControllerIdentity identity = env.identity();
  out.identity = {identity.version, identity.build, identity.protocol, identity.pid};
  out.owner_id = LocalOwnerID(env.token());
  out.instance_id = env.instance_id();
  if (const char* id = std::getenv(kStartIDEnv)) out.launch_id = id;
  out.session_id = platform::CurrentDesktopSessionID();
  const jobs::Job job = env.job();
  out.job_id = job.id;
  out.job_running = job.running;
  out.job_failed = !job.error.empty();

  auto owners = env.vm_owners();
  if (!owners) {
    out.message = "本机环境状态待确认";
    return out;
  }
  out.running = !owners->empty();
  out.known = true;

  // The areas answer from their own state; ask them before the service's
  // lock is taken.
  std::vector<std::string> terminals = env.live_terminals();
  out.live_terminals = static_cast<int64_t>(terminals.size());
  const bool conversations = env.conversations_active();
  const bool remote = env.remote_active();
  out.busy = env.busy() || conversations || remote;
  if (out.busy) out.message = "本机控制服务正在执行操作或被其他入口使用";
  out.controller_id =
      LocalControllerStateID(out.owner_id, *owners, out.job_id, out.busy, std::move(terminals));
  return out;
}

void HandleDesktopLocal(const LocalRoutesEnv& env, web::ResponseWriter& w, web::Request& r) {
  DesktopLocalRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (env.client_only || req.token.empty() || !ConstantTimeEqual(req.token, env.token())) {
    web::Error(w, "Launcher refused", 401);
    return;
  }
  const std::string action = r.PathValue("action");
  if (action == "status") {
    webjson::JSONReply(w, DesktopLocalSnapshot(env));
  } else if (action == "release") {
    Release(env, w, req);
  } else {
    web::Error(w, "404 page not found", 404);
  }
}

void HandleDesktopOwner(Owners& owners, const std::string& token, web::ResponseWriter& w,
                        web::Request& r) {
  OwnerRegistration body;
  if (!webjson::ReadJSON(w, r, body)) return;
  switch (owners.Register(body.token, token, body.pid)) {
    case Owners::Registered::kRefused:
      web::Error(w, "桌面窗口身份无效", 403);
      return;
    case Owners::Registered::kClosing:
      web::Error(w, "桌面入口正在退出", 409);
      return;
    case Owners::Registered::kOk:
      break;
  }
  webjson::JSONReply(w, OkReply{});
}

}  // namespace tolv::hosts::desktopentry
