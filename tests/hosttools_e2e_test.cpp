// The host tools of a full-mode service with host mode on, end to end: the
// harness runs the service's own host-tools instance, whose forward carries
// the endpoint into the stand-in guest, where the configuration program
// writes the guest user's Claude Code profile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/view_proof.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/host_tools_probe.h"
#include "tests/fixtures/market_source.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using nlohmann::json;

class HostToolsE2ETest : public e2e::FullModeTest {
 protected:
  HostToolsE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    WriteConfig("harness.json", {{"host_tools", "real"}});
  }

  std::string Token() {
    std::ifstream in(Config("host-tools.token"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The probe in the guest: status line, then the body.
  std::pair<int, std::string> Probe(const std::string& token, const json& message) {
    e2e::GuestOutcome o = InGuest("cat >/tmp/probe.py && python3 /tmp/probe.py '" + token + "' '" +
                                      message.dump() + "'",
                                  std::string(testing::kHostToolsProbe));
    if (o.code != 0) return {0, o.err};
    size_t nl = o.out.find('\n');
    return {std::atoi(o.out.substr(0, nl).c_str()), o.out.substr(nl + 1)};
  }

  // The service's event log, for failure messages.
  std::string Logs() {
    std::string out;
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(Config("logs"), ec)) {
      std::ifstream in(f.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // The trusted local window's cookie.
  std::string Trusted() {
    return cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
           "-desktop=" + crypto::TrustedViewProof(h_.control().token);
  }

  // Listens to the trusted window's approval stream and gives the data of
  // the first question (empty when none came within the limit).
  std::string FirstQuestion(int fd, std::chrono::seconds limit, std::string& got) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      size_t at = got.find("event: request\ndata: ");
      if (at != std::string::npos) {
        size_t end = got.find("\n\n", at);
        if (end != std::string::npos) return got.substr(at + 21, end - at - 21);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return "";
  }

  int OpenApprovalStream() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(h_.control().port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    std::string host = h_.control().origin;
    if (size_t at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
    const std::string req = "GET /api/host-tools/approvals/events HTTP/1.1\r\nHost: " + host +
                            "\r\nOrigin: " + h_.control().origin +
                            "\r\nCookie: " + Trusted() + "\r\nAccept: text/event-stream\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The trusted window allows the asked question once.
  std::optional<e2e::Reply> AllowOnce(const json& asked) {
    e2e::Request answer;
    answer.method = "POST";
    answer.target = "/api/host-tools/approvals/" + asked.value("id", std::string("none"));
    answer.headers = {{"Origin", h_.control().origin}, {"Cookie", Trusted()}, {"Content-Type", "application/json"}};
    answer.body = R"({"scope":"once"})";
    return h_.Send(answer);
  }

  std::string Listeners() { return InGuest("ss -Hltn 'sport = :18962'").out; }

  // This service's forwards only: other tests beside it forward the same
  // guest port from services of their own.
  std::vector<int> Forwards() {
    std::vector<int> own;
    const std::vector<int> mine = ProcessesNaming(Config("state/vuvu"));
    for (int pid : ProcessesNaming("127.0.0.1:18962:127.0.0.1:")) {
      if (std::find(mine.begin(), mine.end(), pid) != mine.end()) own.push_back(pid);
    }
    return own;
  }
};

TEST_F(HostToolsE2ETest, TheForwardCarriesTheEndpointIntoTheGuest) {
  WriteConfig("workbench.json", {{"host_tools", true}});
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());

  // The token file: 64 lower-case hex digits and a line feed, 0600.
  ASSERT_TRUE(Eventually([&] { return Token().size() == 65; })) << Token();
  const std::string file = Token();
  const std::string token = file.substr(0, 64);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(Config("host-tools.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The guest user's profile has the server, 0600, two-space indented.
  const json entry = {{"type", "http"},
                      {"url", "http://127.0.0.1:18962/"},
                      {"headers", {{"Authorization", "Bearer " + token}}}};
  ASSERT_TRUE(Eventually([&] {
    json profile = json::parse(InGuest("cat ~/.claude.json").out, nullptr, false);
    return profile.is_object() && profile["mcpServers"]["computer"] == entry;
  })) << InGuest("cat ~/.claude.json").out << Logs();
  EXPECT_EQ(InGuest("stat -c %a ~/.claude.json").out, "600\n");
  EXPECT_NE(InGuest("cat ~/.claude.json").out.find("\n  \"mcpServers\": {\n    \"computer\": {"),
            std::string::npos);
  EXPECT_NE(InGuest("cat ~/.claude/settings.json").out.find("mcp__terminal__run_in_terminal"), std::string::npos);

  // The guest's 127.0.0.1:18962 is the endpoint: it answers with the token
  // and refuses without it.
  const json init = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params", {{"protocolVersion", "2025-06-18"}}}};
  auto [status, body] = Probe(token, init);
  ASSERT_EQ(status, 200) << body;
  json reply = json::parse(body, nullptr, false);
  EXPECT_EQ(reply["result"]["serverInfo"], (json{{"name", "computer"}, {"version", "1"}})) << body;
  auto [refused, text] = Probe("", init);
  EXPECT_EQ(refused, 401);
  EXPECT_EQ(text, "unauthorized\n");
  auto [listed, tools] = Probe(token, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  ASSERT_EQ(listed, 200) << tools;
  json list = json::parse(tools, nullptr, false);
  ASSERT_TRUE(list["result"]["tools"].is_array()) << tools;
  EXPECT_EQ(list["result"]["tools"].size(), 7u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "run_command");

  // A command asked from the guest runs once the trusted window allows it,
  // without the service's own variables.
  ASSERT_TRUE(std::filesystem::create_directories(h_.root() + "/work"));
  const int stream = OpenApprovalStream();
  ASSERT_GE(stream, 0);
  std::pair<int, std::string> ran;
  std::jthread agent([&] {
    ran = Probe(token, {{"jsonrpc", "2.0"},
                        {"id", 3},
                        {"method", "tools/call"},
                        {"params",
                         {{"name", "run_command"},
                          {"arguments", {{"command", "echo \"[$TOLV_CONFIG]\""}, {"dir", h_.root() + "/work"}}}}}});
  });
  std::string streamed;
  const std::string question = FirstQuestion(stream, std::chrono::seconds(60), streamed);
  json asked = json::parse(question, nullptr, false);
  if (!asked.is_object()) asked = json::object();
  EXPECT_EQ(asked.value("kind", ""), "command") << streamed;
  EXPECT_EQ(asked.value("target", ""), "local") << question;
  std::optional<e2e::Reply> answered = AllowOnce(asked);
  agent.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
  ::close(stream);
  ASSERT_EQ(ran.first, 200) << ran.second;
  json call = json::parse(ran.second, nullptr, false);
  EXPECT_EQ(call["result"]["structuredContent"]["output"], "[]\n") << ran.second;
  EXPECT_EQ(call["result"]["structuredContent"]["exit_code"], 0) << ran.second;

  // One forward, one listener.
  std::vector<int> forwards = Forwards();
  ASSERT_EQ(forwards.size(), 1u);
  const std::string first_listeners = Listeners();
  EXPECT_EQ(std::count(first_listeners.begin(), first_listeners.end(), '\n'), 1) << first_listeners;

  // The forward ends: the monitor builds a new instance with a new one, and
  // still one listener answers in the guest.
  ASSERT_EQ(::kill(forwards[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    std::vector<int> now = Forwards();
    return now.size() == 1 && now[0] != forwards[0] && Probe(token, init).first == 200;
  })) << Listeners();
  const std::string listeners = Listeners();
  EXPECT_EQ(std::count(listeners.begin(), listeners.end(), '\n'), 1) << listeners;

  // Stopping the environment closes the instance and its forward.
  ASSERT_NO_FATAL_FAILURE(StopGuest());
  EXPECT_TRUE(Eventually([&] { return Forwards().empty(); }));
}

// A plugin of the configuration folder's plugins folder: its server starts
// with the host tools, its model-visible tools join the endpoint after the
// built-in ones (its page tool does not), and a call from the guest runs
// once the trusted window allows it.
TEST_F(HostToolsE2ETest, PluginToolsReachTheGuestAfterTheBuiltInOnes) {
  WriteConfig("workbench.json", {{"host_tools", true}});
  const std::string dir = Config("plugins/notes");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TOLV_MCP_PLUGIN_SERVER, dir + "/server.py");
  std::ofstream(dir + "/plugin.json")
      << R"({"name":"notes","version":"1.0.0","description":"Keeps notes.","permissions":[],"kind":"host",)"
         R"("engines":{"tolv":">=0.1.0"},"contributes":{"mcpServers":[{"id":"main","command":["python3","server.py"]}]}})";
  std::ofstream(dir + "/fixture.json")
      << R"({"tools":[{"name":"echo","description":"Repeats a text.","inputSchema":{"type":"object"}},)"
         R"({"name":"page_view","description":"Shows a page.","inputSchema":{"type":"object"},)"
         R"("_meta":{"ui":{"visibility":["app"]}}}]})";
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_TRUE(Eventually([&] { return Token().size() == 65; })) << Logs();
  const std::string token = Token().substr(0, 64);
  const json list_request = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  std::pair<int, std::string> listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Probe(token, list_request);
    return listed.first == 200;
  })) << listed.second << Logs();
  json list = json::parse(listed.second, nullptr, false);
  ASSERT_TRUE(list["result"]["tools"].is_array()) << listed.second;
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "run_command");
  EXPECT_EQ(names.back(), "echo");
  EXPECT_EQ(std::count(names.begin(), names.end(), "page_view"), 0);

  const int stream = OpenApprovalStream();
  ASSERT_GE(stream, 0);
  std::pair<int, std::string> ran;
  std::jthread agent([&] {
    ran = Probe(token, {{"jsonrpc", "2.0"},
                        {"id", 3},
                        {"method", "tools/call"},
                        {"params", {{"name", "echo"}, {"arguments", {{"text", "from the agent"}}}}}});
  });
  std::string streamed;
  json asked = json::parse(FirstQuestion(stream, std::chrono::seconds(60), streamed), nullptr, false);
  if (!asked.is_object()) asked = json::object();
  EXPECT_EQ(asked.value("kind", ""), "tool") << streamed;
  EXPECT_EQ(asked.value("plugin", ""), "notes") << streamed;
  EXPECT_EQ(asked.value("tool", ""), "echo") << streamed;
  std::optional<e2e::Reply> answered = AllowOnce(asked);
  agent.join();
  ::close(stream);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
  ASSERT_EQ(ran.first, 200) << ran.second;
  json call = json::parse(ran.second, nullptr, false);
  EXPECT_EQ(call["result"]["content"][0]["text"], "from the agent") << ran.second;
  ASSERT_NO_FATAL_FAILURE(StopGuest());
}

// A guest plugin: its files are copied into the guest user's home, its
// server runs there as that user with only the base variables and its
// settings (a value with quotes arriving as it was saved), and its tool is
// called from the guest through the endpoint. The default studio, a guest
// plugin too, gets the market catalogue beside its files, again once the
// market was read.
TEST_F(HostToolsE2ETest, AGuestPluginRunsInTheGuestWithItsSettings) {
  WriteConfig("harness.json", {{"host_tools", "real"}, {"plugins", "real"}});
  // A market that lists nothing until the studio has started.
  testing::MarketSource market;
  ASSERT_EQ(market.Start(), "");
  market.SetIndex(tolv::json::Value::array());
  h_.SetEnv("SSL_CERT_FILE", market.ca_path());
  h_.SetEnv("TOLV_PLUGIN_MARKET_URL", market.base());
  WriteConfig("workbench.json", {{"host_tools", true}});
  const std::string dir = Config("plugins/echo-kit");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TOLV_MCP_PLUGIN_SERVER, dir + "/server.py");
  std::ofstream(dir + "/plugin.json")
      << R"({"name":"echo-kit","version":"1.0.0","description":"Shows its variables.","permissions":[],)"
         R"("kind":"guest","engines":{"tolv":">=0.2.0"},"contributes":{"settings":[)"
         R"({"id":"label","title":"Label","type":"string","env":"ECHO_LABEL","required":true}],)"
         R"("mcpServers":[{"id":"main","command":["python3","server.py"]}]}})";
  std::ofstream(dir + "/fixture.json")
      << R"({"tools":[{"name":"environ","description":"Shows its variables.","inputSchema":{"type":"object"}}]})";
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string label = "it's \"quoted\" $HOME";
  e2e::Request save;
  save.method = "POST";
  save.target = "/api/host-tools";
  save.headers = {{"Origin", h_.control().origin}, {"Cookie", Trusted()}, {"Content-Type", "application/json"}};
  save.body = json{{"plugin", "echo-kit"}, {"settings", {{"label", label}}}}.dump();
  std::optional<e2e::Reply> saved = h_.Send(save);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;

  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_TRUE(Eventually([&] { return Token().size() == 65; })) << Logs();
  const std::string token = Token().substr(0, 64);
  std::pair<int, std::string> listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Probe(token, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    return listed.first == 200 && listed.second.find("\"environ\"") != std::string::npos;
  })) << listed.second << Logs();

  auto [status, body] = Probe(token, {{"jsonrpc", "2.0"},
                                      {"id", 3},
                                      {"method", "tools/call"},
                                      {"params", {{"name", "environ"}, {"arguments", json::object()}}}});
  ASSERT_EQ(status, 200) << body;
  json call = json::parse(body, nullptr, false);
  ASSERT_TRUE(call["result"]["content"][0]["text"].is_string()) << body;
  json shown = json::parse(call["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  const std::string home = std::string(base::TrimSpace(InGuest("printf %s \"$HOME\"").out));
  EXPECT_EQ(shown["cwd"], home + "/.local/share/plugins/echo-kit") << body;
  const json& env = shown["env"];
  EXPECT_EQ(env.value("ECHO_LABEL", ""), label) << body;
  EXPECT_EQ(env.value("HOME", ""), home);
  const std::set<std::string> allowed = {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "TZ", "ECHO_LABEL"};
  for (const auto& [name, value] : env.items()) EXPECT_TRUE(allowed.contains(name)) << name;

  // The copy carries its digest; the settings file is gone; the note names
  // the running server.
  EXPECT_EQ(InGuest("wc -c < ~/.local/share/plugins/echo-kit/.digest").out, "64\n");
  EXPECT_NE(InGuest("test -e ~/.local/share/plugins/echo-kit.env; echo $?").out, "0\n");
  EXPECT_EQ(InGuest("test -e ~/.local/share/plugins/echo-kit/plugin.json; echo $?").out, "1\n");
  const std::string pid = std::string(base::TrimSpace(InGuest("cat ~/.local/share/plugins/echo-kit.pid").out));
  EXPECT_EQ(InGuest("readlink /proc/" + pid + "/cwd").out, home + "/.local/share/plugins/echo-kit\n");

  // The studio's catalogue: the installed plugins without the defaults
  // (the market is out of reach here).
  json catalog;
  ASSERT_TRUE(Eventually([&] {
    catalog = json::parse(InGuest("cat ~/.local/share/plugins/plugin-studio/market-catalog.json").out, nullptr, false);
    return catalog.is_object();
  })) << Logs();
  std::vector<std::string> listed_names;
  for (const auto& p : catalog["plugins"]) listed_names.push_back(p.value("name", ""));
  EXPECT_EQ(listed_names, std::vector<std::string>{"echo-kit"}) << catalog.dump();
  EXPECT_EQ(catalog["plugins"][0]["installed"], true);
  EXPECT_EQ(catalog["plugins"][0]["target"], "workspace");
  EXPECT_EQ(catalog["updated_at"], "");

  // The market read with an entry refreshes it: the entry's description
  // names the guest, so it is left out.
  const std::string src = h_.root() + "/market-src/disk-clean";
  std::filesystem::create_directories(src);
  std::ofstream(src + "/plugin.json")
      << R"({"name":"disk-clean","version":"2.0.0","description":"Cleans the guest disk.","permissions":[],)"
         R"("kind":"host","engines":{"tolv":">=0.1.0"},"contributes":{"mcpServers":[{"id":"main","command":["python3","s.py"]}]}})";
  tolv::json::Value entry = market.Publish(src);
  ASSERT_TRUE(entry.is_object());
  market.SetIndex(tolv::json::Value::array({entry}));
  e2e::Reply read = Get("/api/host-tools/market?refresh=1");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_TRUE(Eventually([&] {
    catalog = json::parse(InGuest("cat ~/.local/share/plugins/plugin-studio/market-catalog.json").out, nullptr, false);
    return catalog.is_object() && catalog["plugins"].size() == 2;
  })) << catalog.dump() << Logs();
  EXPECT_EQ(catalog["plugins"][0]["name"], "disk-clean");
  EXPECT_FALSE(catalog["plugins"][0].contains("description")) << catalog.dump();
  EXPECT_EQ(catalog["plugins"][0]["installed"], false);
  EXPECT_EQ(catalog["updated_at"].get<std::string>().size(), 20u) << catalog.dump();
  ASSERT_NO_FATAL_FAILURE(StopGuest());
}

