// Terminals against a running guest: tolv-fullmode-harness with the real
// workbench account, the service's own terminal table and the stand-in
// guest; each terminal is a real `ssh -tt` in a pseudo terminal of this
// host running bash in the guest, streamed over a WebSocket. Every wait is
// a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/tool_run.h"
#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ClientFrame;
using e2e::Eventually;
using e2e::Frame;
using e2e::ProcessesNaming;
using e2e::ReadFrame;
using nlohmann::json;

constexpr char kTerminalsPassword[] = "terminals e2e 8";

class TerminalsTest : public e2e::FullModeTest {
 protected:
  TerminalsTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    home_ = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home_));
    json guest = {{"home", home_}};
    if (!usr_local_.empty()) guest["usr_local"] = usr_local_;
    ASSERT_NO_FATAL_FAILURE(WriteConfig("standin-guest.json", guest));
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("harness.json", {{"account", "real"}, {"terminals", "real"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    control_ = h_.control();
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kTerminalsPassword));
  }

  // Opens the stream of a terminal; the status of the handshake's reply.
  int Open(web::testing::RawClient& ws, const std::string& id, const std::string& origin = "") {
    auto head = ws.RoundTrip("GET /api/terminals/" + id + "/stream HTTP/1.1\r\nHost: " + h_.host() +
                                 "\r\nOrigin: " + (origin.empty() ? control_.origin : origin) +
                                 "\r\nCookie: " + cookie_ +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             true);
    return head ? head->status : 0;
  }
  // Reads binary frames until their bytes hold want; false when the stream
  // ended first, or after 30 s (the service's pings would keep a plain read
  // going). Every binary frame must be valid UTF-8 on its own here.
  static bool ReadUntil(web::testing::RawClient& ws, const std::string& want, std::string& got,
                        std::vector<Frame>* others = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto f = ReadFrame(ws);
      if (!f) return false;
      if (f->opcode == 0x2) {
        got += f->payload;
      } else if (others) {
        others->push_back(*f);
        if (f->opcode == 0x8) return false;
      }
    }
    return true;
  }
  std::string Create(const json& body) {
    e2e::Reply r = Post("/api/terminals", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r).value("id", "");
  }

  e2e::ControlRecord control_;
  std::string home_;
  std::string usr_local_;  // the guest's /usr/local when set
};

