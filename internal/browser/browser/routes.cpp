// The browser routes: the tab list and the actions, the input-method route,
// the copy route and the client's lifetime.
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/browser/browser/area.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::browser {

namespace {

// Cookies may carry up to 1 << 20 = 1,048,576 bytes, sixteen times the 65,536 that the other
// bodies read here may have.
constexpr int64_t kCookiesBodyLimit = int64_t{1} << 20;
constexpr int64_t kActionBodyLimit = 64 * 1024;

// Sends the bytes as they stand, without encoding or checking them, so a caller must hand over
// finished JSON.
void AnswerReply(web::ResponseWriter& w, const std::string& bytes) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// The copy context of POST /api/browser/clipboard.
struct CopyContext {
  std::string id;
  std::string tab;
  std::string context;
  std::string document;
};
constexpr auto JsonFields(const CopyContext*) {
  using C = CopyContext;
  return json::Fields(json::Field("id", &C::id), json::Field("tab", &C::tab),
                      json::Field("context", &C::context), json::Field("document", &C::document));
}

}  // namespace

Area::Area(Core core) : core_(std::move(core)) {}

Area::~Area() { Close(); }

// Builds the client on first use and hands out the same object afterwards: core_.dialer and
// core_.lifetime are asked only while client_ is null. client_mu_ keeps two first callers from
// building two clients.
GuestAPI& Area::Client() {
  std::lock_guard lock(client_mu_);
  if (!client_) {
    ControllerDial dial = core_.dialer ? core_.dialer() : ControllerDial();
    if (!dial) {
      // With no dialer, or one that returns an empty function, the client still gets a callable
      // dial, whose every attempt fails with ErrNotReady.
      dial = [](const base::Context&, const base::Context&)
          -> base::Result<std::unique_ptr<web::Conn>> { return base::Fail(ErrNotReady()); };
    }
    client_ = std::make_unique<GuestAPI>(
        std::move(dial), core_.lifetime ? core_.lifetime() : base::Context::Background());
  }
  return *client_;
}

void Area::Close() {
  std::lock_guard lock(client_mu_);
  // The client is closed but kept in client_, so a reference handed out by Client() does not
  // dangle after this call.
  if (client_) client_->Close();
}

void Area::CloseIdleConnections() {
  std::lock_guard lock(client_mu_);
  if (client_) client_->CloseIdleConnections();
}

Area::Snapshot Area::Read() {
  // Readiness and token are read under one lock, so they belong to the same moment. The callbacks
  // run with that mutex held and must not take it again; own_mu_ stands in when the core supplies
  // no mutex.
  std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
  Snapshot s;
  s.ready = core_.ready_locked && core_.ready_locked();
  if (s.ready && core_.token_locked) s.token = core_.token_locked();
  return s;
}

std::string Area::HomeURL() {
  std::string saved;
  {
    std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
    if (core_.home_url_locked) saved = core_.home_url_locked();
  }
  // The saved address is copied out under the lock; an empty one means nothing was saved and gives
  // way to the default.
  return saved.empty() ? core_.default_home : saved;
}

void Area::Browser(web::ResponseWriter& w, web::Request& r) {
  const std::string action = r.method == "GET" ? std::string("tabs") : r.PathValue("action");
  // An unknown action is answered before the body is read. A GET counts as "tabs" and leaves the
  // input unset, which is how Action can tell it from a request with a body.
  if (!IsBrowserAction(action)) return web::NotFound(w);
  std::optional<Input> in;
  if (r.method != "GET") {
    Input body;
    const int64_t limit = action == "cookies" ? kCookiesBodyLimit : kActionBodyLimit;
    if (!webjson::ReadJSON(w, r, body, limit)) return;
    in = std::move(body);
  }
  auto reply = Action(r.ctx, action, std::move(in));
  if (!reply) {
    const base::Error& err = reply.error();
    int status = 502;
    // The closing error is tested first, so it gives 503 even if the error would match a later
    // branch too. What no branch recognises stays 502.
    if (core_.closing_error && base::Is(err, core_.closing_error)) {
      status = 503;
    } else if (base::Is(err, ErrNotReady()) || base::Is(err, ErrOperationBusy())) {
      status = 409;
    } else if (base::As<InputError>(err) != nullptr) {
      status = 400;
    }
    return web::Error(w, err.message(), status);
  }
  AnswerReply(w, *reply);
}

void Area::RemoteInput(web::ResponseWriter& w, web::Request& r) {
  Input body;
  if (!webjson::ReadJSON(w, r, body, kActionBodyLimit)) return;
  auto reply = Action(r.ctx, "ime", std::move(body));
  if (!reply) {
    const base::Error& err = reply.error();
    int status = 502;
    if (base::Is(err, ErrNotReady())) {
      status = 409;
    } else if (base::As<InputError>(err) != nullptr) {
      status = 400;
    }
    return web::Error(w, err.message(), status);
  }
  AnswerReply(w, *reply);
}

void Area::Clipboard(web::ResponseWriter& w, web::Request& r) {
  CopyContext body;
  if (!webjson::ReadJSON(w, r, body, kActionBodyLimit)) return;
  if (!IsDownloadID(body.id) || !base::IsLowerHex(body.tab, 32) ||
      !base::IsLowerHex(body.context, 32) || !base::IsLowerHex(body.document, 32))
    return web::Error(w, "复制内容或网页上下文无效", 400);
  // The form of the request is judged before readiness, so a malformed one gets 400 even when the
  // guest is not ready. A well-formed one gets 409 or, once the guest is ready, 501; this route
  // has no success reply.
  if (!Read().ready) return web::Error(w, ErrNotReady().message(), 409);
  web::Error(w, "当前客机使用系统共享剪贴板", 501);
}

}  // namespace tolv::browser::browser
