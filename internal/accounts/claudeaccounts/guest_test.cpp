// The operations that read the guest, against the in-process fake guest.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <thread>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/fake_guest_test_util.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"
#include "internal/accounts/claudeaccounts/routes.h"
#include "internal/accounts/claudeaccounts/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::accounts::claudeaccounts {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;
using testing::FakeCore;
using testing::FakeGuest;
using testing::FakeLock;
using testing::Latch;

using testing::kA;
using testing::kB;
using testing::kC;

std::string Login(const std::string& email, const std::string& org, const std::string& extra = "") {
  return R"({"logged_in":true,"email":")" + email + R"(","organization":")" + org +
         R"(","plan":"max")" + extra + "}";
}

// The marker a default-login command prints first: its 32 hexadecimal digits.
std::string MarkerOf(const std::string& cmd) {
  for (size_t i = 0; i + 32 <= cmd.size(); ++i) {
    size_t n = 0;
    while (n < 32 && std::isxdigit(static_cast<unsigned char>(cmd[i + n])) &&
           !std::isupper(static_cast<unsigned char>(cmd[i + n])))
      ++n;
    if (n == 32) return cmd.substr(i, 32);
  }
  return "";
}

// A default-login answer: the login shell's noise, the marker, the reading.
FakeGuest::Answer DefaultLogin(std::string reading) {
  return [reading](const base::Context&, const std::string& cmd) -> base::Result<std::string> {
    return "login noise\n" + MarkerOf(cmd) + "\n" + reading;
  };
}

class GuestTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    accounts_ = std::make_unique<Accounts>(FakeCore(dir_, guest_, lock_, nullptr, &vm_));
    accounts_->SetClock([this] { return now_; });
  }
  void TearDown() override {
    accounts_.reset();
    TempDirTest::TearDown();
  }
  ClaudeAccountList List() { return *accounts_->Load(); }
  void SaveList(ClaudeAccountList list) { ASSERT_FALSE(accounts_->Save(list)); }
  static ClaudeAccount Managed(const std::string& id, const std::string& email = "",
                               const std::string& org = "Org") {
    ClaudeAccount a;
    a.id = id;
    a.source = "managed";
    a.email = email;
    a.organization = email.empty() ? "" : org;
    a.status = email.empty() ? "" : "ready";
    a.enabled = !email.empty();
    return a;
  }

  FakeGuest guest_;
  FakeLock lock_;
  bool vm_ = false;
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::unique_ptr<Accounts> accounts_;
};

// ---- Guest reports ----

TEST(GuestReports, DefaultSnapshotRunsInALoginShellAndSkipsItsNoise) {
  const std::string command = ClaudeGuestReportCommand("default", "0123456789abcdef0123456789abcdef");
  EXPECT_NE(command.find("WORKBENCH_TERMINAL=1"), std::string::npos);
  EXPECT_NE(command.find("bash -l"), std::string::npos);
  EXPECT_EQ(ClaudeGuestReportCommand(kA, ""),
            "exec /usr/local/libexec/claude-account snapshot " + kA);
  const std::string marker = NewMarker();
  ASSERT_EQ(marker.size(), 32u);
  auto r = DecodeReading("motd {\"logged_in\":true}\n" + marker + "\n" +
                             Login("dev@x.io", "O") + "\n",
                         marker);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Email(), "dev@x.io");
  EXPECT_EQ(DecodeReading("{\"logged_in\":true}", marker).error().message(),
            "无法读取账号状态，请确认环境已启动并同步环境组件");
}

TEST(GuestReports, ProbeErrorsAreClassified) {
  auto failed = [](std::string stderr_text, int code) {
    return base::Error(std::make_shared<proc::ExitError>(proc::ExitStatus{.code = code},
                                                         base::Error{}, std::move(stderr_text)));
  };
  base::Error e = AccountProbeErrorFor(
      failed("noise\nClaude Code 正在安装或更新，请等待完成后重试。\n", 3), false);
  EXPECT_EQ(e.message(), "Claude Code 正在安装或更新，请等待完成后重试。");
  ASSERT_NE(base::As<AccountProbeError>(e), nullptr);
  EXPECT_EQ(base::As<AccountProbeError>(e)->exit_code(), 3);
  EXPECT_EQ(AccountProbeErrorFor(failed("other", 1), true).message(),
            "读取账号状态超时，请确认环境已启动并检查 Claude Code");
  EXPECT_EQ(AccountProbeErrorFor(base::Error::New("x"), false).message(),
            "无法读取账号状态，请确认环境已启动并检查 Claude Code");
  EXPECT_EQ(base::As<AccountProbeError>(AccountProbeErrorFor(base::Error::New("x"), false))
                ->exit_code(),
            -1);
  EXPECT_EQ(CleanStderr("a\x01" "b\n" + std::string(600, 'c')).size(), 512u);
  EXPECT_EQ(CleanStderr("a\x01" "b\r\nc\x7f"), "abc");
}

