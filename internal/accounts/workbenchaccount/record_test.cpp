/*
 * Tests the account record code through its public functions. The derived key is compared with an
 * external argon2 command, and the name and password rules run through tables of accepted and
 * refused values. The loading tests take a valid record, change it, encode it, write it to a
 * temporary directory and compare the exact refusal text. The memory release tests share
 * process-wide state (the hooks, the pending flag and the kept mapping), so their fixture waits
 * for an earlier release before each test and restores the defaults afterwards.
 */
#include "internal/accounts/workbenchaccount/record.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::accounts::workbenchaccount {
namespace {

using platform::testing::TempDirTest;

// ---- The wrapping key against the reference tool ----------------------------

// What Debian's argon2 tool (built from the same library) derives for the
// account's parameters: -m 16 is 2^16 KiB, -p 2 two lanes on two threads.
std::string ReferenceKey(const std::string& password, const std::string& salt) {
  proc::Command cmd;
  cmd.name = "argon2";
  // The salt is the tool's first positional argument, so it has to be plain text. "-t 3" is the
  // number of passes, "-l 32" the key length in bytes, and "-r" prints only the hexadecimal digits
  // of the key. These values must change together with the ones in AccountWrappingKey.
  cmd.args = {salt, "-id", "-t", "3", "-m", "16", "-p", "2", "-l", "32", "-r"};
  // The tool reads the password from standard input and takes every byte as part of it, so no line
  // feed may be added here.
  cmd.in = proc::Input::Data(password);
  auto out = proc::Run(base::Context::Background(), cmd);
  if (!out) {
    ADD_FAILURE() << "the argon2 tool (scripts/install-deps) did not run: "
                  << out.error().message();
    // ADD_FAILURE records the failure without ending the test. The empty text then fails the
    // caller's check for 64 digits, which does end it.
    return "";
  }
  // The tool ends its output with a line feed, which would break the comparison with the bare
  // digits.
  return std::string(base::TrimSpace(out->out));
}

// Compares whole keys, because a difference in one cost parameter, in the Argon2 variant or in its
// version gives an entirely different key, and existing accounts could then no longer be opened.
TEST(AccountWrappingKey, MatchesTheArgon2Tool) {
  const std::string salt = "tolv-kat-salt-16";
  ASSERT_EQ(salt.size(), kAccountSaltSize);
  struct Case {
    const char* name;
    std::string password;
  };
  // The passwords cover plain ASCII, multi-byte UTF-8 and a long input. 127 bytes is the longest
  // password the command line tool accepts, so the longer ones allowed by the account rules can't
  // be compared this way.
  const std::vector<Case> cases = {
      {"ascii", "correct horse battery staple"},
      {"chinese", "工作台密码测试一二三"},
      {"127 bytes", std::string(127, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = AccountWrappingKey(c.password, crypto::AsBytes(salt));
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_EQ(key->size(), 32u);
    std::string want = ReferenceKey(c.password, salt);
    // 32 bytes make 64 hexadecimal digits. Printing the text on failure shows what the tool said
    // instead of a key.
    ASSERT_EQ(want.size(), 64u) << want;
    EXPECT_EQ(base::HexEncode(key->view()), want);
  }
  // A different salt gives a different key.
  auto a = AccountWrappingKey("correct horse battery staple", crypto::AsBytes(salt));
  // This salt differs from the first one in its last character only and keeps the length of 16.
  auto b = AccountWrappingKey("correct horse battery staple", crypto::AsBytes("tolv-kat-salt-17"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->view(), b->view());
}

// ---- Names and passwords --------------------------------------------------------

std::string Repeat(std::string_view unit, size_t n) {
  // Repeats a whole string, where the std::string constructor repeats a single byte. One Chinese
  // character takes three bytes in UTF-8, so 40 of them are 120 bytes.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The limit counts code points, not bytes: 40 Chinese characters (120 bytes) pass and 41 fail. An
// invalid byte counts as one, so 40 bytes of 0xFF pass too. Of the control characters, NUL,
// carriage return and line feed are refused, while a tab is allowed.
TEST(AccountRules, Names) {
  const std::string kText = "用户名需要 1–40 个字符，不能包含换行";
  struct Case {
    const char* name;
    // The NUL case passes its length explicitly. Built from the bare literal, the string would end
    // at the NUL and become "Al", which is a valid name.
    std::string value;
    bool ok;
  } cases[] = {
      {"plain", "Alice", true},
      {"40 Chinese characters", Repeat("汉", 40), true},
      {"41 Chinese characters", Repeat("汉", 41), false},
      {"40 invalid bytes count as 40", std::string(40, '\xff'), true},
      {"41 invalid bytes", std::string(41, '\xff'), false},
      {"tab inside", "Al\tice", true},
      {"empty", "", false},
      {"line feed", "Al\nice", false},
      {"carriage return", "Al\rice", false},
      {"NUL", std::string("Al\0ice", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error that converts to false means the name is accepted.
    base::Error err = ValidAccountName(c.value);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), kText);
    }
  }
}

// The two limits use different units: the minimum of 8 counts code points, the maximum of 1024
// counts bytes. Seven Chinese characters are 21 bytes and are still too short, while eight (24
// bytes) are enough. Spaces are not trimmed, so "  abc  d" has 8 characters.
TEST(AccountRules, Passwords) {
  const std::string kText = "密码至少 8 个字符，最多 1024 字节";
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {
      {"8 ASCII", "abcdefgh", true},
      {"7 ASCII", "abcdefg", false},
      {"8 Chinese characters (24 bytes)", Repeat("密", 8), true},
      {"7 Chinese characters (21 bytes)", Repeat("密", 7), false},
      {"1024 bytes", std::string(1024, 'a'), true},
      {"1025 bytes", std::string(1025, 'a'), false},
      {"spaces are kept and count", "  abc  d", true},
      {"NUL", std::string("abcd\0efgh", 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidAccountPassword(c.value);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), kText);
    }
  }
}

TEST(AccountRules, BindingIsTheHashOfThePathText) {
  // SHA-256 of the text "/a/account.json".
  EXPECT_EQ(FmtAccountBinding("/a/account.json"), crypto::Sha256Hex("/a/account.json"));
  EXPECT_EQ(FmtAccountBinding("/a/account.json").size(), 64u);
  EXPECT_NE(FmtAccountBinding("/a/account.json"), FmtAccountBinding("/b/account.json"));
  // Compares with a literal, not with a second call of the same hash function, and so also pins
  // the lower-case digits.
  EXPECT_EQ(FmtAccountBinding(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- Loading ------------------------------------------------------------------

AccountDevice Device(std::string id) {
  // The reader checks only the lengths of these two fields: 12 bytes for the nonce and 48 for the
  // sealed key, which is a 32-byte key plus a 16-byte tag. The id comes from the caller because
  // its required length depends on the use: 32 for a quick-login device, 64 for trusted_unlock.
  return AccountDevice{std::move(id), json::Bytes(12, 1), json::Bytes(48, 2)};
}

// A record that passes every check of the reader, as the starting point for the cases below. The
// version stays at its default of 1, and trusted_device and trusted_unlock stay unset because they
// may not occur together. Recovery must be present, since some cases change it through the
// optional without testing it first. Each byte field has its own fill value, so mixed-up fields
// can be told apart.
AccountRecord ValidRecord() {
  AccountRecord r;
  r.recovery = AccountRecovery{json::Bytes(12, 3), json::Bytes(48, 4)};
  r.username = "Alice";
  r.salt = json::Bytes(16, 5);
  r.nonce = json::Bytes(12, 6);
  r.sealed_key = json::Bytes(48, 7);
  r.devices["biometric"] = Device(std::string(32, 'a'));
  return r;
}

std::string Text(const AccountRecord& r) {
  auto text = EncodeAccountRecord(r);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

class ReadAccountRecordTest : public TempDirTest {
 protected:
  // The default mode 0600 meets the private-file rule, so a case that isn't about permissions gets
  // past it to the content checks.
  std::string Write(const std::string& text, mode_t mode = 0600) {
    std::string path = Path("account.json");
    platform::testing::WriteFile(path, text, mode);
    return path;
  }
};

// The texts are repeated here on purpose: the reader's constants are local to its source file, and
// users see these words. Most cases break one rule. A few break two, to pin which refusal comes
// first: the main record, then trust, then recovery, then devices.
TEST_F(ReadAccountRecordTest, Refusals) {
  const std::string kNotPrivate = "本地账户文件权限不安全，请恢复私有文件权限";
  const std::string kDamaged = "本地账户文件损坏，请从备份恢复；已有数据未修改";
  const std::string kTrust = "本机信任记录损坏，请从备份恢复";
  const std::string kRecovery = "账户恢复记录损坏，请从备份恢复；已有数据未修改";
  const std::string kDevices = "本地账户快捷登录记录损坏，请从备份恢复";

  // Each call changes a fresh record, so no case sees another one's changes.
  auto with = [](auto change) {
    AccountRecord r = ValidRecord();
    change(r);
    return Text(r);
  };
  // A valid record padded with white space to exactly n bytes.
  auto padded = [](size_t n) {
    std::string t = Text(ValidRecord());
    // The text ends with "}" and a line feed, so size() - 2 is the position of the closing brace,
    // and the spaces go before it, where JSON allows them. A text of 700 bytes padded to 262,144
    // gets 261,444 spaces. n must not be below the text's size, or the unsigned subtraction wraps
    // around.
    t.insert(t.size() - 2, n - t.size(), ' ');
    return t;
  };

  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string want;  // "" loads
  };
  // The two padded cases sit on both sides of kMaxAccountFileBytes. The reader asks for one byte
  // more than the limit, which is how it notices a file of 262,145 bytes.
  const std::vector<Case> cases = {
      {"valid", Text(ValidRecord()), 0600, ""},
      {"mode 0644", Text(ValidRecord()), 0644, kNotPrivate},
      {"mode 0640", Text(ValidRecord()), 0640, kNotPrivate},
      {"262,144 bytes", padded(262144), 0600, ""},
      {"262,145 bytes", padded(262145), 0600, kDamaged},
      {"not JSON", "{", 0600, kDamaged},
      {"an array", "[]", 0600, kDamaged},
      {"a salt of the wrong type", R"({"version":1,"salt":5})", 0600, kDamaged},
      {"version 2", with([](AccountRecord& r) { r.version = 2; }), 0600, kDamaged},
      {"no version", R"({"username":"a"})", 0600, kDamaged},
      {"15-byte salt", with([](AccountRecord& r) { r.salt.resize(15); }), 0600, kDamaged},
      {"11-byte nonce", with([](AccountRecord& r) { r.nonce.resize(11); }), 0600, kDamaged},
      {"47-byte sealed key", with([](AccountRecord& r) { r.sealed_key.resize(47); }), 0600,
       kDamaged},
      {"trusted device not hex",
       with([](AccountRecord& r) { r.trusted_device = std::string(64, 'g'); }), 0600, kDamaged},
      {"trusted device of 63 digits",
       with([](AccountRecord& r) { r.trusted_device = std::string(63, 'a'); }), 0600, kDamaged},
      {"trusted device of 64 upper-case digits",
       with([](AccountRecord& r) { r.trusted_device = std::string(64, 'A'); }), 0600, ""},
      {"empty name", with([](AccountRecord& r) { r.username = ""; }), 0600, kDamaged},
      {"name with a line feed", with([](AccountRecord& r) { r.username = "a\nb"; }), 0600,
       kDamaged},
      {"trusted device with trusted unlock", with([](AccountRecord& r) {
         // Both values are well formed on their own; the refusal comes from having them together.
         r.trusted_device = std::string(64, 'a');
         r.trusted_unlock = Device(std::string(64, 'b'));
       }),
       0600, kTrust},
      {"trusted unlock with a 32-digit id",
       with([](AccountRecord& r) { r.trusted_unlock = Device(std::string(32, 'b')); }), 0600,
       kTrust},
      {"trusted unlock alone",
       with([](AccountRecord& r) { r.trusted_unlock = Device(std::string(64, 'b')); }), 0600, ""},
      {"damaged record before damaged trust", with([](AccountRecord& r) {
         // The version is checked before the trust fields, so the general damage text wins
         // although this pair would be refused too.
         r.version = 2;
         r.trusted_device = std::string(64, 'a');
         r.trusted_unlock = Device(std::string(64, 'b'));
       }),
       0600, kDamaged},
      {"16-byte recovery nonce", with([](AccountRecord& r) { r.recovery->nonce.resize(16); }), 0600,
       kRecovery},
      {"recovery sealed key of 32 bytes",
       with([](AccountRecord& r) { r.recovery->sealed_key.resize(32); }), 0600, kRecovery},
      {"trust before recovery", with([](AccountRecord& r) {
         // The recovery nonce is also wrong here, but trusted_unlock with its 32-digit id is
         // checked earlier.
         r.recovery->nonce.resize(16);
         r.trusted_unlock = Device(std::string(32, 'b'));
       }),
       0600, kTrust},
      {"a face device",
       with([](AccountRecord& r) { r.devices["face"] = Device(std::string(32, 'c')); }), 0600,
       kDevices},
      {"a device id of 31 characters",
       with([](AccountRecord& r) { r.devices["automatic"] = Device(std::string(31, 'c')); }), 0600,
       kDevices},
      {"recovery before devices", with([](AccountRecord& r) {
         // The recovery check runs before the loop over the devices, so the unknown kind "face" is
         // not reached.
         r.recovery->nonce.resize(16);
         r.devices["face"] = Device(std::string(32, 'c'));
       }),
       0600, kRecovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.text, c.mode);
    auto rec = ReadAccountRecord(path);
    if (c.want.empty()) {
      EXPECT_TRUE(rec) << rec.error().message();
    } else {
      ASSERT_FALSE(rec);
      // The message is the user text alone, also where the reader attached a cause, as it does for
      // a wrong file mode.
      EXPECT_EQ(rec.error().message(), c.want);
      // Callers recognise a missing account by ErrNotExist, so a refused file must not look like a
      // missing one.
      EXPECT_FALSE(base::Is(rec.error(), base::ErrNotExist()));
    }
    EXPECT_EQ(platform::testing::ReadFile(path), c.text);  // never changed
    ::unlink(path.c_str());
  }
}

TEST_F(ReadAccountRecordTest, MissingFileAndDirectory) {
  // For a missing file the reader passes the error on without a user text of its own, which keeps
  // it recognisable.
  auto rec = ReadAccountRecord(Path("account.json"));
  ASSERT_FALSE(rec);
  EXPECT_TRUE(base::Is(rec.error(), base::ErrNotExist()));

  // Mode 0700 already keeps others out, so what is refused here is the directory in place of a
  // regular file. The reader reports that with the same text as wrong permissions.
  ASSERT_EQ(::mkdir(Path("account.json").c_str(), 0700), 0);
  rec = ReadAccountRecord(Path("account.json"));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "本地账户文件权限不安全，请恢复私有文件权限");
}

// Keys match without regard to case, unknown keys are skipped, and mac_login is kept as raw text.
// The Base64 values are written by hand so that decoding doesn't depend on the encoder under test.
TEST_F(ReadAccountRecordTest, LenientKeysAndCarriedValues) {
  std::string text = R"({
  "mac_login": {"b": [1, 2, {"c": null}], "a": "x"},
  "Version": 1,
  "USERNAME": "Alice",
  "salt": "BQUFBQUFBQUFBQUFBQUFBQ==",
  "nonce": "BgYGBgYGBgYGBgYG",
  "sealed_key": "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH",
  "future_key": {"anything": true}
})";
  auto rec = ReadAccountRecord(Write(text));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->version, 1);
  EXPECT_EQ(rec->username, "Alice");
  EXPECT_EQ(rec->salt, json::Bytes(16, 5));
  // The raw text is kept to the byte, including its spaces and the order of its keys.
  EXPECT_EQ(rec->mac_login.text, R"({"b": [1, 2, {"c": null}], "a": "x"})");

  auto written = EncodeAccountRecord(*rec);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->back(), '\n');
  // An unknown key is lost when the record is written again; only declared fields are carried.
  EXPECT_EQ(written->find("future_key"), std::string::npos);
  EXPECT_EQ(written->find("Version"), std::string::npos);
  // The carried value is the same JSON, written where its field is declared.
  auto value = json::Parse(*written);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  // The comparison of keys relies on the parsed object keeping the order of the text.
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mac_login", "version", "username", "salt", "nonce",
                                            "sealed_key"}));
  // Compares parsed values, because indentation may change the white space inside the carried
  // text.
  EXPECT_EQ((*value)["mac_login"], json::Value::parse(R"({"b": [1, 2, {"c": null}], "a": "x"})"));
}

