// The Claude Desktop update against a recording core: the restore record
// written before the first close, account desktops closed before the
// default and reopened after it, a failed close reopening what it closed,
// a failed install leaving the record for the next update, and the record
// format itself.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/claudedesktop/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::desktop::claudedesktop {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

using testing::kKey;

// The three ids sort in the order A, B, C, which is the order in which the update closes them.
// Their first letters also name the accounts, acct-a to acct-c.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccc";

// Stops, starts and the install all append to the one list events_, so a test can compare the
// complete order of an update and see a step that should not have happened.
class UpdateTest : public testing::DesktopsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopsFixture::SetUp());
    ASSERT_EQ(::mkdir(Path("instance").c_str(), 0700), 0);
    core_.instance_dir = [this] { return Path("instance"); };
    // This selects the path that inspects the guest, whose reply the tests set with Inspected.
    core_.container_configured = [] { return false; };
    for (const std::string& id : {kA, kB, kC}) {
      accounts::claudeaccounts::ClaudeAccount a;
      a.id = "acct-" + id.substr(0, 1);
      a.desktop_instance_id = id;
      list_.accounts.push_back(a);
    }
    UseAccountList();
    core_.raise_catalog_revision = [this] { ++revision_; };
    core_.stop_account_desktop = [this](const base::Context&, const std::string& id) -> base::Error {
      // The file is looked up at the moment of the close, so the suffix proves that the record was
      // on disk before this desktop was stopped. The event is added before the failure check, so a
      // failed close is listed too.
      events_.push_back("stop " + id + (RecordExists() ? " (recorded)" : ""));
      if (id == fail_stop_) return base::Error::New("stop failed");
      return {};
    };
    core_.change_account_desktop = [this](const std::string& action,
                                          const accounts::claudeaccounts::ClaudeAccount& account,
                                          const std::string& id) -> base::Error {
      events_.push_back(action + " " + id + " for " + account.id);
      if (action == "start" && fail_start_.contains(id)) return base::Error::New(id + " did not open");
      return {};
    };
    // The default desktop does not go through change_account_desktop. The call to this function
    // during its start serves as its event.
    core_.watch_desktop_logins = [this] { events_.push_back("start default"); };
    core_.run_install_maintenance_script = [this](const base::Context&, const std::string& script,
                                                  Writer) -> base::Error {
      events_.push_back("install");
      // The script is kept even when the install is set to fail.
      install_script_ = script;
      return install_error_;
    };
  }
  std::string RecordPath() { return Path("instance/claude-desktop-update.json"); }
  bool RecordExists() {
    struct stat st{};
    return ::stat(RecordPath().c_str(), &st) == 0;
  }
  // The account that holds an instance now (the update may have bound it
  // to the login it recorded).
  std::string OwnerOf(const std::string& id) {
    // The first account in list order is returned, and empty text when none holds the instance.
    for (const auto& a : list_.accounts) {
      if (a.desktop_instance_id == id) return a.id;
    }
    return "";
  }
  // The reply serves every later guest call until it is replaced, so a second update needs a new
  // one if the desktops have changed.
  void Inspected(const std::string& json) { guest_reply_ = json; }

  int revision_ = 0;
  std::string fail_stop_;
  std::set<std::string> fail_start_;
  base::Error install_error_;
  std::string install_script_;
  std::vector<std::string> events_;
};

TEST_F(UpdateTest, ItClosesAccountDesktopsFirstAndReopensTheDefaultFirst) {
  // The three desktops cover different cases: the default and kA are open with a login, while kB
  // runs only in a browser and must not show up in any event. The plan member is one that the
  // record does not store.
  Inspected(R"({"default":{"generation":41,"running":true,)"
            R"("identity":{"logged_in":true,"email":"d@example.com","organization":"org-d"}},)"
            R"(")" + kB + R"(":{"generation":7,"running":true,"browser_only":true},)"
            R"(")" + kA + R"(":{"generation":9,"running":true,)"
            R"("identity":{"logged_in":true,"email":"a@example.com","organization":"org-a","plan":"max"}}})");
  Make();
  base::Error err = desktops_->UpdateClaudeDesktop();
  ASSERT_FALSE(err) << err.message();
  // The account desktop closed (the record already written), then the
  // default through the desktop script runner (ssh run 1), the install,
  // and the default reopened (ssh runs 2 and 3) before the account's.
  EXPECT_EQ(events_, (std::vector<std::string>{"stop " + kA + " (recorded)", "install",
                                               "start default", "start " + kA + " for " + OwnerOf(kA)}));
  ASSERT_EQ(Runs(), 3);
  EXPECT_EQ(Run(1).input, kStopDefaultSession);
  EXPECT_EQ(Run(3).input, kKey);
  // rfind with position 0 returning 0 means that the script starts with this text: set -e first,
  // then the stop of the default session, then the install.
  EXPECT_EQ(install_script_.rfind("set -e\n" + std::string(kStopDefaultSession) + "\n", 0), 0u);
  EXPECT_FALSE(RecordExists());
  // The revision goes up once for the whole update, not once for each desktop.
  EXPECT_EQ(revision_, 1);
  // The identities were bound again before the reopening.
  EXPECT_GE(saves_, 1);
  EXPECT_EQ(messages_.back(), "正在打开 Claude Desktop…");
}

