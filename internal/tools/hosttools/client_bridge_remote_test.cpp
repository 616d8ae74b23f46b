// The reverse bridge's remote end in-process, over a socket pair: calls with
// their time limit on a clock of the test's own, the end of a connection
// while calls wait, and what a registration offers on the endpoint and
// shows in the views.
#include "internal/tools/hosttools/client_bridge_remote.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/bridge_frames.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::tools::hosttools {
namespace {

using testing::FixtureTool;

// The call timers of a connection: each call's limit ends only when the
// test moves the clock past it.
class FakeCallClock {
 public:
  BridgeCallTimer Timer() {
    return [this] {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      std::lock_guard lock(mu_);
      limits_.push_back(cancel);
      return std::pair<base::Context, base::CancelFunc>(ctx, [] {});
    };
  }
  // Every limit started so far runs out.
  void PassLimit() {
    std::vector<base::CancelFunc> due;
    {
      std::lock_guard lock(mu_);
      due.swap(limits_);
    }
    for (auto& c : due) c();
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return limits_.size();
  }

 private:
  std::mutex mu_;
  std::vector<base::CancelFunc> limits_;
};

// A connection of the remote end with its read loop, and the client's end
// of the socket pair.
struct Pair {
  std::shared_ptr<ServerClientPluginBridge> bridge = std::make_shared<ServerClientPluginBridge>();
  std::shared_ptr<ServerBridgeConn> conn;
  std::unique_ptr<web::Conn> client;
  std::unique_ptr<BridgeFrameReader> reader;
  std::unique_ptr<BridgeFrameWriter> writer;
  std::thread loop;

  explicit Pair(BridgeCallTimer timer = nullptr, std::function<std::shared_ptr<Bridge>()> endpoint = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto server_end = web::NewFdConn(fds[0], fds[0]);
    auto client_end = web::NewFdConn(fds[1], fds[1]);
    EXPECT_TRUE(server_end && client_end);
    conn = std::make_shared<ServerBridgeConn>(std::move(*server_end), std::move(timer));
    client = std::move(*client_end);
    reader = std::make_unique<BridgeFrameReader>(*client);
    writer = std::make_unique<BridgeFrameWriter>(*client, base::Error::New("bridge frame too large"));
    bridge->Attach(conn);
    loop = std::thread([this, endpoint] { conn->ReadLoop(*bridge, endpoint); });
  }
  ~Pair() {
    conn->Close();
    (void)client->Close();
    loop.join();
  }
  BridgeFrame Read() {
    auto f = reader->Next();
    EXPECT_TRUE(f && *f) << (f ? "end of stream" : f.error().message());
    return f && *f ? std::move(**f) : BridgeFrame{};
  }
  void Write(const BridgeFrame& f) { ASSERT_FALSE(writer->Send(f)); }
  BridgeFrame Register(std::vector<BridgePluginSpec> plugins) {
    BridgeFrame f;
    f.type = "register";
    f.plugins = std::move(plugins);
    Write(f);
    return Read();
  }
};

BridgeFrame Result(const std::string& id, const std::string& text) {
  BridgeFrame f;
  f.type = "result";
  f.id = id;
  f.result = mcp::Value{{"content", {{{"type", "text"}, {"text", text}}}}};
  return f;
}

// The frame's JSON text without its line feed.
std::string Line(const BridgeFrame& f) {
  auto line = EncodeBridgeFrame(f, base::Error::New("too large"));
  return line ? line->substr(0, line->size() - 1) : line.error().message();
}

std::string TextOf(const base::Result<std::optional<mcp::Value>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return (**r)["content"][0]["text"].get<std::string>();
}

TEST(ServerBridgeConnTest, CallsWithinTheLimitAndPastIt) {
  FakeCallClock clock;
  Pair p(clock.Timer());

  // Answered in time: the result comes back; the call frame carries a
  // 24-hex id, the tool and the arguments as they came.
  auto answered = std::async(std::launch::async, [&] { return p.conn->CallTool({}, "echo", R"({"text":"hi"})"); });
  BridgeFrame call = p.Read();
  EXPECT_EQ(call.type, "call");
  EXPECT_TRUE(std::regex_match(call.id, std::regex("[0-9a-f]{24}"))) << call.id;
  EXPECT_EQ(call.tool, "echo");
  EXPECT_EQ(call.arguments.text, R"({"text":"hi"})");
  p.Write(Result(call.id, "hi"));
  EXPECT_EQ(TextOf(answered.get()), "hi");

  // Past the limit: a cancel for that id, the time-out error, and the
  // result that comes later is dropped.
  auto late = std::async(std::launch::async, [&] { return p.conn->CallTool({}, "slow", ""); });
  BridgeFrame slow = p.Read();
  EXPECT_EQ(slow.tool, "slow");
  EXPECT_TRUE(slow.arguments.empty());
  EXPECT_EQ(clock.started(), 2u);  // one limit per call
  clock.PassLimit();
  auto timed_out = late.get();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), ErrToolTimeout()));
  EXPECT_EQ(timed_out.error().message(), "the tool did not answer in time");
  BridgeFrame cancel = p.Read();
  EXPECT_EQ(cancel.type, "cancel");
  EXPECT_EQ(cancel.id, slow.id);
  p.Write(Result(slow.id, "too late"));

  // The connection carries on: the next call gets its own result, an
  // error result fails the call with its text.
  auto next = std::async(std::launch::async, [&] { return p.conn->CallTool({}, "echo", "{}"); });
  BridgeFrame third = p.Read();
  BridgeFrame failed = Result(third.id, "");
  failed.result = nullptr;
  failed.error = "the local user did not allow it";
  p.Write(failed);
  EXPECT_EQ(TextOf(next.get()), "error: the local user did not allow it");
  EXPECT_EQ(p.conn->Pending(), 0u);
  EXPECT_FALSE(p.conn->closed());
}

