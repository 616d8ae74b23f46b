// The guard every native command runs before its work: only the shell's own
// page, as the top-level document of the main window, may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "shell/src/app/web_view_host.h"

namespace tolv::shell {

inline constexpr std::string_view kGuardNoAnswer = "无法验证请求来源。";
inline constexpr std::string_view kGuardRefused = "此页面无权调用QuillBox桌面接口。";

// The rule on the view's top-level address: no user name or password, no
// explicit port, and either http(s) on the local asset host or the shell's
// scheme on "localhost".
bool IsShellPageUrl(std::string_view url);

// Succeeds when the view is labelled "main", its top-level address (asked
// of host) is the shell's page, and calling_origin, the origin of the frame
// that made the call, is exactly that address's origin. Fails with
// kGuardNoAnswer when the address cannot be learned or parsed, else with
// kGuardRefused. Never call it on the user-interface thread.
base::Error VerifyInvokeOrigin(WebViewHost& host, const ViewRef& view,
                               const std::optional<std::string>& calling_origin);

}  // namespace tolv::shell
