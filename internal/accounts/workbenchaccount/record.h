// The workbench account file account.json: its record, the rules for names
// and passwords, the password key derivation and the seals of the master
// key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::workbenchaccount {

inline constexpr int64_t kMaxAccountFileBytes = 262144;
inline constexpr size_t kAccountSaltSize = 16;
inline constexpr size_t kMaxPasswordBytes = 1024;

// The two quick-login device kinds.
inline constexpr std::string_view kDeviceAutomatic = "automatic";
inline constexpr std::string_view kDeviceBiometric = "biometric";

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
  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};

constexpr auto JsonFields(const AccountDevice*) {
  return json::Fields(json::Field("id", &AccountDevice::id),
                      json::Field("nonce", &AccountDevice::nonce),
                      json::Field("sealed_key", &AccountDevice::sealed_key));
}

constexpr auto JsonFields(const AccountRecovery*) {
  return json::Fields(json::Field("nonce", &AccountRecovery::nonce),
                      json::Field("sealed_key", &AccountRecovery::sealed_key));
}

constexpr auto JsonFields(const AccountRecord*) {
  return json::Fields(
      json::Field("recovery", &AccountRecord::recovery, json::OmitEmpty),
      json::Field("mac_login", &AccountRecord::mac_login, json::OmitEmpty),
      json::Field("trusted_device", &AccountRecord::trusted_device, json::OmitEmpty),
      json::Field("trusted_unlock", &AccountRecord::trusted_unlock, json::OmitEmpty),
      json::Field("version", &AccountRecord::version),
      json::Field("username", &AccountRecord::username),
      json::Field("avatar", &AccountRecord::avatar, json::OmitEmpty),
      json::Field("salt", &AccountRecord::salt), json::Field("nonce", &AccountRecord::nonce),
      json::Field("sealed_key", &AccountRecord::sealed_key),
      json::Field("devices", &AccountRecord::devices, json::OmitEmpty),
      json::Field("require_authentication", &AccountRecord::require_authentication,
                  json::OmitEmpty));
}

// The file text of a record: two-space indentation and a closing newline.
base::Result<std::string> EncodeAccountRecord(const AccountRecord& record);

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

// How many bytes of the mapping kept for derivations are resident now (0
// when there is none): for tests of the memory release.
size_t DerivationArenaResidentBytesForTest();

// Asks for freed memory to go back to the system about 1 s after the last
// derivation: a process-wide flag goes from clear to set, and only then a
// one-shot timer starts that clears it and releases (the pages of the
// derivations' kept mapping, then malloc_trim(0)), so at
// most one timer is pending. The release function, the delay and the timer
// (default: the deadline timer of base::Context, no thread of its own) can
// be replaced for tests; empty members restore the defaults.
using MemoryReleaseTimer =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;
void ScheduleMemoryRelease();
void SetMemoryReleaseForTest(std::function<void()> release, std::chrono::milliseconds delay,
                             MemoryReleaseTimer timer = {});
// Whether a release is scheduled and has not run yet.
bool MemoryReleasePending();

// The lower-case hexadecimal SHA-256 of the path text of account.json.
std::string FmtAccountBinding(std::string_view account_path);

}  // namespace tolv::accounts::workbenchaccount
