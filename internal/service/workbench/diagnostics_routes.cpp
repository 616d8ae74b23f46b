#include "internal/service/workbench/diagnostics_routes.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/service/diagnostics/bundle.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

// The body of POST /api/diagnostics/events.
struct EventReport {
  std::string source;
  std::string level;
  std::string message;
};

constexpr auto JsonFields(const EventReport*) {
  return json::Fields(json::Field("source", &EventReport::source),
                      json::Field("level", &EventReport::level),
                      json::Field("message", &EventReport::message));
}

eventlog::Store StoreOf(const Server& s) { return eventlog::Store::New(s.profile + "/logs"); }

}  // namespace

void HandleDiagnosticStatus(Server& s, web::ResponseWriter& w, web::Request&) {
  auto info = StoreOf(s).Info();
  if (!info) {
    webjson::RequestError(w, base::WithCause(std::string(kDiagnosticsUnreadable), info.error()));
    return;
  }
  webjson::JSONReply(w, *info);
}

void HandleDiagnosticEvent(Server& s, web::ResponseWriter& w, web::Request& r) {
  // Every call counts, also the ones that turn out invalid below.
  if (!s.diagnostic_reports.Admit(kEventLimit, kEventWindow, std::chrono::system_clock::now())) {
    web::Error(w, kReportsTooFrequent, 429);
    return;
  }
  EventReport report;
  if (!webjson::ReadJSON(w, r, report, kEventBodyLimit)) return;
  if (report.source != "frontend" && report.source != "react") {
    web::Error(w, kBadReportSource, 400);
    return;
  }
  eventlog::Event event;
  event.level = std::move(report.level);
  event.source = std::move(report.source);
  event.message = std::move(report.message);
  if (base::Error err = StoreOf(s).AppendEvents({event})) {
    web::Error(w, kReportWriteFailed, 503);
    return;
  }
  webjson::JSONReply(w, std::map<std::string, bool>{{"ok", true}});
}

void HandleDiagnosticExport(Server& s, web::ResponseWriter& w, web::Request& r) {
  std::unique_lock lock(s.diagnostic_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    web::Error(w, kExportBusy, 409);
    return;
  }
  diagnostics::GuestCollection guest = diagnostics::CollectGuestLines(r.ctx, s.diagnostic_guest.get());
  // The bundle is complete in memory before the first byte is sent.
  auto bundle = diagnostics::BuildBundle(s.profile, guest.lines, guest.text);
  if (!bundle) {
    webjson::RequestError(w, base::WithCause(std::string(diagnostics::kBundleFailed), bundle.error()));
    return;
  }
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition", "attachment; filename=\"tolv-diagnostics.zip\"");
  w.WriteHeader(200);
  (void)w.Write(*bundle);
}

}  // namespace tolv::service::workbench
