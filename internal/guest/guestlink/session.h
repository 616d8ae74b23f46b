// The shared guest control session: one long-lived SSH connection that runs
// a small request server of ours in the guest (assets/guest/session) and
// carries any number of concurrent short scripts with a line protocol.
//
//   guest -> host, once:  "TOLV-GUEST-SESSION 1"
//   host -> guest:        "R <id> <length>" + script
//                         "R <id> <length> <input length> <limit>" + script + input
//                         "C <id>"  (cancel: the script's process group is killed)
//   guest -> host:        "D <id> <exit> <stdout length> <stderr length>" + stdout + stderr
//
// Replies come in completion order, matched by id. The session is only an
// accelerator: whenever it cannot carry a request (limits, retry block,
// failed open, failed write) the request is reported as not used and the
// caller runs the script as a one-shot SSH process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::guest::guestlink {

// The ready line the guest program prints first.
inline constexpr std::string_view kReadyLine = "TOLV-GUEST-SESSION 1";
// Limits of the protocol.
inline constexpr int64_t kMaxScript = 1048576;
inline constexpr int64_t kMaxInput = 1048576;
inline constexpr int64_t kMaxLimit = 4194560;      // 4 MiB + 256
inline constexpr int64_t kDefaultLimit = 65792;    // 64 KiB + 256
inline constexpr int64_t kMaxReplyStderr = 65536;  // the host's bound on a reply
inline constexpr auto kIdleClose = std::chrono::seconds(120);
inline constexpr auto kRetryBlock = std::chrono::seconds(5);

// The guest program, sent as the quoted argument of python3 -I -u -c.
std::string_view GuestProgram();

// The session's time: the steady clock and timers. The real clock's timers
// run on the deadline timer of internal/foundation/base, so an idle service does not
// wake for them; tests give a manual clock.
class SessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SessionClock() = default;
  virtual TimePoint Now() = 0;
  // Calls f once after d (on any thread; f must not block), unless the
  // returned function is called first.
  virtual std::function<void()> After(std::chrono::nanoseconds d, std::function<void()> f) = 0;
};
std::shared_ptr<SessionClock> RealSessionClock();

// A request's outcome. used tells whether the session carried it; when it
// is false the script never reached the guest and the caller runs it
// itself, when true the outcome is final.
struct SharedReply {
  int64_t code = 0;
  std::string out;
  std::string err;
  bool used = false;
  base::Error error;
};

// The errors of the session.
const base::Error& ErrRequestLimit();      // "guest control request exceeded its limit"
const base::Error& ErrSessionEnded();      // "guest control session ended"
const base::Error& ErrSessionNoStart();    // "guest control session did not start"
const base::Error& ErrSessionStartTime();  // "guest control session start timed out"
const base::Error& ErrResponseLimit();     // "guest control response exceeded its limit"

class Connection;

class Session {
 public:
  using Opener = std::function<proc::Command()>;

  Session(std::shared_ptr<SessionClock> clock, std::chrono::nanoseconds open_limit);
  // Closes the session and joins its tasks.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One request: over the current connection, opening one when there is
  // none (on the lifetime context, never the request's) unless the retry
  // block holds. input absent and limit <= 0: the short request form.
  SharedReply RunInput(const base::Context& ctx, const base::Context& lifetime,
                       const Opener& opener, std::string_view script, int64_t limit,
                       std::optional<std::string_view> input);

  // Closes the current connection and clears the retry block.
  void Close();

  // Whether a connection is current (the idle close, for one, retires it).
  bool Connected();

 private:
  void Abandon(const std::shared_ptr<Connection>& conn);
  void Release(const std::shared_ptr<Connection>& conn);
  void StopIdleLocked();
  void ReapRetired();

  std::shared_ptr<SessionClock> clock_;
  const std::chrono::nanoseconds open_limit_;
  // Lock order: mu_ (the session lock), then a connection's waiting-table
  // lock. A connection's write lock is always taken alone.
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  std::optional<SessionClock::TimePoint> retry_at_;
  std::function<void()> idle_stop_;
  uint64_t idle_generation_ = 0;
  // Connections closed by the idle timer, joined by the next caller.
  std::vector<std::shared_ptr<Connection>> retired_;
  // What a timer that fires late finds: the session, or null once it is
  // being destroyed.
  struct Alive {
    std::mutex mu;
    Session* session = nullptr;
  };
  std::shared_ptr<Alive> alive_;
  // The idle close and cancel-line tasks.
  base::TaskGroup tasks_;
};

}  // namespace tolv::guest::guestlink
