// A stand-in for the avatar rules, linked into the account tests only while
// the real ones are not built: it keeps an avatar as it is given.
#include "internal/account/avatar.h"

namespace tolv::account {

base::Result<std::string> NormalizeAccountAvatar(std::string_view avatar) {
  return std::string(avatar);
}

}  // namespace tolv::account
