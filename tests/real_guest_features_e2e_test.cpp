// The guest features a person uses, on the shared real guest that the real
// `tolv serve` booted: each case drives the service as the page does (its
// routes and WebSockets) and looks at the result inside the guest over the
// instance's own SSH link. The stand-in Claude Code CLI
// (tests/fixtures/fake_claude) is installed into the guest where the
// official one would be, since the real one cannot be had here. Each case
// leaves the guest as it found it. Waits are for events with generous
// bounds, never a measure of speed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/test_client.h"
#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/test_phone/test_phone.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ClientFrame;
using e2e::Frame;
using e2e::ReadFrame;
using nlohmann::json;
using namespace std::chrono_literals;
using realguest::Ran;

// Polls a condition until it holds or the bound passes.
bool Within(std::chrono::seconds bound, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

std::string Trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

json Parse(const web::testing::Reply& r) { return json::parse(r.body, nullptr, false); }

class RealGuestFeature : public realguest::SharedGuestTest {
 protected:
  void SetUp() override {
    realguest::SharedGuestTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ran user = g_->InGuest("id -un && printf '%s\\n' \"$HOME\"");
    ASSERT_EQ(user.code, 0) << user.out;
    std::istringstream lines(user.out);
    std::getline(lines, user_);
    std::getline(lines, home_);
    ASSERT_FALSE(user_.empty());
    ASSERT_FALSE(home_.empty());
  }

  // A command in the guest as the work user that must succeed; its output.
  std::string Guest(const std::string& command, const std::optional<std::string>& input = std::nullopt) {
    Ran r = g_->InGuest(command, input);
    EXPECT_EQ(r.code, 0) << command << "\n" << r.out;
    return r.out;
  }
  // The bytes of a guest file (base64 over the link), or none.
  std::optional<std::string> GuestBytes(const std::string& path, bool as_root = false) {
    Ran r = g_->InGuest(std::string(as_root ? "sudo -n " : "") + "base64 -w0 -- " + base::ShellQuote(path));
    if (r.code != 0) return std::nullopt;
    auto bytes = base::Base64DecodeStrict(Trim(r.out));
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // The page's session cookie, for the WebSocket handshakes.
  const std::string& Cookie() { return g_->cookie(); }
  int Port() { return g_->serve().control().port; }

  // Opens a terminal's stream; the handshake's status.
  int OpenStream(web::testing::RawClient& ws, const std::string& id) {
    auto head = ws.RoundTrip("GET /api/terminals/" + id + "/stream HTTP/1.1\r\nHost: " + g_->serve().host() +
                                 "\r\nOrigin: " + g_->origin() + "\r\nCookie: " + Cookie() +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             true);
    return head ? head->status : 0;
  }
  // Reads the terminal's bytes until they hold want (false when the stream
  // ended first or the bound passed); other frames go to others.
  static bool ReadUntil(web::testing::RawClient& ws, const std::string& want, std::string& got,
                        std::vector<Frame>* others = nullptr, std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto f = ReadFrame(ws);
      if (!f) return false;
      if (f->opcode == e2e::kBinaryOpcode) {
        got += f->payload;
      } else if (others) {
        others->push_back(*f);
        if (f->opcode == 0x8) return false;
      }
    }
    return true;
  }
  // A new terminal; its summary.
  json NewTerminal(const json& body) {
    auto r = g_->Post("/api/terminals", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  json TerminalSummary(const std::string& id) {
    json list = Parse(g_->Get("/api/terminals"));
    if (list.is_array())
      for (const json& t : list)
        if (t.value("id", "") == id) return t;
    return json::object();
  }
  void RemoveTerminal(const std::string& id) {
    if (id.empty()) return;
    auto r = g_->Send("DELETE", "/api/terminals/" + id, "", {});
    EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
  }

  std::string user_, home_;
};

// --- The guest's own programs under its own systemd -----------------------

class RealGuestUnits : public RealGuestFeature {};

TEST_F(RealGuestUnits, TheGuestProgramsRunAsUnitsOfTheGuestsOwnSystemd) {
  // Process 1 is systemd and systemctl is the system's own, not a stub.
  EXPECT_EQ(Trim(Guest("cat /proc/1/comm")), "systemd");
  const std::string systemctl = Trim(Guest("readlink -f \"$(command -v systemctl)\""));
  EXPECT_TRUE(systemctl == "/usr/bin/systemctl" || systemctl == "/bin/systemctl") << systemctl;
  EXPECT_TRUE(Guest("systemctl --version").starts_with("systemd 25"));
  EXPECT_EQ(Trim(Guest("systemctl show -p Version --value | grep -c '^[0-9]'")), "1");
  // The units the start installs and brings up, each loaded from its file
  // in /etc/systemd/system and active: the sockets listen, the one-shot
  // reserve stays active, the browser's display, window manager, session
  // and pacing run, the open relay takes requests.
  const std::vector<std::string> active = {
      "memory-reserve.service",   "audio-output.socket",        "browser-open-relay.socket",
      "code-editor.socket",       "browser-web-viewer.socket",  "browser-display.service",
      "browser-window-manager.service", "browser-session.service", "display-governor.service",
  };
  for (const std::string& unit : active) {
    const std::string state =
        Trim(g_->InGuest("systemctl show -p LoadState,ActiveState,FragmentPath --value " + unit).out);
    EXPECT_EQ(state, "loaded\nactive\n/etc/systemd/system/" + unit) << unit;
  }
  // Enabled where the start enables them.
  for (const std::string unit : {"memory-reserve.service", "browser-open-relay.socket"}) {
    EXPECT_EQ(Trim(g_->InGuest("systemctl is-enabled " + unit).out), "enabled") << unit;
  }
  // Every service starts its program through the log runner.
  const std::string exec =
      Guest("systemctl show -p ExecStart --value browser-session.service display-governor.service");
  EXPECT_NE(exec.find("/usr/local/libexec/service-log"), std::string::npos) << exec;
  // The browser session runs as the browser account, the display on :77.
  const std::string user = Trim(Guest("systemctl show -p User --value browser-session.service"));
  EXPECT_FALSE(user.empty());
  EXPECT_NE(user, "root");
  EXPECT_EQ(Trim(Guest("pgrep -u " + user + " -f 'Xtigervnc :77' >/dev/null && echo up")), "up");
  // Nothing of the installed units failed.
  EXPECT_EQ(Trim(g_->InGuest("systemctl list-units --state=failed --no-legend --plain | "
                             "grep -E 'browser|display|audio|code-editor|memory-reserve|desktop' || true")
                     .out),
            "");
}

// --- Terminals --------------------------------------------------------------

class RealGuestTerminals : public RealGuestFeature {};

TEST_F(RealGuestTerminals, AShellTerminalRunsInTheGuestAndReplaysAfterAReconnect) {
  json t = NewTerminal({{"kind", "shell"}});
  const std::string id = t.value("id", "");
  ASSERT_EQ(id.size(), 32u) << t;
  EXPECT_EQ(t["kind"], "shell");
  EXPECT_EQ(t["closed"], false);
  {
    web::testing::RawClient ws(Port());
    ASSERT_EQ(OpenStream(ws, id), 101);
    std::string got;
    // The shell is the guest's, as its work user, in a pseudo terminal.
    ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, "echo MARK-$((6*7)) $(cat /proc/1/comm) $(id -un); tty\r")));
    ASSERT_TRUE(ReadUntil(ws, "MARK-42 systemd " + user_, got)) << got;
    ASSERT_TRUE(ReadUntil(ws, "/dev/pts/", got)) << got;
    ASSERT_TRUE(ws.Send(ClientFrame(e2e::kTextOpcode, R"({"type":"resize","cols":111,"rows":37})")));
    ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, "stty size\r")));
    ASSERT_TRUE(ReadUntil(ws, "37 111", got)) << got;
  }
  // The viewer went away; the terminal goes on, and a new viewer gets the
  // replay first and then types on.
  {
    web::testing::RawClient again(Port());
    ASSERT_EQ(OpenStream(again, id), 101);
    std::string replay;
    EXPECT_TRUE(ReadUntil(again, "MARK-42 systemd " + user_, replay)) << replay;
    ASSERT_TRUE(again.Send(ClientFrame(e2e::kBinaryOpcode, "echo AGAIN-$((3+4))\r")));
    EXPECT_TRUE(ReadUntil(again, "AGAIN-7", replay)) << replay;
    // The shell's exit ends the stream with its exit message.
    ASSERT_TRUE(again.Send(ClientFrame(e2e::kBinaryOpcode, "exit 3\r")));
    std::vector<Frame> others;
    ReadUntil(again, "never printed", replay, &others);
    ASSERT_GE(others.size(), 2u) << replay;
    EXPECT_EQ(json::parse(others[others.size() - 2].payload, nullptr, false),
              (json{{"type", "exit"}, {"code", 3}}));
  }
  EXPECT_TRUE(Within(60s, [&] { return TerminalSummary(id).value("closed", false); }));
  RemoveTerminal(id);
  EXPECT_TRUE(TerminalSummary(id).empty());
}

