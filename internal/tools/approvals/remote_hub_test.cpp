/*
 * Runs the approval hub behind a real loopback server and plays the desktop client by hand over a
 * raw socket, with one JSON frame per line. A test upgrades a connection, starts a question on
 * another thread because asking blocks, reads the "ask" frame, and replies with a frame carrying
 * the same id. The fixture builds a fresh hub and server for each test, so no question or
 * connection carries over. The last test checks the frame encoder alone, without a server.
 */
#include "internal/tools/approvals/remote_hub.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/web/server.h"
#include "internal/foundation/web/test_client.h"

namespace tolv::tools::approvals {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

// The mixed case and the token list are deliberate test input: "Upgrade" must be found inside
// "keep-alive, Upgrade", and the protocol name must match whatever its case. The reply checked in
// Connect has it in lower case.
constexpr const char* kUpgrade =
    "POST /api/host-tools/approvals/channel HTTP/1.1\r\nHost: x\r\nX-Test-Desktop: remote\r\n"
    "Connection: keep-alive, Upgrade\r\nUpgrade: TOLV-APPROVAL-V1\r\nContent-Length: 0\r\n\r\n";

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<RemoteApprovalHub>();
    auto [life, cancel] = base::WithCancel(base::Context::Background());
    end_life_ = cancel;
    web::ServerOptions o;
    o.handler = RemoteApprovalChannelHandler(
        hub_, [](const web::Request& r) { return r.header.Get("X-Test-Desktop") == "remote"; }, life);
    // Port 0 lets the system pick a free port, which clients then read back from server_->port().
    auto s = web::Server::Listen("127.0.0.1:0", std::move(o));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    hub_->Close();
    end_life_();
  }
  std::unique_ptr<RawClient> Connect() {
    auto c = std::make_unique<RawClient>(server_->port());
    c->Send(kUpgrade);
    auto head = c->ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.value_or(""), "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tolv-approval-v1\r\n\r\n");
    return c;
  }
  // Skips frames of other types and lines that do not decode. When no further line arrives it
  // returns an empty frame, so callers notice through an empty id or a missing prompt.
  ApprovalFrame NextFrame(RawClient& c, const std::string& type) {
    while (true) {
      auto line = c.ReadUntil("\n");
      if (!line) return {};
      auto f = DecodeFrame(line->substr(0, line->size() - 1));
      if (f && f->type == type) return *f;
    }
  }
  // The prompt and context are captured by value because the thread can outlive the caller's
  // temporaries. A future from std::async also waits for its thread when destroyed, so a question
  // that never ends hangs the test.
  std::future<Answer> AskAsync(RemotePrompt p, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, p, ctx] { return hub_->Ask(ctx, p); });
  }

  std::shared_ptr<RemoteApprovalHub> hub_;
  std::unique_ptr<web::Server> server_;
  base::CancelFunc end_life_;
};

RemotePrompt Command() { return RemotePrompt{.kind = "command", .dir = "/w", .command = "ls"}; }

TEST_F(ChannelTest, RefusalsBeforeTheUpgrade) {
  struct Case {
    std::string request;
    std::string status;
    std::string text;
  } cases[] = {
      {"POST /api/host-tools/approvals/channel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: tolv-approval-v1\r\n"
       "Content-Length: 0\r\n\r\n",
       "403", "需要远程桌面客户端身份"},
      {"POST /api/host-tools/approvals/channel HTTP/1.1\r\nHost: x\r\nX-Test-Desktop: remote\r\nContent-Length: 0\r\n\r\n",
       "426", "需要升级到审批通道"},
      {"POST /api/host-tools/approvals/channel HTTP/1.1\r\nHost: x\r\nX-Test-Desktop: remote\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nContent-Length: 0\r\n\r\n",
       "426", "需要升级到审批通道"},
  };
  for (const auto& c : cases) {
    RawClient raw(server_->port());
    raw.Send(c.request);
    auto head = raw.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(std::to_string(head->status), c.status);
    auto body = raw.ReadUntil("\n");
    EXPECT_EQ(body.value_or(""), c.text + "\n");
  }
  // None of the refused requests may register as a client, so a question still finds nobody to
  // answer it.
  EXPECT_FALSE(hub_->Ask(base::Context::Background(), Command()).answered);
}

