// The desktop entry's side of the local controller: it reads the status of
// this computer's full-mode service, attaches to it, starts it when needed
// (as `<this program> log-relay controller` with TOLV_DESKTOP_START_ID),
// opens its local view session and releases it when nobody uses it. It is
// the desktop gateway's LocalController, built from the controller client
// and the launcher.
//
// Nothing here kills a process, removes a file or breaks a lock: a release
// asks the service to hand over and then proves that it has gone.
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/hosts/desktopentry/gateway.h"
#include "internal/hosts/desktopentry/local_protocol.h"

namespace tolv::hosts::desktopentry {

// The desktop-local controller of the local configuration file, run by
// executable (this program). adopt_idle_standalone: the entry was opened by
// an owner process (TOLV_DESKTOP_OWNER_PID set).
std::shared_ptr<LocalController> NewDesktopLocalController(std::string config_path,
                                                           std::string executable,
                                                           bool adopt_idle_standalone);

// Checks that a desktop-local status reply came from the service of the
// control record: the owner id of its token, its pid, protocol 1 and build,
// and an instance id of 64 lower-case hex digits; else
// "无法确认本机控制服务身份".
base::Error CheckLocalIdentity(const controller::ControlFile& record, const DesktopLocalReply& r);

// Sends one desktop-local action with the record's token and maps the
// refusals (404, 409, 423 as ErrLocalAccountLocked, others). A "release"
// refused as busy is sent again for up to 3 s.
base::Result<DesktopLocalReply> LocalControl(controller::ControllerClient& c,
                                             const base::Context& ctx, std::string_view action,
                                             DesktopLocalRequest req);

// The release step of a launcher that expects a desktop entry: asks it to
// hand over with the controller token and waits until it has exited.
base::Error ReleaseDesktopEntry(controller::ControllerClient& c);

}  // namespace tolv::hosts::desktopentry
