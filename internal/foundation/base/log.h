// The leveled program log with fields, for the layers that log single lines
// (warnings that never change a result, debug traces). Entries go to one
// process-wide sink: by default standard error, one line each in the form
//
//   level=warning msg="Non-strict YAML detected" path=/x/vuvu.yaml
//
// A program or test installs its own sink with SetSink. Fatal writes its
// entry and ends the process with status 1.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolv::base::log {

enum class Level { kFatal, kError, kWarning, kInfo, kDebug };

// "fatal", "error", "warning", "info" or "debug".
const char* LevelName(Level level);

struct Field {
  std::string key;
  std::string value;
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Entry&)>;

// Replaces the sink; an empty function restores standard error.
void SetSink(Sink sink);
// Entries less severe than level are dropped (default: info).
void SetLevel(Level level);
bool Enabled(Level level);

// The entry as the default sink writes it, without the line end. The
// message and field values are double-quoted when they hold a space, a
// quote, "=" or a character that is not printable, or are empty.
std::string FormatText(const Entry& entry);

void Write(Entry entry);
void Write(Level level, std::string message, std::vector<Field> fields = {});
inline void Err(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kError, std::move(message), std::move(fields));
}
inline void Warn(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kWarning, std::move(message), std::move(fields));
}
inline void Info(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kInfo, std::move(message), std::move(fields));
}
inline void Debug(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kDebug, std::move(message), std::move(fields));
}
[[noreturn]] void Fatal(std::string message, std::vector<Field> fields = {});

}  // namespace tolv::base::log
