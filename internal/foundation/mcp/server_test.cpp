/*
 * Tests the MCP server two ways: over HTTP, where the Endpoint fixture starts a web server on a
 * free port and RunClient sends it a list of steps, and directly, where Server objects get
 * registrations and messages without a transport. EchoServer supplies the tool and prompt used by
 * both. Results of a run are read by position, so r[i] belongs to step i and inserting a step
 * shifts the later checks.
 */
#include "internal/foundation/mcp/server.h"

#include <gtest/gtest.h>

#include "internal/foundation/mcp/http_transport.h"
#include "internal/foundation/mcp/test_client.h"
#include "internal/foundation/web/server.h"

namespace tolv::mcp {
namespace {

using testing::Call;
using testing::CallTool;
using testing::RunClient;

// The Add calls return an error value that is true on refusal, hence EXPECT_FALSE for success;
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<Server> EchoServer() {
  auto s = std::make_unique<Server>(Implementation{"echo", "1"}, "be brief");
  TypedTool echo{"echo", "", "echoes its text", {{"text", "string", "what to echo", true}}, {{"said", "string", "", true}}};
  EXPECT_FALSE(s->AddTypedTool(echo, [](const base::Context&, const Value& args) -> base::Result<Value> {
    // text can be read without a presence check: the input table makes it a required string, and
    // arguments are validated before the handler runs.
    if (args["text"] == "fail") return base::Fail("it failed");
    return Value{{"said", args["text"]}};
  }));
  EXPECT_FALSE(s->AddPrompt(Value{{"name", "greet"}, {"description", "says hello"}},
                            [](const base::Context&, const Value& args) -> base::Result<Value> {
                              std::string who = args.value("who", "");
                              return Value{{"messages", Value::array({Value{{"role", "user"},
                                                                            {"content", Value{{"type", "text"}, {"text", "hello " + who}}}}})}};
                            }));
  return s;
}

// Gives each test its own web server, since gtest builds a fresh fixture per TEST_F. A failed
// ASSERT in SetUp also keeps the test body from running.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    web::ServerOptions o;
    o.handler = StreamableHTTPHandler([](const web::Request&) { return EchoServer(); });
    // Port 0 lets the system choose a free port, so the URL has to be built from addr()
    // afterwards.
    auto s = web::Server::Listen("127.0.0.1:0", std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
    url_ = "http://" + server_->addr() + "/";
  }
  Value Run(Value steps) { return RunClient(url_, "", steps); }

