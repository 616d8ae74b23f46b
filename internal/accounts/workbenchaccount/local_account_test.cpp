/*
 * Runs LocalAccount's operations against a temporary profile folder, with three real dependencies
 * replaced: a cheap counted key derivation, a counted file writer that can be told to fail, and a
 * clock that moves only by hand. Most tests create an account, act on it, then load a second
 * object from the same file to see what was really stored. A failed password or recovery check
 * blocks the following checks until the test moves the clock on, so the order of refusals and
 * clock steps matters. A befriended peer sets up trusted sessions and reads private state under
 * the account's own locks.
 */
#include "internal/accounts/workbenchaccount/local_account.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/imaging/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::workbenchaccount {

// Reaches the private state the tests set up or inspect: a trusted session
// is installed only by the trusted local login, which these tests leave out.
struct LocalAccountTestPeer {
  // Takes mu_ because KeyLocked expects its caller to hold it. On a locked account the failure is
  // recorded and an empty key comes back, so the test carries on without dereferencing an error.
  static crypto::SecureBytes Key(LocalAccount& a) {
    std::lock_guard lock(a.mu_);
    auto key = a.KeyLocked();
    EXPECT_TRUE(key);
    return key ? std::move(*key) : crypto::SecureBytes();
  }
  // Goes through the same SetKeyLocked that the account uses, so the previous epoch ends and a new
  // epoch and vault lease are drawn. The account takes ownership of the key; callers that need it
  // again pass a clone.
  static void SetKey(LocalAccount& a, crypto::SecureBytes key, bool trusted) {
    std::lock_guard lock(a.mu_);
    a.SetKeyLocked(std::move(key), trusted);
  }
  // Changes the record in memory only. The file keeps its earlier content until an operation saves
  // a record built from this one.
  static void InstallRecord(LocalAccount& a, AccountRecord record) {
    std::lock_guard lock(a.mu_);
    a.InstallRecordLocked(std::move(record));
  }
  // Returns a copy, so later operations do not alter what the test holds. An account must exist,
  // because RecordLocked gives null without one and the pointer is dereferenced at once.
  static AccountRecord Record(LocalAccount& a) {
    std::lock_guard lock(a.mu_);
    return *a.RecordLocked();
  }
  // Takes state_mu_ and not mu_, since that is the lock that guards the session flag.
  static bool TrustedSession(LocalAccount& a) {
    std::lock_guard lock(a.state_mu_);
    return a.trusted_session_;
  }
};

namespace {

using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using Peer = LocalAccountTestPeer;
using namespace std::chrono_literals;

// Both passwords, 14 and 15 characters long, meet the eight-character minimum, so a refusal that
// involves them has another cause.
constexpr std::string_view kFirstPassword = "first password";
constexpr std::string_view kNewPassword = "second password";

std::string Message(const base::Error& err) { return err.message(); }
template <class T>
std::string Message(const base::Result<T>& r) {
  // A success becomes an empty string, so comparing it with an expected refusal fails the
  // assertion and never reads the error of a good result.
  return r ? std::string() : r.error().message();
}

// Builds the form used for device secrets and the desktop key. For 32 bytes the encoder gives 44
// characters ending in one '=', which leaves 43; for 31 bytes two '=' go and 42 remain.
std::string Base64Unpadded(std::span<const uint8_t> bytes) {
  std::string s = json::Base64Encode(bytes.data(), bytes.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

class LocalAccountTest : public TempDirTest {
 protected:
  // The profile is a subfolder of its own, so listing it shows just what the account put there.
  // The base set-up runs first because dir_ is used right after it.
  void SetUp() override {
    TempDirTest::SetUp();
    profile_ = dir_ + "/profile";
    ASSERT_EQ(::mkdir(profile_.c_str(), 0700), 0);
  }

  // The lambdas capture the fixture, so all accounts of a test share the counters, the failure
  // switch and the clock, and none may outlive the fixture. The back-off deadline is a member of
  // each account and is not shared. The protector stays empty and takes the default.
  AccountOptions Options() {
    AccountOptions o;
    // A cheap stand-in for Argon2id; the real one has its known-answer test.
    o.derive = [this](std::string_view password,
                      std::span<const uint8_t> salt) -> base::Result<crypto::SecureBytes> {
      ++derivations_;
      // Runs while the calling operation holds mu_, so a hook that blocks freezes that operation
      // in mid-derivation. A hook must not start an operation on the same account, which would
      // wait for mu_ for ever.
      if (derive_hook_) derive_hook_();
      // Salt and password both enter the digest, so the same password under a fresh salt gives
      // another wrapping key, as with the real derivation. SHA-256 gives 32 bytes.
      std::string m(salt.begin(), salt.end());
      m.append(password);
      auto digest = crypto::Sha256(crypto::AsBytes(m));
      return crypto::SecureBytes(digest);
    };
    o.write = [this](const std::string& path, const std::string& text) -> base::Error {
      // Counts attempts, failed ones included. A simulated failure returns before the disk is
      // touched, so the old file stays byte for byte, while an unchanged count shows that the
      // operation stopped before trying to save.
      ++writes_;
      if (fail_writes_) return base::Error::New("write " + path + ": no space left on device");
      return platform::WritePrivateFile(path, text);
    };
    o.now = [this] { return now_.load(); };
    return o;
  }

  // Each call gives an independent object on the same file, locked at first and with its own
  // back-off. That is how the tests tell what reached the disk from what is merely held in memory.
  std::shared_ptr<LocalAccount> Load() {
    auto a = LocalAccount::Load(profile_, Options());
    EXPECT_TRUE(a) << Message(a);
    return a ? *a : nullptr;
  }

  // A loaded account with a record, unlocked; the recovery key in recovery_.
  std::shared_ptr<LocalAccount> Created() {
    auto a = Load();
    auto key = a->CreateAccount("  Alice  ", kFirstPassword, "");
    EXPECT_TRUE(key) << Message(key);
    // Copied into a plain string because the secure buffer goes away with the local result, while
    // later steps need the text.
    if (key) recovery_ = std::string(key->view());
    return a;
  }

  std::string File() { return ReadFile(profile_ + "/account.json"); }
  // The load and the store are two separate steps, which is enough while one thread moves the
  // clock. The value is atomic because operations may read it from other threads.
  void Advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }

  std::string profile_;
  // The newest valid recovery key. A successful reset or regeneration makes the previous one
  // useless, so a test that goes on using recovery_ must store the new text here.
  std::string recovery_;
  // Carries a credential from the setup step of a failing-write case to its operation, which are
  // separate lambdas.
  DeviceCredential device_;
  std::atomic<int> derivations_{0};
  std::atomic<int> writes_{0};
  std::atomic<bool> fail_writes_{false};
  std::function<void()> derive_hook_;
  // Starts one hour past the clock's zero, so the default value of next_attempt_ already lies in
  // the past and the first check is admitted.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} +
                                                          1h};
};

// ---- Create, unlock, profile, password -------------------------------------------

TEST_F(LocalAccountTest, CreateWritesThePrivateRecordAndUnlocks) {
  auto a = Load();
  EXPECT_FALSE(a->Exists());
  EXPECT_FALSE(a->ViewFor(false).exists);
  EXPECT_EQ(a->path(), profile_ + "/account.json");

  // The spaces in front and the space and tab behind must be trimmed before storing; the view and
  // the file are both expected to hold plain "Alice".
  auto key = a->CreateAccount("  Alice \t", kFirstPassword, "");
  ASSERT_TRUE(key) << Message(key);
  std::string text(key->view());
  // Eight groups of eight upper-case hexadecimal digits.
  ASSERT_EQ(text.size(), 71u);
  // 64 digits and 7 dashes make 71 characters. Counting from zero, the dashes sit at 8, 17, 26 and
  // so on up to 62, which are the positions where i % 9 is 8.
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 9 == 8) {
      EXPECT_EQ(text[i], '-') << i;
    } else {
      // The cast matters because isdigit is undefined for negative values, and plain char may be
      // signed.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) ||
                  (text[i] >= 'A' && text[i] <= 'F'))
          << i;
    }
  }

  EXPECT_TRUE(a->Exists());
  AccountView view = a->ViewFor(false);
  EXPECT_TRUE(view.exists);
  EXPECT_TRUE(view.unlocked);
  EXPECT_TRUE(view.recovery_ready);
  EXPECT_EQ(view.username, "Alice");
  EXPECT_FALSE(view.require_authentication);
  EXPECT_EQ(a->AccessStateFor(false, false).state, AccessState::kOpen);
  EXPECT_EQ(a->VaultLease().size(), 64u);

  std::string file = File();
  EXPECT_EQ(platform::testing::ModeOf(profile_ + "/account.json"), 0600);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.substr(0, 4), "{\n  ");
  auto value = json::Parse(file);
  ASSERT_TRUE(value);
  // Collects the keys in file order. The expected order is not alphabetical, so this pins the
  // written layout, and it also shows that optional parts such as avatar, devices and the lock
  // mark leave no key at all when unset.
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery", "version", "username", "salt", "nonce",
                                            "sealed_key"}));
  EXPECT_EQ((*value)["username"], "Alice");
  EXPECT_EQ(file.find(kFirstPassword), std::string::npos);
  // The recovery key must not be found in the file, with or without its dashes and in either
  // letter case, so the dashes are removed here and the last search folds both sides to lower
  // case.
  std::string digits = text;
  std::erase(digits, '-');
  EXPECT_EQ(file.find(digits), std::string::npos);
  EXPECT_EQ(base::AsciiLower(file).find(base::AsciiLower(digits)), std::string::npos);

  // A second create changes nothing.
  auto again = a->CreateAccount("Bob", kFirstPassword, "");
  EXPECT_EQ(Message(again), "此配置已创建本地账户，请登录");
  EXPECT_EQ(File(), file);
  EXPECT_EQ(a->ViewFor(false).username, "Alice");

  // A fresh load starts locked and opens with the password.
  auto b = Load();
  EXPECT_TRUE(b->Exists());
  EXPECT_FALSE(b->ViewFor(false).unlocked);
  EXPECT_EQ(b->AccessStateFor(false, false).state, AccessState::kLocked);
  // This object has never been unlocked, so it has no epoch at all. An account that was unlocked
  // and then locked still reports one, already ended.
  EXPECT_FALSE(b->AccessStateFor(false, false).epoch);
  // base::Error is true when it holds a failure, so EXPECT_FALSE on an operation that returns one
  // asserts success. For base::Result it is the other way round: true means a value.
  EXPECT_FALSE(b->Unlock(kFirstPassword));
  EXPECT_TRUE(b->ViewFor(false).unlocked);
  // Both objects hold the same master key although one drew it and the other opened it from the
  // file; the password merely wraps it.
  EXPECT_EQ(Peer::Key(*b).view(), Peer::Key(*a).view());
}

