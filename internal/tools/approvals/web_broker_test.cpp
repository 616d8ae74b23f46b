/*
 * Exercises the broker through its real routes on a loopback server, with raw clients acting as
 * windows, and partly by direct calls. Listen opens an event stream, AskAsync puts the blocking
 * question on another thread, NextEvent reads what a window is shown, and Post sends an answer on
 * a connection of its own. A window has to be listening before a question is asked, since
 * otherwise the broker returns at once without an answer.
 */
#include "internal/tools/approvals/web_broker.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/test_client.h"

namespace tolv::tools::approvals {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

WebRequest LocalCommand(bool force_ask = false) {
  WebRequest r;
  r.kind = "command";
  r.target = "local";
  r.dir = "/w";
  r.command = "ls";
  r.permissions = {"commands", "files"};
  r.force_ask = force_ask;
  return r;
}

class BrokerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_shared<WebBroker>();
    // Trust is reduced to a request header here, so a test plays an untrusted caller simply by
    // leaving it out.
    auto trusted = [](const web::Request& r) { return r.header.Get("X-Test-Window") == "trusted"; };
    auto [life, cancel] = base::WithCancel(base::Context::Background());
    end_life_ = cancel;
    auto mux = std::make_shared<web::ServeMux>();
    ASSERT_FALSE(mux->Handle("GET /api/host-tools/approvals/events", ApprovalEventsHandler(broker_, trusted, life)));
    ASSERT_FALSE(mux->Handle("POST /api/host-tools/approvals/{id}", ApprovalRespondHandler(broker_, trusted)));
    // The same handler serves a second path, and both reach the one broker, so a question can be
    // answered through either.
    ASSERT_FALSE(mux->Handle("POST /api/client/approvals/{id}", ApprovalRespondHandler(broker_, trusted)));
    web::ServerOptions o;
    o.handler = [mux](web::ResponseWriter& w, web::Request& r) { mux->ServeHTTP(w, r); };
    auto s = web::Server::Listen("127.0.0.1:0", std::move(o));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // Ending the lifetime stops the open event streams, and closing the broker then releases any
    // question still waiting.
    end_life_();
    broker_->Close();
  }
  // A listening window, past the connected comment.
  std::unique_ptr<RawClient> Listen() {
    auto c = std::make_unique<RawClient>(server_->port());
    c->Send("GET /api/host-tools/approvals/events HTTP/1.1\r\nHost: x\r\nX-Test-Window: trusted\r\n\r\n");
    auto head = c->ReadHead();
    EXPECT_TRUE(head && head->status == 200);
    EXPECT_EQ(head->header.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->header.Get("Cache-Control"), "no-store");
    // The handler subscribes before it writes this preamble. Once it has been read the window is
    // registered, and a question asked next cannot miss it.
    EXPECT_TRUE(c->ReadUntil(": connected\n\nretry: 500\n\n"));
    return c;
  }
  // The record of the next event of that kind.
  json::Value NextEvent(RawClient& c, const std::string& kind) {
    // Reads past anything that comes earlier, such as heartbeats or events of another kind. A null
    // value comes back if the event never arrives or its data does not parse.
    if (!c.ReadUntil("event: " + kind + "\ndata: ")) return json::Value();
    auto line = c.ReadUntil("\n\n");
    if (!line) return json::Value();
    auto v = json::Parse(line->substr(0, line->size() - 2));
    return v ? *v : json::Value();
  }
  web::testing::Reply Post(const std::string& path, const std::string& body, bool trusted = true) {
    RawClient c(server_->port());
    // "Connection: close" makes the server end the connection after its reply, which lets
    // ReadToEOF collect the whole body.
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           (trusted ? "X-Test-Window: trusted\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    auto head = c.ReadHead();
    web::testing::Reply r;
    if (head) r = *head;
    r.body = c.ReadToEOF();
    return r;
  }
  std::future<Answer> AskAsync(WebRequest r, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, r, ctx] { return broker_->Ask(ctx, r); });
  }

  std::shared_ptr<WebBroker> broker_;
  std::unique_ptr<web::Server> server_;
  base::CancelFunc end_life_;
};

TEST_F(BrokerRoutes, OnlyTheTrustedWindow) {
  RawClient c(server_->port());
  c.Send("GET /api/host-tools/approvals/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 403);
  EXPECT_NE(c.ReadToEOF().find("授权弹窗仅发送到本机 Tolv 窗口"), std::string::npos);
  auto r = Post("/api/host-tools/approvals/abc", R"({"scope":"once"})", false);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("请在本机 Tolv 窗口处理授权请求"), std::string::npos);
}

