#include "internal/network/safety/vm_definition.h"

#include <fstream>
#include <sstream>

#include "internal/guest/environment/settings.h"
#include "internal/network/safety/settings_checks.h"

namespace tolv::network::safety {

base::Result<Host::VMDefinition> ReadVMDefinition(guest::environment::Runtime& runtime,
                                                  const std::string& config_dir) {
  Host::VMDefinition d;
  d.workspace = runtime.EnvironmentDir(config_dir);
  if (d.workspace.empty()) return base::Fail("no environment folder");
  const std::string instance = runtime.InstanceName(config_dir, d.workspace);
  std::ifstream in(config_dir + "/state/vuvu/" + instance + "/vuvu.yaml");
  if (instance.empty() || !in) return base::Fail("vuvu.yaml is unreadable");
  std::ostringstream text;
  text << in.rdbuf();
  d.vuvu_yaml = text.str();
  d.workspace_guest_path = guest::environment::GuestPath(d.workspace);
  return d;
}

bool TransferShareCurrent(guest::environment::Runtime& runtime, const std::string& config_dir) {
  base::Result<Host::VMDefinition> vm = ReadVMDefinition(runtime, config_dir);
  if (!vm) return false;
  return TransferShareLayoutCurrent(VMLayout(vm->vuvu_yaml, vm->workspace, vm->workspace_guest_path));
}

}  // namespace tolv::network::safety
