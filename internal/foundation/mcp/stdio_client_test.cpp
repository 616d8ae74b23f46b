/*
 * Tests the client against real Python processes: a fixture server that logs what it receives, and
 * small inline scripts for servers that misbehave. The normal cases compare answers and the log,
 * while the others check which error ends a call and that the session stays closed afterwards.
 * Waits have generous limits that serve only to let a broken run finish.
 */
#include "internal/foundation/mcp/stdio_client.h"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/process_probe.h"
#include "tests/support/paths.h"

namespace tolv::mcp {
namespace {

using namespace std::chrono_literals;

class StdioClientTest : public platform::testing::TempDirTest {
 protected:
  // The fixture's arguments are its script, the log path that Logged reads, and then any extra
  // ones.
  base::Result<std::unique_ptr<StdioClient>> StartFixture(std::vector<std::string> extra = {}) {
    proc::Command cmd;
    cmd.name = "python3";
    cmd.args = {TOLV_MCP_STDIO_SERVER, Path("log")};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    return StdioClient::Start(base::Context::Background(), std::move(cmd), {"tester", "1"});
  }
  // Gives the logged messages in the order the server wrote them, one JSON value per line.
  std::vector<Value> Logged() {
    std::vector<Value> out;
    std::string text = platform::testing::ReadFile(Path("log"));
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      // A last line without a line feed runs to the end of the text; at then passes text.size()
      // and the loop stops.
      if (nl == std::string::npos) nl = text.size();
      // Lines that do not parse are left out, so indexes count only whole messages.
      if (auto v = json::Parse(std::string_view(text).substr(at, nl - at))) out.push_back(*v);
      at = nl + 1;
    }
    return out;
  }
};

TEST_F(StdioClientTest, InitializeListCallAndPrompts) {
  auto c = StartFixture();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->initialize_result()["serverInfo"]["name"], "fixture");
  auto tools = (*c)->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  // The four tools come from more than one page, so this also covers the cursor loop in ListAll;
  // the log shows the second request below.
  ASSERT_EQ(tools->size(), 4u);
  EXPECT_EQ((*tools)[3]["name"], "ask_client");
  auto echo = (*c)->CallTool(base::Context::Background(), "echo", Value{{"text", "hi"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["content"][0]["text"], "hi");
  auto unknown = (*c)->CallTool(base::Context::Background(), "nope", Value::object());
  ASSERT_FALSE(unknown);
  // An error answer must surface as an RPCErrorNode with its code, not as a failure of the
  // connection.
  ASSERT_NE(base::As<RPCErrorNode>(unknown.error()), nullptr);
  EXPECT_EQ(base::As<RPCErrorNode>(unknown.error())->error().code, kInvalidParams);
  auto prompts = (*c)->ListPrompts(base::Context::Background());
  ASSERT_TRUE(prompts);
  EXPECT_EQ((*prompts)[0]["name"], "greet");
  auto greet = (*c)->GetPrompt(base::Context::Background(), "greet", Value{{"who", "you"}});
  ASSERT_TRUE(greet);
  EXPECT_EQ((*greet)["messages"][0]["content"]["text"], "hello you");

  // This tool makes the server send requests of its own while the call is open. The reader thread
  // answers them: ping with an empty object, roots with the method-not-found code. The tool
  // returns both replies as JSON text.
  auto asked = (*c)->CallTool(base::Context::Background(), "ask_client", Value::object());
  ASSERT_TRUE(asked);
  EXPECT_EQ(*json::Parse((*asked)["content"][0]["text"].get<std::string>()), (Value{{"ping", Value::object()}, {"roots", kMethodNotFound}}));

  auto log = Logged();
  ASSERT_GE(log.size(), 2u);
  // The order follows the calls: 0 is initialize, 1 the notification, 2 the first tools/list
  // without a cursor, 3 the second with the cursor that the first page returned.
  EXPECT_EQ(log[0]["method"], "initialize");
  EXPECT_EQ(log[1]["method"], "notifications/initialized");
  EXPECT_EQ(log[2]["params"], Value::object());
  EXPECT_EQ(log[3]["params"]["cursor"], "1");
}

TEST_F(StdioClientTest, CancelAndCrash) {
  auto c = StartFixture();
  ASSERT_TRUE(c);
  // The deadline passes while the slow tool runs, so the call leaves its wait with no answer and
  // sends the cancel notification.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto slow = (*c)->CallTool(ctx, "slow", Value::object());
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
  // The echo after it shows that the cancel notification reached the server first.
  ASSERT_TRUE((*c)->CallTool(base::Context::Background(), "echo", Value{{"text", "x"}}));
  auto log = Logged();
  bool saw_cancel = false;
  // Ids start at 1, which initialize took, so the slow call is 2. The params are looked up only
  // once the method has matched.
  for (const auto& m : log) saw_cancel = saw_cancel || (m.value("method", "") == "notifications/cancelled" &&
                                                       m["params"]["requestId"] == 2);
  EXPECT_TRUE(saw_cancel);

  // The child's output ends without an answer, so the reader closes the session and wakes the
  // waiting call.
  auto crash = (*c)->CallTool(base::Context::Background(), "crash", Value::object());
  ASSERT_FALSE(crash);
  EXPECT_TRUE(base::Is(crash.error(), ErrConnectionClosed()));
  // A call made after the crash fails with the same error rather than waiting for an answer.
  EXPECT_TRUE(base::Is((*c)->ListTools(base::Context::Background()).error(), ErrConnectionClosed()));
}

TEST_F(StdioClientTest, AServerLineIsBoundedByTheLargestMessage) {
  // The limit is 4194304 bytes without the line feed. A line of exactly that size is answered, as
  // the reader allows one byte more for the line feed; 4194305 bytes end the session.
  struct Case {
    const char* tool;
    int64_t bytes;  // of the answer's line, before its line feed
    bool answered;
  } cases[] = {
      {"sized", static_cast<int64_t>(kMaxMessage), true},
      {"sized", static_cast<int64_t>(kMaxMessage) + 1, false},
      {"flood", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.bytes));
    // Each case gets a new server, since an overflow ends the one before.
    auto client = StartFixture();
    ASSERT_TRUE(client) << client.error().message();
    // Only a safety net: the answer or the end of the session comes first.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto r = (*client)->CallTool(ctx, c.tool, Value{{"bytes", c.bytes}});
    cancel();
    if (c.answered) {
      ASSERT_TRUE(r) << r.error().message();
      const std::string text = (*r)["content"][0]["text"];
      EXPECT_GT(text.size(), kMaxMessage - 100);  // the rest of the line is the message's frame
      EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
      // The largest line leaves the stream in step: the next call still finds its own answer.
      EXPECT_TRUE((*client)->CallTool(base::Context::Background(), "echo", Value{{"text", "x"}}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConnectionClosed())) << r.error().message();
    // The waiting call gets the reader's own text, which shows that the overflow ended it and not
    // just any closed pipe.
    EXPECT_EQ(r.error().message(), "the server sent a message over 4194304 bytes");
    // The session is over and the server with it.
    auto after = (*client)->CallTool(base::Context::Background(), "echo", Value{{"text", "x"}});
    ASSERT_FALSE(after);
    EXPECT_TRUE(base::Is(after.error(), ErrConnectionClosed()));
  }
}

// A server that answers initialize, takes the first byte of the request
// after notifications/initialized, marks that it did, and never reads again.
proc::Command DeafServer(const std::string& mark, const std::string& pid_file) {
  proc::Command cmd;
  cmd.name = "python3";
  // After -c, sys.argv[1] is the mark and sys.argv[2] the pid file. The script reads single bytes
  // so that it stops exactly after the second line feed; a larger read could swallow part of the
  // request. The mark appears only after the request's first byte, when the write has surely
  // begun.
  cmd.args = {"-c",
              "import os,sys,json,time\n"
              "open(sys.argv[2],'w').write(str(os.getpid()))\n"
              "buf=b''\n"
              "while buf.count(b'\\n')<1: buf+=os.read(0,1)\n"
              "m=json.loads(buf.split(b'\\n')[0])\n"
              "os.write(1,(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{}})+'\\n').encode())\n"
              "while buf.count(b'\\n')<2: buf+=os.read(0,1)\n"
              "os.read(0,1)\n"
              "open(sys.argv[1],'w').close()\n"
              "time.sleep(600)\n",
              mark, pid_file};
  return cmd;
}

TEST_F(StdioClientTest, AServerThatStopsReadingHoldsNoCallBeyondItsContextNorClose) {
  // More than any pipe holds: the write waits for the server.
  const Value big = {{"text", std::string(size_t{2} << 20, 'x')}};
  struct Case {
    const char* name;
    bool by_close;  // else by the call's own context
  } cases[] = {{"context", false}, {"close", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate names per case, so the second does not take the first one's mark for its own.
    const std::string mark = Path(std::string(c.name) + ".mark"), pid_file = Path(std::string(c.name) + ".pid");
    auto client = StdioClient::Start(base::Context::Background(), DeafServer(mark, pid_file), {"tester", "1"});
    ASSERT_TRUE(client) << client.error().message();
    StdioClient& s = **client;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The call runs on its own thread because it blocks in Send, holding write_mu_, until one of
    // the two ways below ends it.
    auto call = std::async(std::launch::async, [&] { return s.CallTool(ctx, "echo", big); });
    // The server holds the write once it has taken its first byte.
    ASSERT_TRUE(e2e::Eventually([&] { return platform::testing::Exists(mark); }, 60s));
    std::future<void> closed;
    if (c.by_close) {
      // Close finds write_mu_ taken and must kill the child to get it; on its own thread, a Close
      // that hangs still lets the safety net below run.
      closed = std::async(std::launch::async, [&] { s.Close(); });
    } else {
      // Ending ctx while the line is only partly written makes Send kill the child.
      cancel();
    }
    // Safety net only: the call ends at once. Without it the server is
    // killed here so that the test can end.
    if (call.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the call outlived its end";
      ::kill(std::stoi(platform::testing::ReadFile(pid_file)), SIGKILL);
    }
    auto r = call.get();
    // Only the close case has a valid future here; Close must have returned before the client is
    // destroyed.
    if (closed.valid()) closed.get();
    cancel();
    ASSERT_FALSE(r);
    if (c.by_close) {
      // ctx is still open when Close breaks the write, so Request passes on the write's own error.
      EXPECT_TRUE(base::Is(r.error(), ErrConnectionClosed())) << r.error().message();
    } else {
      // The broken write is reported as the cancel that caused it.
      EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
    }
    // The session went with it.
    auto after = s.CallTool(base::Context::Background(), "echo", Value{{"text", "x"}});
    ASSERT_FALSE(after);
    EXPECT_TRUE(base::Is(after.error(), ErrConnectionClosed())) << after.error().message();
  }
}

// The script ignores SIGTERM and sleeps for 60 s without reading on, so neither the end of its
// input nor a polite signal stops it.
TEST_F(StdioClientTest, CloseKillsAStubbornServer) {
  proc::Command cmd;
  cmd.name = "python3";
  // Answers initialize, then ignores the end of its input.
  cmd.args = {"-c",
              "import sys,json,time,signal\n"
              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
              "m=json.loads(sys.stdin.readline())\n"
              "print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{}}),flush=True)\n"
              "time.sleep(60)\n"};
  auto c = StdioClient::Start(base::Context::Background(), std::move(cmd), {"tester", "1"});
  ASSERT_TRUE(c) << c.error().message();
  auto start = std::chrono::steady_clock::now();
  (*c)->Close();
  auto took = std::chrono::steady_clock::now() - start;
  // Close waits close_wait, 2 s by default, before it kills; 1900 ms leaves a little slack.
  // Staying under 5 s shows that it did not sit out the script's sleep.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tolv::mcp
