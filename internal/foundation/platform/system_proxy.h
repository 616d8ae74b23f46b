// The per-user proxy settings of the operating system, as they apply to one
// URL. On Windows these are the WinHTTP current-user settings (a static
// list with its bypass list, automatic detection or a PAC script); Linux has
// no system-wide setting besides the proxy environment variables, which the
// callers read themselves, so there every URL goes direct.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

struct SystemProxyAnswer {
  // True: no proxy for this URL.
  bool direct = true;
  // Otherwise a proxy list in the Windows form ("host:port", or
  // "http=a:1;https=b:2;socks=c:3") and its bypass list (entries separated
  // by ";" or ","), for the caller to choose from.
  std::string proxy_list;
  std::string bypass;
};

// What the settings say for url, evaluated afresh on every call. Fails with
// a user text ending in "未切换直连" when the settings cannot be read or
// evaluated, so that callers never fall back to a direct connection
// silently.
base::Result<SystemProxyAnswer> SystemProxyFor(std::string_view url);

}  // namespace tolv::platform
