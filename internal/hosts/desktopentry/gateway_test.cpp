/*
 * Drives the desktop gateway through the client routes of a remote gateway, with one in-process
 * HTTP server standing in for the workbench behind both local and remote targets. The fixture
 * gives the two gateways one host store and one connector and joins them with SetDesktop. A
 * typical test posts a candidate under the current connection id, polls the context until the
 * connection state settles, commits, and then forwards requests under the candidate's id, which
 * has become the connection id. Connection attempts run apart from the request that starts them,
 * so a fake's answers must be arranged before the candidate is posted.
 */
#include "internal/hosts/desktopentry/gateway.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/gateway_test_util.h"
#include "internal/foundation/trustedlogin/protocol.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::hosts::desktopentry {
namespace {

using namespace std::chrono_literals;
using remote::testing::SendClientRoute;
using remote::testing::StandInConnector;
using web::testing::TestServer;

// The token Host hands out and Share sends back in its body. It differs from the
// "controller-token" of FakeLink, so the two cannot be mistaken for each other in a forwarded
// login.
constexpr std::string_view kToken = "controller-token-of-this-entry";

// The stand-in workbench service behind both kinds of target.
struct StandIn {
  // The remote side of folder shares.
  remote::testing::RemoteSide shares;
  std::atomic<int> suspends{0};
  // 204 lets a local view be left. With 501 a disconnect is answered 409 and the local target
  // stays active.
  std::atomic<int> suspend_status{204};
  // The local controller's trusted-login route: what it answers and what it
  // was sent.
  std::mutex mu;
  int login_status = 200;                 // guarded by mu
  std::string login_reply = "{}";         // guarded by mu
  std::vector<std::string> login_bodies;  // guarded by mu
  // Declared last and so destroyed first, while the counters, the mutex and the login fields its
  // handler uses still exist.
  std::unique_ptr<TestServer> server;
  // The handler captures this, so the object has to stay where it was built; its mutex and atomics
  // already rule out copying and moving.
  StandIn() {
    server = std::make_unique<TestServer>([this](web::ResponseWriter& w, web::Request& r) {
      if (r.path == "/api/projects/client-share") {
        shares.Handle(w, r);
        return;
      }
      if (r.path == "/api/desktop-local/trusted-login" && r.method == "POST") {
        auto body = web::ReadAll(r.body);
        std::lock_guard lock(mu);
        // A body that cannot be read is recorded as an empty string, so the number of entries
        // still equals the number of login requests that arrived. The lock is held through the
        // reply, which keeps status and text from the same set_answer call together.
        login_bodies.push_back(body ? *body : "");
        w.WriteHeader(login_status);
        (void)w.Write(login_reply);
        return;
      }
      if (r.path == "/api/account/suspend" && r.method == "POST") {
        // Counted before the status is chosen, so a suspend answered with a refusal counts as
        // well.
        ++suspends;
        w.WriteHeader(suspend_status.load());
        return;
      }
      if (r.path == "/api/status") {
        (void)w.Write("status from stand-in");
        return;
      }
      // The keep-awake test relies on this 404: it can only come from here, and so proves that the
      // gateway let the request through.
      web::NotFound(w);
    });
  }
};

// The control record of the stand-in local controller.
class FakeLink : public ControllerLink {
 public:
  // closed is a reference to a counter inside FakeLocal, so a link must not outlive the FakeLocal
  // that made it.
  FakeLink(std::string origin, std::string token, std::atomic<int>& closed)
      : origin_(std::move(origin)), token_(std::move(token)), closed_(closed) {}
  // Pairs with opened_links. The trusted-login test compares the two after each case to see that
  // the gateway dropped its link on refusals too.
  ~FakeLink() override { ++closed_; }
  const std::string& origin() const override { return origin_; }
  const std::string& token() const override { return token_; }
  // Gives an error only when the exchange itself fails. An HTTP refusal such as 404 is still a
  // result, which is how the gateway can tell an older controller from one it cannot reach.
  base::Result<std::pair<int, std::string>> PostJSON(const base::Context& ctx,
                                                     std::string_view path,
                                                     const std::string& body) override {
    auto req = web::NewRequest(ctx, "POST", origin_ + std::string(path), body);
    if (!req) return base::Fail(req.error());
    req->header.Set("Content-Type", "application/json");
    web::Client client;
    auto resp = client.Do(std::move(*req));
    if (!resp) return base::Fail(resp.error());
    // The outcome of the read is kept and looked at only after the body is closed, so a failed
    // read closes it too.
    auto text = web::ReadAll(resp->body.get());
    (void)resp->body->Close();
    if (!text) return base::Fail(text.error());
    return std::pair<int, std::string>{resp->status, *text};
  }

 private:
  std::string origin_, token_;
  std::atomic<int>& closed_;
};

// A local controller whose sessions reach the stand-in service.
class FakeLocal : public LocalController {
 public:
  explicit FakeLocal(std::string origin) : origin_(std::move(origin)) {}

