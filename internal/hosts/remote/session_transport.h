// The transport of a session: it carries requests to one origin only, with
// the session's own cookies, and keeps the caller's credentials and the
// remote service's cookies apart. A 401 from the remote service ends the
// whole session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/web/client.h"

namespace tolv::hosts::remote {

class SessionTransport : public web::RoundTripper {
 public:
  // base dials the origin (through SSH for a remote session); jar holds the
  // session's cookies; ctx is the session's context; invalidate runs when
  // the remote service answers 401 (it closes the session).
  SessionTransport(std::shared_ptr<web::RoundTripper> base, std::shared_ptr<web::CookieJar> jar,
                   std::string origin, base::Context ctx, std::function<void()> invalidate);

  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override;
  void CloseIdleConnections() override;

  const std::shared_ptr<web::CookieJar>& jar() const { return jar_; }
  const std::string& origin() const { return origin_; }

 private:
  std::shared_ptr<web::RoundTripper> base_;
  std::shared_ptr<web::CookieJar> jar_;
  std::string origin_;
  base::Context ctx_;
  std::function<void()> invalidate_;
};

// Stamps every request as one of the local connection ("X-Tolv-Connection:
// local") before the inner session transport carries it.
class LocalViewTransport : public web::RoundTripper {
 public:
  explicit LocalViewTransport(std::shared_ptr<SessionTransport> inner) : inner_(std::move(inner)) {}
  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override;
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<SessionTransport> inner_;
};

}  // namespace tolv::hosts::remote
