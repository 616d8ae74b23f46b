// A Unix-domain stream listener whose socket file only its owner can use.
// The file is bound in a fresh private folder beside the target, made
// 0600 and renamed into place, so it never exists with a wider mode and
// the process umask is left alone. Only an existing socket file at the
// path is replaced; anything else there is refused and kept.
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network::forwarder {

base::Result<std::unique_ptr<web::Listener>> ListenPrivateUnix(const std::string& path);

}  // namespace tolv::vm::network::forwarder
