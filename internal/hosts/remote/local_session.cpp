/*
 * Builds a session whose HTTP requests reach a service on this computer over IPv4 loopback.
 * LocalSession checks the origin and the cookie jar, then stacks a dialer, a pooled transport, the
 * session transports and a client, and hangs them on the session. A context derived from the
 * caller's ties them together: closing the session or a refused dial cancels it.
 */
#include "internal/hosts/remote/local_session.h"

#include <cerrno>
#include <functional>

#include "internal/foundation/base/net_error.h"
#include "internal/hosts/remote/session_transport.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::hosts::remote {

namespace {

constexpr const char* kInvalid = "本机控制服务会话无效";
constexpr const char* kMoved = "本机服务地址已改变";
constexpr const char* kRedirect = "本机服务重定向已拒绝";

class LocalViewSession : public Session {
 public:
  using Session::Session;
  ~LocalViewSession() override {
    // Empty when the session is destroyed before LocalSession has stored the callback.
    if (stop_parent_) stop_parent_();
    (void)Close();
  }
  std::function<bool()> stop_parent_;
};

}  // namespace

base::Result<std::shared_ptr<Session>> LocalSession(const base::Context& ctx,
                                                    const std::string& origin,
                                                    std::shared_ptr<web::CookieJar> jar,
                                                    PublicManifest manifest) {
  auto u = url::Parse(origin);
  if (!u || u->scheme != "http" || u->host != "localhost" || u->port.empty() || u->has_user ||
      origin != "http://" + u->host + ":" + u->port || !jar || jar->Cookies(*u).empty()) {
    return base::Fail(std::string(kInvalid));
  }
  const std::string written = "localhost:" + u->port;
  const std::string target = "127.0.0.1:" + u->port;

  auto [sctx, scancel] = base::WithCancel(ctx);
  auto dialer = std::make_shared<web::DialerFunc>(
      [written, target, scancel = scancel](
          const base::Context& dctx, std::string_view network,
          std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
        // A request for any other host or port fails here, before a socket is opened.
        if (network != "tcp" || address != written) return base::Fail(std::string(kMoved));
        auto conn = web::TCPDialer({.timeout = std::chrono::seconds(5)}).Dial(dctx, "tcp4", target);
        // Only a refused connection ends the session; a timeout or other dial error fails just
        // that request.
        if (!conn && base::IsErrno(conn.error(), {ECONNREFUSED}))
          scancel();  // the local service is gone
        return conn;
      });
  web::TransportOptions topts;
  topts.dialer = dialer;
  topts.max_idle_conns = 0;  // no overall cap
  topts.max_idle_conns_per_host = 16;
  topts.idle_conn_timeout = std::chrono::seconds(60);
  topts.response_header_timeout = std::chrono::seconds(30);
  auto base_transport = std::make_shared<web::Transport>(topts);

  auto session = std::make_shared<LocalViewSession>(
      sctx, std::move(manifest), origin, [scancel = scancel, base_transport]() -> base::Error {
        scancel();
        base_transport->CloseIdleConnections();
        return {};
      });
  // The session owns the transport that holds this callback, so a shared pointer here would form a
  // cycle and the session would never be destroyed.
  std::weak_ptr<Session> self = session;
  auto inner = std::make_shared<SessionTransport>(base_transport, jar, origin, sctx, [self] {
    if (auto s = self.lock()) (void)s->Close();
  });
  auto local = std::make_shared<LocalViewTransport>(inner);
  session->transport = local;
  web::ClientOptions copts;
  copts.transport = local;
  copts.check_redirect = web::RefuseRedirects(base::Error::New(kRedirect));
  session->client = std::make_shared<web::Client>(copts);
  // Registered last, so the callback cannot meet a session without its transport and client.
  session->stop_parent_ = base::AfterFunc(ctx, [self] {
    if (auto s = self.lock()) (void)s->Close();
  });
  return std::shared_ptr<Session>(session);
}

}  // namespace tolv::hosts::remote
