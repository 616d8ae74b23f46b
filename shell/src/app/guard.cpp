#include "shell/src/app/guard.h"

#include "internal/foundation/url/shell_origins.h"
#include "internal/foundation/url/url.h"
#include "shell/src/app/config.h"

namespace tolv::shell {

namespace {

// True when the parsed address is the shell's page.
bool PageRules(const url::URL& u) {
  if (u.has_user || !u.user.empty() || u.has_password) return false;
  if (!u.port.empty()) return false;
  if (u.scheme == "http" || u.scheme == "https") return u.host == url::kShellAssetHost;
  return u.scheme == url::kShellScheme && u.host == url::kShellSchemeHost;
}

}  // namespace

bool IsShellPageUrl(std::string_view text) {
  auto u = url::Parse(text);
  return u && PageRules(url::Normalize(*u));
}

base::Error VerifyInvokeOrigin(WebViewHost& host, const ViewRef& view,
                               const std::optional<std::string>& calling_origin) {
  std::optional<std::string> address = host.CurrentUrl(view);
  if (!address) return base::Error::New(std::string(kGuardNoAnswer));
  // As the browser reports it: a default port written out counts as none.
  auto u = url::Parse(*address);
  if (!u) return base::Error::New(std::string(kGuardNoAnswer));
  *u = url::Normalize(std::move(*u));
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