TEST_F(LocalAccountTest, CreateChecksItsInputFirst) {
  auto a = Load();
  // The first three rows break one rule each. The last breaks both and fixes the order, with the
  // name reported before the password. 1025 bytes is one past the upper limit.
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    std::string want;
  } cases[] = {
      {"blank name", "   ", std::string(kFirstPassword), "用户名需要 1–40 个字符，不能包含换行"},
      {"short password", "Alice", "short", "密码至少 8 个字符，最多 1024 字节"},
      {"1025-byte password", "Alice", std::string(1025, 'p'), "密码至少 8 个字符，最多 1024 字节"},
      {"name before password", "a\nb", "short", "用户名需要 1–40 个字符，不能包含换行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(a->CreateAccount(c.username, c.password, "")), c.want);
  }
  // Bad input is refused before the costly derivation and before any write, which the untouched
  // counters show.
  EXPECT_EQ(derivations_, 0);
  EXPECT_EQ(writes_, 0);
  EXPECT_FALSE(platform::testing::Exists(profile_ + "/account.json"));
}

TEST_F(LocalAccountTest, UnlockRules) {
  {
    // The scope ends this object without a record before an account file is created in the same
    // profile.
    auto empty = Load();
    EXPECT_EQ(Message(empty->Unlock(kFirstPassword)), "请先创建本地账户");
  }
  // The returned object is dropped at once. Only its file is wanted, so that the next load starts
  // locked.
  Created();
  auto a = Load();
  EXPECT_EQ(Message(a->Unlock("wrong password")), "密码不正确");
  EXPECT_FALSE(a->ViewFor(false).unlocked);
  // The wrong password started the one-second back-off. Without this step the next call would
  // answer "请稍后再试" and never reach the length rule.
  Advance(1s);
  // Over 1024 bytes fails without a derivation.
  int before = derivations_;
  EXPECT_EQ(Message(a->Unlock(std::string(1025, 'p'))), "密码不正确");
  EXPECT_EQ(derivations_, before);
  Advance(1s);
  EXPECT_FALSE(a->Unlock(kFirstPassword));
  EXPECT_TRUE(a->ViewFor(false).unlocked);

  // Unlocking again replaces the epoch and the lease.
  Access first = a->AccessForService();
  std::string lease = a->VaultLease();
  ASSERT_TRUE(first.epoch);
  EXPECT_FALSE(a->Unlock(kFirstPassword));
  Access second = a->AccessForService();
  ASSERT_TRUE(second.epoch);
  // The context copied out before the second unlock still sees the cancellation, and requests
  // admitted under the old epoch rely on that.
  EXPECT_TRUE(first.epoch->done());
  EXPECT_FALSE(second.epoch->done());
  EXPECT_NE(a->VaultLease(), lease);
}