  // control_available set to false plays a controller without a control record. A control_origin
  // that is set plays another controller, because it no longer matches the origin the sessions
  // were made with. opened_links rises only when a link is really handed out, so it can be
  // compared with closed_links.
  base::Result<std::unique_ptr<ControllerLink>> OpenControl(const base::Context&) override {
    if (!control_available) return base::Fail("control service is unavailable");
    ++opened_links;
    return std::make_unique<FakeLink>(control_origin.empty() ? origin_ : control_origin,
                                      "controller-token", closed_links);
  }

  // Ends in Connect, so hold, fail and the connects counter act on both ways to a session.
  base::Result<std::shared_ptr<remote::Session>> Attach(const base::Context& ctx,
                                                        std::string_view id) override {
    attached_id = std::string(id);
    return Connect(ctx);
  }
  base::Result<std::shared_ptr<remote::Session>> Connect(const base::Context& ctx) override {
    ++connects;
    // Blocks until the attempt's context is cancelled, which keeps a candidate in "connecting" for
    // as long as a test needs. The result is then the context's error, not a session.
    if (hold.load()) {
      ctx.wait();
      return base::Fail(ctx.err());
    }
    if (!fail.empty()) return base::Fail(fail);
    remote::PublicManifest m;
    m.api_protocol = 1;
    // The tests look for these 64 characters again, as instance_id in the context and in the login
    // request sent to the controller.
    m.instance_id = std::string(64, 'e');
    m.platform = "linux";
    // The session gets a context of its own below the caller's, and its close function cancels
    // that one, so closing a session leaves the caller's context alone.
    auto [sctx, cancel] = base::WithCancel(ctx);
    auto s = std::make_shared<remote::Session>(sctx, m, origin_, [cancel] {
      cancel();
      return base::Error{};
    });
    s->transport = std::make_shared<web::Transport>();
    web::ClientOptions opts;
    // The client is built on the transport stored in the session, so both fields work on one and
    // the same transport.
    opts.transport = s->transport;
    s->client = std::make_shared<web::Client>(opts);
    return s;
  }
  // Counts the call before giving release_err, so a refused attempt counts too. The stop flag
  // picks the counter: true adds to stops, false to releases.
  base::Error Release(const base::Context&, bool stop, const DesktopLocalStatus&) override {
    (stop ? stops : releases)++;
    return release_err;
  }
  base::Result<bool> ReleaseOwnedIdle(const base::Context&, const DesktopLocalStatus&) override {
    ++owned_idle_asks;
    return owned_idle;
  }
  DesktopLocalStatus Status(const base::Context&) override {
    std::lock_guard lock(mu);
    return status;
  }
  base::Error ReleaseUnused(const base::Context&,
                            const std::shared_ptr<remote::Session>&) override {
    ++unused_releases;
    return {};
  }
  void SetStatus(DesktopLocalStatus s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }

  std::mutex mu;
  // This status counts as idle: closing the gateway with it releases the controller once, while
  // the same status with live_terminals at 2 releases nothing. The 64 ones are the controller id
  // that a local-stop request has to repeat.
  DesktopLocalStatus status{true, true, true, false, false, 0, std::string(64, '1'), ""};
  std::atomic<bool> hold{false};
  // Read by a connection attempt without a lock, so a test sets it before posting the candidate.
  // Empty means that the attempt succeeds.
  std::string fail;
  std::string attached_id;
  base::Error release_err;
  bool owned_idle = false;
  std::atomic<int> connects{0}, releases{0}, stops{0}, owned_idle_asks{0}, unused_releases{0};
  std::atomic<bool> control_available{true};
  std::string control_origin;  // empty: the sessions' origin
  std::atomic<int> opened_links{0}, closed_links{0};

