// The runtime that `tolv serve` installs: the service's own implementation
// of the environment runtime. Each operation it does not override keeps its
// absent form (runtime.h).
//
// Its guest link reaches the guest over SSH with the instance folder's
// ssh.config: the container's ("tolv-container") when container.json is
// configured, else the Vuvu instance's ("vuvu-<instance>"). The guest
// profile seams of the start route read and store guest-profile.json.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/environment/runtime.h"

namespace tolv::guestlink {
class Link;
}

namespace tolv::environment {

struct LocalRuntimeOptions {
  // The SSH program of the guest link; empty: the product's rule.
  std::string ssh_program;
};

class LocalRuntime : public Runtime {
 public:
  explicit LocalRuntime(LocalRuntimeOptions options = {});
  ~LocalRuntime() override;

  void Attach(Host& host) override;

  bool ContainerConfigured() override;
  base::Result<ContainerState> ContainerStateOf(const base::Context& ctx) override;

  base::Result<std::string> Guest(const base::Context& ctx, const std::string& script) override;
  base::Result<std::string> SSHTarget() override;
  base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) override;
  std::string WrapAsWorkUser(const std::string& line) override;
  void CloseGuestSession() override;

  base::Error ValidateGuestProfile(std::string_view guest_system,
                                   const json::Value& guest_profile) override;
  base::Error PrepareGuestProfile(std::string_view guest_system,
                                  const json::Value& guest_profile) override;

  // The guest link; null before Attach.
  guestlink::Link* Link();
  // The instance folder and SSH target the link uses.
  std::string GuestInstanceDir();
  std::string GuestSSHTarget();

 private:
  class Place;
  LocalRuntimeOptions options_;
  std::once_flag link_once_;
  std::unique_ptr<Place> place_;
  std::unique_ptr<guestlink::Link> link_;
};

}  // namespace tolv::environment
