#include "shell/src/app/guard.h"

#include "internal/url/shell_origins.h"
#include "internal/url/url.h"
#include "shell/src/app/config.h"

namespace tolv::shell {

namespace {

// The parsed address when it is the shell's page, else nothing.
bool PageRules(const url::URL& u) {
  if (u.has_user || !u.user.empty() || u.has_password) return false;
  if (!u.port.empty()) return false;
  if (u.scheme == "http" || u.scheme == "https") return u.host == url::kShellAssetHost;
  return u.scheme == url::kShellScheme && u.host == url::kShellSchemeHost;
}

}  // namespace

bool IsShellPageUrl(std::string_view text) {
  auto u = url::Parse(text);
  return u && PageRules(*u);
}

base::Error VerifyInvokeOrigin(WebViewHost& host, const ViewRef& view,
                               const std::optional<std::string>& calling_origin) {
  std::optional<std::string> address = host.CurrentUrl(view);
  if (!address) return base::Error::New(std::string(kGuardNoAnswer));
  auto u = url::Parse(*address);
  if (!u) return base::Error::New(std::string(kGuardNoAnswer));
  if (view.label != kMainWindowLabel || !PageRules(*u)) {
    return base::Error::New(std::string(kGuardRefused));
  }
  // The page rules leave no port, so the origin is scheme://host.
  if (!calling_origin || *calling_origin != u->scheme + "://" + u->host) {
    return base::Error::New(std::string(kGuardRefused));
  }
  return {};
}

}  // namespace tolv::shell
