/*
 * Reduces a typed site address to a bare origin on one of two permitted hosts. The address is
 * parsed first, then its shape is checked, then its host, so a wrong scheme or path is reported
 * before a wrong host.
 */
#include "shell/src/app/verify_site.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"
#include "shell/src/app/config.h"

namespace tolv::shell {

base::Result<std::string> CheckVerifySite(std::string_view base) {
  const auto hosts = VerifyHosts();
  std::string text(base::TrimSpace(base));
  if (text.empty()) text = "https://" + hosts[0];
  auto u = url::Parse(text);
  if (!u) return base::Fail("人机验证站点地址格式无效。");
  bool port_ok = u->port.empty() || u->Port() == 443;
  bool path_ok = u->path.empty() || u->path == "/";
  bool extras = !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
                text.find('#') != std::string::npos;
  if (u->scheme != "https" || !u->user.empty() || u->has_user || u->has_password || !port_ok ||
      !path_ok || !u->raw_path.empty() || extras) {
    return base::Fail("人机验证仅支持官方 HTTPS 域名。");
  }
  std::string host = base::AsciiLower(u->host);
  // Whole names are compared, so a subdomain of a permitted host is refused.
  if (host != hosts[0] && host != hosts[1]) {
    return base::Fail("人机验证仅支持LanternMoth官方站点（" + hosts[0] + " / " + hosts[1] + "）。");
  }
  return "https://" + host;
}

}  // namespace tolv::shell
