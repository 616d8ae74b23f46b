#include "internal/hosts/remote/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/gateway_test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::hosts::remote {
namespace {

using namespace std::chrono_literals;
using testing::StandInConnector;
using testing::WaitState;
using web::testing::RawClient;
using web::testing::TestServer;

// A one-shot gate the stand-in service waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true once and is never set back, so a Wait that starts after Open returns
  // at once and the two may come in either order. Guarded by mu.
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false when nobody opens the gate within 10 s, so a failing test ends instead of
  // blocking a server thread for good. The predicate also covers spurious wakeups.
  bool Wait() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return open; });
  }
};

// 8 MiB. It must stay a multiple of the 64 KiB block that /api/big writes, and so must one eighth
// of it, or the handler would miss its pause.
constexpr size_t kBigSize = 8 << 20;

// The stand-in for the remote workbench service.
void Remote(web::ResponseWriter& w, web::Request& r, Gate& gate, Gate& reached) {
  const std::string& p = r.path;
  // The second path is for the test whose session origin has a path of its own, /base.
  if (p == "/api/status" || p == "/base/api/status") {
    // Echoes what arrived, and sets what must not leave.
    w.header().Set("Content-Type", "application/json");
    w.header().Add("Set-Cookie", "remote=1");
    w.header().Set("Content-Security-Policy", "default-src *");
    w.header().Set("Access-Control-Allow-Origin", "*");
    // An ordinary field that has to come through, so that a gateway dropping every header would
    // fail too.
    w.header().Set("X-Remote", "yes");
    // The echo holds one "name: value" line per header value, which is why the tests search for a
    // name followed by a colon.
    std::string seen = "path=" + r.path + "\nquery=" + r.raw_query + "\n";
    for (const auto& f : r.header.fields()) {
      for (const auto& v : f.values) seen += f.name + ": " + v + "\n";
    }
    (void)w.Write(seen);
    return;
  }
  // The export answers like /api/typed when asked for a reply; without a
  // query it has no such route.
  if (p == "/api/typed" || (p == "/api/diagnostics/export" && !r.raw_query.empty())) {
    // ?status=N&type=T&disposition=D
    auto q = url::ParseQuery(r.raw_query);
    int status = 200;
    // Values are already decoded here: type=text%2Fhtml sets the type text/html. Without a type
    // parameter no Content-Type is set by this handler.
    for (auto& [k, v] : *q) {
      if (k == "status") status = std::stoi(v);
      if (k == "type") w.header().Set("Content-Type", v);
      if (k == "disposition") w.header().Set("Content-Disposition", v);
    }
    if (status >= 300 && status < 400) w.header().Set("Location", "/elsewhere");
    // The header fields have to be complete before this call, since it fixes the head of the
    // reply.
    w.WriteHeader(status);
    // HTTP allows no body on 204 and 304.
    if (status != 204 && status != 304) (void)w.Write("payload");
    return;
  }
  // These routes take the wanted type and disposition from request headers, which the gateway
  // forwards like any other custom field.
  if (p.starts_with("/api/browser/files/downloads/") || p == "/api/host-tools/icon") {
    w.header().Set("Content-Type", r.header.Get("X-Want-Type"));
    if (!r.header.Get("X-Want-Disposition").empty())
      w.header().Set("Content-Disposition", r.header.Get("X-Want-Disposition"));
    (void)w.Write("<svg/>");
    return;
  }
  if (p == "/api/events") {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    // Holds the second event back until the test has read the first one, so a gateway that
    // buffered the stream would leave the test waiting.
    if (!gate.Wait()) return;
    (void)w.Write("data: two\n\n");
    (void)w.Flush();
    // Then stay open until the client or the session goes.
    r.ctx.wait_for(20s);
    return;
  }
  if (p == "/api/big") {
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(kBigSize));
    std::string block(64 << 10, 'b');
    for (size_t sent = 0; sent < kBigSize; sent += block.size()) {
      // Pauses after 16 blocks of 64 KiB, which is 1 MiB. The equality is met only because sent
      // grows in steps that divide kBigSize / 8 exactly.
      if (sent == kBigSize / 8 && !gate.Wait()) return;
      // A failed write ends the handler, leaving the body shorter than the declared length.
      if (!w.Write(block)) return;
    }
    return;
  }
  if (p == "/api/trailer") {
    // A download whose status follows its body.
    w.header().Set("Content-Type", "application/x-tar");
    // A trailer field has to be announced in the head, before any of the body goes out.
    w.header().Set("Trailer", "X-Tolv-Clipboard-Status");
    (void)w.Write("archive bytes");
    (void)w.Flush();
    // Set after the flush has sent the head, so the value can only travel behind the body. The
    // query fail=1 selects "failed".
    w.header().Set("X-Tolv-Clipboard-Status", r.raw_query.find("fail") != std::string::npos ? "failed" : "ok");
    return;
  }
  if (p == "/api/upload") {
    // Reads the first part, tells the test, then the rest.
    std::string got;
    char buf[4096];
    // Five bytes is the length of "first", the upload's opening chunk. One read may return fewer,
    // hence the loop; an error or the end of the body leaves it early.
    while (got.size() < 5) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // Must come before the rest is read. The test sends its second chunk only after this opens, so
    // a gateway that gathered the whole upload first would never get here in time.
    reached.Open();
    auto rest = web::ReadAll(r.body);
    if (rest) got += *rest;
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("got " + got);
    return;
  }
  if (p == "/api/ws") {
    auto ws = web::Upgrade(w, r, {});
    if (!ws) return;
    // Echoes each message with its own type until a read or write fails, which is how the end of
    // the session reaches this handler.
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) return;
      if ((*ws)->WriteMessage(m->type, "echo: " + m->data)) return;
    }
  }
  if (p == "/api/expired") {
    // Plays a remote service that no longer accepts the session.
    web::Error(w, "expired", 401);
    return;
  }
  web::NotFound(w);
}

