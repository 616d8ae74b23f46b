// What the environment commands take from their neighbours in the VM layer:
// the seed volume's writer, the network gate controller and the guest
// scripts. Each is one call here, so the commands and the keeper name no
// neighbour's types.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::instance {

struct Layout;

// One file of the seed volume: an ISO 9660 level-1 name and its bytes.
struct SeedFile {
  std::string name;
  std::string data;
};
// Writes the seed volume (volume id CIDATA) at path, 0600, replacing it
// whole or not at all.
base::Error WriteSeedVolume(const std::string& path, const std::vector<SeedFile>& files);

// The gate controller of one guest run, serving the gate protocol for the
// instance; closing it leaves the gate closed.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual void Close() = 0;
};
// Starts the gate controller of the instance; call before the user-mode
// network starts (it installs the network's policy hooks).
base::Result<std::unique_ptr<Gate>> StartGate(const base::Context& ctx, const Layout& layout);

enum class GuestScript { kSetup, kStart, kUpdateTools };
// Runs a guest script over the instance's ssh.config in the environment
// folder, its output passed to out as it comes.
base::Error RunGuestScript(const base::Context& ctx, GuestScript which, const Layout& layout,
                           const std::string& workdir, const std::function<void(std::string_view)>& out);

// The guest command that starts the guest browser's services ahead of the
// start script (which then finds them starting or up).
std::string EarlyServicesCommand();

}  // namespace tolv::vm::instance
