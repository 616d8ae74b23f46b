// The reverse plugin bridge's remote end through the real service in full
// mode, with raw sockets as the client: who may upgrade, the exact 101
// answer, frames sent behind the request in the same write, the answers to
// registrations, the host-tools view, one connection replacing another,
// and, with host tools running for the stand-in guest, the tools offered
// on the guest's endpoint beside the built-in ones.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/web/test_client.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using nlohmann::json;

using web::testing::RawClient;

// The next line of a raw connection without its line feed ("" when none came).
std::string Line(RawClient& c) {
  auto l = c.ReadUntil("\n");
  return l ? l->substr(0, l->size() - 1) : std::string();
}

// Whether the service ends the stream with nothing more sent, well within
// the client's read time-out (which would also look like an end).
bool EndsSoon(RawClient& c) {
  const auto start = std::chrono::steady_clock::now();
  return c.AtEOF() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20);
}

constexpr char kUpgradeReply[] =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tolv-plugin-bridge-v1\r\n\r\n";

json Register(const json& plugins) {
  json f = {{"type", "register"}};
  if (!plugins.empty()) f["plugins"] = plugins;
  return f;
}

json Tool(const std::string& name) { return {{"name", name}, {"inputSchema", {{"type", "object"}}}}; }

class ClientBridgeE2ETest : public e2e::FullModeTest {
 protected:
  ClientBridgeE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  std::string RemoteDesktop() {
    return cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
           "-remote-desktop=" + crypto::RemoteDesktopProof(h_.control().token);
  }
  std::string Head(const std::string& cookie, const std::string& connection, const std::string& upgrade) {
    std::string host = h_.control().origin;
    if (size_t at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
    std::string req = "POST /api/host-tools/client-bridge HTTP/1.1\r\nHost: " + host +
                      "\r\nOrigin: " + h_.control().origin + "\r\nCookie: " + cookie + "\r\nContent-Length: 0\r\n";
    if (!connection.empty()) req += "Connection: " + connection + "\r\n";
    if (!upgrade.empty()) req += "Upgrade: " + upgrade + "\r\n";
    return req + "\r\n";
  }
  // A connection upgraded with the frames written behind the request in
  // the same write; the 101 answer is checked byte for byte.
  std::unique_ptr<RawClient> Upgrade(const std::vector<json>& frames) {
    auto c = std::make_unique<RawClient>(h_.control().port);
    EXPECT_TRUE(c->connected());
    std::string bytes = Head(RemoteDesktop(), "keep-alive, Upgrade", "TOLV-Plugin-Bridge-V1");
    for (const json& f : frames) bytes += f.dump() + "\n";
    EXPECT_TRUE(c->Send(bytes));
    EXPECT_EQ(c->ReadUntil("\r\n\r\n").value_or("no answer"), kUpgradeReply);
    return c;
  }
  // The status line and body of an answer that is not an upgrade.
  std::string Refused(const std::string& cookie, const std::string& connection, const std::string& upgrade) {
    RawClient c(h_.control().port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(Head(cookie, connection, upgrade)));
    auto head = c.ReadHead();
    if (!head) return "no answer";
    auto body = c.ReadExactly(std::stoul(head->header.Get("Content-Length").empty() ? "0" : head->header.Get("Content-Length")));
    return std::to_string(head->status) + " " + body.value_or("");
  }
  json ClientBridgeView() {
    e2e::Reply r = Get("/api/host-tools");
    EXPECT_EQ(r.status, 200) << r.body;
    json v = Parse(r);
    return v.contains("client_bridge") ? v["client_bridge"] : json::array();
  }
  // The same as written, keys in the order of the reply.
  std::string ClientBridgeText() {
    e2e::Reply r = Get("/api/host-tools");
    EXPECT_EQ(r.status, 200) << r.body;
    nlohmann::ordered_json v = nlohmann::ordered_json::parse(r.body, nullptr, false);
    return v.is_object() && v.contains("client_bridge") ? v["client_bridge"].dump() : "[]";
  }
};

TEST_F(ClientBridgeE2ETest, UpgradeRegistrationsAndOneConnectionAtATime) {
  ASSERT_NO_FATAL_FAILURE(PrepareHarness());
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"plugins", "real"}, {"host_tools", "real"}}));
  ASSERT_NO_FATAL_FAILURE(Serve());

  EXPECT_EQ(Refused(cookie_, "Upgrade", "tolv-plugin-bridge-v1"),
            "403 需要远程桌面客户端身份\n");
  EXPECT_EQ(Refused(RemoteDesktop(), "", ""), "426 需要升级到反向插件通道\n");
  EXPECT_EQ(Refused(RemoteDesktop(), "keep-alive", "tolv-plugin-bridge-v1"),
            "426 需要升级到反向插件通道\n");

  // A registration in the same write as the request.
  auto first = Upgrade({Register({{{"name", "snap"}, {"display_name", "Snap"}, {"tools", {Tool("echo")}}}})});
  EXPECT_EQ(Line(*first), R"({"type":"registered","accepted":[{"name":"echo"}]})");
  EXPECT_EQ(ClientBridgeView(), json::parse(R"([{"name":"snap","display_name":"Snap","tools":[{"name":"echo"}]}])"));

  // Each plugin's record in its own order: name, display_name, tools (name,
  // description), skipped.
  json described = Tool("echo");
  described["description"] = "Repeats.";
  ASSERT_TRUE(first->Send(Register({{{"name", "snap"}, {"display_name", "Snap"}, {"tools", {described, Tool("echo")}}}}).dump() +
                          "\n"));
  EXPECT_EQ(Line(*first), R"({"type":"registered","accepted":[{"name":"echo","description":"Repeats."}],)"
                          R"("skipped":[{"name":"echo","reason":"duplicate proxied tool name"}]})");
  EXPECT_EQ(ClientBridgeText(), R"([{"name":"snap","display_name":"Snap","tools":[{"name":"echo","description":"Repeats."}],)"
                                R"("skipped":[{"name":"echo","reason":"duplicate proxied tool name"}]}])");

  // Frames the remote end does not take from a client change nothing; an
  // empty registration is answered by the type alone.
  ASSERT_TRUE(first->Send(R"({"type":"pong"})" "\n" R"({"type":"call","id":"x"})" "\n" R"({"type":"what"})" "\n" +
                           Register(json::array()).dump() + "\n"));
  EXPECT_EQ(Line(*first), R"({"type":"registered"})");
  EXPECT_EQ(ClientBridgeView(), json::parse(R"([])"));

  json many = json::array();
  for (int i = 0; i < 257; i++) many.push_back(Tool("t" + std::to_string(i)));
  ASSERT_TRUE(first->Send(Register({{{"name", "many"}, {"tools", many}}}).dump() + "\n"));
  EXPECT_EQ(Line(*first),
            R"x({"type":"registered","skipped":[{"name":"*","reason":"too many proxied tools (257 \u003e 256)"}]})x");

  // A second connection replaces the first: the first's stream ends, and
  // the view shows the second's tools also after the first has gone.
  ASSERT_TRUE(first->Send(Register({{{"name", "snap"}, {"tools", {Tool("echo")}}}}).dump() + "\n"));
  EXPECT_EQ(Line(*first), R"({"type":"registered","accepted":[{"name":"echo"}]})");
  auto second = Upgrade({Register({{{"name", "cam"}, {"tools", {Tool("shoot")}}}})});
  EXPECT_EQ(Line(*second), R"({"type":"registered","accepted":[{"name":"shoot"}]})");
  EXPECT_TRUE(EndsSoon(*first));
  first.reset();
  EXPECT_EQ(ClientBridgeView(), json::parse(R"([{"name":"cam","tools":[{"name":"shoot"}]}])"));

  // A line that is not JSON ends the connection, and the view empties.
  ASSERT_TRUE(second->Send("not json\n"));
  EXPECT_TRUE(EndsSoon(*second));
  EXPECT_TRUE(Eventually([&] { return ClientBridgeView().empty(); }));
}

