#include "internal/hosts/remote/error.h"

#include <gtest/gtest.h>

namespace tolv::hosts::remote {
namespace {

TEST(RemoteError, FoundThroughWrappingAndEncoded) {
  base::Error plain = Failure("host_not_found", "找不到远程主机");
  base::Error wrapped = base::Wrap(plain, "connect");
  const Error* found = FindError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), "host_not_found");
  EXPECT_EQ(plain.message(), "找不到远程主机");
  EXPECT_EQ(FindError(base::Error::New("other")), nullptr);

  auto rec = ToRecord(wrapped);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*json::Encode(*rec), R"({"code":"host_not_found","message":"找不到远程主机"})");

  base::Error keyed =
      HostKeyFailure("host_key_unknown", "未知主机密钥", HostKey{"ssh-ed25519", "SHA256:abc"});
  EXPECT_EQ(
      *json::Encode(*ToRecord(keyed)),
      R"({"code":"host_key_unknown","message":"未知主机密钥","host_key":{"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc"}})");
}

}  // namespace
}  // namespace tolv::hosts::remote
