// The open and close operations of plugin desktop applications: at most
// one per application at a time, outside the service's job slot, with
// their progress and last error kept for the application's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/desktop/desktopapps/desktopapps.h"
#include "internal/foundation/json/codec.h"

namespace tolv::desktop::desktopapps {

// The reply of a started or joined operation, a job record's fields.
struct OpReply {
  std::string id;
  std::string kind;
  std::string target;
  bool running = true;
  std::string message;
  bool local = true;
};
constexpr auto JsonFields(const OpReply*) {
  return json::Fields(json::Field("id", &OpReply::id), json::Field("kind", &OpReply::kind),
                      json::Field("target", &OpReply::target), json::Field("running", &OpReply::running),
                      json::Field("message", &OpReply::message), json::Field("local", &OpReply::local));
}

// What the manager needs of the service.
struct OpsCore {
  // The running job, if any: its kind and target.
  struct RunningJob {
    bool running = false;
    std::string kind;
    std::string target;
  };
  std::function<RunningJob()> running_job;
  // A service activity from a background context, and the function that
  // ends it; an error (its text answered with 503) once the service closes.
  struct Activity {
    base::Context ctx;
    std::function<void()> end;
  };
  std::function<base::Result<Activity>()> begin_activity;
  std::function<void(std::string_view level, std::string_view source, std::string_view message)> log;
  // A fresh operation id (12 lower-case hex digits). Absent: random.
  std::function<std::string()> new_id;
};

class Ops {
 public:
  using Run = std::function<base::Error(const base::Context&)>;
  explicit Ops(OpsCore core) : core_(std::move(core)) {}
  ~Ops();
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  struct Started {
    int status = 200;
    OpReply reply;
    std::string error;  // the refusal's text when status is not 200
  };
  // Starts (or joins) the application's operation.
  Started Start(const std::string& action, Run run, const desktopAppTarget& t);

  struct Snapshot {
    bool busy = false;
    std::string action;
    std::string message;
    std::string error;
  };
  Snapshot Snap(const std::string& id);
  void ClearError(const std::string& id);
  // Cancels the application's running operation and waits for its end;
  // its error is cleared.
  void CancelAndWait(const std::string& id);
  // Cancels every running operation; clears every finished one's error.
  void CancelAll();
  // Refuses new operations from now on and cancels the running ones.
  void Close();

 private:
  struct Op {
    std::string id;
    std::string action;
    bool running = false;
    std::string message;
    std::string err;
    std::function<void()> cancel;
    std::shared_ptr<std::pair<std::mutex, bool>> done_mu;
    std::shared_ptr<std::condition_variable> done;
  };
  void Task(std::string instance, std::shared_ptr<Op> op, Run run, base::Context ctx,
            std::function<void()> end, std::shared_ptr<std::atomic<bool>> ended);

  OpsCore core_;
  std::mutex mu_;  // guards ops_, closed_, every Op's fields and threads_
  std::map<std::string, std::shared_ptr<Op>> ops_;
  bool closed_ = false;
  // Each operation's thread with the flag it sets as it ends; ended ones
  // are joined before the next starts, the rest when the manager goes.
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Thread> threads_;
};

}  // namespace tolv::desktop::desktopapps