TEST_F(GuestTest, ProfileIdsAreCheckedBeforeAnythingRuns) {
  EXPECT_EQ(accounts_->ReadClaudeGuestSnapshot(base::Context::Background(), "X").error().message(),
            "Claude 账号 ID 无效");
  EXPECT_EQ(accounts_->ReadClaudeGuestUsage(base::Context::Background(), kA, "short")
                .error()
                .message(),
            "Claude 账号身份无效");
  EXPECT_TRUE(guest_.Calls().empty());
}

TEST_F(GuestTest, AnAccountWithItsOwnExitNeverUsesTheEnvironmentsExit) {
  ClaudeAccountList list;
  ClaudeAccount a = Managed(kA, "a@x.io");
  a.proxy_node_id = kC;
  list.accounts.push_back(a);
  SaveList(list);
  auto r = accounts_->ReadClaudeGuestSnapshot(base::Context::Background(), kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "账号专属网络启动失败，已阻止回落到环境出口");
  EXPECT_TRUE(base::Is(r.error(), ErrAccountNetworkFailed()));
  EXPECT_FALSE(accounts_->ReadClaudeGuestUsage(base::Context::Background(), kA, Subject(a)));
  EXPECT_TRUE(guest_.Calls().empty());
}

// ---- Notices ----

TEST(Notices, ClipAndClean) {
  std::string three;
  for (int i = 0; i < 1000; ++i) three += "界";
  EXPECT_EQ(ClipNoticeText(three, 2048).size(), 2046u);
  EXPECT_EQ(ClipNoticeText("a\xff" "b", 10), "ab");
  EXPECT_EQ(ClipNoticeText("abc", 2), "ab");
  std::vector<ClaudeAccountNotice> in;
  in.push_back({.id = "", .kind = "k"});
  in.push_back({.id = "x"});
  for (int i = 0; i < 40; ++i) in.push_back({.id = "n" + std::to_string(i), .message = three});
  auto out = CleanClaudeNotices(in);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[0].id, "n0");
  EXPECT_EQ(out[0].message.size(), 2046u);
}

TEST_F(GuestTest, NoticesAreBatchedCachedAndKeepEarlierBatches) {
  ClaudeAccountList list;
  for (int i = 0; i < 30; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "%024x", i + 1);
    list.accounts.push_back(Managed(id));
  }
  guest_.On("claude-account notices", [&](const base::Context&, const std::string& cmd)
                                          -> base::Result<std::string> {
    if (guest_.Count("claude-account notices") > 1) return base::Fail("second batch failed");
    EXPECT_NE(cmd.find(list.accounts[23].id), std::string::npos);
    EXPECT_EQ(cmd.find(list.accounts[24].id), std::string::npos);
    return R"({")" + list.accounts[0].id +
           R"(":[{"id":"n1","kind":"link_conflict","message":"<img src=x>"},{"kind":"no id"}],"other":[]})";
  });
  NoticeMap got = accounts_->ClaudeAccountNotices(base::Context::Background(), list.accounts);
  EXPECT_EQ(guest_.Count("claude-account notices"), 2);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[list.accounts[0].id].size(), 1u);
  EXPECT_EQ(got[list.accounts[0].id][0].message, "<img src=x>");
  // Within 20 s the same accounts are served from the cache; a new account
  // changes the key.
  now_ += 10s;
  got = accounts_->ClaudeAccountNotices(base::Context::Background(), list.accounts);
  EXPECT_EQ(guest_.Count("claude-account notices"), 2);
  EXPECT_EQ(got.size(), 1u);
  list.accounts.push_back(Managed(kA));
  got = accounts_->ClaudeAccountNotices(base::Context::Background(), list.accounts);
  EXPECT_EQ(guest_.Count("claude-account notices"), 3);  // fetched again (and failed at once)
  EXPECT_TRUE(got.empty());
}

TEST_F(GuestTest, TwoAccountsOnTheDefaultLoginAskOnce) {
  ClaudeAccount d1 = Managed(kA, "a@x.io");
  d1.source = "default";
  ClaudeAccount d2 = Managed(kB, "b@x.io");
  d2.source = "default";
  guest_.On("claude-account notices", "{}");
  (void)accounts_->ClaudeAccountNotices(base::Context::Background(), {d1, d2});
  ASSERT_EQ(guest_.Calls().size(), 1u);
  EXPECT_EQ(guest_.Calls()[0], "exec /usr/local/libexec/claude-account notices default");
}

// ---- Default login and panel ----

