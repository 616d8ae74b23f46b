// The event store: the client's one log.
//
// Events are JSON lines in the folder `logs` of the configuration directory:
// `events.jsonl` is appended to and rotated by UTC day and at 5 MiB into
// `events-<unix nanoseconds>-<pid>.jsonl`; the folder keeps at most 40 MiB
// and nothing older than 14 days. Messages and sources are redacted before
// they reach a file. Every process of the program that uses the same folder
// may write at the same time: writers exclude each other with one
// process-wide mutex and an exclusive lock on byte 0 of `logs/.lock`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/json/codec.h"

namespace tolv::eventlog {

class Stream;

// One line of an event file.
struct Event {
  std::string time;   // RFC 3339 UTC, nanoseconds with trailing zeros trimmed
  std::string level;  // "debug", "info", "warn" or "error"
  std::string source;
  std::string message;
  int64_t pid = 0;
};

// An event whose source and message are redacted already (by an event
// stream, say): the store appends them without redacting them again.
struct RedactedEvent {
  std::string level;
  Redacted source;
  Redacted message;
};

constexpr auto JsonFields(const Event*) {
  return json::Fields(json::Field("time", &Event::time), json::Field("level", &Event::level),
                      json::Field("source", &Event::source),
                      json::Field("message", &Event::message), json::Field("pid", &Event::pid));
}

// The store summary of the status route.
struct Info {
  int retention_days = 0;
  int64_t max_bytes = 0;
  int64_t guest_max_bytes = 0;
  int64_t bytes = 0;
  int files = 0;
};

constexpr auto JsonFields(const Info*) {
  return json::Fields(json::Field("retention_days", &Info::retention_days),
                      json::Field("max_bytes", &Info::max_bytes),
                      json::Field("guest_max_bytes", &Info::guest_max_bytes),
                      json::Field("bytes", &Info::bytes), json::Field("files", &Info::files));
}

// Limits of every store.
inline constexpr int64_t kMaxBytes = 41'943'040;  // 40 MiB in all
inline constexpr int64_t kFileBytes = 5'242'880;  // rotation size of events.jsonl
inline constexpr int kRetentionDays = 14;
inline constexpr int64_t kGuestMaxBytes = 10'485'760;  // the guest journal's cap
inline constexpr size_t kMaxMessageBytes = 24'576;     // longer messages are cut
inline constexpr size_t kMaxSourceBytes = 64;          // longer sources become "unknown"
inline constexpr size_t kMaxReadLineBytes = 196'608;   // longest line a reader accepts

// A handle on the event folder. Copies, and every store made by New for the
// same folder in this process, share one folder state: the lock file and
// the active file, kept open once checked, and what the last clean-up found.
// Other processes share the folder through the files and the lock file.
class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A store of the folder with the standard limits and the system clock.
  static Store New(std::string dir);

  // The same store with another clock (tests move time with it).
  Store WithClock(Clock now) const;
  // The same store with another steady clock, the one that paces how often
  // an append looks at the event folder's path.
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  Store WithSteadyClock(SteadyClock now) const;

  const std::string& dir() const { return dir_; }
  int64_t max_bytes() const { return max_bytes_; }
  int64_t file_bytes() const { return file_bytes_; }
  std::chrono::nanoseconds retention() const { return retention_; }
  std::chrono::system_clock::time_point Now() const;

  // Appends one event. Level, source and message are normalised and redacted.
  base::Error Record(std::string_view level, std::string_view source,
                     std::string_view message) const;

  // Appends the events in order. Only level, source and message of each are
  // used; time and pid are set here. An empty list returns at once.
  base::Error AppendEvents(const std::vector<Event>& events) const;
  // The same for events redacted already.
  base::Error AppendRedacted(const std::vector<RedactedEvent>& events) const;

  // Removes files beyond the retention and the size budget.
  base::Error Clean() const;

  // Cleans up, then counts the event files and their bytes.
  base::Result<eventlog::Info> Info() const;

  // The events of one source written at or after `since`, oldest first.
  base::Result<std::vector<Event>> EventsSince(std::chrono::system_clock::time_point since,
                                               std::string_view source) const;

  // Moves the plain log files older versions wrote (control.log,
  // proxy/runtime.log, proxy/validation.log, state/setup.log under the
  // configuration directory) into the store with source "legacy".
  base::Error ImportLegacy(const std::string& configDir) const;

  // Runs op under the store lock and returns its error. The lock is not
  // reentrant: op must not append events (Log, Record, streams) itself.
  base::Error WithLock(const std::function<base::Error()>& op) const;

  // For readers of the whole folder (the diagnostic bundle), inside
  // WithLock: removes files beyond the retention and the size budget, and
  // names the event files that remain, oldest first.
  base::Error CleanHeld() const;
  base::Result<std::vector<std::string>> EventFileNamesHeld() const;

  // An event stream into this store.
  std::unique_ptr<eventlog::Stream> Stream(std::string source, std::string level) const;

  // Copies everything `read` gives into a new stream of that source and
  // level, closes the stream and returns the read error (none at the end of
  // input). `read` fills the buffer and returns the byte count, 0 at the end.
  using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t len)>;
  base::Error Capture(std::string source, std::string level, const ReadFunc& read) const;
  // The same for a file descriptor (a pipe from a child, for instance).
  base::Error Capture(std::string source, std::string level, int fd) const;

 private:
  Store() = default;

  struct FileEntry;
  struct Folder;
  static std::shared_ptr<Folder> FolderFor(const std::string& dir);
  base::Error LockFolderLocked(bool verify) const;
  bool LockCurrentLocked() const;
  // Encodes each event as one line (encode(event, pid)) and appends them.
  template <class Events, class Encode>
  base::Error AppendEach(const Events& events, const Encode& encode) const;
  base::Error AppendLines(std::span<const std::string> lines, int64_t pending,
                          int64_t pid) const;
  base::Error AppendLocked(std::span<const std::string> lines, int64_t pending,
                           int64_t pid) const;
  base::Result<std::vector<FileEntry>> ListLocked() const;
  std::chrono::system_clock::time_point BornLocked(const FileEntry& f) const;
  base::Error CleanLocked(int64_t room) const;
  base::Error WriteLines(const std::string& path, std::string_view data) const;

  std::string dir_;
  std::shared_ptr<Folder> folder_;
  int64_t max_bytes_ = kMaxBytes;
  int64_t file_bytes_ = kFileBytes;
  std::chrono::nanoseconds retention_ = std::chrono::hours(24 * kRetentionDays);
  Clock now_;
  SteadyClock steady_now_;
};

// "diagnostic file is not regular": an event file or the active file's path
// names something other than a regular file.
const base::Error& ErrNotRegular();

// Makes store the process-wide default that Log writes to.
void SetDefault(const Store& store);
// Removes the default store; Log then does nothing.
void ClearDefault();
// The default store, or null when none is set.
std::shared_ptr<const Store> Default();

// Appends one event to the default store. Callable from any thread; never
// fails and never throws: events that cannot be written are dropped.
void Log(std::string_view level, std::string_view source, std::string_view message) noexcept;

}  // namespace tolv::eventlog