TEST_F(LocalAccountTest, ProfileAndPassword) {
  auto a = Created();
  EXPECT_FALSE(a->UpdateProfile(" Bob ", ""));
  EXPECT_EQ(a->ViewFor(false).username, "Bob");
  EXPECT_NE(File().find("\"Bob\""), std::string::npos);
  EXPECT_EQ(Message(a->UpdateProfile("", "")), "用户名需要 1–40 个字符，不能包含换行");

  // An avatar is stored normalised; a refused one writes nothing; an empty
  // one removes it.
  auto png = imaging::testing::MakePNG(imaging::testing::Busy(20, 10));
  ASSERT_FALSE(a->UpdateProfile(
      "Bob", "data:image/png;base64," + json::Base64Encode(png.data(), png.size())));
  std::string avatar = a->ViewFor(false).avatar;
  EXPECT_TRUE(avatar.starts_with("data:image/png;base64,")) << avatar.substr(0, 40);
  EXPECT_NE(File().find(avatar), std::string::npos);
  const std::string with_avatar = File();
  // Comparing the count as well as the file shows that a refused image never reaches the writer,
  // not even to store identical text.
  const int writes = writes_;
  EXPECT_EQ(Message(a->UpdateProfile("Bob", "data:image/gif;base64,R0lGODlh")),
            "请选择 PNG 或 JPEG 图片");
  EXPECT_EQ(writes_, writes);
  EXPECT_EQ(File(), with_avatar);
  ASSERT_FALSE(a->UpdateProfile("Bob", ""));
  EXPECT_EQ(a->ViewFor(false).avatar, "");
  // An empty avatar removes the key from the file; it is not stored as an empty string.
  EXPECT_EQ(File().find("avatar"), std::string::npos);

  auto master = Peer::Key(*a);
  // The new password's length is refused without starting the back-off: the next line gets "密码不正确"
  // with no clock step in between.
  EXPECT_EQ(Message(a->ChangePassword(kFirstPassword, "short")),
            "密码至少 8 个字符，最多 1024 字节");
  EXPECT_EQ(Message(a->ChangePassword("wrong password", kNewPassword)), "密码不正确");
  Advance(1s);
  // A password change wraps the same master key anew, so the epoch taken here must still be
  // running afterwards and admitted work is not interrupted.
  auto epoch = a->AccessForService().epoch;
  EXPECT_FALSE(a->ChangePassword(kFirstPassword, kNewPassword));
  // The session is untouched.
  EXPECT_FALSE(epoch->done());
  EXPECT_TRUE(a->ViewFor(false).unlocked);

  auto b = Load();
  EXPECT_EQ(Message(b->Unlock(kFirstPassword)), "密码不正确");
  Advance(1s);
  EXPECT_FALSE(b->Unlock(kNewPassword));
  EXPECT_EQ(Peer::Key(*b).view(), master.view());  // the master key never changes

  a->Lock();
  EXPECT_EQ(Message(a->UpdateProfile("Carol", "")), "请先解锁 Tolv");
  EXPECT_EQ(Message(a->ChangePassword(kNewPassword, kFirstPassword)), "请先解锁 Tolv");
}

TEST_F(LocalAccountTest, LenientFileIsRewrittenInItsOwnForm) {
  Created();
  // The same record with "Version", an unknown key and a carried value.
  auto value = json::Parse(File());
  ASSERT_TRUE(value);
  json::Value odd = json::Value::object();
  odd["recovery"] = (*value)["recovery"];
  odd["mac_login"] = json::Value::parse(R"({"keychain": ["x", 1], "ok": true})");
  // Spelled with a capital on purpose: reading accepts the key in this form, and the next save
  // writes it as "version".
  odd["Version"] = 1;
  odd["username"] = "Alice";
  odd["future"] = "kept nowhere";
  for (const char* k : {"salt", "nonce", "sealed_key"}) odd[k] = (*value)[k];
  platform::testing::WriteFile(profile_ + "/account.json", odd.dump(2), 0600);

  auto a = Load();
  ASSERT_TRUE(a->Exists());
  ASSERT_FALSE(a->Unlock(kFirstPassword));
  // This save forces a rewrite of the whole record. Known keys return in the fixed order, "future"
  // is dropped because the record has no place for it, and mac_login comes back with its value
  // unchanged.
  ASSERT_FALSE(a->UpdateProfile("Alice B", ""));
  auto written = json::Parse(File());
  ASSERT_TRUE(written);
  std::vector<std::string> keys;
  for (auto it = written->begin(); it != written->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery", "mac_login", "version", "username", "salt",
                                            "nonce", "sealed_key"}));
  EXPECT_EQ((*written)["mac_login"], odd["mac_login"]);
  EXPECT_EQ((*written)["version"], 1);
}

// ---- Access states ------------------------------------------------------------------

