#include "internal/foundation/crypto/labels.h"

#include <gtest/gtest.h>

#include "internal/foundation/crypto/crypto.h"

namespace tolv::crypto {
namespace {

// Each label is part of files on disk or of cookies: its exact bytes
// (including a trailing zero byte where there is one) are pinned here by
// length and SHA-256, so an edit to a value fails this test.
TEST(Labels, PinnedBytes) {
  struct Case {
    const char* name;
    std::string_view label;
    size_t size;
    const char* sha256;
  };
  const Case cases[] = {
      {"account seal", labels::kAccountSeal, 21,
       "27957d96525527cbb5de6ffe07e323a089bb7913a173205c4b3ce6d98819bd92"},
      {"recovery seal", labels::kRecoverySeal, 19,
       "6b048e53bd4fb8fbf7fab3c324679e22669d07a8a305d3e5998f8b9e83dbaedc"},
      {"remember-login prefix", labels::kRememberLoginPrefix, 8,
       "5d56e1cb71366e6053271264c0c4300fee67c4cb593734acb812ea2c1a6f785e"},
      {"vault", labels::kVault, 22,
       "66497a6e42de0f47e2fdf136d7188ba6f193b8f41cc519c78b3c40a63592798c"},
      {"trusted view", labels::kTrustedView, 21,
       "b3b47ce67d20978e73ca4cf47cfe0485cdc9d6bb476af1c9bcaa12c15dd4eeca"},
      {"remote desktop", labels::kRemoteDesktop, 23,
       "a6f9b74189174bb503cb1a23ce5170571ed0ff04ecc6925def52bee7e15401f0"},
      {"desktop key", labels::kDesktopKey, 19,
       "16635c06d76dc7d0b119da203efa16846e46c7343013f8ee43189302e31d69d9"},
      {"token file purpose", labels::kTokenFilePurpose, 27,
       "ee6550bc5a5f2a472af03ea669776309ad9251334e3c8a1f32ef00608c148a9f"},
      {"plugin secrets", labels::kPluginSecrets, 22,
       "9a50a7c84a0035a0dbd09ec129346077b5d69c943c119947868d2ff317834267"},
      {"plugin view key", labels::kPluginViewKey, 12,
       "2f9bfb85e1c336f395c8332ba45e33bedb4d7d373200e1debda05925c5d4dc0d"},
      {"host command line proof", labels::kHostCLIProof, 15,
       "422c8fa4cf99664b4d7c9f9d0507a0d05b8308340654559097eedd94d2f594ed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.label.size(), c.size);
    EXPECT_EQ(Sha256Hex(c.label), c.sha256);
  }
}

TEST(Labels, ZeroTerminatedLabelsEndInOneZeroByte) {
  for (std::string_view label :
       {labels::kAccountSeal, labels::kTrustedView, labels::kRemoteDesktop}) {
    SCOPED_TRACE(label.substr(0, label.size() - 1));
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(label.back(), '\0');
    EXPECT_EQ(label.find('\0'), label.size() - 1);
  }
}

TEST(Labels, DeviceAssociatedDataSize) {
  // "automatic" (or "biometric"), the separator and a 32-hex id.
  EXPECT_EQ(std::string_view("automatic").size() + 1 + 32, labels::kDeviceAssociatedDataSize);
  EXPECT_EQ(std::string_view("biometric").size() + 1 + 32, labels::kDeviceAssociatedDataSize);
  EXPECT_EQ(labels::kDeviceSeparator, '\0');
}

}  // namespace
}  // namespace tolv::crypto