 private:
  std::string origin_;
};

class DesktopGatewayTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    connector_ = std::make_unique<StandInConnector>(stand_in_.server->URL(""));
    local_ = std::make_shared<FakeLocal>(stand_in_.server->URL(""));
    connector_->SetCapabilities({{"client_project_share", true}});
    remote::GatewayOptions options;
    options.config_dir = dir_ + "/config";
    ASSERT_EQ(::mkdir(options.config_dir.c_str(), 0700), 0);
    options.client_only = false;
    options.client_platform = "linux";
    options.connect = connector_->Func();
    // Gets the address of hold_, not its present value, so a signal that NewHold sets later still
    // applies to the shares opened after it.
    options.open_folder_share = remote::testing::RecordingShares(&open_shares_, &hold_);
    options.share_confirm_window = 10s;
    // Retries come every 5 ms to keep the tests quick, while the window of 10 s leaves room for a
    // slow machine.
    options.share_confirm_retry = 5ms;
    // The drain says when it starts waiting for the shares it ends.
    events_ = std::make_unique<remote::testing::RemoteEventLog>(dir_);
    events_->Watch([this](const std::string&, const std::string& message) {
      // Without this notify a held share would go on serving while the drain waits for it. hold_
      // is null in tests that never call NewHold, hence the check.
      if (message.starts_with("ending ") && hold_) hold_->notify();
    });
    gw_ = std::make_unique<remote::Gateway>(options, std::make_shared<Host>());
    GatewayEnv denv;
    // Both gateways work on one store, so the host saved below through gw_ is also known to
    // desktop_ when a candidate names it.
    denv.store = gw_->shared_store();
    denv.connect = connector_->Func();
    denv.local = local_;
    denv.client_platform = "linux";
    // Gives 63 letters and a digit counting from 0, so successive ids differ and have the expected
    // 64 characters. The digit wraps: the eleventh token equals the first, so a test that compares
    // ids must not draw more than ten.
    denv.random_token = [this] { return std::string(63, 'a') + char('0' + (tokens_++ % 10)); };
    desktop_ = std::make_shared<DesktopGateway>(denv);
    gw_->SetDesktop(desktop_);
    remote::HostProfile host;
    host.name = "build box";
    host.host = "127.0.0.1";
    host.user = "u";
    host.auth.kind = "agent";
    auto saved = gw_->store().Upsert(host);
    ASSERT_TRUE(saved) << saved.error().message();
    host_id_ = saved->id;
  }
  void TearDown() override {
    // Releases the shares of every hold first, including those of earlier NewHold calls, so that
    // Close does not wait for one that is still held back.
    for (const auto& hold : holds_) hold->notify();
    gw_->Close();
    gw_.reset();
    // Checked once the gateway is gone: by then each share a test opened must have ended.
    EXPECT_EQ(open_shares_.load(), 0);
    // The log goes after the gateway, which may still write events while closing, and before the
    // base class clears up the directory it was given.
    events_.reset();
    TempDirTest::TearDown();
  }

  // The service's side: the trusted view and the folder picker's token.
  class Host : public remote::GatewayHost {
   public:
    bool HasTrustedView(const web::Request& r) override {
      // Stands for the window's own trust check: a request counts as trusted exactly when Forward
      // was told to set this header.
      return r.header.Get("X-Test-Trusted-View") == "1";
    }
    std::string ControllerToken() override { return std::string(kToken); }
  };

  // A body that is not JSON fails the test and gives a null value, so callers need no check of
  // their own.
  json::Value Context() {
    auto w = SendClientRoute(*gw_, "GET", "context");
    auto v = json::Parse(w.body());
    EXPECT_TRUE(v) << w.body();
    return v ? *v : json::Value();
  }
  web::ResponseRecorder Post(const std::string& action, const SwitchRequest& req) {
    return SendClientRoute(*gw_, "POST", action, *json::Encode(req));
  }
  // Waits until the candidate's state is not "connecting".
  std::string WaitCandidate() {
    // 2000 rounds of 5 ms allow at least 10 s. An empty result means that there is no candidate,
    // and "timeout" that it was still connecting at the end; neither equals a state the tests
    // expect.
    for (int i = 0; i < 2000; ++i) {
      json::Value c = Context();
      if (!c.contains("candidate")) return "";
      std::string state = c["candidate"]["connection"]["state"];
      if (state != "connecting") return state;
      std::this_thread::sleep_for(5ms);
    }
    return "timeout";
  }
  // A committed local target; gives its connection id.
  std::string CommitLocal() {
    // Each action must carry the connection id that is current when it is sent, so the helper
    // reads it afresh. Commit uses the same one, because preparing a candidate does not change it.
    const std::string gen = Context()["connection_id"];
    auto cand = Post("candidate", {.connection_id = gen, .mode = "local"});
    EXPECT_EQ(cand.status(), 202) << cand.body();
    auto v = json::Parse(cand.body());
    const std::string id = (*v)["id"];
    EXPECT_EQ(WaitCandidate(), "connected");
    auto commit = Post("commit", {.connection_id = gen, .candidate_id = id});
    EXPECT_EQ(commit.status(), 200) << commit.body();
    return id;
  }
  // A committed remote target of the saved host; gives its connection id.
  std::string CommitRemote() {
    const std::string gen = Context()["connection_id"];
    auto cand = Post("candidate", {.connection_id = gen, .mode = "remote", .host_id = host_id_});
    EXPECT_EQ(cand.status(), 202) << cand.body();
    auto v = json::Parse(cand.body());
    // A reply that does not parse gives an empty id, and the commit below then fails with its own
    // message instead of a crash.
    const std::string id = v ? (*v)["id"].get<std::string>() : "";
    EXPECT_EQ(WaitCandidate(), "connected");
    auto commit = Post("commit", {.connection_id = gen, .candidate_id = id});
    EXPECT_EQ(commit.status(), 200) << commit.body();
    return id;
  }
  // Goes through Route like a workbench request, not through a client route. The X-Tolv-Connection
  // header names the connection it belongs to, and a true result says that the gateway answered
  // it.
  web::ResponseRecorder Forward(const std::string& connection, const std::string& method = "GET",
                                const std::string& path = "/api/status", bool trusted = false) {
    web::Request r;
    r.method = method;
    r.path = path;
    r.target = r.path;
    r.header.Set("X-Tolv-Connection", connection);
    if (trusted) r.header.Set("X-Test-Trusted-View", "1");
    web::ResponseRecorder w;
    EXPECT_TRUE(gw_->Route(w, r));
    return w;
  }
  // A read-only share of a fresh folder on the connection.
  web::ResponseRecorder Share(const std::string& connection, const std::string& name) {
    const std::string folder = dir_ + "/projects/" + name;
    std::filesystem::create_directories(folder);
    // The token has to be the one Host::ControllerToken gives, and the folder must exist before
    // the request names it.
    json::Value body = {{"token", std::string(kToken)}, {"path", folder}, {"readonly", true}};
    return SendClientRoute(*gw_, "POST", "project-shares", body.dump(), connection);
  }

  // Declared before the gateways and so destroyed after them, which keeps the server up while they
  // let go of their sessions.
  StandIn stand_in_;
  std::unique_ptr<StandInConnector> connector_;
  std::shared_ptr<FakeLocal> local_;
  std::unique_ptr<remote::Gateway> gw_;
  std::shared_ptr<DesktopGateway> desktop_;
  std::atomic<int> tokens_{0};
  std::string host_id_;
  std::atomic<int> open_shares_{0};
  // Set by a test (NewHold): shares opened from then on end their serving
  // only once it is notified, which the drain does when it begins to wait
  // for them.
  std::shared_ptr<base::Signal> hold_;
  std::vector<std::shared_ptr<base::Signal>> holds_;  // all of them, for the tear-down
  std::unique_ptr<remote::testing::RemoteEventLog> events_;  // notifies hold_
  // Replaces hold_ but keeps the earlier signal in holds_, since a share opened under it may still
  // be waiting when the test ends.
  void NewHold() {
    holds_.push_back(std::make_shared<base::Signal>());
    hold_ = holds_.back();
  }
};

