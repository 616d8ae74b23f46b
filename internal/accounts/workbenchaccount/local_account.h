// The workbench account of a full-mode service: one per configuration
// directory. While the 32-byte master key is held the workbench is
// unlocked; everything the account protects hangs off that key.
//
// Locks, in the service's order: op -> Server::mu -> the job manager's mu
// -> mu_ -> state_mu_ (a leaf). Nothing takes Server::mu while holding mu_.
// mu_ serialises whole operations, key derivations, file writes and vault
// guest requests included. state_mu_ guards only the installed state (the
// record, the key, the trusted-session flag, the epoch and the vault lease)
// and is held briefly, so the readers that every guarded request calls
// never wait behind a derivation or a guest request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/accounts/workbenchaccount/record.h"
#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/data_protection.h"

namespace tolv::accounts::workbenchaccount {

enum class AccessState { kOpen = 0, kLocked = 1, kDesktopOnly = 2 };

struct Access {
  AccessState state = AccessState::kLocked;
  std::optional<base::Context> epoch;  // the current epoch (maybe ended), none before any unlock
};

// The account part of GET /api/account.
struct AccountView {
  bool recovery_ready = false;
  bool trusted_local = false;
  bool trusted_login = false;
  bool exists = false;
  bool unlocked = false;
  std::string username;
  std::string avatar;
  std::map<std::string, std::string> devices;  // kind -> id
  bool require_authentication = false;
};

struct DeviceCredential {
  std::string id;
  std::string secret;  // 43 characters, unpadded standard Base64
};

// Seams for tests; every empty member takes the real behaviour.
struct AccountOptions {
  KeyDeriver derive;  // AccountWrappingKey
  // Writes the text of a private file atomically (platform::WritePrivateFile).
  std::function<base::Error(const std::string& path, const std::string& text)> write;
  // The back-off clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Seals and opens token files; default: a protector on the user's key
  // file (no keyring).
  std::shared_ptr<platform::DataProtector> protector;
};

class LocalAccount {
 public:
  // loadLocalAccount: reads <profile>/account.json; a missing file gives an
  // account without a record. Refusals carry the loading step's text.
  static base::Result<std::shared_ptr<LocalAccount>> Load(const std::string& profile,
                                                          AccountOptions options = {});

  const std::string& path() const { return path_; }
  const std::string& profile() const { return profile_; }

  // ---- Readers (state lock only) ----
  bool Exists() const;
  Access AccessStateFor(bool trusted_view, bool phone) const;
  Access AccessForService() const;  // access(): trusted view, not a phone
  std::string DesktopOnlyMobileMessage() const;
  bool IsTrustedLocal() const;
  // The operation lock, held without waiting (not owned while an operation
  // runs); the current unlocked period (none while locked); whether the
  // 32-byte key is held.
  std::unique_lock<std::mutex> TryHoldOperations() const;
  // The operation lock, waited for.
  std::unique_lock<std::mutex> HoldOperations() const;
  std::optional<base::Context> CurrentEpoch() const;
  bool HoldsKey() const { return UnlockedLocked(); }
  AccountView ViewFor(bool trusted_view) const;
  std::string VaultLease() const;

  // ---- Operations (each under mu_) ----
  // The recovery key text (71 characters) or the failure text.
  base::Result<crypto::SecureBytes> CreateAccount(std::string_view username,
                                                  std::string_view password,
                                                  std::string_view avatar);
  base::Error Unlock(std::string_view password);
  base::Error UpdateProfile(std::string_view username, std::string_view avatar);
  base::Error ChangePassword(std::string_view old_password, std::string_view new_password);
  // Ends the unlocked state in memory only.
  void Lock();
  // The manual lock; forget_devices drops devices and the remember-login
  // record too. Without a record: nothing, no error.
  base::Error LockAccess(bool forget_devices);
  // HMAC-SHA-256(master key, desktop-key label) as 43 characters of
  // unpadded standard Base64, or "请先登录 Tolv，再打开 Claude Desktop".
  base::Result<crypto::SecureBytes> DesktopKey() const;

