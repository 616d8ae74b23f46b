/*
 * Sends requests to the session's origin with the session's cookies, and turns a 401 or a redirect
 * into an error. Each request runs under its own context, which ends with the caller's or the
 * session's, and a shared one-time finisher releases that link on failure or through the reply
 * body.
 */
#include "internal/hosts/remote/session_transport.h"

#include <atomic>
#include <mutex>

#include "internal/hosts/remote/error.h"

namespace tolv::hosts::remote {

namespace {

// Runs once, whoever calls first.
class Once {
 public:
  explicit Once(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      // Taken under the lock but run outside it, so the function may call back without a deadlock.
      f.swap(f_);
    }
    if (f) f();
  }

 private:
  std::mutex mu_;
  std::function<void()> f_;
};

}  // namespace

SessionTransport::SessionTransport(std::shared_ptr<web::RoundTripper> base,
                                   std::shared_ptr<web::CookieJar> jar, std::string origin,
                                   base::Context ctx, std::function<void()> invalidate)
    : base_(std::move(base)),
      jar_(std::move(jar)),
      origin_(std::move(origin)),
      ctx_(std::move(ctx)),
      invalidate_(std::move(invalidate)) {}

void SessionTransport::CloseIdleConnections() { base_->CloseIdleConnections(); }

base::Result<web::ClientResponse> SessionTransport::RoundTrip(const web::ClientRequest& req) {
  // Only the origin, exactly as the manifest gave it, and never with user
  // information.
  if (req.url.has_user || req.url.scheme + "://" + req.url.Host() != origin_) {
    return base::Fail(Failure("origin_refused", "拒绝访问云端声明之外的服务"));
  }
  if (ctx_.done()) return base::Fail(Failure("connection_changed", "远程连接已断开"));

  // The request ends with the session.
  auto [rctx, rcancel] = base::WithCancel(req.ctx);
  auto unlink = base::AfterFunc(ctx_, rcancel);
  auto finish = std::make_shared<Once>([unlink, rcancel] {
    unlink();
    rcancel();
  });

  web::ClientRequest out;
  out.method = req.method;
  out.url = req.url;
  out.header = req.header;
  out.host = req.url.Host();
  out.body = req.body;
  out.content_length = req.content_length;
  out.get_body = nullptr;  // never sent twice
  out.ctx = rctx;
  out.close = req.close;
  // The caller's cookies and credentials stop here; cookies come from the jar below.
  for (const char* name :
       {"Cookie", "Authorization", "Proxy-Authorization", "Idempotency-Key", "X-Idempotency-Key"}) {
    out.header.Del(name);
  }
  out.header.Set("Origin", origin_);
  if (auto cookies = jar_->Cookies(out.url); !cookies.empty()) {
    out.header.Set("Cookie", web::FormatCookieHeader(cookies));
  }

  auto reply = base_->RoundTrip(out);
  if (!reply) {
    (*finish)();
    return base::Fail(
        Failure("remote_request_failed", "远程请求中断，请检查连接；已提交的操作不会自动重发"));
  }
  if (reply->status == 401) {
    // The body is closed and the request finished before the session is invalidated.
    if (reply->body) (void)reply->body->Close();
    (*finish)();
    if (invalidate_) invalidate_();
    return base::Fail(
        Failure("remote_session_expired", "云端会话已失效，请重新连接并核对云端任务"));
  }
  // Stored before the field is removed, and before the redirect check, so a refused redirect still
  // updates the jar.
  jar_->SetCookies(out.url, web::ReadSetCookies(reply->header));
  reply->header.Del("Set-Cookie");
  if (reply->status >= 300 && reply->status <= 399 && !reply->header.Get("Location").empty()) {
    if (reply->body) (void)reply->body->Close();
    (*finish)();
    return base::Fail(Failure("redirect_refused", "云端服务重定向已拒绝"));
  }
  if (reply->body) {
    // Finishing now would cancel the context while the body is still being read, so it is tied to
    // the body.
    reply->body = web::WithFinish(std::move(reply->body), [finish] { (*finish)(); });
  } else {
    (*finish)();
  }
  return reply;
}

base::Result<web::ClientResponse> LocalViewTransport::RoundTrip(const web::ClientRequest& req) {
  // The request is const, so the field is set on a copy, replacing any value the caller gave.
  web::ClientRequest stamped = req;
  stamped.header.Set("X-Tolv-Connection", "local");
  return inner_->RoundTrip(stamped);
}

}  // namespace tolv::hosts::remote
