// What the gateway lets through of a forwarded reply, and how its fields
// reach the browser.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::remote {

class GatewayHost;

// Checks and adjusts a forwarded reply before anything reaches the browser;
// an error refuses it. A diagnostics bundle goes through the host's merge.
base::Error FilterReply(web::ClientResponse& resp, const web::Request& r, GatewayHost& host);

// Copies the reply's fields onto the writer's header, after the fields the
// guard has already set there.
void CopyReplyHeader(web::Header from, web::Header& to, bool keep_upgrade);

}  // namespace tolv::hosts::remote
