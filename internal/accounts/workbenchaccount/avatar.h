// Account avatars: a PNG, JPEG, WebP or BMP picture (recognised by content)
// sent as a data URL, stored as a 128 x 128 PNG data URL.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::accounts::workbenchaccount {

inline constexpr size_t kMaxAvatarText = 2796302;

// The avatar to store ("" for none) or the rule's user text.
base::Result<std::string> NormalizeAccountAvatar(std::string_view avatar);

}  // namespace tolv::accounts::workbenchaccount
