// A native command's round trip through the shell's dispatcher, origin
// guard and blocking pool: open_external_url with an http link, which the
// link opener refuses before starting any process. Eight callers at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "shell/src/app/commands.h"
#include "shell/src/app/runtime.h"
#include "shell/src/app/web_view_host.h"

namespace {

using namespace tolv::shell;

class PageHost : public WebViewHost {
 public:
  std::optional<std::string> CurrentUrl(const ViewRef&) override {
    return "quillbox://localhost/index.html";
  }
  bool Emit(std::string_view, std::string_view) override { return true; }
  void CloseMainWindow() override {}
  void* MainWindowHandle() override { return nullptr; }
};

struct Shell {
  PageHost host;
  CommandRuntime runtime{4};
  Dispatcher dispatcher{AppState{}, host, runtime};
};

Shell& TheShell() {
  static Shell* shell = new Shell();  // shared by the benchmark's threads, never torn down
  return *shell;
}

void BM_OpenExternalUrlRefused(benchmark::State& state) {
  Shell& shell = TheShell();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    std::promise<bool> done;
    auto answered = done.get_future();
    Call call;
    call.command = "open_external_url";
    call.args = {{"url", "http://www.lanternmoth.example/"}};
    call.view = {"main", 1};
    call.origin = "quillbox://localhost";
    call.reply = [&done](tolv::base::Result<Json> r) { done.set_value(!r.has_value()); };
    auto start = std::chrono::steady_clock::now();
    shell.dispatcher.Dispatch(std::move(call));
    if (!answered.get()) state.SkipWithError("the http link was opened");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p99_us"] =
        benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_OpenExternalUrlRefused)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
