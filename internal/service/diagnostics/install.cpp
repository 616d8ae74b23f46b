#include "internal/service/diagnostics/install.h"

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/diagnostics/bundle.h"
#include "internal/service/diagnostics/export_slot.h"

namespace tolv::service::diagnostics {

bool EventBudget::Admit(int limit, std::chrono::nanoseconds window,
                        std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // count_ is 0 only before the first call: that call opens the first window.
  if (count_ == 0 || now - started_ > window) {
    started_ = now;
    count_ = 0;
  }
  if (count_ < INT_MAX) ++count_;
  return count_ <= limit;
}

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

// What the routes share.
struct Area {
  const serviceapi::Facts* facts;
  const serviceapi::Registry* hood;
  EventBudget reports;
  std::shared_ptr<ExportSlot> exports = std::make_shared<ExportSlot>();
};

eventlog::Store StoreOf(const Area& a) { return eventlog::Store::New(a.facts->profile + "/logs"); }

void HandleDiagnosticStatus(Area& s, web::ResponseWriter& w, web::Request&) {
  auto info = StoreOf(s).Info();
  if (!info) {
    webjson::RequestError(w, base::WithCause(std::string(kDiagnosticsUnreadable), info.error()));
    return;
  }
  webjson::JSONReply(w, *info);
}

void HandleDiagnosticEvent(Area& s, web::ResponseWriter& w, web::Request& r) {
  // Every call counts, also the ones that turn out invalid below.
  if (!s.reports.Admit(kEventLimit, kEventWindow, std::chrono::system_clock::now())) {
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

void HandleDiagnosticExport(Area& s, web::ResponseWriter& w, web::Request& r) {
  std::shared_ptr<void> held = s.exports->TryHold();
  if (!held) {
    web::Error(w, kExportBusy, 409);
    return;
  }
  std::shared_ptr<const GuestAccess> access = s.hood->Find<const GuestAccess>();
  GuestCollection guest = CollectGuestLines(r.ctx, access.get());
  // The bundle is complete in memory before the first byte is sent.
  auto bundle = BuildBundle(s.facts->profile, guest.lines, guest.text);
  if (!bundle) {
    webjson::RequestError(w, base::WithCause(std::string(kBundleFailed), bundle.error()));
    return;
  }
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition", "attachment; filename=\"tolv-diagnostics.zip\"");
  w.WriteHeader(200);
  (void)w.Write(*bundle);
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto area = std::make_shared<Area>();
  area->facts = &s.facts;
  area->hood = &s.neighbours;
  if (base::Error err = s.neighbours.Provide<ExportSlot>(area->exports)) return err;
  using Route = void (*)(Area&, web::ResponseWriter&, web::Request&);
  auto bind = [area](Route route) -> web::HandlerFunc {
    return [area, route](web::ResponseWriter& w, web::Request& r) { route(*area, w, r); };
  };
  s.routes.Handle("GET /api/diagnostics", bind(HandleDiagnosticStatus));
  s.routes.Handle("POST /api/diagnostics/events", bind(HandleDiagnosticEvent));
  s.routes.Handle("GET /api/diagnostics/export", bind(HandleDiagnosticExport));
  return {};
}

}  // namespace tolv::service::diagnostics
