#include "internal/foundation/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

#include "internal/foundation/base/text.h"

namespace tolv::crypto {

using base::Error;

const Error& ErrAuthentication() {
  return base::Sentinel<ErrAuthentication>("message authentication failed");
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher takes int lengths.
constexpr size_t kDataLimit = static_cast<size_t>(INT_MAX) - kTagSize;

Error CheckParameters(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                      size_t data_size, size_t ad_size) {
  if (key.size() != kKeySize) return Error::New("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kNonceSize) return Error::New("AES-256-GCM needs a 12-byte nonce");
  if (data_size > kDataLimit || ad_size > kDataLimit) {
    return Error::New("AES-256-GCM input is too large");
  }
  return Error();
}

// Non-null pointer for an empty span, which OpenSSL's update calls accept
// only as "no data" when the length is zero.
const unsigned char* Ptr(std::span<const uint8_t> s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace

base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> plaintext,
                                        std::span<const uint8_t> associated_data) {
  if (Error err = CheckParameters(key, nonce, plaintext.size(), associated_data.size())) {
    return base::Fail(err);
  }
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && !associated_data.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                           static_cast<int>(associated_data.size())) == 1;
  }
  len = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, Ptr(plaintext),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
       static_cast<size_t>(len + tail) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           out.data() + plaintext.size()) == 1;
  if (!ok) return base::Fail(Error::New("AES-256-GCM encryption failed"));
  return out;
}

base::Result<SecureBytes> Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> sealed,
                               std::span<const uint8_t> associated_data) {
  if (Error err = CheckParameters(key, nonce, sealed.size(), associated_data.size())) {
    return base::Fail(err);
  }
  if (sealed.size() < kTagSize) return base::Fail(ErrAuthentication());
  const auto cipher = sealed.first(sealed.size() - kTagSize);
  const auto tag = sealed.last(kTagSize);
  SecureBytes plain(cipher.size());
  // Room for the final call even when the text is empty.
  uint8_t scratch[1];
  uint8_t* dst = plain.empty() ? scratch : plain.data();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (!ok) return base::Fail(Error::New("AES-256-GCM decryption failed"));
  if (!associated_data.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                           static_cast<int>(associated_data.size())) == 1;
  }
  len = 0;
  if (ok && !cipher.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), dst, &len, cipher.data(), static_cast<int>(cipher.size())) ==
         1;
  }
  // SET_TAG takes a non-const pointer but only reads it.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                           const_cast<uint8_t*>(tag.data())) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) == 1 &&
       static_cast<size_t>(len + tail) == cipher.size();
  Wipe(scratch, sizeof scratch);
  if (!ok) return base::Fail(ErrAuthentication());  // plain is wiped on drop
  return plain;
}

SecureBytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  SecureBytes out(32);
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : key.data();
  const unsigned char* m = message.empty() ? &kEmpty : message.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out.data(), &len) ==
          nullptr ||
      len != 32) {
    // HMAC-SHA-256 fails only when OpenSSL cannot allocate; nothing sensible
    // can go on from there.
    OPENSSL_die("HMAC-SHA-256 failed", __FILE__, __LINE__);
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  if (EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != 32) {
    OPENSSL_die("SHA-256 failed", __FILE__, __LINE__);
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  const auto digest = Sha256(AsBytes(text));
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::array<uint8_t, 32> Sha256Stream::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return out;
}

}  // namespace tolv::crypto