// Sets each optional field except trusted_device, which would conflict with trusted_unlock, and
// checks that the keys follow the order in JsonFields.
TEST(AccountRecordText, FieldOrderAndOmissions) {
  AccountRecord r = ValidRecord();
  r.trusted_unlock = Device(std::string(64, 'b'));
  // A bare number shows that the carried value need not be an object.
  r.mac_login.text = "7";
  r.avatar = "data:image/png;base64,AA==";
  // This field is left out while false, so it has to be true to appear among the keys.
  r.require_authentication = true;
  auto text = EncodeAccountRecord(r);
  ASSERT_TRUE(text);
  auto value = json::Parse(*text);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery", "mac_login", "trusted_unlock", "version",
                                            "username", "avatar", "salt", "nonce", "sealed_key",
                                            "devices", "require_authentication"}));
  // Padded standard Base64: 16, 12 and 48 bytes give 24, 16 and 64 characters.
  EXPECT_EQ((*value)["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ((*value)["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ((*value)["sealed_key"].get<std::string>().size(), 64u);
  // These 16 characters pin the two-space indentation and the single space after the colon.
  EXPECT_EQ(text->substr(0, 16), "{\n  \"recovery\": ");

  AccountRecord minimal = ValidRecord();
  // Together with the device list cleared next, this removes the optional parts that ValidRecord
  // fills in. What remains are the five fields that are written even when nothing optional is set.
  minimal.recovery.reset();
  minimal.devices.clear();
  text = EncodeAccountRecord(minimal);
  ASSERT_TRUE(text);
  value = json::Parse(*text);
  keys.clear();
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "username", "salt", "nonce", "sealed_key"}));
}

