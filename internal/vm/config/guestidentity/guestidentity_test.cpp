#include "internal/vm/config/guestidentity/guestidentity.h"

#include "internal/foundation/base/text.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

namespace tolv::vm::config::guestidentity {
namespace {

// Answers the scripted bytes in order, then fails.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  base::Error Read(std::span<uint8_t> buf) override {
    if (buf.size() > bytes_.size()) return base::Error::New("scripted source exhausted");
    for (auto& b : buf) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    return {};
  }
  size_t left() const { return bytes_.size(); }

 private:
  std::deque<uint8_t> bytes_;
};

Identity Valid() {
  return {"DESKTOP-ABC1234", "0123abcd-0000-4000-8000-00000000000f", "02:00:00:00:00:01", "02:00:00:00:00:02",
          "ABCD1234", "", "ZZZZ9999ZZZZ"};
}

TEST(Catalog, EmbeddedTextHoldsTheRulesAndTheKnownRows) {
  auto catalog = ParseHardwareCatalog(EmbeddedCatalogText());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  EXPECT_FALSE(catalog->computers.empty());
  EXPECT_FALSE(catalog->motherboards.empty());
  std::set<std::string> triples, vendors;
  for (const auto* list : {&catalog->computers, &catalog->motherboards}) {
    for (const auto& p : *list) {
      EXPECT_TRUE(triples.insert(p.kind + "/" + p.vendor + "/" + p.model).second) << p.model;
      EXPECT_LE(p.prefix.size(), 7u);
      vendors.insert(p.vendor);
    }
  }
  EXPECT_EQ(vendors, (std::set<std::string>{"ASRock", "Dell", "HP", "Lenovo"}));
  std::string text(EmbeddedCatalogText());
  for (const char* row : {"desktop,Dell,Dell Pro 5 Micro P5M1260,DELL260\n",
                          "desktop,HP,HP EliteOne 800 G3 23.8 Non-Touch Healthcare Edition All-in-One Business PC,"
                          "EL800G3\n",
                          "laptop,HP,HP EliteBook 840 G4 Notebook PC,EB840G4\n", "laptop,Lenovo,ThinkPad 11e,TP11E\n",
                          "workstation,Lenovo,ThinkStation PX,PX\n", "motherboard,ASRock,B850 Challenger WiFi,B850CH\n",
                          "motherboard,ASRock,B850 Challenger WiFi White,B850CH\n"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
}

TEST(Catalog, FaultsAreRefusedWithTheirTexts) {
  const std::string head = "kind,vendor,model,prefix\n";
  const std::string board = "motherboard,ASRock,B650M Pro RS,B650MPR\n";
  const std::string pc = "laptop,Dell,Latitude 5420,LAT5420\n";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"kind,vendor,model\n" + pc + board, "invalid hardware catalog header"},
      {"", "invalid hardware catalog header"},
      {head + "laptop,Dell,Latitude\n" + board, "invalid hardware catalog row"},
      {head + "laptop,Dell,\"Lat\"x,LAT\n" + board, "invalid hardware catalog row"},
      {head + "laptop,Dell,Latitude 5420,LATITUDE\n" + board, "invalid hardware model or hostname prefix"},
      {head + "laptop,Dell,Latitude 5420,lat\n" + board, "invalid hardware model or hostname prefix"},
      {head + "laptop,Dell, Latitude,LAT\n" + board, "invalid hardware model or hostname prefix"},
      {head + "laptop,Dell,Lat\x7f,LAT\n" + board, "invalid hardware model or hostname prefix"},
      {head + "laptop,Acer,Swift 3,SW3\n" + board, "unknown hardware catalog vendor"},
      {head + pc + pc + board, "duplicate hardware catalog model"},
      {head + "server,Dell,PowerEdge R750,PER750\n" + board, "unknown hardware catalog kind"},
      {head + pc, "hardware catalog is missing a required model group"},
      {head + board, "hardware catalog is missing a required model group"},
  };
  for (const auto& c : cases) {
    auto got = ParseHardwareCatalog(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
  auto quoted = ParseHardwareCatalog(head + "laptop,Dell,\"Latitude 5420, Rugged\",LAT5420\n" + board);
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->computers[0].model, "Latitude 5420, Rugged");
}

TEST(Generate, DrawsPassTheirOwnChecks) {
  bool style_fixed = false, style_prefix = false, lower = false;
  for (int i = 0; i < 200; ++i) {
    auto id = New();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_FALSE(id->Validate()) << id->Validate().message() << " " << id->hostname;
    EXPECT_EQ(id->uuid[14], '4');
    EXPECT_NE(id->mac_address, id->gateway_mac_address);
    for (const auto& s : {id->system_serial, id->board_serial, id->chassis_serial}) EXPECT_EQ(s.size(), 12u);
    if (id->hostname.starts_with("DESKTOP-")) {
      EXPECT_EQ(id->hostname.size(), 15u);
      style_fixed = true;
    } else if (id->hostname.starts_with("LAPTOP-")) {
      EXPECT_EQ(id->hostname.size(), 14u);
      style_fixed = true;
    } else {
      EXPECT_GE(id->hostname.size(), 9u);
      EXPECT_LE(id->hostname.size(), 15u);
      style_prefix = true;
      if (id->hostname != base::AsciiLower(id->hostname)) continue;
      lower = true;
    }
  }
  EXPECT_TRUE(style_fixed);
  EXPECT_TRUE(style_prefix);
  EXPECT_TRUE(lower);
}

std::vector<uint8_t> Bytes28(uint8_t guest_last, uint8_t gateway_last) {
  std::vector<uint8_t> b(28, 0);
  b[16] = 0x02, b[21] = guest_last;
  b[22] = 0x03, b[27] = gateway_last;  // the first-octet rule makes 0x03 into 0x02
  return b;
}

TEST(Generate, ScriptedDrawDesktopStyleSkipsHighBytesAndFlipsACollidingGatewayMAC) {
  std::vector<uint8_t> script = {0x00,                                       // k = 0: DESKTOP
                                 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 42};  // 42 % 36 = 6 -> G
  auto b = Bytes28(0x01, 0x01);
  b[6] = 0xff, b[8] = 0xff;
  script.insert(script.end(), b.begin(), b.end());
  for (int i = 0; i < 36; ++i) script.push_back(static_cast<uint8_t>(26 + i % 10));  // digits
  ScriptedRandom random(script);
  auto id = Generate(random);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->hostname, "DESKTOP-ABCDEFG");
  EXPECT_EQ(id->uuid, "00000000-0000-4f00-bf00-000000000000");
  EXPECT_EQ(id->mac_address, "02:00:00:00:00:01");
  EXPECT_EQ(id->gateway_mac_address, "02:00:00:00:00:00");
  EXPECT_EQ(id->system_serial, "012345678901");
  EXPECT_FALSE(id->Validate());
  EXPECT_EQ(random.left(), 0u);
}