TEST_F(GuestTest, PanelRegistersTheDefaultLoginAndArchivesIt) {
  guest_.On("snapshot default", DefaultLogin(Login(" Dev@Example.COM ", " Org A ")));
  guest_.On("claude-account notices", "{}");
  guest_.On("archive-login", [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::Fail("archive failed");
  });
  auto view = accounts_->ClaudePanelView(base::Context::Background());
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->panel.detection_status, "ready");
  ASSERT_EQ(view->panel.accounts.size(), 1u);
  const ClaudePanelAccount& a = view->panel.accounts[0];
  EXPECT_EQ(a.source, "default");
  EXPECT_EQ(a.label, "dev@example.com");
  EXPECT_EQ(a.email, "dev@example.com");
  EXPECT_EQ(a.organization, "Org A");
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.status, "ready");
  EXPECT_EQ(a.name, "dev");
  EXPECT_EQ(guest_.Count("archive-login"), 0);  // the VM does not run

  // A second listing within 20 s reads nothing; after a lock and unlock it reads.
  (void)accounts_->ClaudePanelView(base::Context::Background());
  EXPECT_EQ(guest_.Count("snapshot default"), 1);
  EXPECT_EQ(guest_.Count("notices default"), 1);
  lock_.Lock();
  lock_.Unlock();
  (void)accounts_->ClaudePanelView(base::Context::Background());
  EXPECT_EQ(guest_.Count("snapshot default"), 2);

  // With the VM running a forced read archives the login; a failing archive
  // keeps it default, a working one makes it managed.
  vm_ = true;
  ASSERT_FALSE(accounts_->JoinClaudeDefault(base::Context::Background(), Subject(List().accounts[0])));
  EXPECT_EQ(guest_.Count("archive-login"), 1);
  EXPECT_EQ(List().accounts[0].source, "default");
  EXPECT_TRUE(List().accounts[0].enabled);
  guest_.On("archive-login", [](const base::Context&, const std::string& cmd) -> base::Result<std::string> {
    EXPECT_NE(cmd.find(" default "), std::string::npos);
    return Login("dev@example.com", "Org A");
  });
  ASSERT_TRUE(accounts_->InspectClaudeDefault(base::Context::Background(), true));
  ClaudeAccount archived = List().accounts[0];
  EXPECT_EQ(archived.source, "managed");
  EXPECT_TRUE(ValidClaudeID(archived.profile_id));
  const std::string archive_call = guest_.Calls()[guest_.Calls().size() - 1];
  EXPECT_NE(archive_call.find("archive-login " + archived.profile_id + " default " +
                              Subject(archived)),
            std::string::npos);
}

TEST_F(GuestTest, JoinRefusesAnotherIdentity) {
  guest_.On("snapshot default", DefaultLogin(Login("a@x.io", "O")));
  EXPECT_EQ(accounts_->JoinClaudeDefault(base::Context::Background(), std::string(64, 'f')).message(),
            "环境中的登录身份已经变化，请刷新后确认要加入的账号");
}

// ---- Usage checks ----

TEST_F(GuestTest, UsageStatusTable) {
  struct Case {
    std::string status;
    std::string stored;
    std::string account_status;
    bool quota;
  };
  const int64_t t = UnixSeconds(now_);
  const std::string quota = R"(,"quota":{"five_hour":{"used_percentage":12.5,"resets_at":)" +
                            std::to_string(t + 100) + R"(},"observed_at":)" + std::to_string(t) + "}";
  const Case cases[] = {
      {"reported", "reported", "ready", true},  {"partial", "partial", "ready", true},
      {"cached", "cached", "ready", true},      {"unavailable", "unavailable", "ready", false},
      {"not_applicable", "not_applicable", "ready", false},
      {"identity_changed", "identity_changed", "changed", false},
      {"error", "error", "signed_out", false},  {"weird", "error", "signed_out", false},
  };
  for (const Case& c : cases) {
    ClaudeAccountList list;
    ClaudeAccount a = Managed(kA, "a@x.io");
    a.status = "signed_out";
    list.accounts.push_back(a);
    SaveList(list);
    guest_.On("claude-account usage", R"({"usage_status":")" + c.status + R"(","logged_in":true,)"
                                      R"("email":"a@x.io","organization":"Org","plan":"pro")" +
                                          quota + "}");
    base::Error err = accounts_->CheckClaudeUsage(base::Context::Background(), kA, kA, Subject(a),
                                                  false);
    ASSERT_FALSE(err) << c.status << ": " << err.message();
    ClaudeAccount got = List().accounts[0];
    EXPECT_EQ(got.usage_status, c.stored) << c.status;
    EXPECT_EQ(got.status, c.account_status) << c.status;
    EXPECT_EQ(got.usage_checked_at, t) << c.status;
    EXPECT_EQ(got.quota.has_value(), c.quota) << c.status;
    EXPECT_EQ(got.plan, c.account_status == "ready" ? "pro" : "") << c.status;
  }
  // Another subject's reading counts as a changed identity.
  guest_.On("claude-account usage", R"({"usage_status":"reported","logged_in":true,"email":"b@x.io"})");
  ClaudeAccountList list;
  list.accounts.push_back(Managed(kA, "a@x.io"));
  SaveList(list);
  ASSERT_FALSE(accounts_->CheckClaudeUsage(base::Context::Background(), kA, kA,
                                           Subject(list.accounts[0]), false));
  EXPECT_EQ(List().accounts[0].status, "changed");
  EXPECT_EQ(List().accounts[0].usage_status, "identity_changed");
}