TEST_F(TerminalsTest, AShellTerminalOverSshInAPseudoTerminal) {
  e2e::Reply r = Post("/api/terminals", {{"kind", "shell"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "环境尚未就绪\n");
  r = Post("/api/terminals", {{"kind", "bogus"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "未知的终端类型\n");
  r = Post("/api/terminals", {{"kind", "shell"}, {"other", 1}});
  EXPECT_EQ(r.status, 400);
  StartGuest();
  r = Get("/api/terminals");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r), json::array());
  r = Post("/api/terminals", {{"kind", "shell"}, {"workspace", "/not/a/project"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "项目未授权或已不可用\n");

  r = Post("/api/terminals", {{"kind", "shell"}});
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::ordered_json summary = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, _] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"background_login", "claude_account_id",
                                            "claude_account_source", "cli_session_id",
                                            "cli_starting", "closed", "host_input", "id", "kind",
                                            "login_notice", "paused", "title", "workspace"}));
  const std::string id = summary["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(summary["kind"], "shell");
  EXPECT_EQ(summary["closed"], false);
  EXPECT_EQ(summary["title"], "终端");
  json list = Parse(Get("/api/terminals"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);

  {
    web::testing::RawClient foreign(control_.port);
    EXPECT_EQ(Open(foreign, id, "http://evil.example"), 403);
    web::testing::RawClient unknown(control_.port);
    EXPECT_EQ(Open(unknown, std::string(32, '0')), 404);
  }

  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, id), 101);
  std::string got;
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, "echo MARK-$((6*7)); tty\r")));
  ASSERT_TRUE(ReadUntil(ws, "MARK-42", got)) << got;
  ASSERT_TRUE(ReadUntil(ws, "/dev/pts/", got)) << got;
  ASSERT_TRUE(ws.Send(ClientFrame(0x1, R"({"type":"resize","cols":123,"rows":45})")));
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, "stty size\r")));
  ASSERT_TRUE(ReadUntil(ws, "45 123", got)) << got;

  // A second viewer gets the replay before typing anything.
  {
    web::testing::RawClient late(control_.port);
    ASSERT_EQ(Open(late, id), 101);
    std::string replay;
    EXPECT_TRUE(ReadUntil(late, "MARK-42", replay)) << replay;
  }

  // Paste: bytes that an SSH client would take as escapes are data.
  // The bytes go once the terminal is raw: typed earlier, the line
  // discipline would still take them as a line.
  ASSERT_TRUE(ws.Send(
      ClientFrame(0x2, "stty raw -echo; echo RAW-$((5+5)); head -c 12 | od -An -tx1; stty sane\r")));
  ASSERT_TRUE(ReadUntil(ws, "RAW-10", got)) << got;
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, std::string("\r~.\r\n~C\x01\x02\xff\xfe~?", 12))));
  ASSERT_TRUE(ReadUntil(ws, "0d 7e 2e 0d 0a 7e 43 01 02 ff fe 7e", got)) << got;

  // Any other text message ends the stream with 1003.
  {
    web::testing::RawClient odd(control_.port);
    ASSERT_EQ(Open(odd, id), 101);
    ASSERT_TRUE(odd.Send(ClientFrame(0x1, R"({"type":"paste"})")));
    std::optional<Frame> f;
    do f = ReadFrame(odd); while (f && f->opcode != 0x8);
    ASSERT_TRUE(f);
    ASSERT_GE(f->payload.size(), 2u);
    EXPECT_EQ((static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]), 1003);
  }

  // The shell's exit: the exit message, close 1000, and closed in the list.
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, "exit\r")));
  std::vector<Frame> others;
  ReadUntil(ws, "never printed", got, &others);
  ASSERT_GE(others.size(), 2u) << got;
  EXPECT_EQ(others[others.size() - 2].opcode, 0x1);
  EXPECT_EQ(json::parse(others[others.size() - 2].payload), (json{{"type", "exit"}, {"code", 0}}));
  EXPECT_EQ(others.back().opcode, 0x8);
  EXPECT_EQ(others.back().payload.substr(2), "terminal closed");
  EXPECT_TRUE(Eventually([&] { return Parse(Get("/api/terminals"))[0].value("closed", false); }));

  r = Delete("/api/terminals/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r), (json{{"ok", true}}));
  EXPECT_EQ(Parse(Get("/api/terminals")), json::array());
  EXPECT_EQ(Delete("/api/terminals/" + id).status, 404);
}

TEST_F(TerminalsTest, ReplayIsBoundedAndEveryMessageIsWholeUtf8) {
  StartGuest();
  const std::string id = Create({{"kind", "shell"}});
  ASSERT_FALSE(id.empty());
  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, id), 101);
  std::string got;
  // About 3 MB of 100-character lines, then 900,000 bytes of multi-byte text.
  ASSERT_TRUE(ws.Send(ClientFrame(
      0x2, "for i in $(seq 30000); do printf '%099d\\n' $i; done; "
           "python3 -c \"import sys; sys.stdout.write('é中😀' * 100000)\"; echo; echo DONE-$((1+1))\r")));
  std::vector<std::string> messages;
  while (got.find("DONE-2") == std::string::npos) {
    auto f = ReadFrame(ws);
    ASSERT_TRUE(f);
    if (f->opcode != 0x2) continue;
    messages.push_back(f->payload);
    got += f->payload;
  }
  // Whether a message holds only whole, valid UTF-8 sequences.
  auto whole = [](const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  };
  for (const std::string& m : messages) {
    EXPECT_LE(m.size(), 65536u);
  }
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "é中😀";
  EXPECT_NE(got.find(text), std::string::npos);
  for (const std::string& m : messages) EXPECT_TRUE(whole(m)) << m.size();

  web::testing::RawClient late(control_.port);
  ASSERT_EQ(Open(late, id), 101);
  std::string replay;
  while (replay.find("DONE-2") == std::string::npos) {
    auto f = ReadFrame(late);
    ASSERT_TRUE(f);
    if (f->opcode != 0x2) continue;
    EXPECT_TRUE(whole(f->payload)) << f->payload.size();
    replay += f->payload;
  }
  EXPECT_LE(replay.size(), 2097152u);
  EXPECT_NE(replay.find(text), std::string::npos);
  // The replay begins at a line start: a line of the numbers, whole, with
  // the terminal's CR-LF line end.
  const size_t first_lf = replay.find('\n');
  ASSERT_NE(first_lf, std::string::npos);
  EXPECT_EQ(first_lf, 100u) << replay.substr(0, 120);
  EXPECT_EQ(replay[99], '\r') << replay.substr(0, 120);
}