// A recorder that notes how many folder shares the gateway still holds when
// the reply begins.
class ReplyWatch : public web::ResponseRecorder {
 public:
  explicit ReplyWatch(remote::Gateway& gw) : gw_(gw) {}
  // A reply can begin with either WriteHeader or Write, so both take the count, and do so before
  // anything is passed on.
  void WriteHeader(int status) override {
    Note();
    ResponseRecorder::WriteHeader(status);
  }
  base::Result<size_t> Write(std::string_view data) override {
    Note();
    return ResponseRecorder::Write(data);
  }
  std::optional<size_t> shares_at_reply;

 private:
  void Note() {
    // Keeps the first count only. If one share is open when the status is written and none when
    // the body follows, the value stays 1 and the test fails as it should.
    if (!shares_at_reply) shares_at_reply = gw_.client_shares().Count();
  }
  remote::Gateway& gw_;
};

TEST_F(DesktopGatewayTest, EmptyContext) {
  json::Value c = Context();
  EXPECT_EQ(c["desktop_gateway"], true);
  EXPECT_EQ(c["client_only"], false);
  EXPECT_EQ(c["mode"], "none");
  EXPECT_EQ(c["client_platform"], "linux");
  // Compares the whole object, so an error code or message left in a disconnected state would fail
  // here.
  EXPECT_EQ(c["connection"].dump(), R"({"state":"disconnected"})");
  EXPECT_FALSE(c.contains("window_only"));
  EXPECT_FALSE(c.contains("candidate"));
  const std::string gen = c["connection_id"];
  EXPECT_EQ(gen.size(), 64u);
  // A disconnect with nothing active changes the id.
  auto w = Post("disconnect", {.connection_id = gen});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(Context()["connection_id"], gen);

  auto status = SendClientRoute(*gw_, "GET", "local-status");
  EXPECT_EQ(status.status(), 200);
  EXPECT_NE(status.body().find("\"controller_id\""), std::string::npos);
}