TEST(Generate, ScriptedDrawLaptopAndCatalogueStyles) {
  HardwareCatalog catalog{{{"laptop", "Dell", "Latitude 5420", "LAT5420"}, {"laptop", "HP", "HP 250 G8", "HP250G8"}},
                          {{"motherboard", "ASRock", "Z790 Pro RS", "Z790PRS"}}};
  {
    ScriptedRandom random({0x01, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(*GenerateHostname(random, catalog), "LAPTOP-AAAAAAA");
  }
  {
    // k = 2 (computers), index 1, j = 1 (7 characters), c = 1 (lower case).
    ScriptedRandom random({0x02, 0x01, 0x01, 0, 1, 2, 3, 4, 5, 6, 0x01});
    EXPECT_EQ(*GenerateHostname(random, catalog), "hp250g8-abcdefg");
  }
  {
    // k = 4 (motherboards; a list of one takes no byte), j = 0, c = 0; a k
    // byte of 5 to 7 is drawn again.
    ScriptedRandom random({0x07, 0x04, 0x00, 35, 35, 35, 35, 35, 35, 0x00});
    EXPECT_EQ(*GenerateHostname(random, catalog), "Z790PRS-999999");
  }
}

TEST(Generate, ErrorsOfTheDraw) {
  HardwareCatalog no_boards{{{"laptop", "Dell", "Latitude 5420", "LAT5420"}}, {}};
  base::Result<HardwareCatalog> broken = base::Fail("hardware catalog is missing a required model group");
  ScriptedRandom random({0x00});
  auto id = GenerateWith(random, broken);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "generate guest hostname: hardware catalog is missing a required model group");
  ScriptedRandom empty_list({0x04});
  auto name = GenerateHostname(empty_list, no_boards);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "empty hostname choice");
  ScriptedRandom short_source({0x00, 0, 1, 2, 3, 4, 5, 6});
  auto cut = Generate(short_source);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "scripted source exhausted");
}

TEST(Validate, RulesInOrder) {
  struct Case {
    std::function<void(Identity&)> change;
    std::string want;
  } cases[] = {
      {[](Identity&) {}, ""},
      {[](Identity& i) { i.hostname = "a"; }, ""},
      {[](Identity& i) { i.hostname = "host-"; }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.hostname = "1host"; }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.hostname = "a_b"; }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.hostname = std::string(16, 'a'); }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.uuid = "0123ABCD-0000-4000-8000-00000000000F"; }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.uuid = "0123abcd-0000-1000-8000-00000000000f"; }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.uuid = "0123abcd-0000-4000-c000-00000000000f"; }, "invalid guest hostname or UUID"},
      {[](Identity& i) { i.mac_address = "02-00-00-00-00-01"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {[](Identity& i) { i.mac_address = "02:00:00:00:00:0A"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {[](Identity& i) { i.gateway_mac_address = "03:00:00:00:00:01"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {[](Identity& i) { i.gateway_mac_address = "00:00:00:00:00:01"; },
       "guest MAC must be a canonical locally administered unicast address"},
      {[](Identity& i) { i.gateway_mac_address = i.mac_address; }, "guest and gateway MAC must differ"},
      {[](Identity& i) { i.board_serial = "ABC1234"; }, "invalid guest hardware serial"},
      {[](Identity& i) { i.chassis_serial = "abc12345"; }, "invalid guest hardware serial"},
  };
  for (const auto& c : cases) {
    Identity id = Valid();
    c.change(id);
    EXPECT_EQ(id.Validate().message(), c.want) << c.want;
  }
  EXPECT_EQ(Identity::Validate(nullptr).message(), "invalid guest hostname or UUID");
}

TEST(Identity, MachineIDAndJSON) {
  Identity id = Valid();
  EXPECT_EQ(id.MachineID(), "0123abcd00004000800000000000000f");
  id.system_serial.clear();
  id.chassis_serial.clear();
  EXPECT_EQ(*json::Encode(id),
            R"({"hostname":"DESKTOP-ABC1234","uuid":"0123abcd-0000-4000-8000-00000000000f",)"
            R"("macAddress":"02:00:00:00:00:01","gatewayMacAddress":"02:00:00:00:00:02"})");
}

}  // namespace
}  // namespace tolv::vm::config::guestidentity
