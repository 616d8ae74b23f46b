/*
 * Registers the routes that stream approval questions and take their answers. Local questions go
 * through a broker and remote ones through a hub, both fetched once at registration. Where the
 * broker or hub is null, the route is registered all the same, with the NotBuilt handler.
 */
#include "internal/workbench/approvals_wiring.h"

#include "internal/approvals/approvals.h"
#include "internal/jobs/job.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {

void RegisterApprovalRoutes(Server& s, RouteTable& table) {
  approvals::Approvals& area = s.Approvals();
  std::shared_ptr<approvals::WebBroker> broker = area.WebQuestions();
  std::shared_ptr<approvals::RemoteApprovalHub> hub = area.RemoteQuestions();
  const char* kFeature = "主机工具与审批";
  // The trusted local window: the trusted-view proof, and not an agent.
  auto from_window = [&s](const web::Request& r) {
    // Both must hold: a request with the trusted view still fails here when its initiator works
    // out as "agent".
    return HasTrustedView(s, r) &&
           jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path) != "agent";
  };
  auto remote_desktop = [&s](const web::Request& r) { return HasRemoteDesktopView(s, r); };
  // The host-tools path and the client path each get a handler of their own over the same broker,
  // so both show the same questions.
  for (const char* p : {"GET /api/host-tools/approvals/events", "GET /api/client/approvals/events"}) {
    table.HandleFunc(p, broker ? approvals::ApprovalEventsHandler(broker, from_window, s.LifetimeContext())
                               : NotBuilt(kFeature));
  }
  for (const char* p : {"POST /api/host-tools/approvals/{id}", "POST /api/client/approvals/{id}"}) {
    table.HandleFunc(p, broker ? approvals::ApprovalRespondHandler(broker, from_window) : NotBuilt(kFeature));
  }
  table.HandleFunc("POST /api/host-tools/approvals/channel",
                   hub ? approvals::RemoteApprovalChannelHandler(hub, remote_desktop, s.LifetimeContext())
                       : NotBuilt(kFeature));
}

}  // namespace tolv::workbench
