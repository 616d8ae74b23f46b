// What the service asks of the approvals area: the web window's question
// broker and the remote approval channel's hub, and closing them in the full
// close. AbsentApprovals is the service without approvals; ServiceApprovals
// the service's own.
#pragma once

#include <memory>

#include "internal/tools/approvals/remote_hub.h"
#include "internal/tools/approvals/web_broker.h"

namespace tolv::tools::approvals {

class Approvals {
 public:
  virtual ~Approvals() = default;

  // The web window's questions; null without them.
  virtual std::shared_ptr<WebBroker> WebQuestions() { return nullptr; }
  // The remote approval channel's hub; null without it.
  virtual std::shared_ptr<RemoteApprovalHub> RemoteQuestions() { return nullptr; }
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

// One broker and one hub for the service's life.
class ServiceApprovals : public Approvals {
 public:
  std::shared_ptr<WebBroker> WebQuestions() override { return broker_; }
  std::shared_ptr<RemoteApprovalHub> RemoteQuestions() override { return hub_; }
  void CloseWindowApprovals() override { broker_->Close(); }
  void CloseRemoteApprovals() override { hub_->Close(); }

 private:
  std::shared_ptr<WebBroker> broker_ = std::make_shared<WebBroker>();
  std::shared_ptr<RemoteApprovalHub> hub_ = std::make_shared<RemoteApprovalHub>();
};

}  // namespace tolv::tools::approvals
