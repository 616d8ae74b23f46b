// The workbench account as the service sees it: the lock that the request
// guard consults (AccountLock), the account object of a full-mode service
// (Account), and what the service asks of an account other than the one of
// account.json (Hooks). AbsentHooks is the service with its real account
// and nothing more.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"

namespace tolv::accounts::workbenchaccount {

// The workbench account as the guard sees it: the lock of a full-mode
// service's configuration directory.
class AccountLock {
 public:
  enum class State { Open = 0, Locked = 1, DesktopOnly = 2 };
  struct Access {
    State state = State::Locked;
    // The unlocked period; ends when the account locks. Absent unless open.
    std::optional<base::Context> epoch;
  };

  virtual ~AccountLock() = default;
  // Whether an account record exists.
  virtual bool Exists() const = 0;
  // The access state of a request that does or does not carry the trusted
  // desktop view and does or does not come from a paired phone.
  virtual Access AccessStateFor(bool trusted_view, bool phone) = 0;
  // The text of the 423 reply to a phone while the account is desktop-only.
  virtual std::string DesktopOnlyMobileMessage() const = 0;
};

// The workbench account of a full-mode service. It is the guard's
// AccountLock too: the service installs the same object in the guard.
class Account : public AccountLock {
 public:
  // Sets up the automatic unlock of a managed host with its trust file.
  virtual base::Error EnsureManagedAutoUnlock(const std::string& trust_path) = 0;
  // Ends the unlocked period and wipes the key from memory.
  virtual void Lock() = 0;
  // Locks for good (saved), dropping quick-login devices with the flag.
  virtual base::Error LockAccess(bool drop_devices) = 0;
  // The unlocked period and whether the account is open for this service's
  // own window.
  virtual std::pair<std::optional<base::Context>, bool> AccessForService() = 0;
  // The account's operation lock, held without waiting (not owned while
  // another operation holds it).
  virtual std::unique_lock<std::mutex> TryHold() = 0;
  // The same lock, waited for (callers that the lock order puts after the
  // service's operation lock).
  virtual std::unique_lock<std::mutex> Hold() = 0;
  // The current unlocked period; none while locked.
  virtual std::optional<base::Context> CurrentEpoch() = 0;
  // Whether the account holds its key (it is unlocked).
  virtual bool HoldsKey() = 0;
  // The key that unlocks a desktop's keyring (43 characters of unpadded
  // Base64), or "请先登录 Tolv，再打开 Claude Desktop". An account without one
  // is locked for the desktops.
  virtual base::Result<crypto::SecureBytes> DesktopKey() {
    return base::Fail(std::string("请先登录 Tolv，再打开 Claude Desktop"));
  }
  // Takes the account's operation lock, then runs fn with the 32-byte
  // master key, or with an empty key while it is locked; the lock is held
  // until fn returns. Without a key of its own: fn gets an empty key.
  virtual base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t> key)>& fn) {
    return fn({});
  }
};

// One pass of the token-usage watch, given whether a job runs.
using TokenUsagePass =
    std::function<void(const base::Context& ctx, const std::function<bool()>& busy)>;

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Loads the account of the configuration directory in place of the
  // workbench account of account.json. nullopt: the real account. A loader
  // that gives null leaves the service without an account object, so
  // locked paths answer 423 "Tolv 已锁定，请先登录" with X-Tolv-Recovery
  // "account-missing".
  virtual std::optional<base::Result<std::shared_ptr<Account>>> Load(
      const std::string& profile) = 0;
  // The pass of the token-usage watch; empty: the token-usage monitor ends
  // at once.
  virtual TokenUsagePass TokenUsage() = 0;
  // Locks an account given by Load for a desktop entry that leaves this
  // service's view (POST /api/account/suspend, answered 204); the error is
  // the refusal. The real account's suspend is its own route. nullopt:
  // that account has none.
  virtual std::optional<base::Error> Suspend() = 0;

  // The service with its real account (AbsentHooks).
  static Hooks& Absent();
};

// The service with the workbench account of account.json: no token-usage
// watch, and the account routes' own suspend.
class AbsentHooks : public Hooks {
 public:
  std::optional<base::Result<std::shared_ptr<Account>>> Load(const std::string&) override {
    return std::nullopt;
  }
  TokenUsagePass TokenUsage() override { return {}; }
  std::optional<base::Error> Suspend() override { return std::nullopt; }
};

inline class Hooks& Hooks::Absent() {
  static AbsentHooks absent;
  return absent;
}

}  // namespace tolv::accounts::workbenchaccount
