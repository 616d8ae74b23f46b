// The workbench account file account.json: its record, the rules for names
// and passwords, the password key derivation and the seals of the master
// key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/crypto/secure_bytes.h"
#include "internal/json/codec.h"

namespace tolv::account {

inline constexpr int64_t kMaxAccountFileBytes = 262144;

// A sealed copy of the master key: a quick-login device (32-hex id) or the
// remember-login record (64-hex id).
struct AccountDevice {
  std::string id;
  json::Bytes nonce;       // 12 bytes
  json::Bytes sealed_key;  // 48 bytes
  friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
};

struct AccountRecovery {
  json::Bytes nonce;       // 12 bytes
  json::Bytes sealed_key;  // 48 bytes
  friend bool operator==(const AccountRecovery&, const AccountRecovery&) = default;
};

// account.json, fields in the order they are written.
struct AccountRecord {
  std::optional<AccountRecovery> recovery;
  json::Raw mac_login;  // carried unchanged; empty when absent
  std::string trusted_device;
  std::optional<AccountDevice> trusted_unlock;
  int version = 1;
  std::string username;
  std::string avatar;
  json::Bytes salt;                              // 16 bytes
  json::Bytes nonce;                             // 12 bytes
  json::Bytes sealed_key;                        // 48 bytes
  std::map<std::string, AccountDevice> devices;  // "automatic", "biometric"
  bool require_authentication = false;
};

// Reads and validates the account file at path, in the loading order (each
// refusal with its own user text). A missing file gives an error satisfying
// base::Is(err, base::ErrNotExist()).
base::Result<AccountRecord> ReadAccountRecord(const std::string& path);

// The user-name and password rules; the error carries the rule's text.
base::Error ValidAccountName(std::string_view trimmed_name);
base::Error ValidAccountPassword(std::string_view password);

// The password's wrapping key: Argon2id, 3 passes, 64 MiB, 2 lanes, 2
// threads, 32 bytes. Tests and the account may inject a cheaper function
// of the same shape.
using KeyDeriver = std::function<base::Result<crypto::SecureBytes>(std::string_view password,
                                                                   std::span<const uint8_t> salt)>;
base::Result<crypto::SecureBytes> AccountWrappingKey(std::string_view password,
                                                     std::span<const uint8_t> salt);

// Asks for freed memory to go back to the system about 1 s after the last
// derivation; at most one timer is pending. The release function (default
// malloc_trim(0)) and the delay can be replaced for tests.
void ScheduleMemoryRelease();
void SetMemoryReleaseForTest(std::function<void()> release, std::chrono::milliseconds delay);

// The lower-case hexadecimal SHA-256 of the path text of account.json.
std::string FmtAccountBinding(std::string_view account_path);

}  // namespace tolv::account
