/*
 * Checks the token files on a real temporary folder with a data protector whose key file is the
 * test's own. Files come either from WriteTokenFile or, for odd contents, straight from Put, and
 * are then read with ReadTokenFile. The cases pin the sealed form and its modes, the exact size
 * limits of both forms, the refusal of files that are not private, and the choice of the trusted
 * local folder from the environment.
 */
#include "internal/accounts/workbenchaccount/token_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::workbenchaccount {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::TempDirTest;

// It has the shape of a real token text, 64 lower-case hex digits; quoted and with a newline it
// takes 67 bytes, well inside the plain limit of 128.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TokenFilesTest : public TempDirTest {
 protected:
  // The base SetUp has to run first, since the key file and the token folder are both placed under
  // dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    protector_ = std::make_unique<platform::DataProtector>(
        platform::DataProtector::Options{nullptr, dir_ + "/keys/user-key.json"});
    tokens_ = dir_ + "/tokens";
  }

  // Writes the file's bytes as a private record, bypassing the writer.
  void Put(const std::string& id, const std::string& bytes) {
    // WritePrivateFile gives the file the mode the reader insists on, so a case fails for its
    // content and not for its privacy. A base::Error tests true on failure, hence ASSERT_FALSE for
    // success.
    ASSERT_FALSE(platform::WritePrivateFile(tokens_ + "/" + id + ".json", bytes));
  }
  // The purpose is a parameter so that a blob can be well formed and still belong to something
  // other than a token file.
  std::string Sealed(std::string_view purpose, std::string_view text) {
    auto blob = protector_->Protect(purpose, text);
    EXPECT_TRUE(blob);
    return json::Base64Encode(reinterpret_cast<const uint8_t*>(blob->data()), blob->size());
  }

  std::unique_ptr<platform::DataProtector> protector_;
  std::string tokens_;
};

TEST_F(TokenFilesTest, WritesTheSealedFormPrivately) {
  ASSERT_FALSE(WriteTokenFile(*protector_, tokens_, "abc", kToken));
  const std::string path = tokens_ + "/abc.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tokens_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One JSON string and a newline; the string is Base64 of a sealed blob
  // that opens only for the token-file purpose, and the token is nowhere.
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string inner;
  ASSERT_FALSE(json::DecodeStrict(text, inner)) << text;
  auto blob = json::Base64Decode(inner);
  ASSERT_TRUE(blob);
  const std::string bytes(blob->begin(), blob->end());
  EXPECT_EQ(bytes.substr(0, 4), "TDP1");
  // The same protector and the same bytes, but another purpose: the purpose is bound into the
  // seal, so opening must fail.
  EXPECT_FALSE(protector_->Unprotect("another purpose", bytes));
  auto opened = protector_->Unprotect(crypto::labels::kTokenFilePurpose, bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kToken);

  auto read = ReadTokenFile(*protector_, tokens_, "abc");
  ASSERT_TRUE(read) << read.error().cause.message();
  EXPECT_EQ(read->view(), kToken);

  // Writing again replaces the file; removing twice is fine.
  ASSERT_FALSE(WriteTokenFile(*protector_, tokens_, "abc", std::string(64, 'f')));
  // The second token differs from the first, so an old file left in place would show here.
  EXPECT_EQ(ReadTokenFile(*protector_, tokens_, "abc")->view(), std::string(64, 'f'));
  EXPECT_FALSE(RemoveTokenFile(tokens_, "abc"));
  EXPECT_FALSE(RemoveTokenFile(tokens_, "abc"));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(TokenFilesTest, ReadingAcceptsTheTwoFormsAndNothingElse) {
  // A string of n characters in quotes with a newline: n + 3 bytes.
  const std::string plain_125 = "\"" + std::string(125, 'a') + "\"\n";
  // 126 characters make 129 bytes, one over the plain limit, while the 125 above make exactly 128.
  const std::string plain_126 = "\"" + std::string(126, 'a') + "\"\n";
  const std::string sealed_foreign = "\"" + Sealed("another purpose", kToken) + "\"\n";
  std::string sealed_padded = "\"" + Sealed(crypto::labels::kTokenFilePurpose, kToken) + "\"";
  // Spaces after a JSON value are whitespace, so the padding changes the file's size and not its
  // string. The file is now exactly at the sealed limit, and the last case adds one more space to
  // cross it.
  sealed_padded += std::string(4096 - sealed_padded.size(), ' ');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<TokenReadFailure> failure;  // none: reads as expect
    std::string expect;
  } cases[] = {
      {"the plain token", "\"" + kToken + "\"\n", std::nullopt, kToken},
      {"a plain text in 128 bytes", plain_125, std::nullopt, std::string(125, 'a')},
      {"a plain text in 129 bytes", plain_126, TokenReadFailure::kUnreadable, ""},
      {"a JSON number", "12345\n", TokenReadFailure::kUnreadable, ""},
      {"two strings", "\"a\" \"b\"", TokenReadFailure::kUnreadable, ""},
      {"an empty file", "", TokenReadFailure::kUnreadable, ""},
      {"sealed for another purpose", sealed_foreign, TokenReadFailure::kUnreadable, ""},
      {"a sealed form in 4096 bytes", sealed_padded, std::nullopt, kToken},
      {"a sealed form in 4097 bytes", sealed_padded + " ", TokenReadFailure::kUnreadable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same id is used throughout, so each case overwrites the file of the one before.
    Put("t", c.bytes);
    auto read = ReadTokenFile(*protector_, tokens_, "t");
    if (!c.failure) {
      ASSERT_TRUE(read) << read.error().cause.message();
      EXPECT_EQ(read->view(), c.expect);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().failure, *c.failure);
      // The message may reach a log or a reply, so it must not contain the token even when the
      // file did.
      EXPECT_EQ(read.error().cause.message().find(kToken), std::string::npos);
    }
  }
}