// ---- Memory release -----------------------------------------------------------------

// Waits (bounded) for a condition that another thread makes true.
template <class F>
bool Eventually(F f) {
  // Up to 1000 rounds of 10 ms give a limit of about 10 seconds. The check after the loop covers a
  // change during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A flag left set by an earlier test would make ScheduleMemoryRelease return at once, and no timer
// would start for the current one.
class MemoryReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A release scheduled by an earlier test runs out first.
    ASSERT_TRUE(Eventually([] { return !MemoryReleasePending(); }));
  }
  // Empty functions bring back the default release and the deadline timer. Without this the global
  // hooks would keep lambdas that refer to local variables of a finished test.
  void TearDown() override { SetMemoryReleaseForTest({}, std::chrono::milliseconds(1000)); }
};

TEST_F(MemoryReleaseTest, OneTimerAtATime) {
  std::atomic<int> released{0};
  // The injected timer only stores its callback, so the test decides when the deadline passes and
  // needs no waiting.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  SetMemoryReleaseForTest([&] { ++released; }, std::chrono::milliseconds(1000),
                          [&](std::chrono::milliseconds delay, std::function<void()> fire) {
                            timers.emplace_back(delay, std::move(fire));
                          });
  ScheduleMemoryRelease();
  // The first call set the pending flag; this one and the next find it set and return without a
  // timer.
  ScheduleMemoryRelease();
  ScheduleMemoryRelease();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, std::chrono::milliseconds(1000));
  EXPECT_TRUE(MemoryReleasePending());
  EXPECT_EQ(released, 0);

  // Plays the deadline: the callback clears the pending flag and then calls the injected release.
  timers[0].second();
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(MemoryReleasePending());

  // The next derivation starts the next timer.
  ScheduleMemoryRelease();
  ASSERT_EQ(timers.size(), 2u);
  timers[1].second();
  EXPECT_EQ(released, 2);
}

