#include "internal/foundation/crypto/secure_bytes.h"

#include <gtest/gtest.h>

#include <utility>

namespace tolv::crypto {
namespace {

TEST(SecureBytes, ConstructionForms) {
  EXPECT_TRUE(SecureBytes().empty());
  EXPECT_EQ(SecureBytes().data(), nullptr);

  SecureBytes zeros(5);
  ASSERT_EQ(zeros.size(), 5u);
  for (uint8_t b : zeros.span()) EXPECT_EQ(b, 0);

  const uint8_t raw[] = {1, 2, 3};
  SecureBytes copy{std::span<const uint8_t>(raw)};
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.data()[2], 3);
  EXPECT_NE(copy.data(), raw);

  using namespace std::string_view_literals;
  SecureBytes text = SecureBytes::FromString("a\0b"sv);
  EXPECT_EQ(text.view(), "a\0b"sv);
}

TEST(SecureBytes, MoveTransfersAndEmptiesTheSource) {
  SecureBytes a = SecureBytes::FromString("secret");
  const uint8_t* buffer = a.data();
  SecureBytes b(std::move(a));
  EXPECT_EQ(b.data(), buffer);
  EXPECT_EQ(b.view(), "secret");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(a.data(), nullptr);

  SecureBytes c = SecureBytes::FromString("old");
  c = std::move(b);
  EXPECT_EQ(c.view(), "secret");
  EXPECT_EQ(c.data(), buffer);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

  // Self-move keeps the bytes.
  SecureBytes& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.view(), "secret");
}

TEST(SecureBytes, CloneIsIndependent) {
  SecureBytes a = SecureBytes::FromString("abc");
  SecureBytes b = a.Clone();
  EXPECT_NE(a.data(), b.data());
  b.data()[0] = 'x';
  EXPECT_EQ(a.view(), "abc");
  EXPECT_EQ(b.view(), "xbc");
  EXPECT_TRUE(SecureBytes().Clone().empty());
}

TEST(SecureBytes, ResizeKeepsThePrefixAndZeroFills) {
  SecureBytes a = SecureBytes::FromString("abcdef");
  a.resize(3);
  EXPECT_EQ(a.view(), "abc");
  a.resize(5);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.view().substr(0, 3), "abc");
  EXPECT_EQ(a.data()[3], 0);
  EXPECT_EQ(a.data()[4], 0);
  a.resize(0);
  EXPECT_TRUE(a.empty());
  a.resize(2);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.data()[0], 0);
}

TEST(SecureBytes, ClearEmpties) {
  SecureBytes a = SecureBytes::FromString("abc");
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  a.clear();
  EXPECT_TRUE(a.empty());
}

TEST(Wipe, RawBytesAndStrings) {
  uint8_t raw[4] = {1, 2, 3, 4};
  Wipe(raw, 3);
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[3], 4);
  Wipe(nullptr, 0);  // harmless

  std::string s(100, 'k');
  const char* buffer = s.data();
  s.resize(10);
  Wipe(s);
  EXPECT_TRUE(s.empty());
  // The capacity stays with the string, so the bytes past the old size are
  // observable through it: all wiped.
  ASSERT_EQ(s.data(), buffer);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

TEST(WipeOnExit, WipesEveryNamedStringWhenTheScopeEnds) {
  std::string password(40, 'p');
  std::string token = "t0ken";
  const char* buffer = password.data();
  {
    WipeOnExit wipe{password, token};
    EXPECT_EQ(password, std::string(40, 'p'));  // untouched until the scope ends
    EXPECT_EQ(token, "t0ken");
  }
  EXPECT_TRUE(password.empty());
  EXPECT_TRUE(token.empty());
  ASSERT_EQ(password.data(), buffer);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

TEST(WipeOnExit, WipesOnAnEarlyReturn) {
  std::string secret = "kept until return";
  auto read = [&secret](bool early) -> size_t {
    WipeOnExit wipe{secret};
    if (early) return secret.size();
    return 0;
  };
  EXPECT_EQ(read(true), std::string("kept until return").size());
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace tolv::crypto
