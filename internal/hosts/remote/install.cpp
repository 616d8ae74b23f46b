/*
 * Adds the remote-host routes to a service's table: one answers with the manifest, the others hand
 * a client's folder share to the mounts object in the registry or answer 404. Which of the two the
 * share routes do is settled once, from the facts at the time of Install, while the instance id
 * and the mounts object are looked up anew for each request.
 */
#include "internal/hosts/remote/install.h"

#include <memory>
#include <string>

#include "internal/files/projects/client_share_mounts.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/version/version.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/hosts/remote/instance.h"

namespace tolv::hosts::remote {

base::Error Install(serviceapi::Service& s) {
  const serviceapi::Facts* facts = &s.facts;
  // The handler keeps a pointer into the service, so the service must outlive its routes; facts
  // changed after Install show in the next reply.
  s.routes.Handle("GET /api/remote/manifest", [facts](web::ResponseWriter& w, web::Request&) {
    if (facts->instance_id.empty()) {
      web::NotFound(w);
      return;
    }
    webjson::JSONReply(w, MakeRemoteEntry(facts->profile, facts->instance_id, version::Version(),
                                          std::string(platform::HostPlatform()), facts->origin));
  });
  // Only the service that owns the environment mounts a client's folder
  // share in its guest; the other kinds never serve its remote end.
  if (!facts->client_only && !facts->desktop_entry) {
    const serviceapi::Registry* hood = &s.neighbours;
    using Handler = void (files::projects::ClientShareMounts::*)(web::ResponseWriter&, web::Request&);
    auto bind = [hood](Handler h) -> web::HandlerFunc {
      return [hood, h](web::ResponseWriter& w, web::Request& r) {
        // Looked up per request, so the mounts may be provided after Install; the shared pointer
        // keeps them alive until the handler returns.
        std::shared_ptr<files::projects::ClientShareMounts> mounts =
            hood->Find<files::projects::ClientShareMounts>();
        if (!mounts) {
          web::NotFound(w);
          return;
        }
        ((*mounts).*h)(w, r);
      };
    };
    s.routes.Handle("POST /api/projects/client-share", bind(&files::projects::ClientShareMounts::Accept));
    s.routes.Handle("GET /api/projects/client-share", bind(&files::projects::ClientShareMounts::Confirm));
    return {};
  }
  auto not_found = [](web::ResponseWriter& w, web::Request&) { web::NotFound(w); };
  s.routes.Handle("GET /api/projects/client-share", not_found);
  s.routes.Handle("POST /api/projects/client-share", not_found);
  return {};
}

}  // namespace tolv::hosts::remote
