// The launcher commands of the built program as the desktop shell runs them:
// `desktop --json` starts the real detached `log-relay controller` and
// answers a launch URL, a second call reuses it, `prepare-update --json`
// hands it over and waits for its exit; `managed-connect` and
// `desktop --managed-config` bring up a managed connection to a loopback
// host (OpenSSH's sshd, with the stand-in remote service as its program).
//
// Every controller a test starts is stopped by the test with
// `prepare-update --json`, and the test fails when one is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ReadAll;
using nlohmann::json;

const char* const kClient = TOLV_CLIENT_PATH;
constexpr char kPrepared[] =
    "{\"status\":\"prepared\",\"controller\":{\"version\":\"\",\"build\":\"\",\"protocol\":0,"
    "\"pid\":0}}\n";
constexpr char kLauncherPassphrase[] = "launcher-e2e-passphrase";

std::vector<std::string> Split0(const std::string& bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : bytes) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string FdTarget(int pid, int fd) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Fields 4 (parent) and 6 (session) of /proc/<pid>/stat.
std::pair<int, int> ParentAndSession(int pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return {ppid, session};
}

// The build digest of a program, found without the program's own code: the
// SHA-256 of the build id that readelf shows in its notes.
std::string BuildDigestOf(const std::string& path) {
  proc::Command cmd;
  cmd.name = "python3";
  cmd.args = {"-c",
              "import hashlib, re, subprocess, sys\n"
              "notes = subprocess.run(['readelf', '-n', sys.argv[1]], capture_output=True, "
              "text=True, check=True).stdout\n"
              "print(hashlib.sha256(bytes.fromhex(re.search(r'Build ID: ([0-9a-f]+)', "
              "notes).group(1))).hexdigest())\n",
              path};
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  if (!out) return "";
  return out->out.substr(0, 64);
}

struct LauncherOutcome {
  int code = -1;
  std::string out;
  // Standard output reached its end within the wait after the command had
  // exited.
  bool output_ended = false;
};

