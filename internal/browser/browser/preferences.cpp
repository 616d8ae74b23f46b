// The browser settings: the home page (read, checked, pushed to the guest
// and saved as a key-only edit of the preferences) and the extension
// upload streamed to the controller.
#include <utility>

#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/area.h"
#include "internal/browser/browser/ssh_transport.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::browser {

namespace {

constexpr int64_t kExtensionLimit = int64_t{32} << 20;
constexpr auto kExtensionTimeout = std::chrono::minutes(30);

struct HomePage {
  std::string browser_home_url;
};
constexpr auto JsonFields(const HomePage*) {
  return json::Fields(json::Field("browser_home_url", &HomePage::browser_home_url));
}

}  // namespace

void Area::Preferences(web::ResponseWriter& w, web::Request& r) {
  if (r.method == "GET") return webjson::JSONReply(w, HomePage{HomeURL()});
  HomePage body;
  if (!webjson::ReadJSON(w, r, body)) return;
  SaveBrowserHome(w, r, body.browser_home_url);
}

void Area::SaveBrowserHome(web::ResponseWriter& w, web::Request& r, const std::string& url) {
  std::string home = url;
  if (core_.validate_home) {
    auto valid = core_.validate_home(url);
    if (!valid) return web::Error(w, valid.error().message(), 400);
    home = std::move(*valid);
  }
  std::optional<std::function<void()>> release;
  if (core_.try_operation) {
    release = core_.try_operation();
    if (!release) return web::Error(w, "环境正在执行其他操作，请稍后保存", 409);
  }
  struct Release {
    std::optional<std::function<void()>>& f;
    ~Release() {
      if (f && *f) (*f)();
    }
  } hold{release};
  bool ready = false, closing = false;
  std::string token, previous;
  {
    std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
    ready = core_.ready_locked && core_.ready_locked();
    if (ready && core_.token_locked) token = core_.token_locked();
    closing = core_.closing_locked && core_.closing_locked();
    if (core_.home_url_locked) previous = core_.home_url_locked();
  }
  if (closing) return web::Error(w, "服务正在关闭", 503);
  if (ready) {
    if (base::Error err = SetBrowserHome(r.ctx, token, home))
      return web::Error(w, err.message(), 400);
  }
  // Only the page changes: the writer re-reads the current record, so a
  // key another part of the service changed meanwhile survives.
  base::Error saved = core_.save_home ? core_.save_home(home)
                                      : base::Error::New("no preferences writer");
  if (saved) {
    if (ready)
      (void)SetBrowserHome(r.ctx, token, previous.empty() ? core_.default_home : previous);
    return web::Error(w, "保存浏览器设置失败，请重试", 400);
  }
  webjson::JSONReply(w, HomePage{home});
}

void Area::ExtensionUpload(web::ResponseWriter& w, web::Request& r) {
  if (r.content_length > kExtensionLimit) return web::Error(w, "扩展 ZIP 不能超过 32 MB", 413);
  Snapshot now = Read();
  if (!now.ready) return web::Error(w, ErrNotReady().message(), 409);
  std::shared_ptr<web::Body> body;
  int64_t length = 0;
  if (r.body != nullptr && r.content_length != 0) {
    body = std::make_shared<web::MaxBytesBody>(r.body, kExtensionLimit, &w);
    length = r.content_length;  // -1 streams it chunked
  }
  constexpr std::string_view kOperation = "上传浏览器扩展";
  constexpr std::string_view kNext = "请重新连接浏览器，核对扩展是否已收到后再重试。";
  auto reply = Client().Open(r.ctx, now.token, "POST", "/extensions-upload",
                             "application/octet-stream", std::move(body), length,
                             kExtensionTimeout);
  if (!reply) return web::Error(w, BrowserTransportError(kOperation, reply.error(), kNext).message(), 502);
  std::string text;
  bool over = false;
  {
    char buf[32 * 1024];
    for (;;) {
      auto n = reply->body->Read(buf, sizeof buf);
      if (!n) {
        (void)reply->body->Close();
        return web::Error(w, BrowserTransportError(kOperation, n.error(), kNext).message(), 502);
      }
      if (*n == 0) break;
      text.append(buf, *n);
      if (text.size() > kMaxControllerReply) {
        over = true;
        break;
      }
    }
  }
  (void)reply->body->Close();
  if (over) return web::Error(w, "扩展包响应无效，请重试", 502);
  if (reply->status == 200) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(text);
    return;
  }
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  std::string error;
  if (v.is_object())
    if (auto it = v.find("error"); it != v.end() && it->is_string()) error = it->get<std::string>();
  web::Error(w, error.empty() ? "扩展包读取失败，请选择有效的扩展 ZIP" : error, 400);
}

}  // namespace tolv::browser::browser