TEST_F(GuestTest, UsageChecksMergeBusyAndStopWhenLocked) {
  ClaudeAccountList list;
  list.accounts.push_back(Managed(kA, "a@x.io"));
  list.accounts.push_back(Managed(kB, "b@x.io"));
  list.accounts.push_back(Managed(kC, "c@x.io"));
  SaveList(list);
  Latch latch;
  guest_.On("claude-account usage", [&](const base::Context& ctx, const std::string& cmd)
                                        -> base::Result<std::string> {
    if (!latch.Wait(ctx)) return base::Fail(ctx.err());
    const std::string who = cmd.find(kA) != std::string::npos ? "a" : "b";
    return R"({"usage_status":"unavailable","logged_in":true,"email":")" + who +
           R"(@x.io","organization":"Org"})";
  });
  auto check = [&](const ClaudeAccount& a) {
    return std::async(std::launch::async, [&, a] {
      return accounts_->CheckClaudeUsage(base::Context::Background(), a.id, a.id, Subject(a), false);
    });
  };
  auto first = check(list.accounts[0]);
  ASSERT_TRUE(guest_.WaitFor("usage " + kA, 1));
  auto same = check(list.accounts[0]);  // waits for the first
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(accounts_->manager().mu);
        auto it = accounts_->manager().usage_active.find(Subject(list.accounts[0]));
        if (it != accounts_->manager().usage_active.end() && it->second->Waiters() == 1) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }());
  auto second = check(list.accounts[1]);
  ASSERT_TRUE(guest_.WaitFor("usage " + kB, 1));
  // Two in flight: a third subject gets the busy text at once.
  EXPECT_EQ(accounts_->CheckClaudeUsage(base::Context::Background(), kC, kC,
                                        Subject(list.accounts[2]), false)
                .message(),
            "正在检查其他账号的额度，请稍后重试");
  {
    std::lock_guard lock(accounts_->manager().mu);
    EXPECT_TRUE(accounts_->UsageRunningLocked(Subject(list.accounts[0])));
  }
  latch.Open();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(same.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(guest_.Count("usage " + kA), 1);

  // Locking during a reading ends it and records nothing.
  Latch never;
  guest_.On("claude-account usage", [&](const base::Context& ctx, const std::string&)
                                        -> base::Result<std::string> {
    (void)never.Wait(ctx);
    return base::Fail(ctx.err());
  });
  now_ += 120s;
  const std::string before = ReadFile(RegistryPath(dir_));
  auto locked = check(list.accounts[2]);
  ASSERT_TRUE(guest_.WaitFor("usage " + kC, 1));
  lock_.Lock();
  EXPECT_EQ(locked.get().message(), "Tolv 已锁定，请先解锁");
  EXPECT_EQ(ReadFile(RegistryPath(dir_)), before);
}

TEST_F(GuestTest, RefreshDefaultChecksTheDefaultLoginsUsage) {
  const int64_t t = UnixSeconds(now_);
  guest_.On("snapshot default", DefaultLogin(Login("dev@x.io", "Org")));
  guest_.On("usage default", R"({"usage_status":"reported","logged_in":true,"email":"dev@x.io",)"
                             R"("organization":"Org","plan":"max","quota":{"five_hour":{"used_percentage":40,"resets_at":)" +
                                 std::to_string(t + 60) + R"(},"seven_day":{"used_percentage":10,"resets_at":0},"observed_at":)" +
                                 std::to_string(t) + "}}");
  guest_.On("claude-account notices", "{}");
  ASSERT_TRUE(accounts_->ClaudePanelView(base::Context::Background()));
  const std::string subject = Subject(List().accounts[0]);
  ClaudeAccountInput in{.action = "refresh_default", .identity = subject};
  ASSERT_FALSE(accounts_->RefreshClaudeUsage(base::Context::Background(), in));
  EXPECT_EQ(guest_.Count("usage default " + subject), 1);
  ClaudeAccount a = List().accounts[0];
  EXPECT_EQ(a.usage_status, "reported");
  EXPECT_EQ(a.usage_checked_at, t);
  EXPECT_EQ(a.plan, "max");
  ASSERT_TRUE(a.quota && a.quota->five_hour && a.quota->seven_day);
  EXPECT_EQ(a.quota->five_hour->used_percentage, 40);
  in.identity = std::string(64, 'e');
  EXPECT_EQ(accounts_->RefreshClaudeUsage(base::Context::Background(), in).message(),
            "默认登录身份已经变化，请刷新账号面板");
}

