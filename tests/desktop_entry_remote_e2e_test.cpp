// The desktop entry's remote targets end to end: `serve --desktop-entry` of
// tolv-fullmode-harness (also its own local controller) switches over the
// loopback sshd to a remote host. The remote side runs the stand-in remote
// service behind `server-entry --json`, or a full harness service already
// running there, whose guest desktop file service is a stand-in.
//
// Every wait is a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "tests/fixtures/fake_desktop_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class DesktopEntryRemoteTest : public testing::SshdSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    h_.SetControlDir(Entry());
    key_ = h_.root() + "/id_ed25519";
    ASSERT_NO_FATAL_FAILURE(CopyUserKey(key_));
    pin_ = testing::PublicKeyFingerprint(sshd_->host_key() + ".pub");
    ASSERT_TRUE(pin_.starts_with("SHA256:")) << pin_;
  }
  void TearDown() override {
    const std::string local = h_.config_dir();
    const std::string remote = RemoteDir();
    const pid_t local_controller = e2e::RecordedServicePid(local);
    const pid_t remote_service = e2e::RecordedServicePid(remote);
    h_.Stop();
    e2e::KillLeftOver({local_controller, remote_service});
    for (int pid : ProcessesNaming(local + "/state/vuvu")) ::kill(pid, SIGKILL);
    for (int pid : ProcessesNaming(remote + "/state/vuvu")) ::kill(pid, SIGKILL);
  }

  std::string Entry() const { return h_.config_dir() + "/desktop-entry"; }
  std::string RemoteDir() const { return h_.root() + "/remote"; }

  void StartEntry() {
    ASSERT_EQ(h_.Start({"serve", "--desktop-entry"}), "");
    ASSERT_TRUE(page_.Open());
  }

  // Saves the loopback host (key pinned) running program's `server-entry
  // --json` for the remote configuration; its id.
  std::string SaveHost(const std::string& program) {
    json profile = LoopbackHost(key_, program, RemoteDir() + "/config.json");
    profile["host_key"] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}};
    auto saved = page_.Post("/api/client/hosts", profile);
    EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no reply");
    return saved ? json::parse(saved->body, nullptr, false).value("id", "") : "";
  }

  // Makes a candidate and waits until it is no longer connecting; gives
  // its id.
  std::string Candidate(const json& body) {
    json req = body;
    req["connection_id"] = page_.ClientContext().value("connection_id", "");
    auto cand = page_.Post("/api/client/candidate", req);
    EXPECT_TRUE(cand && cand->status == 202) << (cand ? cand->body : "no reply");
    if (!cand || cand->status != 202) return "";
    const std::string id = json::parse(cand->body, nullptr, false).value("id", "");
    json ctx;
    EXPECT_TRUE(Eventually(
        [&] {
          ctx = page_.ClientContext();
          return ctx.contains("candidate") &&
                 ctx["candidate"]["connection"]["state"] != "connecting";
        },
        60s))
        << ctx.dump() << "\n"
        << sshd_->Log();
    EXPECT_EQ(ctx["candidate"]["connection"]["state"], "connected") << ctx.dump();
    return id;
  }

  std::optional<e2e::Reply> Commit(const std::string& candidate, const std::string& action = "") {
    json body = {{"connection_id", page_.ClientContext().value("connection_id", "")},
                 {"candidate_id", candidate}};
    if (!action.empty()) body["local_action"] = action;
    return page_.Post("/api/client/commit", body);
  }

  // Saves the loopback host running program and switches the window to it;
  // the connection id, empty when that failed.
  std::string SwitchToRemote(const std::string& program) {
    const std::string host = SaveHost(program);
    if (host.empty()) return "";
    const std::string id = Candidate({{"mode", "remote"}, {"host_id", host}});
    if (id.empty()) return "";
    auto committed = Commit(id);
    EXPECT_TRUE(committed && committed->status == 200) << (committed ? committed->body : "");
    if (!committed || committed->status != 200) return "";
    EXPECT_EQ(json::parse(committed->body, nullptr, false)["mode"], "remote");
    return id;
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::string key_;
  std::string pin_;
  e2e::PageSession page_{h_};
};

