/*
 * Keeps the local account: a random master key that is stored only in sealed form, under the
 * password, a recovery secret and the enrolled devices, and held in memory while unlocked.
 * Operations take mu_ for their whole run; the shorter state_mu_ guards the fields that readers
 * look at, and is taken after mu_ when both are needed. A change copies the current record, edits
 * the copy, writes it to disk and only then installs it in memory, so a failed write leaves the
 * old state in force. Unlocking starts a new epoch, and locking or unlocking again cancels the
 * previous one.
 */
#include "internal/accounts/workbenchaccount/local_account.h"

#include <array>
#include <utility>

#include "internal/accounts/workbenchaccount/avatar.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"

namespace tolv::accounts::workbenchaccount {

namespace {

// The wait after a failed password or recovery key; both share next_attempt_.
constexpr std::chrono::seconds kBackOff{1};
// Well above the 71 characters of a key as shown, which leaves room for extra spaces and line
// breaks while bounding the work spent on a typed key.
constexpr size_t kMaxRecoveryKeyText = 256;

constexpr std::string_view kLockedText = "Tolv 已锁定，请先登录";
constexpr std::string_view kNotUnlocked = "请先解锁 Tolv";
constexpr std::string_view kTryLater = "请稍后再试";
constexpr std::string_view kWrongPassword = "密码不正确";
constexpr std::string_view kWrongRecoveryKey = "恢复密钥不正确或已失效，请核对保存的最新密钥";

bool ValidKind(std::string_view kind) {
  return kind == kDeviceAutomatic || kind == kDeviceBiometric;
}

// n random bytes in a buffer that is wiped when dropped.
base::Result<crypto::SecureBytes> RandomSecret(size_t n) {
  crypto::SecureBytes out(n);
  if (base::Error err = platform::RandomBytes(out.data(), out.size())) return base::Fail(err);
  return out;
}

// For salts and nonces, which are stored in the record in the open and so need no wiped buffer.
base::Result<json::Bytes> RandomPlain(size_t n) {
  json::Bytes out(n);
  if (base::Error err = platform::RandomBytes(out.data(), out.size())) return base::Fail(err);
  return out;
}

// Standard Base64 without padding, written straight into a wiped buffer.
crypto::SecureBytes Base64Unpadded(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, 3 give 4, and a 32-byte
  // secret gives (128 + 2) / 3 = 43.
  crypto::SecureBytes out((in.size() * 4 + 2) / 3);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.data()[o++] = kAlphabet[(v >> 18) & 63];
    out.data()[o++] = kAlphabet[(v >> 12) & 63];
    out.data()[o++] = kAlphabet[(v >> 6) & 63];
    out.data()[o++] = kAlphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three; the unused low bits are zero.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out.data()[o++] = kAlphabet[(v >> 18) & 63];
    out.data()[o++] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) out.data()[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes standard Base64 without padding into a wiped buffer; nullopt for
// any character outside the alphabet (padding included) or an impossible
// length.
std::optional<crypto::SecureBytes> DecodeBase64Unpadded(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  // Rounded down: 43 characters give 129 / 4 = 32 bytes.
  crypto::SecureBytes out(text.size() * 3 / 4);
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  bool valid = true;
  for (char c : text) {
    int v = value(c);
    if (v < 0) {
      valid = false;
      break;
    }
    // Old bits are never masked off: they move up and out of the 32-bit value, and the cast below
    // keeps just the newest whole byte. With 43 characters, 258 bits give 32 bytes and the last 2
    // bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.data()[o++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // The accumulator still holds bits of the secret, on the invalid path as well, so it is wiped
  // before either return.
  crypto::Wipe(&acc, sizeof acc);
  if (!valid) return std::nullopt;
  out.resize(o);
  return out;
}

// The recovery key text: the secret as 64 upper-case hexadecimal digits in
// eight groups of eight joined by "-".
crypto::SecureBytes RecoveryKeyText(const crypto::SecureBytes& secret) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Two digits per byte plus a dash between groups of four bytes: 32 bytes give 64 + 7 = 71
  // characters. The size must be a multiple of four and not zero, or the subtraction wraps around.
  crypto::SecureBytes out(secret.size() * 2 + (secret.size() / 4 - 1));
  size_t o = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.data()[o++] = '-';
    out.data()[o++] = kHex[secret.data()[i] >> 4];
    out.data()[o++] = kHex[secret.data()[i] & 15];
  }
  return out;
}

// The recovery secret of a typed key: "-", spaces, CR, LF and tabs are
// dropped and the rest must be hexadecimal (either case) for 32 bytes.
std::optional<crypto::SecureBytes> DecodeRecoveryKey(std::string_view text) {
  // Sized for the whole text, since at worst no character is skipped; n then counts the digits
  // kept.
  crypto::SecureBytes digits(text.size());
  size_t n = 0;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    digits.data()[n++] = static_cast<uint8_t>(c);
  }
  // Checked before any digit is read, so the loop below stays within the n characters that were
  // filled.
  if (n != crypto::kKeySize * 2) return std::nullopt;
  crypto::SecureBytes out(crypto::kKeySize);
  for (size_t i = 0; i < crypto::kKeySize; ++i) {
    // A character that is no hexadecimal digit has got this far and is refused here by its
    // negative value.
    int hi = base::HexDigitValue(digits.data()[2 * i]);
    int lo = base::HexDigitValue(digits.data()[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The associated data of a device seal: kind, separator byte, 32-hex id.
std::string DeviceAssociatedData(std::string_view kind, std::string_view id) {
  // Binding kind and id into the seal means a sealed key moved to another kind or given another id
  // no longer opens.
  std::string ad;
  ad.reserve(crypto::labels::kDeviceAssociatedDataSize);
  ad.append(kind);
  ad.push_back(crypto::labels::kDeviceSeparator);
  ad.append(id);
  return ad;
}

// newAccountRecovery: seals the master key under a new recovery secret into
// record.recovery and gives the key text to show once.
base::Result<crypto::SecureBytes> NewAccountRecovery(AccountRecord& record,
                                                     const crypto::SecureBytes& master_key) {
  // Each call draws a new secret, so once the record is saved an earlier recovery key stops
  // working. The record changes only after sealing has succeeded, and the caller still has to
  // write and install it.
  auto secret = RandomSecret(crypto::kKeySize);
  if (!secret) return base::Fail(secret.error());
  auto nonce = RandomPlain(crypto::kNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  auto sealed = crypto::Seal(secret->span(), *nonce, master_key.span(),
                             crypto::AsBytes(crypto::labels::kRecoverySeal));
  if (!sealed) return base::Fail(sealed.error());
  record.recovery = AccountRecovery{std::move(*nonce), std::move(*sealed)};
  return RecoveryKeyText(*secret);
}

}  // namespace

// ---- Loading ---------------------------------------------------------------

LocalAccount::LocalAccount(std::string profile, AccountOptions options)
    : profile_(std::move(profile)),
      path_(profile_ + "/account.json"),
      options_(std::move(options)) {
  // Each option left empty gets its real implementation, so a caller can replace key derivation,
  // the file write or the clock one by one. The protector is filled in later, by ProtectorLocked.
  if (!options_.derive) options_.derive = AccountWrappingKey;
  if (!options_.write) {
    options_.write = [](const std::string& path, const std::string& text) {
      return platform::WritePrivateFile(path, text);
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

// A missing file gives an account object without a record, ready for CreateAccount. Any other read
// error fails the load; otherwise an unreadable record would look like no account and could be
// overwritten by a new one.
base::Result<std::shared_ptr<LocalAccount>> LocalAccount::Load(const std::string& profile,
                                                               AccountOptions options) {
  std::shared_ptr<LocalAccount> account(new LocalAccount(profile, std::move(options)));
  auto record = ReadAccountRecord(account->path_);
  if (record) {
    account->record_ = std::make_shared<const AccountRecord>(std::move(*record));
  } else if (!base::Is(record.error(), base::ErrNotExist())) {
    return base::Fail(record.error());
  }
  return account;
}

// ---- Readers ---------------------------------------------------------------

bool LocalAccount::Exists() const {
  std::lock_guard lock(state_mu_);
  return record_ != nullptr;
}

// Decides from the key, the kind of session and the asker. The epoch is handed out in every state,
// so it may be one that is already cancelled; callers must look at the state as well.
Access LocalAccount::AccessStateFor(bool trusted_view, bool phone) const {
  std::lock_guard lock(state_mu_);
  Access access;
  access.epoch = epoch_;
  // The key's size is the lock flag: anything but a full key counts as locked.
  if (key_.size() != crypto::kKeySize) {
    access.state = AccessState::kLocked;
  } else if (!trusted_session_ || trusted_view ||
             (phone && record_ && record_->trusted_unlock.has_value())) {
    // A normal session is open to any asker. A trusted session is open to the trusted view, and to
    // a phone only if the record holds a trusted unlock.
    access.state = AccessState::kOpen;
  } else if (phone && record_) {
    // The account is unlocked on the desktop, but this phone may not use it; the separate state
    // lets the caller explain that instead of asking for a login.
    access.state = AccessState::kDesktopOnly;
  } else {
    access.state = AccessState::kLocked;
  }
  return access;
}

// The service's own work counts as a trusted view, so it has access whenever the key is held,
// whatever the kind of session.
Access LocalAccount::AccessForService() const { return AccessStateFor(true, false); }

// Does not wait: the caller must check whether the returned lock owns the mutex.
std::unique_lock<std::mutex> LocalAccount::TryHoldOperations() const {
  return std::unique_lock<std::mutex>(mu_, std::try_to_lock);
}

// While the caller holds this lock, calling an operation that takes mu_ from the same thread would
// deadlock, since the mutex is not recursive.
std::unique_lock<std::mutex> LocalAccount::HoldOperations() const {
  return std::unique_lock<std::mutex>(mu_);
}

std::optional<base::Context> LocalAccount::CurrentEpoch() const {
  std::lock_guard lock(state_mu_);
  return epoch_;
}

std::string LocalAccount::DesktopOnlyMobileMessage() const {
  std::lock_guard lock(state_mu_);
  if (record_ && !record_->trusted_device.empty()) {
    return "当前电脑处于免密码本机工作区，暂不支持手机访问。请在电脑的「设置 → 账户」设置账户密码"
           "（并可开启「记住登录」），然后点击重新读取。";
  }
  return "当前电脑未开启「记住登录」，暂不支持手机访问。请在电脑的「设置 → 账户」开启「记住登录」"
         "或用密码重新登录，然后点击重新读取。";
}

bool LocalAccount::IsTrustedLocal() const {
  std::lock_guard lock(state_mu_);
  return record_ && !record_->trusted_device.empty();
}

// Without a record the default view is returned. The lock is taken once, so all values come from
// the same state.
AccountView LocalAccount::ViewFor(bool trusted_view) const {
  std::lock_guard lock(state_mu_);
  AccountView view;
  if (!record_) return view;
  view.recovery_ready = record_->recovery.has_value();
  view.trusted_local = !record_->trusted_device.empty();
  view.trusted_login = record_->trusted_unlock.has_value();
  view.exists = true;
  // The same rule as in AccessStateFor, without the phone case: a trusted session looks locked to
  // a view that is not trusted.
  view.unlocked = key_.size() == crypto::kKeySize && (!trusted_session_ || trusted_view);
  view.username = record_->username;
  view.avatar = record_->avatar;
  // Only the ids leave the account; nonces and sealed keys stay in the record.
  for (const auto& [kind, device] : record_->devices) view.devices[kind] = device.id;
  view.require_authentication = record_->require_authentication;
  return view;
}

std::string LocalAccount::VaultLease() const {
  std::lock_guard lock(state_mu_);
  return vault_lease_;
}

// These free functions accept a null account, for callers that have no local one, and answer it
// with a default Access, false or the locked text.
Access AccessStateFor(const LocalAccount* account, bool trusted_view, bool phone) {
  if (!account) return Access{};
  return account->AccessStateFor(trusted_view, phone);
}

bool Exists(const LocalAccount* account) { return account && account->Exists(); }

std::string DesktopOnlyMobileMessage(const LocalAccount* account) {
  if (!account) return std::string(kLockedText);
  return account->DesktopOnlyMobileMessage();
}

// ---- Helpers (mu_ held) ------------------------------------------------------

std::shared_ptr<const AccountRecord> LocalAccount::RecordLocked() const {
  // The record is immutable once installed, so the returned pointer stays valid and unchanged
  // after the state lock is released, even if a newer record replaces it.
  std::lock_guard lock(state_mu_);
  return record_;
}

bool LocalAccount::UnlockedLocked() const {
  std::lock_guard lock(state_mu_);
  return key_.size() == crypto::kKeySize;
}

// Gives a clone, so the caller can go on working with the key outside the state lock.
base::Result<crypto::SecureBytes> LocalAccount::KeyLocked() const {
  std::lock_guard lock(state_mu_);
  if (key_.size() != crypto::kKeySize) return base::Fail(base::Error::New(kNotUnlocked));
  return key_.Clone();
}

// Touches the disk only. Callers install the same record after this succeeds, never before.
base::Error LocalAccount::WriteRecordLocked(const AccountRecord& record) {
  auto text = EncodeAccountRecord(record);
  if (!text) return text.error();
  return options_.write(path_, *text);
}

void LocalAccount::InstallRecordLocked(AccountRecord record) {
  // Built before the state lock is taken, so readers wait just for the pointer to change.
  auto installed = std::make_shared<const AccountRecord>(std::move(record));
  std::lock_guard lock(state_mu_);
  record_ = std::move(installed);
}

// Starts a new unlocked period: key, kind of session, vault lease and epoch change together under
// one lock, so no reader sees a mix of two periods. Called while already unlocked, it ends the
// earlier epoch and replaces the lease.
void LocalAccount::SetKeyLocked(crypto::SecureBytes key, bool trusted_session) {
  // A lease that cannot be drawn stays empty, which no vault request matches.
  auto lease = platform::RandomHex(32);
  auto [epoch, cancel] = base::WithCancel(base::Context::Background());
  base::CancelFunc old_cancel;
  {
    std::lock_guard lock(state_mu_);
    old_cancel = std::exchange(cancel_, std::move(cancel));
    key_ = std::move(key);
    trusted_session_ = trusted_session;
    vault_lease_ = lease ? std::move(*lease) : std::string();
    epoch_ = std::move(epoch);
  }
  // Cancelled outside the state lock: the epoch's callbacks may read the
  // account's state.
  if (old_cancel) old_cancel();
}

// Can be repeated: the second call finds no cancel function and an empty key. epoch_,
// trusted_session_ and vault_lease_ keep their values here, so it is the empty key that marks the
// account as locked.
void LocalAccount::DropKeyLocked() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(state_mu_);
    cancel = std::exchange(cancel_, nullptr);
    key_.clear();
  }
  if (cancel) cancel();
}

base::Error LocalAccount::ClearAuthenticationRequirementLocked() {
  auto record = RecordLocked();
  // With the flag already clear nothing is written, so an ordinary unlock does not depend on the
  // disk.
  if (!record || !record->require_authentication) return {};
  AccountRecord copy = *record;
  copy.require_authentication = false;
  if (base::Error err = WriteRecordLocked(copy))
    return base::WithCause("无法保存解锁状态，请重试", err);
  InstallRecordLocked(std::move(copy));
  return {};
}

base::Result<crypto::SecureBytes> LocalAccount::DeriveLocked(std::string_view password,
                                                             std::span<const uint8_t> salt) {
  // The memory release is scheduled whether the derivation succeeded or failed.
  auto key = options_.derive(password, salt);
  ScheduleMemoryRelease();
  return key;
}

// Wraps the master key under a key derived from the password, with a fresh salt and nonce each
// time. The master key itself does not change, so the device and recovery seals remain usable
// after a new password.
base::Error LocalAccount::SealAccountKeyLocked(AccountRecord& record, std::string_view password,
                                               const crypto::SecureBytes& master_key) {
  auto salt = RandomPlain(kAccountSaltSize);
  if (!salt) return salt.error();
  auto nonce = RandomPlain(crypto::kNonceSize);
  if (!nonce) return nonce.error();
  auto wrapping = DeriveLocked(password, *salt);
  if (!wrapping) return wrapping.error();
  auto sealed = crypto::Seal(wrapping->span(), *nonce, master_key.span(),
                             crypto::AsBytes(crypto::labels::kAccountSeal));
  if (!sealed) return sealed.error();
  // Assigned only once every step has succeeded, so a failure leaves the record's old salt, nonce
  // and seal together.
  record.salt = std::move(*salt);
  record.nonce = std::move(*nonce);
  record.sealed_key = std::move(*sealed);
  return {};
}

base::Result<crypto::SecureBytes> LocalAccount::OpenAccountKeyLocked(const AccountRecord& record,
                                                                     std::string_view password) {
  // An over-long password cannot be the right one, as none is accepted at creation or change, and
  // is refused before the costly derivation.
  if (password.size() > kMaxPasswordBytes) return base::Fail(base::Error::New(kWrongPassword));
  auto wrapping = DeriveLocked(password, record.salt);
  // A failed derivation says nothing about the password, so it gets its own message and keeps its
  // cause.
  if (!wrapping) return base::Fail(base::WithCause("无法验证密码，请重试", wrapping.error()));
  auto key = crypto::Open(wrapping->span(), record.nonce, record.sealed_key,
                          crypto::AsBytes(crypto::labels::kAccountSeal));
  // A wrong password shows itself by the seal not opening; a damaged seal gives the same answer.
  if (!key || key->size() != crypto::kKeySize) return base::Fail(base::Error::New(kWrongPassword));
  return key;
}

// The password check with back-off, shared by unlocking, changing the password and making a new
// recovery key. A refusal during the wait does not extend it.
base::Result<crypto::SecureBytes> LocalAccount::CheckPasswordLocked(std::string_view password) {
  if (options_.now() < next_attempt_) return base::Fail(base::Error::New(kTryLater));
  auto record = RecordLocked();
  if (!record) return base::Fail(base::Error::New(kNotUnlocked));
  auto key = OpenAccountKeyLocked(*record, password);
  if (!key) {
    // The clock is read again because the derivation takes time: the wait counts from the end of
    // the check. A failure at 10.0 s refuses attempts before 11.0 s and allows one at exactly 11.0
    // s. A failed derivation starts the wait too.
    next_attempt_ = options_.now() + kBackOff;
    return key;
  }
  next_attempt_ = {};
  return key;
}

// Built at first use and then kept; mu_ must be held, as nothing else guards the option.
platform::DataProtector& LocalAccount::ProtectorLocked() {
  if (!options_.protector) {
    options_.protector =
        std::make_shared<platform::DataProtector>(platform::DataProtector::Options{});
  }
  return *options_.protector;
}

// ---- Password operations -----------------------------------------------------

base::Result<crypto::SecureBytes> LocalAccount::CreateAccount(std::string_view username,
                                                              std::string_view password,
                                                              std::string_view avatar) {
  // The name is trimmed first, so it is checked and stored without outer spaces. The input checks
  // and the avatar's decoding need no account state and run before the lock, so they do not hold
  // up other operations.
  std::string name(base::TrimSpace(username));
  if (base::Error err = ValidAccountName(name)) return base::Fail(err);
  if (base::Error err = ValidAccountPassword(password)) return base::Fail(err);
  auto stored_avatar = NormalizeAccountAvatar(avatar);
  if (!stored_avatar) return base::Fail(stored_avatar.error());

  std::lock_guard lock(mu_);
  // Checked under mu_, so of two creations at the same time the second finds the first one's
  // record.
  if (RecordLocked()) return base::Fail(base::Error::New("此配置已创建本地账户，请登录"));
  auto master = RandomSecret(crypto::kKeySize);
  if (!master) return base::Fail(master.error());
  AccountRecord record;
  record.version = 1;
  record.username = std::move(name);
  record.avatar = std::move(*stored_avatar);
  if (base::Error err = SealAccountKeyLocked(record, password, *master)) return base::Fail(err);
  auto recovery_key = NewAccountRecovery(record, *master);
  if (!recovery_key) return base::Fail(recovery_key.error());
  // If the write fails, memory still has no account and the master key is wiped on return, so
  // creation can be tried again.
  if (base::Error err = WriteRecordLocked(record)) {
    return base::Fail(base::WithCause("账户未能保存，请检查磁盘空间与目录权限", err));
  }
  InstallRecordLocked(std::move(record));
  // The new account starts out unlocked, in a normal session.
  SetKeyLocked(std::move(*master), false);
  return recovery_key;
}

base::Error LocalAccount::Unlock(std::string_view password) {
  std::lock_guard lock(mu_);
  if (!RecordLocked()) return base::Error::New("请先创建本地账户");
  auto key = CheckPasswordLocked(password);
  if (!key) return key.error();
  // A failure here drops (and so wipes) the opened key: the account stays
  // locked.
  if (base::Error err = ClearAuthenticationRequirementLocked()) return err;
  // A normal session: a password login also opens the account to views that are not trusted.
  SetKeyLocked(std::move(*key), false);
  return {};
}

base::Error LocalAccount::UpdateProfile(std::string_view username, std::string_view avatar) {
  std::string name(base::TrimSpace(username));
  if (base::Error err = ValidAccountName(name)) return err;
  auto stored_avatar = NormalizeAccountAvatar(avatar);
  if (!stored_avatar) return stored_avatar.error();

  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  // A record alone is not enough: the account must be unlocked, even though the name and avatar
  // are not encrypted with its key.
  if (!record || !UnlockedLocked()) return base::Error::New(kNotUnlocked);
  AccountRecord copy = *record;
  copy.username = std::move(name);
  copy.avatar = std::move(*stored_avatar);
  if (base::Error err = WriteRecordLocked(copy))
    return base::WithCause("资料未能保存，请重试", err);
  InstallRecordLocked(std::move(copy));
  return {};
}

base::Error LocalAccount::ChangePassword(std::string_view old_password,
                                         std::string_view new_password) {
  if (base::Error err = ValidAccountPassword(new_password)) return err;
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (!record || !UnlockedLocked()) return base::Error::New(kNotUnlocked);
  // The old password is asked for although the key is already in memory, so an unlocked session
  // alone cannot change it.
  auto key = CheckPasswordLocked(old_password);
  if (!key) return key.error();
  AccountRecord copy = *record;
  if (base::Error err = SealAccountKeyLocked(copy, new_password, *key)) return err;
  if (base::Error err = WriteRecordLocked(copy))
    return base::WithCause("新密码未能保存，原密码仍然有效", err);
  // No new key is set: the epoch and the vault lease go on, and enrolled devices and the recovery
  // key still work.
  InstallRecordLocked(std::move(copy));
  return {};
}

// ---- Lock ------------------------------------------------------------------------

void LocalAccount::Lock() {
  // Locks in memory only. As require_authentication is not set, an automatic device may unlock
  // again; LockAccess is the lock that prevents this.
  std::lock_guard lock(mu_);
  DropKeyLocked();
}

// The lasting lock: it is written to disk, so after a restart too the automatic device is refused
// until another unlock clears the flag. Without an account there is nothing to lock and it
// succeeds.
base::Error LocalAccount::LockAccess(bool forget_devices) {
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (!record) return {};
  AccountRecord copy = *record;
  copy.require_authentication = true;
  if (forget_devices) {
    // The key copies sealed for the devices are removed, so they have to be enrolled again.
    copy.devices.clear();
    copy.trusted_unlock.reset();
  }
  if (base::Error err = WriteRecordLocked(copy))
    return base::WithCause("无法保存账户锁定状态，请重试", err);
  InstallRecordLocked(std::move(copy));
  // Dropped only after the write: if saving fails, the caller gets the error and the account
  // remains unlocked.
  DropKeyLocked();
  return {};
}

base::Result<crypto::SecureBytes> LocalAccount::DesktopKey() const {
  std::lock_guard lock(mu_);
  std::lock_guard state(state_mu_);
  if (key_.size() != crypto::kKeySize) {
    return base::Fail(base::Error::New("请先登录 Tolv，再打开 Claude Desktop"));
  }
  // A separate key derived from the master key, which itself is never handed out. The same master
  // key gives the same text each time, so it survives a password change or reset.
  crypto::SecureBytes derived =
      crypto::HmacSha256(key_.span(), crypto::AsBytes(crypto::labels::kDesktopKey));
  return Base64Unpadded(derived.span());
}

// ---- Quick-login devices ---------------------------------------------------------

base::Result<DeviceCredential> LocalAccount::EnrollDevice(std::string_view kind) {
  // Seals the master key under a new random secret for this kind of device. The secret is returned
  // once and not stored, so a lost credential can be replaced only by enrolling again.
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (!ValidKind(kind) || !record || !UnlockedLocked()) {
    return base::Fail(base::Error::New("请先解锁 Tolv，再设置快捷登录"));
  }
  auto master = KeyLocked();
  if (!master) return base::Fail(master.error());
  auto secret = RandomSecret(crypto::kKeySize);
  if (!secret) return base::Fail(secret.error());
  // Drawn before sealing because the id is part of the associated data.
  auto id = platform::RandomHex(16);
  if (!id) return base::Fail(id.error());
  auto nonce = RandomPlain(crypto::kNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  auto sealed = crypto::Seal(secret->span(), *nonce, master->span(),
                             crypto::AsBytes(DeviceAssociatedData(kind, *id)));
  if (!sealed) return base::Fail(sealed.error());

  AccountRecord copy = *record;
  // One device per kind: enrolling again replaces the entry, and the earlier id is then refused by
  // UnlockDevice.
  copy.devices[std::string(kind)] = AccountDevice{*id, std::move(*nonce), std::move(*sealed)};
  if (base::Error err = WriteRecordLocked(copy)) {
    return base::Fail(base::WithCause("快捷登录未能保存，请重试", err));
  }
  InstallRecordLocked(std::move(copy));
  crypto::SecureBytes text = Base64Unpadded(secret->span());
  return DeviceCredential{std::move(*id), std::string(text.view())};
}

base::Error LocalAccount::UnlockDevice(std::string_view kind, std::string_view id,
                                       std::string_view secret) {
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (!record || !ValidKind(kind)) return base::Error::New("快捷登录不可用，请使用密码");
  // After LockAccess or a password reset the automatic kind stays refused, while the biometric
  // kind may unlock and so clears the flag.
  if (kind == kDeviceAutomatic && record->require_authentication) {
    return base::Error::New("Tolv 已手动锁定，请使用指纹或密码");
  }
  auto it = record->devices.find(std::string(kind));
  if (it == record->devices.end() || it->second.id != id) {
    return base::Error::New("快捷登录授权已失效，请使用密码");
  }
  // Points into the record, which the local shared pointer keeps alive even after a new record is
  // installed below.
  const AccountDevice& device = it->second;
  auto decoded = DecodeBase64Unpadded(secret);
  // A valid text of another length is refused here, before it is used as a key.
  if (!decoded || decoded->size() != crypto::kKeySize) return base::Error::New("快捷登录凭据无效");
  auto key = crypto::Open(decoded->span(), device.nonce, device.sealed_key,
                          crypto::AsBytes(DeviceAssociatedData(kind, device.id)));
  decoded->clear();
  if (!key || key->size() != crypto::kKeySize) return base::Error::New("快捷登录凭据无效");
  // The flag is cleared on disk before the key is set; if the write fails, the opened key is
  // dropped and the lock state does not change.
  if (base::Error err = ClearAuthenticationRequirementLocked()) return err;
  SetKeyLocked(std::move(*key), false);
  return {};
}

base::Error LocalAccount::RevokeDevice(std::string_view kind) {
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (!ValidKind(kind) || !record || !UnlockedLocked()) return base::Error::New(kNotUnlocked);
  AccountRecord copy = *record;
  // Erasing a kind that is not enrolled does nothing, so revoking twice succeeds.
  copy.devices.erase(std::string(kind));
  if (base::Error err = WriteRecordLocked(copy))
    return base::WithCause("快捷登录未能关闭，请重试", err);
  InstallRecordLocked(std::move(copy));
  return {};
}

// ---- Recovery key ------------------------------------------------------------------

base::Result<crypto::SecureBytes> LocalAccount::GenerateRecovery(std::string_view password) {
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (!record || !UnlockedLocked()) return base::Fail(base::Error::New(kNotUnlocked));
  auto key = CheckPasswordLocked(password);
  if (!key) return base::Fail(key.error());
  AccountRecord copy = *record;
  auto text = NewAccountRecovery(copy, *key);
  if (!text) return base::Fail(text.error());
  if (base::Error err = WriteRecordLocked(copy)) {
    return base::Fail(base::WithCause("恢复密钥未能保存，原有恢复方式保持有效", err));
  }
  InstallRecordLocked(std::move(copy));
  return text;
}

// Works on a locked account, since the recovery key stands in for the password. It gives the
// account a new password seal and a new recovery key around the same master key, and leaves it
// locked, so the user signs in with the new password.
base::Result<crypto::SecureBytes> LocalAccount::ResetPassword(std::string_view recovery_key,
                                                              std::string_view new_password) {
  if (base::Error err = ValidAccountPassword(new_password)) return base::Fail(err);
  std::lock_guard lock(mu_);
  if (options_.now() < next_attempt_) return base::Fail(base::Error::New(kTryLater));

  auto record = RecordLocked();
  std::optional<crypto::SecureBytes> master;
  if (record && record->recovery && recovery_key.size() <= kMaxRecoveryKeyText) {
    if (auto secret = DecodeRecoveryKey(recovery_key)) {
      auto opened =
          crypto::Open(secret->span(), record->recovery->nonce, record->recovery->sealed_key,
                       crypto::AsBytes(crypto::labels::kRecoverySeal));
      if (opened && opened->size() == crypto::kKeySize) master = std::move(*opened);
    }
  }
  // No account, no recovery entry, a malformed key and a wrong key all end here, with the same
  // text and the same wait.
  if (!master) {
    next_attempt_ = options_.now() + kBackOff;
    return base::Fail(base::Error::New(kWrongRecoveryKey));
  }

  // The record cannot be null here, as master is set only inside the check above.
  AccountRecord copy = *record;
  if (base::Error err = SealAccountKeyLocked(copy, new_password, *master)) return base::Fail(err);
  auto text = NewAccountRecovery(copy, *master);
  if (!text) return base::Fail(text.error());
  // The trusted device and the quick logins are removed, and the flag demands a real login next.
  copy.trusted_device.clear();
  copy.devices.clear();
  copy.require_authentication = true;
  if (base::Error err = WriteRecordLocked(copy)) {
    return base::Fail(base::WithCause("新密码未能保存，原密码与恢复密钥仍然有效", err));
  }
  InstallRecordLocked(std::move(copy));
  // Clears the wait, so the new password can be used at once.
  next_attempt_ = {};
  DropKeyLocked();
  {
    std::lock_guard state(state_mu_);
    // DropKeyLocked leaves this flag alone, so it is reset here; the account no longer counts as a
    // trusted session.
    trusted_session_ = false;
  }
  return text;
}

}  // namespace tolv::accounts::workbenchaccount