TEST_F(UpdateTest, AFailedInstallKeepsTheRecordAndTheNextUpdateReopens) {
  // The default is reported without an identity and kA with one, so the record below shows both
  // forms of an entry.
  Inspected(R"({"default":{"generation":41,"running":true},")" + kA +
            R"(":{"generation":9,"running":true,"identity":{"logged_in":true,"email":"a@example.com","organization":"o"}}})");
  install_error_ = base::Error::New("apt failed");
  Make();
  // A state read before the update is cached; the update drops it.
  int probes = 0;
  // The second read is served from the cache, so one probe has run before the update. The count of
  // 2 afterwards shows that even a failed update drops the cached state.
  auto read = [&] {
    return desktops_->DesktopStatus().Read(
        base::Context::Background(), base::Context::Background(),
        [&probes](const base::Context&) -> base::Result<std::string> {
          ++probes;
          return std::string("{}");
        });
  };
  ASSERT_TRUE(read());
  ASSERT_TRUE(read());
  ASSERT_EQ(probes, 1);
  base::Error err = desktops_->UpdateClaudeDesktop();
  EXPECT_EQ(err.message(), "apt failed");
  ASSERT_TRUE(read());
  EXPECT_EQ(probes, 2);
  ASSERT_TRUE(RecordExists());
  // The whole text is compared: the ids are sorted, so kA stands before default, the members are
  // in alphabetical order, and a newline ends the file.
  EXPECT_EQ(ReadFile(RecordPath()),
            R"({")" + kA + R"(":{"email":"a@example.com","logged_in":true,"organization":"o"},"default":null})" "\n");
  struct stat st{};
  ASSERT_EQ(::stat(RecordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(revision_, 1);
  // Nothing reopened.
  EXPECT_EQ(events_, (std::vector<std::string>{"stop " + kA + " (recorded)", "install"}));

  // The next update finds nothing running and reopens what was recorded.
  Inspected("{}");
  install_error_ = {};
  events_.clear();
  err = desktops_->UpdateClaudeDesktop();
  ASSERT_FALSE(err) << err.message();
  // There are no stop events, since nothing was open. The default comes first although kA sorts
  // before it in the record.
  EXPECT_EQ(events_, (std::vector<std::string>{"install", "start default",
                                               "start " + kA + " for " + OwnerOf(kA)}));
  EXPECT_FALSE(RecordExists());
}

TEST_F(UpdateTest, AThirdCloseFailingReopensTheFirstTwoAndKeepsItsEntry) {
  // None of the three has an identity, so nothing is bound again and the accounts keep the
  // instances given to them in SetUp.
  Inspected(R"({")" + kA + R"(":{"generation":1,"running":true},")" + kB +
            R"(":{"generation":2,"running":true},")" + kC + R"(":{"generation":3,"running":true}})");
  fail_stop_ = kC;
  Make();
  base::Error err = desktops_->UpdateClaudeDesktop();
  ASSERT_TRUE(err);
  // The first two reopened without error, so the joined error holds only the failed close.
  EXPECT_EQ(err.message(), "stop failed");
  // No install event follows: a close that fails ends the update before the package is touched.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "stop " + kA + " (recorded)", "stop " + kB + " (recorded)",
                         "stop " + kC + " (recorded)", "start " + kA + " for acct-a",
                         "start " + kB + " for acct-b"}));
  // Only the third remains recorded; it kept running.
  EXPECT_EQ(ReadFile(RecordPath()), R"({")" + kC + R"(":null})" "\n");
}