// A call waits for its result asleep on the connection's condition, not
// polling for it, and the result that comes wakes it.
TEST(ServerBridgeConnTest, ACallWaitsAsleepUntilItsResultComes) {
  Pair p;
  std::atomic<pid_t> caller{0};
  auto answered = std::async(std::launch::async, [&] {
    caller = ::gettid();
    return p.conn->CallTool({}, "echo", "{}");
  });
  BridgeFrame call = p.Read();
  EXPECT_TRUE(platform::testing::ThreadSleeps(caller.load()));
  p.Write(Result(call.id, "awake"));
  EXPECT_EQ(TextOf(answered.get()), "awake");
  EXPECT_EQ(p.conn->Pending(), 0u);
}

// Only "result" and "register" are the client's to send: every other type,
// also one carrying a waiting call's id and a result, changes nothing and
// is not answered.
TEST(ServerBridgeConnTest, FramesThatAreNotTheClientsChangeNothing) {
  Pair p;
  auto waiting = std::async(std::launch::async, [&] { return p.conn->CallTool({}, "echo", "{}"); });
  BridgeFrame call = p.Read();
  for (const char* type : {"ping", "pong", "call", "cancel", "registered", "Result", "what", "呼叫回复"}) {
    BridgeFrame f = Result(call.id, std::string("from ") + type);
    f.type = type;
    p.Write(f);
  }
  // The next frame from the remote end answers this registration: nothing
  // was sent for the frames before it, and the call still waits.
  EXPECT_EQ(Line(p.Register({})), R"({"type":"registered"})");
  EXPECT_EQ(p.conn->Pending(), 1u);
  p.Write(Result(call.id, "the result"));
  EXPECT_EQ(TextOf(waiting.get()), "the result");
  EXPECT_FALSE(p.conn->closed());
}

TEST(ServerBridgeConnTest, TheCallersEndAndTheConnectionsEnd) {
  Pair p;
  // The agent's request ends: a cancel, and the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto gave_up = std::async(std::launch::async, [&, ctx = ctx] { return p.conn->CallTool(ctx, "echo", "{}"); });
  BridgeFrame call = p.Read();
  cancel();
  EXPECT_EQ(TextOf(gave_up.get()), "error: context canceled");
  BridgeFrame c = p.Read();
  EXPECT_EQ(c.type, "cancel");
  EXPECT_EQ(c.id, call.id);

  // The client goes away while a call waits, and later calls find the
  // connection closed.
  auto waiting = std::async(std::launch::async, [&] { return p.conn->CallTool({}, "echo", "{}"); });
  (void)p.Read();
  (void)p.client->Close();
  EXPECT_EQ(TextOf(waiting.get()), "error: the tool became unavailable while running");
  EXPECT_EQ(TextOf(p.conn->CallTool({}, "echo", "{}")), "error: the tool is no longer available");
}

