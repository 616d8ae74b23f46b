// Event streams: byte sinks that turn text output into events of one source.
//
// A stream splits what is written into lines (LF or CR ends a line), drops
// private-key and certificate blocks, replaces over-long lines with a notice,
// folds runs of identical lines into a summary, redacts every line and
// appends the events to the store in batches. Child processes' standard
// output and error, the HTTP server's error log, job logs and the import of
// older log files all go through one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/store.h"

namespace tolv::eventlog {

// Limits of a stream.
inline constexpr size_t kMaxStreamLine = 24'576;  // longer lines are omitted
inline constexpr size_t kBatchEvents = 128;       // events per append
inline constexpr size_t kBatchBytes = 65'536;     // message bytes per append
// Longest time a recorded line waits in the batch before it is appended.
inline constexpr std::chrono::milliseconds kBatchDelay{1000};

class Stream {
 public:
  // Receives each recorded line, redacted, with an LF appended.
  using Sink = std::function<void(std::string_view)>;
  // Receives each recorded line before redaction; true claims the line (it
  // then skips the sink but is still stored).
  using Consumer = std::function<bool(std::string_view)>;
  // Where batches go; its error is ignored. Their lines are redacted.
  using Appender = std::function<base::Error(const std::vector<RedactedEvent>&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A stream whose batches go to append (none: lines reach only the sink and
  // consumer) and whose repetition reports follow now. A batch that is not
  // full is appended at the latest `delay` after its first line.
  Stream(Appender append, Clock now, std::string source, std::string level, Sink sink,
         Consumer consume, std::chrono::milliseconds delay = kBatchDelay);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Appends what is pending, as Close does.
  ~Stream();

  // Takes any amount of output; always accepts all of it. Full batches are
  // appended at once, the rest by the stream's timer or by Close.
  size_t Write(std::string_view data);
  // Ends the pending line, reports pending repetitions, appends the batch
  // and stops the timer. The stream may be written again afterwards. Always
  // succeeds.
  base::Error Close();

 private:
  void Emit();
  void Output(const std::string& level, const std::string& text);
  void Summary();
  void RecordLine(const std::string& level, const std::string& text);
  void Flush();
  void ArmTimer();
  void StopTimer(std::unique_lock<std::mutex>& lock);
  void TimerLoop(uint64_t generation);
  std::string OutputLevel(std::string_view line) const;

  // Guards everything below; the appender, sink and consumer run under it.
  std::mutex mu_;
  Appender append_;
  Clock now_;
  std::string source_;  // as given, for level parsing
  Redacted redacted_source_;
  std::string level_;
  Sink sink_;
  Consumer consume_;
  std::string line_;
  bool dropping_ = false;
  bool private_key_ = false;
  std::string last_;  // empty: no line to fold into
  std::string last_level_;
  uint64_t repeated_ = 0;
  std::chrono::system_clock::time_point reported_{};
  std::vector<RedactedEvent> batch_;
  size_t batch_bytes_ = 0;

  // The timer: a thread that appends a batch `delay_` after its first line.
  // It runs from the first pending batch until Close.
  std::chrono::milliseconds delay_;
  std::condition_variable timer_cv_;
  std::thread timer_;
  uint64_t timer_generation_ = 0;  // a timer thread runs while its number is current
  bool armed_ = false;             // a deadline is set for the pending batch
  std::chrono::steady_clock::time_point deadline_{};
};

// A stream into store (null: nothing is stored).
std::unique_ptr<Stream> NewStream(const Store* store, std::string source, std::string level);
// The same with a sink and a consumer; either may be empty.
std::unique_ptr<Stream> NewStreamWithConsumer(const Store* store, std::string source,
                                              std::string level, Stream::Sink sink,
                                              Stream::Consumer consume);

}  // namespace tolv::eventlog