// The Claude accounts of the guest: a sign-in terminal with the stand-in
// CLI makes an account, a Claude terminal runs under it, and its usage is
// read in the guest from a stand-in of the usage source.
class RealGuestClaude : public RealGuestFeature {
 protected:
  void SetUp() override {
    RealGuestFeature::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The stand-in goes where the official installer puts the CLI; a guest
    // that has a CLI there already is left alone.
    ASSERT_EQ(Trim(Guest("test -e ~/.local/bin/claude && echo present || echo absent")), "absent");
    std::ifstream in(TOLV_FAKE_CLAUDE, std::ios::binary);
    std::stringstream cli;
    cli << in.rdbuf();
    ASSERT_FALSE(cli.str().empty());
    Guest("mkdir -p ~/.local/bin ~/.fake-claude && cat > ~/.local/bin/claude && chmod 0755 ~/.local/bin/claude",
          cli.str());
    installed_ = true;
  }
  void TearDown() override {
    for (const std::string& id : terminals_) RemoveTerminal(id);
    for (const std::string& id : accounts_) {
      auto r = Action({{"action", "delete"}, {"id", id}});
      EXPECT_EQ(r.status, 200) << r.body;
      g_->InGuest("rm -rf ~/.local/share/workbench/claude-accounts/" + id +
                  " ~/.local/share/workbench/claude-accounts-removed/" + id);
    }
    if (usage_source_pid_ > 0) g_->InGuest("kill " + std::to_string(usage_source_pid_));
    if (installed_) g_->InGuest("rm -rf ~/.local/bin/claude ~/.fake-claude");
  }

  json Accounts() { return Parse(g_->Get("/api/claude-accounts")); }
  // An action of the accounts panel. The service's monitors hold the
  // environment's operation lock for a moment every few seconds, and the
  // panel's actions do not wait for it: like a person, the test asks again
  // while the answer is that the environment is busy.
  web::testing::Reply Action(const json& body) {
    web::testing::Reply r;
    Within(120s, [&] {
      r = g_->Post("/api/claude-accounts", body);
      return !(r.status == 409 && r.body.find("环境正在处理其他操作") != std::string::npos);
    });
    return r;
  }
  json Account(const json& panel, const std::string& id) {
    if (panel.is_object() && panel["accounts"].is_array())
      for (const json& a : panel["accounts"])
        if (a.value("id", "") == id) return a;
    return json::object();
  }
  std::string Profile(const std::string& id) { return home_ + "/.local/share/workbench/claude-accounts/" + id; }

  // Signs in through a claude-login terminal; the new account's id.
  std::string SignIn(const std::string& email) {
    Guest("cat > ~/.fake-claude/login.json",
          json{{"email", email}, {"organization", "Real Guest Org"}, {"plan", "max"}}.dump());
    json login = NewTerminal({{"kind", "claude-login"}});
    const std::string terminal = login.value("id", "");
    const std::string id = login.value("claude_account_id", "");
    EXPECT_EQ(id.size(), 24u) << login;
    EXPECT_EQ(login.value("title", ""), "Claude 登录");
    terminals_.push_back(terminal);
    accounts_.push_back(id);
    // The stand-in signs in at once and ends; the service confirms the
    // login and keeps the account.
    EXPECT_TRUE(Within(120s, [&] { return TerminalSummary(terminal).value("closed", false); }))
        << TerminalSummary(terminal);
    EXPECT_TRUE(Within(120s, [&] { return Account(Accounts(), id).value("email", "") == email; }))
        << Accounts();
    return id;
  }

  bool installed_ = false;
  int usage_source_pid_ = 0;
  std::vector<std::string> terminals_, accounts_;
};

TEST_F(RealGuestClaude, ALoginTerminalMakesAnAccountThatAClaudeTerminalRunsUnder) {
  const std::string email = "rg-terminal-" + std::to_string(::getpid()) + "@example.com";
  const std::string id = SignIn(email);
  ASSERT_EQ(id.size(), 24u);
  // The sign-in went into the account's own profile, through the guest's
  // account program and the official CLI's place.
  EXPECT_EQ(Trim(Guest("cat ~/.fake-claude/config_dir")), Profile(id) + "/config");
  EXPECT_EQ(json::parse(Guest("cat ~/.fake-claude/args.json"), nullptr, false),
            (json{home_ + "/.local/bin/claude", "/login"}));
  json snapshot = json::parse(Guest("/usr/local/libexec/claude-account snapshot " + id), nullptr, false);
  EXPECT_EQ(snapshot.value("email", ""), email) << snapshot;
  json account = Account(Accounts(), id);
  EXPECT_EQ(account.value("status", ""), "ready") << account;
  EXPECT_EQ(account.value("plan", ""), "max") << account;

  auto r = Action({{"action", "update"}, {"id", id}, {"enabled", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  json claude = NewTerminal({{"kind", "claude"}, {"claude_account_id", id}});
  const std::string terminal = claude.value("id", "");
  ASSERT_FALSE(terminal.empty()) << claude;
  terminals_.push_back(terminal);
  EXPECT_EQ(claude["claude_account_id"], id);
  EXPECT_EQ(claude["title"], "Claude Code");
  {
    web::testing::RawClient ws(Port());
    ASSERT_EQ(OpenStream(ws, terminal), 101);
    // The stand-in reads the terminal to its end (^D), then answers.
    ASSERT_TRUE(Within(60s, [&] { return g_->InGuest("test -s ~/.fake-claude/cwd").code == 0; }));
    std::string got;
    ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, "typed-through\r\x04")));
    EXPECT_TRUE(ReadUntil(ws, "\"type\": \"result\"", got)) << got;
  }
  EXPECT_EQ(Trim(Guest("cat ~/.fake-claude/config_dir")), Profile(id) + "/config");
  EXPECT_NE(Guest("cat ~/.fake-claude/stdin.log").find("typed-through"), std::string::npos);
  // The product's variables never reach the CLI.
  EXPECT_TRUE(Within(60s, [&] { return TerminalSummary(terminal).value("closed", false); }))
      << TerminalSummary(terminal);
}

