#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/accounts/workbenchaccount/vault_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::workbenchaccount {
namespace {

using platform::testing::ModeOf;
using platform::testing::WriteFile;
using testing::kPassword;
using testing::OpenVault;
using testing::SealVault;

class VaultStoreTest : public testing::VaultAccountTest {
 protected:
  base::Error Read(VaultData* copy = nullptr) {
    return account_->WithVault(base::Context::Background(), false, [&](VaultData& d) {
      if (copy) {
        copy->entries = d.entries;
        copy->blocked = d.blocked;
        copy->guest_passwords = d.guest_passwords;
      }
      return base::Error();
    });
  }
  base::Error Add(const std::string& origin, const std::string& user, const std::string& pw) {
    return account_->WithVault(base::Context::Background(), true, [&](VaultData& d) {
      return Save(d, VaultEntry{"", origin, user, pw, ""});
    });
  }
};

TEST_F(VaultStoreTest, NoFileIsEmptyAndFirstWriteCreatesIt) {
  VaultData seen;
  seen.blocked = {"stale"};
  ASSERT_FALSE(Read(&seen));
  EXPECT_TRUE(seen.entries.empty());
  EXPECT_TRUE(seen.blocked.empty());
  EXPECT_FALSE(platform::testing::Exists(VaultPath())) << "a read writes nothing";

  ASSERT_FALSE(Add("https://Example.com/login", "alice", "s3cret-password"));
  EXPECT_EQ(ModeOf(VaultPath()), 0600);
  const std::string file = VaultFile();
  auto env = nlohmann::ordered_json::parse(file);
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "nonce", "data"}));
  EXPECT_EQ(env["version"], 1);
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n")) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
  EXPECT_EQ(file.find("s3cret-password"), std::string::npos);
  EXPECT_EQ(file.find("alice"), std::string::npos);
  EXPECT_EQ(file.find("example.com"), std::string::npos);

  // The file opens with HMAC-SHA-256(master key, label) and the label as
  // associated data, and holds the data as written.
  auto plain = nlohmann::ordered_json::parse(OpenVault(master_, file));
  ASSERT_EQ(plain["entries"].size(), 1u);
  EXPECT_EQ(plain["entries"][0]["origin"], "https://example.com");
  EXPECT_EQ(plain["entries"][0]["password"], "s3cret-password");
  EXPECT_EQ(plain["blocked"], nlohmann::ordered_json::array());
  EXPECT_FALSE(plain.contains("guest_passwords"));
}

TEST_F(VaultStoreTest, MasterKeyIsLentUnderTheOperationLock) {
  std::vector<uint8_t> seen;
  bool held = false;
  ASSERT_FALSE(account_->WithMasterKey([&](std::span<const uint8_t> key) {
    seen.assign(key.begin(), key.end());
    std::thread other([&] { held = !account_->TryHoldOperations().owns_lock(); });
    other.join();
    return base::Error();
  }));
  EXPECT_EQ(seen, master_);
  EXPECT_TRUE(held) << "the lock is taken before the key is looked at";
  account_->Lock();
  seen.assign(1, 0);
  ASSERT_FALSE(account_->WithMasterKey([&](std::span<const uint8_t> key) {
    seen.assign(key.begin(), key.end());
    return base::Error();
  }));
  EXPECT_TRUE(seen.empty()) << "no key while locked";
}

TEST_F(VaultStoreTest, EveryWriteHasANewNonce) {
  ASSERT_FALSE(Add("https://a.example", "u", "p"));
  auto write_same = [&] {
    return account_->WithVault(base::Context::Background(), true,
                               [](VaultData&) { return base::Error(); });
  };
  ASSERT_FALSE(write_same());
  auto first = nlohmann::json::parse(VaultFile());
  ASSERT_FALSE(write_same());
  auto second = nlohmann::json::parse(VaultFile());
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["data"], second["data"]);
  EXPECT_EQ(OpenVault(master_, first.dump()), OpenVault(master_, second.dump()));
}