TEST_F(LocalAccountTest, AccessStates) {
  const std::string kPasswordFreeText =
      "当前电脑处于免密码本机工作区，暂不支持手机访问。请在电脑的「设置 → 账户」设置账户密码"
      "（并可开启「记住登录」），然后点击重新读取。";
  const std::string kNoRememberText =
      "当前电脑未开启「记住登录」，暂不支持手机访问。请在电脑的「设置 → 账户」开启「记住登录」"
      "或用密码重新登录，然后点击重新读取。";
  enum Session { kNone, kFull, kTrusted };
  // In each row, view means the trusted desktop view, and trusted_unlock and trusted_device say
  // which records are present. For a phone outside that view during a trusted session, a
  // trusted_unlock record gives kOpen, whether or not trusted_device is set; without it the answer
  // is kDesktopOnly, not kLocked.
  struct Case {
    Session session;
    bool view;
    bool phone;
    bool trusted_unlock;
    bool trusted_device;
    AccessState want;
  };
  const AccessState O = AccessState::kOpen, L = AccessState::kLocked, D = AccessState::kDesktopOnly;
  const std::vector<Case> cases = {
      // Locked: every request is locked.
      {kNone, false, false, false, false, L},
      {kNone, true, false, false, false, L},
      {kNone, false, true, true, false, L},
      {kNone, true, true, false, true, L},
      // A full session opens everything.
      {kFull, false, false, false, false, O},
      {kFull, false, true, false, false, O},
      {kFull, true, true, false, true, O},
      {kFull, false, true, true, false, O},
      // A trusted session: the desktop view always, phones only with the
      // remember-login record, plain tabs never.
      {kTrusted, true, false, false, false, O},
      {kTrusted, true, true, false, false, O},
      {kTrusted, true, false, false, true, O},
      {kTrusted, true, true, true, false, O},
      {kTrusted, false, false, false, false, L},
      {kTrusted, false, false, true, false, L},
      {kTrusted, false, false, false, true, L},
      {kTrusted, false, true, true, false, O},
      {kTrusted, false, true, false, false, D},
      {kTrusted, false, true, false, true, D},
      {kTrusted, false, true, true, true, O},
  };
  auto a = Created();
  crypto::SecureBytes master = Peer::Key(*a);
  AccountRecord base = Peer::Record(*a);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "session " << c.session << " view " << c.view << " phone "
                                      << c.phone << " trusted_unlock " << c.trusted_unlock
                                      << " trusted_device " << c.trusted_device);
    // Each row starts from the untouched base record, so entries set for one row do not leak into
    // the next.
    AccountRecord r = base;
    if (c.trusted_unlock)
      r.trusted_unlock =
          AccountDevice{std::string(64, 'a'), json::Bytes(12, 1), json::Bytes(48, 2)};
    if (c.trusted_device) r.trusted_device = std::string(64, 'b');
    Peer::InstallRecord(*a, r);
    if (c.session == kNone) {
      a->Lock();
    } else {
      // A clone goes in because a later Lock() wipes the installed key, and the master is needed
      // again for other rows.
      Peer::SetKey(*a, master.Clone(), c.session == kTrusted);
    }
    Access access = a->AccessStateFor(c.view, c.phone);
    EXPECT_EQ(access.state, c.want);
    // Present in the locked rows too, because creating the account unlocked it once; Lock() ends
    // the epoch but does not remove it.
    ASSERT_TRUE(access.epoch);
    EXPECT_EQ(access.epoch->done(), c.session == kNone);
    // The view knows nothing of phones. In the row with a trusted session, a phone and a
    // trusted_unlock record, access is open while this plain view still shows the account as
    // locked.
    EXPECT_EQ(a->ViewFor(c.view).unlocked, c.session == kFull || (c.session == kTrusted && c.view));
    // The text depends on trusted_device alone. With both records present the password-free text
    // is given, and the session kind plays no part.
    EXPECT_EQ(a->DesktopOnlyMobileMessage(),
              c.trusted_device ? kPasswordFreeText : kNoRememberText);
    EXPECT_EQ(a->IsTrustedLocal(), c.trusted_device);
    // Background work asks as the desktop view does.
    EXPECT_EQ(a->AccessForService().state, c.session == kNone ? L : O);
  }

  // A service without an account object.
  Access none = AccessStateFor(nullptr, true, true);
  EXPECT_EQ(none.state, AccessState::kLocked);
  EXPECT_FALSE(none.epoch);
  EXPECT_FALSE(Exists(nullptr));
  EXPECT_EQ(DesktopOnlyMobileMessage(nullptr), "Tolv 已锁定，请先登录");
  EXPECT_TRUE(Exists(a.get()));
}

TEST_F(LocalAccountTest, LockAccessWithoutRecord) {
  auto a = Load();
  EXPECT_FALSE(a->LockAccess(false));
  EXPECT_FALSE(a->LockAccess(true));
  a->Lock();
  EXPECT_EQ(writes_, 0);
  EXPECT_FALSE(platform::testing::Exists(profile_ + "/account.json"));
  // An empty folder also rules out a leftover temporary file, which checking for account.json
  // alone would miss.
  EXPECT_TRUE(platform::testing::ListDir(profile_).empty());
  EXPECT_FALSE(a->Exists());
}