// Wires the chain local_ -> gw_ -> connector_ -> remote_ around a temporary directory. SetUp
// builds it from the remote end, because the connector needs the remote server's URL and the
// gateway needs the connector. The local server's handler looks up gw_ on each request, so that
// server has to go before the gateway does.
class GatewayTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    remote_ = std::make_unique<TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) { Remote(w, r, gate_, reached_); });
    connector_ = std::make_unique<StandInConnector>(remote_->URL(""));
    events_ = std::make_unique<testing::RemoteEventLog>(dir_);
    // Tests start with a client-only gateway. Those that need another mode, connector or merge set
    // it up and call MakeGateway again.
    MakeGateway(true);
  }
  void TearDown() override {
    // Stops the local server first, as its handler calls into gw_. The gateway is then closed
    // while the remote server still runs, and the event log goes before the temporary directory it
    // was given.
    local_.reset();
    if (gw_) gw_->Close();
    local_.reset();
    gw_.reset();
    remote_.reset();
    events_.reset();
    TempDirTest::TearDown();
  }

  // Replaces the gateway and the local server together. Connection ids and the local port from
  // before the call are void afterwards, so connect again. The connector is read here, so replace
  // connector_ before calling.
  void MakeGateway(bool client_only) {
    local_.reset();
    gw_.reset();
    GatewayOptions options;
    options.config_dir = dir_;
    options.client_only = client_only;
    options.client_platform = "linux";
    options.connect = connector_->Func();
    options.serve_saved_downloads = [this](web::ResponseWriter& w, const std::string& profile) {
      // Kept so a test can check which directory the gateway asked for, since the reply is the
      // same empty list for any profile.
      served_profile_ = profile;
      w.header().Set("Content-Type", "application/json");
      (void)w.Write("[]");
    };
    gw_ = std::make_unique<Gateway>(std::move(options), std::make_shared<Host>(*this));
    local_ = std::make_unique<TestServer>([this](web::ResponseWriter& w, web::Request& r) {
      // 299 is produced nowhere else in these tests, so it shows that Route returned false and
      // left the request to the service.
      if (!gw_->Route(w, r)) web::Error(w, "served here", 299);
    });
  }

  std::string served_profile_;  // the store the saved-download list was asked for

  // Connects the managed stand-in host; returns the connection id.
  std::string ConnectRemote() {
    ManagedTunnelConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.user = "u";
    auto started = gw_->ConnectManaged(cfg);
    // EXPECT and an early return stand in for ASSERT, which works only in functions returning
    // void. Callers get "" when the connection could not be started.
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return "";
    // A successful ConnectManaged only starts the connection. The id is taken from the state once
    // it reads "connected".
    auto state = WaitState(*gw_, [](const ConnectionState& s) { return s.state == "connected"; });
    EXPECT_EQ(state.state, "connected");
    return state.connection_id;
  }

  // Sends one GET on a fresh socket. The extra text is pasted into the head as it is, so each
  // field in it must end with \r\n. If the round trip fails, the caller gets a default Reply and
  // its own checks go on without a missing value to dereference.
  web::testing::Reply Get(std::string_view target, std::string extra = "") {
    RawClient c(local_->port());
    auto reply = c.RoundTrip("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             extra + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply) << target;
    return reply ? *reply : web::testing::Reply{};
  }

  std::vector<std::string> Log() { return events_->Lines(); }

  // The service's side: its diagnostics-export lock and its merge.
  class Host : public GatewayHost {
   public:
    // Copies the merge function as it is now. Assigning the fixture's merge_ later does not reach
    // a Host that already exists.
    explicit Host(GatewayTest& t) : t_(t), merge_(t.merge_) {}
    // Returns null when another export holds the lock. Otherwise the pointer is the lock: it owns
    // no memory, and its deleter unlocks the mutex when the last copy is dropped. A std::mutex
    // must be unlocked by the thread that locked it, so the token has to be dropped there too.
    std::shared_ptr<void> TryDiagnosticsExport() override {
      if (!t_.export_mu_.try_lock()) return nullptr;
      return std::shared_ptr<void>(&t_.export_mu_,
                                   [](void* m) { static_cast<std::mutex*>(m)->unlock(); });
    }
    base::Error MergeDiagnostics(web::ClientResponse& reply) override {
      // With no merge function set, the base class decides.
      return merge_ ? merge_(reply) : GatewayHost::MergeDiagnostics(reply);
    }

   private:
    GatewayTest& t_;
    std::function<base::Error(web::ClientResponse&)> merge_;
  };

  std::unique_ptr<testing::RemoteEventLog> events_;
  std::mutex export_mu_;
  // The service's merge of forwarded bundles; set before MakeGateway.
  std::function<base::Error(web::ClientResponse&)> merge_;
  Gate gate_, reached_;
  std::unique_ptr<TestServer> remote_;
  std::unique_ptr<StandInConnector> connector_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<TestServer> local_;
};