TEST_F(UpdateTest, NothingRunningWritesNoRecordAndAnInvalidRecordIsReplaced) {
  Inspected("{}");
  Make();
  ASSERT_FALSE(desktops_->UpdateClaudeDesktop());
  EXPECT_FALSE(RecordExists());
  // The install runs even when there is nothing to close.
  EXPECT_EQ(events_, std::vector<std::string>{"install"});
  // No ssh run is made, because the default was not in the list to close and the stop inside the
  // install script goes to the maintenance hook.
  EXPECT_EQ(Runs(), 0);

  // This is valid JSON but not an object, so decoding fails and the update logs a warning and
  // carries on.
  WriteFile(RecordPath(), "[1,2]", 0600);
  events_.clear();
  ASSERT_FALSE(desktops_->UpdateClaudeDesktop());
  // The log is not cleared between the two updates, so a single line also shows that the missing
  // file of the first one caused no warning.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "warn/claude-desktop-update: 窗口恢复记录无效，将按当前检测到的实例恢复窗口");
  EXPECT_EQ(events_, std::vector<std::string>{"install"});
}

TEST_F(UpdateTest, ARedirectedIdOpensItsTargetWithoutRebinding) {
  list_.desktop_redirects[kB] = kA;
  // Written by hand in place of a record left by an earlier update. It carries a login, so kB
  // would be bound if it were not redirected.
  WriteFile(RecordPath(),
            R"({")" + kB + R"(":{"logged_in":true,"email":"b@example.com","organization":"o"}})", 0600);
  Inspected("{}");
  Make();
  ASSERT_FALSE(desktops_->UpdateClaudeDesktop());
  EXPECT_EQ(events_, (std::vector<std::string>{"install", "start " + kA + " for acct-a"}));
  // The callback reports no change, so the account list is not saved.
  EXPECT_EQ(saves_, 0);
  // The entry for kB is gone although it was kA that opened, because entries are removed under the
  // recorded id.
  EXPECT_FALSE(RecordExists());
}

TEST_F(UpdateTest, TheInspectionIsReadAsTheObservationMap) {
  // The last entry has a login state that is text instead of a boolean. Only its identity is
  // dropped, and the desktop still counts among the three.
  auto got = ParseObservations(
      R"({"default":{"generation":5,"running":true,"browser_only":false,)"
      R"("identity":{"logged_in":true,"email":"x@example.com","organization":"o"}},)"
      R"(")" + kA + R"(":{"generation":0,"running":false},)"
      R"(")" + kB + R"(":{"generation":3,"running":true,"identity":{"logged_in":"yes"}}})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("default").generation, 5);
  ASSERT_TRUE(got->at("default").identity);
  EXPECT_EQ(got->at("default").identity->email, "x@example.com");
  EXPECT_FALSE(got->at(kA).running);
  EXPECT_FALSE(got->at(kB).identity);  // not a snapshot: left out
  // The cases are empty text, an array, an entry that is not an object, and text that is not JSON.
  // All of them give the same message.
  for (const char* bad : {"", "[]", R"({"default":3})", "not json"}) {
    auto r = ParseObservations(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "无法读取 Desktop 运行状态");
  }
  // An entry must be null or an object, and the number 3 is neither. The bare null on the next
  // line parses, but the record itself has to be an object.
  EXPECT_FALSE(DecodeRestoreRecord(R"({"default":3})"));
  EXPECT_FALSE(DecodeRestoreRecord("null"));
  auto rec = DecodeRestoreRecord(R"({"default":null,")" + kA + R"(":{"logged_in":false}})");
  ASSERT_TRUE(rec);
  // Members missing from the input come back as empty text, while the null of the default survives
  // the round trip as null.
  EXPECT_EQ(EncodeRestoreRecord(*rec),
            R"({")" + kA + R"(":{"email":"","logged_in":false,"organization":""},"default":null})" "\n");
}

// Reopening after a good install: each desktop that does not open adds
// its error on a line of its own and keeps its record entry; the one that
// opens leaves the record.
TEST_F(UpdateTest, DesktopsThatDoNotReopenAreReportedOnePerLineAndStayRecorded) {
  Inspected(R"({")" + kA + R"(":{"generation":1,"running":true},")" + kB +
            R"(":{"generation":2,"running":true},")" + kC + R"(":{"generation":3,"running":true}})");
  // The desktop that opens lies between the two that fail, so the test also shows that the loop
  // goes on after an error.
  fail_start_ = {kA, kC};
  Make();
  base::Error err = desktops_->UpdateClaudeDesktop();
  ASSERT_TRUE(err);
  // The errors are joined by a newline in the order of reopening, behind one prefix which says
  // that the update itself went through.
  EXPECT_EQ(err.message(), "Claude Desktop 已更新，但重新打开失败：" + kA + " did not open\n" + kC +
                               " did not open");
  // Only kB has left the record, so the next update tries kA and kC again.
  EXPECT_EQ(ReadFile(RecordPath()), R"({")" + kA + R"(":null,")" + kC + R"(":null})" "\n");
  EXPECT_EQ(revision_, 1);
}

}  // namespace
}  // namespace tolv::desktop::claudedesktop