TEST_F(VaultStoreTest, FileSizeLimit) {
  // A valid envelope padded with white space to exactly the limit is read;
  // one byte more is refused before it is parsed.
  std::string file = SealVault(master_, R"({"entries":[],"blocked":["https://padded.example"]})");
  file.resize(static_cast<size_t>(kMaxVaultFileBytes), ' ');
  WriteFile(VaultPath(), file, 0600);
  VaultData seen;
  ASSERT_FALSE(Read(&seen));
  EXPECT_EQ(seen.blocked, std::vector<std::string>{"https://padded.example"});

  file.push_back(' ');
  WriteFile(VaultPath(), file, 0600);
  base::Error err = Read();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "密码保险箱损坏，请从备份恢复；现有文件未修改");
}

TEST_F(VaultStoreTest, RefusedFilesStayAsTheyWere) {
  const std::string good = R"({"entries":[],"blocked":[]})";
  std::vector<uint8_t> other_master = testing::Random(32);
  struct Case {
    std::string name;
    std::string file;
    mode_t mode;
    std::string want;
  };
  const Case cases[] = {
      {"version 2", SealVault(master_, good, 2), 0600,
       "密码保险箱损坏，请从备份恢复；现有文件未修改"},
      {"16-byte nonce", SealVault(master_, good, 1, 16), 0600,
       "密码保险箱损坏，请从备份恢复；现有文件未修改"},
      {"not JSON", "{\"version\": 1, \"nonce\": ", 0600,
       "密码保险箱损坏，请从备份恢复；现有文件未修改"},
      {"data not Base64", R"({"version":1,"nonce":"AAAAAAAAAAAAAAAA","data":"%%%"})", 0600,
       "密码保险箱损坏，请从备份恢复；现有文件未修改"},
      {"another account's vault", SealVault(other_master, good), 0600,
       "密码保险箱无法解密；现有文件未修改"},
      {"plaintext not vault data", SealVault(master_, R"({"entries":"x"})"), 0600,
       "密码保险箱内容无效；现有文件未修改"},
      {"readable by others", SealVault(master_, good), 0644, "密码保险箱文件权限不安全"},
  };
  for (const Case& c : cases) {
    WriteFile(VaultPath(), c.file, c.mode);
    for (bool write : {false, true}) {
      bool called = false;
      base::Error err = account_->WithVault(base::Context::Background(), write, [&](VaultData&) {
        called = true;
        return base::Error();
      });
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.want) << c.name;
      EXPECT_FALSE(called) << c.name;
    }
    EXPECT_EQ(VaultFile(), c.file) << c.name;
    EXPECT_EQ(ModeOf(VaultPath()), c.mode) << c.name;
  }
}