TEST_F(DesktopGatewayTest, HostEditsAndSwitchesExcludeEachOther) {
  const std::string gen = Context()["connection_id"];
  {
    // A host edit holds the change lock: a switch waits for it.
    auto hold = desktop_->HoldChanges();
    std::atomic<bool> done{false};
    std::thread disconnect([&] {
      auto w = Post("disconnect", {.connection_id = gen});
      EXPECT_EQ(w.status(), 200) << w.body();
      done = true;
    });
    // A negative check: done must still be false while the lock is held, however long this takes.
    // Too short a wait could miss a switch that ran early, but cannot fail a correct run.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "a switch ran during a host edit";
    // Reads the context while this thread holds the change lock, which also shows that a context
    // request does not wait for that lock.
    EXPECT_EQ(Context()["connection_id"], gen);
    // Must come before the join, since the thread cannot finish its disconnect until the lock is
    // free.
    hold.reset();
    disconnect.join();
    EXPECT_NE(Context()["connection_id"], gen);
  }
  {
    // The gateway's host routes take the same lock.
    auto hold = desktop_->HoldChanges();
    std::atomic<bool> done{false};
    std::thread remove([&] {
      auto w = SendClientRoute(*gw_, "DELETE", "hosts/" + host_id_);
      EXPECT_EQ(w.status(), 200) << w.body();
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "a host was deleted during a switch";
    hold.reset();
    remove.join();
    EXPECT_TRUE(done);
  }
}

TEST_F(DesktopGatewayTest, RefusalsLeaveTheContextAsItWas) {
  const std::string gen = Context()["connection_id"];
  local_->hold = true;  // the first candidate stays "connecting"
  auto first = Post("candidate", {.connection_id = gen, .mode = "local"});
  ASSERT_EQ(first.status(), 202) << first.body();
  const std::string cand_id = (*json::Parse(first.body()))["id"];
  EXPECT_EQ((*json::Parse(first.body()))["connection"]["state"], "connecting");
  // Taken with the candidate held in "connecting", so the text stays the same between cases and a
  // plain comparison shows any change to the target, the candidate or the id.
  const std::string before = Context().dump();

  struct Case {
    const char* what;
    std::string method, action, body;
    int status;
    // Empty where only the status is checked. Otherwise the reply must be this text and a newline.
    std::string text;
  } cases[] = {
      {"stale connection id", "POST", "candidate", R"({"connection_id":"old","mode":"local"})", 409,
       "工作环境已切换，请刷新后重试"},
      {"second candidate", "POST", "candidate",
       R"({"connection_id":")" + gen + R"(","mode":"remote","host_id":"x"})", 409,
       "请先取消当前候选连接"},
      {"stale candidate id", "POST", "commit",
       R"({"connection_id":")" + gen + R"(","candidate_id":"nope"})", 409,
       "候选连接已取消或发生变化，请重新选择"},
      {"plain local", "POST", "local", "", 409, "请通过候选连接选择工作环境"},
      {"plain connect", "GET", "connect", "", 409, "请通过候选连接选择工作环境"},
      {"GET candidate", "GET", "candidate", "", 405, "Method not allowed"},
      {"commit before connected", "POST", "commit",
       R"({"connection_id":")" + gen + R"(","candidate_id":")" + cand_id + R"("})", 409,
       "候选工作台尚未连接，当前工作台已保留"},
      {"unknown key", "POST", "cancel", R"({"connection_id":")" + gen + R"(","x":1})", 400, ""},
      {"wrong type", "POST", "cancel", R"({"connection_id":")" + gen + R"(","deploy":"y"})", 400,
       ""},
  };
  for (const auto& c : cases) {
    auto w = SendClientRoute(*gw_, c.method, c.action, c.body);
    EXPECT_EQ(w.status(), c.status) << c.what << ": " << w.body();
    if (!c.text.empty()) {
      EXPECT_EQ(w.body(), c.text + "\n") << c.what;
    }
    EXPECT_EQ(Context().dump(), before) << c.what;
  }
  // The candidate is still the first one; cancel ends its attempt.
  auto cancel = Post("cancel", {.connection_id = gen, .candidate_id = cand_id});
  ASSERT_EQ(cancel.status(), 200) << cancel.body();
  EXPECT_FALSE(Context().contains("candidate"));
}

// The body is well formed and the id is current, so this is refused as a bad choice with 409, not
// as a bad request with 400.
TEST_F(DesktopGatewayTest, AnotherModeIsRefused) {
  const std::string gen = Context()["connection_id"];
  const std::string before = Context().dump();
  auto w = Post("candidate", {.connection_id = gen, .mode = "cloud"});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "请选择本机或远程主机\n");
  EXPECT_EQ(Context().dump(), before);
}

TEST_F(DesktopGatewayTest, LocalSwitchForwardsAndOldIdsAreRefused) {
  const std::string old_gen = Context()["connection_id"];
  const std::string id = CommitLocal();
  json::Value c = Context();
  EXPECT_EQ(c["mode"], "local");
  EXPECT_EQ(c["connection_id"], id);
  EXPECT_EQ(c["name"], "本机环境");
  EXPECT_EQ(c["instance_id"], std::string(64, 'e'));

  // The candidate's id now selects the target, and the id from before the commit is refused, so a
  // window that has not refreshed cannot reach the new target by accident.
  auto ok = Forward(id);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "status from stand-in");
  auto old = Forward(old_gen);
  EXPECT_EQ(old.status(), 409);
  EXPECT_EQ(old.body(), "连接不可用或已切换，请重新选择工作环境\n");

  // A second local candidate while the local target is connected.
  auto again = Post("candidate", {.connection_id = id, .mode = "local"});
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.body(), "已连接当前本机工作台\n");

  // Disconnect suspends the local view first.
  auto d = Post("disconnect", {.connection_id = id});
  ASSERT_EQ(d.status(), 200) << d.body();
  EXPECT_EQ(stand_in_.suspends.load(), 1);
  EXPECT_EQ(Context()["mode"], "none");
  EXPECT_EQ(Forward(id).status(), 409);
}