TEST_F(GuestTest, PanelPassChecksDueAccountsOneAtATime) {
  ClaudeAccountList list;
  list.accounts.push_back(Managed(kA, "a@x.io"));
  list.accounts.push_back(Managed(kB, "b@x.io"));
  ClaudeAccount fresh = Managed(kC, "c@x.io");
  fresh.usage_checked_at = UnixSeconds(now_) - 59;
  list.accounts.push_back(fresh);
  SaveList(list);
  Latch latch;
  guest_.On("claude-account usage", [&](const base::Context& ctx, const std::string& cmd)
                                        -> base::Result<std::string> {
    if (!latch.Wait(ctx)) return base::Fail(ctx.err());
    const std::string who = cmd.find(kA) != std::string::npos ? "a" : "b";
    return R"({"usage_status":"not_applicable","logged_in":true,"email":")" + who +
           R"(@x.io","organization":"Org"})";
  });
  accounts_->StartClaudePanelUsage(List());
  ASSERT_TRUE(guest_.WaitFor("usage " + kA, 1));
  {
    std::lock_guard lock(accounts_->manager().mu);
    EXPECT_TRUE(accounts_->manager().panel_running);
    EXPECT_EQ(accounts_->manager().usage_active.size(), 1u);  // one at a time
  }
  latch.Open();
  ASSERT_TRUE(guest_.WaitFor("usage " + kB, 1));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(accounts_->manager().mu);
      if (!accounts_->manager().panel_running) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(accounts_->manager().mu);
  EXPECT_FALSE(accounts_->manager().panel_running);
  EXPECT_EQ(guest_.Count("usage " + kC), 0);  // read 59 s ago: not due
}

TEST_F(GuestTest, PanelPassWithoutDueAccountsStartsNothing) {
  ClaudeAccountList list;
  ClaudeAccount a = Managed(kA, "a@x.io");
  a.usage_checked_at = UnixSeconds(now_);
  list.accounts.push_back(a);
  SaveList(list);
  accounts_->StartClaudePanelUsage(List());
  std::lock_guard lock(accounts_->manager().mu);
  EXPECT_FALSE(accounts_->manager().panel_running);
}

// ---- Login confirmation ----

TEST_F(GuestTest, PendingLoginBecomesANewAccount) {
  ClaudeAccountList list;
  list.pending_login = kA;
  list.pending_proxy_node = "";
  SaveList(list);
  guest_.On("snapshot " + kA, Login("new@x.io", "Org"));
  ASSERT_FALSE(accounts_->ConfirmLoginTerminal(kA));
  ClaudeAccountList got = List();
  ASSERT_EQ(got.accounts.size(), 1u);
  EXPECT_EQ(got.accounts[0].id, kA);
  EXPECT_EQ(got.accounts[0].status, "ready");
  EXPECT_FALSE(got.accounts[0].enabled);
  EXPECT_EQ(got.pending_login, "");
  EXPECT_EQ(accounts_->manager().login_notice, "已保存 Claude 账号，可在创建实例时选择");
}

TEST_F(GuestTest, PendingLoginOfADefaultAccountBindsItsOwnProfile) {
  ClaudeAccountList list;
  ClaudeAccount d = Managed(kB, "dev@x.io");
  d.source = "default";
  d.label = "mine";
  list.accounts.push_back(d);
  list.pending_login = kA;
  SaveList(list);
  guest_.On("snapshot " + kA, Login("dev@x.io", "Org"));
  ASSERT_FALSE(accounts_->ConfirmClaudeLogin(base::Context::Background(), kA));
  ClaudeAccount got = List().accounts[0];
  EXPECT_EQ(got.source, "managed");
  EXPECT_EQ(got.profile_id, kA);
  EXPECT_EQ(got.label, "mine");
  EXPECT_TRUE(got.enabled);
  EXPECT_EQ(accounts_->manager().login_notice, "已为已有账号绑定独立登录，保留原备注和参与设置");
}

