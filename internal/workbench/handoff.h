// The hand-over of a client-only service or desktop entry: a newer launcher
// that proves the controller token asks the running service to stop so that
// it can take the configuration directory over.
#pragma once

#include <string>
#include <string_view>

#include "internal/web/http.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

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

}  // namespace tolv::workbench
