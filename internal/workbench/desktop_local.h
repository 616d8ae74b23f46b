// The local controller's side of the desktop entry's conversation: a
// full-mode service answers POST /api/desktop-local/{action} ("status" and
// "release") for the desktop entry that shows its workbench.
#pragma once

#include <string>

#include "internal/desktopentry/local_protocol.h"
#include "internal/remote/manager.h"
#include "internal/web/http.h"
#include "internal/workbench/routes.h"

namespace tolv::workbench {

class Server;

// The service's state as the desktop entry sees it: its identity, owner and
// instance ids, launch and desktop session ids, the job, the environment
// owners, the live terminals, whether it is busy, and the controller id
// that fingerprints all of that.
desktopentry::DesktopLocalReply DesktopLocalSnapshot(Server& s);

// POST /api/desktop-local/{action} (full mode only). The body's token must
// be the controller token (401 "Launcher refused"). "status" answers the
// snapshot; "release" hands the service over when its environment and
// terminals are idle, or submits a "stop" job when the request asks to
// stop; other actions 404.
void HandleDesktopLocal(Server& s, web::ResponseWriter& w, web::Request& r);

// Registers the route in full mode (its trusted-login action is the account
// area's), and POST /api/desktop-owner in a desktop entry.
void RegisterDesktopLocalRoutes(Server& s, RouteTable& table);

// POST /api/desktop-owner of a desktop entry: {"token", "pid"} registers an
// owner process ({"ok":true}); 403 "桌面窗口身份无效" for a wrong token or a
// pid that is not a running process above 1; 409 "桌面入口正在退出" once the
// entry is closing.
void HandleDesktopOwner(Server& s, web::ResponseWriter& w, web::Request& r);

// Gives the remote gateway of a desktop entry its desktop gateway: remote
// targets over connect, the local environment of local_config through this
// program as its local controller.
void AttachDesktopEntry(Server& s, const std::string& local_config, remote::ConnectFunc connect);

}  // namespace tolv::workbench
