// What the service asks of the terminals area: its close in the full
// close, which terminals live, the CLI connections bound to conversations,
// the guest channel program the notification watcher shares its state
// folder with, and the Claude accounts in use. AbsentTerminals is the
// service without terminals.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolv::agents::terminals {

class Terminals {
 public:
  virtual ~Terminals() = default;

  // Closes every terminal (the full close).
  virtual void Close() = 0;
  // Closes every terminal and takes new ones afterwards (the environment's
  // stop, before the guest goes).
  virtual void CloseAll() {}
  // Whether a terminal lives.
  virtual bool HasLive() = 0;
  // The ids of the live terminals.
  virtual std::vector<std::string> Snapshot() = 0;
  // The CLI connection ids of the terminals bound to conversations.
  virtual std::vector<std::string> ManagedConnections() = 0;
  // The guest channel program; nullopt: no guest watch can start.
  virtual std::optional<std::string> GuestChannelProgram() = 0;
  // The Claude accounts in use.
  virtual std::vector<std::string> ActiveAccounts() = 0;
};

// The service without terminals: nothing to close, none live, no guest
// channel program, no account in use.
class AbsentTerminals : public Terminals {
 public:
  void Close() override {}
  bool HasLive() override { return false; }
  std::vector<std::string> Snapshot() override { return {}; }
  std::vector<std::string> ManagedConnections() override { return {}; }
  std::optional<std::string> GuestChannelProgram() override { return std::nullopt; }
  std::vector<std::string> ActiveAccounts() override { return {}; }
};

}  // namespace tolv::agents::terminals
