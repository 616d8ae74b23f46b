// POST /api/desktop-local/trusted-login: the desktop entry of this computer
// asks the full-mode service to remember, resume or end the login of its
// window; and the login-browser marker in the guest.

#include <string>

#include "internal/accounts/workbenchaccount/routes.h"
#include "internal/accounts/workbenchaccount/token_files.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/trustedlogin/protocol.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::accounts::workbenchaccount {

namespace {

constexpr char kLoginBrowserOn[] =
    "if ! test -f /etc/workbench/login-browser-mode; then sudo install -m 0644 /dev/null "
    "/etc/workbench/login-browser-mode || exit 1; fi";
constexpr char kLoginBrowserOff[] =
    "if test -f /etc/workbench/login-browser-mode; then sudo unlink "
    "/etc/workbench/login-browser-mode || exit 1; fi";

}  // namespace

void Routes::LocalTrustedLogin(web::ResponseWriter& w, web::Request& r) {
  trustedlogin::Request req;
  crypto::WipeOnExit wipe{req.password, req.token};
  if (!webjson::ReadSecretJSON(w, r, req, webjson::kDefaultBodyLimit)) return;
  // The caller proves itself with the controller token and this start's
  // instance id; nothing is read or written before that.
  if (!account_ || req.token.empty() || core_.controller_token.empty() ||
      !crypto::ConstantTimeEqual(req.token, core_.controller_token) ||
      req.instance_id != core_.instance_id) {
    web::Error(w, "Launcher refused", 401);
    return;
  }
  std::function<void()> end_activity = [] {};
  if (core_.begin_activity) {
    auto begun = core_.begin_activity();
    if (!begun) {
      web::Error(w, "后台正在更新", 503);
      return;
    }
    if (*begun) end_activity = std::move(*begun);
  }
  struct EndActivity {
    std::function<void()>& end;
    ~EndActivity() { end(); }
  } end{end_activity};

  trustedlogin::Reply reply;
  if (req.action == "create") {
    // A fresh configuration gets its account through the account page.
    reply.error = "请先注册 Tolv 用户名和密码，再开始安装";
  } else if (auto dir = TrustedLocalTokenDir(); !dir) {
    reply.error = dir.error().message();
  } else if (base::Error err = account_->TrustedLogin(req.action, req.password, *dir)) {
    reply.error = err.message();
  }
  webjson::JSONReply(w, reply);
}

base::Error Routes::SyncLoginPreferences(const base::Context& ctx, bool on) {
  static constexpr char kFailed[] = "未能将登录浏览器设置同步到环境，请重新连接后重试";
  if (!core_.guest) return base::Error::New(kFailed);
  if (base::Error err = core_.guest(ctx, on ? kLoginBrowserOn : kLoginBrowserOff)) {
    return base::WithCause(kFailed, err);
  }
  return {};
}

}  // namespace tolv::accounts::workbenchaccount
