#include "internal/accounts/workbenchaccount/vault.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/foundation/base/text.h"

namespace tolv::accounts::workbenchaccount {
namespace {

const std::string kHTTPSOnly = "密码保险箱只支持 HTTPS 网站地址";

TEST(VaultOriginTest, Table) {
  struct Case {
    std::string address;
    std::string want;  // empty: refused
  };
  std::string long_ok = "https://example.com/";
  long_ok += std::string(4096 - long_ok.size(), 'a');
  const Case cases[] = {
      {"HTTPS://Example.COM:443/login?x=1", "https://example.com"},
      {"https://example.com:8443/a/b", "https://example.com:8443"},
      {"https://EXAMPLE.com", "https://example.com"},
      {"https://example.com/path#fragment", "https://example.com"},
      {"hTTpS://sub.Example.com:443", "https://sub.example.com"},
      {"https://[::1]:443/", "https://[::1]"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://example.com:4430", "https://example.com:4430"},
      {long_ok, "https://example.com"},
      {long_ok + "a", ""},
      {"http://example.com", ""},
      {"HTTP://example.com:443", ""},
      {"ftp://example.com", ""},
      {"https://user@example.com", ""},
      {"https://user:secret@example.com/", ""},
      {"https://:secret@example.com/", ""},
      {"https:///path", ""},
      {"https://", ""},
      {"example.com", ""},
      {"", ""},
      {"https://example.com/\n", ""},
      {"https://example.com/a\rb", ""},
      {std::string("https://example.com/\0", 21), ""},
      {"javascript:alert(1)", ""},
  };
  for (const Case& c : cases) {
    auto got = VaultOrigin(c.address);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.address << " gave " << *got;
      EXPECT_EQ(got.error().message(), kHTTPSOnly) << c.address;
    } else {
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

TEST(VaultTimeTest, SecondsWithZ) {
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(8) +
           std::chrono::minutes(15) + std::chrono::seconds(30) + std::chrono::milliseconds(999);
  EXPECT_EQ(VaultTime(t), "2026-03-01T08:15:30Z");
  EXPECT_EQ(VaultTime(std::chrono::sys_days{std::chrono::year{2027} / 1 / 1}),
            "2027-01-01T00:00:00Z");
}

const std::string kOld = "2000-01-01T00:00:00Z";
const std::string kID1(64, 'a');
const std::string kID2(64, 'b');

VaultData Sample() {
  VaultData d;
  d.entries.push_back({kID1, "https://example.com", "alice", "pw1", kOld});
  d.entries.push_back({kID2, "https://example.com", "bob", "pw2", kOld});
  d.blocked = {"https://blocked.example", "https://other.example", "https://blocked.example"};
  d.guest_passwords = {{"k", "v"}};
  return d;
}

std::string Dump(const VaultData& d) { return json::Encode(d).value(); }

bool FreshTime(const std::string& s) {
  static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  if (!std::regex_match(s, re) || s == kOld) return false;
  auto t = base::ParseRFC3339(s);
  return t && std::chrono::abs(std::chrono::system_clock::now() - *t) < std::chrono::minutes(5);
}

TEST(VaultSaveTest, Refusals) {
  struct Case {
    std::string name;
    VaultEntry entry;
    std::string want;
  };
  const Case cases[] = {
      {"http origin", {"", "http://new.example", "u", "p", ""}, kHTTPSOnly},
      {"user info", {"", "https://u@new.example", "u", "p", ""}, kHTTPSOnly},
      {"duplicate of a new entry, origin written otherwise",
       {"", "HTTPS://EXAMPLE.COM:443/login", "alice", "p", ""},
       "此网站已有同名账号，请编辑已有记录"},
      {"an edit taking another entry's name",
       {kID1, "https://example.com", "bob", "p", ""},
       "此网站已有同名账号，请编辑已有记录"},
      {"unknown id",
       {std::string(64, 'c'), "https://example.com", "carol", "p", ""},
       "密码记录不存在，请刷新后重试"},
      {"new entry without password", {"", "https://new.example", "carol", "", ""}, "请输入密码"},
      {"user name of 1025 bytes",
       {"", "https://new.example", std::string(1025, 'u'), "p", ""},
       "账号或密码过长或无效"},
      {"password of 8193 bytes",
       {"", "https://new.example", "u", std::string(8193, 'p'), ""},
       "账号或密码过长或无效"},
      {"line feed in the user name",
       {"", "https://new.example", "a\nb", "p", ""},
       "账号或密码过长或无效"},
      {"carriage return in the user name",
       {"", "https://new.example", "a\rb", "p", ""},
       "账号或密码过长或无效"},
      {"NUL in the user name",
       {"", "https://new.example", std::string("a\0b", 3), "p", ""},
       "账号或密码过长或无效"},
  };
  for (const Case& c : cases) {
    VaultData d = Sample();
    const std::string before = Dump(d);
    base::Error err = Save(d, c.entry);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(Dump(d), before) << c.name;
  }
}

TEST(VaultSaveTest, NewEntriesAppendAndLeaveBlocked) {
  VaultData d = Sample();
  ASSERT_FALSE(Save(d, {"", "HTTPS://Blocked.Example:443/signin?next=1", "carol", "pw3", "x"}));
  ASSERT_EQ(d.entries.size(), 3u);
  const VaultEntry& e = d.entries[2];
  EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9a-f]{64}"))) << e.id;
  EXPECT_EQ(e.origin, "https://blocked.example");
  EXPECT_EQ(e.username, "carol");
  EXPECT_EQ(e.password, "pw3");
  EXPECT_TRUE(FreshTime(e.updated)) << e.updated;
  // Every occurrence of the origin leaves the list; the others stay.
  EXPECT_EQ(d.blocked, std::vector<std::string>{"https://other.example"});
  EXPECT_EQ(d.guest_passwords.at("k"), "v");

  // Limits are inclusive; the same name on another origin or port is
  // another login; a second new entry gets its own id.
  ASSERT_FALSE(Save(d, {"", "https://example.com:8443", "alice", std::string(8192, 'p'), ""}));
  ASSERT_FALSE(Save(d, {"", "https://example.com", std::string(1024, 'u'), "p", ""}));
  ASSERT_EQ(d.entries.size(), 5u);
  EXPECT_EQ(d.entries[3].origin, "https://example.com:8443");
  EXPECT_NE(d.entries[3].id, d.entries[4].id);
}

TEST(VaultSaveTest, EditsInPlace) {
  VaultData d = Sample();
  // An empty password keeps the stored one and refreshes the time.
  ASSERT_FALSE(Save(d, {kID1, "https://example.com/other", "alice", "", ""}));
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].id, kID1);
  EXPECT_EQ(d.entries[0].password, "pw1");
  EXPECT_TRUE(FreshTime(d.entries[0].updated));
  EXPECT_EQ(d.entries[1].updated, kOld);

  // A new password, name and origin replace the entry at its position.
  ASSERT_FALSE(Save(d, {kID1, "https://other.example", "alice2", "new", ""}));
  EXPECT_EQ(d.entries[0].id, kID1);
  EXPECT_EQ(d.entries[0].origin, "https://other.example");
  EXPECT_EQ(d.entries[0].username, "alice2");
  EXPECT_EQ(d.entries[0].password, "new");
  EXPECT_EQ(d.entries[1].id, kID2);
  EXPECT_EQ(d.blocked,
            (std::vector<std::string>{"https://blocked.example", "https://blocked.example"}));
}

TEST(VaultDataTest, CodecKeysAndOmissions) {
  VaultData empty;
  EXPECT_EQ(Dump(empty), R"({"entries":[],"blocked":[]})");
  VaultData d = Sample();
  d.entries[1].password.clear();
  d.blocked.resize(1);
  EXPECT_EQ(
      Dump(d),
      R"({"entries":[{"id":")" + kID1 +
          R"(","origin":"https://example.com","username":"alice","password":"pw1","updated":"2000-01-01T00:00:00Z"},{"id":")" +
          kID2 +
          R"(","origin":"https://example.com","username":"bob","updated":"2000-01-01T00:00:00Z"}],"blocked":["https://blocked.example"],"guest_passwords":{"k":"v"}})");

  // Read leniently: unknown keys are ignored, key names match in any case.
  VaultData back;
  ASSERT_FALSE(json::DecodeLenient(
      R"({"Entries":[{"id":"x","origin":"https://a.example","username":"u","password":"p","updated":"t","extra":1}],"future":true})",
      back));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].password, "p");
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
