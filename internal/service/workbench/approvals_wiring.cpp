#include "internal/service/workbench/approvals_wiring.h"

#include "internal/tools/approvals/approvals.h"
#include "internal/foundation/jobs/job.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

void RegisterApprovalRoutes(Server& s, RouteTable& table) {
  tools::approvals::Approvals& area = s.Approvals();
  std::shared_ptr<tools::approvals::WebBroker> broker = area.WebQuestions();
  std::shared_ptr<tools::approvals::RemoteApprovalHub> hub = area.RemoteQuestions();
  const char* kFeature = "主机工具与审批";
  // The trusted local window: the trusted-view proof, and not an agent.
  auto from_window = [&s](const web::Request& r) {
    return HasTrustedView(s, r) &&
           jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path) != "agent";
  };
  auto remote_desktop = [&s](const web::Request& r) { return HasRemoteDesktopView(s, r); };
  for (const char* p : {"GET /api/host-tools/approvals/events", "GET /api/client/approvals/events"}) {
    table.HandleFunc(p, broker ? tools::approvals::ApprovalEventsHandler(broker, from_window, s.LifetimeContext())
                               : NotBuilt(kFeature));
  }
  for (const char* p : {"POST /api/host-tools/approvals/{id}", "POST /api/client/approvals/{id}"}) {
    table.HandleFunc(p, broker ? tools::approvals::ApprovalRespondHandler(broker, from_window) : NotBuilt(kFeature));
  }
  table.HandleFunc("POST /api/host-tools/approvals/channel",
                   hub ? tools::approvals::RemoteApprovalChannelHandler(hub, remote_desktop, s.LifetimeContext())
                       : NotBuilt(kFeature));
}

}  // namespace tolv::service::workbench
