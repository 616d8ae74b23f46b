// What the service asks of the approvals area: closing the pending
// approvals of the windows and of the remote hosts in the full close.
// AbsentApprovals is the service without approvals.
#pragma once

namespace tolv::approvals {

class Approvals {
 public:
  virtual ~Approvals() = default;

  // Closes the approvals asked in this computer's windows.
  virtual void CloseWindowApprovals() = 0;
  // Closes the approvals asked for remote hosts.
  virtual void CloseRemoteApprovals() = 0;
};

// The service without approvals: nothing to close.
class AbsentApprovals : public Approvals {
 public:
  void CloseWindowApprovals() override {}
  void CloseRemoteApprovals() override {}
};

}  // namespace tolv::approvals
