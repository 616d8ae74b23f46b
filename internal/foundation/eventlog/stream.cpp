#include "internal/foundation/eventlog/stream.h"

#include <re2/re2.h>

#include <cstdio>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/json/codec.h"

namespace tolv::eventlog {
namespace {

constexpr const char* kOversized = "[oversized output line omitted]";

// Output lines are raw bytes: these patterns are pure ASCII and run in
// Latin-1 mode so every byte, valid UTF-8 or not, is one character.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

const RE2& PrivateBlockBegin() {
  static const RE2 re(std::string(kPrivateBlockBeginPattern), ByteOptions());
  return re;
}

// "time=... level=word" lines of text loggers.
const RE2& KeyValueLevel() {
  static const RE2 re(R"(^time=(?:"[^"]*"|\S+)\s+level=(\w+)(?:\s|$))", ByteOptions());
  return re;
}

struct LevelLine {
  std::string level;
};

constexpr auto JsonFields(const LevelLine*) {
  return json::Fields(json::Field("level", &LevelLine::level));
}

bool ParsesLevels(std::string_view source) {
  return source == "proxy" || source == "proxy-validation" || source == "vm-hostagent";
}

}  // namespace

Stream::Stream(Appender append, Clock now, std::string source, std::string level, Sink sink,
               Consumer consume, std::chrono::milliseconds delay)
    : append_(std::move(append)),
      now_(std::move(now)),
      source_(std::move(source)),
      redacted_source_(Redacted::Of(source_)),
      level_(std::move(level)),
      sink_(std::move(sink)),
      consume_(std::move(consume)),
      delay_(delay) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Stream::~Stream() {
  std::unique_lock lock(mu_);
  Flush();
  StopTimer(lock);
}

size_t Stream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  for (char c : data) {
    if (c == '\n' || c == '\r') {
      Emit();
      continue;
    }
    if (dropping_) continue;
    if (line_.size() < kMaxStreamLine) {
      line_ += c;
    } else {
      line_.clear();
      dropping_ = true;
    }
  }
  ArmTimer();
  return data.size();
}

base::Error Stream::Close() {
  std::unique_lock lock(mu_);
  Emit();
  Summary();
  Flush();
  last_.clear();
  StopTimer(lock);
  return {};
}

// Called with mu_ held after lines were recorded: gives a pending batch its
// deadline, starting the timer thread when it is not running.
void Stream::ArmTimer() {
  if (batch_.empty() || armed_ || !append_) return;
  armed_ = true;
  deadline_ = std::chrono::steady_clock::now() + delay_;
  if (!timer_.joinable()) {
    try {
      timer_ = std::thread([this, generation = timer_generation_] { TimerLoop(generation); });
    } catch (...) {
      // No thread to wait with: append now rather than hold the lines.
      Flush();
      return;
    }
  }
  timer_cv_.notify_all();
}

// Called with mu_ held (through lock): ends the timer thread and waits for
// it. The thread needs mu_ to finish, so it is released meanwhile.
void Stream::StopTimer(std::unique_lock<std::mutex>& lock) {
  if (!timer_.joinable()) return;
  // A thread started by a Write while we wait has the new number.
  ++timer_generation_;
  std::thread timer = std::move(timer_);
  timer_cv_.notify_all();
  lock.unlock();
  timer.join();
  lock.lock();
}

void Stream::TimerLoop(uint64_t generation) {
  std::unique_lock lock(mu_);
  while (generation == timer_generation_) {
    if (!armed_) {
      timer_cv_.wait(lock);
    } else if (std::chrono::steady_clock::now() >= deadline_) {
      Flush();
    } else {
      timer_cv_.wait_until(lock, deadline_);
    }
  }
}

