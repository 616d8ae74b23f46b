/*
 * Draws bytes from the kernel's random source and shapes them into integers, hex text, UUIDs and
 * tokens. Everything goes through RandomBytes, whose failure is returned as an error except in
 * RandomToken, which aborts.
 */
#include "internal/foundation/platform/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"

namespace tolv::platform {

base::Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped. With
  // n of 0 the buffer is never touched and may be null.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("getrandom", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

base::Result<uint32_t> RandomUint32() {
  uint32_t v = 0;
  if (auto err = RandomBytes(&v, sizeof v)) return base::Fail(err);
  return v;
}

// n counts random bytes, so the text has 2n characters.
base::Result<std::string> RandomHex(size_t n) {
  std::string bytes(n, '\0');
  if (base::Error err = RandomBytes(bytes.data(), bytes.size())) return base::Fail(err);
  return base::HexEncode(bytes);
}

base::Result<std::string> RandomUUID() {
  std::array<unsigned char, 16> b{};
  if (base::Error err = RandomBytes(b.data(), b.size())) return base::Fail(err);
  // For example 0xAB becomes 0x4B, which puts the '4' at the start of the third group.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string RandomToken() {
  unsigned char bytes[32];
  if (base::Error err = RandomBytes(bytes, sizeof bytes)) {
    std::fprintf(stderr, "fatal: random source failed: %s\n", err.message().c_str());
    std::abort();
  }
  std::string token =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // Clears the raw bytes once encoded; the returned text still carries the secret.
  crypto::Wipe(bytes, sizeof bytes);
  return token;
}

}  // namespace tolv::platform