TEST_F(DesktopGatewayTest, DisconnectKeepsTheSelectionWhenTheLockIsNotConfirmed) {
  const std::string id = CommitLocal();
  // The account lock is asked for before the target is dropped. With 501 it is not confirmed, so
  // the disconnect stops there, and the frozen view has to serve requests again under the same id.
  stand_in_.suspend_status = 501;
  auto d = Post("disconnect", {.connection_id = id});
  EXPECT_EQ(d.status(), 409);
  EXPECT_EQ(d.body(), "本机工作台未确认账户锁定\n");
  EXPECT_EQ(Context()["mode"], "local");
  EXPECT_EQ(Forward(id).status(), 200) << "the view thaws again";
}

TEST_F(DesktopGatewayTest, FailedLocalAttemptShowsItsError) {
  local_->fail = "此安装缺少本机运行组件";
  const std::string gen = Context()["connection_id"];
  auto cand = Post("candidate", {.connection_id = gen, .mode = "local"});
  // Starting the attempt succeeds even though it is bound to fail. The reason appears later, in
  // the candidate's connection state, and not in this reply.
  ASSERT_EQ(cand.status(), 202);
  EXPECT_EQ(WaitCandidate(), "failed");
  json::Value c = Context()["candidate"]["connection"];
  EXPECT_EQ(c["error_code"], "local_unavailable");
  EXPECT_EQ(c["message"], "此安装缺少本机运行组件");
}

TEST_F(DesktopGatewayTest, RemoteCommitSettlesTheLocalTarget) {
  const std::string local_id = CommitLocal();
  std::string pass = "secret passphrase";
  auto cand =
      Post("candidate",
           {.connection_id = local_id, .mode = "remote", .host_id = host_id_, .passphrase = pass});
  ASSERT_EQ(cand.status(), 202) << cand.body();
  const std::string rid = (*json::Parse(cand.body()))["id"];
  EXPECT_EQ(WaitCandidate(), "connected");
  EXPECT_TRUE(desktop_->HostInUse(host_id_)) << "the candidate counts";
  EXPECT_EQ(connector_->passphrases().back(), pass);

  // Work in the local environment: "auto" refuses and keeps the local target.
  DesktopLocalStatus busy = local_->status;
  busy.live_terminals = 1;
  local_->SetStatus(busy);
  auto refused =
      Post("commit", {.connection_id = local_id, .candidate_id = rid, .local_action = "auto"});
  // A refused commit keeps the candidate as well as the local target: the same rid is used in the
  // two commits that follow, and the last one succeeds.
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.body(), "本机环境可能仍有任务，请选择保留运行或停止本机\n");
  EXPECT_EQ(Context()["mode"], "local");

  auto bad =
      Post("commit", {.connection_id = local_id, .candidate_id = rid, .local_action = "drop"});
  EXPECT_EQ(bad.status(), 409);
  EXPECT_EQ(bad.body(), "本机处理方式无效\n");

  auto keep =
      Post("commit", {.connection_id = local_id, .candidate_id = rid, .local_action = "keep"});
  ASSERT_EQ(keep.status(), 200) << keep.body();
  json::Value c = Context();
  EXPECT_EQ(c["mode"], "remote");
  EXPECT_EQ(c["connection_id"], rid);
  EXPECT_EQ(c["name"], "build box");
  // One suspend for three commits: the two refused ones end before the local view is locked.
  EXPECT_EQ(stand_in_.suspends.load(), 1);
  EXPECT_EQ(Forward(rid).status(), 200);
  EXPECT_EQ(Forward(local_id).status(), 409);
}