// Derivations share one kept mapping; one that finds it busy takes its own
// memory. Every key stays right, whichever memory it was made in, also
// after the release handed the mapping's pages back to the system.
TEST_F(MemoryReleaseTest, DerivationMemoryIsReusedAndHandedBack) {
  const std::string salt = "tolv-kat-salt-16";
  const std::string want = ReferenceKey("correct horse battery staple", salt);
  ASSERT_EQ(want.size(), 64u) << want;
  // On failure this returns the error text in place of the key, so the comparison prints the
  // reason.
  auto derive = [&] {
    auto key = AccountWrappingKey("correct horse battery staple", crypto::AsBytes(salt));
    return key ? base::HexEncode(key->view()) : key.error().message();
  };

  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The elements are read only after all the threads are joined.
  std::vector<std::string> keys(3);
  {
    std::vector<std::thread> threads;
    for (auto& k : keys) threads.emplace_back([&] { k = derive(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& k : keys) EXPECT_EQ(k, want);
  // No other derivation is running now, so this one can take the kept mapping.
  EXPECT_EQ(derive(), want);
  // 64 MiB of the kept mapping were touched by the derivations.
  EXPECT_GE(DerivationArenaResidentBytesForTest(), size_t{60} << 20);

  // The default release hands the pages back; the next derivation faults
  // fresh ones and still gives the same key.
  SetMemoryReleaseForTest({}, std::chrono::milliseconds(20));
  ScheduleMemoryRelease();
  ASSERT_TRUE(Eventually([] { return !MemoryReleasePending(); }));
  EXPECT_EQ(DerivationArenaResidentBytesForTest(), 0u);
  EXPECT_EQ(derive(), want);
}

TEST_F(MemoryReleaseTest, TheDeadlineTimerFires) {
  std::atomic<int> released{0};
  // No timer is given, so the real deadline timer runs and the release is called on its thread.
  SetMemoryReleaseForTest([&] { ++released; }, std::chrono::milliseconds(20));
  ScheduleMemoryRelease();
  ScheduleMemoryRelease();
  // Two requests must lead to one release. The callback clears the pending flag before it calls
  // the release, so once the count is 1 the next check can expect the flag to be clear.
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  EXPECT_FALSE(MemoryReleasePending());
  ScheduleMemoryRelease();
  // Shows that a new timer can start after the first has fired. The wait also keeps the counter
  // alive until the second callback has used it.
  ASSERT_TRUE(Eventually([&] { return released.load() == 2; }));
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
