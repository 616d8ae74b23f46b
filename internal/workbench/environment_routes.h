// The environment routes of a full service: the status snapshot, the
// settings routes, and starting, stopping and restoring the environment.
// Every operation on the environment runs as a job of the service's job
// slot; the routes answer with its record.
#pragma once

#include "internal/web/http.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// GET /api/status (also ?view=runtime), the settings routes and
// POST /api/start, /api/stop and /api/restore.
void RegisterEnvironmentRoutes(Server& s, RouteTable& table);

// The stop handler; the account's logout answers through it with logout set.
void RequestStop(Server& s, web::ResponseWriter& w, web::Request& r, bool logout);

// Answers a job submission: the record, or the runner's refusal.
void AnswerSubmission(web::ResponseWriter& w, const base::Result<jobs::Job>& job);

}  // namespace tolv::workbench
