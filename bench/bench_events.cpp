// Event store throughput: appends with redaction, batched through a stream
// and one Record call at a time, and redaction alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/diagnostics/redact.h"
#include "internal/diagnostics/store.h"
#include "internal/diagnostics/stream.h"
#include "internal/platform/private_files.h"

namespace {

using tolv::diagnostics::Redact;
using tolv::diagnostics::Store;

const char* kMessage =
    "proxy request to https://api.example.com/v1/items?id=42 from 10.20.30.40:51234 failed "
    "after 3 retries; cache at /home/alice/.cache/tolv/items.db, see call network.check";

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolv-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_RecordEach(benchmark::State& state) {
  std::string dir = TempDir();
  Store store = Store::New(dir + "/logs");
  for (auto _ : state) {
    if (store.Record("info", "proxy", kMessage)) state.SkipWithError("record failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)tolv::platform::RemoveAll(dir);
}
BENCHMARK(BM_RecordEach);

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
