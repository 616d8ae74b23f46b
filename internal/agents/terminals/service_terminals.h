// The terminal table as the service asks it (Terminals over a Manager and
// the shell login watch).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/terminals/login_watch.h"
#include "internal/agents/terminals/session.h"
#include "internal/agents/terminals/terminals.h"

namespace tolv::agents::terminals {

class ServiceTerminals : public Terminals {
 public:
  // connection_of: the CLI connection of a conversation record ("" when
  // it has none); channel_program: the guest channel program.
  ServiceTerminals(std::shared_ptr<Manager> m, std::shared_ptr<ShellLoginWatch> watch,
                   std::function<std::string(const std::string&)> connection_of,
                   std::string channel_program);
  void Close() override;
  void CloseAll() override;
  bool HasLive() override;
  std::vector<std::string> Snapshot() override;
  std::vector<std::string> ManagedConnections() override;
  std::optional<std::string> GuestChannelProgram() override;
  std::vector<std::string> ActiveAccounts() override;

 private:
  std::shared_ptr<Manager> m_;
  std::shared_ptr<ShellLoginWatch> watch_;
  std::function<std::string(const std::string&)> connection_of_;
  std::string channel_program_;
};

}  // namespace tolv::agents::terminals
