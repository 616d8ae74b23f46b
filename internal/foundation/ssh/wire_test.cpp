/*
 * Exercises the wire reader and the key text functions on hand-built blobs and on generated key
 * files, where the .pub line and the printout of ssh-keygen serve as the reference.
 */
#include "internal/foundation/ssh/wire.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::ssh {
namespace {

TEST(WireTest, ReaderStopsAtTruncation) {
  std::string blob;
  PutString(blob, "ssh-ed25519");
  PutU32(blob, 7);
  WireReader r(blob);
  EXPECT_EQ(r.String(), "ssh-ed25519");
  EXPECT_EQ(r.U32(), 7u);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.U32());

  // A string whose length runs past the end fails, and so does everything
  // after it.
  std::string bad;
  PutU32(bad, 100);
  bad += "short";
  WireReader b(bad);
  EXPECT_FALSE(b.String());
  EXPECT_FALSE(b.U32());
}

TEST(WireTest, Base64) {
  // Lengths 0 to 4 cover both padding forms and none. The last value states its length because its
  // first byte is NUL, where a plain literal would end.
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("abcd"), std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  // "ab c" is 4 long, so the length check lets it through and the character check refuses it,
  // while the text with the line break already fails on its 7 characters. "ab=c", "a===" and
  // "=abc" have '=' where padding may not stand.
  for (const char* bad : {"abc", "ab=c", "a===", "ab c", "ab\ncd==", "=abc"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

class KeyTextTest : public platform::testing::TempDirTest {};

TEST_F(KeyTextTest, FingerprintAndLineMatchSshKeygen) {
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::string key = Path(std::string("k_") + type);
    ASSERT_FALSE(testing::MakeKey(key, type));
    std::string line = testing::ReadText(key + ".pub");
    auto parsed = ParseAuthorizedKey(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->comment, "tolv-test");
    EXPECT_EQ(AuthorizedKeyLine(parsed->blob) + " tolv-test\n", line);
    // ssh-keygen -l: "<bits> SHA256:... comment (TYPE)"
    auto printed = testing::SshKeygen({"-l", "-E", "sha256", "-f", key + ".pub"});
    ASSERT_TRUE(printed) << printed.error().message();
    std::string fp = FingerprintSHA256(parsed->blob);
    EXPECT_NE(printed->find(" " + fp + " "), std::string::npos) << *printed << " vs " << fp;
    // 7 for "SHA256:" and 43 for the digest: 32 bytes encode to 44 characters, of which the last
    // is a dropped '='.
    EXPECT_EQ(fp.size(), 7u + 43u);
  }
}

TEST(WireTest, AuthorizedKeyRejects) {
  std::string blob;
  PutString(blob, "ssh-ed25519");
  // The parser compares only the type at the front of the blob, so 32 filler bytes will do as the
  // key.
  PutString(blob, std::string(32, 'k'));
  std::string b64 = Base64Encode(blob);
  EXPECT_TRUE(ParseAuthorizedKey("  ssh-ed25519 " + b64 + "  \n"));
  EXPECT_FALSE(ParseAuthorizedKey("ssh-rsa " + b64));          // type differs from the blob's
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519"));             // no key
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519 not*base64"));  // not Base64
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519 " + b64 + "\nssh-ed25519 " + b64));  // two lines
}

}  // namespace
}  // namespace tolv::ssh
