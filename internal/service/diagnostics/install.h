// The diagnostics routes: the summary of the event store, the page's own
// error reports (under the event budget) and the diagnostic bundle download.
//
// The export collects the guest's journal through the diagnostics::GuestAccess
// that whoever has the guest provides in the registry (a full-mode
// service's environment); without one, no environment exists.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::diagnostics {

// The event budget of the page's diagnostic reports: a fixed window.
class EventBudget {
 public:
  bool Admit(int limit, std::chrono::nanoseconds window, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point started_{};
  int count_ = 0;
};

// The page may report at most kEventLimit errors per kEventWindow, each in
// a body of at most kEventBodyLimit bytes.
inline constexpr int kEventLimit = 60;
inline constexpr std::chrono::seconds kEventWindow{60};
inline constexpr int64_t kEventBodyLimit = 32768;

inline constexpr std::string_view kDiagnosticsUnreadable =
    "无法读取诊断日志，请检查本机存储权限和剩余空间";
inline constexpr std::string_view kReportsTooFrequent = "诊断上报过于频繁";
inline constexpr std::string_view kBadReportSource = "日志来源无效";
inline constexpr std::string_view kReportWriteFailed = "诊断日志写入失败";
inline constexpr std::string_view kExportBusy = "正在导出另一份诊断包，请稍候";

// GET /api/diagnostics: the store's Info as JSON; 400 kDiagnosticsUnreadable
// when it cannot be read.
//
// POST /api/diagnostics/events: asks the budget first (429), reads
// {source, level, message}, accepts the sources "frontend" and "react"
// only (400), appends the event (503 when that fails) and answers
// {"ok":true}.
//
// GET /api/diagnostics/export: one export at a time (409 while another
// runs, see ExportSlot, which the install provides); builds the bundle in
// memory and answers it as a zip download.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::service::diagnostics
