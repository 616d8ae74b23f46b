// The job manager: the service's one job slot.
//
// Every long operation on the environment runs as a job. A submission gets a
// new record at once and starts a task (a std::jthread of its own) that takes
// the given lock (the service's operation lock) and then runs the body. While
// a job runs a second one is refused, except that a stop supersedes whatever
// runs: the running job is cancelled, its record moves to `previous`, and the
// stop's body runs once the old body has returned and released the lock.
//
// A job's execution is the output sink of the children it starts: their
// lines go through a eventlog::Stream (source "task/<kind>", level
// "info") into the event store, into the record's log (redacted, the last
// kMaxLogBytes) and, unredacted, to the setup-progress consumer.
//
// Locks: the lock given at submission (the service's `op`) is taken first,
// by the job's task; the service's state lock `mu` may be held around
// Submit; the manager's own mutex comes last. A job's event stream takes its
// own lock before the manager's (its sink and consumer update the record),
// so the manager never touches a stream while holding its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::eventlog {
class Store;
class Stream;
}  // namespace tolv::eventlog

namespace tolv::jobs {

// An operation with no arguments that may fail: a job body, a pre-check or
// an after-success step.
using Step = std::function<base::Error()>;

// Turns one unredacted output line into a setup progress, or none.
using ProgressParser = std::function<std::optional<SetupProgress>(std::string_view line)>;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct Core;

// One submitted job, shared by its task and the code the job calls. Every
// operation acts only while this execution is the current, running job;
// otherwise it does nothing.
class Execution : public std::enable_shared_from_this<Execution> {
 public:
  Execution(std::shared_ptr<Core> core, std::string id, std::string kind, base::Context ctx,
            uint64_t pause_version);
  ~Execution();
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // The job's id; empty for the empty execution.
  const std::string& id() const { return id_; }
  // Cancelled when the job is cancelled or superseded, and when it ends.
  const base::Context& context() const { return ctx_; }
  // The safety state's network-pause version when the job was submitted.
  uint64_t pause_version() const { return pause_version_; }

  // Sets the record's progress text ("设置已保存，" in front once settings
  // were saved).
  void Message(std::string_view text);
  // Marks that the job has saved new settings.
  void SettingsSaved();
  // Replaces the record's setup progress (none clears it) and stamps the
  // time of the update.
  void SetSetupProgress(std::optional<SetupProgress> progress);

  // Output of the job's children. Takes every byte; output of a job that is
  // no longer current, or has finished, is dropped.
  size_t Write(std::string_view data);
  // Write as a proc::Writer, for Command::out and Command::err; it keeps
  // the execution alive.
  proc::Writer Output();
  // Runs a child with the job's context, its standard output and error into
  // this execution, and waits for it.
  base::Error Run(proc::Command cmd);

 private:
  friend class Manager;
  friend struct Core;

  void Sink(std::string_view text);
  bool Consume(std::string_view line);
  // Flushes and stops the event stream; never called with the manager's
  // mutex held.
  void CloseLog();

  std::shared_ptr<Core> core_;
  const std::string id_;
  const std::string kind_;
  const base::Context ctx_;
  const uint64_t pause_version_;
  std::unique_ptr<eventlog::Stream> log_;  // null in the empty execution
  // Guarded by the manager's mutex.
  std::optional<std::chrono::steady_clock::time_point> progress_updated_;
};

// What a submission asks for.
struct Submission {
  std::string kind;
  std::string target;
  std::string initiator;  // "agent", "setup", "desktop" or empty
  uint64_t pause_version = 0;
  std::mutex* lock = nullptr;  // held by the job's task while the body runs
  Step pre_check;              // runs under the manager's mutex; its error refuses the job
  Step after_success;          // runs under the manager's mutex after a successful body
  Step body;
};

class Manager {
 public:
  struct Options {
    // The store of the job streams and the "task" events; null: the
    // process's default store (eventlog::Default) at each use.
    std::shared_ptr<const eventlog::Store> store;
    // Parses output lines for the setup-progress consumer; empty: no line
    // carries progress.
    ProgressParser parse_progress;
    // The clock of the progress speed; empty: the steady clock.
    SteadyClock now;
  };

  Manager();
  explicit Manager(Options options);
  // Closes the manager (see Close).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a job and gives a copy of its record. Refusals change nothing:
  // ErrServiceClosing() after Close; a failed pre-check's error; while a job
  // runs, an error wrapping ErrOperationBusy() unless the new kind is
  // "stop". A stop while a stop runs starts nothing and gives the running
  // stop's record; its after-success step, when given, replaces the running
  // one's.
  base::Result<Job> Submit(Submission s);

  // A copy of the current record (the running job, or the last one).
  Job Snapshot() const;
  // The current or previous record with this id; none for an empty id.
  std::optional<Job> Find(std::string_view id) const;
  // Whether the current record is running.
  bool Busy() const;
  // The execution whose body runs now, or null.
  std::shared_ptr<Execution> Active() const;
  // Active(), or an empty execution (no id, background context) whose
  // operations do nothing.
  std::shared_ptr<Execution> CurrentExecution() const;
  // Cancels the running job on behalf of initiator (recorded as canceller
  // when none is), unless it is a stop. Gives the id of the execution whose
  // body runs, or empty.
  std::string CancelRunningBy(std::string_view initiator);
  // Refuses further jobs, cancels the running one (canceller "desktop" when
  // none is recorded) and waits for every job task.
  void Close();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tolv::jobs
