// Random bytes from the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// Fills buf with n bytes from the kernel's random source (getrandom).
base::Error RandomBytes(void* buf, size_t n);

// A random 32-bit number; the random source failing is reported.
base::Result<uint32_t> RandomUint32();

// n random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> RandomHex(size_t n);

// A random version-4 UUID in its 36-character lower-case form with hyphens.
base::Result<std::string> RandomUUID();

// 32 bytes from the kernel's cryptographic random source as 64 lower-case
// hexadecimal digits: the secrets and identifiers the service makes. A
// failing random source ends the process: nothing the service could do next
// would be safe without it.
std::string RandomToken();

}  // namespace tolv::platform
