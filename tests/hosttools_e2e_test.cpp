// The host tools of a full-mode service with host mode on, end to end: the
// harness runs the service's own host-tools instance, whose forward carries
// the endpoint into the stand-in guest, where the configuration program
// writes the guest user's Claude Code profile.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/fullmode_test.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using nlohmann::json;

// An MCP request from inside the guest to its 127.0.0.1:18962, with the
// bearer token when one is given: the status and the body.
const char kProbe[] = R"(import http.client, json, sys
token = sys.argv[1]
c = http.client.HTTPConnection("127.0.0.1", 18962, timeout=20)
headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
if token:
    headers["Authorization"] = "Bearer " + token
c.request("POST", "/", sys.argv[2], headers)
r = c.getresponse()
print(r.status)
print(r.read().decode())
)";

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
                                  std::string(kProbe));
    if (o.code != 0) return {0, o.err};
    size_t nl = o.out.find('\n');
    return {std::atoi(o.out.substr(0, nl).c_str()), o.out.substr(nl + 1)};
  }

  std::string Listeners() { return InGuest("ss -Hltn 'sport = :18962'").out; }

  std::vector<int> Forwards() { return ProcessesNaming("127.0.0.1:18962:127.0.0.1:"); }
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
  })) << InGuest("cat ~/.claude.json").out;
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

  // Host mode off (the service restarted with it off while the guest runs):
  // once the environment is ready again the entry is removed, and nothing
  // answers on the guest port.
  h_.Stop();
  ASSERT_TRUE(Eventually([&] { return Forwards().empty(); }));
  WriteConfig("workbench.json", json::object());
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_TRUE(Eventually([&] {
    json profile = json::parse(InGuest("cat ~/.claude.json").out, nullptr, false);
    return profile.is_object() && !profile.contains("mcpServers");
  })) << InGuest("cat ~/.claude.json").out;
  EXPECT_EQ(InGuest("test -e ~/.claude/settings.json && cat ~/.claude/settings.json").out.find("mcp__terminal"),
            std::string::npos);
  EXPECT_TRUE(Forwards().empty());
  EXPECT_EQ(Listeners(), "");
}

}  // namespace
}  // namespace tolv
