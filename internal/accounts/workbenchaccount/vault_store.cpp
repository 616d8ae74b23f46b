// The vault file and the one way in: LocalAccount::WithVault reads,
// opens, hands the data to its caller and, when asked, seals and stores it
// again, all under the account's operation lock.
#include <string>

#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"

namespace tolv::accounts::workbenchaccount {

namespace {

constexpr std::string_view kVaultFile = "password-vault.json";

base::Error Damaged() { return base::Error::New("密码保险箱损坏，请从备份恢复；现有文件未修改"); }

// The private-record rules a vault file can break (as opposed to a file that
// cannot be read at all).
bool NotPrivate(const base::Error& err) {
  for (const base::Error* rule :
       {&platform::ErrNotRegular(), &platform::ErrNotOwned(), &platform::ErrNoAccessRestriction(),
        &platform::ErrUnsupportedRule(), &platform::ErrAccessibleToOthers()}) {
    if (base::Is(err, *rule)) return true;
  }
  return false;
}

base::Error ReadFailure(const base::Error& err) {
  if (NotPrivate(err)) return base::WithCause("密码保险箱文件权限不安全", err);
  return base::WithCause("无法读取密码保险箱", err);
}

// Reads and opens the vault at path into data; a missing file leaves data
// empty.
base::Error ReadVault(const std::string& path, const crypto::SecureBytes& key, VaultData& data) {
  if (base::Error err = platform::CheckPrivateFile(path)) {
    if (base::Is(err, base::ErrNotExist())) return {};
    return ReadFailure(err);
  }
  // One byte past the limit tells a file that is too large without reading
  // (or parsing) the rest of it.
  auto bytes = records::ReadPrivateBytes(path, kMaxVaultFileBytes + 1);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return {};
    return ReadFailure(bytes.error());
  }
  if (static_cast<int64_t>(bytes->size()) > kMaxVaultFileBytes) return Damaged();
  VaultEnvelope envelope;
  if (base::Error err = json::DecodeLenient(*bytes, envelope))
    return base::WithCause("密码保险箱损坏，请从备份恢复；现有文件未修改", err);
  if (envelope.version != 1 || envelope.nonce.size() != crypto::kNonceSize) return Damaged();

  auto plaintext = crypto::Open(key.span(), envelope.nonce, envelope.data,
                                crypto::AsBytes(crypto::labels::kVault));
  if (!plaintext) return base::Error::New("密码保险箱无法解密；现有文件未修改");
  if (plaintext->size() > kMaxVaultPlaintext || json::DecodeLenient(plaintext->view(), data))
    return base::Error::New("密码保险箱内容无效；现有文件未修改");
  return {};
}

}  // namespace

base::Error LocalAccount::WithVault(const base::Context& ctx, bool write,
                                    const std::function<base::Error(VaultData&)>& fn) {
  std::lock_guard lock(mu_);
  crypto::SecureBytes vault_key;
  {
    auto master = KeyLocked();
    if (!master || master->size() != crypto::kKeySize || ctx.done())
      return base::Error::New("请先解锁 Tolv");
    vault_key = crypto::HmacSha256(master->span(), crypto::AsBytes(crypto::labels::kVault));
  }  // the master key's copy is wiped here

  const std::string path = profile_ + "/" + std::string(kVaultFile);
  VaultData data;  // wipes every password it holds when it goes
  if (base::Error err = ReadVault(path, vault_key, data)) return err;
  if (base::Error err = fn(data)) return err;
  if (!write) return {};
  if (ctx.done()) return base::Error::New("操作已取消");

  crypto::SecureBytes encoded;
  {
    auto text = json::Encode(data);
    if (!text) return base::WithCause("密码保险箱未能保存，请检查磁盘空间与权限", text.error());
    encoded = crypto::SecureBytes::FromString(*text);
    crypto::Wipe(*text);
  }
  if (encoded.size() > kMaxVaultPlaintext)
    return base::Error::New("密码保险箱已满，请删除不再使用的记录");

  VaultEnvelope envelope;
  envelope.version = 1;
  envelope.nonce.resize(crypto::kNonceSize);
  if (base::Error err = platform::RandomBytes(envelope.nonce.data(), envelope.nonce.size()))
    return base::WithCause("密码保险箱未能保存，请检查磁盘空间与权限", err);
  auto sealed = crypto::Seal(vault_key.span(), envelope.nonce, encoded.span(),
                             crypto::AsBytes(crypto::labels::kVault));
  if (!sealed) return base::WithCause("密码保险箱未能保存，请检查磁盘空间与权限", sealed.error());
  envelope.data = std::move(*sealed);
  auto file = json::EncodeIndented(envelope);
  if (!file) return base::WithCause("密码保险箱未能保存，请检查磁盘空间与权限", file.error());
  file->push_back('\n');
  // The account's private-file writer (a fresh file renamed over the old
  // one), so a failed write leaves the old vault in force.
  if (base::Error err = options_.write(path, *file))
    return base::WithCause("密码保险箱未能保存，请检查磁盘空间与权限", err);
  return {};
}

base::Error LocalAccount::WithMasterKey(const std::function<base::Error(std::span<const uint8_t>)>& fn) {
  std::lock_guard lock(mu_);
  auto master = KeyLocked();
  if (!master || master->size() != crypto::kKeySize) return fn({});
  return fn(master->span());
}

base::Error LocalAccount::VerifyVaultPassword(std::string_view password) {
  std::lock_guard lock(mu_);
  auto record = RecordLocked();
  if (record && !record->trusted_device.empty())
    return base::Error::New("查看或复制密码前，请在本机的「设置 → 账户」设置密码");
  if (!UnlockedLocked()) return base::Error::New("请先解锁 Tolv");
  // The check shares the account's back-off with unlocking; the opened key
  // is wiped when the result goes.
  auto opened = CheckPasswordLocked(password);
  if (!opened) return opened.error();
  return {};
}

}  // namespace tolv::accounts::workbenchaccount