TEST_F(VaultStoreTest, EnvelopeIsReadLeniently) {
  // Read leniently: key names in another case and unknown keys are fine.
  auto env = nlohmann::ordered_json::parse(
      SealVault(master_, R"({"entries":[],"blocked":["https://x.example"],"later":1})"));
  nlohmann::ordered_json odd{{"Version", env["version"]},
                             {"NONCE", env["nonce"]},
                             {"data", env["data"]},
                             {"comment", "kept aside"}};
  WriteFile(VaultPath(), odd.dump(), 0600);
  VaultData seen;
  ASSERT_FALSE(Read(&seen));
  EXPECT_EQ(seen.blocked, std::vector<std::string>{"https://x.example"});
}

TEST_F(VaultStoreTest, PlaintextLimit) {
  // On read: exactly 4 MiB opens, one byte more is refused.
  std::string plain = R"({"entries":[],"blocked":[]})";
  plain.resize(kMaxVaultPlaintext, ' ');
  WriteFile(VaultPath(), SealVault(master_, plain), 0600);
  ASSERT_FALSE(Read());
  plain.push_back(' ');
  const std::string big = SealVault(master_, plain);
  WriteFile(VaultPath(), big, 0600);
  base::Error err = Read();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "密码保险箱内容无效；现有文件未修改");

  // Before a write: data that would encode past 4 MiB is not stored.
  ASSERT_FALSE(platform::RemoveAll(VaultPath()));
  ASSERT_FALSE(Add("https://kept.example", "u", "p"));
  const std::string before = VaultFile();
  err = account_->WithVault(base::Context::Background(), true, [](VaultData& d) {
    for (int i = 0; i < 600; ++i)
      d.entries.push_back({std::to_string(i), "https://x.example", std::to_string(i),
                           std::string(8000, 'p'), "2026-01-01T00:00:00Z"});
    return base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "密码保险箱已满，请删除不再使用的记录");
  EXPECT_EQ(VaultFile(), before);
}

TEST_F(VaultStoreTest, GuestPasswordsSurviveRewrites) {
  WriteFile(
      VaultPath(),
      SealVault(master_, R"({"entries":[],"blocked":[],"guest_passwords":{"b":"2","a":"1"}})"),
      0600);
  ASSERT_FALSE(Add("https://a.example", "u", "p"));
  ASSERT_FALSE(Add("https://b.example", "u", "p"));
  ASSERT_FALSE(account_->WithVault(base::Context::Background(), true, [](VaultData& d) {
    d.entries.clear();
    return base::Error();
  }));
  auto plain = nlohmann::ordered_json::parse(OpenVault(master_, VaultFile()));
  EXPECT_EQ(plain["guest_passwords"], (nlohmann::ordered_json{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(plain["entries"].empty());
}

TEST_F(VaultStoreTest, FailuresWriteNothing) {
  ASSERT_FALSE(Add("https://a.example", "u", "p"));
  const std::string before = VaultFile();

  // A failing writer.
  fail_writes_ = true;
  base::Error err = Add("https://b.example", "u", "p");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "密码保险箱未能保存，请检查磁盘空间与权限");
  fail_writes_ = false;
  EXPECT_EQ(VaultFile(), before);

  // The callback's own error comes back unchanged.
  err = account_->WithVault(base::Context::Background(), true, [](VaultData& d) {
    d.blocked.push_back("https://c.example");
    return base::Error::New("callback says no");
  });
  EXPECT_EQ(err.message(), "callback says no");
  EXPECT_EQ(VaultFile(), before);

  // A context that ends while the operation runs.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  err = account_->WithVault(ctx, true, [&, c = cancel](VaultData& d) {
    d.blocked.push_back("https://c.example");
    c();
    return base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "操作已取消");
  EXPECT_EQ(VaultFile(), before);

  // A context that has already ended, and a locked account.
  bool called = false;
  err = account_->WithVault(ctx, false, [&](VaultData&) {
    called = true;
    return base::Error();
  });
  EXPECT_EQ(err.message(), "请先解锁 Tolv");
  account_->Lock();
  err = account_->WithVault(base::Context::Background(), false, [&](VaultData&) {
    called = true;
    return base::Error();
  });
  EXPECT_EQ(err.message(), "请先解锁 Tolv");
  EXPECT_FALSE(called);
  EXPECT_EQ(VaultFile(), before);
}

TEST_F(VaultStoreTest, SurvivesAPasswordChange) {
  ASSERT_FALSE(Add("https://a.example", "u", "p"));
  ASSERT_FALSE(account_->ChangePassword(kPassword, "another password 2"));
  account_->Lock();
  ASSERT_FALSE(account_->Unlock("another password 2"));
  VaultData seen;
  ASSERT_FALSE(Read(&seen));
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_EQ(seen.entries[0].password, "p");
}

TEST_F(VaultStoreTest, VerifyPasswordSharesTheBackOff) {
  // A wrong password starts the account's back-off: the right one is
  // refused until a second has passed, for unlocking and revealing alike.
  EXPECT_EQ(account_->VerifyVaultPassword("wrong").message(), "密码不正确");
  EXPECT_EQ(account_->VerifyVaultPassword(kPassword).message(), "请稍后再试");
  EXPECT_EQ(account_->Unlock(kPassword).message(), "请稍后再试");
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(account_->VerifyVaultPassword(kPassword).message(), "请稍后再试");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(account_->VerifyVaultPassword(kPassword));

  // And the other way round: a wrong unlock holds back the next reveal.
  EXPECT_EQ(account_->Unlock("wrong").message(), "密码不正确");
  EXPECT_EQ(account_->VerifyVaultPassword(kPassword).message(), "请稍后再试");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(account_->VerifyVaultPassword(kPassword));
  EXPECT_FALSE(account_->VerifyVaultPassword(kPassword)) << "a success leaves no back-off";

  account_->Lock();
  EXPECT_EQ(account_->VerifyVaultPassword(kPassword).message(), "请先解锁 Tolv");
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
