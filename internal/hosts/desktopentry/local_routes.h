// The local controller's side of the desktop entry's conversation: a
// full-mode service answers POST /api/desktop-local/{action} ("status" and
// "release") for the desktop entry that shows its workbench, and a desktop
// entry answers POST /api/desktop-owner for the processes that own it.
//
// The service core gives these routes what they need of it through
// LocalRoutesEnv; this package never depends on the core.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/hosts/desktopentry/local_protocol.h"
#include "internal/hosts/desktopentry/owners.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::desktopentry {

// What the desktop-local routes need of the service they run in. The core
// fills it when it registers the routes; every member is asked at the time
// of a request.
struct LocalRoutesEnv {
  // The service is client-only: it has no environment of its own.
  bool client_only = false;
  // The service's identity, controller token and instance id (fixed once it
  // serves).
  std::function<controller::ControllerIdentity()> identity;
  std::function<std::string()> token;
  std::function<std::string()> instance_id;

  // The service's operation lock (environment operations and hand-over). A
  // release only ever tries it, and holds it while it decides.
  std::mutex* op = nullptr;
  // The record of the service's one job slot.
  std::function<jobs::Job()> job;
  // The environment's owner processes ("<instance>/<pid>"), or the failure
  // to find them.
  std::function<base::Result<std::vector<std::string>>()> vm_owners;
  // The ids of the live terminals, and whether an account holds a
  // conversation; the areas answer from their own state.
  std::function<std::vector<std::string>()> live_terminals;
  std::function<bool()> conversations_active;
  // The service shows a remote host.
  std::function<bool()> remote_active;
  // The service is closing or its job slot is busy; taken under the
  // service's lock, after the questions above.
  std::function<bool()> busy;
  // The workbench account is open for the service.
  std::function<bool()> account_open;

  // The two hand-over decisions, called with *op held; they release it on
  // every path. The first leaves no environment process behind, the second
  // keeps the environment running for the controller that follows.
  std::function<void(web::ResponseWriter&)> hand_over;
  std::function<void(web::ResponseWriter&)> hand_over_preserving_vm;
  // Submits the "stop" job (which takes the operation lock itself) and gives
  // its id.
  std::function<base::Result<std::string>()> submit_stop;
};

// The service's state as the desktop entry sees it: its identity, owner and
// instance ids, launch and desktop session ids, the job, the environment
// owners, the live terminals, whether it is busy, and the controller id
// that fingerprints all of that.
DesktopLocalReply DesktopLocalSnapshot(const LocalRoutesEnv& env);

// POST /api/desktop-local/{action} (full mode only). The body's token must
// be the controller token (401 "Launcher refused"). "status" answers the
// snapshot; "release" hands the service over when its environment and
// terminals are idle, or submits a "stop" job when the request asks to
// stop; other actions 404.
void HandleDesktopLocal(const LocalRoutesEnv& env, web::ResponseWriter& w, web::Request& r);

// POST /api/desktop-owner of a desktop entry whose controller token is
// `token`: {"token", "pid"} registers an owner process ({"ok":true}); 403
// "桌面窗口身份无效" for a wrong token or a pid that is not a running process
// above 1; 409 "桌面入口正在退出" once the entry is closing.
void HandleDesktopOwner(Owners& owners, const std::string& token, web::ResponseWriter& w,
                        web::Request& r);

}  // namespace tolv::hosts::desktopentry
