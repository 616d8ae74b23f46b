// What the service asks of the host tools: the host command line's proof
// of the controller token, and their close in the full close.
// AbsentHostTools is the service without host tools.
#pragma once

#include <string>

namespace tolv::hosttools {

class HostTools {
 public:
  virtual ~HostTools() = default;

  // The proof of the controller token that the host command line sends.
  virtual std::string CLIProof(const std::string& token) = 0;
  // Closes the host tools (the full close).
  virtual void Close() = 0;
};

// The service without host tools: no proof (every request of the host
// command line is refused), and nothing to close.
class AbsentHostTools : public HostTools {
 public:
  std::string CLIProof(const std::string&) override { return {}; }
  void Close() override {}
};

}  // namespace tolv::hosttools
