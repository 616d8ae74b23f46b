// tolv-client: the lightweight workbench client.
#include <malloc.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tolv-client/cli.h"
#include "cmd/tolv-client/commands.h"
#include "internal/foundation/platform/rlimit.h"
#include "internal/files/metaclean/pdfworker.h"
#include "internal/vm/drivers/builtin/builtin.h"

int main(int argc, char** argv) {
  // One malloc arena per core rather than glibc's eight: the service's
  // request threads come and go with the load, and every arena keeps what
  // its threads freed resident after a burst (non-main arenas are never
  // trimmed). Set before any thread is started.
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // PDF documents are cleaned by the worker program installed beside this
  // one: the PDF library is not loaded at every start of the client.
  {
    auto worker = tolv::files::metaclean::detail::DefaultPDFWorker();
    worker.program = "tolv-pdf-worker";
    (void)tolv::files::metaclean::detail::SetPDFWorker(std::move(worker));
  }
  // As many open files as the system allows this user: the service's
  // connections are descriptors. Failing to raise the limit is not fatal.
  (void)tolv::platform::RaiseOpenFileLimit();
  // The VM drivers this program is built with.
  tolv::vm::drivers::builtin::RegisterDrivers();
  std::vector<std::string> words(argv + 1, argv + argc);
  return tolv::client::Main(words, tolv::client::DefaultCommands(), tolv::client::ProcessIO());
}
