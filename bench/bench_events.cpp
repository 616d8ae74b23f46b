// Event store throughput: appends with redaction, batched through a stream
// and one Record call at a time, and redaction alone.
//
// BM_AppendFloor is what one append cannot go below: an exclusive lock on a
// lock file and one O_APPEND write of an event line, both files kept open.
// BM_RecordEach reports the same floor, measured in the same run, and its
// own time as a multiple of it ("x_floor").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"

namespace {

using tolv::eventlog::Redact;
using tolv::eventlog::Store;

const char* kMessage =
    "proxy request to https://api.example.com/v1/items?id=42 from 10.20.30.40:51234 failed "
    "after 3 retries; cache at /home/alice/.cache/tolv/items.db, see call network.check";

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolv-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The floor: lock, one appending write of a line as long as an event's,
// unlock, on files kept open. Returns the nanoseconds per append of n.
double FloorNanos(const std::string& dir, int64_t n) {
  std::string line = R"({"time":"2026-12-17T12:00:00.123456789Z","level":"info",)"
                     R"("source":"proxy","message":")" +
                     std::string(kMessage) + R"(","pid":12345})" + "\n";
  int lock = ::open((dir + "/floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int file =
      ::open((dir + "/floor.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || file < 0) std::abort();
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    if (tolv::platform::LockByte(lock, 0, true, true)) std::abort();
    if (::write(file, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    if (tolv::platform::UnlockByte(lock, 0)) std::abort();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(lock);
  ::close(file);
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(n);
}

void BM_AppendFloor(benchmark::State& state) {
  std::string dir = TempDir();
  int lock = ::open((dir + "/floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int file =
      ::open((dir + "/floor.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string line = std::string(kMessage) + "\n";
  for (auto _ : state) {
    (void)tolv::platform::LockByte(lock, 0, true, true);
    if (::write(file, line.data(), line.size()) < 0) state.SkipWithError("write failed");
    (void)tolv::platform::UnlockByte(lock, 0);
  }
  ::close(lock);
  ::close(file);
  state.SetItemsProcessed(state.iterations());
  (void)tolv::platform::RemoveAll(dir);
}
BENCHMARK(BM_AppendFloor);

// One Record call at a time of the message, against the floor measured
// right after it.
void RecordEach(benchmark::State& state, const char* message) {
  std::string dir = TempDir();
  Store store = Store::New(dir + "/logs");
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (store.Record("info", "proxy", message)) state.SkipWithError("record failed");
    ++n;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (n > 0) {
    double record =
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(n);
    double floor = FloorNanos(dir, n);
    state.counters["floor_ns"] = floor;
    state.counters["x_floor"] = record / floor;
  }
  state.SetItemsProcessed(state.iterations());
  (void)tolv::platform::RemoveAll(dir);
}

void BM_RecordEach(benchmark::State& state) { RecordEach(state, kMessage); }
BENCHMARK(BM_RecordEach);

// A message of about the same length with nothing to mask: the store's own
// share of an append.
void BM_RecordPlain(benchmark::State& state) {
  RecordEach(state,
             "proxy request to the items service failed after three retries and the cache was "
             "left as it was; the next attempt runs when the network check passes again soon");
}
BENCHMARK(BM_RecordPlain);

// Log through the process-wide default store, as the program does.
void BM_LogEach(benchmark::State& state) {
  std::string dir = TempDir();
  tolv::eventlog::SetDefault(Store::New(dir + "/logs"));
  for (auto _ : state) tolv::eventlog::Log("warn", "http", kMessage);
  tolv::eventlog::ClearDefault();
  state.SetItemsProcessed(state.iterations());
  (void)tolv::platform::RemoveAll(dir);
}
BENCHMARK(BM_LogEach);

void BM_StreamLines(benchmark::State& state) {
  std::string dir = TempDir();
  Store store = Store::New(dir + "/logs");
  // Distinct lines so that nothing folds.
  std::string lines[16];
  for (int i = 0; i < 16; ++i) lines[i] = std::to_string(i) + " " + kMessage + "\n";
  auto stream = store.Stream("client", "info");
  size_t n = 0;
  for (auto _ : state) stream->Write(lines[n++ % 16]);
  (void)stream->Close();
  state.SetItemsProcessed(state.iterations());
  (void)tolv::platform::RemoveAll(dir);
}
BENCHMARK(BM_StreamLines);

// Output arriving in 64 KiB chunks, as from a chatty child process.
void BM_StreamChunks(benchmark::State& state) {
  std::string dir = TempDir();
  Store store = Store::New(dir + "/logs");
  std::string chunk;
  int lines = 0;
  while (chunk.size() < 65536) chunk += std::to_string(lines++) + " " + kMessage + "\n";
  auto stream = store.Stream("client", "info");
  for (auto _ : state) stream->Write(chunk);
  (void)stream->Close();
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  (void)tolv::platform::RemoveAll(dir);
}
BENCHMARK(BM_StreamChunks);

void BM_RedactMessage(benchmark::State& state) {
  std::string message = kMessage;
  for (auto _ : state) benchmark::DoNotOptimize(Redact(message));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_RedactMessage);

// The repair of invalid UTF-8 every message goes through, on the bench
// message (ASCII) and on one with a character in it.
void BM_ValidUTF8Message(benchmark::State& state) {
  std::string message = kMessage;
  for (auto _ : state) benchmark::DoNotOptimize(tolv::base::ToValidUTF8(message));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ValidUTF8Message);

void BM_ValidUTF8Mixed(benchmark::State& state) {
  std::string message = std::string(kMessage) + " \xe4\xb8\xad";
  for (auto _ : state) benchmark::DoNotOptimize(tolv::base::ToValidUTF8(message));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ValidUTF8Mixed);

// A plain text without anything to mask: the cost of looking.
void BM_RedactPlain(benchmark::State& state) {
  std::string text;
  while (text.size() < 65536) text += "worker finished step without trouble and went on\n";
  for (auto _ : state) benchmark::DoNotOptimize(Redact(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactPlain);

void BM_RedactMixed(benchmark::State& state) {
  std::string text;
  while (text.size() < 65536) text += std::string(kMessage) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(Redact(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixed);

}  // namespace