// A listener left on the guest port: one whose command name begins with
// "sshd" is killed before the next forward starts; another program's is
// kept, and the forward fails until it goes.
TEST_F(HostToolsE2ETest, StaleListenersOnTheGuestPort) {
  WriteConfig("workbench.json", {{"host_tools", true}});
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_TRUE(Eventually([&] { return Forwards().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Token().size() == 65; }));
  const std::string token = Token().substr(0, 64);
  const json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  ASSERT_TRUE(Eventually([&] { return Probe(token, ping).first == 200; }));

  // A listener on the port, started in the guest under a program name, as
  // soon as the forward has let the port go; its pid.
  auto listen_as = [&](const std::string& name) {
    const std::string script =
        "cp \"$(command -v python3)\" /tmp/" + name + " && "
        "for i in $(seq 100); do ss -Hltn 'sport = :18962' | grep -q . || break; sleep 0.05; done; "
        "setsid /tmp/" + name +
        " -c 'import socket,time; s=socket.socket(); "
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", 18962)); "
        "s.listen(); time.sleep(600)' </dev/null >/dev/null 2>&1 & echo $!";
    std::vector<int> before = Forwards();
    for (int pid : before) ::kill(pid, SIGKILL);
    std::string pid = InGuest(script).out;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  };

  // Another program's listener stays; no forward can take the port.
  const std::string other = listen_as("keeper");
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(Eventually([&] { return InGuest("ss -Hltnp 'sport = :18962'").out.find("keeper") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::seconds(12));  // two monitor ticks
  EXPECT_EQ(InGuest("kill -0 " + other + " && echo alive").out, "alive\n");
  InGuest("kill " + other);

  // With it gone the forward comes back; a stale sshd listener is killed.
  ASSERT_TRUE(Eventually([&] { return Probe(token, ping).first == 200; }));
  const std::string stale = listen_as("sshd-stale");
  ASSERT_FALSE(stale.empty());
  ASSERT_TRUE(Eventually([&] { return Probe(token, ping).first == 200; }));
  EXPECT_EQ(InGuest("kill -0 " + stale + " 2>/dev/null || echo gone").out, "gone\n");
  const std::string listeners = Listeners();
  EXPECT_EQ(std::count(listeners.begin(), listeners.end(), '\n'), 1) << listeners;
}

}  // namespace
}  // namespace tolv
