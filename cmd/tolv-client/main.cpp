// tolv-client: the lightweight workbench client.
#include <string>
#include <vector>

#include "cmd/tolv-client/cli.h"
#include "cmd/tolv-client/commands.h"
#include "internal/platform/rlimit.h"
#include "internal/vm/drivers/builtin/builtin.h"
#include "internal/transfermeta/worker.h"

int main(int argc, char** argv) {
  // Started by this program itself to clean one file in a contained
  // process: no command line, no service.
  if (auto code = tolv::transfermeta::RunWorkerIfRequested()) return *code;
  // As many open files as the system allows this user: the service's
  // connections are descriptors. Failing to raise the limit is not fatal.
  (void)tolv::platform::RaiseOpenFileLimit();
  // The VM drivers this program is built with.
  tolv::vm::drivers::builtin::RegisterDrivers();
  std::vector<std::string> words(argv + 1, argv + argc);
  return tolv::client::Main(words, tolv::client::DefaultCommands(), tolv::client::ProcessIO());
}
