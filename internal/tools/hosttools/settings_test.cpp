#include "internal/tools/hosttools/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/records/private.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;

using testing::KeyedAccount;

constexpr std::string_view kGuestSettings = testing::kNotesManifest;

using Values = std::map<std::string, std::optional<std::string>>;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    const std::string dir = temp_.path() + "/plugins/notes";
    fs::create_directories(dir);
    std::ofstream(dir + "/plugin.json") << kGuestSettings;
    fs::create_directories(temp_.path() + "/plugins/plain");
    std::ofstream(temp_.path() + "/plugins/plain/plugin.json")
        << R"({"name":"plain","version":"1","description":"d","permissions":[],"command":["x"]})";
    manifest_ = *plugins::LoadManifest(dir);
  }

  std::string File(std::string_view name) { return temp_.path() + "/" + std::string(name); }
  std::string Bytes(std::string_view name) {
    std::ifstream in(File(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  platform::testing::TempDir temp_{"tolv-plugin-settings"};
  std::shared_ptr<KeyedAccount> account_ = std::make_shared<KeyedAccount>(7);
  PluginSettings settings_{temp_.path(), account_};
  plugins::Manifest manifest_;
};

TEST_F(SettingsTest, SavingRefusesBadEntriesAndWritesNothing) {
  struct SaveCase {
    std::string plugin;
    Values values;
    bool confirm;
    std::string error;
  };
  const SaveCase cases[] = {
      {"notes", {{"token", "s3cr3t"}, {"label", "x"}}, false, "把密钥交给环境内的插件前，请先确认风险"},
      {"notes", {{"mode", "c"}}, true, "「Mode」不是可选的值"},
      {"notes", {{"on", "yes"}}, true, "「On」只能是开或关"},
      {"notes", {{"label", std::string(8193, 'x')}}, true, "「Label」过长或含有换行"},
      {"notes", {{"label", "a\nb"}}, true, "「Label」过长或含有换行"},
      {"notes", {{"zzz", "1"}}, true, "没有设置项 zzz"},
      {"notes", {{"zzz", "1"}, {"mode", "c"}}, true, "「Mode」不是可选的值"},
      {"notes", {{"b", "1"}, {"a", "1"}}, true, "没有设置项 a"},
      {"plain", {{"x", "1"}}, true, "这个插件没有可填写的设置"},
      {"nope", {}, true, "没有找到这个插件"},
      {".hidden", {}, true, "插件名称无效"},
      {"a/b", {}, true, "插件名称无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_.Save(c.plugin, c.values, c.confirm).message(), c.error);
    EXPECT_FALSE(fs::exists(File(kPluginSettingsFile))) << c.error;
    EXPECT_FALSE(fs::exists(File(kPluginSecretsFile))) << c.error;
  }
  EXPECT_EQ(account_->calls(), 0);
}

TEST_F(SettingsTest, SecretsAreSealedAndNeverShown) {
  ASSERT_FALSE(settings_.Save("notes", {{"token", "s3cr3t"}, {"mode", "b"}, {"label", "L"}}, true));
  EXPECT_FALSE(platform::CheckPrivateFile(File(kPluginSettingsFile)));
  EXPECT_FALSE(platform::CheckPrivateFile(File(kPluginSecretsFile)));
  const std::string settings_text = Bytes(kPluginSettingsFile);
  EXPECT_NE(settings_text.find(R"("secrets": [)"), std::string::npos) << settings_text;
  EXPECT_NE(settings_text.find(R"("guest_secrets": true)"), std::string::npos) << settings_text;
  EXPECT_EQ(settings_text.find("s3cr3t"), std::string::npos);
  const std::string sealed = Bytes(kPluginSecretsFile);
  EXPECT_EQ(sealed.find("s3cr3t"), std::string::npos);
  accounts::workbenchaccount::VaultEnvelope envelope;
  ASSERT_FALSE(json::DecodeStrict(sealed, envelope));
  EXPECT_EQ(envelope.version, 1);
  EXPECT_EQ(envelope.nonce.size(), 12u);
  // A fresh nonce for every write.
  ASSERT_FALSE(settings_.Save("notes", {{"token", "s3cr3t"}}, true));
  accounts::workbenchaccount::VaultEnvelope again;
  ASSERT_FALSE(json::DecodeStrict(Bytes(kPluginSecretsFile), again));
  EXPECT_NE(again.nonce, envelope.nonce);

  std::lock_guard lock(settings_.Mutex());
  const PluginSettingsRecord record = settings_.Read().at("notes");
  auto view = PluginSettingsView(record, manifest_);
  ASSERT_EQ(view.size(), 4u);
  EXPECT_TRUE(view[0].set);
  EXPECT_EQ(view[0].value, "");
  auto text = json::Encode(view[0]);
  EXPECT_EQ(*text, R"({"id":"token","title":"Token","type":"secret","required":true,"set":true})");
  EXPECT_EQ(view[1].value, "b");
  EXPECT_EQ(view[2].value, "") << "the default is not filled in";
  // Without the guest confirmation the secret is not given, nor shown set.
  PluginSettingsRecord unconfirmed = record;
  unconfirmed.guest_secrets = false;
  EXPECT_FALSE(PluginSettingsView(unconfirmed, manifest_)[0].set);
  EXPECT_EQ(PluginMissingSettings(unconfirmed, manifest_), (std::vector<std::string>{"Token"}));
}

TEST_F(SettingsTest, EnvironmentOfAStart) {
  ASSERT_FALSE(settings_.Save("notes", {{"token", "s3cr3t"}, {"mode", "b"}}, true));
  auto env = settings_.Env(manifest_);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, (std::vector<std::string>{"NOTES_TOKEN=s3cr3t", "NOTES_MODE=b", "NOTES_ON=false"}));
  EXPECT_TRUE(settings_.UsesSecrets(manifest_));

  // An empty text keeps the secret; null removes it, and then the start
  // misses the required setting.
  ASSERT_FALSE(settings_.Save("notes", {{"token", ""}, {"on", "true"}}, true));
  EXPECT_EQ(settings_.Env(manifest_)->at(0), "NOTES_TOKEN=s3cr3t");
  ASSERT_FALSE(settings_.Save("notes", {{"token", std::nullopt}}, true));
  auto missing = settings_.Env(manifest_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "plugin notes needs these settings: Token");
  EXPECT_NE(base::As<MissingSettingsError>(missing.error()), nullptr);
  EXPECT_FALSE(settings_.UsesSecrets(manifest_));
  {
    std::lock_guard lock(settings_.Mutex());
    EXPECT_FALSE(settings_.Read().at("notes").guest_secrets) << "no secrets left, no confirmation kept";
  }

  // While locked, a plugin given a secret does not start; saving a secret
  // asks for the unlock.
  ASSERT_FALSE(settings_.Save("notes", {{"token", "s3cr3t"}}, true));
  account_->Lock(true);
  auto locked = settings_.Env(manifest_);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrPluginsLocked()));
  EXPECT_EQ(locked.error().message(), "Tolv 已锁定，解锁后插件会重新启动");
  EXPECT_EQ(settings_.Save("notes", {{"token", "other"}}, true).message(), "请先解锁 Tolv");
  // Ordinary values still save while locked.
  EXPECT_FALSE(settings_.Save("notes", {{"label", "L2"}}, true));

  // Forgetting while locked drops the record, the sealed value stays.
  const std::string sealed = Bytes(kPluginSecretsFile);
  settings_.Forget("notes");
  {
    std::lock_guard lock(settings_.Mutex());
    EXPECT_EQ(settings_.Read().count("notes"), 0u);
  }
  EXPECT_EQ(Bytes(kPluginSecretsFile), sealed);
  account_->Lock(false);
  settings_.Forget("notes");
  EXPECT_NE(Bytes(kPluginSecretsFile), sealed) << "rewritten without the plugin's entry";
  ASSERT_FALSE(settings_.WithPluginSecrets(false, [](PluginSecrets& s) {
    EXPECT_TRUE(s.plugins().empty());
    return base::Error();
  }));
}

