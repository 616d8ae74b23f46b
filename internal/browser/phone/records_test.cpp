/*
 * Checks the paired-phone file through its public functions: what is read from clear, legacy and
 * sealed bytes, what is written, which faults reject a file, and how ids are made. The helpers
 * build clear JSON from single fill characters, so a test can recompute the expected secret or id
 * from one letter. Sealing uses a key file in a temporary directory, and a second key file there
 * stands for another user.
 */
#include "internal/browser/phone/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/foundation/base/base64.h"
#include "internal/browser/phone/test_util.h"

namespace tolv::browser::phone {
namespace {

std::string Clear64(char fill) {
  return base::Base64Encode(std::string(32, fill), base::Base64Alphabet::Std);
}
// The parser keeps a clear lookup as the text it finds, so this alphabet need not match the
// seed's.
std::string Lookup(char fill) {
  return base::Base64Encode(std::string(32, fill), base::Base64Alphabet::RawURL);
}

// An empty id leaves the key out, which makes the parser derive one. The default relay is plain
// http on the loopback address, which the parser accepts, unlike http to a named host.
std::string ClearRecord(std::string id, char seed, char lookup,
                        std::string relay = "http://127.0.0.1:9") {
  std::string out = "{";
  if (!id.empty()) out += "\"id\":\"" + id + "\",";
  out += "\"Seed\":\"" + Clear64(seed) + "\",\"Pin\":\"sha256:p\",\"Relay\":\"" + relay +
         "\",\"Lookup\":\"" + Lookup(lookup) +
         "\",\"Admin\":\"\",\"paired_at\":\"2026-01-02T03:04:05Z\"}";
  return out;
}

class PhoneRecordsTest : public ::testing::Test {
 protected:
  // dir_ must come before sealing_, whose key file lies in it: members are built in the order they
  // are declared.
  platform::testing::TempDir dir_{"tolv-phone-records"};
  testing::Sealing sealing_{dir_.Path("user-key.json")};
};

TEST_F(PhoneRecordsTest, SealedRoundTripAndClearForms) {
  // One record carries an id and one does not, so a single read covers both the kept and the
  // derived id.
  std::string v2 = "{\"version\":2,\"devices\":[" +
                   ClearRecord("aaaaaaaaaaaaaaaaaaaaaaaa", 'a', 'A') + "," +
                   ClearRecord("", 'b', 'B') + "]}";
  bool clear = false;
  auto read = ParsePhoneRecords(v2, sealing_.Unseal(), &clear);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(clear);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, "aaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string derived =
      LegacyPhoneID(crypto::SecureBytes::FromString(std::string(32, 'b')).span());
  EXPECT_EQ((*read)[1].id, derived);
  EXPECT_EQ(derived.size(), 24u);
  EXPECT_EQ((*read)[1].lookup, Lookup('B'));

  auto text = EncodePhoneRecords(*read, sealing_.Seal());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_TRUE(
      text->starts_with("{\n  \"version\": 3,\n  \"devices\": [\n    {\n      \"id\": \"aaaa"));
  EXPECT_EQ(text->find(Lookup('A')), std::string::npos);  // nothing secret in the clear
  EXPECT_EQ(text->find(Clear64('a')), std::string::npos);
  EXPECT_NE(text->find("\"Admin\": \"\""), std::string::npos);
  EXPECT_EQ(text->find("\"device\""), std::string::npos);
  // The 9 is the length of "Seed": " with its quotes and space, so seed_at is the first character
  // of the Base64 text, which runs to the next quote.
  auto seed_at = text->find("\"Seed\": \"") + 9;
  auto blob = base::Base64DecodeStrict(text->substr(seed_at, text->find('"', seed_at) - seed_at));
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(blob->starts_with("TDP1"));
  // A blob of one field does not open as another.
  EXPECT_FALSE(sealing_.protector->Unprotect("mobile-paired-device:Lookup", *blob).has_value());
  EXPECT_EQ(sealing_.protector->Unprotect("mobile-paired-device:Seed", *blob).value(),
            std::string(32, 'a'));

  // The derived id was written into the sealed file, so the second read takes it from there and it
  // stays the same.
  auto again = ParsePhoneRecords(*text, sealing_.Unseal(), &clear);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(clear);
  EXPECT_EQ((*again)[1].id, derived);
  EXPECT_EQ((*again)[1].lookup, Lookup('B'));

  // The legacy single record, ids derived the same on every read.
  auto legacy = ParsePhoneRecords(ClearRecord("", 'b', 'B'), sealing_.Unseal(), &clear);
  // The seed is the one of the second record above, so the id must come out equal though the
  // file's layout differs.
  ASSERT_TRUE(legacy.has_value());
  EXPECT_TRUE(clear);
  EXPECT_EQ((*legacy)[0].id, derived);
  // Keys match without regard to case.
  auto lower = ParsePhoneRecords("{\"VERSION\":2,\"Devices\":[{\"seed\":\"" + Clear64('c') +
                                     "\",\"relay\":\"https://r.example\",\"lookup\":\"x\"}]}",
                                 sealing_.Unseal());
  ASSERT_TRUE(lower.has_value()) << lower.error().message();
  EXPECT_EQ((*lower)[0].relay, "https://r.example");
}

TEST_F(PhoneRecordsTest, FaultsFailTheWholeFile) {
  // Nine is one more than kMaxPhones. Seeds run from 'a' to 'i' and lookups from 'A' to 'I', so no
  // two records clash and only the count can fail.
  std::string nine = "{\"version\":2,\"devices\":[";
  for (int i = 0; i < 9; ++i)
    nine +=
        (i ? "," : "") + ClearRecord("", static_cast<char>('a' + i), static_cast<char>('A' + i));
  nine += "]}";
  testing::Sealing other{dir_.Path("other-key.json")};
  std::vector<PhoneRecord> one;
  one.push_back(std::move((*ParsePhoneRecords(ClearRecord("", 'a', 'A'), sealing_.Unseal()))[0]));
  // Sealed under the other key file, so it is well formed and fails only when this test's key
  // tries to open it.
  std::string foreign = *EncodePhoneRecords(one, other.Seal());
  // Each case has one fault. The records with the same lookup have different seeds, so their
  // derived ids differ; those with the same id have different lookups.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"nine", nine},
      {"same lookup", "{\"version\":2,\"devices\":[" + ClearRecord("", 'a', 'A') + "," +
                          ClearRecord("", 'b', 'A') + "]}"},
      {"same id", "{\"version\":2,\"devices\":[" + ClearRecord("x", 'a', 'A') + "," +
                      ClearRecord("x", 'b', 'B') + "]}"},
      {"short seed", "{\"Seed\":\"" +
                         base::Base64Encode(std::string(31, 'a'), base::Base64Alphabet::Std) +
                         "\",\"Relay\":\"https://r.example\",\"Lookup\":\"x\"}"},
      {"bad relay", ClearRecord("", 'a', 'A', "http://relay.example")},
      {"no lookup", "{\"Seed\":\"" + Clear64('a') + "\",\"Relay\":\"https://r.example\"}"},
      {"another user's key", foreign},
      {"not json", "{"},
      {"devices not a list", "{\"version\":3,\"devices\":{}}"},
  };
  for (const auto& c : cases) {
    auto r = ParsePhoneRecords(c.bytes, sealing_.Unseal());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "无法读取手机配对记录") << c.name;
  }
  // The key is present though its value is null, so this is a list with no phones and not a legacy
  // record.
  auto empty = ParsePhoneRecords("{\"version\":3,\"devices\":null}", sealing_.Unseal());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PhoneIDs, FormAndBackoff) {
  auto a = NewPhoneID();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, NewPhoneID().value_or(""));
}

// A random source that fails makes no id, whatever it left in the buffer;
// the bytes of one that works are the id.
TEST(PhoneIDs, TheRandomSourceDecides) {
  size_t asked = 0;
  auto failing = NewPhoneID([&](void* buf, size_t n) {
    // The failing source is asked for all 12 bytes and zeroes them, so an id built despite the
    // error would be 24 zeros.
    asked = n;
    std::memset(buf, 0, n);
    return base::Error::New("random source unavailable");
  });
  EXPECT_EQ(asked, 12u);
  ASSERT_FALSE(failing.has_value()) << *failing;
  EXPECT_EQ(failing.error().message(), "random source unavailable");
  auto counted = NewPhoneID([](void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    // Bytes 0xa0 to 0xab show that the id keeps the order of the bytes and writes two digits for
    // each.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(0xa0 + i);
    return base::Error();
  });
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, "a0a1a2a3a4a5a6a7a8a9aaab");
}

}  // namespace
}  // namespace tolv::browser::phone
