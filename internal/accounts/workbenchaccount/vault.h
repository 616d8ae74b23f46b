// The password vault's data: website logins sealed in
// password-vault.json under a key derived from the account's master key.
// LocalAccount::WithVault is the one way in.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::workbenchaccount {

inline constexpr int64_t kMaxVaultFileBytes = 8388608;
inline constexpr size_t kMaxVaultPlaintext = 4194304;

struct VaultEntry {
  std::string id;
  std::string origin;
  std::string username;
  std::string password;  // omitted when empty
  std::string updated;   // RFC 3339, seconds, "Z"
};

struct VaultData {
  std::vector<VaultEntry> entries;
  std::vector<std::string> blocked;
  std::map<std::string, std::string> guest_passwords;  // carried unchanged, omitted when empty
  // Wipes every password (entries and guest_passwords) and clears.
  ~VaultData();
};

constexpr auto JsonFields(const VaultEntry*) {
  return json::Fields(json::Field("id", &VaultEntry::id),
                      json::Field("origin", &VaultEntry::origin),
                      json::Field("username", &VaultEntry::username),
                      json::Field("password", &VaultEntry::password, json::OmitEmpty),
                      json::Field("updated", &VaultEntry::updated));
}
constexpr auto JsonFields(const VaultData*) {
  return json::Fields(json::Field("entries", &VaultData::entries),
                      json::Field("blocked", &VaultData::blocked),
                      json::Field("guest_passwords", &VaultData::guest_passwords, json::OmitEmpty));
}

// password-vault.json: the sealed plaintext and the nonce of its write.
struct VaultEnvelope {
  int version = 0;
  json::Bytes nonce;  // 12 bytes
  json::Bytes data;   // AES-256-GCM ciphertext with its 16-byte tag
};
constexpr auto JsonFields(const VaultEnvelope*) {
  return json::Fields(json::Field("version", &VaultEnvelope::version),
                      json::Field("nonce", &VaultEnvelope::nonce),
                      json::Field("data", &VaultEnvelope::data));
}

// The vault's time stamps: UTC to the second with "Z"
// ("2026-03-01T08:15:30Z").
std::string VaultTime(std::chrono::system_clock::time_point t);

// The normalised origin of a website address, or
// "密码保险箱只支持 HTTPS 网站地址".
base::Result<std::string> VaultOrigin(std::string_view address);

// Inserts or updates entry by the vault's rules (normalised origin, limits,
// no duplicate origin and user name, kept password, fresh "updated", new id
// for a new entry, origin leaves "blocked").
base::Error Save(VaultData& data, VaultEntry entry);

// The body of POST /api/vault/browser and of the controller's POST /vault.
struct VaultBrowserInput {
  std::string action;
  std::string tab;
  std::string id;
  std::string candidate;
  std::string document;
  std::string origin;
  std::string lease;
  std::string username;
  std::string password;
  std::vector<std::string> blocked;
};
constexpr auto JsonFields(const VaultBrowserInput*) {
  return json::Fields(json::Field("action", &VaultBrowserInput::action),
                      json::Field("tab", &VaultBrowserInput::tab), json::Field("id", &VaultBrowserInput::id),
                      json::Field("candidate", &VaultBrowserInput::candidate),
                      json::Field("document", &VaultBrowserInput::document),
                      json::Field("origin", &VaultBrowserInput::origin),
                      json::Field("lease", &VaultBrowserInput::lease, json::OmitEmpty),
                      json::Field("username", &VaultBrowserInput::username, json::OmitEmpty),
                      json::Field("password", &VaultBrowserInput::password, json::OmitEmpty),
                      json::Field("blocked", &VaultBrowserInput::blocked, json::OmitEmpty));
}

}  // namespace tolv::accounts::workbenchaccount
