// Reading the cookies of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/web/http.h"

namespace tolv::web {

// The value of the first cookie of that name the request carries (in every
// Cookie header, in order); nullopt when there is none. Malformed pairs are
// skipped; a value in double quotes is given without them.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name);

}  // namespace tolv::web
