// The trusted local login, the managed auto-unlock and their route, in
// process with a cheap key derivation and a data protector on a key file of
// the test's own.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include "internal/foundation/json/nlohmann.h"
#include <set>

#include "internal/accounts/workbenchaccount/routes.h"
#include "internal/accounts/workbenchaccount/token_files.h"
#include "internal/accounts/workbenchaccount/vault_test_util.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/trustedlogin/protocol.h"

namespace tolv::accounts::workbenchaccount {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using testing::kPassword;

// Used as a new password, so it has to satisfy ValidAccountPassword as well as differ from
// kPassword.
constexpr std::string_view kOtherPassword = "another password 2";

// A missing folder gives an empty set, the same as an empty one; a test that must tell them apart
// has to ask for the folder itself.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

// A file that cannot be examined gives 0, which matches none of the modes the tests expect.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Upper-case digits fail too, so this pins the exact spelling of ids and tokens and not just their
// value.
bool Hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Holds two places to work in: dir_ with the base fixture's password account and its token folder
// tokens_, and the empty profile_ of a managed host with its folder trust_. All accounts share one
// protector, so a token file written through one object can be read by the next, as after a
// restart.
class TrustedLoginTest : public testing::VaultAccountTest {
 protected:
  void SetUp() override {
    VaultAccountTest::SetUp();
    protector_ = std::make_shared<platform::DataProtector>(
        platform::DataProtector::Options{nullptr, dir_ + "/user-data/user-key.json"});
    tokens_ = dir_ + "/user-data/Tolv/trusted-local";
    profile_ = dir_ + "/managed";
    ASSERT_EQ(::mkdir(profile_.c_str(), 0700), 0);
    // Only the path is set. The folder itself is left for WriteTokenFile to make, so its mode is
    // the code's own doing.
    trust_ = profile_ + "/managed-trust";
  }

  // An account of dir with this test's protector and writer.
  std::shared_ptr<LocalAccount> Open(const std::string& dir) {
    // Every call loads the folder into a new object, which is how the tests play a restart: the
    // records come from disk and an unlocked state does not carry over.
    AccountOptions o;
    o.derive = [this](std::string_view password, std::span<const uint8_t> salt) {
      // Counted so that a test can show that a way of unlocking ran no password derivation.
      ++derivations_;
      return testing::CheapDerive(password, salt);
    };
    o.now = [this] { return clock_.Now(); };
    o.write = [this](const std::string& path, const std::string& text) -> base::Error {
      // Only the account file goes through this hook. Token files are still written while it
      // fails, which is what lets the tests see them removed again.
      if (fail_writes_) return base::Error::New("disk full (test)");
      return platform::WritePrivateFile(path, text);
    };
    o.protector = protector_;
    auto a = LocalAccount::Load(dir, std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : nullptr;
  }
  // The password account of the base fixture, unlocked, on this protector.
  std::shared_ptr<LocalAccount> PasswordAccount() {
    auto a = Open(dir_);
    EXPECT_FALSE(a->Unlock(kPassword));
    return a;
  }
  std::string Record(const std::string& dir) { return ReadFile(dir + "/account.json"); }
  nlohmann::json RecordJson(const std::string& dir) {
    // With exceptions off, a file that does not parse gives a discarded value instead of throwing.
    return nlohmann::json::parse(Record(dir), nullptr, false);
  }
  // Needs a record with trusted_unlock, so call it after "enable": without one, value() is asked
  // of a null and throws.
  std::string RememberId() { return RecordJson(dir_)["trusted_unlock"].value("id", ""); }
  // The token text behind a token file, read with the test's protector.
  std::string Token(const std::string& dir, const std::string& id) {
    auto t = ReadTokenFile(*protector_, dir, id);
    EXPECT_TRUE(t);
    return t ? std::string(t->view()) : "";
  }
  void PutTokenFile(const std::string& dir, const std::string& id, const std::string& bytes) {
    ASSERT_FALSE(platform::WritePrivateFile(dir + "/" + id + ".json", bytes));
  }
  // Whether a request from a plain tab or from the desktop window passes.
  static bool OpenFor(const LocalAccount& a, bool trusted_view) {
    // The phone flag is fixed at false, so the two answers differ by the kind of view alone.
    return a.AccessStateFor(trusted_view, false).state == AccessState::kOpen;
  }

  std::shared_ptr<platform::DataProtector> protector_;
  std::string tokens_, profile_, trust_;
  std::atomic<int> derivations_{0};
};

// ---- Remember-login ("enable", "resume", "disable") ---------------------------------

TEST_F(TrustedLoginTest, EnableSealsTheKeyUnderASealedTokenFile) {
  auto a = PasswordAccount();
  // Two devices are enrolled so that the test can show "enable" dropping "automatic" and leaving
  // the other one.
  ASSERT_TRUE(a->EnrollDevice("automatic"));
  ASSERT_TRUE(a->EnrollDevice("biometric"));

  ASSERT_FALSE(a->TrustedLogin("enable", kPassword, tokens_));
  const std::string id = RememberId();
  ASSERT_TRUE(Hex64(id)) << Record(dir_);
  EXPECT_EQ(Names(tokens_), std::set<std::string>{id + ".json"});
  EXPECT_EQ(Mode(tokens_), 0700u);
  EXPECT_EQ(Mode(tokens_ + "/" + id + ".json"), 0600u);
  // The file holds the sealed form; the token itself is in no file.
  const std::string file = ReadFile(tokens_ + "/" + id + ".json");
  const std::string token = Token(tokens_, id);
  ASSERT_TRUE(Hex64(token));
  EXPECT_EQ(file.find(token), std::string::npos);
  // The token must not appear in account.json either; the record holds just the id, the nonce and
  // the sealed key.
  EXPECT_EQ(Record(dir_).find(token), std::string::npos);
  std::string inner;
  ASSERT_FALSE(json::DecodeStrict(file, inner));
  auto blob = json::Base64Decode(inner);
  ASSERT_TRUE(blob);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "TDP1");

