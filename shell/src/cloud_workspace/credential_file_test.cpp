#include "shell/src/cloud_workspace/credential_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/src/cloud_workspace/records_json.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/store_test_util.h"

namespace tolv::shell {
namespace {

using platform::testing::ReadFile;
using testing::SampleBundle;

// The integrity form of SampleBundle() and its MAC under the fixed labels.
// These pin the format: a change here means files written before no longer
// read.
constexpr std::string_view kSampleCanonical =
    R"({"account":{"accessToken":"lm-token</script>&","email":"user@例子.test","userId":"u-1",)"
    R"("baseUrl":"https://cp.example/api","sessionGeneration":2},"cloud_workspace":{)"
    R"("controlPlaneUrl":"https://cp.example","accessToken":"at\"1\\",)"
    R"("refreshToken":"rt\n\t\u0001\u001f","expiresAt":1767225600,"recoveryKey":"RK-1234-5678",)"
    R"("workspaceId":"ws-1","workspaceSlug":"tokyo","region":"jp","regionLabel":"静态家宽东京",)"
    R"("skuName":"Pro","specLabel":"4C8G","sshHost":"ssh.example","sshPort":2222,)"
    R"("sshTolvPort":17777,"sshUser":"tolvuser","sshCaPublicKey":"ssh-ed25519 AAAA ca",)"
    R"("sshHostCaPublicKey":"ssh-ed25519 BBBB host","sshHostKeyAlgorithm":"ssh-ed25519",)"
    R"("sshHostKeyFingerprint":"SHA256:abc/def+","sshPrivateKeyPem":)"
    R"("-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n-----END OPENSSH PRIVATE KEY-----\n",)"
    R"("sshPublicKey":"ssh-ed25519 CCCC quillbox-cloud-workspace",)"
    R"("sshCertificate":"ssh-ed25519-cert-v01@openssh.com DDDD","sshCertValidBefore":-1,)"
    R"("webUrl":"https://ws.example/","boundLmUserId":"lm-9","boundLmEmail":"b@example.com",)"
    R"("boundLmUsername":"b","sessionGeneration":7},"next_account_generation":2,)"
    R"("next_cloud_generation":7})";
constexpr std::string_view kSampleMac =
    "b5f8443875813680d205c0c267cffb3f5f6284320e585068efde7edd1c51348a";

TEST(CredentialFormat, TestVector) {
  auto canonical = canonical_bundle_bytes(SampleBundle());
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(*canonical, kSampleCanonical);
  auto mac = bundle_mac(SampleBundle());
  ASSERT_TRUE(mac) << mac.error();
  EXPECT_EQ(*mac, kSampleMac);

  // The file form is the same document with camelCase top-level names and
  // the integrity code last.
  SecretBundle b = SampleBundle();
  b.integrity_mac = *mac;
  std::string file = *BundleFileJson(b);
  EXPECT_TRUE(file.find(R"("cloudWorkspace":{"controlPlaneUrl")") != std::string::npos);
  EXPECT_TRUE(file.ends_with(R"(,"nextAccountGeneration":2,"nextCloudGeneration":7,)"
                             R"("integrityMac":")" +
                             std::string(kSampleMac) + "\"}"));
}

TEST(CredentialFormat, CanonicalBytesRefuseInvalidText) {
  SecretBundle b;
  b.account = AccountSession{.email = "bad \xff"};
  EXPECT_EQ(canonical_bundle_bytes(b).error(), "无法计算凭据完整性校验码。");
}

class CredentialFileTest : public testing::StoreTest {};

TEST_F(CredentialFileTest, MissingFileIsTheEmptyBundle) {
  auto b = read_secret_bundle(SecretsPath(), *protector_);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, SecretBundle{});
}

