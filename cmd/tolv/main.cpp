// tolv: the workbench service of this host in full mode.
#include <string>
#include <vector>

#include "cmd/tolv/cli.h"
#include "internal/foundation/platform/rlimit.h"
#include "internal/vm/drivers/builtin/builtin.h"
#include "internal/vm/instance/commands.h"
#include "internal/files/metaclean/worker.h"

int main(int argc, char** argv) {
  // Started by this program itself to clean one file in a contained
  // process: no command line, no service.
  if (auto code = tolv::files::metaclean::RunWorkerIfRequested()) return *code;
  // As many open files as the system allows this user: the service's
  // connections are descriptors. Failing to raise the limit is not fatal.
  (void)tolv::platform::RaiseOpenFileLimit();
  // The VM drivers this program is built with.
  tolv::vm::drivers::builtin::RegisterDrivers();
  // The keeper of an instance's guest, which vm-start starts from this
  // program: its status descriptor is the first one after the standard
  // streams.
  if (argc == 3 && tolv::vm::instance::kKeeperWord == argv[1]) {
    return tolv::vm::instance::RunKeeper(argv[2], 3);
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  return tolv::entry::Main(words, tolv::entry::DefaultCommands(), tolv::cmdline::ProcessIO());
}