  const nlohmann::json rec = RecordJson(dir_);
  EXPECT_FALSE(rec["devices"].contains("automatic")) << "the automatic device gives way";
  EXPECT_TRUE(rec["devices"].contains("biometric"));
  EXPECT_TRUE(a->ViewFor(true).trusted_login);
  // The account was unlocked by password before, so a plain tab still passes after "enable".
  EXPECT_TRUE(OpenFor(*a, false)) << "the session kind does not change";

  // A second enable replaces the record and removes the first token file.
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(a->TrustedLogin("enable", kPassword, tokens_));
  const std::string second = RememberId();
  EXPECT_NE(second, id);
  // Exactly one file is left: the new one was written first, and the old one went after the new
  // record was installed.
  EXPECT_EQ(Names(tokens_), std::set<std::string>{second + ".json"});
}

TEST_F(TrustedLoginTest, EnableRefusals) {
  auto a = PasswordAccount();
  const std::string before = Record(dir_);

  // The wrong password starts the back-off, so the right one is turned away directly after it.
  // Moving the clock on by two seconds ends the wait.
  EXPECT_EQ(a->TrustedLogin("enable", "wrong password", tokens_).message(), "密码不正确");
  EXPECT_EQ(a->TrustedLogin("enable", kPassword, tokens_).message(), "请稍后再试")
      << "the account's back-off covers enable";
  clock_.Advance(std::chrono::seconds(2));

  // The account file cannot be written: the new token file goes again.
  fail_writes_ = true;
  // The token file had already been written at this point, so the empty folder below shows that it
  // was taken back.
  EXPECT_EQ(a->TrustedLogin("enable", kPassword, tokens_).message(), "本机信任未能保存");
  fail_writes_ = false;
  EXPECT_TRUE(Names(tokens_).empty());

  // The token folder cannot be made.
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/blocked", "x"));
  // "blocked" is a plain file, so no folder can be made beneath it and the failure comes before
  // the account file is touched.
  EXPECT_EQ(a->TrustedLogin("enable", kPassword, dir_ + "/blocked/tokens").message(),
            "无法保存本机信任凭据");
  EXPECT_EQ(Record(dir_), before);
  EXPECT_FALSE(a->ViewFor(true).trusted_login);

  a->Lock();
  EXPECT_EQ(a->TrustedLogin("enable", kPassword, tokens_).message(), "请先用本机账户登录");
  // The account is locked here, and an unknown action is still answered as unknown: the state is
  // checked inside the branches of the known actions.
  EXPECT_EQ(a->TrustedLogin("wake", kPassword, tokens_).message(), "未知的信任登录操作");
  EXPECT_EQ(Record(dir_), before);
}

TEST_F(TrustedLoginTest, ResumeUnlocksATrustedSession) {
  auto a = PasswordAccount();
  ASSERT_FALSE(a->TrustedLogin("enable", kPassword, tokens_));
  const std::string after_enable = Record(dir_);

  a->Lock();  // what a suspend does
  // Read after the password unlock, which does derive a key, so that the comparison covers the
  // resume alone.
  const int derivations = derivations_;
  ASSERT_FALSE(a->TrustedLogin("resume", "", tokens_));
  EXPECT_EQ(derivations_, derivations) << "the remember-login seal needs no derivation";
  EXPECT_TRUE(OpenFor(*a, true));
  // The key is loaded, yet a plain tab is still refused: a trusted session opens for the desktop
  // window only.
  EXPECT_FALSE(OpenFor(*a, false)) << "a plain tab stays out of a trusted session";
  EXPECT_FALSE(a->ViewFor(false).unlocked);
  EXPECT_TRUE(a->ViewFor(true).unlocked);
  EXPECT_FALSE(a->TrustedLogin("resume", "", tokens_)) << "already unlocked";
  EXPECT_EQ(Record(dir_), after_enable) << "resume writes nothing";

  // A password unlock makes it a full session.
  ASSERT_FALSE(a->Unlock(kPassword));
  // The account was already unlocked, so this shows that the password raises a trusted session to
  // a full one.
  EXPECT_TRUE(OpenFor(*a, false));

  // After a manual lock only the account's own ways in work, until a
  // password unlock clears the mark.
  ASSERT_FALSE(a->LockAccess(false));
  EXPECT_EQ(a->TrustedLogin("resume", "", tokens_).message(), "请使用原有账户验证方式");
  ASSERT_FALSE(a->Unlock(kPassword));
  a->Lock();
  EXPECT_FALSE(a->TrustedLogin("resume", "", tokens_));
  EXPECT_TRUE(OpenFor(*a, true));

  // A restart resumes from the file as well.
  auto restarted = Open(dir_);
  // The new object has no key in memory, so the account file and the token file must be enough by
  // themselves.
  ASSERT_FALSE(restarted->TrustedLogin("resume", "", tokens_));
  EXPECT_TRUE(OpenFor(*restarted, true));
}

TEST_F(TrustedLoginTest, ResumeRefusesABadTokenFile) {
  auto a = PasswordAccount();
  ASSERT_FALSE(a->TrustedLogin("enable", kPassword, tokens_));
  const std::string id = RememberId();
  const std::string token = Token(tokens_, id);
  const std::string sealed = ReadFile(tokens_ + "/" + id + ".json");
  std::string other = token;
  // Changing one digit leaves 64 valid hex digits, so this token passes the format checks and
  // fails only at opening the seal.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // The cases run in order on one account and one file, and the last relies on it: it only
  // restores the mode of the sealed file that the case before it wrote. The 129 bytes are 64
  // digits, 62 spaces, two quotes and a newline.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // empty: unlocks
  } cases[] = {
      {"the plain token", [&] { PutTokenFile(tokens_, id, "\"" + token + "\"\n"); }, ""},
      {"a 129-byte file that is not sealed",
       [&] { PutTokenFile(tokens_, id, "\"" + token + std::string(62, ' ') + "\"\n"); },
       "本机信任凭据无法读取，请恢复备份"},
      {"a JSON number", [&] { PutTokenFile(tokens_, id, "12345\n"); },
       "本机信任凭据无法读取，请恢复备份"},
      {"a short token", [&] { PutTokenFile(tokens_, id, "\"" + token.substr(1) + "\"\n"); },
       "本机信任凭据无法读取，请恢复备份"},
      {"sixty-four characters that are not hex",
       [&] { PutTokenFile(tokens_, id, "\"" + std::string(64, 'z') + "\"\n"); },
       "本机信任凭据无效"},
      {"another token", [&] { PutTokenFile(tokens_, id, "\"" + other + "\"\n"); },
       "信任凭据与工作区不匹配，请恢复备份"},
      {"no file", [&] { ASSERT_FALSE(RemoveTokenFile(tokens_, id)); },
       "找不到当前系统用户的私有信任凭据，请恢复备份"},
      {"a file others can read",
       [&] {
         PutTokenFile(tokens_, id, sealed);
         ASSERT_EQ(::chmod((tokens_ + "/" + id + ".json").c_str(), 0644), 0);
       },
       "找不到当前系统用户的私有信任凭据，请恢复备份"},
      {"the sealed file again",
       [&] { ASSERT_EQ(::chmod((tokens_ + "/" + id + ".json").c_str(), 0600), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the lock, resume would return at once as already unlocked and the file under test
    // would not be read.
    a->Lock();
    c.arrange();
    base::Error err = a->TrustedLogin("resume", "", tokens_);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(OpenFor(*a, true), c.error.empty());
  }
}

TEST_F(TrustedLoginTest, DisableDropsTheRecordAndKeepsTheFile) {
  auto a = PasswordAccount();
  ASSERT_FALSE(a->TrustedLogin("disable", "", tokens_)) << "nothing to turn off";
  ASSERT_FALSE(a->TrustedLogin("enable", kPassword, tokens_));
  const std::string id = RememberId();
  // Enrolled after "enable", which would have removed it, so that "disable" finds both records and
  // has to drop both.
  ASSERT_TRUE(a->EnrollDevice("automatic"));

  a->Lock();
  EXPECT_EQ(a->TrustedLogin("disable", "", tokens_).message(), "请先解锁 Tolv");
  ASSERT_FALSE(a->Unlock(kPassword));
  fail_writes_ = true;
  const std::string before = Record(dir_);
  // The failed write must leave memory alone too, which the view's trusted_login shows two lines
  // on.
  EXPECT_EQ(a->TrustedLogin("disable", "", tokens_).message(), "本机信任未能关闭");
  EXPECT_EQ(Record(dir_), before);
  EXPECT_TRUE(a->ViewFor(true).trusted_login);
  fail_writes_ = false;

  ASSERT_FALSE(a->TrustedLogin("disable", "", tokens_));
  const nlohmann::json rec = RecordJson(dir_);
  EXPECT_FALSE(rec.contains("trusted_unlock"));
  // An empty device list may be left out of the file, so the key is looked for before its content.
  EXPECT_FALSE(rec.contains("devices") && rec["devices"].contains("automatic"));
  EXPECT_FALSE(a->ViewFor(true).trusted_login);
  EXPECT_EQ(Names(tokens_), std::set<std::string>{id + ".json"});
  a->Lock();
  // The token file is still there and intact, so the refusal comes from the record, which no
  // longer names it.
  EXPECT_EQ(a->TrustedLogin("resume", "", tokens_).message(), "请使用原有账户验证方式");
}

// ---- Password-free accounts ("resume", "protect") and the managed host ---------------

TEST_F(TrustedLoginTest, ManagedHostMakesAPasswordFreeAccountOnce) {
  auto a = Open(profile_);
  // No record exists yet, so this takes the first-start path, which creates the account and leaves
  // it unlocked.
  ASSERT_FALSE(a->EnsureManagedAutoUnlock(trust_));
  AccountView v = a->ViewFor(false);
  EXPECT_TRUE(v.exists);
  EXPECT_EQ(v.username, "QuillBox用户");
  EXPECT_TRUE(v.unlocked);
  EXPECT_TRUE(v.trusted_local);
  // There is no recovery key as long as the account has no password of the user's.
  EXPECT_FALSE(v.recovery_ready);
  EXPECT_TRUE(OpenFor(*a, false)) << "a full session";
  const nlohmann::json rec = RecordJson(profile_);
  const std::string device = rec.value("trusted_device", "");
  ASSERT_TRUE(Hex64(device));
  EXPECT_FALSE(rec.contains("recovery"));
  EXPECT_EQ(Names(trust_), std::set<std::string>{device + ".json"});
  EXPECT_EQ(Mode(trust_ + "/" + device + ".json"), 0600u);
  const std::string token = Token(trust_, device);
  ASSERT_TRUE(Hex64(token));
  EXPECT_EQ(ReadFile(trust_ + "/" + device + ".json").find(token), std::string::npos);
  EXPECT_EQ(Record(profile_).find(token), std::string::npos);

  // Unlocked, or after a manual lock, nothing happens.
  const std::string file = Record(profile_);
  // The account is unlocked, so the call returns early. The unchanged record shows that no second
  // account or id was made.
  ASSERT_FALSE(a->EnsureManagedAutoUnlock(trust_));
  EXPECT_EQ(Record(profile_), file);

  // A restart unlocks again from the token file, as a full session.
  auto restarted = Open(profile_);
  EXPECT_FALSE(restarted->ViewFor(false).unlocked);
  // A record exists now, so the key comes from the token file and nothing is written.
  ASSERT_FALSE(restarted->EnsureManagedAutoUnlock(trust_));
  EXPECT_TRUE(OpenFor(*restarted, false));
  EXPECT_EQ(Record(profile_), file);

  // The same account resumes through the trusted local login of that folder.
  restarted->Lock();
  // Same token and same key as at start-up, but "resume" opens a trusted session, so the plain tab
  // that passed before is now refused.
  ASSERT_FALSE(restarted->TrustedLogin("resume", "", trust_));
  EXPECT_TRUE(OpenFor(*restarted, true));
  EXPECT_FALSE(OpenFor(*restarted, false));
  // The account is unlocked, but it has a trusted_device, and "enable" refuses that before it
  // looks at the password.
  EXPECT_EQ(restarted->TrustedLogin("enable", kPassword, tokens_).message(), "请先用本机账户登录");
}

TEST_F(TrustedLoginTest, ManagedAutoUnlockFailures) {
  // This object is needed only to create the files; each case below loads its own account from
  // them.
  ASSERT_FALSE(Open(profile_)->EnsureManagedAutoUnlock(trust_));
  const std::string device = RecordJson(profile_).value("trusted_device", "");
  const std::string token = Token(trust_, device);
  // Saved as written, so that the last case can put the file back after another has removed it.
  const std::string sealed = ReadFile(trust_ + "/" + device + ".json");
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a JSON number", [&] { PutTokenFile(trust_, device, "1\n"); },
       "QuillBox本机信任凭据无法读取"},
      {"an empty token", [&] { PutTokenFile(trust_, device, "\"\"\n"); },
       "QuillBox本机信任凭据无法读取"},
      {"another token", [&] { PutTokenFile(trust_, device, "\"" + other + "\"\n"); },
       "QuillBox本机信任凭据与账户不匹配"},
      {"the plain token", [&] { PutTokenFile(trust_, device, "\"" + token + "\"\n"); }, ""},
      {"no file", [&] { ASSERT_FALSE(RemoveTokenFile(trust_, device)); },
       "QuillBox本机信任凭据不可用，请在本机设置密码后重新登录"},
      {"the sealed file again", [&] { PutTokenFile(trust_, device, sealed); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // A fresh object starts out locked. Reusing one that had unlocked would return early and hide
    // a bad token file.
    auto a = Open(profile_);
    EXPECT_EQ(a->EnsureManagedAutoUnlock(trust_).message(), c.error);
    EXPECT_EQ(a->ViewFor(false).unlocked, c.error.empty());
  }

  // A manual lock is kept across restarts.
  auto a = Open(profile_);
  ASSERT_FALSE(a->EnsureManagedAutoUnlock(trust_));
  // The mark is stored in the record and not just in memory, so the account opened next must
  // honour it.
  ASSERT_FALSE(a->LockAccess(false));
  auto restarted = Open(profile_);
  // No error and still locked: a manual lock is not a failure of the start-up.
  EXPECT_FALSE(restarted->EnsureManagedAutoUnlock(trust_));
  EXPECT_FALSE(restarted->ViewFor(false).unlocked);
}

TEST_F(TrustedLoginTest, ManagedFirstStartThatCannotSaveLeavesNothing) {
  fail_writes_ = true;
  auto a = Open(profile_);
  // Token file first, account file second: the second write fails, and the first has to be undone.
  EXPECT_EQ(a->EnsureManagedAutoUnlock(trust_).message(), "无法保存QuillBox本地账户");
  EXPECT_FALSE(a->Exists());
  EXPECT_FALSE(a->ViewFor(false).unlocked);
  EXPECT_TRUE(Names(trust_).empty()) << "the token file goes with the record";
  EXPECT_EQ(::access((profile_ + "/account.json").c_str(), F_OK), -1);
  fail_writes_ = false;

  ASSERT_FALSE(platform::WritePrivateFile(profile_ + "/not-a-dir", "x"));
  // The trust folder's path is a plain file, so here the token file is what fails. The same object
  // can be used again because the first failure left no record in it.
  EXPECT_EQ(a->EnsureManagedAutoUnlock(profile_ + "/not-a-dir").message(),
            "无法保存QuillBox本机信任凭据");
  EXPECT_FALSE(a->Exists());
}

TEST_F(TrustedLoginTest, ProtectManagedAccountSetsAPasswordAndRemovesTheToken) {
  auto a = Open(profile_);
  ASSERT_FALSE(a->EnsureManagedAutoUnlock(trust_));
  const std::string device = RecordJson(profile_).value("trusted_device", "");

  // Compared with the validator's own message, so the wording can change in one place. The next
  // check makes sure that the message is not empty, or two missing errors would match.
  EXPECT_EQ(a->ProtectManagedAccount("short", trust_).message(),
            ValidAccountPassword("short").message());
  EXPECT_FALSE(ValidAccountPassword("short").message().empty());
  a->Lock();
  EXPECT_EQ(a->ProtectManagedAccount(kOtherPassword, trust_).message(), "请先解锁QuillBox");
  ASSERT_FALSE(Open(profile_)->EnsureManagedAutoUnlock(trust_));
  // The locked object cannot be given a password, so a new one is loaded and unlocked from the
  // token file, which the refused attempts left in place.
  a = Open(profile_);
  ASSERT_FALSE(a->EnsureManagedAutoUnlock(trust_));
  fail_writes_ = true;
  EXPECT_EQ(a->ProtectManagedAccount(kOtherPassword, trust_).message(),
            "锁屏密码未能保存，仍可使用免密登录");
  fail_writes_ = false;
  // After the failed save the account must still be password-free and its token file still there,
  // or nobody could get in.
  EXPECT_TRUE(a->IsTrustedLocal());
  EXPECT_EQ(Names(trust_), std::set<std::string>{device + ".json"});

  ASSERT_FALSE(a->ProtectManagedAccount(kOtherPassword, trust_));
  EXPECT_FALSE(a->IsTrustedLocal());
  EXPECT_TRUE(Names(trust_).empty());
  EXPECT_FALSE(RecordJson(profile_).contains("trusted_device"));
  EXPECT_TRUE(OpenFor(*a, false)) << "still unlocked";
  // The first call cleared trusted_device, so a second finds no password-free login to replace.
  EXPECT_EQ(a->ProtectManagedAccount(kOtherPassword, trust_).message(),
            "当前QuillBox未启用本机免密登录");

  // The password opens it now; the start-up no longer does.
  auto restarted = Open(profile_);
  // Success without unlocking: with trusted_device gone, start-up has nothing to do for this
  // account.
  ASSERT_FALSE(restarted->EnsureManagedAutoUnlock(trust_));
  EXPECT_FALSE(restarted->ViewFor(false).unlocked);
  ASSERT_FALSE(restarted->Unlock(kOtherPassword));
}

TEST_F(TrustedLoginTest, ProtectGivesAPasswordFreeAccountAPassword) {
  auto a = Open(profile_);
  ASSERT_FALSE(a->EnsureManagedAutoUnlock(trust_));
  const std::string device = RecordJson(profile_).value("trusted_device", "");

  // The password is checked before the key is fetched or anything is written, so a short one
  // leaves the account as it is.
  EXPECT_EQ(a->TrustedLogin("protect", "short", trust_).message(),
            ValidAccountPassword("short").message());
  fail_writes_ = true;
  EXPECT_EQ(a->TrustedLogin("protect", kOtherPassword, trust_).message(),
            "密码未能保存，仍可使用本机登录");
  fail_writes_ = false;
  EXPECT_TRUE(a->IsTrustedLocal());
  a->Lock();
  EXPECT_EQ(a->TrustedLogin("protect", kOtherPassword, trust_).message(),
            "请先在受信任的本机进入工作区");
  // Resuming leaves a trusted session, which is why a plain tab is still refused after "protect"
  // below.
  ASSERT_FALSE(a->TrustedLogin("resume", "", trust_));

  ASSERT_FALSE(a->TrustedLogin("protect", kOtherPassword, trust_));
  EXPECT_FALSE(a->IsTrustedLocal());
  EXPECT_FALSE(OpenFor(*a, false)) << "the session kind does not change";
  EXPECT_TRUE(OpenFor(*a, true));
  // ProtectManagedAccount would have removed this file; the action used by the desktop window does
  // not.
  EXPECT_EQ(Names(trust_), std::set<std::string>{device + ".json"}) << "the token file stays";
  a->Lock();
  // The new password opens the account, so the key was indeed sealed again under it.
  ASSERT_FALSE(a->Unlock(kOtherPassword));

  auto pw = PasswordAccount();
  // This account is unlocked but has no trusted_device, so there is no password-free login to
  // protect.
  EXPECT_EQ(pw->TrustedLogin("protect", kOtherPassword, tokens_).message(),
            "请先在受信任的本机进入工作区");
}

// ---- The route ------------------------------------------------------------------------

const std::string kControllerToken(64, 'c');
// As long as the controller token, and both are one repeated letter, so a wrong value of the same
// length is easy to make by using another letter.
const std::string kInstance(64, 'i');

// Calls the route's handler directly on a Routes object, without a server. The service around it
// is replaced by a counter for running activities, a switch for closing, and a list that records
// the guest scripts.
class TrustedLoginRouteTest : public TrustedLoginTest {
 protected:
  void SetUp() override {
    TrustedLoginTest::SetUp();
    // The user's data folder is the one of the token folder above.
    xdg_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_ + "/user-data");
    // With XDG_DATA_HOME set above, the folder the route works out is
    // dir_/user-data/Tolv/trusted-local, the same path as tokens_.
    local_ = PasswordAccount();
  }
  void TearDown() override {
    // The variable is put back before the base fixture tears down, so it does not name the test's
    // folder any longer than needed.
    xdg_.reset();
    TrustedLoginTest::TearDown();
  }

  Core MakeCore() {
    Core c;
    c.profile = dir_;
    c.controller_token = kControllerToken;
    c.instance_id = kInstance;
    // The returned function ends the activity. Send expects the counter back at 0, so a path
    // through the route that forgets to call it fails the test.
    c.begin_activity = [this]() -> base::Result<std::function<void()>> {
      if (closing_) return base::Fail("closing");
      ++activities_;
      return std::function<void()>([this] { --activities_; });
    };
    c.guest = [this](const base::Context&, const std::string& script) -> base::Error {
      // The script is recorded even when an error is set, so a test can look at what was
      // attempted.
      scripts_.push_back(script);
      return guest_err_;
    };
    return c;
  }

  web::ResponseRecorder Send(const std::shared_ptr<LocalAccount>& account,
                             const std::string& body) {
    Routes routes(account, MakeCore());
    web::Request r;
    r.method = "POST";
    r.path = "/api/desktop-local/trusted-login";
    r.target = r.path;
    // The request holds a pointer to this body, so it must stay in scope until the handler has
    // returned.
    web::StringBody b(body);
    r.header.Set("Content-Type", "application/json");
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    routes.LocalTrustedLogin(w, r);
    EXPECT_EQ(activities_, 0) << "the activity ends with the request";
    return w;
  }
  web::ResponseRecorder Send(const trustedlogin::Request& req) {
    return Send(local_, *json::Encode(req));
  }

  std::unique_ptr<ScopedEnv> xdg_;
  std::shared_ptr<LocalAccount> local_;
  std::atomic<int> activities_{0};
  bool closing_ = false;
  std::vector<std::string> scripts_;
  base::Error guest_err_;
};

TEST_F(TrustedLoginRouteTest, TheCallerMustProveItself) {
  const std::string before = Record(dir_);
  // Fields left out of an initializer are empty, so "no token" and "no instance" send empty
  // values. The password is right in each case, which leaves the failing proof as the one reason
  // to refuse.
  struct Case {
    const char* what;
    trustedlogin::Request req;
  } cases[] = {
      {"no token",
       {.action = "enable", .instance_id = kInstance, .password = std::string(kPassword)}},
      {"a wrong token",
       {.action = "enable",
        .token = std::string(64, 'd'),
        .instance_id = kInstance,
        .password = std::string(kPassword)}},
      {"a shorter token",
       {.action = "enable",
        .token = "c",
        .instance_id = kInstance,
        .password = std::string(kPassword)}},
      {"another instance",
       {.action = "enable",
        .token = kControllerToken,
        .instance_id = std::string(64, 'j'),
        .password = std::string(kPassword)}},
      {"no instance",
       {.action = "enable", .token = kControllerToken, .password = std::string(kPassword)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Send(c.req);
    EXPECT_EQ(w.status(), 401);
    // The answer is the same for a bad token and a bad instance, so the caller does not learn
    // which of them was wrong.
    EXPECT_EQ(w.body(), "Launcher refused\n");
  }
  auto no_account =
      Send(nullptr, *json::Encode(trustedlogin::Request{
                        .action = "resume", .token = kControllerToken, .instance_id = kInstance}));
  // Token and instance are correct here; a service without an account refuses all the same.
  EXPECT_EQ(no_account.status(), 401);
  EXPECT_EQ(Record(dir_), before);
  EXPECT_FALSE(local_->ViewFor(true).trusted_login);
  // Asked of the folder itself, since Names would also be empty for one that was made and left
  // empty.
  EXPECT_EQ(::access((dir_ + "/user-data/Tolv").c_str(), F_OK), -1) << "no folder was made";

  // Bodies the reader refuses.
  auto extra = Send(local_, R"({"action":"resume","token":")" + kControllerToken +
                                R"(","instance_id":")" + kInstance + R"(","remember":true})");
  // Token and instance are valid, so the unknown field "remember" is what has the body refused.
  EXPECT_EQ(extra.status(), 400);
  auto wrong_type = Send(local_, R"({"action":1})");
  // This body carries no token and still gets 400 rather than 401: it is decoded before the caller
  // is checked.
  EXPECT_EQ(wrong_type.status(), 400);
}

TEST_F(TrustedLoginRouteTest, ActionsAnswerInTheReply) {
  auto send = [this](std::string action, std::string password = "") {
    return Send({.action = std::move(action),
                 .connection_id = "window",
                 .token = kControllerToken,
                 .instance_id = kInstance,
                 .password = std::move(password)});
  };
  // The route answers "create" with a text of its own; LocalAccount would have called it unknown,
  // as it does "forget" below.
  auto create = send("create");
  EXPECT_EQ(create.status(), 200);
  EXPECT_EQ(create.body(), "{\"error\":\"请先注册 Tolv 用户名和密码，再开始安装\"}\n");
  auto unknown = send("forget");
  EXPECT_EQ(unknown.body(), "{\"error\":\"未知的信任登录操作\"}\n");

  auto enable = send("enable", std::string(kPassword));
  // Refusals by the account also come with status 200 and an "error" field, so a client has to
  // read the body to know the outcome.
  EXPECT_EQ(enable.status(), 200);
  EXPECT_EQ(enable.body(), "{}\n");
  const std::string id = RememberId();
  // The file landed in tokens_, so the route found the folder through the environment and not from
  // the request.
  EXPECT_EQ(Names(tokens_), std::set<std::string>{id + ".json"});

  local_->Lock();
  EXPECT_EQ(send("resume").body(), "{}\n");
  EXPECT_TRUE(OpenFor(*local_, true));
  EXPECT_FALSE(OpenFor(*local_, false));

  ASSERT_FALSE(local_->LockAccess(false));
  auto manual = send("resume");
  EXPECT_EQ(manual.status(), 200);
  EXPECT_EQ(manual.body(), "{\"error\":\"请使用原有账户验证方式\"}\n");

  // A service that is closing takes no new work.
  closing_ = true;
  auto closing = send("resume");
  // Closing is told by the status, unlike the account's refusals, because the action is not
  // started at all.
  EXPECT_EQ(closing.status(), 503);
  EXPECT_EQ(closing.body(), "后台正在更新\n");
  closing_ = false;

  // No user data folder can be named.
  ScopedEnv xdg("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", "relative-home");
  // The account is still under its manual lock from above, yet the folder error is what comes
  // back: the folder is worked out before the account is asked.
  EXPECT_EQ(send("resume").body(), "{\"error\":\"无法确定本机系统用户配置目录\"}\n");
}

TEST_F(TrustedLoginRouteTest, LoginBrowserMarkerScripts) {
  Routes routes(local_, MakeCore());
  const base::Context ctx = base::Context::Background();
  ASSERT_FALSE(routes.SyncLoginPreferences(ctx, true));
  ASSERT_FALSE(routes.SyncLoginPreferences(ctx, false));
  ASSERT_EQ(scripts_.size(), 2u);
  // Each script first tests for the marker file, so sending it twice does no harm, and "|| exit 1"
  // turns a failed sudo into an error the service can see.
  EXPECT_EQ(scripts_[0],
            "if ! test -f /etc/workbench/login-browser-mode; then sudo install -m 0644 /dev/null "
            "/etc/workbench/login-browser-mode || exit 1; fi");
  EXPECT_EQ(scripts_[1],
            "if test -f /etc/workbench/login-browser-mode; then sudo unlink "
            "/etc/workbench/login-browser-mode || exit 1; fi");

  guest_err_ = base::Error::New("exit status 1");
  // The guest's own error text is replaced by a fixed message for the user.
  EXPECT_EQ(routes.SyncLoginPreferences(ctx, true).message(),
            "未能将登录浏览器设置同步到环境，请重新连接后重试");
  Core no_guest = MakeCore();
  no_guest.guest = nullptr;
  // Without a guest function there is nothing to call, and that has to give the same message
  // rather than a crash.
  EXPECT_EQ(Routes(local_, no_guest).SyncLoginPreferences(ctx, false).message(),
            "未能将登录浏览器设置同步到环境，请重新连接后重试");
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
