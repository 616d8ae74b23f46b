// What the service asks of the host tools: their close in the full close
// (the host command line's proof is the terminals area's HostCLIProof).
// AbsentHostTools is the service without host tools.
#pragma once

namespace tolv::tools::hosttools {

class HostTools {
 public:
  virtual ~HostTools() = default;

  // Closes the host tools (the full close).
  virtual void Close() = 0;
};

// The service without host tools: nothing to close.
class AbsentHostTools : public HostTools {
 public:
  void Close() override {}
};

}  // namespace tolv::tools::hosttools