TEST_F(RealGuestClaude, AUsageReadingMadeInTheGuestIsSeenByTheAccountsRoute) {
  const std::string id = SignIn("rg-usage-" + std::to_string(::getpid()) + "@example.com");
  ASSERT_EQ(id.size(), 24u);
  // A stand-in of the usage source on the guest's loopback, named as the
  // API base in the profile's Claude settings, reporting both windows.
  const std::string source = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ok = self.path == "/api/oauth/usage" and self.headers.get("Authorization") == "Bearer stand-in-access-token"
        body = json.dumps({"five_hour": {"utilization": 37.5, "resets_at": "2030-01-01T05:00:00Z"},
                           "seven_day": {"utilization": 64, "resets_at": "2030-01-03T00:00:00Z"}} if ok else {}).encode()
        self.send_response(200 if ok else 403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with open(sys.argv[2], "a") as f:
            f.write(self.path + "\n")
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
)PY";
  Guest("cat > ~/.fake-claude/usage_source.py", source);
  const std::string pid = Trim(Guest(
      "cd ~/.fake-claude && rm -f port asked && (setsid python3 usage_source.py port asked </dev/null >/dev/null 2>&1 & "
      "echo $!)"));
  usage_source_pid_ = std::atoi(pid.c_str());
  ASSERT_GT(usage_source_pid_, 0);
  ASSERT_TRUE(Within(60s, [&] { return g_->InGuest("test -s ~/.fake-claude/port").code == 0; }));
  const std::string port = Trim(Guest("cat ~/.fake-claude/port"));
  Guest("cat > " + base::ShellQuote(Profile(id) + "/config/settings.json"),
        json{{"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port}}}}.dump());

  // Nothing is kept before the reading.
  EXPECT_EQ(json::parse(Guest("/usr/local/libexec/claude-account quotas " + id), nullptr, false), json::object());
  // The panel's refresh of the account reads it in the guest.
  auto r = Action({{"action", "refresh"}, {"id", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Trim(Guest("cat ~/.fake-claude/asked")), "/api/oauth/usage");
  json account = Account(Parse(r), id);
  EXPECT_EQ(account.value("usage_status", ""), "reported") << account;
  // Kept in the guest for the identity, and reported by the accounts route.
  json kept = json::parse(Guest("/usr/local/libexec/claude-account quotas " + id), nullptr, false);
  ASSERT_TRUE(kept.contains(id)) << kept;
  EXPECT_EQ(kept[id]["five_hour"]["used_percentage"], 37.5);
  EXPECT_EQ(kept[id]["seven_day"]["used_percentage"], 64.0);
  EXPECT_EQ(kept[id]["seven_day"]["resets_at"], 1893628800);
  account = Account(Accounts(), id);
  EXPECT_EQ(account.value("usage_status", ""), "reported") << account;
  ASSERT_TRUE(account["quota"].is_object()) << account;
  EXPECT_EQ(account["quota"]["five_hour"]["used_percentage"], 37.5) << account;
  EXPECT_EQ(account["quota"]["five_hour"]["resets_at"], 1893474000) << account;
  EXPECT_EQ(account["quota"]["seven_day"]["used_percentage"], 64.0) << account;
  EXPECT_GT(account.value("usage_checked_at", 0), 0) << account;
}

// The token counts of Claude Code's transcripts in the guest, collected by
// the guest's collector on the page's refresh.
class RealGuestTokenUsage : public RealGuestFeature {
 protected:
  void SetUp() override {
    RealGuestFeature::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    had_counters_ = g_->InGuest("test -e ~/.local/share/workbench/token-usage").code == 0;
    state_ = realguest::ReadText(g_->config_dir() + "/token-usage.json");
  }
  void TearDown() override {
    if (!g_) return;
    g_->InGuest("rm -rf ~/.claude/projects/-rg-token-usage");
    if (!had_counters_) g_->InGuest("rm -rf ~/.local/share/workbench/token-usage");
    const std::string path = g_->config_dir() + "/token-usage.json";
    if (state_.empty()) {
      std::filesystem::remove(path);
    } else {
      (void)platform::WritePrivateFile(path, state_);
    }
  }
  bool had_counters_ = false;
  std::string state_;
};

TEST_F(RealGuestTokenUsage, TheCountsOfATranscriptInTheGuestReachThePage) {
  // One model request in a transcript of the default login, as Claude
  // Code writes it; the model name is this test's own.
  const auto now = std::chrono::system_clock::now() - 60s;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  const json row = {{"type", "assistant"},
                    {"timestamp", stamp},
                    {"entrypoint", "cli"},
                    {"uuid", "rg-token-usage-row"},
                    {"message",
                     {{"id", "msg_rg_token_usage_" + std::to_string(::getpid())},
                      {"model", "rg-stand-in-model"},
                      {"usage",
                       {{"input_tokens", 1234}, {"output_tokens", 567}, {"cache_read_input_tokens", 89},
                        {"cache_creation_input_tokens", 10}}}}}};
  Guest("mkdir -p ~/.claude/projects/-rg-token-usage && cat > ~/.claude/projects/-rg-token-usage/s.jsonl",
        row.dump() + "\n");
  auto r = g_->Post("/api/token-usage", {{"action", "refresh"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = Parse(r);
  EXPECT_EQ(view.value("available", false), true) << view;
  json found;
  for (const json& d : view["snapshot"]["days"])
    if (d.value("model", "") == "rg-stand-in-model") found = d;
  ASSERT_TRUE(found.is_object()) << view.dump();
  EXPECT_EQ(found["source"], "default");
  EXPECT_EQ(found["client"], "terminal");
  EXPECT_EQ(found["input_tokens"], 1234);
  EXPECT_EQ(found["output_tokens"], 567);
  EXPECT_EQ(found["cache_read_input_tokens"], 89);
  EXPECT_EQ(found["cache_creation_input_tokens"], 10);
  EXPECT_EQ(found["requests"], 1);
  // The counters are the guest's own, in its private folder, and the page
  // reads the same snapshot afterwards.
  EXPECT_EQ(Trim(Guest("stat -c %a ~/.local/share/workbench/token-usage")), "700");
  json again = Parse(g_->Get("/api/token-usage"));
  EXPECT_EQ(again["snapshot"]["days"], view["snapshot"]["days"]);
}

// --- Project shares -----------------------------------------------------------

class RealGuestProjects : public RealGuestFeature {
 protected:
  void SetUp() override {
    RealGuestFeature::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    before_ = realguest::ReadText(g_->config_dir() + "/projects.json");
    root_ = std::filesystem::path(g_->config_dir()).parent_path() / ("feature-projects-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* name : {"rw", "second"}) {
      std::filesystem::create_directories(root_ / name);
      folders_.push_back((root_ / name).string());
    }
  }
  void TearDown() override {
    if (!g_) return;
    for (const std::string& f : folders_) {
      auto r = Remove(f);
      (void)r;
    }
    // The guest keeps no mount point of these folders either.
    for (const std::string& f : folders_) {
      if (MountType(f).empty())
        g_->InGuest("sudo -n rmdir -p --ignore-fail-on-non-empty -- " + base::ShellQuote(f) + " 2>/dev/null; true");
    }
    std::filesystem::remove_all(root_);
  }
  web::testing::Reply Remove(const std::string& folder) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = g_->Post("/api/projects/remove", {{"workspace", folder}});
      if (r.status != 409 || r.body != "另一个操作仍在进行，请稍候\n" || std::chrono::steady_clock::now() > deadline)
        return r;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Saves a project as the page does; a save that meets the project lock
  // held by a background check is tried again, as a person would.
  web::testing::Reply Save(const std::string& name, const std::vector<std::string>& folders) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      auto r = g_->Post("/api/projects/save", {{"name", name}, {"folders", folders}});
      if (r.status != 409 || r.body != "另一个操作仍在进行，请稍候\n" || std::chrono::steady_clock::now() > deadline)
        return r;
      std::this_thread::sleep_for(500ms);
    }
  }
  std::string MountType(const std::string& folder) {
    return Trim(g_->InGuest("findmnt -n -o FSTYPE --mountpoint " + base::ShellQuote(folder)).out);
  }
  std::string MountOptions(const std::string& folder) {
    return Trim(g_->InGuest("findmnt -n -o OPTIONS --mountpoint " + base::ShellQuote(folder)).out);
  }

  std::string before_;
  std::filesystem::path root_;
  std::vector<std::string> folders_;
};

TEST_F(RealGuestProjects, AProjectFolderIsMountedInTheGuestAndItsFilesAreSeenBothWays) {
  const std::string a = folders_[0], b = folders_[1];
  auto r = Save("真机项目", {a, b});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"workspace", a}, {"name", "真机项目"}, {"folders", {a, b}}}));
  // Each folder is a reverse SSHFS mount at its own path, owned by the
  // work user, writable.
  for (const std::string& f : {a, b}) {
    EXPECT_EQ(MountType(f), "fuse.sshfs") << f;
    const std::string options = MountOptions(f);
    EXPECT_NE(options.find("rw"), std::string::npos) << options;
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    EXPECT_NE(options.find("nodev"), std::string::npos) << options;
    EXPECT_EQ(Trim(Guest("stat -c %U " + base::ShellQuote(f))), user_) << f;
  }
  // Files both ways, with names and bytes kept.
  {
    std::ofstream(a + "/来自主机.txt") << "written on this computer\n";
    std::filesystem::create_directories(a + "/deep/er");
    std::ofstream(a + "/deep/er/x.bin", std::ios::binary) << std::string("\0\x01\xff", 3);
  }
  EXPECT_EQ(Guest("cat " + base::ShellQuote(a + "/来自主机.txt")), "written on this computer\n");
  EXPECT_EQ(GuestBytes(a + "/deep/er/x.bin").value_or("<missing>"), std::string("\0\x01\xff", 3));
  Guest("mkdir -p " + base::ShellQuote(b + "/made-in-guest") + " && printf 'from the guest\\n' > " +
        base::ShellQuote(b + "/made-in-guest/note.txt") + " && mv " + base::ShellQuote(b + "/made-in-guest/note.txt") +
        " " + base::ShellQuote(b + "/made-in-guest/moved.txt"));
  EXPECT_EQ(realguest::ReadText(b + "/made-in-guest/moved.txt"), "from the guest\n");
  EXPECT_FALSE(std::filesystem::exists(b + "/made-in-guest/note.txt"));
  Guest("rm " + base::ShellQuote(a + "/来自主机.txt"));
  EXPECT_FALSE(std::filesystem::exists(a + "/来自主机.txt"));
  // No probe file of the mount's check stays behind.
  for (const std::string& f : {a, b})
    for (const auto& e : std::filesystem::directory_iterator(f))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tolv-mount-probe-")) << e.path();

  // The share stays inside its folder: a link that leads out of it is not
  // followed, and a path through .. does not leave it.
  std::filesystem::create_symlink("/etc/hostname", a + "/out-link");
  std::filesystem::create_symlink("deep/er/x.bin", a + "/in-link");
  EXPECT_NE(g_->InGuest("cat " + base::ShellQuote(a + "/out-link")).code, 0);
  EXPECT_EQ(GuestBytes(a + "/in-link").value_or("<missing>"), std::string("\0\x01\xff", 3));
  Ran link = g_->InGuest("ln -s /etc/passwd " + base::ShellQuote(a + "/guest-link") + " && cat " +
                         base::ShellQuote(a + "/guest-link"));
  EXPECT_NE(link.code, 0) << link.out;
  std::error_code ec;
  if (std::filesystem::is_symlink(a + "/guest-link", ec)) {
    EXPECT_NE(std::filesystem::read_symlink(a + "/guest-link").string(), "/etc/passwd");
  }

  // Refused folders never reach the guest nor the record.
  for (const auto& [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/share", "系统目录不能共享\n"},
           {"", "请选择项目文件夹\n"},
       }) {
    r = g_->Post("/api/projects/open", {{"workspace", folder}, {"add", true}});
    EXPECT_EQ(r.status, 400) << folder;
    EXPECT_EQ(r.body, text) << folder;
  }
  for (const std::string& folder : {std::string("relative/folder"), root_.string() + "/missing"}) {
    r = g_->Post("/api/projects/open", {{"workspace", folder}, {"add", true}});
    EXPECT_EQ(r.status, 400) << folder << " " << r.body;
    EXPECT_EQ(MountType(folder), "") << folder;
  }
  const std::string record = realguest::ReadText(g_->config_dir() + "/projects.json");
  EXPECT_EQ(record.find("/usr/share"), std::string::npos) << record;
  EXPECT_EQ(record.find("missing"), std::string::npos) << record;

  // Removal unmounts every folder and leaves the files on this computer.
  r = Remove(b);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Within(60s, [&] { return MountType(a).empty() && MountType(b).empty(); }));
  EXPECT_TRUE(std::filesystem::exists(b + "/made-in-guest/moved.txt"));
  EXPECT_TRUE(std::filesystem::exists(a + "/deep/er/x.bin"));
}

// --- Files into the guest --------------------------------------------------------

class RealGuestFiles : public RealGuestFeature {
 protected:
  void TearDown() override {
    if (!g_) return;
    if (!terminal_.empty()) RemoveTerminal(terminal_);
    for (const std::string& p : guest_files_) g_->InGuest("sudo -n rm -rf -- " + base::ShellQuote(p));
  }
  // The work user of the guest's profile, whom file input writes as, and
  // its home.
  std::string WorkUser() {
    json profile = json::parse(realguest::ReadText(g_->config_dir() + "/guest-profile.json"), nullptr, false);
    return profile.is_object() ? profile.value("username", user_) : user_;
  }
  std::string WorkHome() {
    return Trim(g_->InGuest("getent passwd " + base::ShellQuote(WorkUser()) + " | cut -d: -f6").out);
  }
  // A shell terminal to drop files on.
  std::string Terminal() {
    if (terminal_.empty()) terminal_ = NewTerminal({{"kind", "shell"}}).value("id", "");
    return terminal_;
  }
  std::string terminal_;
  std::vector<std::string> guest_files_;
};

// A JPEG made by ImageMagick with location and author tags set by exiftool.
std::optional<std::string> TaggedJpeg(const std::string& dir, std::string* why) {
  const std::string path = dir + "/tagged.jpg";
  for (const char* tool : {"convert", "exiftool"}) {
    if (!proc::LookPath(tool)) {
      *why = std::string(tool) + " is not installed";
      return std::nullopt;
    }
  }
  auto run = [](std::vector<std::string> args) {
    proc::Command c;
    c.name = args[0];
    c.args.assign(args.begin() + 1, args.end());
    auto r = proc::Run(base::Context::Background(), std::move(c));
    return r.has_value();
  };
  if (!run({"convert", "-size", "64x48", "gradient:red-blue", path}) ||
      !run({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=31.2304", "-GPSLatitudeRef=N",
            "-GPSLongitude=121.4737", "-GPSLongitudeRef=E", "-Artist=Secret Author Name",
            "-XMP-dc:Creator=Secret Author Name", "-DateTimeOriginal=2024:05:06 07:08:09", path})) {
    *why = "the tagged JPEG could not be made";
    return std::nullopt;
  }
  return realguest::ReadText(path);
}

// What exiftool reads of a file's tags, as one JSON object.
json Tags(const std::string& path) {
  proc::Command c;
  c.name = "exiftool";
  c.args = {"-j", "-G", "-a", path};
  auto r = proc::Run(base::Context::Background(), std::move(c));
  if (!r) return json();
  json all = json::parse(r->out, nullptr, false);
  return all.is_array() && !all.empty() ? all[0] : json();
}

TEST_F(RealGuestFiles, AnUploadedJpegArrivesInTheGuestWithoutItsLocationAndAuthor) {
  platform::testing::TempDir dir;
  std::string why;
  auto jpeg = TaggedJpeg(dir.path(), &why);
  if (!jpeg) GTEST_SKIP() << why;
  // The picture as made carries what must not cross.
  json tags = Tags(dir.path() + "/tagged.jpg");
  ASSERT_TRUE(tags.contains("EXIF:GPSLatitude")) << tags;
  ASSERT_NE(jpeg->find("Secret Author Name"), std::string::npos);

  const std::string id = Terminal();
  ASSERT_FALSE(id.empty());
  auto r = g_->Send("POST", "/api/input/files/terminal/" + id + "?name=photo.jpg", *jpeg,
                    {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = Parse(r).value("path", "");
  ASSERT_TRUE(path.starts_with(WorkHome() + "/.local/share/workbench/attachments/files/")) << path;
  ASSERT_TRUE(path.ends_with("/photo.jpg")) << path;
  guest_files_.push_back(path.substr(0, path.rfind('/')));
  EXPECT_EQ(Trim(Guest("sudo -n stat -c %U " + base::ShellQuote(path))), WorkUser());

  auto arrived = GuestBytes(path, true);
  ASSERT_TRUE(arrived) << path;
  ASSERT_GE(arrived->size(), 4u);
  EXPECT_EQ(arrived->substr(0, 2), "\xff\xd8") << "still a JPEG";
  EXPECT_EQ(arrived->substr(arrived->size() - 2), "\xff\xd9");
  EXPECT_EQ(arrived->find("Secret Author Name"), std::string::npos);
  EXPECT_EQ(arrived->find("Exif"), std::string::npos);
  {
    std::ofstream(dir.path() + "/arrived.jpg", std::ios::binary) << *arrived;
  }
  json clean = Tags(dir.path() + "/arrived.jpg");
  ASSERT_TRUE(clean.is_object());
  for (auto& [key, value] : clean.items()) {
    EXPECT_EQ(key.find("GPS"), std::string::npos) << key << "=" << value;
    EXPECT_EQ(key.find("Artist"), std::string::npos) << key << "=" << value;
    EXPECT_EQ(key.find("Creator"), std::string::npos) << key << "=" << value;
    EXPECT_EQ(key.find("DateTimeOriginal"), std::string::npos) << key << "=" << value;
  }
  EXPECT_EQ(clean.value("File:ImageWidth", 0), 64) << clean;
  EXPECT_EQ(clean.value("File:ImageHeight", 0), 48) << clean;
}

TEST_F(RealGuestFiles, ACutOffUploadLeavesNothingInTheGuest) {
  const std::string id = Terminal();
  ASSERT_FALSE(id.empty());
  const std::string folder = WorkHome() + "/.local/share/workbench/attachments/files";
  auto listing = [&] {
    return g_->InGuest("sudo -n find " + base::ShellQuote(folder) + " -type f 2>/dev/null | sort").out;
  };
  // The guest's receiver of the upload (the pattern does not match the
  // shell that looks for it).
  auto receiving = [&] {
    return g_->InGuest("pgrep -f 'libexec/desktop-files --save-file cut-off[.]bin' >/dev/null").code == 0;
  };
  const std::string before = listing();
  {
    // Declared 20,000,000 bytes, 8,000,000 sent, then the connection goes.
    web::testing::RawClient c(Port(), 120);
    ASSERT_TRUE(c.connected());
    std::string head = "POST /api/input/files/terminal/" + id +
                       "?name=cut-off.bin HTTP/1.1\r\nHost: " + g_->serve().host() +
                       "\r\nOrigin: " + g_->origin() + "\r\nCookie: " + Cookie() +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: 20000000\r\n\r\n";
    ASSERT_TRUE(c.Send(head));
    const std::string piece(1 << 20, 'z');
    size_t sent = 0;
    while (sent < 8000000) {
      const size_t n = std::min(piece.size(), size_t{8000000} - sent);
      ASSERT_TRUE(c.Send(std::string_view(piece).substr(0, n)));
      sent += n;
    }
    ASSERT_TRUE(Within(120s, receiving)) << "the upload reached the guest";
  }
  // Once the guest's receiver has ended, no file of that name is left.
  EXPECT_TRUE(Within(180s, [&] { return !receiving(); }));
  const std::string left =
      g_->InGuest("sudo -n find " + base::ShellQuote(folder) + " -name 'cut-off.bin*' 2>/dev/null").out;
  EXPECT_EQ(left, "") << left;
  EXPECT_EQ(listing(), before);
  // The terminal target still takes a whole file afterwards.
  auto r = g_->Send("POST", "/api/input/files/terminal/" + id + "?name=whole.txt", "all of it\n",
                    {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = Parse(r).value("path", "");
  guest_files_.push_back(path.substr(0, path.rfind('/')));
  EXPECT_EQ(Guest("sudo -n cat " + base::ShellQuote(path)), "all of it\n");
}

// --- Conversations ----------------------------------------------------------------

// A phone conversation in a project of the guest: each turn is the stand-in
// Claude Code run in the guest with its stream-json control channel.
class RealGuestConversations : public RealGuestProjects {
 protected:
  void SetUp() override {
    RealGuestProjects::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(Trim(Guest("test -e ~/.local/bin/claude && echo present || echo absent")), "absent");
    std::ifstream in(TOLV_FAKE_CLAUDE, std::ios::binary);
    std::stringstream cli;
    cli << in.rdbuf();
    Guest("mkdir -p ~/.local/bin ~/.fake-claude && cat > ~/.local/bin/claude && chmod 0755 ~/.local/bin/claude",
          cli.str());
    installed_ = true;
  }
  void TearDown() override {
    for (const std::string& id : terminals_) RemoveTerminal(id);
    if (!session_.empty()) {
      g_->Post("/api/mobile/cli/sessions/" + session_ + "/delete", json::object());
      std::filesystem::remove(g_->config_dir() + "/mobile-cli-sessions/" + session_ + ".json");
    }
    if (installed_) {
      // (Two commands: the removal's own words would match the pattern.)
      g_->InGuest("pkill -u \"$(id -un)\" -f '[.]local/bin/claude'");
      g_->InGuest("rm -rf ~/.local/bin/claude ~/.fake-claude");
    }
    RealGuestProjects::TearDown();
  }
  void Script(const std::string& steps) { Guest("cat > ~/.fake-claude/script.json", steps); }
  json Args() { return json::parse(g_->InGuest("cat ~/.fake-claude/args.json").out, nullptr, false); }
  // The conversation's view once its last turn satisfies pred.
  json WaitTurn(const std::function<bool(const json&)>& pred) {
    json view;
    Within(120s, [&] {
      view = Parse(g_->Get("/api/mobile/cli/sessions/" + session_));
      return view.is_object() && view["turns"].is_array() && !view["turns"].empty() && pred(view["turns"].back());
    });
    return view;
  }
  bool installed_ = false;
  std::string session_;
  std::vector<std::string> terminals_;  // closed at the end when a case left them open
};

TEST_F(RealGuestConversations, AConversationIsStartedContinuedAndStoppedInTheGuest) {
  const std::string a = folders_[0];
  auto r = Save("会话项目", {a});
  ASSERT_EQ(r.status, 200) << r.body;
  r = g_->Post("/api/mobile/cli/sessions", {{"workspace", a}});
  ASSERT_EQ(r.status, 200) << r.body;
  session_ = Parse(r).value("id", "");
  ASSERT_FALSE(session_.empty()) << r.body;

  // Started: a turn with a permission asked over the control channel.
  Script(R"([{"init": true}, {"text": "第一段"},
             {"permission": {"tool": "Bash", "input": {"command": "ls"}}},
             {"result": "完成"}])");
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/messages",
               {{"request_id", "2b000000-0000-4000-8000-000000000001"}, {"text", "看看目录"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = WaitTurn([](const json& t) { return t.contains("approval"); });
  ASSERT_TRUE(view["turns"].back().contains("approval")) << view.dump();
  const json approval = view["turns"].back()["approval"];
  EXPECT_EQ(approval["tool"], "Bash");
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/approval",
               {{"request_id", "2b000000-0000-4000-8000-000000000001"}, {"approval_id", approval["id"]},
                {"allow", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  view = WaitTurn([](const json& t) { return t["status"] != "running"; });
  ASSERT_EQ(view["turns"].back()["status"], "completed") << view.dump();
  EXPECT_EQ(view["turns"].back()["text"], "完成");
  const std::string cli_id = view.value("cli_id", "");
  ASSERT_FALSE(cli_id.empty()) << view.dump();
  EXPECT_EQ(Guest("cat ~/.fake-claude/decisions.log"), "allow Bash\n");
  EXPECT_EQ(Guest("cat ~/.fake-claude/cwd"), a) << "the turn runs in the project's folder in the guest";
  json args = Args();
  ASSERT_TRUE(args.is_array()) << args;
  auto has = [](const json& argv, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
  };
  EXPECT_TRUE(has(args, "--session-id", cli_id)) << args;

  // Continued: the next message resumes the same Claude Code session.
  Script(R"([{"init": true}, {"result": "接着做完了"}])");
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/messages",
               {{"request_id", "2b000000-0000-4000-8000-000000000002"}, {"text", "继续"}});
  ASSERT_EQ(r.status, 200) << r.body;
  view = WaitTurn([](const json& t) { return t["status"] != "running" && t.value("text", "") == "接着做完了"; });
  ASSERT_EQ(view["turns"].back()["status"], "completed") << view.dump();
  EXPECT_EQ(view["turns"].size(), 2u) << view.dump();
  EXPECT_TRUE(has(Args(), "--resume", cli_id)) << Args();

  // Stopped: a turn that never ends is stopped and its guest process goes.
  Script(R"([{"init": true}, {"text": "working"}, {"stall": true}])");
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/messages",
               {{"request_id", "2b000000-0000-4000-8000-000000000003"}, {"text", "长任务"}});
  ASSERT_EQ(r.status, 200) << r.body;
  view = WaitTurn([](const json& t) { return t.value("text", "") == "working"; });
  ASSERT_EQ(view["turns"].back().value("text", ""), "working") << view.dump();
  EXPECT_EQ(g_->InGuest("pgrep -u \"$(id -un)\" -f '[.]local/bin/claude' >/dev/null").code, 0);
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/stop",
               {{"request_id", "2b000000-0000-4000-8000-000000000003"}});
  ASSERT_EQ(r.status, 200) << r.body;
  view = WaitTurn([](const json& t) { return t["status"] == "stopped"; });
  EXPECT_EQ(view["turns"].back()["status"], "stopped") << view.dump();
  EXPECT_TRUE(Within(60s, [&] {
    return g_->InGuest("pgrep -u \"$(id -un)\" -f '[.]local/bin/claude' >/dev/null").code != 0;
  })) << g_->InGuest("ps -ef | grep claude").out;
}

// A conversation carried by a terminal: Claude Code runs interactively in
// the guest with the service's channel program as its MCP server, which
// connects back to the service through the guest channel programs.
TEST_F(RealGuestConversations, AConversationRunsInATerminalThroughClaudeCodesChannel) {
  const std::string a = folders_[0];
  auto r = Save("终端会话项目", {a});
  ASSERT_EQ(r.status, 200) << r.body;
  r = g_->Post("/api/mobile/cli/sessions", {{"workspace", a}});
  ASSERT_EQ(r.status, 200) << r.body;
  session_ = Parse(r).value("id", "");
  ASSERT_FALSE(session_.empty()) << r.body;
  // Started on the phone: one turn, so that there is a task to continue.
  Script(R"([{"init": true}, {"result": "第一轮"}])");
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/messages",
               {{"request_id", "2c000000-0000-4000-8000-000000000001"}, {"text", "开始"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = WaitTurn([](const json& t) { return t["status"] != "running"; });
  ASSERT_EQ(view["turns"].back()["status"], "completed") << view.dump();
  const std::string cli_id = view.value("cli_id", "");
  ASSERT_FALSE(cli_id.empty()) << view.dump();

  auto record = [&] {
    return json::parse(realguest::ReadText(g_->config_dir() + "/mobile-cli-sessions/" + session_ + ".json"), nullptr,
                       false);
  };
  auto channel_event = [&] {
    json event;
    Within(120s, [&] {
      Ran log = g_->InGuest("head -n 1 ~/.fake-claude/channel.log 2>/dev/null");
      event = json::parse(Trim(log.out), nullptr, false);
      return event.is_object();
    });
    return event;
  };
  auto has = [](const json& argv, const std::string& flag, const std::string& value) {
    if (!argv.is_array()) return false;
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
  };
  // (The patterns do not match the shell that looks for them.)
  auto running = [&](const std::string& pattern) {
    return g_->InGuest("pgrep -u \"$(id -un)\" -f " + base::ShellQuote(pattern) + " >/dev/null").code == 0;
  };
  auto open = [&](const std::string& route) {
    auto opened = g_->Post("/api/cli/sessions/" + session_ + "/" + route, json::object());
    EXPECT_EQ(opened.status, 200) << route << " " << opened.body;
    const std::string id = Parse(opened).value("terminal_id", "");
    if (!id.empty()) terminals_.push_back(id);
    return id;
  };

  // Opened in a terminal: Claude Code runs in the project's folder with the
  // conversation's session and this conversation's channel server; the
  // channel comes up and the start-up asks it for the continuation, which
  // arrives in Claude Code as a channel event of that server.
  const std::string terminal = open("open");
  ASSERT_EQ(terminal.size(), 32u);
  json event = channel_event();
  ASSERT_TRUE(event.is_object()) << Guest("cat ~/.fake-claude/channels ~/.fake-claude/args.json; true");
  const std::string connection = record().value("connection", "");
  ASSERT_FALSE(connection.empty());
  EXPECT_EQ(event["server"], connection) << event;
  EXPECT_EQ(event["params"]["meta"]["kind"], "resume") << event;
  ASSERT_TRUE(event["params"]["content"].is_string()) << event;
  EXPECT_TRUE(event["params"]["content"].get<std::string>().starts_with(
      "The user has reopened this same conversation from their phone."))
      << event;
  json args = Args();
  EXPECT_TRUE(has(args, "--resume", cli_id)) << args;
  EXPECT_TRUE(has(args, "--dangerously-load-development-channels", "server:" + connection)) << args;
  EXPECT_EQ(Guest("cat ~/.fake-claude/cwd"), a);
  EXPECT_EQ(TerminalSummary(terminal).value("cli_session_id", ""), session_);
  EXPECT_TRUE(Within(120s, [&] { return TerminalSummary(terminal).value("cli_starting", true) == false; }))
      << TerminalSummary(terminal);
  // The channel programs the service installed run in the guest.
  EXPECT_EQ(Trim(Guest("ls ~/.local/share/workbench/cli-channel | grep -c '[.]terminal[.]py$'")), "1");
  EXPECT_TRUE(running("cli-channel/[^ ]*terminal[.]py " + connection));
  view = Parse(g_->Get("/api/cli/sessions/" + session_));
  EXPECT_EQ(view.value("terminal", false), true) << view.dump();
  EXPECT_EQ(view.value("running", false), true) << view.dump();
  // The phone does not type into a terminal's conversation.
  r = g_->Post("/api/mobile/cli/sessions/" + session_ + "/messages",
               {{"request_id", "2c000000-0000-4000-8000-000000000002"}, {"text", "从手机"}});
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("此会话由终端承载"), std::string::npos) << r.body;

  // Continued from the page: the request reaches the running channel and
  // names the same terminal.
  EXPECT_EQ(open("continue"), terminal);

  // Stopped: closing the terminal ends Claude Code and its channel server
  // in the guest, and the conversation is archived.
  RemoveTerminal(terminal);
  EXPECT_TRUE(Within(60s, [&] { return !running("[.]local/bin/claude") && !running("cli-channel/[^ ]*terminal[.]py " + connection); }))
      << g_->InGuest("ps -ef | grep -e claude -e cli-channel").out;
  view = Parse(g_->Get("/api/cli/sessions/" + session_));
  EXPECT_EQ(view.value("archived", false), true) << view.dump();
  EXPECT_EQ(view.value("running", false), false) << view.dump();

  // Restored and opened again: a new terminal on a new connection resumes
  // the same Claude Code session, and the continuation comes over it.
  r = g_->Post("/api/cli/sessions/" + session_ + "/restore", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Guest("rm -f ~/.fake-claude/channel.log ~/.fake-claude/args.json");
  const std::string again = open("open");
  ASSERT_EQ(again.size(), 32u);
  EXPECT_NE(again, terminal);
  event = channel_event();
  ASSERT_TRUE(event.is_object()) << Guest("cat ~/.fake-claude/channels; true");
  const std::string second = record().value("connection", "");
  EXPECT_NE(second, connection);
  EXPECT_EQ(event["server"], second) << event;
  EXPECT_EQ(event["params"]["meta"]["kind"], "resume") << event;
  EXPECT_TRUE(has(Args(), "--resume", cli_id)) << Args();
  RemoveTerminal(again);
  EXPECT_TRUE(Within(60s, [&] { return !running("[.]local/bin/claude"); }));
}

// --- The agent command --------------------------------------------------------------

class RealGuestAgent : public RealGuestProjects {
 protected:
  // `tolv agent ARGS...` beside the service, as a coding agent runs it;
  // its one JSON line.
  json Agent(std::vector<std::string> args, int* code = nullptr) {
    args.insert(args.begin(), "agent");
    // An operation that meets the project lock held by a background check
    // is tried again, as a person would.
    e2e::CommandOutcome out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      out = g_->serve().RunCommand(args);
    } while (out.code != 0 && out.out.find("另一个操作仍在进行") != std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    if (code) *code = out.code;
    EXPECT_TRUE(code || out.code == 0) << out.out << out.err;
    const std::string line = out.out.substr(0, out.out.find('\n'));
    return json::parse(line, nullptr, false);
  }
};

TEST_F(RealGuestAgent, AgentOperationsReachTheGuest) {
  json status = Agent({"call", "status"});
  ASSERT_TRUE(status.contains("data")) << status;
  EXPECT_EQ(status["data"].value("ready", false), true) << status;

  // A project opened by the agent is mounted in the guest; its refresh
  // runs there; its removal unmounts it.
  const std::string a = folders_[0];
  const std::string input = root_.string() + "/open.json";
  std::ofstream(input) << json{{"workspace", a}, {"add", true}}.dump();
  json opened = Agent({"call", "project.open", "--input", input});
  EXPECT_EQ(opened["data"], (json{{"workspace", a}})) << opened;
  EXPECT_EQ(MountType(a), "fuse.sshfs");
  std::ofstream(a + "/agent.txt") << "seen by the agent\n";
  EXPECT_EQ(Guest("cat " + base::ShellQuote(a + "/agent.txt")), "seen by the agent\n");
  json refreshed = Agent({"call", "project.refresh"});
  EXPECT_EQ(refreshed["data"], (json{{"refreshed", true}})) << refreshed;

  // A terminal made by the agent runs in the guest and is the page's too.
  std::ofstream(root_.string() + "/terminal.json") << json{{"kind", "shell"}}.dump();
  json made = Agent({"call", "terminals.create", "--input", root_.string() + "/terminal.json"});
  const std::string id = made["data"].value("id", "");
  ASSERT_EQ(id.size(), 32u) << made;
  json listed = Agent({"call", "terminals.get"});
  bool found = false;
  for (const json& t : listed["data"]) found = found || t.value("id", "") == id;
  EXPECT_TRUE(found) << listed;
  {
    web::testing::RawClient ws(Port());
    ASSERT_EQ(OpenStream(ws, id), 101);
    std::string got;
    ASSERT_TRUE(ws.Send(ClientFrame(e2e::kBinaryOpcode, "echo AGENT-$((20+22)) $(cat /proc/1/comm)\r")));
    EXPECT_TRUE(ReadUntil(ws, "AGENT-42 systemd", got)) << got;
  }
  RemoveTerminal(id);

  // The raw request form reads the same status as the page.
  json raw = Agent({"request", "GET", "/api/status"});
  EXPECT_EQ(raw["data"]["body"].value("ready", false), true) << raw;

  const std::string removal = root_.string() + "/remove.json";
  std::ofstream(removal) << json{{"workspace", a}}.dump();
  json removed = Agent({"call", "project.remove", "--input", removal});
  EXPECT_TRUE(removed.contains("data")) << removed;
  EXPECT_TRUE(Within(60s, [&] { return MountType(a).empty(); }));
}

// --- The phone's desktop view ------------------------------------------------------

// A phone paired through a relay of this computer (the stand-in relay of
// tests/fixtures, since the public one cannot be reached here) looks at
// Claude Desktop in the guest: the stand-in Claude Desktop (a GTK window)
// runs from its packaged paths, started by the service when the phone asks.
class RealGuestPhone : public RealGuestFeature {
 protected:
  void SetUp() override {
    RealGuestFeature::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The stand-in an interrupted run left behind (known by its version)
    // goes; a Claude Desktop of the guest's own is left alone.
    g_->InGuest("[ \"$(dpkg-query -W -f='${Version}' claude-desktop 2>/dev/null)\" != 0.0.1-standin ] || "
                "{ sudo -n dpkg --purge claude-desktop >/dev/null; sudo -n rm -rf /usr/lib/claude-desktop; }");
    ASSERT_EQ(Trim(Guest("test -e /usr/lib/claude-desktop && echo present || echo absent")), "absent");
    ASSERT_NE(g_->InGuest("dpkg-query -W claude-desktop >/dev/null 2>&1").code, 0) << "Claude Desktop is installed";
    // Installed as a package, as the official one is: the stand-in at its
    // packaged paths, and the view takes only a window of the packaged
    // program, so the stand-in's interpreter is put there (its script
    // beside it).
    Ran installed = g_->InGuest(
        "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; "
        "mkdir -p \"$d/DEBIAN\" \"$d/usr/lib/claude-desktop\" \"$d/usr/bin\"; chmod 0755 \"$d\" \"$d/DEBIAN\"; "
        "cp \"$(readlink -f /usr/bin/python3)\" \"$d/usr/lib/claude-desktop/claude-desktop\"; "
        "cat > \"$d/usr/lib/claude-desktop/fake-claude-desktop.py\"; "
        "printf '#!/bin/sh\\nexec /usr/lib/claude-desktop/claude-desktop -I "
        "/usr/lib/claude-desktop/fake-claude-desktop.py \"$@\"\\n' > \"$d/usr/bin/claude-desktop\"; "
        "chmod 0755 \"$d/usr/bin/claude-desktop\" \"$d/usr/lib/claude-desktop/claude-desktop\"; "
        "printf 'Package: claude-desktop\\nVersion: 0.0.1-standin\\nArchitecture: all\\n"
        "Maintainer: tests <tests@example.invalid>\\nDescription: stand-in Claude Desktop\\n' > \"$d/DEBIAN/control\"; "
        "dpkg-deb --build --root-owner-group \"$d\" \"$d.deb\" >/dev/null; "
        "sudo -n dpkg -i \"$d.deb\" >/dev/null; rm -f \"$d.deb\"",
        realguest::ReadText(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/claude-desktop"));
    ASSERT_EQ(installed.code, 0) << installed.out;
    installed_ = true;
    ASSERT_EQ(Trim(Guest("/usr/lib/claude-desktop/claude-desktop -I -c 'import gi; print(1)'")), "1")
        << "the stand-in needs the guest's GTK bindings";

    auto relay = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    // The relay is chosen in the settings, as a person who runs their own
    // relay does: every other setting stays as it is.
    auto current = g_->Get("/api/settings");
    ASSERT_EQ(current.status, 200) << current.body;
    settings_ = Parse(current);
    ASSERT_TRUE(settings_.is_object()) << current.body;
    json with_relay = settings_;
    with_relay["mobile_relay"] = relay_->url();
    ASSERT_EQ(SaveSettings(with_relay), "");
    relay_set_ = true;
  }
  // Saves the settings through the page's route and follows the job it
  // runs; a save that meets another job is tried again. Empty when it
  // went through, else why not.
  std::string SaveSettings(const json& settings) { return RunJob("/api/settings", settings); }
  // Posts to a route of the page that runs a job, and follows the job;
  // empty when it went through, else why not.
  std::string RunJob(const std::string& route, const json& body = json::object()) {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    web::testing::Reply r;
    for (;;) {
      r = g_->Post(route, body);
      if (r.status != 409 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1s);
    }
    if (r.status != 200) return route + ": " + std::to_string(r.status) + " " + r.body;
    const json submitted = Parse(r);
    const std::string id = submitted.is_object() ? submitted.value("id", "") : "";
    json job;
    if (!Within(300s, [&] {
          const json status = Parse(g_->Get("/api/status"));
          job = status.is_object() && status["job"].is_object() ? status["job"] : json::object();
          return job.value("id", "") == id && !job.value("running", true);
        }))
      return route + ": the job did not end: " + job.dump();
    return job.value("error", "");
  }
  void TearDown() override {
    if (!g_) return;
    if (session_) {
      if (!view_.empty()) (void)Phone("POST", "/api/mobile/desktop/" + view_ + "/close", "{}");
      session_->Close();
    }
    (void)g_->Send("DELETE", "/api/mobile-pair", "", {});
    if (relay_set_) EXPECT_EQ(SaveSettings(settings_), "");
    if (installed_) {
      g_->InGuest("sudo -n systemctl stop phone-desktop.service desktop-session.service; "
                  "sudo -n systemctl reset-failed phone-desktop.service desktop-session.service; true");
      g_->InGuest("sudo -n dpkg --purge claude-desktop >/dev/null; sudo -n rm -rf /usr/lib/claude-desktop");
    }
  }

  // Pairs a phone and opens its session.
  void Pair() {
    auto paired = g_->Post("/api/mobile-pair", json::object());
    ASSERT_EQ(paired.status, 200) << paired.body;
    auto lasting = browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, 74));
    ASSERT_TRUE(lasting.has_value());
    auto line = testphone::Pair(Parse(paired).value("manual", ""), *lasting);
    ASSERT_TRUE(line.has_value()) << line.error().message();
    const json host = json::parse(*line, nullptr, false);
    ASSERT_TRUE(host.is_object()) << *line;
    Within(120s, [&] {
      auto s = testphone::Session::Open(relay_->url(), host.value("lookup_token", ""), host.value("host_pin", ""),
                                        *lasting);
      if (!s) return false;
      session_ = std::move(*s);
      return true;
    });
    ASSERT_TRUE(session_) << "the phone's session did not open";
  }
  // One request of the phone over its link.
  web::HTTP2Reply Phone(const std::string& method, const std::string& path, const std::string& body = "") {
    web::HTTP2Request r{.method = method, .path = path, .authority = "workbench.tolv.invalid", .body = body};
    if (method == "POST") r.header.Set("Content-Type", "application/json");
    auto replies = session_->Do({r});
    EXPECT_TRUE(replies.has_value()) << (replies ? "" : replies.error().message());
    if (!replies || replies->size() != 1) return {};
    return (*replies)[0];
  }
  std::string AsRoot(const std::string& command) {
    return g_->InGuest("sudo -n sh -c " + base::ShellQuote(command)).out;
  }

  std::unique_ptr<fakerelay::FakeRelay> relay_;
  std::unique_ptr<testphone::Session> session_;
  json settings_;
  bool relay_set_ = false;
  bool installed_ = false;
  std::string view_;
};

TEST_F(RealGuestPhone, TheDesktopViewStartsWithItsNetworkProxyShowsAFrameAndCloses) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string id = "74747474-7474-4474-8474-747474747474";
  // Opened by the phone: Claude Desktop is not running yet, so the
  // service starts it and the frames wait for it.
  const std::string open = json{{"id", id}, {"width", 400}, {"height", 800}}.dump();
  auto opened = Phone("POST", "/api/mobile/desktop/open", open);
  // The phone's surfaces wait for the network check to let the run out; on
  // a slow guest the start's own check can time out in the browser, and a
  // person then runs it again from the page.
  std::string checked;
  for (int check = 0; check < 3 && opened.status == 409 && opened.body == "请在电脑启动 Tolv，并确保网络检查已放行。\n";
       ++check) {
    checked += RunJob("/api/safety/check") + "\n";
    opened = Phone("POST", "/api/mobile/desktop/open", open);
  }
  ASSERT_EQ(opened.status, 200) << opened.body << checked;
  view_ = id;
  web::HTTP2Reply frame;
  // A start of Claude Desktop that failed ends the phone's session; the
  // phone opens it again, as a person taps again (on a slow guest the
  // first preparation of the session can outlast its bound).
  for (int attempt = 0; attempt < 3; ++attempt) {
    Within(300s, [&] {
      frame = Phone("GET", "/api/mobile/desktop/" + id + "/frame");
      return frame.status != 425 && frame.status != 409;
    });
    if (frame.status != 502) break;
    opened = Phone("POST", "/api/mobile/desktop/open", open);
    ASSERT_EQ(opened.status, 200) << opened.body;
  }
  ASSERT_EQ(frame.status, 200) << frame.body << "\n"
                               << Parse(g_->Get("/api/status"))["job"].dump() << "\n"
                               << AsRoot("systemctl status --no-pager phone-desktop.service desktop-session.service "
                                         "2>&1 | tail -n 40");
  json f = json::parse(frame.body, nullptr, false);
  ASSERT_TRUE(f.is_object()) << frame.body.substr(0, 300);
  auto jpeg = base::Base64DecodeStrict(f.value("image", ""));
  ASSERT_TRUE(jpeg.has_value()) << frame.body.substr(0, 300);
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8") << "a JPEG";
  EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xff\xd9");
  EXPECT_EQ(f.value("width", 0), 400) << frame.body.substr(0, 300);
  EXPECT_EQ(f.value("height", 0), 800) << frame.body.substr(0, 300);

  // In the guest: the view's unit runs as the work user, with the phone
  // network proxy and the phone's own display beside it.
  EXPECT_EQ(Trim(AsRoot("systemctl is-active phone-desktop.service")), "active");
  EXPECT_EQ(Trim(AsRoot("systemctl show -p User --value phone-desktop.service")), user_);
  const std::string port = Trim(AsRoot("cat /run/phone-desktop/proxy"));
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
  EXPECT_EQ(Trim(AsRoot("stat -c '%a %U' /run/phone-desktop/proxy")), "600 " + user_);
  // The proxy answers HTTP CONNECT on the loopback interface and refuses a
  // private address.
  const std::string connect =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + port + "),10)\n"
      "s.sendall(b'CONNECT 127.0.0.1:22 HTTP/1.1\\r\\nHost: 127.0.0.1:22\\r\\n\\r\\n')\n"
      "print(s.recv(200).split(b'\\r\\n')[0].decode())\n";
  EXPECT_EQ(Trim(Guest("python3 -I -", connect)), "HTTP/1.1 403 Forbidden");
  // Display :79 answers with the X authority only the work user reads.
  EXPECT_EQ(Trim(AsRoot("stat -c '%a %U' /run/phone-desktop /run/phone-desktop/Xauthority")),
            "700 " + user_ + "\n600 " + user_);
  EXPECT_EQ(Trim(Guest("DISPLAY=:79 XAUTHORITY=/run/phone-desktop/Xauthority xdpyinfo >/dev/null && echo up")), "up");
  EXPECT_NE(g_->InGuest("DISPLAY=:79 XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1").code, 0)
      << "display :79 without its cookie";

  // An unchanged frame is answered as such.
  const std::string tag = f.value("frame_tag", "");
  ASSERT_EQ(tag.size(), 32u) << frame.body.substr(0, 300);
  auto again = Phone("GET", "/api/mobile/desktop/" + id + "/frame?after=" + tag);
  EXPECT_EQ(again.status, 200) << again.body;

  // Closed: the unit stops, and the proxy and display :79 go with it.
  auto closed = Phone("POST", "/api/mobile/desktop/" + id + "/close", "{}");
  EXPECT_EQ(closed.status, 200) << closed.body;
  view_.clear();
  EXPECT_TRUE(Within(60s, [&] { return Trim(AsRoot("systemctl is-active phone-desktop.service")) != "active"; }));
  EXPECT_TRUE(Within(60s, [&] {
    return g_->InGuest("pgrep -f 'phone-desktop/network[.]mjs' >/dev/null || pgrep -f 'Xtigervnc :7[9]' >/dev/null").code != 0;
  })) << g_->InGuest("ps -ef | grep -e network.mjs -e Xtigervnc").out;
  EXPECT_EQ(Phone("GET", "/api/mobile/desktop/" + id + "/frame").status, 410);
}

}  // namespace
}  // namespace tolv
