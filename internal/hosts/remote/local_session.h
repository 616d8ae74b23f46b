// The local view session: a session whose requests go to a workbench service
// on this computer (over loopback) instead of through SSH, stamped as
// requests of the local connection.
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/hosts/remote/session.h"
#include "internal/foundation/web/client.h"

namespace tolv::hosts::remote {

// Opens a session with the local service at origin ("http://localhost:<port>"
// exactly) using jar, which must already hold the service's session cookie.
// The session ends when ctx ends, when the service answers 401, or when the
// service stops accepting connections.
base::Result<std::shared_ptr<Session>> LocalSession(const base::Context& ctx,
                                                    const std::string& origin,
                                                    std::shared_ptr<web::CookieJar> jar,
                                                    PublicManifest manifest);

}  // namespace tolv::hosts::remote
