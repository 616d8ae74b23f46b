#include "internal/diagnostics/stream.h"

#include <re2/re2.h>

#include <cstdio>

#include "internal/base/text.h"
#include "internal/diagnostics/redact.h"
#include "internal/json/codec.h"

namespace tolv::diagnostics {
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
  static const RE2 re(R"(-----BEGIN [^-]*(?:PRIVATE KEY|CERTIFICATE)[^-]*-----)", ByteOptions());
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
               Consumer consume)
    : append_(std::move(append)),
      now_(std::move(now)),
      source_(std::move(source)),
      redacted_source_(Redact(source_)),
      level_(std::move(level)),
      sink_(std::move(sink)),
      consume_(std::move(consume)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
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
  Flush();
  return data.size();
}

base::Error Stream::Close() {
  std::lock_guard lock(mu_);
  Emit();
  Summary();
  Flush();
  last_.clear();
  return {};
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
  std::string redacted = Redact(text);
  if (redacted.size() + batch_bytes_ > kBatchBytes) Flush();
  if (sink_ && !claimed) {
    try {
      sink_(redacted + "\n");
    } catch (...) {
      // The sink is a convenience; the event is still stored.
    }
  }
  Event ev;
  ev.level = level;
  ev.source = redacted_source_;
  batch_bytes_ += redacted.size();
  ev.message = std::move(redacted);
  batch_.push_back(std::move(ev));
  if (batch_bytes_ >= kBatchBytes || batch_.size() >= kBatchEvents) Flush();
}

void Stream::Flush() {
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
    append = [s = *store](const std::vector<Event>& events) { return s.AppendEvents(events); };
    now = [s = *store] { return s.Now(); };
  }
  return std::make_unique<Stream>(std::move(append), std::move(now), std::move(source),
                                  std::move(level), std::move(sink), std::move(consume));
}

std::unique_ptr<Stream> NewStream(const Store* store, std::string source, std::string level) {
  return NewStreamWithConsumer(store, std::move(source), std::move(level), nullptr, nullptr);
}

}  // namespace tolv::diagnostics
