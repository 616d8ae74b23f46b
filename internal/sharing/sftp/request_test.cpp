#include "internal/sharing/sftp/request.h"

#include <gtest/gtest.h>

#include "internal/sharing/sftp/routing.h"
#include "internal/sharing/sftp/test_util.h"
#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp {
namespace {

TEST(RequestTest, FlagsAndAttributesReadAsTheirKind) {
  Request r("Setstat", "/f");
  r.flags = kOpenRead | kOpenCreat | kOpenExcl;
  FileOpenFlags o = r.Pflags();
  EXPECT_TRUE(o.read && o.creat && o.excl);
  EXPECT_FALSE(o.write || o.append || o.trunc);

  r.flags = kAttrPermissions | kAttrAcModTime;
  FileAttrFlags a = r.AttrFlags();
  EXPECT_TRUE(a.permissions && a.acmodtime);
  EXPECT_FALSE(a.size || a.uid_gid);
  wire::AppendU32(r.attrs, 0644);
  wire::AppendU32(r.attrs, 10);
  wire::AppendU32(r.attrs, 20);
  FileStat st = r.Attributes();
  EXPECT_EQ(st.mode, 0644u);
  EXPECT_EQ(st.atime, 10u);
  EXPECT_EQ(st.mtime, 20u);
  // A block that does not decode reads as a zero record.
  r.attrs.resize(6);
  EXPECT_EQ(r.Attributes(), FileStat{});
}

TEST(RequestTest, WithContextCopiesTheOpenObjectsUnderAnotherContext) {
  testing::MemFs fs;
  fs.AddFile("/f", "data");
  Handlers h = testing::AllSlots(fs);
  OpenPacket open{1, "/f", kOpenRead, 0, std::string()};
  auto [server_ctx, cancel_server] = base::WithCancel(base::Context::Background());
  auto r = RequestAccess::FromPacket(server_ctx, open, "/");
  RequestAccess::SetHandle(*r, "1");
  ASSERT_TRUE(std::holds_alternative<HandleReply>(RequestAccess::Open(*r, h, 1)));
  EXPECT_EQ(r->method, "Get");
  EXPECT_FALSE(r->Context().done());

  EXPECT_EQ(r->WithContext(nullptr).error().message(), "nil context");
  auto [other, cancel_other] = base::WithCancel(base::Context::Background());
  auto copy = r->WithContext(&other);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)->method, "Get");
  EXPECT_EQ((*copy)->filepath, "/f");
  EXPECT_EQ((*copy)->handle(), "1");
  EXPECT_EQ(RequestAccess::Opened(**copy), RequestAccess::Opened(*r));
  cancel_other();
  EXPECT_TRUE((*copy)->Context().done());
  EXPECT_FALSE(r->Context().done());

  // Closing the request closes its object and ends its context, not the
  // server's.
  EXPECT_FALSE(RequestAccess::Close(*r));
  EXPECT_TRUE(fs.opened()[0]->closed);
  EXPECT_TRUE(r->Context().done());
  EXPECT_FALSE(server_ctx.done());
  // Cancelling the server ends the contexts of its requests.
  auto r2 = RequestAccess::FromPacket(server_ctx, open, "/");
  cancel_server();
  EXPECT_TRUE(r2->Context().done());
  // A request without a context of its own has a never-cancelled one.
  EXPECT_FALSE(Request("Stat", "/").Context().done());
}

}  // namespace
}  // namespace tolv::sharing::sftp