TEST_F(GuestTest, UnfinishedLoginClearsTheDraftAndDiscardsItsProfile) {
  ClaudeAccountList list;
  list.pending_login = kA;
  SaveList(list);
  guest_.On("snapshot " + kA, R"({"logged_in":false})");
  guest_.On("discard-login", R"({"removed":true})");
  ASSERT_FALSE(accounts_->ConfirmClaudeLogin(base::Context::Background(), kA));
  EXPECT_EQ(List().pending_login, "");
  EXPECT_EQ(guest_.Count("exec /usr/local/libexec/claude-account discard-login " + kA), 1);
  EXPECT_EQ(accounts_->manager().login_notice, "本次登录未完成，没有添加账号");
}

TEST_F(GuestTest, ConfirmationFailureBecomesTheNotice) {
  ClaudeAccountList list;
  list.pending_login = kA;
  SaveList(list);
  guest_.On("snapshot " + kA, [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error(std::make_shared<proc::ExitError>(
        proc::ExitStatus{.code = 4}, base::Error{}, "未找到官方 Claude Code CLI，请先在环境中安装后重试。\n")));
  });
  EXPECT_TRUE(accounts_->ConfirmClaudeLogin(base::Context::Background(), kA));
  EXPECT_EQ(accounts_->manager().login_notice, "未找到官方 Claude Code CLI，请先在环境中安装后重试。");
  EXPECT_EQ(List().pending_login, kA);
}

// ---- Identity ----

TEST_F(GuestTest, ChangedLoginInAnAccountsProfileIsArchivedIntoAFreshOne) {
  vm_ = true;
  ClaudeAccountList list;
  list.accounts.push_back(Managed(kA, "old@x.io"));
  SaveList(list);
  guest_.On("snapshot " + kA, Login("other@x.io", "Org"));
  guest_.On("archive-login", [](const base::Context&, const std::string& cmd) -> base::Result<std::string> {
    EXPECT_NE(cmd.find(" " + kA + " "), std::string::npos) << cmd;
    return Login("other@x.io", "Org");
  });
  auto confirmed = accounts_->VerifiedCodeAccount(base::Context::Background(), kA, "");
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  ClaudeAccountList got = List();
  ASSERT_EQ(got.accounts.size(), 2u);
  EXPECT_EQ(got.accounts[0].status, "changed");
  EXPECT_EQ(got.accounts[0].email, "old@x.io");
  const ClaudeAccount& fresh = got.accounts[1];
  EXPECT_EQ(fresh.id, fresh.profile_id);
  EXPECT_NE(fresh.id, kA);
  EXPECT_EQ(fresh.status, "ready");
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(confirmed->id, fresh.id);
}

TEST_F(GuestTest, LoginOfAnExistingIdentityIsCopiedIntoItsOwnProfile) {
  ClaudeAccountList list;
  ClaudeAccount owner = Managed(kA, "dev@x.io");
  owner.status = "signed_out";
  list.accounts.push_back(owner);
  SaveList(list);
  guest_.On("snapshot " + kB, Login("dev@x.io", "Org"));
  guest_.On("recover-login", Login("dev@x.io", "Org"));
  auto confirmed = accounts_->VerifiedCodeAccount(base::Context::Background(), kB, "");
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(guest_.Count("recover-login " + kA + " " + kB + " " + Subject(owner)), 1);
  ClaudeAccountList got = List();
  ASSERT_EQ(got.accounts.size(), 1u);
  EXPECT_EQ(got.accounts[0].status, "ready");
  EXPECT_EQ(confirmed->id, kA);
}

TEST_F(GuestTest, DefaultLoginOfADismissedIdentityIsNotRecorded) {
  ClaudeAccountList list;
  ClaudeGuestSnapshot s;
  s.logged_in = true;
  s.email = "gone@x.io";
  s.organization = "Org";
  list.dismissed_defaults.push_back(s.Subject());
  SaveList(list);
  const std::string before = ReadFile(RegistryPath(dir_));
  guest_.On("snapshot default", DefaultLogin(Login("gone@x.io", "Org")));
  auto confirmed = accounts_->VerifiedCodeAccount(base::Context::Background(), "default", "");
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->id, "");
  EXPECT_EQ(confirmed->guest_id, "default");
  EXPECT_EQ(confirmed->subject, s.Subject());
  EXPECT_EQ(ReadFile(RegistryPath(dir_)), before);
}

TEST_F(GuestTest, ContainerEnvironmentGivesTheDefaultLoginNoProfile) {
  vm_ = true;
  Core core = FakeCore(dir_, guest_, lock_, nullptr, &vm_);
  core.container_configured = [] { return true; };
  Accounts accounts(core);
  guest_.On("snapshot default", DefaultLogin(Login("dev@x.io", "Org")));
  ASSERT_TRUE(accounts.InspectClaudeDefault(base::Context::Background(), true));
  ClaudeAccountList got = *accounts.Load();
  ASSERT_EQ(got.accounts.size(), 1u);
  EXPECT_EQ(got.accounts[0].source, "default");
  EXPECT_EQ(got.accounts[0].status, "ready");
  EXPECT_EQ(guest_.Count("archive-login"), 0);
}