TEST_F(TerminalsTest, AStalledViewerIsDroppedWhileAReadingOneGetsEverything) {
  StartGuest();
  const std::string id = Create({{"kind", "shell"}});
  ASSERT_FALSE(id.empty());
  web::testing::RawClient stalled(control_.port);
  ASSERT_EQ(Open(stalled, id), 101);
  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, id), 101);
  // 16 MiB of "x" in 64 KiB pieces, then the next prompt's marker.
  ASSERT_TRUE(ws.Send(ClientFrame(
      0x2, "for i in $(seq 256); do head -c 65536 /dev/zero | tr '\\0' x; done; echo; echo END-$((2+2))\r")));
  std::string got;
  ASSERT_TRUE(ReadUntil(ws, "END-4", got));
  EXPECT_GE(static_cast<size_t>(std::count(got.begin(), got.end(), 'x')), size_t{16} << 20);
  // The stalled viewer got less and was let go.
  std::string stalled_got;
  std::vector<Frame> stalled_others;
  ReadUntil(stalled, "END-4", stalled_got, &stalled_others);
  EXPECT_LT(static_cast<size_t>(std::count(stalled_got.begin(), stalled_got.end(), 'x')),
            size_t{16} << 20);
  EXPECT_EQ(stalled_got.find("END-4"), std::string::npos);
  if (!stalled_others.empty() && stalled_others.back().opcode == 0x8) {
    ASSERT_GE(stalled_others.back().payload.size(), 2u);
    const int code = (static_cast<uint8_t>(stalled_others.back().payload[0]) << 8) |
                     static_cast<uint8_t>(stalled_others.back().payload[1]);
    EXPECT_EQ(code, 1013);
  }
  // The terminal still answers.
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, "echo AGAIN-$((3+3))\r")));
  EXPECT_TRUE(ReadUntil(ws, "AGAIN-6", got));
}

TEST_F(TerminalsTest, ALockEndsTheStreamsAndTheTerminalGoesOn) {
  StartGuest();
  const std::string id = Create({{"kind", "shell"}});
  ASSERT_FALSE(id.empty());
  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, id), 101);
  std::string got;
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, "echo BEFORE-$((5*5))\r")));
  ASSERT_TRUE(ReadUntil(ws, "BEFORE-25", got));
  ASSERT_EQ(Post("/api/account/lock", json::object()).status, 200);
  EXPECT_FALSE(ReadUntil(ws, "never printed", got));  // the stream ended
  EXPECT_EQ(Post("/api/terminals", {{"kind", "shell"}}).status, 423);
  e2e::Reply r = Post("/api/account/unlock", {{"password", kTerminalsPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  web::testing::RawClient again(control_.port);
  ASSERT_EQ(Open(again, id), 101);
  std::string replay;
  EXPECT_TRUE(ReadUntil(again, "BEFORE-25", replay)) << replay;
}

// Claude terminals: the guest's account program is the fake one, and the
// wrapper folder holds the guest's claude shim.
class ClaudeTerminalsTest : public TerminalsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    usr_local_ = (std::filesystem::temp_directory_path() /
                  ("tolv-usr-local-" + std::to_string(::getpid())))
                     .string();
    const std::filesystem::path local = usr_local_;
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local / "libexec" / "claude-wrapper");
    std::filesystem::copy_file(TOLV_FAKE_CLAUDE_ACCOUNT, local / "libexec" / "claude-account");
    ::chmod((local / "libexec" / "claude-account").c_str(), 0755);
    {
      std::ofstream shim(local / "libexec" / "claude-wrapper" / "claude");
      shim << "#!/bin/sh\nexec /usr/local/libexec/claude-account run \"$ACCOUNT_PROFILE_ID\" \"$@\"\n";
    }
    ::chmod((local / "libexec" / "claude-wrapper" / "claude").c_str(), 0755);
    TerminalsTest::SetUp();
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    TerminalsTest::TearDown();
    std::filesystem::remove_all(usr_local_);
  }
  std::string State(const std::string& name) const {
    return home_ + "/.fake-claude-account/" + name;
  }
};