TEST_F(GatewayTest, ForwardedRequestLeavesCredentialsAndHopFieldsBehind) {
  const std::string id = ConnectRemote();
  // The first connection parameter picks the session, yet both must vanish from the query. What is
  // left, b=2 and a=x%20y, arrives as a=x+y&b=2, with the space written as a plus sign.
  auto reply = Get("/api/status?b=2&connection=" + id + "&a=x%20y&connection=other",
                   "Cookie: tolv_session_1=secret\r\nAuthorization: Bearer t\r\n"
                   "Proxy-Authorization: p\r\nIdempotency-Key: k\r\nX-Idempotency-Key: k\r\n"
                   "X-Forwarded-For: 1.2.3.4\r\nForwarded: for=x\r\nKeep-Alive: 5\r\n"
                   "X-Custom: kept\r\nOrigin: http://127.0.0.1:1\r\n");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& seen = reply.body;
  EXPECT_NE(seen.find("path=/api/status\n"), std::string::npos) << seen;
  // The connection parameters are gone, the rest sorted by name.
  EXPECT_NE(seen.find("query=a=x+y&b=2\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Custom: kept"), std::string::npos) << seen;
  // Origin and Host are rewritten to the remote server's own address; the browser's values do not
  // reach it.
  EXPECT_NE(seen.find("Origin: " + remote_->URL("") + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(remote_->port())), std::string::npos);
  // Some names cover two fields: "Authorization:" also matches inside "Proxy-Authorization:", and
  // "Idempotency-Key:" inside "X-Idempotency-Key:".
  for (const char* gone : {"Cookie", "Authorization", "Idempotency-Key", "X-Forwarded-For",
                           "Forwarded", "Keep-Alive", "X-Tolv-Connection", "secret"}) {
    EXPECT_EQ(seen.find(std::string(gone) + ":"), std::string::npos) << gone << "\n" << seen;
  }
  // The loop looks for names with a colon. This finds the cookie's value wherever it might have
  // ended up.
  EXPECT_EQ(seen.find("secret"), std::string::npos);
  // What the remote service set for its own browser stays there.
  EXPECT_FALSE(reply.header.Has("Set-Cookie"));
  EXPECT_FALSE(reply.header.Has("Content-Security-Policy"));
  EXPECT_FALSE(reply.header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header.Get("X-Remote"), "yes");
}

