/*
 * Filters entries by an atomic level, then passes each one that remains to the installed sink or
 * writes it to standard error as one line. The mutex is held while the sink runs, so entries
 * arrive one at a time, and a sink must not log or call SetSink itself.
 */
#include "internal/foundation/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/foundation/base/text.h"

namespace tolv::base::log {
namespace {

std::mutex g_mu;
Sink g_sink;  // guarded by g_mu
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

bool NeedsQuote(const std::string& s) {
  if (s.empty()) return true;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and force quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, const std::string& s) { out += NeedsQuote(s) ? Quote(s) : s; }

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "info";
}

void SetSink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

// Severity falls as the value rises: at kInfo (3), kWarning (2) passes and kDebug (4) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

std::string FormatText(const Entry& entry) {
  std::string out = "level=";
  out += LevelName(entry.level);
  out += " msg=";
  AppendValue(out, entry.message);
  for (const Field& f : entry.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    AppendValue(out, f.value);
  }
  return out;
}

void Write(Entry entry) {
  if (!Enabled(entry.level)) return;
  // A default-constructed time counts as unset.
  if (entry.time == std::chrono::system_clock::time_point{}) entry.time = std::chrono::system_clock::now();
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(entry);
    return;
  }
  std::string line = FormatText(entry) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void Write(Level level, std::string message, std::vector<Field> fields) {
  Write(Entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)});
}

void Fatal(std::string message, std::vector<Field> fields) {
  Write(Level::kFatal, std::move(message), std::move(fields));
  // _Exit runs no destructors or atexit handlers, so a sink that buffers has to flush before it
  // returns.
  std::_Exit(1);
}

}  // namespace tolv::base::log