TEST_F(ClaudeTerminalsTest, ALoginTerminalBecomesAnAccountThatAClaudeTerminalRuns) {
  StartGuest();
  std::filesystem::create_directories(State(""));
  e2e::Reply r;
  {
    std::ofstream(State("next-login.json"))
        << json{{"logged_in", true}, {"email", "new@example.com"}, {"organization", "Org N"},
                {"plan", "pro"}}.dump();
  }
  r = Post("/api/terminals", {{"kind", "claude-login"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json login = Parse(r);
  const std::string draft = login["claude_account_id"];
  ASSERT_EQ(draft.size(), 24u) << r.body;
  EXPECT_EQ(login["title"], "Claude 登录");
  ASSERT_TRUE(Eventually([&] { return Parse(Get("/api/terminals"))[0].value("closed", false); }));
  const std::string calls = e2e::ReadAll(State("calls.log"));
  EXPECT_NE(calls.find("login " + draft + " LOGIN_ID=" + draft + " LOGIN_CONNECTION=" +
                       login["id"].get<std::string>()),
            std::string::npos)
      << calls;
  ASSERT_TRUE(Eventually([&] {
    return Parse(Get("/api/terminals"))[0].value("login_notice", "") ==
           "已保存 Claude 账号，可在创建实例时选择";
  })) << Get("/api/terminals").body;
  json registry = json::parse(e2e::ReadAll(Config("claude-accounts.json")), nullptr, false);
  const json* account = nullptr;
  for (const json& a : registry["accounts"])
    if (a.value("id", "") == draft) account = &a;
  ASSERT_NE(account, nullptr) << registry;
  EXPECT_EQ(account->value("enabled", true), false);

  // Once enabled, automatic selection takes it, and the guest's shim runs
  // the account program with the account's profile and identity (run
  // refuses any other identity).
  r = Post("/api/claude-accounts", {{"action", "update"}, {"id", draft}, {"enabled", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post("/api/terminals", {{"kind", "claude"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json claude = Parse(r);
  EXPECT_EQ(claude["claude_account_id"], draft);
  EXPECT_EQ(claude["title"], "Claude Code");
  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, claude["id"]), 101);
  std::string got;
  ASSERT_TRUE(ReadUntil(ws, "claude-account run " + draft, got)) << got;
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, "typed-through\r")));
  EXPECT_TRUE(ReadUntil(ws, "typed-through", got));
  const std::string after = e2e::ReadAll(State("calls.log"));
  EXPECT_NE(after.find("run " + draft + " ACCOUNT_PROFILE_ID=" + draft + " ACCOUNT_SUBJECT="),
            std::string::npos)
      << after;

  // A default-source account cannot get a login terminal.
  r = Post("/api/terminals", {{"kind", "claude-login"}, {"claude_account_id", std::string(24, 'f')}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请在普通终端管理环境的默认登录\n");
}

// Two accounts made by login terminals, then named and automatic choices
// against them while terminals are open.
class ClaudeChoiceTest : public ClaudeTerminalsTest {
 protected:
  json Registry() {
    return json::parse(e2e::ReadAll(Config("claude-accounts.json")), nullptr, false);
  }
  void WriteRegistry(const json& registry) {
    ASSERT_FALSE(platform::WritePrivateFile(Config("claude-accounts.json"), registry.dump()));
  }
  // Runs a login terminal for a new account with this e-mail and waits
  // until the registry holds it; its id.
  std::string LoginAccount(const std::string& email) {
    std::filesystem::create_directories(State(""));
    std::ofstream(State("next-login.json"))
        << json{{"logged_in", true}, {"email", email}, {"organization", "Org"}, {"plan", "pro"}}
               .dump();
    e2e::Reply r = Post("/api/terminals", {{"kind", "claude-login"}});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = Parse(r).value("claude_account_id", "");
    EXPECT_TRUE(Eventually([&] {
      for (const json& a : Registry().value("accounts", json::array()))
        if (a.value("id", "") == id && a.value("email", "") == email) return true;
      return false;
    })) << email;
    return id;
  }
  void SetStatus(const std::string& id, const std::string& status) {
    json registry = Registry();
    for (json& a : registry["accounts"])
      if (a["id"] == id) a["status"] = status;
    WriteRegistry(registry);
  }
  // Imports one node into the proxy store and binds the account to it;
  // node gets its id.
  void BindToAnImportedNode(const std::string& id, std::string& node) {
    testing::ToolResult imported = testing::RunTool(
        PROXY_STORE_PATH, {"--config", Config(""), "import", "exit", "0"}, {},
        std::string("proxies:\n  - {name: exit-1, type: trojan, server: 198.51.100.20, port: 443, "
                    "password: pw, sni: t.example}\n"));
    ASSERT_EQ(imported.code, 0) << imported.err;
    testing::ToolResult loaded =
        testing::RunTool(PROXY_STORE_PATH, {"--config", Config(""), "load"});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    node = json::parse(loaded.out)["sources"][0]["nodes"][0]["id"];
    json registry = Registry();
    for (json& a : registry["accounts"])
      if (a["id"] == id) a["proxy_node_id"] = node;
    WriteRegistry(registry);
  }
  // Creates a Claude terminal; its summary.
  json Claude(const std::string& account) {
    json body = {{"kind", "claude"}};
    if (!account.empty()) body["claude_account_id"] = account;
    e2e::Reply r = Post("/api/terminals", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
};

TEST_F(ClaudeChoiceTest, NamedAccountsAndTheBalancedChoiceSeeOpenTerminals) {
  StartGuest();
  const std::string a = LoginAccount("a@example.com");
  const std::string b = LoginAccount("b@example.com");
  ASSERT_EQ(a.size(), 24u);
  ASSERT_EQ(b.size(), 24u);
  ASSERT_NE(a, b);
  const json registry = Registry();
  ASSERT_EQ(registry["accounts"].size(), 2u) << registry;
  for (const json& acc : registry["accounts"]) {
    EXPECT_EQ(acc.value("enabled", true), false) << acc;
    EXPECT_EQ(acc.value("status", ""), "ready") << acc;
  }

  // A named account that takes no part in scheduling still starts: the
  // choice is the user's own, and the guest runs it with its identity.
  json named = Claude(a);
  EXPECT_EQ(named["claude_account_id"], a);
  {
    web::testing::RawClient ws(control_.port);
    ASSERT_EQ(Open(ws, named["id"]), 101);
    std::string got;
    EXPECT_TRUE(ReadUntil(ws, "claude-account run " + a, got)) << got;
  }
  EXPECT_EQ(Parse(Delete("/api/terminals/" + named["id"].get<std::string>())),
            json({{"ok", true}}));

  // A named account that needs a new login is refused, and no terminal is
  // added.
  SetStatus(b, "signed_out");
  e2e::Reply r = Post("/api/terminals", {{"kind", "claude"}, {"claude_account_id", b}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "所选 Claude 账号需要重新登录\n");
  EXPECT_EQ(Parse(Get("/api/terminals")).size(), 2u);  // the two login terminals
  SetStatus(b, "ready");

  // Balanced scheduling counts the open Claude terminals. With one open on
  // a and the last pick on b, the rotation alone would start at a; the
  // count sends the automatic choice to b.
  for (const std::string& id : {a, b}) {
    r = Post("/api/claude-accounts", {{"action", "update"}, {"id", id}, {"enabled", true}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json on_a = Claude(a);
  json on_b = Claude(b);
  ASSERT_EQ(on_b["claude_account_id"], b);
  EXPECT_EQ(Parse(Delete("/api/terminals/" + on_b["id"].get<std::string>())),
            json({{"ok", true}}));
  json automatic = Claude("");
  EXPECT_EQ(automatic["claude_account_id"], b);
  // With both busy once, the next automatic choice goes to a, the one
  // after the last pick.
  json next = Claude("");
  EXPECT_EQ(next["claude_account_id"], a);
  (void)on_a;
}

// An account bound to a node of the proxy store whose own network cannot
// come up (this environment has no network gate record): its terminal is
// refused with that reason, and nothing of it runs in the guest through the
// environment's own exit.
TEST_F(ClaudeChoiceTest, AnAccountWhoseNetworkCannotStartNeverRunsOnTheEnvironmentExit) {
  StartGuest();
  const std::string id = LoginAccount("node@x.io");
  SetStatus(id, "ready");
  std::string node;
  ASSERT_NO_FATAL_FAILURE(BindToAnImportedNode(id, node));

  const std::string calls_before = e2e::ReadAll(State("calls.log"));
  e2e::Reply r = Post("/api/terminals", {{"kind", "claude"}, {"claude_account_id", id}});
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.body.starts_with("网络门槛控制记录不存在")) << r.body;
  // A node the store does not hold is named as removed.
  json registry = Registry();
  for (json& a : registry["accounts"])
    if (a["id"] == id) a["proxy_node_id"] = "cccccccccccccccccccccccc";
  WriteRegistry(registry);
  r = Post("/api/terminals", {{"kind", "claude"}, {"claude_account_id", id}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "账号绑定的代理节点已移除，请重新选择\n");
  EXPECT_EQ(e2e::ReadAll(State("calls.log")), calls_before);
}

// The same account with the environment's network gate present: the gate
// refusing the node, then the link's SSH session failing in the guest.
// Each time the terminal is refused with the account network's own text,
// and the account's program never runs through the environment's exit.
TEST_F(ClaudeChoiceTest, AnAccountNetworkThatFailsShowsItsOwnReason) {
  StartGuest();
  const std::string id = LoginAccount("gate@x.io");
  SetStatus(id, "ready");
  std::string node;
  ASSERT_NO_FATAL_FAILURE(BindToAnImportedNode(id, node));
  // The guest's sudo fails the account network's setup (and only that)
  // before it changes anything, so no namespace is ever made here.
  std::filesystem::create_directories(usr_local_ + "/bin");
  {
    std::ofstream sudo(usr_local_ + "/bin/sudo");
    sudo << "#!/bin/sh\ncase \"$*\" in *account-network.lock*)\n"
            "  echo 'setup stopped by the test' >&2; exit 7;;\nesac\nexec /usr/bin/sudo \"$@\"\n";
  }
  ::chmod((usr_local_ + "/bin/sudo").c_str(), 0755);
  ASSERT_EQ(InGuest("command -v sudo").out, "/usr/local/bin/sudo\n");
  testing::FakeGate gate(InstanceDir());
  ASSERT_TRUE(gate.ok());
  const std::string calls_before = e2e::ReadAll(State("calls.log"));

  gate.Control({{"next", {{"status", 409}, {"body", R"({"error":"node not applied"})"}}}});
  e2e::Reply r = Post("/api/terminals", {{"kind", "claude"}, {"claude_account_id", id}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "账号节点尚未就绪，请更新 Tolv 环境并应用代理配置\n");
  std::vector<std::string> asked;
  for (const json& q : gate.Requests()) {
    const json command = json::parse(q.value("body", ""), nullptr, false);
    if (command.is_object() && command.value("action", "") == "account-node")
      asked.push_back(command.value("node", ""));
  }
  EXPECT_EQ(asked, std::vector<std::string>{node});

  // The session's output ends before ssh has exited, and the failed start
  // ends ssh at once: its exit code is named only when it came first.
  r = Post("/api/terminals", {{"kind", "claude"}, {"claude_account_id", id}});
  EXPECT_EQ(r.status, 409);
  const std::string generic = "账号专属网络启动失败，已阻止回落到环境出口";
  EXPECT_TRUE(r.body == generic + "\n" || r.body == generic + "（SSH 通道退出码 7）\n") << r.body;
  EXPECT_TRUE(gate.NodeRequests().empty()) << "nothing reached the node";
  // The log has the stage and the guest's own words, never the token.
  std::string failure;
  EXPECT_TRUE(Eventually([&] {
    std::istringstream events(e2e::ReadAll(Config("logs/events.jsonl")));
    for (std::string line; std::getline(events, line);)
      if (line.find("stage=handshake") != std::string::npos) failure = line;
    return !failure.empty();
  }));
  EXPECT_NE(failure.find("setup stopped by the test"), std::string::npos) << failure;
  EXPECT_NE(failure.find("\"account-network\""), std::string::npos) << failure;
  EXPECT_EQ(e2e::ReadAll(State("calls.log")), calls_before);
  for (const json& t : Parse(Get("/api/terminals")))
    EXPECT_NE(t.value("kind", ""), "claude") << t;
}

TEST_F(ClaudeChoiceTest, ADraftWithAnOpenLoginTerminalCannotBeCancelled) {
  StartGuest();
  // A draft account: in the registry without an e-mail.
  const std::string draft = "0123456789abcdef01234567";
  json registry = Registry();
  if (!registry.is_object()) registry = json::object();
  registry["accounts"].push_back(
      {{"number", 1}, {"id", draft}, {"name", ""}, {"label", ""}, {"source", "managed"},
       {"enabled", false}, {"status", ""}});
  registry["last_number"] = 1;
  WriteRegistry(registry);
  // Its login waits, so the terminal stays open.
  std::filesystem::create_directories(State(""));
  std::ofstream(State("script.json")) << json{{"login", {{"delay", 60}, {"stdout", ""}}}}.dump();

  e2e::Reply r = Post("/api/terminals", {{"kind", "claude-login"}, {"claude_account_id", draft}});
  ASSERT_EQ(r.status, 200) << r.body;
  json login = Parse(r);
  EXPECT_EQ(login["claude_account_id"], draft);
  ASSERT_TRUE(Eventually([&] {
    return e2e::ReadAll(State("calls.log")).find("login " + draft) != std::string::npos;
  }));
  r = Post("/api/claude-accounts", {{"action", "cancel"}, {"id", draft}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先结束该账号的登录或工作终端，再撤销添加\n");
  bool kept = false;
  const json after = Registry();
  for (const json& a : after["accounts"]) kept = kept || a.value("id", "") == draft;
  EXPECT_TRUE(kept);

  // Once the login terminal is gone, the cancel no longer meets it.
  EXPECT_EQ(Parse(Delete("/api/terminals/" + login["id"].get<std::string>())),
            json({{"ok", true}}));
  r = Post("/api/claude-accounts", {{"action", "cancel"}, {"id", draft}});
  EXPECT_NE(r.body, "请先结束该账号的登录或工作终端，再撤销添加\n");
}

// A login terminal's sign-in link, read from what the login printed in the
// guest; a shell has none.
TEST_F(ClaudeTerminalsTest, ALoginTerminalAnswersTheSignInLinkItPrinted) {
  StartGuest();
  std::filesystem::create_directories(State(""));
  const std::string link = "https://claude.ai/oauth/authorize?code=true&state=fake-1";
  std::ofstream(State("script.json"))
      << json{{"login", {{"stdout", "\x1b[2mOpen " + link + " to sign in\x1b[0m\r\n"}, {"hold", 60}}}}
             .dump();
  e2e::Reply r = Post("/api/terminals", {{"kind", "claude-login"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r)["id"];
  json answer;
  ASSERT_TRUE(Eventually([&] {
    answer = Parse(Post("/api/terminals/" + id + "/login-link", json::object()));
    return answer.is_object() && answer.contains("url");
  })) << answer.dump();
  EXPECT_EQ(answer["url"], link);
  // This harness's guest has no browser controller: the link is answered,
  // with why it did not open.
  EXPECT_EQ(answer["opened"], false);
  EXPECT_FALSE(answer.value("error", "").empty()) << answer.dump();

  r = Post("/api/terminals", {{"kind", "shell"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post("/api/terminals/" + Parse(r)["id"].get<std::string>() + "/login-link", json::object());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "只有登录终端有登录链接\n");
  r = Post("/api/terminals/" + std::string(32, 'a') + "/login-link", json::object());
  EXPECT_EQ(r.status, 404);
}

TEST_F(TerminalsTest, StopClosesEveryTerminalBeforeTheGuestGoes) {
  StartGuest();
  const std::string a = Create({{"kind", "shell"}});
  const std::string b = Create({});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  web::testing::RawClient ws(control_.port);
  ASSERT_EQ(Open(ws, a), 101);
  ASSERT_EQ(Post("/api/stop", json::object()).status, 200);
  std::string got;
  std::vector<Frame> others;
  ReadUntil(ws, "never printed", got, &others);
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others.back().opcode, 0x8);
  EXPECT_TRUE(Eventually([&] {
    json list = Parse(Get("/api/terminals"));
    if (!list.is_array() || list.size() != 2) return false;
    for (const json& t : list)
      if (!t.value("closed", false)) return false;
    return true;
  }));
  EXPECT_TRUE(Eventually([&] {
    json s = Parse(Get("/api/status"));
    return s.is_object() && !s.value("ready", true) && !s["job"].value("running", true);
  }));
  const std::string config = InstanceDir() + "/ssh.config";
  h_.Stop();
  EXPECT_TRUE(ProcessesNaming(config).empty());
}

}  // namespace
}  // namespace tolv