class LauncherE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h_.Prepare(), ""); }

  void TearDown() override {
    // Whatever a test left running is handed over here, and that is a
    // failure of the test.
    if (Exists(h_.config_dir() + "/control.json")) {
      ADD_FAILURE() << "a controller was left running";
      Run({"prepare-update", "--json"});
    }
    for (int pid : pids_) {
      EXPECT_TRUE(Ends(pid)) << "process " << pid << " outlived its test";
      if (platform::ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
    StopRemoteService();
  }

  // Runs the built program to its end. Standard output is read here to its
  // end: the command's answer is complete only when no process it started
  // holds that pipe any more.
  LauncherOutcome Run(const std::vector<std::string>& words,
                      std::vector<std::string> extra_env = {}) {
    LauncherOutcome o;
    proc::Command cmd;
    cmd.name = kClient;
    cmd.args = words;
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = h_.env();
    cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
    cmd.dir = h_.root();
    cmd.out = proc::Sink::Pipe();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
    auto child = proc::Start(ctx, std::move(cmd));
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return o;
    const int fd = (*child)->out().fd();
    std::optional<std::chrono::steady_clock::time_point> exited;
    for (;;) {
      if (!exited && (*child)->exited()) exited = std::chrono::steady_clock::now();
      if (exited && std::chrono::steady_clock::now() - *exited > 10s) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) {
        o.output_ended = true;
        break;
      }
      if (n > 0) o.out.append(buf, static_cast<size_t>(n));
    }
    (void)(*child)->out().Close();
    (void)(*child)->Wait();
    cancel();
    o.code = (*child)->status().code;
    return o;
  }

  json Answer(const LauncherOutcome& o) {
    EXPECT_TRUE(o.output_ended) << "the output stayed open after the command ended";
    EXPECT_TRUE(!o.out.empty() && o.out.back() == '\n') << o.out;
    auto j = json::parse(o.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << o.out;
    return j;
  }

  // Whether the process ends. A controller lets its lock go (which is what
  // prepare-update waits for) a moment before its process is gone: it still
  // logs its stop and exits, and then its relay reaps it.
  static bool Ends(int pid) {
    return e2e::Eventually([pid] { return !platform::ProcessAlive(pid); });
  }

  // Remembers a controller's processes (the service and its relay) so that
  // TearDown can check they are gone.
  void Track(int pid) {
    pids_.insert(pid);
    auto [ppid, sid] = ParentAndSession(pid);
    (void)sid;
    if (ppid > 1) pids_.insert(ppid);
  }

  void StopRemoteService() {
    auto control = json::parse(ReadAll(h_.root() + "/remote/control.json"), nullptr, false);
    if (control.is_object() && control.contains("pid")) {
      const int pid = control["pid"];
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    }
  }

  // A managed record for the loopback sshd whose program is the stand-in
  // remote service.
  std::string ManagedRecord(const testing::SshdFixture& sshd) {
    const std::string key = h_.root() + "/id_ed25519";
    std::ofstream(key) << ReadAll(sshd.user_key());
    EXPECT_EQ(::chmod(key.c_str(), 0600), 0);
    const json record = {
        {"name", "云工作区 e2e"},
        {"host", "127.0.0.1"},
        {"port", sshd.port()},
        {"user", sshd.user()},
        {"identity_file", key},
        {"passphrase", kLauncherPassphrase},
        {"host_key",
         {{"algorithm", "ssh-ed25519"},
          {"fingerprint", testing::PublicKeyFingerprint(sshd.host_key() + ".pub")}}},
        {"executable", TOLV_REMOTE_FIXTURE_PATH},
        {"config_path", h_.root() + "/remote/config.json"},
        {"cloud_meta", {{"managed_cloud", true}}}};
    const std::string path = h_.root() + "/managed-tunnel.json";
    std::ofstream(path) << record.dump(2);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // The client context seen with a fresh session of the running controller,
  // once its connection has left "connecting".
  json ContextOnceSettled() {
    auto rec = h_.ReadControl();
    EXPECT_TRUE(rec);
    if (!rec) return {};
    h_.UseControl(*rec);
    const std::string cookie = h_.SessionCookie();
    EXPECT_FALSE(cookie.empty());
    json ctx;
    for (int i = 0; i < 1500; ++i) {
      auto r = h_.Send({.target = "/api/client/context", .headers = {{"Cookie", cookie}}});
      if (!r) break;
      ctx = json::parse(r->body, nullptr, false);
      if (ctx.is_object() && ctx["connection"].value("state", "") != "connecting") break;
      std::this_thread::sleep_for(20ms);
    }
    return ctx;
  }

  // Every file below the configuration and remote folders, and the event
  // log, holds no secret of the test.
  void ExpectNoSecretStored(const std::vector<std::string>& secrets) {
    std::vector<std::string> files;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const auto& name : [&] {
             std::vector<std::string> names;
             if (DIR* d = ::opendir(dir.c_str())) {
               while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
               ::closedir(d);
             }
             return names;
           }()) {
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          walk(path);
        } else if (S_ISREG(st.st_mode)) {
          files.push_back(path);
        }
      }
    };
    walk(h_.config_dir());
    for (const auto& f : files) {
      const std::string bytes = ReadAll(f);
      for (const auto& s : secrets) {
        EXPECT_EQ(bytes.find(s), std::string::npos) << f << " holds a secret";
      }
    }
  }

  e2e::ServeHarness h_{kClient};
  std::set<int> pids_;
};

