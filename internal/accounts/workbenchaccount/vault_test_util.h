// Helpers of the vault tests: an account whose master key the test knows
// (its account.json is written here, sealed under a cheap key derivation),
// and the vault file sealed or opened with that key independently of the
// store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include "internal/foundation/json/nlohmann.h"
#include <string>

#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::workbenchaccount::testing {

inline constexpr std::string_view kPassword = "correct horse 1";

// A derivation cheap enough for tests: SHA-256 of salt and password.
inline base::Result<crypto::SecureBytes> CheapDerive(std::string_view password,
                                                     std::span<const uint8_t> salt) {
  std::string in(reinterpret_cast<const char*>(salt.data()), salt.size());
  in += password;
  auto digest = crypto::Sha256(crypto::AsBytes(in));
  crypto::Wipe(in);
  return crypto::SecureBytes(std::span<const uint8_t>(digest));
}

// A steady clock the test moves by hand.
struct ManualClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
};

inline std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  EXPECT_FALSE(platform::RandomBytes(b.data(), n));
  return b;
}

inline std::string B64(const std::vector<uint8_t>& b) {
  return json::Base64Encode(b.data(), b.size());
}

// Writes <dir>/account.json for a password account holding master.
inline void WriteAccountFile(const std::string& dir, const std::vector<uint8_t>& master,
                             std::string_view password = kPassword) {
  auto salt = Random(16);
  auto nonce = Random(12);
  auto wrap = CheapDerive(password, salt);
  ASSERT_TRUE(wrap);
  auto sealed =
      crypto::Seal(wrap->span(), nonce, master, crypto::AsBytes(crypto::labels::kAccountSeal));
  ASSERT_TRUE(sealed);
  nlohmann::ordered_json rec{{"version", 1},
                             {"username", "tester"},
                             {"salt", B64(salt)},
                             {"nonce", B64(nonce)},
                             {"sealed_key", B64(*sealed)}};
  ASSERT_FALSE(platform::WritePrivateFile(dir + "/account.json", rec.dump(2) + "\n"));
}

// The vault key of a master key, derived here by the documented rule.
inline crypto::SecureBytes VaultKeyOf(const std::vector<uint8_t>& master) {
  return crypto::HmacSha256(master, crypto::AsBytes(crypto::labels::kVault));
}

// The envelope text for a plaintext sealed under the vault key of master.
inline std::string SealVault(const std::vector<uint8_t>& master, std::string_view plaintext,
                             int version = 1, size_t nonce_size = 12) {
  auto key = VaultKeyOf(master);
  auto nonce = Random(nonce_size);
  auto seal_nonce = nonce;
  seal_nonce.resize(12);
  auto sealed = crypto::Seal(key.span(), seal_nonce, crypto::AsBytes(plaintext),
                             crypto::AsBytes(crypto::labels::kVault));
  EXPECT_TRUE(sealed);
  nlohmann::ordered_json env{{"version", version}, {"nonce", B64(nonce)}, {"data", B64(*sealed)}};
  return env.dump(2) + "\n";
}

// Opens the vault file text with master's vault key: the plaintext, or ""
// when it does not open.
inline std::string OpenVault(const std::vector<uint8_t>& master, const std::string& file) {
  auto env = nlohmann::json::parse(file, nullptr, false);
  if (!env.is_object()) return "";
  auto nonce = json::Base64Decode(env.value("nonce", ""));
  auto data = json::Base64Decode(env.value("data", ""));
  if (!nonce || !data) return "";
  auto key = VaultKeyOf(master);
  auto plain = crypto::Open(key.span(), *nonce, *data, crypto::AsBytes(crypto::labels::kVault));
  return plain ? std::string(plain->view()) : "";
}

// A configuration directory with an unlocked account of a known master key,
// a switchable failing writer and a manual back-off clock.
class VaultAccountTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    master_ = Random(32);
    WriteAccountFile(dir_, master_);
    account_ = Load(dir_);
    ASSERT_TRUE(account_);
    ASSERT_FALSE(account_->Unlock(kPassword));
  }

  std::shared_ptr<LocalAccount> Load(const std::string& dir) {
    AccountOptions o;
    o.derive = CheapDerive;
    o.now = [this] { return clock_.Now(); };
    o.write = [this](const std::string& path, const std::string& text) -> base::Error {
      if (fail_writes_) return base::Error::New("disk full (test)");
      return platform::WritePrivateFile(path, text);
    };
    auto a = LocalAccount::Load(dir, std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : nullptr;
  }

  std::string VaultPath() const { return dir_ + "/password-vault.json"; }
  std::string VaultFile() const { return platform::testing::ReadFile(VaultPath()); }

  std::vector<uint8_t> master_;
  std::shared_ptr<LocalAccount> account_;
  ManualClock clock_;
  std::atomic<bool> fail_writes_{false};
};

}  // namespace tolv::accounts::workbenchaccount::testing