TEST(Observe, Statuses) {
  const Clock::time_point now = Clock::now();
  ClaudeAccountList list;
  ClaudeAccount a;
  a.id = kA;
  a.source = "managed";
  a.email = "a@x.io";
  a.organization = "Org";
  list.accounts.push_back(a);
  ClaudeAccount fresh;
  fresh.id = kB;
  fresh.source = "managed";
  list.accounts.push_back(fresh);
  ClaudeGuestSnapshot r;
  r.logged_in = true;
  r.email = "A@x.io";
  r.organization = "Org";
  ASSERT_FALSE(Observe(list, kB, now, r));
  EXPECT_EQ(list.accounts[1].status, "duplicate");
  EXPECT_EQ(list.accounts[1].email, "");
  ASSERT_FALSE(Observe(list, kA, now, ClaudeGuestSnapshot{}));
  EXPECT_EQ(list.accounts[0].status, "signed_out");
  EXPECT_EQ(list.accounts[0].email, "a@x.io");
  ASSERT_FALSE(Observe(list, kA, now, r));
  EXPECT_EQ(list.accounts[0].status, "ready");
  EXPECT_EQ(Observe(list, kC, now, r).message(), "未找到 Claude 账号");
}

// ---- Selection with quotas ----

TEST_F(GuestTest, AutoSelectionReadsQuotasOnceAndSkipsExhaustedAccounts) {
  ClaudeAccountList list;
  for (const std::string& id : {kA, kB, kC}) list.accounts.push_back(Managed(id, id.substr(0, 1) + "@x.io"));
  list.scheduling.mode = "sequential";
  SaveList(list);
  const int64_t t = UnixSeconds(now_);
  const std::string exhausted = R"({"five_hour":{"used_percentage":100,"resets_at":)" +
                                std::to_string(t + 600) + R"(},"observed_at":)" +
                                std::to_string(t) + R"(,"identity":")" + Subject(list.accounts[0]) +
                                R"("})";
  guest_.On("claude-account quotas", "{\"" + kA + "\":" + exhausted + "}");
  auto pick = accounts_->SelectClaudeAccount("auto", false, "p");
  ASSERT_TRUE(pick) << pick.error().message();
  EXPECT_EQ(pick->id, kB);
  EXPECT_EQ(pick->subject, Subject(list.accounts[1]));
  ASSERT_EQ(guest_.Count("claude-account quotas"), 1);
  EXPECT_EQ(guest_.Calls()[0], "exec /usr/local/libexec/claude-account quotas " + kA + " " + kB +
                                   " " + kC);
  EXPECT_TRUE(List().accounts[0].quota.has_value());
}

// ---- Account browsers ----

TEST_F(GuestTest, SendAccountBrowserWritesTheURLOnStandardInput) {
  const std::string argv_file = dir_ + "/argv";
  const std::string input_file = dir_ + "/input";
  Core core = FakeCore(dir_, guest_, lock_);
  core.ssh_target = [] { return base::Result<std::string>("guest"); };
  core.ssh_command = [&](const std::vector<std::string>& args) -> base::Result<proc::Command> {
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c", "printf '%s\\n' \"$@\" > '" + argv_file + "'; cat > '" + input_file + "'",
                "sh"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
  };
  Accounts accounts(core);
  ClaudeAccount a = Managed(kA);
  a.browser_profile = true;
  a.desktop_instance_id = kB;
  const std::string url = "https://claude.ai/oauth?state=secret-state";
  ASSERT_FALSE(accounts.SendAccountBrowser(base::Context::Background(), url, a));
  EXPECT_EQ(ReadFile(input_file), url + "\n");
  EXPECT_EQ(ReadFile(argv_file), "-T\nguest\n--\nexec /usr/local/lib/desktop-auth-browser.py "
                                 "--account-id " + kB + " --stdin\n");
  a.desktop_instance_id = "default";
  ::unlink(argv_file.c_str());
  EXPECT_EQ(accounts.SendAccountBrowser(base::Context::Background(), url, a).message(),
            "账号浏览器配置无效");
  EXPECT_FALSE(platform::testing::Exists(argv_file));
  EXPECT_EQ(accounts.OpenAccountBrowserPage(base::Context::Background(), url, Managed(kC)).message(),
            "此账号没有独立浏览器配置");
  a.desktop_instance_id = kB;
  EXPECT_EQ(accounts.OpenAccountBrowserPage(base::Context::Background(), url, a).message(),
            "此版本尚未提供该功能：环境桌面与音频");
  EXPECT_EQ(accounts.CheckAccountBrowserNode(base::Context::Background(), kC).message(),
            "账号出口不可用，请检查节点或确认切换出口。");

  // With its desktop: the browser opens, and a page goes to it; without a
  // page, nothing is sent (the guest helper refuses an empty address).
  std::vector<std::string> changes;
  core.change_account_desktop = [&](const base::Context&, std::string_view id,
                                    std::string_view action, const ClaudeAccount&) {
    changes.push_back(std::string(id) + " " + std::string(action));
    return base::Error{};
  };
  Accounts opened(core);
  ::unlink(argv_file.c_str());
  ASSERT_FALSE(opened.OpenAccountBrowserPage(base::Context::Background(), "", a));
  EXPECT_FALSE(platform::testing::Exists(argv_file));
  ASSERT_FALSE(opened.OpenAccountBrowserPage(base::Context::Background(), url, a));
  EXPECT_EQ(ReadFile(input_file), url + "\n");
  EXPECT_EQ(changes, (std::vector<std::string>{kB + " browser", kB + " browser"}));
}

