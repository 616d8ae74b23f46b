// tolv-client: the lightweight workbench client.
#include <string>
#include <utility>
#include <vector>

#include "cmd/tolv-client/cli.h"
#include "cmd/tolv-client/commands.h"
#include "internal/platform/rlimit.h"
#include "internal/transfermeta/pdf.h"
#include "internal/vm/drivers/builtin/builtin.h"

int main(int argc, char** argv) {
  // PDF documents are cleaned by the worker program installed beside this
  // one: the PDF library is not loaded at every start of the client.
  {
    auto worker = tolv::transfermeta::detail::DefaultPDFWorker();
    worker.program = "tolv-pdf-worker";
    (void)tolv::transfermeta::detail::SetPDFWorker(std::move(worker));
  }
  // As many open files as the system allows this user: the service's
  // connections are descriptors. Failing to raise the limit is not fatal.
  (void)tolv::platform::RaiseOpenFileLimit();
  // The VM drivers this program is built with.
  tolv::vm::drivers::builtin::RegisterDrivers();
  std::vector<std::string> words(argv + 1, argv + argc);
  return tolv::client::Main(words, tolv::client::DefaultCommands(), tolv::client::ProcessIO());
}