void Stream::Emit() {
  if (RE2::PartialMatch(line_, PrivateBlockBegin())) private_key_ = true;
  if (private_key_) {
    // The begin line, the body and the end line are all dropped.
    if (line_.find("-----END ") != std::string::npos) private_key_ = false;
  } else if (!dropping_ && !line_.empty()) {
    Output(OutputLevel(line_), line_);
  }
  if (dropping_) Output("warn", kOversized);
  line_.clear();
  dropping_ = false;
}

std::string Stream::OutputLevel(std::string_view line) const {
  if (!ParsesLevels(source_)) return level_;
  std::string found;
  bool have = false;
  std::string_view trimmed = base::TrimSpace(line);
  if (!trimmed.empty() && trimmed.front() == '{') {
    LevelLine parsed;
    if (!json::DecodeLenient(line, parsed)) {
      found = parsed.level;
      have = true;
    }
  }
  if (!have) {
    re2::StringPiece word;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), KeyValueLevel(), &word)) {
      found.assign(word.data(), word.size());
      have = true;
    }
  }
  if (!have && source_ == "proxy-validation" && trimmed.ends_with("test is successful")) {
    return "info";
  }
  if (found == "info") return "info";
  if (found == "warn" || found == "warning") return "warn";
  if (found == "error" || found == "fatal" || found == "panic") return "error";
  if (found == "debug" || found == "trace") return "debug";
  return level_;
}

void Stream::Output(const std::string& level, const std::string& text) {
  if (text == last_ && !text.starts_with("TOLV_")) {
    ++repeated_;
    auto now = now_();
    if (now - reported_ >= std::chrono::seconds(1)) {
      Summary();
      reported_ = now;
    }
    return;
  }
  Summary();
  last_ = text;
  last_level_ = level;
  reported_ = now_();
  RecordLine(level, text);
}

void Stream::Summary() {
  if (repeated_ == 0) return;
  char text[96];
  std::snprintf(text, sizeof text, "[previous output repeated %llu additional times]",
                static_cast<unsigned long long>(repeated_));
  repeated_ = 0;
  RecordLine(last_level_, text);
}

void Stream::RecordLine(const std::string& level, const std::string& text) {
  bool claimed = false;
  if (consume_) {
    try {
      claimed = consume_(text);
    } catch (...) {
      // A failing consumer does not stop the output.
    }
  }
  Redacted redacted = Redacted::Of(text);
  const size_t size = redacted.text().size();
  if (size + batch_bytes_ > kBatchBytes) Flush();
  if (sink_ && !claimed) {
    try {
      sink_(redacted.text() + "\n");
    } catch (...) {
      // The sink is a convenience; the event is still stored.
    }
  }
  // The store takes the line as it is: it is redacted already.
  batch_.push_back(RedactedEvent{level, redacted_source_, std::move(redacted)});
  batch_bytes_ += size;
  if (batch_bytes_ >= kBatchBytes || batch_.size() >= kBatchEvents) Flush();
}

void Stream::Flush() {
  armed_ = false;
  if (append_ && !batch_.empty()) {
    try {
      (void)append_(batch_);
    } catch (...) {
      // Output that cannot be stored is dropped.
    }
  }
  batch_.clear();
  batch_bytes_ = 0;
}

std::unique_ptr<Stream> NewStreamWithConsumer(const Store* store, std::string source,
                                              std::string level, Stream::Sink sink,
                                              Stream::Consumer consume) {
  Stream::Appender append;
  Stream::Clock now;
  if (store != nullptr) {
    append = [s = *store](const std::vector<RedactedEvent>& events) { return s.AppendRedacted(events); };
    now = [s = *store] { return s.Now(); };
  }
  return std::make_unique<Stream>(std::move(append), std::move(now), std::move(source),
                                  std::move(level), std::move(sink), std::move(consume));
}

std::unique_ptr<Stream> NewStream(const Store* store, std::string source, std::string level) {
  return NewStreamWithConsumer(store, std::move(source), std::move(level), nullptr, nullptr);
}

}  // namespace tolv::eventlog