TEST_F(DesktopGatewayTest, TrustedLoginIsForwardedToTheActiveLocalController) {
  auto send = [this](const std::string& method, const trustedlogin::Request& req) {
    return SendClientRoute(*gw_, method, "trusted-login", *json::Encode(req));
  };
  auto set_answer = [this](int status, std::string body) {
    std::lock_guard lock(stand_in_.mu);
    stand_in_.login_status = status;
    stand_in_.login_reply = std::move(body);
  };
  const std::string gen = Context()["connection_id"];

  auto get = send("GET", {.action = "resume", .connection_id = gen});
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(get.body(), "需要 POST 请求\n");
  auto none = send("POST", {.action = "resume", .connection_id = gen});
  EXPECT_EQ(none.status(), 409) << "no active target";
  EXPECT_EQ(none.body(), "请返回当前本机工作台\n");
  auto unknown_key =
      SendClientRoute(*gw_, "POST", "trusted-login",
                      R"({"action":"resume","connection_id":")" + gen + R"(","extra":1})");
  EXPECT_EQ(unknown_key.status(), 400);

  const std::string id = CommitLocal();
  // The cases run in order and build on each other: the third restores control_available and the
  // fourth clears control_origin again, so moving or removing one changes what the later ones see.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    trustedlogin::Request req;
    int status;
    std::string body;
  } cases[] = {
      {"an old connection id",
       [] {},
       {.action = "resume", .connection_id = gen},
       409,
       "请返回当前本机工作台\n"},
      {"no control record",
       [this] { local_->control_available = false; },
       {.action = "resume", .connection_id = id},
       503,
       "本机后台无法连接\n"},
      {"another controller took over",
       [this] {
         local_->control_available = true;
         local_->control_origin = "http://127.0.0.1:1";
       },
       {.action = "resume", .connection_id = id},
       409,
       "本机后台已切换\n"},
      {"an older controller without the route",
       [&] {
         local_->control_origin.clear();
         set_answer(404, "404 page not found\n");
       },
       {.action = "resume", .connection_id = id},
       409,
       "本机后台未接受登录请求，请确认已更新 Tolv\n"},
      {"a reply that is not JSON",
       [&] { set_answer(200, "ok"); },
       {.action = "resume", .connection_id = id},
       409,
       "本机后台未接受登录请求，请确认已更新 Tolv\n"},
      {"the controller's own refusal",
       [&] { set_answer(200, R"({"error":"密码不正确"})"); },
       {.action = "enable", .connection_id = id, .password = "pw"},
       409,
       "密码不正确\n"},
      {"success",
       [&] { set_answer(200, "{}"); },
       {.action = "enable",
        .connection_id = id,
        .token = "caller's token",
        .instance_id = "caller's instance",
        .password = "pw"},
       200,
       "{\"ok\":true}\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto w = send("POST", c.req);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(local_->opened_links.load(), local_->closed_links.load()) << "link left open";
  }

  // Only the requests that reached the controller were sent, and each with
  // the controller's token and the session's instance id in place of the
  // caller's.
  std::lock_guard lock(stand_in_.mu);
  // Of the seven cases the first three end before the controller is asked. The 404, the reply that
  // is not JSON, the refusal and the success each leave one body, which makes four.
  ASSERT_EQ(stand_in_.login_bodies.size(), 4u);
  trustedlogin::Request sent;
  // DecodeStrict gives an error that is false on success, and the strict form also refuses a
  // forwarded body with keys that Request does not have.
  ASSERT_FALSE(json::DecodeStrict(stand_in_.login_bodies.back(), sent));
  EXPECT_EQ(sent.action, "enable");
  EXPECT_EQ(sent.connection_id, id);
  EXPECT_EQ(sent.token, "controller-token");
  EXPECT_EQ(sent.instance_id, std::string(64, 'e'));
  EXPECT_EQ(sent.password, "pw");
  EXPECT_EQ(Context()["mode"], "local") << "the forwarding changes no target";
}

TEST_F(DesktopGatewayTest, TrustedLoginRefusesARemoteTarget) {
  const std::string local_id = CommitLocal();
  auto cand = Post("candidate", {.connection_id = local_id, .mode = "remote", .host_id = host_id_});
  ASSERT_EQ(cand.status(), 202) << cand.body();
  const std::string rid = (*json::Parse(cand.body()))["id"];
  ASSERT_EQ(WaitCandidate(), "connected");
  auto keep =
      Post("commit", {.connection_id = local_id, .candidate_id = rid, .local_action = "keep"});
  ASSERT_EQ(keep.status(), 200) << keep.body();
  auto w = SendClientRoute(
      *gw_, "POST", "trusted-login",
      *json::Encode(trustedlogin::Request{.action = "resume", .connection_id = rid}));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "请返回当前本机工作台\n");
  // The refusal comes before the control record is opened, although the local controller was kept
  // running and could have answered.
  EXPECT_EQ(local_->opened_links.load(), 0);
}

TEST_F(DesktopGatewayTest, LocalStopNeedsTheShownControllerAndMapsTheLock) {
  const std::string id = CommitLocal();
  auto stale = Post("local-stop", {.connection_id = id, .local_controller_id = "other"});
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(stale.body(), "本机后台已变化，请刷新状态后再停止\n");
  // The lock error is wrapped on purpose: the gateway has to recognise it inside another error to
  // answer 423 instead of 409.
  local_->release_err = base::Wrap(ErrLocalAccountLocked(), "release");
  auto locked =
      Post("local-stop", {.connection_id = id, .local_controller_id = std::string(64, '1')});
  EXPECT_EQ(locked.status(), 423);
  EXPECT_EQ(Context()["mode"], "local");
  local_->release_err = {};
  auto ok = Post("local-stop", {.connection_id = id, .local_controller_id = std::string(64, '1')});
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // The locked attempt and the successful one both reached Release with stop set. The one with the
  // wrong controller id did not, or this would be 3.
  EXPECT_EQ(local_->stops.load(), 2);
  EXPECT_EQ(Context()["mode"], "none");
}

