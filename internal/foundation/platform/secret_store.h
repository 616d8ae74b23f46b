// User keys kept by the Secret Service (the desktop keyring) over the session
// bus. A target of its own (tolv::platform_secret) so that only programs that
// want GLib and libsecret link them.
#pragma once

#include <chrono>
#include <memory>

#include "internal/foundation/platform/data_protection.h"

namespace tolv::platform {

// The keyring of the session bus that DBUS_SESSION_BUS_ADDRESS names (or
// $XDG_RUNTIME_DIR/bus when it is unset; nothing is ever launched). Keys are
// items of the schema "org.tolv.DataProtection" with the attribute "key_id"
// (32 lower-case hex digits) and the raw 32 key bytes as the secret, made in
// the default collection.
//
// Nothing here prompts: no bus, no default collection, a locked collection
// or item, or no answer within `timeout` is an error at once. Each call uses
// a service proxy of its own on the process's session bus connection (which
// is kept from ending the process when the bus goes away).
std::shared_ptr<UserKeyStore> SecretServiceKeyStore(
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace tolv::platform