TEST_F(LocalAccountTest, EndingTheEpochCancelsBoundWork) {
  auto a = Created();
  // Each way of locking, or of replacing the key, ends the epoch that
  // admitted the work.
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  std::vector<Case> cases = {
      {"lock", [&] { a->Lock(); }},
      {"manual lock", [&] { EXPECT_FALSE(a->LockAccess(false)); }},
      {"another unlock", [&] { EXPECT_FALSE(a->Unlock(kFirstPassword)); }},
      {"recovery reset",
       [&] {
         auto key = a->ResetPassword(recovery_, kFirstPassword);
         ASSERT_TRUE(key) << Message(key);
         recovery_ = std::string(key->view());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two lock cases leave the account locked, so it is opened again here. "another unlock"
    // therefore starts from an unlocked account and shows that replacing the key is enough to end
    // the epoch.
    if (!a->ViewFor(false).unlocked) {
      ASSERT_FALSE(a->Unlock(kFirstPassword));
    }
    Access access = a->AccessForService();
    ASSERT_EQ(access.state, AccessState::kOpen);
    ASSERT_TRUE(access.epoch);
    // A request context bound to the epoch, and a worker waiting on it.
    auto [request, cancel_request] = base::WithCancel(*access.epoch);
    std::atomic<bool> stopped{false};
    // The worker holds its own copy of the context. Its wait ends as soon as the context does; the
    // 10 s limit just turns a missed cancellation into a failed check and not a hang.
    std::thread worker([&, ctx = request] { stopped = ctx.wait_for(10s); });
    c.end();
    // Checked before the join, because the cancellation must have reached the derived context by
    // the time the locking call returns.
    EXPECT_TRUE(request.done());
    worker.join();
    EXPECT_TRUE(stopped);
    // Released last. Called any earlier, it would end the context itself and hide an epoch that
    // was never cancelled.
    cancel_request();
  }
}

// ---- Manual lock and the mark ----------------------------------------------------

TEST_F(LocalAccountTest, ManualLockSetsTheMarkAndUnlockClearsIt) {
  auto a = Created();
  auto device = a->EnrollDevice("biometric");
  ASSERT_TRUE(device);
  EXPECT_FALSE(a->LockAccess(false));
  EXPECT_FALSE(a->ViewFor(false).unlocked);
  EXPECT_TRUE(a->ViewFor(false).require_authentication);
  EXPECT_NE(File().find("\"require_authentication\": true"), std::string::npos);
  EXPECT_EQ(a->ViewFor(false).devices.size(), 1u);  // not forgotten

  EXPECT_FALSE(a->Unlock(kFirstPassword));
  EXPECT_FALSE(a->ViewFor(false).require_authentication);
  // Clearing the mark removes the key from the file; it is not stored as false.
  EXPECT_EQ(File().find("require_authentication"), std::string::npos);

  // Logout forgets devices and the remember-login record.
  AccountRecord r = Peer::Record(*a);
  r.trusted_unlock = AccountDevice{std::string(64, 'a'), json::Bytes(12, 1), json::Bytes(48, 2)};
  // The remember-login entry exists in memory alone at this point. LockAccess builds the saved
  // record from the installed one, so the reload below shows that the entry was dropped before the
  // write.
  Peer::InstallRecord(*a, r);
  EXPECT_FALSE(a->LockAccess(true));
  AccountView view = a->ViewFor(false);
  EXPECT_TRUE(view.devices.empty());
  EXPECT_FALSE(view.trusted_login);
  EXPECT_TRUE(view.require_authentication);
  auto loaded = Load();
  EXPECT_FALSE(Peer::Record(*loaded).trusted_unlock);
  EXPECT_TRUE(Peer::Record(*loaded).devices.empty());
}

// ---- Failing writes -----------------------------------------------------------------

TEST_F(LocalAccountTest, FailedWritesChangeNothing) {
  struct Case {
    const char* name;
    // Brings the account into the state before the operation.
    std::function<void(LocalAccount&)> setup;
    std::function<std::string(LocalAccount&)> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"profile", nullptr, [](LocalAccount& a) { return Message(a.UpdateProfile("Bob", "")); },
       "资料未能保存，请重试"},
      {"password", nullptr,
       [](LocalAccount& a) { return Message(a.ChangePassword(kFirstPassword, kNewPassword)); },
       "新密码未能保存，原密码仍然有效"},
      {"manual lock", nullptr, [](LocalAccount& a) { return Message(a.LockAccess(true)); },
       "无法保存账户锁定状态，请重试"},
      {"unlock clearing the mark", [](LocalAccount& a) { EXPECT_FALSE(a.LockAccess(false)); },
       [](LocalAccount& a) { return Message(a.Unlock(kFirstPassword)); },
       "无法保存解锁状态，请重试"},
      {"device unlock clearing the mark",
       [this](LocalAccount& a) {
         auto cred = a.EnrollDevice("biometric");
         ASSERT_TRUE(cred);
         device_ = *cred;
         EXPECT_FALSE(a.LockAccess(false));
       },
       [this](LocalAccount& a) {
         return Message(a.UnlockDevice("biometric", device_.id, device_.secret));
       },
       "无法保存解锁状态，请重试"},
      {"enroll", nullptr, [](LocalAccount& a) { return Message(a.EnrollDevice("automatic")); },
       "快捷登录未能保存，请重试"},
      {"revoke", [](LocalAccount& a) { ASSERT_TRUE(a.EnrollDevice("automatic")); },
       [](LocalAccount& a) { return Message(a.RevokeDevice("automatic")); },
       "快捷登录未能关闭，请重试"},
      {"recovery generate", nullptr,
       [](LocalAccount& a) { return Message(a.GenerateRecovery(kFirstPassword)); },
       "恢复密钥未能保存，原有恢复方式保持有效"},
      {"recovery reset", nullptr,
       [this](LocalAccount& a) { return Message(a.ResetPassword(recovery_, kNewPassword)); },
       "新密码未能保存，原密码与恢复密钥仍然有效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((profile_ + "/account.json").c_str());
    // Creation is refused while a record exists, so each case removes the old file and begins with
    // an account of its own. Setup steps still run with working writes.
    auto a = Created();
    if (c.setup) c.setup(*a);
    Advance(2s);
    const std::string file = File();
    const AccountRecord record = Peer::Record(*a);
    const bool unlocked = a->ViewFor(false).unlocked;
    const Access access = a->AccessForService();

    fail_writes_ = true;
    // The exact text matters: it shows that the operation passed its other checks and failed at
    // the save.
    EXPECT_EQ(c.op(*a), c.want);
    fail_writes_ = false;

    EXPECT_EQ(File(), file);
    // Holds because a record is installed only after it has been written. Installing it first
    // would leave memory ahead of the disk, and a restart would quietly undo the change.
    EXPECT_TRUE(Peer::Record(*a) == record);
    // Cuts both ways. A manual lock that cannot be saved leaves the account unlocked, and an
    // unlock that cannot clear the mark leaves it locked even though the password was right.
    EXPECT_EQ(a->ViewFor(false).unlocked, unlocked);
    Access after = a->AccessForService();
    EXPECT_EQ(after.state, access.state);
    ASSERT_TRUE(after.epoch && access.epoch);
    EXPECT_EQ(after.epoch->state(), access.epoch->state());
    EXPECT_EQ(after.epoch->done(), !unlocked);
    // The old password and recovery key still work.
    Advance(2s);
    EXPECT_FALSE(a->Unlock(kFirstPassword));
    // For the two recovery cases this is the real proof: the key from before the failed operation
    // must still open the account.
    auto reset = a->ResetPassword(recovery_, kFirstPassword);
    EXPECT_TRUE(reset) << Message(reset);
  }

  // A create whose write fails leaves no file and no account.
  ::unlink((profile_ + "/account.json").c_str());
  auto a = Load();
  fail_writes_ = true;
  EXPECT_EQ(Message(a->CreateAccount("Alice", kFirstPassword, "")),
            "账户未能保存，请检查磁盘空间与目录权限");
  EXPECT_FALSE(a->Exists());
  // The key must not be installed before the record is written, or a failed creation would leave
  // an unlocked account with no record behind it.
  EXPECT_FALSE(a->ViewFor(false).unlocked);
  EXPECT_FALSE(platform::testing::Exists(profile_ + "/account.json"));
}

// ---- Back-off -----------------------------------------------------------------------

TEST_F(LocalAccountTest, BackOffCoversEveryPasswordAndRecoveryCheck) {
  auto a = Created();
  int before = derivations_;
  EXPECT_EQ(Message(a->Unlock("wrong password")), "密码不正确");
  EXPECT_EQ(derivations_, before + 1);
  EXPECT_TRUE(a->ViewFor(false).unlocked);  // a failed check does not lock

  // Inside the second: every check is refused without a derivation.
  before = derivations_;
  EXPECT_EQ(Message(a->Unlock(kFirstPassword)), "请稍后再试");
  EXPECT_EQ(Message(a->ChangePassword(kFirstPassword, kNewPassword)), "请稍后再试");
  EXPECT_EQ(Message(a->GenerateRecovery(kFirstPassword)), "请稍后再试");
  // The recovery check shares the deadline with the password checks, so a correct recovery key is
  // turned away as well.
  EXPECT_EQ(Message(a->ResetPassword(recovery_, kNewPassword)), "请稍后再试");
  EXPECT_EQ(derivations_, before);

  // Refusals do not extend it: 1 s after the failure checks run again.
  Advance(999ms);
  EXPECT_EQ(Message(a->Unlock(kFirstPassword)), "请稍后再试");
  // Five refusals came in between, yet the deadline still counts from the first failure. It is
  // refused at 999 ms and admitted at exactly 1000 ms.
  Advance(1ms);
  EXPECT_FALSE(a->Unlock(kFirstPassword));
  EXPECT_EQ(derivations_, before + 1);

  // Success clears it: a failure right after starts a fresh second.
  EXPECT_EQ(Message(a->GenerateRecovery("wrong password")), "密码不正确");
  EXPECT_EQ(Message(a->Unlock(kFirstPassword)), "请稍后再试");
  Advance(1s);
  // Device unlocks neither use nor set it.
  auto device = a->EnrollDevice("biometric");
  ASSERT_TRUE(device);
  EXPECT_EQ(Message(a->Unlock("wrong password")), "密码不正确");
  // The failure one line earlier has just started the back-off, yet the device credential opens
  // the account at the same clock time.
  EXPECT_FALSE(a->UnlockDevice("biometric", device->id, device->secret));
  // 43 characters is the proper length for a secret, so this refusal comes from the seal and not
  // from the form of the text.
  EXPECT_EQ(Message(a->UnlockDevice("biometric", device->id, std::string(43, 'A'))),
            "快捷登录凭据无效");
  Advance(1s);
  EXPECT_FALSE(a->Unlock(kFirstPassword));
}

// ---- Memory release -----------------------------------------------------------------

TEST_F(LocalAccountTest, MemoryIsReleasedAfterTheLastDerivation) {
  auto a = Created();
  // Let a release scheduled by the creation run out (real timer, 1 s).
  for (int i = 0; i < 500 && MemoryReleasePending(); ++i) std::this_thread::sleep_for(10ms);
  // Creating the account scheduled a real release. It must have fired before the hooks are
  // replaced, because a release still pending would keep the next derivation from scheduling one
  // on the fake timer.
  ASSERT_FALSE(MemoryReleasePending());

  std::vector<std::function<void()>> timers;
  std::vector<int> derivations_at_release;
  // The release hooks are not part of the fixture, and the ones set below capture locals of this
  // test. Restoring them in a destructor also covers an ASSERT that returns early.
  struct Restore {
    ~Restore() { SetMemoryReleaseForTest({}, 1000ms); }
  } restore;
  SetMemoryReleaseForTest([&] { derivations_at_release.push_back(derivations_); }, 1000ms,
                          [&](std::chrono::milliseconds, std::function<void()> fire) {
                            // Keeps the callback and does not start a timer, so the test decides
                            // when the release happens.
                            timers.push_back(std::move(fire));
                          });
  EXPECT_EQ(Message(a->Unlock("wrong password")), "密码不正确");
  Advance(1s);
  EXPECT_FALSE(a->Unlock(kFirstPassword));
  EXPECT_FALSE(a->ChangePassword(kFirstPassword, kNewPassword));
  ASSERT_EQ(timers.size(), 1u);  // one timer pending for three derivations
  EXPECT_TRUE(MemoryReleasePending());
  timers[0]();
  // One entry, equal to the current count: the release ran once, after the last derivation and not
  // between two of them.
  EXPECT_EQ(derivations_at_release, std::vector<int>{derivations_.load()});
  EXPECT_FALSE(MemoryReleasePending());

  // No derivation, no timer.
  a->Lock();
  EXPECT_EQ(Message(a->Unlock(std::string(1025, 'x'))), "密码不正确");
  // The oversized password is refused before the derivation, so nothing needs releasing and no
  // timer is added.
  EXPECT_EQ(timers.size(), 1u);
  Advance(1s);
  EXPECT_FALSE(a->Unlock(kNewPassword));
  // Once the first release has fired, the next derivation may schedule another.
  ASSERT_EQ(timers.size(), 2u);
  timers[1]();
  EXPECT_EQ(derivations_at_release.size(), 2u);
}

// ---- Desktop key ----------------------------------------------------------------------

TEST_F(LocalAccountTest, DesktopKey) {
  auto a = Created();
  crypto::SecureBytes master = Peer::Key(*a);
  auto key = a->DesktopKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 43u);
  // Computes the expected value separately, with the master key as the HMAC key and the label as
  // the message.
  crypto::SecureBytes want =
      crypto::HmacSha256(master.span(), crypto::AsBytes(crypto::labels::kDesktopKey));
  EXPECT_EQ(key->view(), Base64Unpadded(want.span()));
  // Guards against handing out the master key itself in the same encoding.
  EXPECT_NE(key->view(), Base64Unpadded(master.span()));
  const std::string first(key->view());

  // Stable across a password change and a recovery reset.
  ASSERT_FALSE(a->ChangePassword(kFirstPassword, kNewPassword));
  EXPECT_EQ(a->DesktopKey()->view(), first);
  auto reset = a->ResetPassword(recovery_, kFirstPassword);
  ASSERT_TRUE(reset) << Message(reset);
  // A recovery reset leaves the account locked, so there is no key to derive from until the new
  // password is used.
  EXPECT_EQ(Message(a->DesktopKey()), "请先登录 Tolv，再打开 Claude Desktop");
  ASSERT_FALSE(a->Unlock(kFirstPassword));
  EXPECT_EQ(a->DesktopKey()->view(), first);

  a->Lock();
  EXPECT_EQ(Message(a->DesktopKey()), "请先登录 Tolv，再打开 Claude Desktop");
}

// ---- Devices ------------------------------------------------------------------------

TEST_F(LocalAccountTest, DeviceEnrolUnlockRevoke) {
  auto a = Created();
  auto bio = a->EnrollDevice("biometric");
  ASSERT_TRUE(bio) << Message(bio);
  EXPECT_EQ(bio->id.size(), 32u);
  EXPECT_EQ(base::AsciiLower(bio->id), bio->id);
  EXPECT_EQ(bio->secret.size(), 43u);
  // The caller gets the only readable copy of the secret; the file must not contain it.
  EXPECT_EQ(File().find(bio->secret), std::string::npos);
  auto automatic = a->EnrollDevice("automatic");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(a->ViewFor(false).devices, (std::map<std::string, std::string>{
                                           {"automatic", automatic->id}, {"biometric", bio->id}}));

  // After a manual lock only the biometric device unlocks, and it clears
  // the mark.
  ASSERT_FALSE(a->LockAccess(false));
  // The credential is correct here. The refusal comes from the mark set by the manual lock, which
  // an automatic login must not override.
  EXPECT_EQ(Message(a->UnlockDevice("automatic", automatic->id, automatic->secret)),
            "Tolv 已手动锁定，请使用指纹或密码");
  EXPECT_FALSE(a->UnlockDevice("biometric", bio->id, bio->secret));
  EXPECT_TRUE(a->ViewFor(false).unlocked);
  EXPECT_FALSE(a->ViewFor(false).require_authentication);
  a->Lock();
  // Works this time because Lock() ends the session in memory and sets no mark, unlike LockAccess
  // above.
  EXPECT_FALSE(a->UnlockDevice("automatic", automatic->id, automatic->secret));
  EXPECT_EQ(Peer::Key(*a).size(), 32u);

  // The refusals.
  std::string secret31 = Base64Unpadded(std::vector<uint8_t>(31, 9));
  // The id is compared before the secret is tried, which gives a foreign id its own text. The
  // padded row carries the right bytes and is still refused, so just the unpadded form counts.
  struct Case {
    const char* name;
    std::string kind, id, secret, want;
  } cases[] = {
      {"face", "face", bio->id, bio->secret, "快捷登录不可用，请使用密码"},
      {"another id", "biometric", automatic->id, bio->secret, "快捷登录授权已失效，请使用密码"},
      {"31-byte secret", "biometric", bio->id, secret31, "快捷登录凭据无效"},
      {"padded secret", "biometric", bio->id, bio->secret + "=", "快捷登录凭据无效"},
      {"secret of another device", "biometric", bio->id, automatic->secret, "快捷登录凭据无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->Lock();
    EXPECT_EQ(Message(a->UnlockDevice(c.kind, c.id, c.secret)), c.want);
    EXPECT_FALSE(a->ViewFor(false).unlocked);
  }

  // A second enrolment of a kind ends the first credential.
  ASSERT_FALSE(a->Unlock(kFirstPassword));
  // The record holds one entry per kind, so enrolling again replaces id and seal together and the
  // first credential fails at the id.
  auto bio2 = a->EnrollDevice("biometric");
  ASSERT_TRUE(bio2);
  a->Lock();
  EXPECT_EQ(Message(a->UnlockDevice("biometric", bio->id, bio->secret)),
            "快捷登录授权已失效，请使用密码");
  EXPECT_FALSE(a->UnlockDevice("biometric", bio2->id, bio2->secret));

  // Enrol and revoke: kinds and the lock.
  EXPECT_EQ(Message(a->EnrollDevice("face")), "请先解锁 Tolv，再设置快捷登录");
  // The account is unlocked at this point, so the text comes from the unknown kind, which shares
  // its refusal with the locked state.
  EXPECT_EQ(Message(a->RevokeDevice("face")), "请先解锁 Tolv");
  EXPECT_FALSE(a->RevokeDevice("automatic"));
  EXPECT_FALSE(a->RevokeDevice("automatic"));  // nothing to remove is no error
  EXPECT_EQ(a->ViewFor(false).devices.count("automatic"), 0u);
  a->Lock();
  EXPECT_EQ(Message(a->EnrollDevice("biometric")), "请先解锁 Tolv，再设置快捷登录");
  EXPECT_EQ(Message(a->RevokeDevice("biometric")), "请先解锁 Tolv");

  ::unlink((profile_ + "/account.json").c_str());
  auto none = Load();
  EXPECT_EQ(Message(none->UnlockDevice("biometric", bio2->id, bio2->secret)),
            "快捷登录不可用，请使用密码");
}

// A seal opens only for the kind and id it was made for. Each row moves or relabels a seal and
// presents the id now stored beside it, so the id comparison passes and the seal itself has to
// refuse.
TEST_F(LocalAccountTest, MovedDeviceSealDoesNotOpen) {
  auto a = Created();
  auto bio = a->EnrollDevice("biometric");
  auto automatic = a->EnrollDevice("automatic");
  ASSERT_TRUE(bio && automatic);
  AccountRecord original = Peer::Record(*a);

  struct Case {
    const char* name;
    std::function<void(AccountRecord&)> edit;
    std::string kind, id, secret;
  };
  const std::string other_id(32, 'f');
  const std::vector<Case> cases = {
      {"biometric seal under automatic",
       [](AccountRecord& r) { r.devices["automatic"] = r.devices["biometric"]; }, "automatic",
       bio->id, bio->secret},
      {"automatic seal under biometric",
       [](AccountRecord& r) { r.devices["biometric"] = r.devices["automatic"]; }, "biometric",
       automatic->id, automatic->secret},
      {"seal under another id", [&](AccountRecord& r) { r.devices["biometric"].id = other_id; },
       "biometric", other_id, bio->secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRecord r = original;
    c.edit(r);
    // The edited record goes through the real encoder and the file, so it loads as a well-formed
    // account and the refusal cannot come from reading it.
    auto text = EncodeAccountRecord(r);
    ASSERT_TRUE(text);
    platform::testing::WriteFile(profile_ + "/account.json", *text, 0600);
    auto loaded = Load();
    ASSERT_TRUE(loaded->Exists());
    EXPECT_EQ(Message(loaded->UnlockDevice(c.kind, c.id, c.secret)), "快捷登录凭据无效");
    EXPECT_FALSE(loaded->ViewFor(false).unlocked);
  }
}

// ---- Recovery key ---------------------------------------------------------------------

TEST_F(LocalAccountTest, RecoveryKeyForms) {
  auto a = Created();
  const std::string kWrong = "恢复密钥不正确或已失效，请核对保存的最新密钥";
  struct Case {
    const char* name;
    std::function<std::string(std::string)> form;
  };
  const std::vector<Case> cases = {
      {"as shown", [](std::string k) { return k; }},
      {"lower case", [](std::string k) { return base::AsciiLower(k); }},
      {"no dashes",
       [](std::string k) {
         std::erase(k, '-');
         return k;
       }},
      {"over lines and tabs",
       [](std::string k) {
         std::erase(k, '-');
         // Cuts the 64 digits into 16, 16 and 32 and puts a space, a line break, a tab, a dash and
         // a final newline around them; reading must drop all of these.
         return " " + k.substr(0, 16) + "\r\n" + k.substr(16, 16) + "\t-" + k.substr(32) + "\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Advance(2s);
    // Every success retires the key it used, so the next row has to start from the key returned
    // here.
    auto next = a->ResetPassword(c.form(recovery_), kFirstPassword);
    ASSERT_TRUE(next) << Message(next);
    EXPECT_NE(std::string(next->view()), recovery_);
    recovery_ = std::string(next->view());
  }

  // 257 characters are refused without opening anything, and start the
  // back-off; 256 with the right key inside are accepted.
  Advance(2s);
  // The key's 71 characters plus 186 spaces make 257, one over the limit. Dropping a single space
  // further down gives 256, which is accepted.
  std::string padded = recovery_ + std::string(257 - recovery_.size(), ' ');
  EXPECT_EQ(Message(a->ResetPassword(padded, kFirstPassword)), kWrong);
  // The right key is turned away, which shows that the oversized text counted as a failed check.
  EXPECT_EQ(Message(a->ResetPassword(recovery_, kFirstPassword)), "请稍后再试");
  EXPECT_EQ(Message(a->Unlock(kFirstPassword)), "请稍后再试");
  Advance(1s);
  padded.pop_back();
  auto next = a->ResetPassword(padded, kFirstPassword);
  ASSERT_TRUE(next) << Message(next);
  recovery_ = std::string(next->view());

  // G is the first letter past the hexadecimal digits. The length stays at 71, so only the
  // character is wrong.
  const std::string not_hex = "G" + recovery_.substr(1);
  // Loses the last digit, leaving 63 of the 64.
  const std::string short_key = recovery_.substr(0, 70);
  for (const std::string& bad : {not_hex, short_key, std::string()}) {
    Advance(1s);
    EXPECT_EQ(Message(a->ResetPassword(bad, kFirstPassword)), kWrong);
  }
  // The new password is checked first, and without an account nothing opens.
  Advance(1s);
  // The recovery key is valid here, so the password text shows which of the two is looked at
  // first.
  EXPECT_EQ(Message(a->ResetPassword(recovery_, "short")), "密码至少 8 个字符，最多 1024 字节");
  ::unlink((profile_ + "/account.json").c_str());
  // Without an account the answer is the same text as for a wrong key.
  EXPECT_EQ(Message(Load()->ResetPassword(recovery_, kFirstPassword)), kWrong);
}

TEST_F(LocalAccountTest, GenerateRecoveryEndsTheOldKey) {
  auto a = Created();
  const std::string old = recovery_;
  EXPECT_EQ(Message(a->GenerateRecovery("wrong password")), "密码不正确");
  Advance(1s);
  auto fresh = a->GenerateRecovery(kFirstPassword);
  ASSERT_TRUE(fresh) << Message(fresh);
  EXPECT_EQ(fresh->size(), 71u);
  EXPECT_NE(fresh->view(), old);
  EXPECT_EQ(Message(a->ResetPassword(old, kNewPassword)),
            "恢复密钥不正确或已失效，请核对保存的最新密钥");
  // Presenting the retired key was a failed check, so the back-off has to run out before the new
  // key is tried.
  Advance(1s);
  EXPECT_TRUE(a->ResetPassword(fresh->view(), kNewPassword));

  a->Lock();
  // The password is the current one, so the refusal comes from the locked state alone.
  EXPECT_EQ(Message(a->GenerateRecovery(kNewPassword)), "请先解锁 Tolv");
}

TEST_F(LocalAccountTest, ResetPasswordLocksAndForgets) {
  auto a = Created();
  crypto::SecureBytes master = Peer::Key(*a);
  ASSERT_TRUE(a->EnrollDevice("biometric"));
  ASSERT_TRUE(a->EnrollDevice("automatic"));
  // A password-free account resumed as a trusted session, with a carried
  // value and a remember-login record.
  AccountRecord r = Peer::Record(*a);
  r.trusted_device = std::string(64, 'c');
  r.mac_login.text = R"({"m":1})";
  // The record and the trusted session are set up in memory, because reaching them normally needs
  // the trusted login. The reset must then clear trusted_device but carry mac_login over.
  Peer::InstallRecord(*a, r);
  Peer::SetKey(*a, master.Clone(), true);
  Access before = a->AccessForService();
  ASSERT_TRUE(before.epoch);
  const std::string old = recovery_;

  auto next = a->ResetPassword(old, kNewPassword);
  ASSERT_TRUE(next) << Message(next);
  EXPECT_NE(next->view(), old);
  EXPECT_TRUE(before.epoch->done());
  EXPECT_FALSE(Peer::TrustedSession(*a));
  // Asked as the trusted view on purpose: a plain view shows a trusted session as locked in any
  // case and would prove nothing.
  AccountView view = a->ViewFor(true);
  EXPECT_FALSE(view.unlocked);
  EXPECT_TRUE(view.require_authentication);
  EXPECT_TRUE(view.devices.empty());
  EXPECT_FALSE(view.trusted_local);
  EXPECT_TRUE(view.recovery_ready);
  EXPECT_EQ(Peer::Record(*a).mac_login.text, R"({"m":1})");

  // On disk as in memory; the old key and password fail, the new ones open
  // the same master key and clear the mark.
  auto loaded = Load();
  // Comparing the encoded text covers the whole record at once, so a field changed in memory but
  // not saved, or the reverse, would show up.
  EXPECT_EQ(*EncodeAccountRecord(Peer::Record(*loaded)), *EncodeAccountRecord(Peer::Record(*a)));
  EXPECT_EQ(Message(loaded->ResetPassword(old, kFirstPassword)),
            "恢复密钥不正确或已失效，请核对保存的最新密钥");
  Advance(1s);
  EXPECT_EQ(Message(loaded->Unlock(kFirstPassword)), "密码不正确");
  Advance(1s);
  EXPECT_FALSE(loaded->Unlock(kNewPassword));
  EXPECT_EQ(Peer::Key(*loaded).view(), master.view());
  EXPECT_FALSE(loaded->ViewFor(false).require_authentication);
}

// ---- Readers never wait behind an operation -------------------------------------------

TEST_F(LocalAccountTest, ReadersAnswerDuringADerivation) {
  auto a = Created();
  a->Lock();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Signals that the derivation has begun, then holds it there until released. Waiting with a
  // predicate also covers a release that is set before the wait starts.
  derive_hook_ = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread unlock([&] { EXPECT_FALSE(a->Unlock(kFirstPassword)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  // The unlock holds the account's lock inside the derivation now.
  auto readers = std::async(std::launch::async, [&] {
    Access access = a->AccessStateFor(false, false);
    AccountView view = a->ViewFor(false);
    return std::make_tuple(access.state, view.exists, view.unlocked, a->Exists(),
                           a->DesktopOnlyMobileMessage().empty(), a->IsTrustedLocal());
  });
  // The outcome is stored and asserted later. Leaving the test here would abandon a joinable
  // thread that is still blocked in the hook, and its destructor would end the process.
  bool answered = readers.wait_for(10s) == std::future_status::ready;
  {
    // The flag changes under the mutex, so the hook cannot miss the notification between testing
    // the flag and going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  unlock.join();
  // The hook refers to locals of this test, so it is removed once the unlocking thread has
  // finished with it.
  derive_hook_ = nullptr;
  ASSERT_TRUE(answered) << "a reader waited behind the derivation";
  auto [state, exists, unlocked, exists2, no_text, trusted_local] = readers.get();
  EXPECT_EQ(state, AccessState::kLocked);
  EXPECT_TRUE(exists);
  // The readers ran while the derivation was held, before the key was installed, so they see the
  // old locked state; the last line sees the new one after the join.
  EXPECT_FALSE(unlocked);
  EXPECT_TRUE(exists2);
  EXPECT_FALSE(no_text);
  EXPECT_FALSE(trusted_local);
  EXPECT_TRUE(a->ViewFor(false).unlocked);
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