TEST_F(LauncherE2ETest, DesktopStartsReusesAndPrepareUpdateHandsOver) {
  const std::string build = BuildDigestOf(kClient);
  ASSERT_EQ(build.size(), 64u);

  const LauncherOutcome first = Run({"desktop", "--json"});
  ASSERT_EQ(first.code, 0) << first.out;
  const json a = Answer(first);
  ASSERT_TRUE(a.is_object());
  const int pid = a["controller"]["pid"];
  Track(pid);
  auto rec = h_.ReadControl();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, pid);
  // Keys in their order, and no port or pid without a managed file.
  const std::regex shape(
      "\\{\"status\":\"ready\",\"url\":\"http://localhost:" + std::to_string(rec->port) +
      "/\\?launch=[0-9a-f]{8}#([0-9a-f]+)\",\"controller\":\\{\"version\":\"0\\.2\\.5\","
      "\"build\":\"" +
      build + "\",\"protocol\":1,\"pid\":" + std::to_string(pid) + "\\}\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, shape)) << first.out;
  const std::string ticket = m[1];

  // The ticket opens a session once.
  h_.UseControl(*rec);
  auto session = h_.PostJSON("/api/session", json{{"token", ticket}}.dump());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200) << session->body;
  auto again = h_.PostJSON("/api/session", json{{"token", ticket}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);

  // The started process: `log-relay controller` on its own, adopted, with
  // /dev/null for its standard streams, no descriptor of the launcher, the
  // configuration folder as working directory and TOLV_CONFIG set.
  const auto [relay, service_session] = ParentAndSession(pid);
  (void)service_session;
  ASSERT_GT(relay, 1);
  EXPECT_EQ(Split0(ReadAll("/proc/" + std::to_string(relay) + "/cmdline")),
            (std::vector<std::string>{kClient, "log-relay", "controller"}));
  const auto [relay_parent, relay_session] = ParentAndSession(relay);
  EXPECT_EQ(relay_session, relay) << "not in a session of its own";
  EXPECT_NE(relay_parent, ::getpid());
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(FdTarget(relay, fd), "/dev/null") << fd;
  char cwd[4096];
  const std::string cwd_link = "/proc/" + std::to_string(relay) + "/cwd";
  ssize_t n = ::readlink(cwd_link.c_str(), cwd, sizeof cwd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(cwd, static_cast<size_t>(n)), h_.config_dir());
  auto environ = Split0(ReadAll("/proc/" + std::to_string(relay) + "/environ"));
  EXPECT_NE(
      std::find(environ.begin(), environ.end(), "TOLV_CONFIG=" + h_.config_dir() + "/config.json"),
      environ.end());

  // A second desktop reuses it.
  const LauncherOutcome second = Run({"desktop", "--json"});
  ASSERT_EQ(second.code, 0) << second.out;
  const json b = Answer(second);
  EXPECT_EQ(b["status"], "ready");
  EXPECT_EQ(b["controller"]["pid"], pid);
  EXPECT_NE(b["url"], a["url"]);

  // prepare-update hands it over and waits for its exit.
  const LauncherOutcome prepared = Run({"prepare-update", "--json"});
  EXPECT_EQ(prepared.code, 0);
  EXPECT_EQ(prepared.out, kPrepared);
  EXPECT_FALSE(Exists(h_.config_dir() + "/control.json"));
  EXPECT_TRUE(Ends(pid));

  ExpectNoSecretStored({rec->token, ticket});
}

TEST_F(LauncherE2ETest, PrepareUpdateWithNothingEverRun) {
  for (const auto& words : {std::vector<std::string>{"prepare-update", "--json"},
                            std::vector<std::string>{"prepare-update", "--json", "--stop"}}) {
    const LauncherOutcome o = Run(words);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, kPrepared);
  }
  EXPECT_FALSE(Exists(h_.config_dir() + "/control.lock"));
}

