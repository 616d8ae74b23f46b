/*
 * Checks that each kind of proof hashes its whole label and then the token, and that a cookie
 * passes only when it equals the expected proof exactly.
 */
#include "internal/foundation/crypto/view_proof.h"

#include <gtest/gtest.h>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"

namespace tolv::crypto {
namespace {

TEST(ViewProof, LabelIncludesItsZeroByte) {
  // SHA-256("tolv-trusted-view-v1\0" "tok") and the same for the remote desktop.
  EXPECT_EQ(TrustedViewProof("tok"),
            "05e819fcc992e67411a496544a634f3493a502f8d71b29e97448b07b24eae968");
  EXPECT_EQ(TrustedViewProof("tok"), Sha256Hex(std::string(labels::kTrustedView) + "tok"));
  EXPECT_EQ(RemoteDesktopProof("tok"), Sha256Hex(std::string(labels::kRemoteDesktop) + "tok"));
  // The zero byte separates label and token. A label cut at that byte, as a C string would be,
  // gives this other hash.
  EXPECT_NE(TrustedViewProof("tok"), Sha256Hex("tolv-trusted-view-v1tok"));
}

TEST(ViewProof, DependsOnTokenAndKind) {
  EXPECT_NE(TrustedViewProof("a"), TrustedViewProof("b"));
  EXPECT_NE(TrustedViewProof("a"), RemoteDesktopProof("a"));
  // A SHA-256 digest has 32 bytes, so 64 hexadecimal digits.
  EXPECT_EQ(TrustedViewProof("a").size(), 64u);
}

TEST(ViewProof, ProofMatchesTable) {
  // The rows are derived from this proof, so "shorter" and "longer" miss its length by one.
  const std::string proof = TrustedViewProof("token");
  struct Case {
    const char* name;
    std::optional<std::string> cookie;
    std::string expected;
    bool matches;
  };
  const Case cases[] = {
      {"absent", std::nullopt, proof, false},
      {"empty", std::string(), proof, false},
      {"empty expected", std::string(), std::string(), false},
      {"shorter", proof.substr(0, 63), proof, false},
      {"longer", proof + "0", proof, false},
      {"equal", proof, proof, true},
      {"different", TrustedViewProof("other"), proof, false},
      {"other kind", RemoteDesktopProof("token"), proof, false},
      {"upper case",
       [&] {
         std::string s = proof;
         // toupper is undefined for negative values, hence the cast to unsigned char first.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       proof, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProofMatches(c.cookie, c.expected), c.matches);
  }
}

}  // namespace
}  // namespace tolv::crypto