// An MCP request from inside the guest to its 127.0.0.1:18962.
const char kGuestProbe[] = R"(import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", 18962, timeout=90)
c.request("POST", "/", sys.argv[2], {"Content-Type": "application/json",
          "Accept": "application/json, text/event-stream", "Authorization": "Bearer " + sys.argv[1]})
r = c.getresponse()
print(r.read().decode())
)";

TEST_F(ClientBridgeE2ETest, OfferedBesideTheBuiltInToolsWhileHostToolsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  ASSERT_NO_FATAL_FAILURE(PrepareHarness());
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"host_tools", "real"}}));
  ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"host_tools", true}}));
  ASSERT_NO_FATAL_FAILURE(Serve());

  // Registered before host tools run: nothing is taken yet.
  const json plugins = {{{"name", "snap"}, {"tools", {Tool("echo"), Tool("run_command")}}}};
  auto c = Upgrade({Register(plugins)});
  EXPECT_EQ(Line(*c), R"({"type":"registered","accepted":[{"name":"echo"},{"name":"run_command"}]})");

  ASSERT_NO_FATAL_FAILURE(StartGuest());
  auto token = [&] {
    std::ifstream in(Config("host-tools.token"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(Eventually([&] { return token().size() == 65; }));
  const std::string bearer = token().substr(0, 64);

  // The new endpoint offers the registered tools at once; run_command stays
  // the built-in one.
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto guest_tools = [&] {
    e2e::GuestOutcome o = InGuest("cat >/tmp/probe.py && python3 /tmp/probe.py '" + bearer + "' '" + list + "'",
                                  std::string(kGuestProbe));
    return o.out;
  };
  ASSERT_TRUE(Eventually([&] { return guest_tools().find("\"echo\"") != std::string::npos; })) << guest_tools();

  // Registered again while host tools run: the endpoint's own name is taken.
  ASSERT_TRUE(c->Send(Register(plugins).dump() + "\n"));
  EXPECT_EQ(Line(*c), R"({"type":"registered","accepted":[{"name":"echo"}],)"
                       R"("skipped":[{"name":"run_command","reason":"name already taken by remote plugin"}]})");

  // A call from the guest's agent reaches the client and its result goes back.
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  std::string answer;
  std::thread agent([&] {
    answer = InGuest("cat >/tmp/call.py && python3 /tmp/call.py '" + bearer + "' '" + call + "'", std::string(kGuestProbe)).out;
  });
  json frame = json::parse(Line(*c), nullptr, false);
  EXPECT_EQ(frame.value("type", ""), "call");
  EXPECT_EQ(frame.value("tool", ""), "echo");
  EXPECT_EQ(frame["arguments"], json::parse(R"({"text":"hi"})"));
  ASSERT_TRUE(c->Send(json({{"type", "result"}, {"id", frame.value("id", "")},
                             {"result", {{"content", {{{"type", "text"}, {"text", "from the client"}}}}}}})
                           .dump() +
                       "\n"));
  agent.join();
  EXPECT_NE(answer.find("from the client"), std::string::npos) << answer;
  ASSERT_NO_FATAL_FAILURE(StopGuest());
}

}  // namespace
}  // namespace tolv