TEST_F(GatewayTest, TheHeaderNamesTheConnectionBeforeTheParameter) {
  const std::string id = ConnectRemote();
  auto by_header = Get("/api/status?connection=stale", "X-Tolv-Connection: " + id + "\r\n");
  EXPECT_EQ(by_header.status, 200) << by_header.body;
  // A stale header is final: the valid id in the query is not used as a fallback.
  auto stale_header = Get("/api/status?connection=" + id, "X-Tolv-Connection: stale\r\n");
  EXPECT_EQ(stale_header.status, 409);
  EXPECT_EQ(stale_header.body, "连接不可用或已切换，请重新选择工作环境\n");
}

TEST_F(GatewayTest, OriginPathAndQueryComeFirst) {
  // A session origin with a path and a query of its own.
  connector_ = std::make_unique<StandInConnector>(remote_->URL("/base?k=1"));
  // The gateway takes its connector when it is built, so the new one needs a new gateway.
  MakeGateway(true);
  const std::string id = ConnectRemote();
  auto reply = Get("/api/status?z=1&connection=" + id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The origin /base?k=1 and the request /api/status?z=1 join to /base/api/status?k=1&z=1, the
  // origin's part in front both times.
  EXPECT_NE(reply.body.find("path=/base/api/status\nquery=k=1&z=1\n"), std::string::npos)
      << reply.body;
}

TEST_F(GatewayTest, RequestsThatCannotBeForwarded) {
  struct Case {
    bool client_only;
    bool connect;
    std::string method, target, extra;
    int status;
    std::string body;  // "" with status 299: left to the service
  };
  // Marks the place of the real connection id, which is known only after connecting.
  const std::string live = "LIVE";
  // The name "local" is judged by mode: a client-only gateway answers 409, as it has no local
  // environment to offer, while full mode leaves the request to the service with 299.
  const Case cases[] = {
      // Nothing selected in a client-only service.
      {true, false, "GET", "/api/status", "", 409, "请先连接远程主机\n"},
      {true, false, "GET", "/api/status?connection=local", "", 409, "请先连接远程主机\n"},
      // This computer's own paths are never forwarded.
      {true, false, "GET", "/api/diagnostics/events", "", 299, ""},
      {true, true, "POST", "/api/session", "", 299, ""},
      {true, true, "GET", "/api/remote/manifest", "", 299, ""},
      {true, true, "GET", "/index.html", "", 299, ""},
      // Full mode without a remote host serves local requests itself.
      {false, false, "GET", "/api/status", "", 299, ""},
      {false, false, "GET", "/api/status", "X-Tolv-Connection: local\r\n", 299, ""},
      {false, false, "GET", "/api/status?connection=abc", "", 409,
       "连接已经切换，请重新打开当前工作台\n"},
      // Remote: a request must name the live connection.
      {true, true, "GET", "/api/status", "", 409, "连接不可用或已切换，请重新选择工作环境\n"},
      {true, true, "GET", "/api/status?connection=old", "", 409,
       "连接不可用或已切换，请重新选择工作环境\n"},
      // Remote: routes of this computer, refused before the session check.
      {true, true, "GET", "/api/projects/client-share", "", 404, "404 page not found\n"},
      {true, true, "POST", "/api/host-tools/approvals/channel", "", 404, "404 page not found\n"},
      {true, true, "POST", "/api/host-tools/client-bridge", "", 404, "404 page not found\n"},
      {true, true, "POST", "/api/host-tools", "", 403, "请在本机 Tolv 窗口管理远程插件\n"},
      {true, true, "GET", "/api/agent-awake", "", 403, "请切换到本机 Mac 环境管理 Agent 防休眠\n"},
      {true, true, "POST", "/api/environment/storage/recover", "", 403,
       "请在虚拟机所在电脑上调整环境存储\n"},
      {true, true, "GET", "/api/mobile/cli/sessions?connection=LIVE", "", 403,
       "手机只连接当前电脑的 Tolv 环境\n"},
      {true, true, "DELETE", "/api/mobile-pair?connection=LIVE", "", 403,
       "请切换到这台电脑的本机环境，再管理手机配对\n"},
  };
  for (const Case& c : cases) {
    // A fresh gateway for each row, so that no connection from an earlier row is still live.
    MakeGateway(c.client_only);
    std::string id = c.connect ? ConnectRemote() : "";
    std::string target = c.target;
    if (auto at = target.find(live); at != std::string::npos) target.replace(at, live.size(), id);
    RawClient client(local_->port());
    // Written out by hand because Get sends only GET. The zero Content-Length tells the server
    // that a POST has no body to wait for.
    auto reply = client.RoundTrip(c.method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + c.extra +
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << target;
    // A 299 body comes from the fixture's own handler and says nothing about the gateway.
    if (c.status != 299) {
      EXPECT_EQ(reply->body, c.body) << c.method << " " << target;
    }
  }
}

TEST_F(GatewayTest, TheSavedDownloadsOfARemoteInstanceAreThisComputersStore) {
  MakeGateway(true);
  const std::string id = ConnectRemote();
  RawClient client(local_->port());
  auto reply = client.RoundTrip("GET /api/browser/files/saved?connection=" + id +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, "[]");
  EXPECT_TRUE(served_profile_.starts_with(dir_ + "/remote-downloads/")) << served_profile_;
}

TEST_F(GatewayTest, ReplyFilter) {
  const std::string id = ConnectRemote();
  // Mixes upper and lower case to show that both are accepted in the id.
  const std::string uuid = "0123abcd-89AB-4def-8123-456789abcdef";
  struct Case {
    std::string target;
    std::string extra;
    int status;
    std::string content_type;
    std::string disposition;
    bool sandboxed = false;
  };
  // On 502 rows the type and disposition columns are not compared. The download rows show a forced
  // type and disposition: text/html becomes application/octet-stream, "inline" becomes
  // "attachment" with the name a b.txt kept, and the name ../x/y is replaced by "download".
  const Case cases[] = {
      {"/api/typed?type=text%2Fhtml", "", 502, "", ""},
      {"/api/typed?type=text%2Fplain%3B+charset%3Dutf-8", "", 200, "text/plain; charset=utf-8", ""},
      {"/api/typed?type=APPLICATION%2FJSON", "", 200, "APPLICATION/JSON", ""},
      {"/api/typed?type=application%2Fjavascript", "", 502, "", ""},
      {"/api/typed?type=image%2Fsvg%2Bxml", "", 502, "", ""},
      {"/api/typed?type=text%2Fplain%3B+charset", "", 502, "", ""},  // a broken parameter
      {"/api/typed?type=", "", 502, "", ""},                         // an empty type
      {"/api/typed?status=302&type=text%2Fplain", "", 502, "", ""},
      {"/api/typed?status=304&type=text%2Fplain", "", 502, "", ""},
      {"/api/typed?status=204", "", 204, "", ""},
      {"/api/typed?status=500&type=application%2Fjson", "", 500, "application/json", ""},
      {"/api/host-tools/icon", "X-Want-Type: image/svg+xml\r\n", 200, "image/svg+xml", "", true},
      {"/api/browser/files/downloads/" + uuid + "/content",
       "X-Want-Type: text/html\r\nX-Want-Disposition: inline; filename=\"a b.txt\"\r\n", 200,
       "application/octet-stream", "attachment; filename=\"a b.txt\""},
      {"/api/browser/files/downloads/" + uuid + "/content",
       "X-Want-Type: text/html\r\nX-Want-Disposition: attachment; filename=\"../x/y\"\r\n", 200,
       "application/octet-stream", "attachment; filename=download"},
      {"/api/browser/files/downloads/" + uuid + "/content",
       "X-Want-Type: text/html\r\nX-Want-Disposition: attachment; "
       "filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf\r\n",
       200, "application/octet-stream", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf"},
      // Not a UUID: the ordinary rules apply.
      {"/api/browser/files/downloads/not-a-uuid/content", "X-Want-Type: text/html\r\n", 502, "",
       ""},
  };
  for (const Case& c : cases) {
    std::string sep = c.target.find('?') == std::string::npos ? "?" : "&";
    auto reply = Get(c.target + sep + "connection=" + id, c.extra);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 502) {
      // Each refusal gives the same text whatever the reason, so the reasons can be told apart
      // only in the log.
      EXPECT_EQ(reply.body, "远程连接已中断；已提交的操作请重连后核对\n") << c.target;
      continue;
    }
    EXPECT_EQ(reply.header.Get("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(reply.header.Get("Content-Disposition"), c.disposition) << c.target;
    // Only the icon row expects a policy. SVG can carry script, so it is let through with a
    // sandbox around it.
    EXPECT_EQ(reply.header.Has("Content-Security-Policy"), c.sandboxed) << c.target;
    if (c.sandboxed) {
      EXPECT_EQ(reply.header.Get("Content-Security-Policy"),
                "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    }
  }
  // The reasons the user does not see are in the log, without the query.
  auto log = Log();
  ASSERT_FALSE(log.empty());
  // The first line belongs to the first row, the text/html reply. It names the path but not the
  // query, and the loop below makes sure no line holds the connection id.
  EXPECT_EQ(log.front(), "warn forward GET /api/typed: remote active content is refused");
  for (const std::string& line : log) EXPECT_EQ(line.find(id), std::string::npos) << line;
}

TEST_F(GatewayTest, EventStreamArrivesEventByEventAndEndsWithTheSession) {
  const std::string id = ConnectRemote();
  RawClient c(local_->port());
  ASSERT_TRUE(c.Send("GET /api/events?connection=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Type"), "text/event-stream");
  // The first event comes through while the service still holds the second.
  auto one = c.ReadChunk();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "data: one\n\n");
  gate_.Open();
  auto two = c.ReadChunk();
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "data: two\n\n");
  // Ending the connection ends the stream, and later requests are refused.
  EXPECT_FALSE(gw_->manager().Disconnect(id));
  c.ReadToEOF();
  EXPECT_TRUE(c.AtEOF());
  auto after = Get("/api/status?connection=" + id);
  EXPECT_EQ(after.status, 409);
}

TEST_F(GatewayTest, BodiesStreamBothWays) {
  const std::string id = ConnectRemote();
  // A large download: the first part arrives while the service still holds
  // the rest, so the reply is never gathered whole.
  {
    RawClient c(local_->port());
    ASSERT_TRUE(c.Send("GET /api/big?connection=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(kBigSize));
    auto first = c.ReadExactly(kBigSize / 8);
    ASSERT_TRUE(first);
    gate_.Open();
    auto rest = c.ReadExactly(kBigSize - kBigSize / 8);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size() + first->size(), kBigSize);
    EXPECT_EQ(rest->find_first_not_of('b'), std::string::npos);
  }
  // An upload: the service reads the first part before the rest is sent.
  {
    RawClient c(local_->port());
    // Sends the head and one chunk of five bytes, but no closing chunk, so the body is still open
    // when the test waits below.
    ASSERT_TRUE(c.Send("POST /api/upload?connection=" + id +
                       " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
    ASSERT_TRUE(reached_.Wait());
    // A six-byte chunk, then the zero-length chunk that ends the body.
    ASSERT_TRUE(c.Send("6\r\n-later\r\n0\r\n\r\n"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "got first-later");
  }
}

TEST_F(GatewayTest, ATrailerFollowsTheForwardedBody) {
  const std::string id = ConnectRemote();
  web::Client client;
  for (const std::string want : {"ok", "failed"}) {
    auto resp = client.Get(base::Context::Background(),
                           "http://127.0.0.1:" + std::to_string(local_->port()) +
                               "/api/trailer?connection=" + id + (want == "ok" ? "" : "&fail=1"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.Get("Trailer"), "X-Tolv-Clipboard-Status");
    // Trailers follow the last byte of the body, so the body has to be read to its end before
    // trailer() is asked.
    auto body = web::ReadAll(resp->body.get());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "archive bytes");
    EXPECT_EQ(resp->body->trailer().Get("X-Tolv-Clipboard-Status"), want);
  }
}

// A masked client text frame.
std::string ClientFrame(std::string_view text) {
  std::string f;
  // Final fragment (0x80) plus the text opcode (0x1).
  f += static_cast<char>(0x81);
  // The high bit says the payload is masked, which WebSocket requires of clients. For "hello" the
  // byte is 0x80 | 5 = 0x85.
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  // Each byte is XORed with the mask byte at its position modulo 4; 'h' (0x68) with 1 goes out as
  // 0x69.
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

TEST_F(GatewayTest, WebSocketIsCarriedBothWaysUntilTheSessionEnds) {
  const std::string id = ConnectRemote();
  RawClient c(local_->port());
  ASSERT_TRUE(c.Send("GET /api/ws?connection=" + id +
                     " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  EXPECT_EQ(head->header.Get("Upgrade"), "websocket");
  // The protocol derives this value from the request's key, so the handshake holds only if the key
  // and the answer match from end to end.
  EXPECT_EQ(head->header.Get("Sec-Websocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  for (std::string text : {"hello", "again"}) {
    ASSERT_TRUE(c.Send(ClientFrame(text)));
    // Two header bytes, six for "echo: " and then the text, so 13 bytes for "hello". Server frames
    // carry no mask, hence no four extra bytes.
    auto frame = c.ReadExactly(2 + 6 + text.size());
    ASSERT_TRUE(frame);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), 0x81);
    EXPECT_EQ(frame->substr(2), "echo: " + text);
  }
  EXPECT_FALSE(gw_->manager().Disconnect(id));
  c.ReadToEOF();
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(GatewayTest, AnExpiredRemoteSessionEndsTheConnection) {
  const std::string id = ConnectRemote();
  auto reply = Get("/api/expired?connection=" + id);
  // The remote service's 401 is not passed on; the browser sees the gateway's own failure reply.
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "远程连接已中断；已提交的操作请重连后核对\n");
  // The reply and the change of state need not arrive together, so the test waits for "failed"
  // before it reads the error.
  auto state = WaitState(*gw_, [](const ConnectionState& s) { return s.state == "failed"; });
  EXPECT_EQ(state.error_code, "connection_lost");
  EXPECT_EQ(state.message, "远程连接已中断，请重新连接并核对云端任务");
  EXPECT_EQ(Get("/api/status?connection=" + id).status, 409);
}

TEST_F(GatewayTest, OneDiagnosticsExportAtATime) {
  const std::string id = ConnectRemote();
  // Plays an export already under way: TryDiagnosticsExport finds the mutex taken and returns
  // null.
  std::unique_lock held(export_mu_);
  auto busy = Get("/api/diagnostics/export?connection=" + id);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "正在导出另一份诊断包，请稍候\n");
  held.unlock();
  // Free again: forwarded (the stand-in has no such route: 404 as plain text).
  auto free = Get("/api/diagnostics/export?connection=" + id);
  EXPECT_EQ(free.status, 404);
  // Released once the forwarded request is over.
  bool released = false;
  // The lock may be dropped a little after the reply has arrived. This retries for about 5 s at
  // most, 1000 times 5 ms.
  for (int i = 0; i < 1000 && !released; ++i) {
    released = export_mu_.try_lock();
    if (!released) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(released);
  export_mu_.unlock();
}

// Only a 200 zip reply of the export reaches the merge; what the merge
// makes of it is what the browser gets, and a merge failure becomes the
// gateway's own failure reply with the reason in the log.
TEST_F(GatewayTest, DiagnosticsExportRepliesGoThroughTheMerge) {
  // Atomic because the merge runs while a server handles the request, and the test reads the count
  // from its own thread.
  std::atomic<int> merges{0};
  merge_ = [&](web::ClientResponse& reply) -> base::Error {
    ++merges;
    // Reading uses up the body, so a successful merge has to put a new one in its place.
    auto body = web::ReadAll(reply.body.get());
    if (!body) return body.error();
    if (reply.header.Get("Content-Disposition") == "bad") {
      return base::Error::New("merge refused the bundle");
    }
    const std::string merged = "merged(" + *body + ")";
    // The length is held in two places and both must match the new body: "payload" has 7 bytes,
    // "merged(payload)" has 15.
    reply.content_length = static_cast<int64_t>(merged.size());
    reply.header.Set("Content-Length", std::to_string(merged.size()));
    reply.body = web::NewStringResponseBody(merged);
    return {};
  };
  // The gateway from SetUp copied an empty merge function, so a new one is needed.
  MakeGateway(true);
  const std::string id = ConnectRemote();
  struct Case {
    const char* query;
    int status;
    std::string body;
    int merged;  // merges seen so far
  };
  // The counts add up over the rows. The second row decodes to "application/zip; x=1", so
  // parameters do not keep a reply from the merge. In the last row the merge runs and fails, which
  // raises the count although the client gets 502.
  const Case cases[] = {
      {"status=200&type=application/zip", 200, "merged(payload)", 1},
      {"status=200&type=application/zip%3B%20x%3D1", 200, "merged(payload)", 2},
      {"status=404&type=text/plain", 404, "payload", 2},
      {"status=200&type=application/json", 200, "payload", 2},
      {"status=200&type=text/html", 502, "远程连接已中断；已提交的操作请重连后核对\n", 2},
      {"status=200&type=application/zip&disposition=bad", 502,
       "远程连接已中断；已提交的操作请重连后核对\n", 3},
  };
  for (const Case& c : cases) {
    // The previous export holds the lock until its handler returns, which
    // may be a moment after its reply arrived here.
    { std::lock_guard wait_for_previous(export_mu_); }
    auto reply = Get("/api/diagnostics/export?" + std::string(c.query) + "&connection=" + id);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    EXPECT_EQ(merges, c.merged) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(c.body.size())) << c.query;
    }
  }
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "warn forward GET /api/diagnostics/export: merge refused the bundle"),
            log.end());
  // Another path with the same reply is never merged.
  auto typed = Get("/api/typed?status=200&type=application/zip&connection=" + id);
  EXPECT_EQ(typed.body, "payload");
  EXPECT_EQ(merges, 3);
}

TEST(RequestConnectionTest, HeaderThenFirstParameter) {
  struct Case {
    std::string header, query, want;
  };
  // The last row has a first value with a broken escape, %zz. It is skipped, and the next
  // connection parameter counts.
  const Case cases[] = {{"h", "connection=q", "h"},
                        {"", "a=1&connection=q1&connection=q2", "q1"},
                        {"", "connection=a%20b", "a b"},
                        {"", "x=1", ""},
                        {"", "connection=%zz&connection=ok", "ok"}};
  for (const Case& c : cases) {
    web::Request r;
    if (!c.header.empty()) r.header.Set("X-Tolv-Connection", c.header);
    r.raw_query = c.query;
    EXPECT_EQ(RequestConnection(r), c.want) << c.query;
  }
}

TEST(ConnectionTransportTest, StampsACopyOfTheRequest) {
  // Stands in for the inner transport and keeps the header it was handed, so the test can compare
  // it with the caller's request.
  struct Recording : web::RoundTripper {
    web::Header seen;
    base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override {
      seen = req.header;
      web::ClientResponse resp;
      resp.status = 200;
      resp.body = web::NewStringResponseBody("");
      return resp;
    }
  };
  auto base = std::make_shared<Recording>();
  ConnectionTransport t(base, "conn-1");
  auto req = web::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(req);
  // An old value that must be replaced, not joined: the inner transport has to see a single
  // "conn-1", while the caller's own request keeps "old".
  req->header.Set("X-Tolv-Connection", "old");
  ASSERT_TRUE(t.RoundTrip(*req));
  EXPECT_EQ(base->seen.Values("X-Tolv-Connection"), std::vector<std::string>{"conn-1"});
  EXPECT_EQ(req->header.Get("X-Tolv-Connection"), "old");
}

TEST(ClientDownloadProfileTest, RemoteNeedsAValidInstance) {
  ClientContext local;
  // A context left at its defaults uses the configuration directory itself.
  EXPECT_EQ(*ClientDownloadProfile("/cfg", local), "/cfg");
  ClientContext remote;
  remote.mode = "remote";
  remote.instance_id = std::string(64, 'f');
  EXPECT_EQ(*ClientDownloadProfile("/cfg", remote), "/cfg/remote-downloads/" + remote.instance_id);
  // The id becomes a directory name, so it is checked strictly: upper case, 63 characters instead
  // of 64, and a path such as ../x are all refused with an error.
  for (std::string bad : {std::string(64, 'F'), std::string(63, 'a'), std::string("../x")}) {
    remote.instance_id = bad;
    auto r = ClientDownloadProfile("/cfg", remote);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "远程实例身份无效");
  }
}

}  // namespace
}  // namespace tolv::hosts::remote
