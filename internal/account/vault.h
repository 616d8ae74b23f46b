// The password vault's data: website logins sealed in
// password-vault.json under a key derived from the account's master key.
// LocalAccount::WithVault is the one way in.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/codec.h"

namespace tolv::account {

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

// The normalised origin of a website address, or
// "密码保险箱只支持 HTTPS 网站地址".
base::Result<std::string> VaultOrigin(std::string_view address);

// Inserts or updates entry by the vault's rules (normalised origin, limits,
// no duplicate origin and user name, kept password, fresh "updated", new id
// for a new entry, origin leaves "blocked").
base::Error Save(VaultData& data, VaultEntry entry);

}  // namespace tolv::account
