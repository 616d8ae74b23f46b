// Token files of the trusted local login and the managed auto-unlock:
// <dir>/<id>.json holding one JSON string, the padded standard Base64 of a
// data-protection blob of the token text. The plain form (the string is the
// token text itself, in a file of at most 128 bytes) is only read.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/data_protection.h"

namespace tolv::accounts::workbenchaccount {

inline constexpr int64_t kMaxSealedTokenFile = 4096;
inline constexpr int64_t kMaxPlainTokenFile = 128;

// Why a token could not be read; callers map these to their own texts.
enum class TokenReadFailure { kNotPrivate, kUnreadable };
struct TokenReadError {
  TokenReadFailure failure;
  base::Error cause;  // never holds the token
};

// Writes the sealed token file (the folder is made private first).
base::Error WriteTokenFile(platform::DataProtector& protector, const std::string& dir,
                           const std::string& id, std::string_view token);
// Reads a token file; the token text comes back wiped-on-drop.
std::expected<crypto::SecureBytes, TokenReadError> ReadTokenFile(platform::DataProtector& protector,
                                                                 const std::string& dir,
                                                                 const std::string& id);
// Removes <dir>/<id>.json; a missing file is no error.
base::Error RemoveTokenFile(const std::string& dir, const std::string& id);

// The trusted local login's token folder: Tolv/trusted-local in the user's
// data folder, or "无法确定本机系统用户配置目录".
base::Result<std::string> TrustedLocalTokenDir();

}  // namespace tolv::accounts::workbenchaccount
