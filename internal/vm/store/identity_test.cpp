#include "internal/vm/store/identity.h"

#include <gtest/gtest.h>

#include <regex>

namespace tolv::vm::store {
namespace {

Identity Good() {
  Identity id;
  id.hostname = "DESKTOP-ABC1234";
  id.uuid = "0123abcd-0123-4abc-8def-0123456789ab";
  id.mac_address = "02:11:22:33:44:55";
  id.gateway_mac_address = "06:11:22:33:44:56";
  return id;
}

TEST(IdentityTest, ValidateRules) {
  EXPECT_FALSE(Validate(nullptr).ok() == true);
  EXPECT_EQ(Validate(nullptr).message(), "invalid guest hostname or UUID");
  Identity id = Good();
  EXPECT_FALSE(Validate(&id));
  struct Case {
    const char* name;
    void (*change)(Identity&);
    const char* error;
  };
  const Case cases[] = {
      {"host digit first", [](Identity& i) { i.hostname = "1abc"; },
       "invalid guest hostname or UUID"},
      {"host hyphen last", [](Identity& i) { i.hostname = "abc-"; },
       "invalid guest hostname or UUID"},
      {"host 16", [](Identity& i) { i.hostname = "abcdefghijklmnop"; },
       "invalid guest hostname or UUID"},
      {"host 1", [](Identity& i) { i.hostname = "a"; }, ""},
      {"uuid upper", [](Identity& i) { i.uuid = "0123ABCD-0123-4abc-8def-0123456789ab"; },
       "invalid guest hostname or UUID"},
      {"uuid v1", [](Identity& i) { i.uuid = "0123abcd-0123-1abc-8def-0123456789ab"; },
       "invalid guest hostname or UUID"},
      {"uuid variant", [](Identity& i) { i.uuid = "0123abcd-0123-4abc-cdef-0123456789ab"; },
       "invalid guest hostname or UUID"},
      {"mac upper", [](Identity& i) { i.mac_address = "02:AA:22:33:44:55"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {"mac global", [](Identity& i) { i.mac_address = "00:11:22:33:44:55"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {"mac multicast", [](Identity& i) { i.gateway_mac_address = "03:11:22:33:44:55"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {"mac dashes", [](Identity& i) { i.mac_address = "02-11-22-33-44-55"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {"same macs", [](Identity& i) { i.gateway_mac_address = i.mac_address; },
       "guest and gateway MAC must differ"},
      {"serial short", [](Identity& i) { i.board_serial = "ABC1234"; },
       "invalid guest hardware serial"},
      {"serial lower", [](Identity& i) { i.system_serial = "abcd12345"; },
       "invalid guest hardware serial"},
      {"serial ok", [](Identity& i) { i.chassis_serial = "ABCD1234EFGH"; }, ""},
  };
  for (const auto& c : cases) {
    Identity changed = Good();
    c.change(changed);
    base::Error err = Validate(&changed);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
}

TEST(IdentityTest, NewIdentitiesValidate) {
  const std::regex host("(DESKTOP|LAPTOP)-[A-Z0-9]{7}");
  for (int i = 0; i < 50; ++i) {
    auto id = NewIdentity();
    ASSERT_TRUE(id);
    EXPECT_FALSE(Validate(&*id)) << Validate(&*id).message();
    EXPECT_TRUE(std::regex_match(id->hostname, host)) << id->hostname;
    EXPECT_EQ(id->system_serial.size(), 12u);
  }
}

TEST(IdentityTest, JsonKeys) {
  Identity id = Good();
  auto text = json::Encode(id);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"hostname\":\"DESKTOP-ABC1234\",\"uuid\":\"0123abcd-0123-4abc-8def-0123456789ab\","
            "\"macAddress\":\"02:11:22:33:44:55\",\"gatewayMacAddress\":\"06:11:22:33:44:56\"}");
}

}  // namespace
}  // namespace tolv::vm::store