  std::unique_ptr<web::Server> server_;
  std::string url_;
};

TEST_F(Endpoint, InitializeListAndCall) {
  Value r = Run(Value::array({
      Call("initialize", Value{{"protocolVersion", "2025-03-26"}, {"capabilities", Value::object()},
                               {"clientInfo", Value{{"name", "t"}, {"version", "0"}}}}),
      Call("initialize", Value{{"protocolVersion", "1999-01-01"}}),
      Value{{"notify", "notifications/initialized"}},
      Call("ping"),
      Call("tools/list"),
      CallTool("echo", Value{{"text", "hi"}}),
      CallTool("echo", Value{{"text", "fail"}}),
      CallTool("echo", Value{{"text", 3}}),
      CallTool("missing"),
      Call("prompts/list"),
      Call("prompts/get", Value{{"name", "greet"}, {"arguments", Value{{"who", "you"}}}}),
      Call("prompts/get", Value{{"name", "nope"}}),
      Call("resources/list"),
  }));
  ASSERT_EQ(r.size(), 13u);
  const Value& init = r[0]["json"]["result"];
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  // The extra parentheses keep the macro from splitting its arguments at the commas, which braces
  // do not protect.
  EXPECT_EQ(init["serverInfo"], (Value{{"name", "echo"}, {"version", "1"}}));
  EXPECT_EQ(init["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(init["capabilities"]["prompts"]["listChanged"], true);
  EXPECT_EQ(init["instructions"], "be brief");
  EXPECT_EQ(r[1]["json"]["result"]["protocolVersion"], "2025-06-18");
  // A notification gets no JSON-RPC reply: Handle returns empty text, and over HTTP that shows as
  // 202 with no body.
  EXPECT_EQ(r[2]["status"], 202);
  EXPECT_EQ(r[2]["body"], "");
  EXPECT_EQ(r[3]["json"]["result"], Value::object());
  ASSERT_EQ(r[4]["json"]["result"]["tools"].size(), 1u);
  EXPECT_EQ(r[4]["json"]["result"]["tools"][0]["inputSchema"]["required"], Value::array({"text"}));
  const Value& ok = r[5]["json"]["result"];
  EXPECT_EQ(ok["structuredContent"], (Value{{"said", "hi"}}));
  EXPECT_EQ(ok["content"][0]["text"], R"({"said":"hi"})");
  EXPECT_FALSE(ok.contains("isError"));
  // A handler's own failure is a successful response marked isError, while the wrong argument type
  // and the unknown tool in the next two steps are JSON-RPC errors.
  EXPECT_EQ(r[6]["json"]["result"]["isError"], true);
  EXPECT_EQ(r[6]["json"]["result"]["content"][0]["text"], "it failed");
  EXPECT_EQ(r[7]["json"]["error"]["code"], kInvalidParams);
  EXPECT_EQ(r[8]["json"]["error"]["code"], kInvalidParams);
  EXPECT_EQ(r[9]["json"]["result"]["prompts"][0]["name"], "greet");
  EXPECT_EQ(r[10]["json"]["result"]["messages"][0]["content"]["text"], "hello you");
  EXPECT_EQ(r[11]["json"]["error"]["code"], kInvalidParams);
  EXPECT_EQ(r[12]["json"]["error"]["code"], kMethodNotFound);
}

TEST_F(Endpoint, TransportRules) {
  Value r = Run(Value::array({
      Value{{"raw", "{oops"}},
      Value{{"raw", R"({"jsonrpc":"2.0","id":1})"}},
      Value{{"raw", R"({"jsonrpc":"2.0","id":9,"result":{}})"}},
      Value{{"method", "ping"}, {"http_method", "GET"}},
      Value{{"method", "ping"}, {"http_method", "DELETE"}},
      Value{{"method", "ping"}, {"accept", "text/event-stream"}},
      Value{{"method", "ping"}, {"accept", "application/json"}},
      Value{{"raw", std::string((size_t{4} << 20) + 1, ' ')}},
  }));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0]["status"], 400);
  EXPECT_EQ(r[0]["json"]["error"]["code"], kParseError);
  EXPECT_EQ(r[1]["status"], 400);
  EXPECT_EQ(r[1]["json"]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(r[2]["status"], 202);
  EXPECT_EQ(r[2]["body"], "");
  EXPECT_EQ(r[3]["status"], 405);
  EXPECT_EQ(r[4]["status"], 405);
  EXPECT_EQ(r[5]["status"], 200);
  EXPECT_EQ(r[5]["content_type"], "text/event-stream");
  // The id is 3 because ids count the method steps alone: GET took 1 and DELETE 2, and the three
  // raw steps took none. The JSON reply after it therefore has id 4.
  EXPECT_EQ(r[5]["body"].get<std::string>(), "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n");
  EXPECT_EQ(r[6]["content_type"], "application/json");
  EXPECT_EQ(r[6]["json"]["id"], 4);
  // The body is 4194304 + 1 spaces, one byte over the limit, and the answer is about its size, not
  // a parse error with status 400.
  EXPECT_EQ(r[7]["status"], 413);
  EXPECT_EQ(r[7]["body"].get<std::string>(), "request body exceeds 4194304 bytes\n");
}

TEST(ServerRegistration, RefusesSchemasAsValues) {
  Server s({"x", "1"}, "");
  auto ok = [](const base::Context&, const Value&) { return CallResult::Text("ok"); };
  // These three are refused: no input schema, one whose type is not object, and an output schema
  // that is not an object. The handler is the same throughout, so the definition alone decides.
  EXPECT_TRUE(s.AddTool(Value{{"name", "a"}}, ok));
  EXPECT_TRUE(s.AddTool(Value{{"name", "a"}, {"inputSchema", Value{{"type", "string"}}}}, ok));
  EXPECT_TRUE(s.AddTool(Value{{"name", "a"}, {"inputSchema", Value{{"type", "object"}}}, {"outputSchema", 3}}, ok));
  // icons is a key the registration checks do not look at; it has to survive, as the last
  // comparison expects the definition exactly as given.
  Value raw = {{"name", "a"}, {"title", "A"}, {"inputSchema", Value{{"type", "object"}}}, {"icons", Value::array({"i"})}};
  EXPECT_FALSE(s.AddTool(raw, ok));
  ASSERT_EQ(s.tools().size(), 1u);
  EXPECT_EQ(s.tools()[0], raw);
}

// A server that includes another answers with the other's tools and prompts
// after its own, byte for byte as if they were registered on it, and the
// included definitions are shared, not copied.
TEST(ServerRegistration, IncludedToolsAnswerAsTheirOwn) {
  auto base = EchoServer();
  // Escapes, non-ASCII text, a control character, nested values and keys out of alphabetical order
  // (z before a) are where stored text could differ from a fresh compaction.
  Value odd = {{"name", "odd"},
               {"description", "quotes \" and \\, a tab \t, 中文 and \u0001"},
               {"inputSchema", Value{{"type", "object"}, {"properties", Value::object()}}},
               {"_meta", Value{{"z", 1}, {"a", Value::array({true, nullptr, 1.5})}}}};
  ASSERT_FALSE(base->AddTool(odd, [](const base::Context&, const Value&) { return CallResult::Text("odd"); }));

  Server s({"outer", "2"}, "");
  ASSERT_FALSE(s.AddTool(Value{{"name", "own"}, {"inputSchema", Value{{"type", "object"}}}},
                         [](const base::Context&, const Value&) { return CallResult::Text("own"); }));
  s.Include(*base);
  ASSERT_EQ(s.tools().size(), 3u);
  EXPECT_EQ(s.tools()[2], odd);
  EXPECT_EQ(s.prompts(), base->prompts());

  auto ctx = base::Context::Background();
  auto handle = [&](const std::string& text) {
    // EXPECT with an empty fallback, because the bare return inside ASSERT would not compile in a
    // lambda that returns a string.
    auto m = ReadMessage(text);
    EXPECT_TRUE(m);
    return m ? s.Handle(ctx, *m) : std::string();
  };
  // Builds the whole list as one value, so the equality below shows that the joined texts of
  // ListTools give the same bytes.
  Value all = Value::array();
  for (const auto& t : s.tools()) all.push_back(t);
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})"),
            WriteResult("\"x\"", Value{{"tools", all}}));
  auto said = json::Parse(handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"));
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["result"]["structuredContent"], (Value{{"said", "hi"}}));
  auto bad = json::Parse(handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":3}}})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"]["code"], kInvalidParams);
  // No arguments are sent: they default to {}, which passes a schema that states only its type.
  auto own = json::Parse(handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"own"}})"));
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["result"]["content"][0]["text"], "own");
  auto greeted = json::Parse(handle(R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"greet","arguments":{"who":"x"}}})"));
  ASSERT_TRUE(greeted);
  EXPECT_EQ((*greeted)["result"]["messages"][0]["content"]["text"], "hello x");

  // The shared definition text is what a fresh compaction gives.
  auto def = ToolDefinition::Make(odd);
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->text(), Compact(odd));
  EXPECT_EQ((*def)->name(), "odd");
  EXPECT_FALSE(ToolDefinition::Make(Value{{"name", ""}, {"inputSchema", Value{{"type", "object"}}}}));
}

}  // namespace
}  // namespace tolv::mcp
