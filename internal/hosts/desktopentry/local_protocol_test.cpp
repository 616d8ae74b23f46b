#include "internal/hosts/desktopentry/local_protocol.h"

#include <openssl/sha.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace tolv::hosts::desktopentry {
namespace {

TEST(LocalOwnerIDTest, HashesTheLabelAndToken) {
  const std::string id = LocalOwnerID("token-a");
  EXPECT_TRUE(IsHex64(id));
  EXPECT_EQ(id, LocalOwnerID("token-a"));
  EXPECT_NE(id, LocalOwnerID("token-b"));
  // The wire contract: SHA-256 of the 14-byte label followed by the token.
  const std::string data = std::string(kOwnerIDLabel) + "token-a";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(id, hex);
}

TEST(LocalControllerStateIDTest, ChangesWithEachInput) {
  const std::string base = LocalControllerStateID("o", {"vm/1"}, "job", false, {"t2", "t1"});
  EXPECT_TRUE(IsHex64(base));
  // Terminal order does not matter; they are sorted.
  EXPECT_EQ(base, LocalControllerStateID("o", {"vm/1"}, "job", false, {"t1", "t2"}));
  struct Case {
    const char* what;
    std::string id;
  } cases[] = {
      {"owner id", LocalControllerStateID("p", {"vm/1"}, "job", false, {"t1", "t2"})},
      {"env owners", LocalControllerStateID("o", {}, "job", false, {"t1", "t2"})},
      {"job", LocalControllerStateID("o", {"vm/1"}, "", false, {"t1", "t2"})},
      {"busy", LocalControllerStateID("o", {"vm/1"}, "job", true, {"t1", "t2"})},
      {"terminals", LocalControllerStateID("o", {"vm/1"}, "job", false, {"t1"})},
      // A separator inside an item cannot fake two items.
      {"quoting", LocalControllerStateID("o", {"vm/1"}, "job", false, {"t1\" \"t2"})},
  };
  for (const auto& c : cases) EXPECT_NE(c.id, base) << c.what;
}

TEST(LocalProtocolTest, HexAndConstantTimeEqual) {
  EXPECT_TRUE(IsHex64(std::string(64, 'a')));
  EXPECT_FALSE(IsHex64(std::string(64, 'A')));
  EXPECT_FALSE(IsHex64(std::string(63, 'a')));
  EXPECT_FALSE(IsHex64(std::string(63, 'a') + "g"));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(LocalProtocolTest, RequestLeavesEmptyKeysOut) {
  DesktopLocalRequest req;
  req.token = "t";
  EXPECT_EQ(*json::Encode(req), R"({"token":"t"})");
  req.controller_id = "c";
  req.stop = true;
  req.terminals = 2;
  EXPECT_EQ(*json::Encode(req), R"({"token":"t","controller_id":"c","stop":true,"terminals":2})");
}

}  // namespace
}  // namespace tolv::hosts::desktopentry
