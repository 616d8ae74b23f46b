/*
 * Checks the generated driver messages in two ways: that names, method order and JSON names are
 * found in the runtime's descriptor pool, and that values have the expected wire form.
 */
#include "internal/vm/drivers/external/messages.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "internal/vm/drivers/external/driver.pb.h"

namespace tolv::vm::drivers::external {
namespace {

TEST(DriverMessages, RegisteredByTheirFullNames) {
  ASSERT_NE(Registered(), nullptr);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"BootScriptsResponse", "SSHAddressResponse", "InfoResponse", "StartResponse",
                           "SetConfigRequest", "SetConfigResponse", "ChangeDisplayPasswordRequest",
                           "GetDisplayConnectionResponse", "CreateSnapshotRequest", "ApplySnapshotRequest",
                           "DeleteSnapshotRequest", "ListSnapshotsResponse", "ForwardGuestAgentResponse"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const auto* service = pool->FindServiceByName("Driver");
  ASSERT_NE(service, nullptr);
  // An assertion that stops the test, since method(19) below is only in range with 20 methods.
  ASSERT_EQ(service->method_count(), 20);
  EXPECT_EQ(service->method(0)->name(), "Validate");
  EXPECT_EQ(service->method(3)->name(), "Start");
  EXPECT_TRUE(service->method(3)->server_streaming());
  EXPECT_EQ(service->method(19)->name(), "AdditionalSetupForSSH");
  EXPECT_EQ(pool->FindMessageTypeByName("InfoResponse")->field(0)->json_name(), "infoJson");
  EXPECT_EQ(pool->FindMessageTypeByName("ForwardGuestAgentResponse")->field(0)->json_name(), "shouldForward");
}

TEST(DriverMessages, WireForms) {
  BootScriptsResponse empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  BootScriptsResponse two;
  (*two.mutable_scripts())["a"] = "x";
  (*two.mutable_scripts())["b"] = "y";
  BootScriptsResponse back;
  // Map entries have no fixed order on the wire, so the test parses the bytes back instead of
  // comparing them.
  ASSERT_TRUE(back.ParseFromString(two.SerializeAsString()));
  EXPECT_EQ(back.scripts().size(), 2u);
  StartResponse zero;
  zero.set_success(false);
  // A false bool equals its default and is not written, so the message takes no bytes.
  EXPECT_EQ(zero.SerializeAsString(), "");
  ListSnapshotsResponse list;
  EXPECT_EQ(list.snapshots(), "");
  list.set_snapshots("a b");
  ListSnapshotsResponse list_back;
  ASSERT_TRUE(list_back.ParseFromString(list.SerializeAsString()));
  EXPECT_EQ(list_back.snapshots(), "a b");
  ForwardGuestAgentResponse f;
  f.set_should_forward(true);
  // The tag byte is field 1 shifted left by 3 plus wire type 0, giving 0x08; the value true
  // follows as 0x01.
  EXPECT_EQ(f.SerializeAsString(), std::string("\x08\x01", 2));
}

}  // namespace
}  // namespace tolv::vm::drivers::external
