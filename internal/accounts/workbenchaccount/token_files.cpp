/*
 * Stores a token text in a file of its own, sealed by the data protector, and reads it back into
 * wiping memory. Writing makes the folder private, seals the text, encodes it as Base64 and saves
 * that; reading checks privacy and size first and then undoes those steps. Reading also takes a
 * short file whose string is the token itself, so the sealed form has to be recognised before the
 * plain one is considered.
 */
#include "internal/accounts/workbenchaccount/token_files.h"

#include <unistd.h>

#include <cerrno>

#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"

namespace tolv::accounts::workbenchaccount {

namespace {

// Sealed bytes of the data-protection layer begin with its format tag
// ("TDP1", a source byte, a 16-byte key id, a 12-byte nonce) and end with a
// 16-byte tag. A token text (64 lower-case hex digits) never decodes from
// Base64 to bytes that start with the tag ("TDP1" encodes as "VERQ..."),
// so the two forms cannot be confused.
constexpr std::string_view kProtectedMagic = "TDP1";
// The sum is 49 bytes, a blob around an empty text. Testing the size first also keeps the
// four-byte comparison in LooksProtected within the buffer.
constexpr size_t kProtectedMinimum = 4 + 1 + 16 + 12 + 16;

bool LooksProtected(const json::Bytes& bytes) {
  return bytes.size() >= kProtectedMinimum &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), kProtectedMagic.size()) ==
             kProtectedMagic;
}

std::string TokenPath(const std::string& dir, const std::string& id) {
  return dir + "/" + id + ".json";
}

std::unexpected<TokenReadError> Unreadable(base::Error cause) {
  return std::unexpected(TokenReadError{TokenReadFailure::kUnreadable, std::move(cause)});
}

}  // namespace

base::Error WriteTokenFile(platform::DataProtector& protector, const std::string& dir,
                           const std::string& id, std::string_view token) {
  if (base::Error err = platform::EnsurePrivateDir(dir)) return err;
  auto sealed = protector.Protect(crypto::labels::kTokenFilePurpose, token);
  if (!sealed) return sealed.error();
  const std::string text =
      json::Base64Encode(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size());
  return records::WritePrivate(TokenPath(dir, id), text);
}

std::expected<crypto::SecureBytes, TokenReadError> ReadTokenFile(platform::DataProtector& protector,
                                                                 const std::string& dir,
                                                                 const std::string& id) {
  const std::string path = TokenPath(dir, id);
  if (base::Error err = platform::CheckPrivateFile(path)) {
    return std::unexpected(TokenReadError{TokenReadFailure::kNotPrivate, err});
  }
  // The limit is one above 4096 so that the check below can tell a file of exactly 4096 bytes from
  // a longer one.
  auto bytes = records::ReadPrivateBytes(path, kMaxSealedTokenFile + 1);
  if (!bytes) return Unreadable(bytes.error());
  // In the plain form these bytes, and the text decoded from them, are the token itself, so both
  // buffers are wiped on whichever return is taken.
  crypto::WipeOnExit wipe_bytes{*bytes};
  if (static_cast<int64_t>(bytes->size()) > kMaxSealedTokenFile) {
    return Unreadable(base::Error::New("token file too large"));
  }
  std::string text;
  crypto::WipeOnExit wipe_text{text};
  if (base::Error err = json::DecodeStrict(*bytes, text)) {
    // The decoder's own error is dropped for a fixed text: the cause must not hold the token, and
    // a parse message might quote the input.
    return Unreadable(base::Error::New("token file is not one JSON string"));
  }
  // Once the bytes look sealed, a failure to open them is final; the text is not then tried as a
  // plain token.
  if (auto blob = json::Base64Decode(text); blob && LooksProtected(*blob)) {
    auto opened = protector.Unprotect(
        crypto::labels::kTokenFilePurpose,
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (!opened) return Unreadable(opened.error());
    crypto::SecureBytes token = crypto::SecureBytes::FromString(*opened);
    // The opened string is ordinary memory, so it is wiped as soon as the token is in its own
    // buffer.
    crypto::Wipe(*opened);
    return token;
  }
  // Only a short file may hold the token text itself.
  if (static_cast<int64_t>(bytes->size()) > kMaxPlainTokenFile) {
    // The limit is on the file, not the string: quotes and a newline take 3 of the 128 bytes.
    return Unreadable(base::Error::New("token file is neither sealed nor a short token"));
  }
  return crypto::SecureBytes::FromString(text);
}

base::Error RemoveTokenFile(const std::string& dir, const std::string& id) {
  const std::string path = TokenPath(dir, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::PathErr("remove", path, errno);
  }
  return {};
}

base::Result<std::string> TrustedLocalTokenDir() {
  std::string data = platform::UserDataDir();
  if (data.empty() || data.front() != '/') return base::Fail("无法确定本机系统用户配置目录");
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  // With a data folder of "/" the result is "/Tolv/trusted-local", without a doubled slash.
  if (data == "/") data.clear();
  return data + "/Tolv/trusted-local";
}

}  // namespace tolv::accounts::workbenchaccount
