// Desktop file open through the desktop entry: `serve --desktop-entry` of
// tolv-fullmode-harness switched to its local controller (the same program)
// with the stand-in guest running, the harness's guest desktop file service
// pointed at a stand-in, and the real tolv-client desktop-file command run
// with TOLV_CONFIG in desktop-entry/ and the entry's connection id.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "tests/fixtures/desktop_recorder.h"
#include "tests/fixtures/fake_desktop_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

// Starts the harness as a separate program, moves it to a local connection through the page's HTTP
// calls, and runs the client command with that connection's id. The config files are written
// before the start, since they name the project folder and the address of the fake guest file
// service. After the switch, the test changes the claim held by the fake between runs and reads
// its lists to see what reached the guest side.
constexpr char kEntryID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each test has its own harness and fake, so claims and completions start empty and can be checked
// by absolute count.
class DesktopFileThroughEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    // These helpers return an error that is true on failure, hence ASSERT_FALSE; Prepare instead
    // returns a text that is empty on success.
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    // The same folder that DesktopFile later names in TOLV_CONFIG; the two have to stay in step.
    h_.SetControlDir(h_.config_dir() + "/desktop-entry");
    h_.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", "400");
    // Started before harness.json is written, because that file carries its address.
    auto files = testing::FakeDesktopFiles::Start();
    ASSERT_TRUE(files.has_value()) << files.error().message();
    files_ = std::move(*files);
    proj_ = h_.root() + "/proj";
    ASSERT_EQ(::mkdir(proj_.c_str(), 0700), 0);
    std::ofstream(proj_ + "/notes.txt") << "notes\n";
    ASSERT_EQ(::mkdir((h_.root() + "/desk").c_str(), 0700), 0);
    desktop_env_ = testing::WriteRecorderDesktop(h_.root() + "/desk");
    ASSERT_FALSE(desktop_env_.empty());
    // The controller's own projects: the folder is a known project folder.
    ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/projects.json",
                                            json{{"paths", {proj_}}}.dump()));
    ASSERT_FALSE(platform::WritePrivateFile(
        h_.config_dir() + "/harness.json",
        json{{"projects", "real"}, {"desktop_files", files_->url()}}.dump()));
  }
  // Runs even when SetUp or the test failed. The controller's pid is read before Stop so that it
  // is still at hand for the kill that follows.
  void TearDown() override {
    const pid_t controller = e2e::RecordedServicePid(h_.config_dir());
    h_.Stop();
    e2e::KillLeftOver({controller});
    // A guest left running goes down with the test.
    for (int pid : ProcessesNaming(h_.config_dir() + "/state/vuvu")) ::kill(pid, SIGKILL);
  }

  // The entry switched to the local controller, whose guest runs; gives the
  // connection id.
  std::string LocalWithGuest() {
    EXPECT_EQ(h_.Start({"serve", "--desktop-entry"}), "");
    page_.Open();
    // The id of the connection in use before the switch. Both the candidate and the commit request
    // carry it, to say which connection is being replaced.
    const std::string gen = page_.ClientContext().value("connection_id", "");
    auto cand = page_.Post("/api/client/candidate", {{"connection_id", gen}, {"mode", "local"}});
    EXPECT_TRUE(cand && cand->status == 202) << (cand ? cand->body : "no reply");
    if (!cand) return "";
    const std::string cand_id = json::parse(cand->body, nullptr, false).value("id", "");
    // The 202 only says that the candidate was accepted. Commit has to wait until its connection
    // is up.
    EXPECT_TRUE(Eventually([&] {
      json c = page_.ClientContext();
      return c.contains("candidate") && c["candidate"]["connection"]["state"] == "connected";
    }));
    auto commit =
        page_.Post("/api/client/commit", {{"connection_id", gen}, {"candidate_id", cand_id}});
    EXPECT_TRUE(commit && commit->status == 200) << (commit ? commit->body : "no reply");
    // Sent under the candidate's id, which is the current connection once the commit has gone
    // through.
    auto start = page_.Post("/api/start", json::object(), cand_id);
    EXPECT_TRUE(start && start->status == 200) << (start ? start->body : "no reply");
    EXPECT_TRUE(Eventually([&] {
      auto st = page_.Get("/api/client/local-status");
      if (!st || st->status != 200) return false;
      json s = json::parse(st->body, nullptr, false);
      // The defaults count a missing field as not ready: running falls back to false and busy to
      // true.
      return s.value("running", false) && !s.value("busy", true);
    }));
    return cand_id;
  }

  e2e::CommandOutcome DesktopFile(const std::string& connection) {
    h_.SetEnv("TOLV_CONFIG", h_.config_dir() + "/desktop-entry/config.json");
    for (const std::string& e : desktop_env_) {
      // Splits at the first "=" only, so a value may hold more of them: "A=b=c" gives the name "A"
      // and the value "b=c".
      h_.SetEnv(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    }
    // No session bus: nothing in this test reveals.
    h_.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + h_.root() + "/no-bus");
    return h_.RunProgram(TOLV_CLIENT_PATH,
                         {"desktop-file", "--json", "--connection", connection, kEntryID});
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::unique_ptr<testing::FakeDesktopFiles> files_;
  std::string proj_;
  std::vector<std::string> desktop_env_;
  // Built from h_, so it has to stay declared after it; members are initialised in the order of
  // declaration.
  e2e::PageSession page_{h_};
};

TEST_F(DesktopFileThroughEntry, OpensAProjectFileAndRefusesOtherPaths) {
  const std::string id = LocalWithGuest();
  ASSERT_FALSE(id.empty());

  files_->SetClaim(
      kEntryID, json{{"id", kEntryID}, {"path", proj_ + "/notes.txt"}, {"action", "open"}}.dump());
  auto opened = DesktopFile(id);
  EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
  EXPECT_EQ(opened.out, "{\"ok\":true}\n");
  const std::string recorded = h_.root() + "/desk/opened.txt";
  // The command may return before the recorder has written, so the file is polled for up to 10 s.
  EXPECT_TRUE(Eventually([&] { return ReadAll(recorded) == proj_ + "/notes.txt\n"; }, 10s))
      << ReadAll(recorded);
  auto done = files_->Completions();
  // Stops the test on a wrong count, so the index below stays within the list.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "");
  EXPECT_EQ(done[0].desktop, "desktop-1");

  // Replaces the claim under the same id. The path is absolute and plainly spelled, so the refusal
  // rests on its place outside the project folder.
  files_->SetClaim(kEntryID,
                   json{{"id", kEntryID}, {"path", "/etc/passwd"}, {"action", "open"}}.dump());
  auto refused = DesktopFile(id);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(
      refused.out,
      json({{"message", "只能打开 Tolv 项目目录中的文件和文件夹"}, {"status", "error"}}).dump() +
          "\n");
  done = files_->Completions();
  // The refused claim was completed as well, with the same text that the command printed.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].error, "只能打开 Tolv 项目目录中的文件和文件夹");

  // A request naming an old connection is refused before any claim.
  const size_t claims = files_->Claims().size();
  // The stored claim is still there under the id, so an unchanged claim count shows that the
  // connection is checked first.
  auto stale = DesktopFile("0000");
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(files_->Claims().size(), claims);
}

}  // namespace
}  // namespace tolv
