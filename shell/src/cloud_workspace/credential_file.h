// secrets.dpapi: the sealed credential file.
//
// Layout: the magic "QBX1" followed by one blob of the data-protection layer
// (AES-256-GCM under the per-user random key) sealed for the purpose
// kSealLabel. The blob opens to the bundle's compact file JSON, whose
// "integrityMac" is HMAC-SHA-256 over the bundle's integrity JSON under
// SHA-256(kMacLabel), as 64 lower-case hex digits. The MAC is a check of the
// plaintext under the seal, not a protection of its own.
//
// A file that fails to read is never changed here: every change is a
// read-modify-write, so nothing can be written until the file reads again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/src/cloud_workspace/records.h"

namespace tolv::platform {
class DataProtector;
}

namespace tolv::shell {

// Format constants: fixed forever once files exist.
inline constexpr std::string_view kCredentialMagic = "QBX1";
inline constexpr std::string_view kSealLabel = "QuillBox.secrets1";              // 17 bytes
inline constexpr std::string_view kMacLabel = "QuillBox.credential.integrity1";  // 30 bytes
static_assert(kSealLabel.size() == 17);
static_assert(kMacLabel.size() == 30);

// A file over this size is refused before it is read; exactly this is read.
inline constexpr uint64_t kCredentialFileLimit = 8u * 1024 * 1024;

// The integrity form of bundle, or "无法计算凭据完整性校验码。".
TextResult<std::string> canonical_bundle_bytes(const SecretBundle& bundle);

// SHA-256 of kMacLabel.
std::array<uint8_t, 32> bundle_mac_key();

// The integrity code of bundle as 64 lower-case hex digits.
TextResult<std::string> bundle_mac(const SecretBundle& bundle);

// Reads the file at path. A missing file is the empty bundle. Call with the
// credential lock held.
TextResult<SecretBundle> read_secret_bundle(const std::string& path,
                                            platform::DataProtector& protector);

// Seals bundle (its integrity code recomputed) into the file bytes.
TextResult<std::string> seal_secret_bundle(SecretBundle& bundle,
                                           platform::DataProtector& protector);

// Replaces the file at path with bundle, its integrity code recomputed and
// put into bundle. Call with the credential lock held, after a read in the
// same hold.
TextStatus write_secret_bundle(const std::string& path, SecretBundle& bundle,
                               platform::DataProtector& protector);

}  // namespace tolv::shell
