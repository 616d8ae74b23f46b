#include "internal/vm/drivers/proto/guestservice.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace tolv::vm::drivers::proto {
namespace {

TEST(GuestServiceTest, HostString) {
  ::IPPort p;
  p.set_ip("192.168.5.15");
  p.set_port(22);
  EXPECT_EQ(HostString(p), "192.168.5.15:22");
  p.set_ip("::1");
  p.set_port(8080);
  EXPECT_EQ(HostString(p), "[::1]:8080");
  EXPECT_EQ(HostString(::IPPort()), ":0");
}

TEST(GuestServiceTest, WireAndJSONForms) {
  EXPECT_EQ(::Info().SerializeAsString(), "");
  ::Info info;
  auto* port = info.add_local_ports();
  port->set_protocol("tcp");
  port->set_ip("127.0.0.1");
  port->set_port(22);
  ::Info back;
  ASSERT_TRUE(back.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(back.local_ports(0).port(), 22);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(info, &json).ok());
  EXPECT_EQ(json, R"({"localPorts":[{"protocol":"tcp","ip":"127.0.0.1","port":22}]})");
  ::TimeSyncResponse r;
  r.set_drift_ms(5);
  r.set_adjusted(true);
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(r, &json).ok());
  EXPECT_EQ(json, R"({"adjusted":true,"driftMs":"5"})");
  ::TunnelMessage t;
  t.set_guest_addr("10.0.0.1:53");
  t.set_udp_target_addr("8.8.8.8:53");
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(t, &json).ok());
  EXPECT_EQ(json, R"({"guestAddr":"10.0.0.1:53","udpTargetAddr":"8.8.8.8:53"})");
}

TEST(GuestServiceTest, RegisteredServiceAndTypes) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* svc = pool->FindServiceByName("GuestService");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->method_count(), 5);
  struct M {
    const char* name;
    const char* in;
    const char* out;
    bool client_stream, server_stream;
  } want[] = {{"GetInfo", "google.protobuf.Empty", "Info", false, false},
              {"GetEvents", "google.protobuf.Empty", "Event", false, true},
              {"PostInotify", "Inotify", "google.protobuf.Empty", true, false},
              {"Tunnel", "TunnelMessage", "TunnelMessage", true, true},
              {"SyncTime", "TimeSyncRequest", "TimeSyncResponse", false, false}};
  for (int i = 0; i < 5; ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), want[i].in);
    EXPECT_EQ(m->output_type()->full_name(), want[i].out);
    EXPECT_EQ(m->client_streaming(), want[i].client_stream);
    EXPECT_EQ(m->server_streaming(), want[i].server_stream);
  }
  const auto* file = svc->file();
  EXPECT_EQ(file->name(), "guestservice.proto");
  EXPECT_EQ(file->message_type_count(), 7);
  EXPECT_EQ(file->package(), "");
}

}  // namespace
}  // namespace tolv::vm::drivers::proto