TEST_F(GuestTest, AccountBrowserRefusedWhileItsDesktopRuns) {
  vm_ = true;
  ClaudeAccountList list;
  list.accounts.push_back(Managed(kA));
  SaveList(list);
  guest_.On("systemctl show --property=ActiveState --value desktop-" + kA + ".service", "active\n");
  ClaudeAccountList loaded = List();
  EXPECT_EQ(accounts_->ConfigureAccountBrowser(base::Context::Background(), loaded, kA, "", "")
                .error()
                .message(),
            "请先关闭该账号的 Desktop，再启用账号浏览器");
  guest_.On("systemctl show --property=ActiveState --value desktop-" + kA + ".service",
            [](const base::Context&, const std::string&) -> base::Result<std::string> {
              return base::Fail("unreachable");
            });
  loaded = List();
  EXPECT_EQ(accounts_->ConfigureAccountBrowser(base::Context::Background(), loaded, kA, "", "")
                .error()
                .message(),
            "无法确认账号窗口状态，暂未启用账号浏览器");
}

// ---- Waiting with the accounts lock released ----

web::ResponseRecorder PostTo(Routes& routes, const std::string& body) {
  web::Request r;
  r.method = "POST";
  r.path = "/api/claude-accounts";
  r.target = r.path;
  web::StringBody b(body);
  r.header.Set("Content-Type", "application/json");
  r.content_length = static_cast<int64_t>(body.size());
  r.body = &b;
  web::ResponseRecorder w;
  routes.Mutate(w, r);
  return w;
}

TEST_F(GuestTest, UpdatesGoThroughWhileAUsageCheckRuns) {
  ClaudeAccountList list;
  list.accounts.push_back(Managed(kA, "a@x.io"));
  list.accounts.push_back(Managed(kB, "b@x.io"));
  SaveList(list);
  Latch latch;
  guest_.On("claude-account usage", [&](const base::Context& ctx, const std::string&)
                                        -> base::Result<std::string> {
    if (!latch.Wait(ctx)) return base::Fail(ctx.err());
    return std::string(R"({"usage_status":"unavailable","logged_in":true,"email":"a@x.io","organization":"Org"})");
  });
  guest_.On("claude-account notices", "{}");
  guest_.On("snapshot default", R"({"logged_in":false})");
  auto shared = std::shared_ptr<Accounts>(accounts_.get(), [](Accounts*) {});
  Routes routes(shared);
  auto refresh = std::async(std::launch::async, [&] {
    return PostTo(routes, R"({"action":"refresh","id":")" + kA + R"("})");
  });
  ASSERT_TRUE(guest_.WaitFor("usage " + kA, 1));
  web::ResponseRecorder other =
      PostTo(routes, R"({"action":"update","id":")" + kB + R"(","label":"meanwhile"})");
  EXPECT_EQ(other.status(), 200) << other.body();
  EXPECT_EQ(List().accounts[1].label, "meanwhile");
  // A node change of the account being checked waits for the check.
  auto node = std::async(std::launch::async, [&] {
    return PostTo(routes, R"({"action":"update","id":")" + kA + R"(","proxy_node_id":""})");
  });
  EXPECT_EQ(node.wait_for(200ms), std::future_status::timeout);
  latch.Open();
  EXPECT_EQ(refresh.get().status(), 200);
  EXPECT_EQ(node.get().status(), 200);
  EXPECT_EQ(List().accounts[0].usage_status, "unavailable");
}

}  // namespace
}  // namespace tolv::accounts::claudeaccounts