TEST_F(DesktopGatewayTest, CloseReleasesAnIdleLocalControllerAndRefusesAfter) {
  const std::string id = CommitLocal();
  gw_->Close();
  // Closing asks for a plain release, not a stop, and only after the local view was suspended.
  EXPECT_EQ(local_->releases.load(), 1);
  EXPECT_EQ(stand_in_.suspends.load(), 1);
  auto got = desktop_->Acquire(id);
  EXPECT_FALSE(got.session);
  desktop_->Close();  // twice is harmless
  EXPECT_EQ(local_->releases.load(), 1);
}

TEST_F(DesktopGatewayTest, CloseKeepsABusyLocalController) {
  CommitLocal();
  DesktopLocalStatus busy = local_->status;
  // Live terminals mean work that closing the window must not end, so the controller is left
  // running.
  busy.live_terminals = 2;
  local_->SetStatus(busy);
  gw_->Close();
  EXPECT_EQ(local_->releases.load(), 0);
}

TEST_F(DesktopGatewayTest, AgentKeepAwakeIsChangedOnlyFromTheTrustedLocalWindow) {
  const std::string refused = "请切换到本机 Mac 环境管理 Agent 防休眠\n";
  struct Case {
    const char* method;
    bool trusted;
    int status;  // 404: forwarded (the stand-in has no such route)
  };
  const std::string local = CommitLocal();
  for (const Case& c : {Case{"POST", false, 403}, Case{"POST", true, 404}, Case{"GET", false, 404}}) {
    auto w = Forward(local, c.method, "/api/agent-awake", c.trusted);
    EXPECT_EQ(w.status(), c.status) << "local " << c.method << " trusted=" << c.trusted;
    if (c.status == 403) {
      EXPECT_EQ(w.body(), refused);
    }
  }
  // A remote target never has it.
  const std::string remote = CommitRemote();
  for (const Case& c : {Case{"POST", true, 403}, Case{"GET", false, 403}}) {
    auto w = Forward(remote, c.method, "/api/agent-awake", c.trusted);
    EXPECT_EQ(w.status(), c.status) << "remote " << c.method;
    EXPECT_EQ(w.body(), refused);
  }
}

TEST_F(DesktopGatewayTest, SwitchesEndTheSharesOfTheConnectionsTheyLeave) {
  // A commit that leaves a remote target: its shares are gone before the
  // window is answered.
  NewHold();
  const std::string first = CommitRemote();
  ASSERT_EQ(Share(first, "a").status(), 200);
  const std::string gen = Context()["connection_id"];
  auto cand = Post("candidate", {.connection_id = gen, .mode = "remote", .host_id = host_id_});
  ASSERT_EQ(cand.status(), 202) << cand.body();
  const std::string second = (*json::Parse(cand.body()))["id"];
  ASSERT_EQ(WaitCandidate(), "connected");
  {
    // The share was opened under a hold and can end only once the drain starts to wait for it. A
    // gateway that answered before draining would therefore still count one share here.
    ReplyWatch w(*gw_);
    SendClientRoute(*gw_, w, "POST", "commit",
                    *json::Encode(SwitchRequest{.connection_id = gen, .candidate_id = second}));
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.shares_at_reply, 0u);
  }

  // A disconnect, the same.
  NewHold();
  ASSERT_EQ(Share(second, "b").status(), 200);
  {
    ReplyWatch w(*gw_);
    SendClientRoute(*gw_, w, "POST", "disconnect",
                    *json::Encode(SwitchRequest{.connection_id = second}));
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.shares_at_reply, 0u);
  }

  // A switch request whose body cannot be read, after a connection ended on
  // its own: its shares end before the request returns.
  NewHold();
  const std::string third = CommitRemote();
  ASSERT_EQ(Share(third, "c").status(), 200);
  auto acquired = desktop_->Acquire(third);
  ASSERT_TRUE(acquired.session);
  (void)(*acquired.session)->Close();
  ASSERT_EQ(gw_->client_shares().Count(), 1u);
  // Sent without a body, so it is refused with 415 before any switch takes place, yet the shares
  // of the dead connection must be gone when it returns.
  auto unread = SendClientRoute(*gw_, "POST", "commit");
  EXPECT_EQ(unread.status(), 415);
  EXPECT_EQ(gw_->client_shares().Count(), 0u);
  EXPECT_EQ(open_shares_.load(), 0);
}

TEST(WithPassphraseTest, WipesTheTextAndTheBuffer) {
  std::string pass = "hunter2";
  std::vector<unsigned char> seen, buffer;
  WithPassphrase(pass, buffer,
                 [&](std::span<const unsigned char> p) { seen.assign(p.begin(), p.end()); });
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "hunter2");
  EXPECT_TRUE(pass.empty());
  // The buffer keeps its length of 7, one byte per character of "hunter2", so the loop below
  // really looks at the overwritten bytes and not at an emptied vector.
  ASSERT_EQ(buffer.size(), 7u);
  for (unsigned char b : buffer) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tolv::hosts::desktopentry