TEST_F(CredentialFileTest, WriteThenReadGivesTheBundleSealedAndPrivate) {
  SecretBundle b = SampleBundle();
  ASSERT_TRUE(write_secret_bundle(SecretsPath(), b, *protector_));
  EXPECT_EQ(b.integrity_mac, kSampleMac);
  std::string bytes = ReadFile(SecretsPath());
  EXPECT_TRUE(bytes.starts_with("QBX1"));
  // Nothing of the plaintext shows through the seal.
  for (const char* secret : {"lm-token", "RK-1234-5678", "OPENSSH", "ws-1", "integrityMac"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(platform::testing::ModeOf(SecretsPath()), 0600);
  EXPECT_EQ(platform::testing::ModeOf(root_), 0700);
  auto back = read_secret_bundle(SecretsPath(), *protector_);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);
}

TEST_F(CredentialFileTest, AcceptedPlaintexts) {
  SecretBundle sample = SampleBundle();
  sample.integrity_mac = std::string(kSampleMac);
  std::string file_json = *BundleFileJson(sample);
  std::string upper(kSampleMac);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string reordered = file_json;
  // Counters first, account last: the code covers a re-rendering, so order
  // does not matter.
  {
    auto doc = shell_json::Parse(file_json);
    ASSERT_TRUE(doc);
    shell_json::Json r = shell_json::Json::object();
    for (const char* k : {"integrityMac", "nextCloudGeneration", "nextAccountGeneration",
                          "cloudWorkspace", "account"}) {
      r[k] = (*doc)[k];
    }
    reordered = "\n " + *shell_json::Dump(r, 2) + " \n";
  }
  struct Case {
    std::string name;
    std::string plaintext;
    std::string want_mac;  // as read
  };
  const std::string no_mac = R"({"account":null,"nextCloudGeneration":5})";
  const Case cases[] = {
      {"as written", file_json, std::string(kSampleMac)},
      {"upper-case code", file_json.substr(0, file_json.rfind(kSampleMac)) + upper + "\"}", upper},
      {"reordered and indented", reordered, std::string(kSampleMac)},
      {"no code", no_mac, ""},
      {"blank code", R"({"integrityMac":" \t "})", " \t "},
  };
  for (const auto& c : cases) {
    PutFile(SealPlaintext(c.plaintext));
    auto b = read_secret_bundle(SecretsPath(), *protector_);
    ASSERT_TRUE(b) << c.name << ": " << b.error();
    EXPECT_EQ(b->integrity_mac, c.want_mac) << c.name;
  }

  // A file without a code gains one at the next write.
  PutFile(SealPlaintext(no_mac));
  auto store = NewStore();
  auto stored = StoreAccountSession(*store, AccountSession{.email = "e"});
  ASSERT_TRUE(stored) << stored.error();
  auto b = read_secret_bundle(SecretsPath(), *protector_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->integrity_mac.size(), 64u);
  EXPECT_EQ(b->next_cloud_generation, 5u);
}

// Every damaged file gives its text, stays byte for byte, and no change is
// written over it.
TEST_F(CredentialFileTest, DamagedFilesAreReportedAndNeverOverwritten) {
  SecretBundle sample = SampleBundle();
  SecretBundle sealed = sample;
  auto good = seal_secret_bundle(sealed, *protector_);
  ASSERT_TRUE(good);
  std::string file_json = *BundleFileJson(sealed);

  std::string flipped = *good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string tampered = file_json;
  tampered.replace(tampered.find("RK-1234-5678"), 12, "RK-1234-5679");
  std::string short_mac = file_json;
  short_mac.erase(short_mac.rfind('"') - 1, 1);
  std::string bad_hex = file_json;
  bad_hex[bad_hex.rfind('"') - 1] = 'g';

  // A complete, validly sealed file of the given total size.
  const size_t overhead = SealPlaintext("").size();
  const auto padded = [&](size_t total) {
    std::string pad(total - overhead - std::string(R"({"pad":""})").size(), 'p');
    return SealPlaintext(R"({"pad":")" + pad + "\"}");
  };
  const std::string other_user =
      std::string(kCredentialMagic) +
      *testing::ProtectorWithKeyFile(Path("other/user-key.json"))->Protect(kSealLabel, "{}");

  const std::string format = "凭据文件格式无法识别。";
  const std::string dpapi = "Windows DPAPI 解密凭据失败；文件可能来自其他 Windows 用户。";
  const std::string parse = "凭据文件无法解析。";
  const std::string integrity = "凭据完整性校验失败，请重新登录。";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", format},
      {"short", "QBX", format},
      {"wrong magic", "qBX1" + good->substr(4), format},
      {"magic only", "QBX1", dpapi},
      {"flipped sealed byte", flipped, dpapi},
      {"another user's key", other_user, dpapi},
      {"sealed for another purpose",
       std::string(kCredentialMagic) + *protector_->Protect("other purpose", "{}"), dpapi},
      {"duplicate member", SealPlaintext(R"({"account":null,"account":null})"), parse},
      {"fraction in a counter", SealPlaintext(R"({"nextCloudGeneration":1.0})"), parse},
      {"not an object", SealPlaintext("[]"), parse},
      {"trailing bytes", SealPlaintext("{} x"), parse},
      {"changed token", SealPlaintext(tampered), integrity},
      {"short code", SealPlaintext(short_mac), integrity},
      {"non-hex code", SealPlaintext(bad_hex), integrity},
      {"over the limit", padded(kCredentialFileLimit + 1), SecretsPath() + " 超过允许的大小限制。"},
  };
  auto store = NewStore();
  for (const auto& c : cases) {
    PutFile(c.bytes);
    EXPECT_EQ(read_secret_bundle(SecretsPath(), *protector_).error(), c.text) << c.name;
    EXPECT_EQ(store->Read().error(), c.text) << c.name;
    EXPECT_EQ(StoreAccountSession(*store, AccountSession{.email = "x"}).error(), c.text) << c.name;
    EXPECT_EQ(StoreCloudSession(*store, *sample.cloud_workspace).error(), c.text) << c.name;
    EXPECT_EQ(RemoveCloudSession(*store, {}).error(), c.text) << c.name;
    EXPECT_TRUE(ReadFile(SecretsPath()) == c.bytes) << c.name;
  }

  // Exactly at the limit reads.
  PutFile(padded(kCredentialFileLimit));
  ASSERT_EQ(ReadFile(SecretsPath()).size(), kCredentialFileLimit);
  EXPECT_TRUE(read_secret_bundle(SecretsPath(), *protector_));
}

TEST_F(CredentialFileTest, LinksAndNonFilesAreRefusedAndLeftAlone) {
  SecretBundle b = SampleBundle();
  auto sealed = seal_secret_bundle(b, *protector_);
  ASSERT_TRUE(sealed);
  platform::testing::WriteFile(Path("elsewhere"), *sealed, 0600);
  ::mkdir(root_.c_str(), 0700);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), SecretsPath().c_str()), 0);

  auto store = NewStore();
  const std::string link_text = SecretsPath() + " 是符号链接，为避免误写，已停止操作。";
  EXPECT_EQ(store->Read().error(), link_text);
  EXPECT_EQ(StoreAccountSession(*store, AccountSession{.email = "x"}).error(), link_text);
  char target[256] = {};
  ASSERT_GT(::readlink(SecretsPath().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), Path("elsewhere"));
  EXPECT_TRUE(ReadFile(Path("elsewhere")) == *sealed);

  ASSERT_EQ(::unlink(SecretsPath().c_str()), 0);
  ASSERT_EQ(::mkdir(SecretsPath().c_str(), 0700), 0);
  EXPECT_EQ(store->Read().error(), "无法读取 " + SecretsPath() + "。");
}

}  // namespace
}  // namespace tolv::shell