TEST_F(LauncherE2ETest, ManagedConnectAndStopWithARemoteConnection) {
  const LauncherOutcome none =
      Run({"managed-connect", "--json", "--config", h_.root() + "/m.json"});
  EXPECT_EQ(none.code, 1);

  auto sshd = testing::SshdFixture::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  const std::string record = ManagedRecord(**sshd);

  const LauncherOutcome unavailable = Run({"managed-connect", "--json", "--config", record});
  EXPECT_EQ(unavailable.code, 1);
  EXPECT_EQ(unavailable.out,
            "{\"message\":\"control service is unavailable\",\"status\":\"error\"}\n");

  const LauncherOutcome desktop = Run({"desktop", "--json"});
  ASSERT_EQ(desktop.code, 0) << desktop.out;
  const int pid = Answer(desktop)["controller"]["pid"];
  Track(pid);

  const LauncherOutcome connected = Run({"managed-connect", "--json", "--config", record});
  ASSERT_EQ(connected.code, 0) << connected.out;
  const json answer = Answer(connected);
  ASSERT_TRUE(answer.is_object());
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(connected.out);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connection_id", "state", "status"}));
  EXPECT_EQ(answer["status"], "ok");
  const std::string id = answer["connection_id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(answer["state"]["connection_id"], id);
  EXPECT_EQ(connected.out.find(kLauncherPassphrase), std::string::npos);

  json ctx = ContextOnceSettled();
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump();
  EXPECT_EQ(ctx["connection_id"], id);
  EXPECT_EQ(ctx["mode"], "remote");

  // The client-only service drops the connection and hands over; it has no
  // environment of its own, so no stop job is ever asked for (the stand-in
  // remote service would refuse one).
  const LauncherOutcome prepared = Run({"prepare-update", "--json", "--stop"});
  EXPECT_EQ(prepared.code, 0);
  EXPECT_EQ(prepared.out, kPrepared);
  EXPECT_FALSE(Exists(h_.config_dir() + "/control.json"));
  EXPECT_TRUE(Ends(pid));
  const std::string events = ReadAll(h_.config_dir() + "/logs/events.jsonl");
  EXPECT_NE(events.find("handoff accepted"), std::string::npos);

  ExpectNoSecretStored({kLauncherPassphrase});
}

TEST_F(LauncherE2ETest, DesktopWithAManagedFile) {
  auto sshd = testing::SshdFixture::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  const std::string record = ManagedRecord(**sshd);

  // A file that cannot be read: nothing is contacted or started.
  const LauncherOutcome unreadable =
      Run({"desktop", "--json", "--managed-config", h_.root() + "/no.json"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_FALSE(Exists(h_.config_dir() + "/control-start.lock"));

  const LauncherOutcome started = Run({"desktop", "--json", "--managed-config", record});
  ASSERT_EQ(started.code, 0) << started.out;
  const json a = Answer(started);
  ASSERT_TRUE(a.is_object());
  const int pid = a["controller"]["pid"];
  Track(pid);
  auto rec = h_.ReadControl();
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(started.out);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "url", "port", "pid", "connection_id",
                                            "controller"}))
      << started.out;
  EXPECT_EQ(a["status"], "ready");
  EXPECT_EQ(a["port"], rec->port);
  EXPECT_EQ(a["pid"], pid);
  const std::string url = a["url"];
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(rec->port) + "/?launch=", 0), 0u) << url;
  EXPECT_EQ(started.out.find(kLauncherPassphrase), std::string::npos);

  // The child was started with exactly these four arguments.
  const auto [relay, service_session] = ParentAndSession(pid);
  (void)service_session;
  EXPECT_EQ(
      Split0(ReadAll("/proc/" + std::to_string(relay) + "/cmdline")),
      (std::vector<std::string>{kClient, "log-relay", "controller", "--managed-config", record}));

  json ctx = ContextOnceSettled();
  EXPECT_EQ(ctx["connection"]["state"], "connected") << ctx.dump();
  EXPECT_EQ(ctx["connection_id"], a["connection_id"]);

  const LauncherOutcome prepared = Run({"prepare-update", "--json"});
  EXPECT_EQ(prepared.code, 0);
  EXPECT_EQ(prepared.out, kPrepared);
  EXPECT_TRUE(Ends(pid));
  ExpectNoSecretStored({kLauncherPassphrase, rec->token});
}

}  // namespace
}  // namespace tolv