TEST_F(DesktopEntryRemoteTest, RemoteCommitAsksWhatBecomesOfALocalEnvironmentWithWork) {
  StartEntry();
  const std::string host = SaveHost(TOLV_REMOTE_FIXTURE_PATH);
  ASSERT_FALSE(host.empty());

  // The local environment first, with a live terminal in its controller.
  const std::string local = Candidate({{"mode", "local"}});
  ASSERT_FALSE(local.empty());
  auto committed = Commit(local);
  ASSERT_TRUE(committed && committed->status == 200) << (committed ? committed->body : "");
  ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/harness.json",
                                          json{{"live_terminals", {"t1"}}}.dump()));
  ASSERT_TRUE(Eventually([&] {
    auto st = page_.Get("/api/client/local-status");
    return st && json::parse(st->body, nullptr, false).value("live_terminals", 0) == 1;
  }));

  const std::string remote = Candidate({{"mode", "remote"}, {"host_id", host}});
  ASSERT_FALSE(remote.empty());
  const json before = page_.ClientContext();
  auto refused = Commit(remote, "auto");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "本机环境可能仍有任务，请选择保留运行或停止本机\n");
  json kept = page_.ClientContext();
  EXPECT_EQ(kept["mode"], "local");
  EXPECT_EQ(kept["connection_id"], local);
  EXPECT_EQ(kept["candidate"]["id"], remote) << "the candidate waits for a choice";
  auto still_local = page_.Get("/api/status", local);
  ASSERT_TRUE(still_local);
  EXPECT_EQ(still_local->status, 200) << "the local target stays active";
  EXPECT_EQ(before["connection_id"], kept["connection_id"]);

  auto switched = Commit(remote, "keep");
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 200) << switched->body;
  json after = json::parse(switched->body, nullptr, false);
  EXPECT_EQ(after["mode"], "remote");
  EXPECT_EQ(after["connection_id"], remote);
  EXPECT_EQ(after["host_id"], host);
  // The local view was locked on the way out; its controller keeps running.
  EXPECT_NE(ReadAll(h_.config_dir() + "/harness-trace.txt").find("account.suspend"),
            std::string::npos);
  EXPECT_TRUE(platform::ProcessAlive(e2e::RecordedServicePid(h_.config_dir())));

  auto seen = page_.Get("/api/test/request?from=entry", remote);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->status, 200) << seen->body;
  json req = json::parse(seen->body, nullptr, false);
  EXPECT_EQ(req["path"], "/api/test/request");
  EXPECT_EQ(req["query"], "from=entry");
  auto old = page_.Get("/api/status", local);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 409);
}

TEST_F(DesktopEntryRemoteTest, FolderSharesThroughTheEntryStayClearOfTheLocalEnvironment) {
  // The local environment's configuration is not the standard one under
  // the home folder, and the entry runs in its folder desktop-entry: the
  // local environment's own data is still never shared.
  StartEntry();
  const std::string id = SwitchToRemote(TOLV_REMOTE_FIXTURE_PATH);
  ASSERT_FALSE(id.empty());

  const std::string local_data = h_.config_dir() + "/state";
  ASSERT_FALSE(platform::EnsurePrivateDir(local_data));
  for (bool readonly : {true, false}) {
    auto shared = page_.Post(
        "/api/client/project-shares",
        {{"token", h_.control().token}, {"path", local_data}, {"readonly", readonly}}, id);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->status, 400) << shared->body;
    EXPECT_EQ(shared->body, "Tolv 配置、环境存储、迁移备份及其上级目录不能共享给虚拟机\n");
  }
  auto listed = page_.Get("/api/client/project-shares", id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "{\"shares\":[]}\n");
}

TEST_F(DesktopEntryRemoteTest, DesktopFileOfARemoteConnectionIsRefusedAndCompleted) {
  // A full harness service already runs on the "remote" side, with its
  // guest desktop file service pointed at the stand-in.
  auto files = testing::FakeDesktopFiles::Start();
  ASSERT_TRUE(files.has_value()) << files.error().message();
  const std::string proj = h_.root() + "/remote-project";
  ASSERT_EQ(::mkdir(proj.c_str(), 0700), 0);
  std::ofstream(proj + "/notes.txt") << "notes\n";
  e2e::ServeHarness remote{TOLV_FULLMODE_HARNESS_PATH};
  ASSERT_EQ(remote.Prepare(), "");
  remote.SetEnv("TOLV_CONFIG", RemoteDir() + "/config.json");
  remote.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", "400");
  remote.SetControlDir(RemoteDir());
  ASSERT_FALSE(platform::EnsurePrivateDir(RemoteDir()));
  // The remote service's own projects: the folder is a known project folder.
  ASSERT_FALSE(platform::WritePrivateFile(RemoteDir() + "/projects.json",
                                          json{{"paths", {proj}}}.dump()));
  ASSERT_FALSE(platform::WritePrivateFile(
      RemoteDir() + "/harness.json",
      json{{"projects", "real"}, {"desktop_files", (*files)->url()}}.dump()));
  ASSERT_EQ(remote.Start({"serve"}), "");

  StartEntry();
  const std::string id = SwitchToRemote(TOLV_FULLMODE_HARNESS_PATH);
  ASSERT_FALSE(id.empty());

  // The remote guest runs, so its desktop file service is there.
  auto start = page_.Post("/api/start", json::object(), id);
  ASSERT_TRUE(start && start->status == 200) << (start ? start->body : "no reply");
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = page_.Get("/api/status", id);
        return st && st->status == 200 &&
               json::parse(st->body, nullptr, false).value("ready", false);
      },
      60s));

  (*files)->SetClaim(kID,
                     json{{"id", kID}, {"path", proj + "/notes.txt"}, {"action", "open"}}.dump());
  h_.SetEnv("TOLV_CONFIG", Entry() + "/config.json");
  // Nothing may be opened here: no session bus, no desktop.
  h_.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + h_.root() + "/no-bus");
  auto out = h_.RunProgram(TOLV_CLIENT_PATH, {"desktop-file", "--json", "--connection", id, kID});
  const std::string text = "此文件位于远程环境，请先在下载列表中保存到本机";
  EXPECT_EQ(out.code, 1) << out.out << out.err;
  EXPECT_EQ(out.out, json({{"message", text}, {"status", "error"}}).dump() + "\n");
  EXPECT_EQ((*files)->Claims().size(), 1u) << "claimed";
  auto done = (*files)->Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, text);
}

}  // namespace
}  // namespace tolv
