// The hand-over of a client-only service or desktop entry: a newer launcher
// that proves the controller token asks the running service to stop so that
// it can take the configuration directory over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/runtime.h"

#include "internal/foundation/web/http.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// Reads the launcher's {"token"} body and checks it against the controller
// token in constant time. On refusal it has answered (401 "Launcher
// refused", or the JSON reader's answer) and returns false.
bool LauncherAuthenticated(const Server& s, web::ResponseWriter& w, web::Request& r);

// The environment processes of the service that owns the environment:
// when its runtime runs the environment in a container, the one owner is
// "<container id>/<pid>" while that container runs (its state asked within
// 3 s; a failure to ask is returned), and the records are not read; else
// the running records' owners (hosts::controller::ControllerVMOwners).
base::Result<std::vector<std::string>> ControllerVMOwners(const std::string& profile,
                                                          guest::environment::Runtime& runtime);

// The hand-over reply: 18 bytes.
inline constexpr std::string_view kStoppingReply = "{\"stopping\":true}\n";

// POST /api/handoff of a client-only service or desktop entry. An
// authenticated launcher marks the service closing, gets {"stopping":true}
// (flushed before anything else happens) and the shutdown operation starts
// on a task of its own. 401 "Launcher refused" for a wrong token, 503 when
// the service is already closing, 409 when start-up has not made the
// shutdown operation yet.
void HandleHandoff(Server& s, web::ResponseWriter& w, web::Request& r);

// POST /api/handoff of a full service: an authenticated launcher gets the
// service only while the operation lock is free, no job runs, the
// environment has stopped, no terminal or phone uses it and the proxy core
// has stopped (the neighbours' terminal, phone and proxy operations).
void HandleFullHandoff(Server& s, web::ResponseWriter& w, web::Request& r);

// The two hand-over decisions. Both are called with s.op held and release
// it on every path. With an owner, that one environment process may remain.
void HandoffWithVMOwnerLocked(Server& s, web::ResponseWriter& w, const std::string& owner);
void HandoffPreservingVMLocked(Server& s, web::ResponseWriter& w);

}  // namespace tolv::service::workbench
