#include "shell/src/app/link_opener.h"

#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/url/url.h"
#include "shell/src/app/config.h"

namespace tolv::shell {

namespace {

constexpr size_t kMaxLinkBytes = 2048;

base::Error StartDetached(std::string program, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.name = std::move(program);
  cmd.args = std::move(args);
  auto started = proc::StartDetached(std::move(cmd));
  return started ? base::Error() : started.error();
}

// A URL that names no host of its own, as a browser still takes it:
// "file:///etc/passwd", "mailto:a@b.example", "javascript:void(0)". Such a
// link is refused for its scheme, not for its form. The schemes of the web
// (http, https, ...) always have a host: without one it is no URL at all.
bool IsHostlessURL(std::string_view link) {
  auto scheme = url::ParseScheme(link);
  return scheme && !url::SpecialScheme(*scheme);
}

}  // namespace

base::Result<nlohmann::ordered_json> OpenAllowedLink(std::string_view text) {
  std::string_view link = base::TrimSpace(text);
  if (link.empty()) return base::Fail("缺少要打开的外部链接。");
  if (link.size() > kMaxLinkBytes) return base::Fail("外部链接过长，已拒绝打开。");
  auto u = url::Parse(link);
  if (!u && !IsHostlessURL(link)) return base::Fail("外部链接格式无效。");
  if (!u || u->scheme != "https") return base::Fail("出于安全限制，仅支持打开 HTTPS 链接。");
  *u = url::Normalize(std::move(*u));
  if (!u->user.empty() || u->has_password) return base::Fail("外部链接不能包含用户名或密码。");
  const auto hosts = LinkHosts();
  if (u->host.empty() || (u->host != hosts[0] && u->host != hosts[1])) {
    return base::Fail("出于安全限制，仅允许打开 https://" + hosts[0] + "。");
  }
  std::string normalised = u->String();
  if (base::Error err = LaunchDefaultBrowser(normalised)) return base::Fail(std::move(err));
  nlohmann::ordered_json reply;
  reply["opened"] = normalised;
  return reply;
}

base::Error LaunchDefaultBrowser(const std::string& address) {
  if (StartDetached("xdg-open", {address})) {
    return base::Error::New("无法调用系统浏览器打开外部链接。");
  }
  return {};
}

base::Error OpenNotificationSettings() {
  const std::pair<const char*, const char*> candidates[] = {
      {"gnome-control-center", "notifications"},
      {"systemsettings", "kcm_notifications"},
  };
  for (const auto& [program, arg] : candidates) {
    auto path = proc::LookPath(program);
    if (!path) continue;
    if (StartDetached(*path, {arg})) break;
    return {};
  }
  return base::Error::New("无法打开系统通知设置。");
}

}  // namespace tolv::shell
