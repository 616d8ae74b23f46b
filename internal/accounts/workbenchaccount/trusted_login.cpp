// Unlocking the account without typing its password: the remember-login
// record and the password-free account of this computer's desktop window
// ("enable", "resume", "disable", "protect"), and the password-free account
// of a managed host that unlocks itself at start-up.
//
// Every token file is written before the account file that refers to it and
// removed again when that file cannot be written, so no token file names a
// record that was never saved.

#include <string>
#include <string_view>

#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/accounts/workbenchaccount/token_files.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/platform/random.h"

namespace tolv::accounts::workbenchaccount {

namespace {

constexpr size_t kTokenTextSize = 64;
constexpr char kManagedUserName[] = "QuillBox用户";

// A fresh token text: 32 random bytes as 64 lower-case hex digits.
base::Result<crypto::SecureBytes> NewTokenText() {
  auto hex = platform::RandomHex(32);
  if (!hex) return base::Fail(hex.error());
  crypto::SecureBytes token = crypto::SecureBytes::FromString(*hex);
  // The hex string is ordinary memory; without the wipe a copy of the token would stay behind in
  // it.
  crypto::Wipe(*hex);
  return token;
}

// The 32-byte token secret of a 64-hex token text.
base::Result<crypto::SecureBytes> TokenSecret(const crypto::SecureBytes& text) {
  // The length is checked before the loop, which reads up to index 63 without looking at the size
  // again.
  if (text.size() != kTokenTextSize) return base::Fail("token text is not 64 hex digits");
  crypto::SecureBytes secret(kTokenTextSize / 2);
  for (size_t i = 0; i < secret.size(); ++i) {
    const int hi = base::HexDigitValue(text.data()[2 * i]);
    const int lo = base::HexDigitValue(text.data()[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("token text is not 64 hex digits");
    // The first digit of a pair is the high half: "a7" gives hi 10 and lo 7, so 10 * 16 + 7 = 167,
    // or 0xa7.
    secret.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return secret;
}

// The associated data of a remember-login seal: the fixed prefix and the id.
std::string RememberLoginData(std::string_view id) {
  // With the id in the associated data, a sealed key copied into a record with another id does not
  // open.
  std::string ad(crypto::labels::kRememberLoginPrefix);
  ad += id;
  return ad;
}

}  // namespace

// Runs one action with mu_ held from the first check to the last step, file writes included, as
// the methods ending in Locked expect. Actions that change the account edit a copy, write it, and
// install it only after the write succeeded, so a failed write leaves the record in memory as it
// was.
base::Error LocalAccount::TrustedLogin(std::string_view action, std::string_view password,
                                       const std::string& token_dir) {
  std::lock_guard lock(mu_);
  std::shared_ptr<const AccountRecord> rec = RecordLocked();

  if (action == "enable") {
    // Remember-login is for accounts with a password. One with a trusted_device is already
    // password-free and is turned away, even when unlocked.
    if (!rec || !rec->trusted_device.empty() || !UnlockedLocked()) {
      return base::Error::New("请先用本机账户登录");
    }
    // Being unlocked is not enough: the password is asked for again, and checking it also yields
    // the account key that is sealed below.
    auto key = CheckPasswordLocked(password);
    if (!key) return key.error();

    auto token = NewTokenText();
    if (!token) return base::WithCause("无法保存本机信任凭据", token.error());
    auto secret = TokenSecret(*token);
    if (!secret) return base::WithCause("无法保存本机信任凭据", secret.error());
    auto id = platform::RandomHex(32);
    if (!id) return base::WithCause("无法保存本机信任凭据", id.error());
    json::Bytes nonce(crypto::kNonceSize);
    if (base::Error err = platform::RandomBytes(nonce.data(), nonce.size())) {
      return base::WithCause("无法保存本机信任凭据", err);
    }
    // The token's 32 bytes are the sealing key and the account key is the content. "resume" has to
    // give Open the same secret, nonce and id.
    auto sealed =
        crypto::Seal(secret->span(), nonce, key->span(), crypto::AsBytes(RememberLoginData(*id)));
    if (!sealed) return base::WithCause("无法保存本机信任凭据", sealed.error());

    AccountRecord copy = *rec;
    copy.trusted_unlock = AccountDevice{*id, std::move(nonce), std::move(*sealed)};
    copy.devices.erase("automatic");
    if (base::Error err = WriteTokenFile(ProtectorLocked(), token_dir, *id, token->view())) {
      return base::WithCause("无法保存本机信任凭据", err);
    }
    if (base::Error err = WriteRecordLocked(copy)) {
      (void)RemoveTokenFile(token_dir, *id);
      return base::WithCause("本机信任未能保存", err);
    }
    const std::string previous = rec->trusted_unlock ? rec->trusted_unlock->id : "";
    InstallRecordLocked(std::move(copy));
    // The former token file goes last, since until the new record is installed the old one still
    // needs it to resume. The comparison keeps the file just written from being removed.
    if (!previous.empty() && previous != *id) (void)RemoveTokenFile(token_dir, previous);
    return {};
  }

  if (action == "resume") {
    // The password back-off is neither consulted nor started here: the
    // token files are private to this system user.
    if (!rec || (rec->trusted_device.empty() && !rec->trusted_unlock) ||
        rec->require_authentication) {
      return base::Error::New("请使用原有账户验证方式");
    }
    // Returning before the key is set again also keeps a full session from being turned into a
    // trusted one.
    if (UnlockedLocked()) return {};
    // When a record has both, trusted_unlock wins; the same choice decides further down how the
    // token opens the key.
    const std::string id = rec->trusted_unlock ? rec->trusted_unlock->id : rec->trusted_device;
    auto token = ReadTokenFile(ProtectorLocked(), token_dir, id);
    if (!token) {
      if (token.error().failure == TokenReadFailure::kNotPrivate) {
        return base::WithCause("找不到当前系统用户的私有信任凭据，请恢复备份", token.error().cause);
      }
      return base::WithCause("本机信任凭据无法读取，请恢复备份", token.error().cause);
    }
    // A text of 63 characters stops here, while 64 characters that are not hex get as far as
    // TokenSecret and its own message.
    if (token->size() != kTokenTextSize)
      return base::Error::New("本机信任凭据无法读取，请恢复备份");
    base::Result<crypto::SecureBytes> key;
    if (rec->trusted_unlock) {
      auto secret = TokenSecret(*token);
      if (!secret) return base::Error::New("本机信任凭据无效");
      const AccountDevice& d = *rec->trusted_unlock;
      key = crypto::Open(secret->span(), d.nonce, d.sealed_key,
                         crypto::AsBytes(RememberLoginData(d.id)));
    } else {
      // In a password-free account the token text takes the place of the password:
      // EnsureManagedAutoUnlock sealed the key under that very text.
      key = OpenAccountKeyLocked(*rec, token->view());
    }
    // A key that opens but has the wrong length is refused as well; there is no error to pass on
    // then, so the cause is empty.
    if (!key || key->size() != crypto::kKeySize) {
      return base::WithCause("信任凭据与工作区不匹配，请恢复备份",
                             key ? base::Error{} : key.error());
    }
    SetKeyLocked(std::move(*key), /*trusted_session=*/true);
    return {};
  }

  if (action == "disable") {
    if (!rec || !UnlockedLocked()) return base::Error::New("请先解锁 Tolv");
    // Nothing to turn off counts as success, and the account file is not rewritten.
    if (!rec->trusted_unlock && !rec->devices.contains("automatic")) return {};
    // The token file stays: it no longer opens anything once the record is
    // gone.
    AccountRecord copy = *rec;
    copy.trusted_unlock.reset();
    copy.devices.erase("automatic");
    if (base::Error err = WriteRecordLocked(copy)) return base::WithCause("本机信任未能关闭", err);
    InstallRecordLocked(std::move(copy));
    return {};
  }

  if (action == "protect") {
    if (!rec || rec->trusted_device.empty() || !UnlockedLocked()) {
      return base::Error::New("请先在受信任的本机进入工作区");
    }
    if (base::Error err = ValidAccountPassword(password)) return err;
    auto key = KeyLocked();
    if (!key) return key.error();
    AccountRecord copy = *rec;
    copy.trusted_device.clear();
    // The account key stays the same and is only sealed anew under the password, so what was
    // encrypted with it can still be read.
    if (base::Error err = SealAccountKeyLocked(copy, password, *key)) {
      return base::WithCause("密码未能保存，仍可使用本机登录", err);
    }
    if (base::Error err = WriteRecordLocked(copy)) {
      return base::WithCause("密码未能保存，仍可使用本机登录", err);
    }
    // The session goes on as it was, and unlike ProtectManagedAccount this leaves the token file
    // in its folder.
    InstallRecordLocked(std::move(copy));
    return {};
  }

  return base::Error::New("未知的信任登录操作");
}

// Unlocks an existing password-free account from its token file, or creates one when there is no
// record. Success does not mean unlocked: an account with a password, or one that requires
// authentication after a manual lock, is left alone without an error, so callers must ask for the
// state separately.
base::Error LocalAccount::EnsureManagedAutoUnlock(const std::string& trust_dir) {
  std::lock_guard lock(mu_);
  std::shared_ptr<const AccountRecord> rec = RecordLocked();

  if (rec) {
    if (rec->trusted_device.empty() || rec->require_authentication || UnlockedLocked()) return {};
    auto token = ReadTokenFile(ProtectorLocked(), trust_dir, rec->trusted_device);
    if (!token) {
      if (token.error().failure == TokenReadFailure::kNotPrivate) {
        return base::WithCause("QuillBox本机信任凭据不可用，请在本机设置密码后重新登录",
                               token.error().cause);
      }
      return base::WithCause("QuillBox本机信任凭据无法读取", token.error().cause);
    }
    // Only an empty token is refused here; one of a wrong length fails when it does not open the
    // key.
    if (token->empty()) return base::Error::New("QuillBox本机信任凭据无法读取");
    auto key = OpenAccountKeyLocked(*rec, token->view());
    if (!key || key->size() != crypto::kKeySize) {
      return base::WithCause("QuillBox本机信任凭据与账户不匹配", key ? base::Error{} : key.error());
    }
    // Start-up gives a full session, whereas "resume" with the same token gives a trusted one.
    SetKeyLocked(std::move(*key), /*trusted_session=*/false);
    return {};
  }

  // First start: a password-free account whose password is a token kept in
  // the trust folder. It has no recovery key until the user sets a password.
  AccountRecord fresh;
  fresh.version = 1;
  fresh.username = kManagedUserName;
  auto device = platform::RandomHex(32);
  if (!device) return base::WithCause("无法保存QuillBox本地账户", device.error());
  fresh.trusted_device = *device;
  crypto::SecureBytes master(crypto::kKeySize);
  if (base::Error err = platform::RandomBytes(master.data(), master.size())) {
    return base::WithCause("无法保存QuillBox本地账户", err);
  }
  auto token = NewTokenText();
  if (!token) return base::WithCause("无法保存QuillBox本机信任凭据", token.error());
  if (base::Error err = SealAccountKeyLocked(fresh, token->view(), master)) {
    return base::WithCause("无法保存QuillBox本地账户", err);
  }
  if (base::Error err =
          WriteTokenFile(ProtectorLocked(), trust_dir, fresh.trusted_device, token->view())) {
    return base::WithCause("无法保存QuillBox本机信任凭据", err);
  }
  if (base::Error err = WriteRecordLocked(fresh)) {
    (void)RemoveTokenFile(trust_dir, fresh.trusted_device);
    return base::WithCause("无法保存QuillBox本地账户", err);
  }
  // Memory changes only after both files are written. A failed first start therefore leaves no
  // account, and the next call starts over with a new id, key and token.
  InstallRecordLocked(std::move(fresh));
  SetKeyLocked(std::move(master), /*trusted_session=*/false);
  return {};
}

// Gives the password-free account a password, as "protect" does, and then removes the token file.
// The password rule needs no account state, so it is checked before the lock is taken.
base::Error LocalAccount::ProtectManagedAccount(std::string_view password,
                                                const std::string& trust_dir) {
  if (base::Error err = ValidAccountPassword(password)) return err;
  std::lock_guard lock(mu_);
  std::shared_ptr<const AccountRecord> rec = RecordLocked();
  if (!rec || rec->trusted_device.empty())
    return base::Error::New("当前QuillBox未启用本机免密登录");
  if (!UnlockedLocked()) return base::Error::New("请先解锁QuillBox");
  auto key = KeyLocked();
  if (!key) return key.error();
  AccountRecord copy = *rec;
  // Kept aside because the copy loses the id on the next line, and the token file is named by it.
  const std::string old_device = copy.trusted_device;
  copy.trusted_device.clear();
  if (base::Error err = SealAccountKeyLocked(copy, password, *key)) {
    return base::WithCause("锁屏密码未能保存，仍可使用免密登录", err);
  }
  if (base::Error err = WriteRecordLocked(copy)) {
    return base::WithCause("锁屏密码未能保存，仍可使用免密登录", err);
  }
  // The token file is removed only after the new record is in place; had a write failed, it would
  // still be needed to log in. A failed removal is ignored, since the password is already set.
  InstallRecordLocked(std::move(copy));
  (void)RemoveTokenFile(trust_dir, old_device);
  return {};
}

}  // namespace tolv::accounts::workbenchaccount
