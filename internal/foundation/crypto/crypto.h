// Small cryptographic helpers on OpenSSL 3: AES-256-GCM with the tag
// appended, HMAC-SHA-256, SHA-256 and constant-time comparison. Randomness is
// not drawn here: callers pass nonces from platform::RandomBytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"

namespace tolv::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Satisfied (base::Is) by every failure of Open whose tag did not verify:
// a wrong key, nonce or associated data, or changed bytes.
const base::Error& ErrAuthentication();

// AES-256-GCM: the ciphertext of plaintext followed by the 16-byte tag. The
// key must have 32 bytes and the nonce 12; anything else is an error.
base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> plaintext,
                                        std::span<const uint8_t> associated_data);
// Opens what Seal made; the plaintext comes back in a wiped-on-drop buffer.
base::Result<SecureBytes> Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> sealed,
                               std::span<const uint8_t> associated_data);

// HMAC-SHA-256 of message under key (32 bytes).
SecureBytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
// Lower-case hexadecimal SHA-256 of text (64 characters).
std::string Sha256Hex(std::string_view text);

// SHA-256 over data fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const void* data, size_t n);
  // The digest of everything fed; the stream starts over afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Compares two secrets in time that depends only on their length: texts of
// different lengths are unequal at once, equal lengths compare every byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Bytes of a text, for the span parameters above.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tolv::crypto
