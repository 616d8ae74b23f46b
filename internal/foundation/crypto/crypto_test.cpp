#include "internal/foundation/crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/test_hex.h"

namespace tolv::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// AES-256-GCM vectors from the GCM submission's test cases 13, 14 and 16.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ad;
  const char* sealed;  // ciphertext followed by the tag
};

const GcmVector kGcmVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"partial block with associated data",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Gcm, KnownAnswers) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const auto key = Unhex(v.key), nonce = Unhex(v.nonce), plain = Unhex(v.plaintext),
               ad = Unhex(v.ad);
    auto sealed = Seal(key, nonce, plain, ad);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(Hex(*sealed), v.sealed);
    auto opened = Open(key, nonce, Unhex(v.sealed), ad);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(Hex(opened->span()), v.plaintext);
  }
}

TEST(Gcm, EveryChangeFailsAuthentication) {
  const auto& v = kGcmVectors[2];
  const auto key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad), sealed = Unhex(v.sealed);
  auto flip = [](std::vector<uint8_t> b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> key, nonce, sealed, ad;
  };
  const Case cases[] = {
      {"ciphertext byte", key, nonce, flip(sealed, 0), ad},
      {"last ciphertext byte", key, nonce, flip(sealed, sealed.size() - kTagSize - 1), ad},
      {"tag byte", key, nonce, flip(sealed, sealed.size() - 1), ad},
      {"truncated", key, nonce, {sealed.begin(), sealed.end() - 1}, ad},
      {"extended", key, nonce,
       [&] {
         auto b = sealed;
         b.push_back(0);
         return b;
       }(),
       ad},
      {"shorter than a tag", key, nonce, {sealed.begin(), sealed.begin() + kTagSize - 1}, ad},
      {"nothing", key, nonce, {}, ad},
      {"wrong key", flip(key, 31), nonce, sealed, ad},
      {"wrong nonce", key, flip(nonce, 0), sealed, ad},
      {"wrong associated data", key, nonce, sealed, flip(ad, 5)},
      {"missing associated data", key, nonce, sealed, {}},
      {"longer associated data", key, nonce, sealed,
       [&] {
         auto b = ad;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Open(c.key, c.nonce, c.sealed, c.ad);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(base::Is(opened.error(), ErrAuthentication())) << opened.error().message();
  }
}

TEST(Gcm, BadKeyOrNonceSizesAreErrorsNotAuthenticationFailures) {
  const std::vector<uint8_t> key(kKeySize, 7), nonce(kNonceSize, 9), text{1, 2, 3};
  struct Case {
    const char* name;
    std::vector<uint8_t> key, nonce;
  };
  const Case cases[] = {
      {"short key", std::vector<uint8_t>(16, 7), nonce},
      {"long key", std::vector<uint8_t>(33, 7), nonce},
      {"empty key", {}, nonce},
      {"short nonce", key, std::vector<uint8_t>(8, 9)},
      {"long nonce", key, std::vector<uint8_t>(16, 9)},
  };
  auto sealed = Seal(key, nonce, text, {});
  ASSERT_TRUE(sealed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Seal(c.key, c.nonce, text, {}));
    auto opened = Open(c.key, c.nonce, *sealed, {});
    ASSERT_FALSE(opened);
    EXPECT_FALSE(base::Is(opened.error(), ErrAuthentication()));
  }
}

TEST(Gcm, RoundTripsTextsOfManySizes) {
  const std::vector<uint8_t> key(kKeySize, 0x42), nonce(kNonceSize, 0x24);
  const std::string ad = "associated";
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    auto sealed = Seal(key, nonce, plain, AsBytes(ad));
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), n + kTagSize);
    auto opened = Open(key, nonce, *sealed, AsBytes(ad));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->data(), opened->data() + n));
    EXPECT_EQ(opened->size(), n);
  }
}

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      {"case 1", std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2",
       {'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6, key longer than a block", std::vector<uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureBytes mac = HmacSha256(c.key, AsBytes(c.message));
    EXPECT_EQ(Hex(mac.span()), c.mac);
  }
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256(AsBytes("abc"))), Sha256Hex("abc"));
}

TEST(ConstantTimeEqual, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {"abc", "abc", true},       {"abc", "abd", false},
      {"abc", "xbc", false}, {"abc", "ab", false},       {"ab", "abc", false},
      {"", "a", false},      {"a\0b"sv, "a\0b"sv, true}, {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace tolv::crypto

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  tolv::crypto::Sha256Stream stream;
  for (size_t i = 0; i < text.size(); i += 7) {
    stream.Update(text.data() + i, std::min<size_t>(7, text.size() - i));
  }
  EXPECT_EQ(stream.Finish(), tolv::crypto::Sha256(tolv::crypto::AsBytes(text)));
  // It starts over: the empty input's digest next.
  auto empty = stream.Finish();
  EXPECT_EQ(tolv::base::HexEncode(std::string_view(reinterpret_cast<const char*>(empty.data()), 32)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