TEST_F(BrokerRoutes, NoWindowMeansNoAnswer) {
  // A question that waited for a window would wait this long.
  broker_->grace = std::chrono::seconds(120);
  auto start = std::chrono::steady_clock::now();
  Answer a = broker_->Ask(base::Context::Background(), LocalCommand());
  EXPECT_FALSE(a.answered);
  // The limit is half the grace set above, so a slow machine still passes while a real wait for a
  // window would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(BrokerRoutes, FirstAnswerWinsForEveryWindow) {
  auto one = Listen();
  auto two = Listen();
  auto asked = AskAsync(LocalCommand());
  json::Value q1 = NextEvent(*one, "request");
  json::Value q2 = NextEvent(*two, "request");
  ASSERT_TRUE(q1.is_object());
  // Both windows must be shown the same question, id included, or an answer from one could not
  // settle it for the other.
  EXPECT_EQ(q1, q2);
  std::string id = q1["id"];
  EXPECT_TRUE(base::IsLowerHex(id, 24)) << id;
  EXPECT_EQ(q1["kind"], "command");
  EXPECT_EQ(q1["target"], "local");
  // The background context has no deadline, so the full 120 seconds are announced.
  EXPECT_EQ(q1["timeout_sec"], 120);
  EXPECT_TRUE(q1["expires_at"].is_number_integer());
  EXPECT_EQ(q1["permissions"], json::Value::array({"commands", "files"}));

  // Scope names are case-sensitive, so "Once" is refused. Neither this nor the next bad request
  // may end the question, which is still answered below.
  EXPECT_EQ(Post("/api/host-tools/approvals/" + id, R"({"scope":"Once"})").status, 400);
  // "%20" decodes to a blank, which trimming turns into an empty id.
  EXPECT_EQ(Post("/api/host-tools/approvals/%20", R"({"scope":"once"})").status, 400);
  // Blanks around the scope are trimmed, so " once " is accepted.
  auto ok = Post("/api/client/approvals/" + id, R"({"scope":" once "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(R"({"ok":true})"), std::string::npos);
  Answer a = asked.get();
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.scope, Scope::Once);
  EXPECT_EQ(NextEvent(*one, "resolved"), (json::Value{{"id", id}, {"reason", "answered"}}));
  EXPECT_EQ(NextEvent(*two, "resolved"), (json::Value{{"id", id}, {"reason", "answered"}}));
  // The first answer cleared the active question, so the same id is now unknown.
  auto late = Post("/api/host-tools/approvals/" + id, R"({"scope":"deny"})");
  EXPECT_EQ(late.status, 404);
  EXPECT_NE(late.body.find("该授权请求已结束或不存在"), std::string::npos);
}

TEST_F(BrokerRoutes, ForceAskRefusesAlways) {
  auto w = Listen();
  auto asked = AskAsync(LocalCommand(true));
  json::Value q = NextEvent(*w, "request");
  std::string id = q["id"];
  EXPECT_EQ(q["force_ask"], true);
  auto refused = Post("/api/host-tools/approvals/" + id, R"({"scope":"always"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("此操作不支持始终允许"), std::string::npos);
  // The refused "always" left the question open, and a narrower scope still settles it.
  EXPECT_EQ(Post("/api/host-tools/approvals/" + id, R"({"scope":"once"})").status, 200);
  EXPECT_EQ(asked.get().scope, Scope::Once);
}

TEST_F(BrokerRoutes, LateWindowAndGrace) {
  broker_->grace = 400ms;
  auto first = Listen();
  auto asked = AskAsync(LocalCommand());
  json::Value q = NextEvent(*first, "request");
  first.reset();  // the window reloads
  // The window is away for about 100 ms, well inside the 400 ms grace.
  std::this_thread::sleep_for(100ms);
  auto back = Listen();
  EXPECT_EQ(NextEvent(*back, "request")["id"], q["id"]);
  // Waiting 600 ms, longer than the grace, shows that the returning window cancelled the countdown
  // and did not merely delay it.
  EXPECT_EQ(asked.wait_for(600ms), std::future_status::timeout);
  back.reset();  // and leaves for good
  Answer a = asked.get();
  // With no window back within the grace, the result is unanswered, not a denial, so the caller
  // may turn elsewhere.
  EXPECT_FALSE(a.answered);
}

TEST_F(BrokerRoutes, WaitEndsExpired) {
  auto w = Listen();
  // 1.4 s rounds to the 1 second checked below, and the small delay before the broker computes it
  // cannot change that.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1400ms);
  auto asked = AskAsync(LocalCommand(), ctx);
  json::Value q = NextEvent(*w, "request");
  EXPECT_EQ(q["timeout_sec"], 1);
  Answer a = asked.get();
  // Unlike a missing window, running out of time counts as a decision, namely Deny.
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.scope, Scope::Deny);
  EXPECT_EQ(NextEvent(*w, "resolved")["reason"], "expired");
  cancel();
}

TEST_F(BrokerRoutes, CloseDuringAQuestion) {
  auto [queue, stop] = broker_->Subscribe();
  auto asked = AskAsync(LocalCommand());
  bool timed_out = false;
  // Receiving the request proves that the question is open before Close is called. Otherwise the
  // test might only cover asking a broker that is already closed.
  auto e = queue->Next(5s, &timed_out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "request");
  broker_->Close();
  Answer a = asked.get();
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.scope, Scope::Deny);
  EXPECT_FALSE(queue->Next(100ms, &timed_out));
  // Nothing returned without a timeout is how a reader tells a closed queue from a quiet one.
  EXPECT_FALSE(timed_out);
  // Close has already emptied the subscriber set, so both calls must pass without effect.
  stop();
  stop();
  // No window is left at this point, yet the result is Deny because the closed state is checked
  // before the subscriber count.
  EXPECT_EQ(broker_->Ask(base::Context::Background(), LocalCommand()).scope, Scope::Deny);
  auto [later, later_stop] = broker_->Subscribe();
  EXPECT_TRUE(later->closed());
}

}  // namespace
}  // namespace tolv::tools::approvals