  base::Result<DeviceCredential> EnrollDevice(std::string_view kind);
  base::Error UnlockDevice(std::string_view kind, std::string_view id, std::string_view secret);
  base::Error RevokeDevice(std::string_view kind);
  base::Result<crypto::SecureBytes> GenerateRecovery(std::string_view password);
  base::Result<crypto::SecureBytes> ResetPassword(std::string_view recovery_key,
                                                  std::string_view new_password);

  // Trusted local login ("enable", "resume", "disable", "protect"; anything
  // else "未知的信任登录操作") with the token folder.
  base::Error TrustedLogin(std::string_view action, std::string_view password,
                           const std::string& token_dir);
  base::Error EnsureManagedAutoUnlock(const std::string& trust_dir);
  base::Error ProtectManagedAccount(std::string_view password, const std::string& trust_dir);

  // The vault: runs fn on the decrypted data under mu_, then seals and
  // stores it when write is set. ctx is the request's context.
  base::Error WithVault(const base::Context& ctx, bool write,
                        const std::function<base::Error(VaultData&)>& fn);
  // Runs fn under mu_ (taken first) with the 32-byte master key, or with an
  // empty key while locked; the key's copy is wiped when fn returns.
  base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t> key)>& fn);
  // Checks the account password before a stored password is disclosed.
  base::Error VerifyVaultPassword(std::string_view password);

 private:
  friend struct LocalAccountTestPeer;  // tests: installs trusted sessions and inspects state
  LocalAccount(std::string profile, AccountOptions options);

  // ---- Helpers for operations; the caller holds mu_ ----
  std::shared_ptr<const AccountRecord> RecordLocked() const;  // null without account
  bool UnlockedLocked() const;                                // a 32-byte key is held
  // A copy of the master key while unlocked.
  base::Result<crypto::SecureBytes> KeyLocked() const;
  // Writes the record through options_.write; installs nothing.
  base::Error WriteRecordLocked(const AccountRecord& record);
  // Swaps the installed record (under the state lock).
  void InstallRecordLocked(AccountRecord record);
  // setKey: cancels the epoch, replaces the key, sets the session kind,
  // draws a new vault lease and a new epoch.
  void SetKeyLocked(crypto::SecureBytes key, bool trusted_session);
  // Cancels the epoch and wipes the key.
  void DropKeyLocked();
  base::Error ClearAuthenticationRequirementLocked();
  // The password's wrapping key through options_.derive, then the memory
  // release is scheduled.
  base::Result<crypto::SecureBytes> DeriveLocked(std::string_view password,
                                                 std::span<const uint8_t> salt);
  // sealAccountKey / openAccountKey on a record.
  base::Error SealAccountKeyLocked(AccountRecord& record, std::string_view password,
                                   const crypto::SecureBytes& master_key);
  base::Result<crypto::SecureBytes> OpenAccountKeyLocked(const AccountRecord& record,
                                                         std::string_view password);
  // The back-off around a password check: "请稍后再试" while it runs, else
  // opens the installed record's seal with the password; a failure starts
  // the 1 s back-off, a success clears it. Gives the opened master key.
  base::Result<crypto::SecureBytes> CheckPasswordLocked(std::string_view password);
  platform::DataProtector& ProtectorLocked();

  const std::string profile_;
  const std::string path_;
  AccountOptions options_;

  mutable std::mutex mu_;                                 // whole operations; before state_mu_
  std::chrono::steady_clock::time_point next_attempt_{};  // guarded by mu_

  mutable std::mutex state_mu_;                  // leaf
  std::shared_ptr<const AccountRecord> record_;  // guarded by state_mu_
  crypto::SecureBytes key_;                      // guarded by state_mu_
  bool trusted_session_ = false;                 // guarded by state_mu_
  std::string vault_lease_;                      // guarded by state_mu_
  std::optional<base::Context> epoch_;           // guarded by state_mu_
  base::CancelFunc cancel_;                      // guarded by state_mu_
};

// The readers for a service that may have no account object (null): locked
// with no epoch, no account, and "Tolv 已锁定，请先登录" as the phone text.
Access AccessStateFor(const LocalAccount* account, bool trusted_view, bool phone);
bool Exists(const LocalAccount* account);
std::string DesktopOnlyMobileMessage(const LocalAccount* account);

}  // namespace tolv::accounts::workbenchaccount
