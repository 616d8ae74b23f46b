/*
 * Puts the account loaded from account.json behind the Account interface. LoadServiceAccount wraps
 * one LocalAccount in a LocalServiceAccount, which forwards its calls, so the key, the epoch and
 * the locks live in the LocalAccount and not here. The two calls that report access also translate
 * the result, because the interface uses other types for it. Code that needs the concrete account
 * gets it back through LocalAccountBehind.
 */
#include "internal/accounts/workbenchaccount/service_local.h"

#include <optional>
#include <utility>

namespace tolv::accounts::workbenchaccount {

namespace {

class LocalServiceAccount final : public Account {
 public:
  explicit LocalServiceAccount(std::shared_ptr<LocalAccount> local) : local_(std::move(local)) {}

  const std::shared_ptr<LocalAccount>& local() const { return local_; }

  bool Exists() const override { return local_->Exists(); }
  AccountLock::Access AccessStateFor(bool trusted_view, bool phone) override {
    return Convert(local_->AccessStateFor(trusted_view, phone));
  }
  std::string DesktopOnlyMobileMessage() const override {
    return local_->DesktopOnlyMobileMessage();
  }
  base::Error EnsureManagedAutoUnlock(const std::string& trust_path) override {
    return local_->EnsureManagedAutoUnlock(trust_path);
  }
  void Lock() override { local_->Lock(); }
  base::Error LockAccess(bool drop_devices) override { return local_->LockAccess(drop_devices); }
  // A desktop-only account counts as not open here: it gives no context and false, just like a
  // locked one.
  std::pair<std::optional<base::Context>, bool> AccessForService() override {
    workbenchaccount::Access a = local_->AccessForService();
    if (a.state != AccessState::kOpen) return {std::nullopt, false};
    return {a.epoch, true};
  }

  std::unique_lock<std::mutex> TryHold() override { return local_->TryHoldOperations(); }
  std::unique_lock<std::mutex> Hold() override { return local_->HoldOperations(); }
  std::optional<base::Context> CurrentEpoch() override { return local_->CurrentEpoch(); }
  bool HoldsKey() override { return local_->HoldsKey(); }
  base::Result<crypto::SecureBytes> DesktopKey() override { return local_->DesktopKey(); }
  base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t>)>& fn) override {
    return local_->WithMasterKey(fn);
  }

 private:
  // The guard's form: the epoch only while open.
  static AccountLock::Access Convert(const workbenchaccount::Access& a) {
    AccountLock::Access out;
    // There is no default case, so a value added to AccessState would return the
    // default-constructed result until it gets a case here.
    switch (a.state) {
      case AccessState::kOpen:
        out.state = State::Open;
        out.epoch = a.epoch;
        break;
      case AccessState::kLocked:
        out.state = State::Locked;
        break;
      case AccessState::kDesktopOnly:
        out.state = State::DesktopOnly;
        break;
    }
    return out;
  }

  const std::shared_ptr<LocalAccount> local_;
};

}  // namespace

base::Result<std::shared_ptr<Account>> LoadServiceAccount(const std::string& profile) {
  auto local = LocalAccount::Load(profile);
  if (!local) return std::unexpected(local.error());
  return std::make_shared<LocalServiceAccount>(std::move(*local));
}

std::shared_ptr<LocalAccount> LocalAccountBehind(const std::shared_ptr<Account>& account) {
  // The cast gives null for a null account and for another implementation alike, so one check
  // covers both. A non-null result shares ownership and may outlive the wrapper.
  auto seam = std::dynamic_pointer_cast<LocalServiceAccount>(account);
  return seam ? seam->local() : nullptr;
}

}  // namespace tolv::accounts::workbenchaccount