TEST_F(SettingsTest, ValuesFallBackToDefaults) {
  plugins::Setting choice{"mode", "Mode", "", "choice", "M", false, "a", {"a", "b"}};
  plugins::Setting flag{"on", "On", "", "boolean", "O", true, "", {}};
  plugins::Setting text{"label", "Label", "", "string", "L", false, "dflt", {}};
  PluginSettingsRecord r;
  r.values = {{"mode", "gone"}, {"label", ""}};
  EXPECT_EQ(PluginSettingValue(r, choice), "a") << "a value no longer offered";
  EXPECT_EQ(PluginSettingValue(r, flag), "false");
  EXPECT_EQ(PluginSettingValue(r, text), "dflt");
  plugins::Manifest m;
  m.contributes = plugins::Contributes{};
  m.contributes->settings = {flag};
  EXPECT_TRUE(PluginMissingSettings(r, m).empty()) << "a required switch is never missing";
}

TEST_F(SettingsTest, UnusableSecretsFilesAreLeftAsTheyAre) {
  ASSERT_FALSE(settings_.Save("notes", {{"token", "s3cr3t"}}, true));
  const std::string sealed = Bytes(kPluginSecretsFile);
  auto other = std::make_shared<KeyedAccount>(9);
  PluginSettings foreign(temp_.path(), other);
  EXPECT_EQ(foreign.Save("notes", {{"token", "x"}}, true).message(), "插件密钥无法解密；现有文件未修改");
  EXPECT_EQ(Bytes(kPluginSecretsFile), sealed);

  struct FileCase {
    std::string bytes;
    std::string error;
  };
  const FileCase cases[] = {
      {std::string(static_cast<size_t>(kMaxSecretsFile) + 1, ' '), "插件密钥文件损坏；现有文件未修改"},
      {"not json", "插件密钥文件损坏；现有文件未修改"},
      {R"({"version":2,"nonce":"AAAAAAAAAAAAAAAA","data":""})", "插件密钥文件损坏；现有文件未修改"},
      {R"({"version":1,"nonce":"AAAA","data":""})", "插件密钥文件损坏；现有文件未修改"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(platform::WritePrivateFile(File(kPluginSecretsFile), c.bytes));
    EXPECT_EQ(settings_.Save("notes", {{"token", "x"}}, true).message(), c.error);
    EXPECT_EQ(Bytes(kPluginSecretsFile), c.bytes);
  }
  // A plaintext that is not a map of maps of texts.
  {
    std::vector<uint8_t> master(32, 7);
    crypto::SecureBytes key = crypto::HmacSha256(master, crypto::AsBytes(crypto::labels::kPluginSecrets));
    accounts::workbenchaccount::VaultEnvelope e;
    e.version = 1;
    e.nonce.assign(12, 1);
    const std::string plain = R"({"notes":"flat"})";
    e.data = *crypto::Seal(key.span(), e.nonce, crypto::AsBytes(plain), crypto::AsBytes(crypto::labels::kPluginSecrets));
    ASSERT_FALSE(records::WritePrivate(File(kPluginSecretsFile), e));
    EXPECT_EQ(settings_.Save("notes", {{"token", "x"}}, true).message(), "插件密钥内容无效；现有文件未修改");
  }
  // A file others may read.
  ASSERT_EQ(::chmod(File(kPluginSecretsFile).c_str(), 0644), 0);
  EXPECT_EQ(settings_.Save("notes", {{"token", "x"}}, true).message(), "插件密钥文件权限不安全");
}

}  // namespace
}  // namespace tolv::tools::hosttools