TEST_F(TokenFilesTest, OnlyAPrivateFileIsRead) {
  auto missing = ReadTokenFile(*protector_, tokens_, "none");
  ASSERT_FALSE(missing);
  // A missing file is reported as not private, because the privacy check comes before any read and
  // fails on it.
  EXPECT_EQ(missing.error().failure, TokenReadFailure::kNotPrivate);

  ASSERT_FALSE(WriteTokenFile(*protector_, tokens_, "open", kToken));
  // The content stays valid; the read bits for group and others are enough to have the file
  // refused.
  ASSERT_EQ(::chmod((tokens_ + "/open.json").c_str(), 0644), 0);
  auto open = ReadTokenFile(*protector_, tokens_, "open");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().failure, TokenReadFailure::kNotPrivate);

  ASSERT_FALSE(WriteTokenFile(*protector_, tokens_, "target", kToken));
  // The target is private and readable by itself, so the refusal is due to the link alone.
  ASSERT_EQ(::symlink((tokens_ + "/target.json").c_str(), (tokens_ + "/link.json").c_str()), 0);
  auto link = ReadTokenFile(*protector_, tokens_, "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().failure, TokenReadFailure::kNotPrivate);
}

TEST_F(TokenFilesTest, TheTrustedLocalFolderIsUnderTheUsersDataFolder) {
  struct Case {
    // No value means the variable is unset. A relative XDG_DATA_HOME is passed over in favour of
    // HOME, and the folder is refused when HOME is relative too.
    std::optional<std::string> xdg, home;
    std::string expect;  // empty: refused
  } cases[] = {
      {dir_ + "/data", dir_ + "/home", dir_ + "/data/Tolv/trusted-local"},
      {dir_ + "/data/", dir_ + "/home", dir_ + "/data/Tolv/trusted-local"},
      {"relative/data", dir_ + "/home", dir_ + "/home/.local/share/Tolv/trusted-local"},
      {std::nullopt, dir_ + "/home", dir_ + "/home/.local/share/Tolv/trusted-local"},
      {"relative/data", "relative-home", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    // Both variables are set for one pass of the loop and put back at its end, so no case sees the
    // values of another.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = TrustedLocalTokenDir();
    if (c.expect.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), "无法确定本机系统用户配置目录");
    } else {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.expect);
    }
  }
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
