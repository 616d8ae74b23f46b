// The job record of the service's one job slot, the setup progress it
// carries, the display names of job kinds, the two shared refusals and the
// error kinds whose outcome a finished job records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::jobs {

// The latest progress of an environment setup step.
struct SetupProgress {
  std::string phase;  // "image", "packages", "tools" or "services"
  std::string label;  // shown to the user
  // Bytes received so far; present (also when 0) whenever a byte count was
  // given.
  std::optional<int64_t> received;
  int64_t total = 0;            // expected bytes; 0: unknown
  std::string system;           // "debian-12", "debian-13" or empty
  std::string operation;        // "download", "verify" or empty
  double bytes_per_second = 0;  // computed by the job runner

  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

constexpr auto JsonFields(const SetupProgress*) {
  return json::Fields(
      json::Field("phase", &SetupProgress::phase), json::Field("label", &SetupProgress::label),
      json::Field("received", &SetupProgress::received, json::OmitEmpty),
      json::Field("total", &SetupProgress::total, json::OmitEmpty),
      json::Field("system", &SetupProgress::system, json::OmitEmpty),
      json::Field("operation", &SetupProgress::operation, json::OmitEmpty),
      json::Field("bytes_per_second", &SetupProgress::bytes_per_second, json::OmitEmpty));
}

// The record of the current (running or last) job. A plain value: the
// manager hands out copies.
struct Job {
  bool canceled = false;              // ended by cancellation (or superseded)
  bool network_check_failed = false;  // came up, but the network check failed
  bool settings_saved = false;        // new settings were already saved
  std::optional<SetupProgress> setup_progress;
  std::string id;    // 12 lower-case hexadecimal digits
  std::string kind;  // see JobName
  std::string target;
  std::string initiator;  // "agent", "setup", "desktop" or empty
  bool running = false;
  std::string message;    // progress or outcome text for the user
  std::string error;      // the user failure text of a failed job
  std::string recovery;   // machine-readable recovery hint
  std::string workspace;  // the project folder whose share failed
  std::string log;        // the last kMaxLogBytes of the job's output lines
  std::string superseded_by;
  std::string canceled_by;

  friend bool operator==(const Job&, const Job&) = default;
};

constexpr auto JsonFields(const Job*) {
  return json::Fields(
      json::Field("canceled", &Job::canceled, json::OmitEmpty),
      json::Field("network_check_failed", &Job::network_check_failed, json::OmitEmpty),
      json::Field("settings_saved", &Job::settings_saved, json::OmitEmpty),
      json::Field("setup_progress", &Job::setup_progress, json::OmitEmpty),
      json::Field("id", &Job::id), json::Field("kind", &Job::kind),
      json::Field("target", &Job::target, json::OmitEmpty),
      json::Field("initiator", &Job::initiator, json::OmitEmpty),
      json::Field("running", &Job::running), json::Field("message", &Job::message),
      json::Field("error", &Job::error, json::OmitEmpty),
      json::Field("recovery", &Job::recovery, json::OmitEmpty),
      json::Field("workspace", &Job::workspace, json::OmitEmpty),
      json::Field("log", &Job::log, json::OmitEmpty),
      json::Field("superseded_by", &Job::superseded_by, json::OmitEmpty),
      json::Field("canceled_by", &Job::canceled_by, json::OmitEmpty));
}

// The job log keeps this many bytes of output, the newest.
inline constexpr size_t kMaxLogBytes = 24'000;

// The display name of a job kind; "本次操作" for kinds without one.
std::string_view JobName(std::string_view kind);

// The advice every failed job's text ends with.
inline constexpr std::string_view kFailureAdvice =
    "打开“操作详情”查看失败记录；仍无法处理时，在设置中导出诊断包，并附上出错时正在执行的操作。";

// "后台正在更新，请重新打开 Tolv。": the service is closing (503).
const base::Error& ErrServiceClosing();
// "另一个操作仍在进行，请稍候": another job runs (409).
const base::Error& ErrOperationBusy();

// Who starts a job from a request: the header X-Tolv-Initiator when it is
// exactly "agent", "setup" or "desktop"; else "agent" for paths under
// "/api/agent/"; else "desktop". Without a request (has_request false),
// "desktop".
std::string RequestInitiator(bool has_request, std::string_view header, std::string_view path);

// ---- Failures a job body may give, recognised anywhere in the chain -------
// Feature areas raise these (or kinds derived from them) so that the job
// record can carry the recovery hint that goes with them.

// A project folder could not be shared: the record gets the hint and the
// folder.
class ShareError : public base::ErrorNode {
 public:
  ShareError(std::string message, std::string recovery, std::string path, base::Error cause = {})
      : message_(std::move(message)),
        recovery_(std::move(recovery)),
        path_(std::move(path)),
        cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::vector<base::Error> causes() const override;
  const std::string& recovery() const { return recovery_; }
  const std::string& path() const { return path_; }

 private:
  std::string message_, recovery_, path_;
  base::Error cause_;
};

// The proxy route a job needed has been removed: hint "proxy-route-removed".
class RouteRemovedError : public base::ErrorNode {
 public:
  explicit RouteRemovedError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

// A failure that names how the web workbench can recover from it.
class RecoveryError : public base::ErrorNode {
 public:
  RecoveryError(std::string recovery, base::Error cause)
      : recovery_(std::move(recovery)), cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  std::vector<base::Error> causes() const override;
  const std::string& recovery() const { return recovery_; }

 private:
  std::string recovery_;
  base::Error cause_;
};

// The environment came up but its network check did not pass.
class NetworkCheckError : public base::ErrorNode {
 public:
  explicit NetworkCheckError(base::Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  std::vector<base::Error> causes() const override;

 private:
  base::Error cause_;
};

// A static address was kept as a draft that still waits for verification.
class StaticDraftPendingError : public base::ErrorNode {
 public:
  explicit StaticDraftPendingError(base::Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  std::vector<base::Error> causes() const override;

 private:
  base::Error cause_;
};

}  // namespace tolv::jobs