TEST(ServerClientPluginBridgeTest, RegistrationsOfferedAndShown) {
  auto command = std::make_shared<Command>();
  testing::Endpoint ep(command);
  ASSERT_TRUE(ep.bridge);
  Pair p(nullptr, [&] { return ep.bridge; });

  // An empty registration: only the type comes back.
  BridgeFrame empty = p.Register({});
  EXPECT_EQ(Line(empty), R"({"type":"registered"})");

  // Two plugins with a tool of the same name, a name the endpoint's own
  // tools hold and a tool hidden from the model.
  BridgeFrame answer =
      p.Register({{"alpha", "Alpha", {FixtureTool("shot"), FixtureTool("run_command")}},
                  {"beta", "", {FixtureTool("shot"), FixtureTool("page", "", {{"ui", {{"visibility", mcp::Value::array({"app"})}}}}),
                                FixtureTool("tune")}}});
  EXPECT_EQ(answer.type, "registered");
  std::vector<std::string> accepted;
  for (const auto& t : answer.accepted) accepted.push_back(t.name);
  EXPECT_EQ(accepted, (std::vector<std::string>{"shot", "tune"}));
  EXPECT_EQ(answer.skipped, (std::vector<ProxySkipped>{{"run_command", "name already taken by remote plugin"},
                                                        {"shot", "duplicate proxied tool name"},
                                                        {"page", "not offered to the model"}}));
  auto views = p.bridge->Views();
  ASSERT_EQ(views.size(), 2u);
  // As the host-tools view writes it: the record's own order.
  EXPECT_EQ(*json::Encode(views[0]),
            R"({"name":"alpha","display_name":"Alpha","tools":[{"name":"shot","description":"Runs shot."}],)"
            R"("skipped":[{"name":"run_command","reason":"name already taken by remote plugin"},)"
            R"({"name":"shot","reason":"duplicate proxied tool name"}]})");
  EXPECT_EQ(views[1].name, "beta");
  EXPECT_EQ(views[1].tools.size(), 1u);
  EXPECT_EQ(views[1].skipped, (std::vector<ProxySkipped>{{"page", "not offered to the model"}}));

  // The endpoint lists them after its own tools, and a call travels to the
  // client and back.
  auto agent = std::async(std::launch::async, [&] {
    return ep.Run(mcp::Value::array({mcp::testing::Call("tools/list"), mcp::testing::CallTool("tune", {{"level", 3}})}));
  });
  BridgeFrame call = p.Read();
  EXPECT_EQ(call.tool, "tune");
  EXPECT_EQ(call.arguments.text, R"({"level":3})");
  p.Write(Result(call.id, "tuned"));
  mcp::Value r = agent.get();
  std::vector<std::string> listed;
  for (const auto& t : r[0]["json"]["result"]["tools"]) listed.push_back(t["name"]);
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(listed.end() - 2, listed.end()), (std::vector<std::string>{"shot", "tune"}));
  EXPECT_EQ(r[1]["json"]["result"]["content"][0]["text"], "tuned");

  // 257 tools: nothing offered, the one "*" entry, the views as before.
  BridgePluginSpec many{"many", "", {}};
  for (int i = 0; i < 257; i++) many.tools.push_back(FixtureTool("t" + std::to_string(i)));
  BridgeFrame refused = p.Register({many});
  EXPECT_EQ(Line(refused),
            R"x({"type":"registered","skipped":[{"name":"*","reason":"too many proxied tools (257 \u003e 256)"}]})x");
  EXPECT_EQ(p.bridge->Views().size(), 2u);
  mcp::Value after = ep.Run(mcp::Value::array({mcp::testing::Call("tools/list")}));
  EXPECT_EQ(after[0]["json"]["result"]["tools"].size(), ep.bridge->BaseToolNames().size());

  // Detaching the active connection takes the proxied tools away; a
  // connection that is no longer active changes nothing.
  (void)p.Register({{"alpha", "", {FixtureTool("shot")}}});
  Pair replaced;  // another bridge's connection: never active here
  p.bridge->Detach(replaced.conn, ep.bridge.get());
  EXPECT_EQ(p.bridge->Views().size(), 1u);
  p.bridge->Detach(p.conn, ep.bridge.get());
  EXPECT_TRUE(p.bridge->Views().empty());
  mcp::Value detached = ep.Run(mcp::Value::array({mcp::testing::Call("tools/list")}));
  EXPECT_EQ(detached[0]["json"]["result"]["tools"].size(), ep.bridge->BaseToolNames().size());
}

TEST(BridgeFramesTest, KeysInOrderAndTheSizeLimit) {
  BridgeFrame call;
  call.type = "call";
  call.id = "0123";
  call.tool = "echo";
  call.arguments.text = R"({"b":1, "a":"<"})";
  EXPECT_EQ(*EncodeBridgeFrame(call, base::Error::New("big")), "{\"type\":\"call\",\"id\":\"0123\",\"tool\":\"echo\",\"arguments\":{\"b\":1,\"a\":\"\\u003c\"}}\n");
  BridgeFrame reg;
  reg.type = "register";
  reg.plugins = {{"p", "", {FixtureTool("x")}}};
  EXPECT_EQ(Line(reg),
            R"({"type":"register","plugins":[{"name":"p","tools":[{"description":"Runs x.","inputSchema":{"type":"object"},"name":"x"}]}]})");
  BridgeFrame ping;
  ping.type = "ping";
  EXPECT_EQ(*EncodeBridgeFrame(ping, base::Error::New("big")), "{\"type\":\"ping\"}\n");

  BridgeFrame big;
  big.type = "result";
  big.error = std::string(kMaxBridgeFrame, 'x');
  const base::Error too_large = base::Error::New("bridge frame exceeds size limit");
  auto refused = EncodeBridgeFrame(big, too_large);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), too_large));

  auto decoded = DecodeBridgeFrame(R"({"type":"result","id":"7","extra":[1],"result":{"content":[]},"error":"no"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, "7");
  EXPECT_EQ(decoded->error, "no");
  EXPECT_TRUE(decoded->result.is_object());
  for (const char* bad : {"[1]", "not json", R"({"type":7})"}) EXPECT_FALSE(DecodeBridgeFrame(bad)) << bad;
}

}  // namespace
}  // namespace tolv::tools::hosttools
