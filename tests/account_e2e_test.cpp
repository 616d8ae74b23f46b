// The workbench account on a real `tolv serve`: the report on a fresh
// configuration directory, create, lock, unlock with its back-off, suspend,
// restart, quick login, the recovery key, the loading refusals and bad
// bodies. Every check of a password runs the real Argon2id derivation, so
// the tests keep their number small.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ReadAll;
using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr char kAccountPassword[] = "correct horse 8";
// The body is compared byte for byte, newline included. It is the same with no account and with a
// locked one; the X-Tolv-Recovery header tells the two apart.
constexpr char kLocked[] = "Tolv 已锁定，请先登录\n";

// Runs `tolv serve` on a fresh configuration directory, with HOME and
// XDG_DATA_HOME inside the test folder.
class AccountServeTest : public ::testing::Test {
 protected:
  // A derived fixture passes another program here and keeps the same helpers, as
  // AccountHarnessTest does.
  explicit AccountServeTest(std::string program = TOLV_PATH) : h_(std::move(program)) {}

  // Prepare comes first, since the paths used after it belong to the prepared harness. The
  // configuration folder is made here so that a test can put files into it before the service
  // starts.
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
  }
  void TearDown() override { h_.Stop(); }

  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  std::string AccountFile() const { return Config("account.json"); }

  void Serve() {
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
  }
  // The old process has to be gone before a new one uses the same configuration directory. Serve
  // also replaces the cookie, so later requests use a session of the new process.
  void Restart() {
    ASSERT_TRUE(h_.Terminate());
    Serve();
  }

  // A request without a reply is recorded as a failure and yields a default Reply, so callers can
  // read its fields without a check of their own.
  e2e::Reply Get(const std::string& target) {
    auto r = h_.GetAs(target, cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }
  e2e::Reply Post(const std::string& target, const std::string& body) {
    auto r = h_.PostJSON(target, body, cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }
  e2e::Reply Action(const std::string& action, const json& body = json::object()) {
    return Post("/api/account/" + action, body.dump());
  }
  json Report() {
    e2e::Reply r = Get("/api/account");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Creates the account; gives the recovery key.
  std::string Create(const std::string& name = "Alice") {
    // The create body carries the password twice, as the service compares the two. The result is
    // "" when the reply is no object or has no key, which callers can test for.
    e2e::Reply r = Action("create", {{"username", name},
                                     {"password", kAccountPassword},
                                     {"confirm_password", kAccountPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("recovery_key", "") : "";
  }

  // Every file below the test folder that holds text.
  std::string AllFiles() const {
    // Joins the contents into one string, so a single find searches them all, including the data
    // directory that SetUp placed below the root.
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(h_.root())) {
      if (e.is_regular_file()) out += ReadAll(e.path().string());
    }
    return out;
  }

  e2e::ServeHarness h_;
  std::string cookie_;
};

// The recovery key: eight groups of eight upper-case hexadecimal digits.
bool RecoveryKeyShape(const std::string& key) {
  // Seven groups with a dash and one without: 8 * 8 digits + 7 dashes = 71 characters, the length
  // checked after a create.
  static const std::regex shape("^([0-9A-F]{8}-){7}[0-9A-F]{8}$");
  return std::regex_match(key, shape);
}

TEST_F(AccountServeTest, FreshDirectoryReportsNoAccountAndLocksEverything) {
  Serve();
  e2e::Reply report = Get("/api/account");
  ASSERT_EQ(report.status, 200);
  // The binding is the hash of the account file's path, not of its contents; the file does not
  // exist yet at this point.
  const std::string binding = crypto::Sha256Hex(AccountFile());
  // Compares the raw text, since a parsed comparison would miss a change in the order of the keys
  // or in the closing newline.
  EXPECT_EQ(report.body, R"({"recovery_ready":false,"exists":false,"unlocked":false,"username":"",)"
                         R"("background_running":false,"device_binding":")" +
                             binding + R"(","require_authentication":false})" + "\n");

  for (const char* path : {"/api/status", "/api/vault"}) {
    e2e::Reply r = Get(path);
    EXPECT_EQ(r.status, 423) << path;
    EXPECT_EQ(r.body, kLocked) << path;
    EXPECT_EQ(r.header.Get("X-Tolv-Recovery"), "account-missing") << path;
  }
  // The profile action has a refusal text of its own, but the same status and recovery header as
  // the general routes.
  e2e::Reply profile = Action("profile", {{"username", "x"}});
  EXPECT_EQ(profile.status, 423);
  EXPECT_EQ(profile.body, "请先解锁 Tolv\n");
  EXPECT_EQ(profile.header.Get("X-Tolv-Recovery"), "account-missing");
  // An action that does not exist gets the plain 404 even with no account, not the 423 of a locked
  // one.
  e2e::Reply unknown = Action("enable");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(AccountServeTest, BadBodiesAreRefusedAndWriteNothing) {
  Serve();
  struct Case {
    const char* what;
    std::string action;
    std::string body;
    int status;
    std::string text;  // "" : only the status is checked
  };
  // The avatar alone is 3 * 1024 * 1024 = 3145728 bytes, so the other fields and the JSON syntax
  // push the body over 3 MiB.
  const std::string big = json{{"username", "Alice"},
                               {"password", kAccountPassword},
                               {"confirm_password", kAccountPassword},
                               {"avatar", std::string(3 * 1024 * 1024, 'a')}}
                              .dump();
  const Case cases[] = {
      {"unknown key", "create",
       R"({"username":"Alice","password":"correct horse 8","confirm_password":"correct horse 8","admin":true})",
       400, ""},
      {"wrong type in credential", "device-unlock", R"({"kind":"biometric","credential":"abc"})",
       400, ""},
      {"body over 3 MiB", "create", big, 400, ""},
      {"confirmation differs", "create",
       R"({"username":"Alice","password":"correct horse 8","confirm_password":"correct horse 9"})",
       400, "两次密码不一致\n"},
  };
  // The cases share one running service. An account created by one of them would change the
  // answers to the next, so the file is checked after each.
  for (const Case& c : cases) {
    e2e::Reply r = Post("/api/account/" + c.action, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.what;
    }
    EXPECT_FALSE(Exists(AccountFile())) << c.what;
  }
  // The loop looked at the disk; this asks the service, which could hold an account in memory
  // without having written it.
  EXPECT_EQ(Report()["exists"], false);
}

TEST_F(AccountServeTest, CreateLockUnlockSuspendAndRestart) {
  Serve();
  // The name is sent with two spaces on either side; the reply and the file must both hold the
  // trimmed form.
  e2e::Reply created = Action("create", {{"username", "  Alice Chen  "},
                                         {"password", kAccountPassword},
                                         {"confirm_password", kAccountPassword}});
  ASSERT_EQ(created.status, 200) << created.body;
  // Parsed as ordered_json because plain json sorts its keys: back() would then be the
  // alphabetically last key, not the one sent last.
  ordered_json reply = ordered_json::parse(created.body, nullptr, false);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.back(), reply["recovery_key"]);
  const std::string key = reply["recovery_key"];
  EXPECT_EQ(key.size(), 71u);
  EXPECT_TRUE(RecoveryKeyShape(key)) << key;
  EXPECT_EQ(reply["exists"], true);
  EXPECT_EQ(reply["unlocked"], true);
  EXPECT_EQ(reply["recovery_ready"], true);
  EXPECT_EQ(reply["username"], "Alice Chen");
  EXPECT_EQ(Get("/api/status").status, 200);

  // The file: private, two-space indented, closing newline, keys in order.
  struct stat st {};
  ASSERT_EQ(::stat(AccountFile().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode: 0100600 & 0777 = 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = ReadAll(AccountFile());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.substr(0, 4), "{\n  ");
  ordered_json record = ordered_json::parse(file);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The list is exact, so it also shows that a new, open account is written without "devices" and
  // "require_authentication". The lock below adds the latter.
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery", "version", "username", "salt", "nonce",
                                            "sealed_key"}));
  EXPECT_EQ(record["username"], "Alice Chen");
  // Neither secret is written anywhere in the clear.
  const std::string everything = AllFiles();
  EXPECT_EQ(everything.find(kAccountPassword), std::string::npos);
  EXPECT_EQ(everything.find(key), std::string::npos);
  // The key could also be stored without its dashes, so the 64 bare digits are searched for as
  // well.
  std::string bare = key;
  std::erase(bare, '-');
  EXPECT_EQ(everything.find(bare), std::string::npos);

  // A second create changes nothing.
  e2e::Reply again = Action("create", {{"username", "Bob"},
                                       {"password", kAccountPassword},
                                       {"confirm_password", kAccountPassword}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "此配置已创建本地账户，请登录\n");
  EXPECT_EQ(ReadAll(AccountFile()), file);

  // Lock: the mark, and 423 without the recovery header.
  e2e::Reply locked = Action("lock");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(json::parse(locked.body)["require_authentication"], true);
  EXPECT_EQ(json::parse(locked.body)["unlocked"], false);
  e2e::Reply status = Get("/api/status");
  EXPECT_EQ(status.status, 423);
  EXPECT_EQ(status.body, kLocked);
  // An account exists now, so the header that marked the missing account must be empty although
  // status and body are the same.
  EXPECT_EQ(status.header.Get("X-Tolv-Recovery"), "");
  EXPECT_TRUE(json::parse(ReadAll(AccountFile())).value("require_authentication", false));

  // A wrong password starts the back-off; the right one inside it is
  // refused unchecked, and so is a vault reveal (one back-off).
  e2e::Reply wrong = Action("unlock", {{"password", "wrong password"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "密码不正确\n");
  e2e::Reply early = Action("unlock", {{"password", kAccountPassword}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "请稍后再试\n");
  // The same password that was refused just above is accepted after 1.1 seconds, so that refusal
  // came from the waiting time and not from the password.
  std::this_thread::sleep_for(1100ms);
  e2e::Reply unlocked = Action("unlock", {{"password", kAccountPassword}});
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_EQ(json::parse(unlocked.body)["unlocked"], true);
  EXPECT_EQ(json::parse(unlocked.body)["require_authentication"], false);
  // Unlocking removes the key from the file; it is not written as false.
  EXPECT_FALSE(json::parse(ReadAll(AccountFile())).contains("require_authentication"));
  EXPECT_EQ(Get("/api/status").status, 200);

  // Suspend: locked in memory only.
  const std::string before = ReadAll(AccountFile());
  // Unlike a lock, a suspend sets no require_authentication and leaves the file's bytes alone, but
  // requests are refused just the same.
  e2e::Reply suspended = Action("suspend");
  ASSERT_EQ(suspended.status, 200) << suspended.body;
  EXPECT_EQ(json::parse(suspended.body)["unlocked"], false);
  EXPECT_EQ(json::parse(suspended.body)["require_authentication"], false);
  EXPECT_EQ(ReadAll(AccountFile()), before);
  EXPECT_EQ(Get("/api/status").status, 423);

  // A restart starts locked.
  ASSERT_EQ(Action("unlock", {{"password", kAccountPassword}}).status, 200);
  // The account was unlocked right before, so the locked state found afterwards comes from the
  // restart and not from the suspend.
  Restart();
  json after = Report();
  EXPECT_EQ(after["exists"], true);
  EXPECT_EQ(after["unlocked"], false);
  EXPECT_EQ(Get("/api/status").status, 423);
}

TEST_F(AccountServeTest, QuickLoginDevices) {
  Serve();
  ASSERT_NE(Create(), "");
  // Gives the new credential as the service returns it, id and secret together. The same object is
  // later sent back whole to device-unlock.
  auto enroll = [&](const std::string& kind) {
    e2e::Reply r = Action("device-enroll", {{"kind", kind}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  json bio = enroll("biometric");
  ASSERT_TRUE(bio.is_object());
  EXPECT_EQ(bio.size(), 2u);
  EXPECT_TRUE(std::regex_match(bio.value("id", ""), std::regex("^[0-9a-f]{32}$"))) << bio;
  // 43 base64 characters without padding carry 258 bits, enough for a secret of 32 bytes (256
  // bits).
  EXPECT_TRUE(std::regex_match(bio.value("secret", ""), std::regex("^[A-Za-z0-9+/]{43}$"))) << bio;
  json automatic = enroll("automatic");
  json report = Report();
  // The report maps each enrolled kind to its id. As the whole object is compared, a secret
  // showing up here would fail the test.
  EXPECT_EQ(report["devices"], json({{"automatic", automatic["id"]}, {"biometric", bio["id"]}}));

  auto unlock = [&](const std::string& kind, const json& cred) {
    return Action("device-unlock", {{"kind", kind}, {"credential", cred}});
  };
  ASSERT_EQ(Action("lock").status, 200);
  // A lock made by hand rules out the automatic kind, although its credential is valid. The
  // biometric one below still opens the account and clears the mark, as a password does.
  e2e::Reply manual = unlock("automatic", automatic);
  EXPECT_EQ(manual.status, 400);
  EXPECT_EQ(manual.body, "Tolv 已手动锁定，请使用指纹或密码\n");
  e2e::Reply opened = unlock("biometric", bio);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json::parse(opened.body)["unlocked"], true);
  EXPECT_EQ(json::parse(opened.body)["require_authentication"], false);

  // A second enrolment replaces the first credential.
  json bio2 = enroll("biometric");
  // The enrolment is done while the account is open. Its new id is what makes the earlier
  // credential recognisable as replaced.
  EXPECT_NE(bio2["id"], bio["id"]);
  struct Case {
    const char* what;
    std::string kind;
    json cred;
    std::string text;
  };
  json short_secret = bio2;
  // 42 characters carry 252 bits, which make 31 whole bytes. The id stays the current one, so the
  // length of the secret is what gets refused.
  short_secret["secret"] = std::string(bio2.value("secret", "")).substr(0, 42);  // 31 bytes
  // The three texts keep the causes apart: a well-formed credential that was replaced, a malformed
  // one, and a kind that is not supported.
  const Case cases[] = {
      {"earlier credential", "biometric", bio, "快捷登录授权已失效，请使用密码\n"},
      {"short secret", "biometric", short_secret, "快捷登录凭据无效\n"},
      {"unknown kind", "face", bio2, "快捷登录不可用，请使用密码\n"},
  };
  for (const Case& c : cases) {
    e2e::Reply r = unlock(c.kind, c.cred);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.text) << c.what;
  }
  // The account is open at this point, so the kind is what is refused here and in the revoke
  // below, even though the texts speak of unlocking.
  e2e::Reply face = Action("device-enroll", {{"kind", "face"}});
  EXPECT_EQ(face.status, 400);
  EXPECT_EQ(face.body, "请先解锁 Tolv，再设置快捷登录\n");
  e2e::Reply face_revoke = Action("device-revoke", {{"kind", "face"}});
  EXPECT_EQ(face_revoke.status, 400);
  EXPECT_EQ(face_revoke.body, "请先解锁 Tolv\n");

  ASSERT_EQ(Action("device-revoke", {{"kind", "automatic"}}).status, 200);
  // Revoking a kind that is no longer enrolled still succeeds, and the biometric credential stays
  // in the list.
  e2e::Reply none = Action("device-revoke", {{"kind", "automatic"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::parse(none.body)["devices"], json({{"biometric", bio2["id"]}}));
}

TEST_F(AccountServeTest, RecoveryKeyResetsThePassword) {
  Serve();
  const std::string key = Create();
  // The rewriting below relies on this shape: without its dashes the key has 64 digits, so offset
  // 32 is the middle.
  ASSERT_TRUE(RecoveryKeyShape(key)) << key;
  ASSERT_EQ(Action("device-enroll", {{"kind", "biometric"}}).status, 200);
  ASSERT_EQ(Action("device-enroll", {{"kind", "automatic"}}).status, 200);

  // Lower case, no dashes, broken over a line and a tab.
  std::string typed;
  for (char c : key) {
    // std::tolower takes the value of an unsigned char; a negative char passed to it directly
    // would be undefined behaviour.
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  typed.insert(32, "\n\t");
  const std::string next = "another pass 9";
  e2e::Reply reset = Action(
      "recovery-reset", {{"recovery_key", typed}, {"password", next}, {"confirm_password", next}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  ordered_json reply = ordered_json::parse(reset.body);
  const std::string key2 = reply["recovery_key"];
  EXPECT_TRUE(RecoveryKeyShape(key2));
  EXPECT_NE(key2, key);
  // The account was open when the reset was sent. The reset closes it and asks for a login, so
  // knowing the key alone does not leave it open.
  EXPECT_EQ(reply["unlocked"], false);
  EXPECT_EQ(reply["require_authentication"], true);
  // Both quick logins are dropped, from the report and from the file, so the devices enrolled
  // before the reset cannot open the account.
  EXPECT_FALSE(reply.contains("devices"));
  json file = json::parse(ReadAll(AccountFile()));
  EXPECT_FALSE(file.contains("devices"));
  EXPECT_TRUE(file.value("require_authentication", false));

  // The old key fails, and so does an overlong one, which starts the
  // back-off.
  e2e::Reply old = Action("recovery-reset",
                          {{"recovery_key", key}, {"password", next}, {"confirm_password", next}});
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.body, "恢复密钥不正确或已失效，请核对保存的最新密钥\n");
  // The refused old key has started the waiting time too. Without this pause the next reply would
  // be the request to try later, and the overlong key would not be examined.
  std::this_thread::sleep_for(1100ms);
  // 'A' is a valid hexadecimal digit, so the length is what makes this key wrong.
  e2e::Reply overlong = Action(
      "recovery-reset",
      {{"recovery_key", std::string(257, 'A')}, {"password", next}, {"confirm_password", next}});
  EXPECT_EQ(overlong.body, "恢复密钥不正确或已失效，请核对保存的最新密钥\n");
  // The password is the right one, so this refusal shows that recovery attempts and password
  // attempts share one waiting time.
  EXPECT_EQ(Action("unlock", {{"password", next}}).body, "请稍后再试\n");
  std::this_thread::sleep_for(1100ms);

  // The new password opens it; a new key makes the previous one fail.
  ASSERT_EQ(Action("unlock", {{"password", next}}).status, 200);
  // A new key can be made while the account is open by giving the current password. The key from
  // the reset stops working at once.
  e2e::Reply generated = Action("recovery-generate", {{"password", next}});
  ASSERT_EQ(generated.status, 200) << generated.body;
  const std::string key3 = ordered_json::parse(generated.body)["recovery_key"];
  EXPECT_NE(key3, key2);
  e2e::Reply stale = Action(
      "recovery-reset", {{"recovery_key", key2}, {"password", next}, {"confirm_password", next}});
  EXPECT_EQ(stale.body, "恢复密钥不正确或已失效，请核对保存的最新密钥\n");
}

// ---- Loading refusals ------------------------------------------------------

class AccountLoadTest : public AccountServeTest {
 protected:
  // An account file made by the service itself, with the service stopped.
  ordered_json MakeAccount() {
    // The service makes the file itself, so the tests start from a real record. The biometric
    // enrolment gives it a "devices" entry for the cases that need one. The service is stopped
    // before the file is read and edited.
    Serve();
    // The checks here are EXPECT and not ASSERT, because the fatal macros return without a value
    // and so need a void function.
    EXPECT_NE(Create(), "");
    EXPECT_EQ(Action("device-enroll", {{"kind", "biometric"}}).status, 200);
    EXPECT_TRUE(h_.Terminate());
    return ordered_json::parse(ReadAll(AccountFile()));
  }
  void WriteAccount(const std::string& text) {
    // Written as a private file, so that a refused start is due to the content; a case about the
    // file mode changes the mode afterwards.
    ASSERT_FALSE(platform::WritePrivateFile(AccountFile(), text));
  }
};

TEST_F(AccountLoadTest, DamagedFilesStopTheStartAndStayUnchanged) {
  const ordered_json good = MakeAccount();
  const std::string damaged = "本地账户文件损坏，请从备份恢复；已有数据未修改";
  struct Case {
    const char* what;
    // Takes the record by value, so each case changes a copy of the good one and the changes do
    // not add up.
    std::function<ordered_json(ordered_json)> change;
    std::string text;
  };
  const Case cases[] = {
      {"version 2",
       [](ordered_json j) {
         j["version"] = 2;
         return j;
       },
       damaged},
      {"15-byte salt",
       [](ordered_json j) {
         j["salt"] = "AAAAAAAAAAAAAAAAAAAA";  // 15 bytes
         return j;
       },
       damaged},
      {"trusted device and trusted unlock",
       [](ordered_json j) {
         // The nonce and the sealed key are borrowed from the good record to keep their form
         // valid. What is left to refuse is the two trust entries standing side by side.
         j["trusted_device"] = std::string(64, 'a');
         j["trusted_unlock"] = {
             {"id", std::string(64, 'b')}, {"nonce", j["nonce"]}, {"sealed_key", j["sealed_key"]}};
         return j;
       },
       "本机信任记录损坏，请从备份恢复"},
      {"16-byte recovery nonce",
       [](ordered_json j) {
         // Valid base64 of the wrong length: 24 characters with two padding signs give 6 * 3 - 2 =
         // 16 bytes.
         j["recovery"]["nonce"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         return j;
       },
       "账户恢复记录损坏，请从备份恢复；已有数据未修改"},
      {"device under face",
       [](ordered_json j) {
         // Moves a valid device record under a kind the service does not know, so the name is
         // wrong and not the record.
         j["devices"]["face"] = j["devices"]["biometric"];
         j["devices"].erase("biometric");
         return j;
       },
       "本地账户快捷登录记录损坏，请从备份恢复"},
  };
  for (const Case& c : cases) {
    // Uses the indentation and closing newline of the service's own files, leaving the changed
    // value as the difference.
    const std::string text = c.change(good).dump(2) + "\n";
    WriteAccount(text);
    auto run = h_.RunProgram(TOLV_PATH, {"serve"});
    EXPECT_EQ(run.code, 1) << c.what;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos)
        << c.what << ": " << run.out << run.err;
    // The start must end before this file is written; the earlier run that made the account must
    // not have left one either.
    EXPECT_FALSE(Exists(Config("control.json"))) << c.what;
    // A refused file stays byte for byte as it was, so the user's data can still be examined or
    // restored.
    EXPECT_EQ(ReadAll(AccountFile()), text) << c.what;
  }

  // Mode 0644.
  const std::string text = good.dump(2) + "\n";
  WriteAccount(text);
  // The content is the good record, so the mode alone causes this refusal. It is set after the
  // write, which makes the file private.
  ASSERT_EQ(::chmod(AccountFile().c_str(), 0644), 0);
  auto run = h_.RunProgram(TOLV_PATH, {"serve"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE((run.out + run.err).find("本地账户文件权限不安全，请恢复私有文件权限"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_FALSE(Exists(Config("control.json")));
  EXPECT_EQ(ReadAll(AccountFile()), text);
}

TEST_F(AccountLoadTest, SizeLimitIsExact) {
  const ordered_json good = MakeAccount();
  std::string text = good.dump(2) + "\n";
  // Guards the subtraction below: the sizes are unsigned, so a longer text would wrap round to a
  // huge padding count.
  ASSERT_LT(text.size(), 262144u);
  // White space after the object pads the file to the limit.
  text.append(262144 - text.size(), ' ');
  // One byte over the limit, 262144 + 1 = 262145. The JSON is still valid with its trailing space,
  // so only the size can be refused.
  WriteAccount(text + " ");
  auto run = h_.RunProgram(TOLV_PATH, {"serve"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE((run.out + run.err).find("本地账户文件损坏，请从备份恢复；已有数据未修改"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_FALSE(Exists(Config("control.json")));
  EXPECT_EQ(ReadAll(AccountFile()).size(), 262145u);

  // The same padded text at exactly 262144 bytes must load, which shows that the padding itself
  // was not the reason for the refusal above.
  WriteAccount(text);
  Serve();
  EXPECT_EQ(Report()["exists"], true);
}

TEST_F(AccountLoadTest, UnknownKeysAndMacLoginSurviveAProfileChange) {
  ordered_json old = MakeAccount();
  // "Version" for "version", an unknown key, and a mac_login value in its
  // place after the recovery record.
  ordered_json j;
  const json mac = {{"enabled", true}, {"ids", {1, 2, 3}}};
  // ordered_json keeps the order of insertion, so this loop decides where the renamed key and
  // mac_login stand in the file that the service will read.
  for (auto it = old.begin(); it != old.end(); ++it) {
    if (it.key() == "version") {
      j["Version"] = it.value();
    } else {
      j[it.key()] = it.value();
    }
    if (it.key() == "recovery") j["mac_login"] = mac;
  }
  j["x_future"] = "kept out";
  WriteAccount(j.dump(2) + "\n");

  Serve();
  // The profile change makes the service write the record again, and it needs an open account.
  ASSERT_EQ(Action("unlock", {{"password", kAccountPassword}}).status, 200);
  e2e::Reply changed = Action("profile", {{"username", "Alice B"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  ordered_json written = ordered_json::parse(ReadAll(AccountFile()));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // "Version" was read as the version and comes back in lower case, mac_login keeps its value and
  // its place after the recovery record, and x_future is dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery", "mac_login", "version", "username", "salt",
                                            "nonce", "sealed_key", "devices"}));
  EXPECT_EQ(json(written["mac_login"]), mac);
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["username"], "Alice B");
}

// ---- With the full-mode harness ---------------------------------------------

// tolv-fullmode-harness with "account": "real": the stand-in guest, a held
// start and the traced restarts and guest API requests.
class AccountHarnessTest : public AccountServeTest {
 protected:
  AccountHarnessTest() : AccountServeTest(TOLV_FULLMODE_HARNESS_PATH) {}
  void SetUp() override {
    AccountServeTest::SetUp();
    // Set before any Serve, because a process receives its environment when it starts.
    h_.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", "400");
  }
  void TearDown() override {
    const std::string instances = Config("state/vuvu");
    AccountServeTest::TearDown();
    // Done after the service has stopped, so it can no longer start processes for its instances.
    // Whatever still names their folder is killed, so nothing outlives the test.
    for (int pid : e2e::ProcessesNaming(instances)) ::kill(pid, SIGKILL);
    if (browser_) {
      (void)browser_->in().Close();
      // The closed input asks the controller to end. It gets ten seconds for that and is killed if
      // the wait reports an error.
      if (browser_->WaitFor(10s)) (void)browser_->Kill();
    }
  }
  // Takes the settings by value and adds the account entry to that copy. The tests call it before
  // Serve.
  void WriteHarness(json j) {
    j["account"] = "real";
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), j.dump()));
  }
  size_t TraceCount(const std::string& line) const {
    std::istringstream in(ReadAll(Config("harness-trace.txt")));
    size_t n = 0;
    // Adds 1 for a line equal to the text and 0 otherwise. A trace line with anything more on it
    // does not count.
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  json Status() {
    e2e::Reply r = Get("/api/status");
    // A refused status gives null and records no failure, so the function can be polled while the
    // account is locked or the service is busy.
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  }
  // Waits for the job with this id to end; its record.
  json FinishedJob(const std::string& id) {
    json job;
    EXPECT_TRUE(e2e::Eventually([&] {
      json s = Status();
      if (!s.is_object() || !s.contains("job")) return false;
      job = s["job"];
      // The id keeps the record of an earlier job from ending the wait. A record without "running"
      // counts as still running, so the wait goes on.
      return job.value("id", "") == id && !job.value("running", true);
    })) << job.dump();
    return job;
  }

  // Starts the fake browser controller with the harness's token; its URL.
  std::string StartBrowser() {
    proc::Command cmd;
    cmd.name = TOLV_FAKE_BROWSER_CONTROLLER_PATH;
    cmd.args = {"--token", "harness-browser-token"};
    // The pipe stays open while the test runs, since closing it is how TearDown asks the
    // controller to end.
    cmd.in = proc::Input::Pipe();
    cmd.out = proc::Sink::Pipe();
    cmd.err = proc::Sink::Inherit();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return "";
    }
    // The member takes over the child before its output is read, so TearDown ends it even when no
    // URL arrives.
    browser_ = std::move(*child);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = browser_->out().Read(&c, 1);
      if (!n || *n == 0) break;
      line.push_back(c);
    }
    browser_url_ = json::parse(line, nullptr, false).value("url", "");
    EXPECT_FALSE(browser_url_.empty()) << line;
    return browser_url_;
  }
  // The bodies the fake browser controller received.
  json BrowserLog() {
    auto req = web::NewRequest(base::Context::Background(), "GET", browser_url_ + "/_fake/log");
    // Any failure on the way gives null, so callers check for an array before they walk through
    // the log.
    if (!req) return json();
    web::Client client;
    auto resp = client.Do(std::move(*req));
    if (!resp) return json();
    auto body = web::ReadAll(resp->body.get());
    return body ? json::parse(*body, nullptr, false) : json();
  }
  // The leases of the "lock" requests the controller received, in order.
  std::vector<std::string> LockLeases() {
    std::vector<std::string> out;
    json log = BrowserLog();
    if (!log.is_array()) return out;
    for (const json& entry : log) {
      // An entry may be a body kept as JSON text or an object already; both are brought to the
      // same form. Entries that are neither are passed over.
      json body = entry.is_string() ? json::parse(entry.get<std::string>(), nullptr, false) : entry;
      if (body.is_object() && body.value("action", "") == "lock") {
        out.push_back(body.value("lease", ""));
      }
    }
    return out;
  }
  // The lease of the last "status" request the controller received.
  std::string LastStatusLease() {
    std::string lease;
    json log = BrowserLog();
    if (!log.is_array()) return lease;
    for (const json& entry : log) {
      json body = entry.is_string() ? json::parse(entry.get<std::string>(), nullptr, false) : entry;
      // Later entries overwrite earlier ones, so the lease of the most recent status request is
      // left at the end.
      if (body.is_object() && body.value("action", "") == "status") lease = body.value("lease", "");
    }
    return lease;
  }

  std::unique_ptr<proc::Child> browser_;
  std::string browser_url_;
};

TEST_F(AccountHarnessTest, HeldStartRefusesPasswordChangesAndLogoutLocksAfterItsStop) {
  // The start job is held open, so the password changes below meet an operation that is still
  // running.
  WriteHarness({{"hold_start", true}});
  Serve();
  const std::string key = Create();
  ASSERT_EQ(Action("device-enroll", {{"kind", "biometric"}}).status, 200);

  // The restarts after an unlock.
  ASSERT_EQ(Action("lock").status, 200);
  ASSERT_EQ(Action("unlock", {{"password", kAccountPassword}}).status, 200);
  // One lock and one unlock have happened since the create. A count of 1 shows that the unlock
  // triggers the restarts and the create does not.
  EXPECT_EQ(TraceCount("refreshShellLoginWatch"), 1u);
  EXPECT_EQ(TraceCount("restartPluginsAfterUnlock"), 1u);

  auto start = Post("/api/start", "{}");
  ASSERT_EQ(start.status, 200) << start.body;
  // The start holds once the stand-in guest is ready: its ready line is in
  // the start job's log. (Its `up` process alone exists from the beginning
  // of the bring-up, and a stop that overtakes a bring-up halfway races the
  // stand-in's own `up`.)
  ASSERT_TRUE(e2e::Eventually([&] {
    return ReadAll(Config("logs/events.jsonl")).find("stand-in guest ready") != std::string::npos;
  }));
  const std::string file = ReadAll(AccountFile());
  const std::string next = "another pass 9";
  e2e::Reply password =
      Action("password",
             {{"old_password", kAccountPassword}, {"password", next}, {"confirm_password", next}});
  // The old password is correct, so the 409 comes from the running operation. The reset below is
  // refused in the same way with a valid key, and the file must not change in either case.
  EXPECT_EQ(password.status, 409);
  EXPECT_EQ(password.body, "环境操作仍在进行，请等待完成后设置密码\n");
  e2e::Reply reset = Action(
      "recovery-reset", {{"recovery_key", key}, {"password", next}, {"confirm_password", next}});
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(reset.body, "环境操作仍在进行，请等待完成后设置密码\n");
  EXPECT_EQ(ReadAll(AccountFile()), file);

  // The logout supersedes the start; the account stays open until its stop
  // has succeeded.
  e2e::Reply logout = Action("logout");
  ASSERT_EQ(logout.status, 200) << logout.body;
  json job = json::parse(logout.body);
  // The logout answers with the record of a stop job and not with an account report, since the
  // locking happens later.
  EXPECT_EQ(job["kind"], "stop");
  EXPECT_EQ(job["running"], true);
  // The status is locked once the stop has succeeded, so the report tells.
  EXPECT_TRUE(e2e::Eventually([&] { return !Report().value("unlocked", true); }));
  json report = Report();
  EXPECT_EQ(report["require_authentication"], true);
  // A logout removes the quick logins as well, whereas a plain lock keeps them.
  EXPECT_FALSE(report.contains("devices"));
  json record = json::parse(ReadAll(AccountFile()));
  EXPECT_FALSE(record.contains("devices"));
  EXPECT_TRUE(record.value("require_authentication", false));
  EXPECT_EQ(Get("/api/status").status, 423);
}

TEST_F(AccountHarnessTest, LockSuspendAndResetClearTheBrowserVaultOfTheOldLease) {
  // The controller must be running first, because its URL goes into the harness file that is
  // written before the start.
  const std::string url = StartBrowser();
  ASSERT_FALSE(url.empty());
  WriteHarness({{"browser_controller", url}});
  Serve();
  const std::string key = Create();
  auto start = Post("/api/start", "{}");
  ASSERT_EQ(start.status, 200) << start.body;
  FinishedJob(json::parse(start.body)["id"]);
  ASSERT_TRUE(e2e::Eventually([&] { return Status().value("ready", false); }));

  // The lease the controller knows, from a status request of the page.
  auto status_lease = [&] {
    // The request itself names no lease. The service adds the current one, and it is read back
    // from what the controller received.
    e2e::Reply r = Post("/api/vault/browser", R"({"action":"status","tab":"t1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return LastStatusLease();
  };
  const std::string first = status_lease();
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(Action("lock").status, 200);
  ASSERT_EQ(Action("unlock", {{"password", kAccountPassword}}).status, 200);
  const std::string second = status_lease();
  ASSERT_EQ(second.size(), 64u);
  // Locking and unlocking again yields a new lease, so the one the controller held before is out
  // of date.
  EXPECT_NE(second, first);
  ASSERT_EQ(Action("suspend").status, 200);
  ASSERT_EQ(Action("unlock", {{"password", kAccountPassword}}).status, 200);
  const std::string third = status_lease();
  const std::string next = "another pass 9";
  // A monitor round may hold the environment lock for a moment; the reset
  // is refused then, changing nothing, and is asked again.
  e2e::Reply reset;
  ASSERT_TRUE(e2e::Eventually([&] {
    // Repeated only while the answer is 409. A refusal for that reason leaves the key valid, so
    // the same request can be sent again.
    reset = Action("recovery-reset",
                   {{"recovery_key", key}, {"password", next}, {"confirm_password", next}});
    return reset.status != 409;
  })) << reset.body;
  ASSERT_EQ(reset.status, 200) << reset.body;
  // Lock, suspend and reset each send one "lock" with the lease in force until then, in that
  // order. A request carrying the new lease instead would show up here.
  EXPECT_EQ(LockLeases(), (std::vector<std::string>{first, second, third}));
  // The vault in the guest is locked once for each of the same three actions.
  EXPECT_EQ(TraceCount("guestAPI /vault lock"), 3u);
  // Unlock twice and the reset: the restarts ran three times.
  EXPECT_EQ(TraceCount("refreshShellLoginWatch"), 3u);
  EXPECT_EQ(TraceCount("restartPluginsAfterUnlock"), 3u);
}

// ---- Managed host -----------------------------------------------------------

class ManagedHostTest : public AccountServeTest {
 protected:
  void SetUp() override {
    AccountServeTest::SetUp();
    // The setting has to be in the environment before Serve starts the program.
    h_.SetEnv("TOLV_MANAGED_HOST", "1");
  }
  // The token files of the trust folder.
  std::vector<std::string> TrustFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty listing and no exception, so "no folder"
    // and "no files" both count as no tokens.
    for (const auto& e : std::filesystem::directory_iterator(Config("managed-trust"), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(ManagedHostTest, UnlocksItselfUntilTheUserSetsAPassword) {
  Serve();
  // No create request was sent: the first start on a managed host makes the account and opens it
  // by itself.
  json report = Report();
  EXPECT_EQ(report["exists"], true);
  EXPECT_EQ(report["unlocked"], true);
  EXPECT_EQ(report["trusted_local"], true);
  EXPECT_EQ(report["recovery_ready"], false);
  EXPECT_EQ(report["username"], "QuillBox用户");
  EXPECT_EQ(Get("/api/status").status, 200);
  const std::string device = json::parse(ReadAll(AccountFile())).value("trusted_device", "");
  ASSERT_EQ(device.size(), 64u);
  // The device id in the account file is also the name of the token file, and exactly one such
  // file may exist.
  EXPECT_EQ(TrustFiles(), std::vector<std::string>{device + ".json"});
  // The token file holds the sealed form, never the token itself.
  const std::string token_file = ReadAll(Config("managed-trust/" + device + ".json"));
  // A run of 64 hexadecimal digits anywhere in the file fails the check, so the device id may not
  // stand inside it either.
  EXPECT_FALSE(std::regex_search(token_file, std::regex("[0-9a-f]{64}"))) << token_file;

  // Without a password these actions are refused with 409, even though the account is open.
  for (const char* action : {"lock", "logout", "device-enroll"}) {
    e2e::Reply r = Action(action, {{"kind", "biometric"}});
    EXPECT_EQ(r.status, 409) << action;
    EXPECT_EQ(r.body, "请先在本机的「设置 → 账户」设置密码\n") << action;
  }

  Restart();
  // A password account is locked after a restart; this one opens itself again from its token file.
  EXPECT_EQ(Report()["unlocked"], true);

  // A password makes it a password account and removes the token file.
  e2e::Reply password =
      Action("password", {{"password", kAccountPassword}, {"confirm_password", kAccountPassword}});
  // The request names no old password, as the account has none yet.
  ASSERT_EQ(password.status, 200) << password.body;
  EXPECT_FALSE(json::parse(password.body).contains("trusted_local"));
  EXPECT_TRUE(TrustFiles().empty());
  EXPECT_FALSE(json::parse(ReadAll(AccountFile())).contains("trusted_device"));
  // The lock refused earlier is now accepted, and the new password opens the account again.
  ASSERT_EQ(Action("lock").status, 200);
  ASSERT_EQ(Action("unlock", {{"password", kAccountPassword}}).status, 200);
}

TEST_F(ManagedHostTest, MissingTokenFileLeavesItLockedAndLogsWhy) {
  Serve();
  ASSERT_EQ(Report()["unlocked"], true);
  ASSERT_TRUE(h_.Terminate());
  // Runs with the service stopped. TrustFiles returns a finished list, so deleting files in the
  // loop does not disturb the listing.
  for (const std::string& name : TrustFiles()) {
    ASSERT_EQ(::unlink(Config("managed-trust/" + name).c_str()), 0);
  }
  Serve();
  // The service still starts and answers, but without the token it stays locked, and data requests
  // get 423.
  EXPECT_EQ(Report()["unlocked"], false);
  EXPECT_EQ(Get("/api/status").status, 423);
  auto store = eventlog::Store::New(Config("logs"));
  // A default time_point is the start of the clock's epoch, so the whole log is searched, limited
  // to "account" events.
  auto events = store.EventsSince(std::chrono::system_clock::time_point{}, "account");
  ASSERT_TRUE(events);
  bool logged = false;
  for (const eventlog::Event& e : *events) {
    // One event with both the level and the exact text is enough; other account events may stand
    // around it.
    logged |=
        e.level == "warn" &&
        e.message == "QuillBox自动解锁失败：QuillBox本机信任凭据不可用，请在本机设置密码后重新登录";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tolv
