/*
 * Connects the approval questions to the service's HTTP routes. It takes the broker for the web
 * window and the hub for the remote channel from the Approvals area, then registers a real handler
 * for each route, or the "not built" reply when its object is null. Install reports success in
 * both cases.
 */
#include "internal/tools/approvals/install.h"

#include <memory>

#include "internal/foundation/jobs/job.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/tools/approvals/remote_hub.h"
#include "internal/tools/approvals/web_broker.h"

namespace tolv::tools::approvals {

base::Error Install(serviceapi::Service& s) {
  std::shared_ptr<Approvals> area = s.neighbours.Find<Approvals>();
  if (!area) area = std::make_shared<AbsentApprovals>();
  std::shared_ptr<WebBroker> broker = area->WebQuestions();
  std::shared_ptr<RemoteApprovalHub> hub = area->RemoteQuestions();
  const char* kFeature = "主机工具与审批";
  web::HandlerFunc missing = [kFeature](web::ResponseWriter& w, web::Request&) {
    webjson::NotBuilt(w, kFeature);
  };
  // The checks run with later requests, after Install has returned, so they capture this pointer;
  // the sessions object must outlive the routes.
  serviceapi::Sessions* sessions = &s.sessions;
  // The trusted local window: the trusted-view proof, and not an agent.
  auto from_window = [sessions](const web::Request& r) {
    return sessions->TrustedView(r) &&
           jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path) != "agent";
  };
  auto remote_desktop = [sessions](const web::Request& r) { return sessions->RemoteDesktopView(r); };
  for (const char* p : {"GET /api/host-tools/approvals/events", "GET /api/client/approvals/events"}) {
    s.routes.Handle(p, broker ? ApprovalEventsHandler(broker, from_window, s.lifetime.Context())
                              : missing);
  }
  for (const char* p : {"POST /api/host-tools/approvals/{id}", "POST /api/client/approvals/{id}"}) {
    s.routes.Handle(p, broker ? ApprovalRespondHandler(broker, from_window) : missing);
  }
  s.routes.Handle("POST /api/host-tools/approvals/channel",
                  hub ? RemoteApprovalChannelHandler(hub, remote_desktop, s.lifetime.Context())
                      : missing);
  return {};
}

}  // namespace tolv::tools::approvals
