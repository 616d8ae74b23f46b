// The check of a human-verification site address.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::shell {

// The site's origin ("https://" + lower-case host) when base (trimmed; blank
// means "https://" + the main verification host) is an https address on one
// of VerifyHosts() with no user information, port (443 written out counts as
// none), query or fragment, and a path that is empty or "/"; else the error
// text.
base::Result<std::string> CheckVerifySite(std::string_view base);

}  // namespace tolv::shell