TEST_F(ChannelTest, AskAnswerAndScopes) {
  auto client = Connect();
  struct Case {
    std::string answer;  // the frame's tail after the id
    // An unknown scope such as "maybe" becomes Deny but still counts as answered. A frame without
    // "answered" keeps its scope yet counts as not answered.
    Answer want;
  } cases[] = {
      {R"(,"scope":"always","answered":true})", {Scope::Always, true}},
      {R"(,"scope":"maybe","answered":true})", {Scope::Deny, true}},
      {R"(,"scope":"once"})", {Scope::Once, false}},
  };
  for (const auto& c : cases) {
    auto asked = AskAsync(Command());
    ApprovalFrame f = NextFrame(*client, "ask");
    EXPECT_EQ(f.id.size(), 24u);
    EXPECT_EQ(f.timeout_sec, 120);
    ASSERT_TRUE(f.prompt);
    EXPECT_EQ(f.prompt->command, "ls");
    // A pong sent while the question is open must not be taken for its answer.
    client->Send(R"({"type":"pong"})" "\n");
    client->Send(R"({"type":"answer","id":")" + f.id + "\"" + c.answer + "\n");
    Answer a = asked.get();
    EXPECT_EQ(a.scope, c.want.scope) << c.answer;
    EXPECT_EQ(a.answered, c.want.answered) << c.answer;
  }
}

TEST_F(ChannelTest, TimeoutsAndCancel) {
  auto client = Connect();
  struct Case {
    std::chrono::milliseconds left;
    // 119.6 s gives 119, so fractions are cut, not rounded. 500 ms would cut to 0 and gives the
    // default 120 instead, and 300 s is capped at 120.
    int64_t want;
  } cases[] = {{119600ms, 119}, {500ms, 120}, {300000ms, 120}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.left);
    EXPECT_EQ(AskTimeoutSeconds(ctx), c.want);
    cancel();
  }
  EXPECT_EQ(AskTimeoutSeconds(base::Context::Background()), 120);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto asked = AskAsync(Command(), ctx);
  ApprovalFrame ask = NextFrame(*client, "ask");
  // When the context runs out, the client is told with a "cancel" frame bearing the question's id,
  // and the asker gets an unanswered result.
  ApprovalFrame gone = NextFrame(*client, "cancel");
  EXPECT_EQ(gone.id, ask.id);
  EXPECT_FALSE(asked.get().answered);
  cancel();
  // This answer comes after its question has ended. It must neither settle the next question nor
  // close the channel, which the following exchange on the same connection shows.
  client->Send(R"({"type":"answer","id":")" + ask.id + R"(","scope":"once","answered":true})" "\n");
  auto next = AskAsync(Command());
  ApprovalFrame f = NextFrame(*client, "ask");
  client->Send(R"({"type":"answer","id":")" + f.id + R"(","scope":"deny","answered":true})" "\n");
  EXPECT_TRUE(next.get().answered);
}

TEST_F(ChannelTest, ASecondClientReplacesTheFirst) {
  auto first = Connect();
  auto waiting = AskAsync(Command());
  // Reading the frame first makes sure the question is open on the first client before the second
  // one connects.
  NextFrame(*first, "ask");
  auto second = Connect();
  Answer a = waiting.get();
  EXPECT_FALSE(a.answered);
  EXPECT_TRUE(first->AtEOF());
  auto asked = AskAsync(Command());
  ApprovalFrame f = NextFrame(*second, "ask");
  second->Send(R"({"type":"answer","id":")" + f.id + R"(","scope":"once","answered":true})" "\n");
  EXPECT_EQ(asked.get().scope, Scope::Once);
}

TEST_F(ChannelTest, BadLinesCloseTheChannel) {
  // The first input is a complete line that is not JSON. The second has no newline at all, so the
  // hub must give up on length alone instead of waiting for the line to end.
  for (std::string bad : {std::string("not json\n"), std::string(70000, 'x')}) {
    auto client = Connect();
    client->Send(bad);
    EXPECT_TRUE(client->AtEOF());
    EXPECT_FALSE(hub_->Ask(base::Context::Background(), Command()).answered);
  }
}

TEST(ChannelFrames, ExactBytes) {
  // Unset fields are left out of the output, so a ping holds nothing but its type.
  EXPECT_EQ(*EncodeFrame({"ping"}), "{\"type\":\"ping\"}\n");
  EXPECT_EQ(*EncodeFrame({"answer", "abc", std::nullopt, 0, "once", true}),
            "{\"type\":\"answer\",\"id\":\"abc\",\"scope\":\"once\",\"answered\":true}\n");
  RemotePrompt p{.kind = "tool", .plugin = "commands", .tool = "read_local_file", .arguments = "/x"};
  EXPECT_EQ(*EncodeFrame({"ask", "i", p, 120}),
            "{\"type\":\"ask\",\"id\":\"i\",\"prompt\":{\"kind\":\"tool\",\"plugin\":\"commands\",\"tool\":"
            "\"read_local_file\",\"arguments\":\"/x\"},\"timeout_sec\":120}\n");
  // An oversized prompt makes encoding fail with an error; nothing is shortened to fit.
  p.arguments = std::string(70000, 'a');
  EXPECT_EQ(EncodeFrame({"ask", "i", p, 120}).error().message(), "approval frame too large");
}

}  // namespace
}  // namespace tolv::tools::approvals
