// The gate protocol as the program's own gate client speaks it, against the
// controller over its socket.
#include "internal/vm/gatecontrol/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/foundation/base/text.h"
#include "internal/network/gate/client.h"
#include "internal/vm/gatecontrol/seams.h"
#include "internal/vm/gatecontrol/test_gate.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::vm::gatecontrol {
namespace {

using testing::SysClock;
using testing::TestGate;
using namespace std::chrono_literals;

// Drives a running controller through requests over its socket and checks the status or error that
// comes back. A TestGate supplies the directory, the configuration file, a clock the test moves by
// hand and the controller, and its Client() makes the GateClient used for most calls. State passes
// from call to call through the returned status: BeginCheck gives the check id and configuration
// that t.Passed turns into a report, Grant takes that report, and Renew takes its id. The epoch in
// each status shows whether a call changed the gate.
base::Context Ctx() { return base::Context::Background(); }

// Loads the file afresh, so the expected value comes from what is on disk now and not from the
// controller's answer. The message after << is evaluated only when the expectation fails, so
// error() is not touched on a successful load. A failed load marks the test as failed but lets it
// run on.
std::string Fingerprint(const std::string& config_path) {
  auto c = tolv::network::netconfig::Load(config_path);
  EXPECT_TRUE(c) << c.error().message();
  return c ? c->Fingerprint() : "";
}

// Turns a status's time text into a time point that can be compared with t.Now() and have
// durations added to it. Unparsable text fails the test and yields the clock's zero point instead
// of dereferencing an empty result.
SysClock::time_point Time(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : SysClock::time_point{};
}

TEST(GateControllerTest, GateFileSocketAndTheirRemoval) {
  TestGate t;
  std::string file = t.dir() + "/tolv-gate.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t.dir() + "/gate.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  nlohmann::json record = nlohmann::json::parse(std::ifstream(file));
  EXPECT_EQ(record["socket"], t.dir() + "/gate.sock");
  EXPECT_EQ(record["token"].get<std::string>().size(), 64u);
  // Made before Close() on purpose: the same client is used again afterwards, when the token is
  // unchanged and only the socket has gone.
  tolv::network::gate::GateClient g = t.Client();
  base::Result<tolv::network::gate::GateStatus> st0 = g.Status(Ctx());
  ASSERT_TRUE(st0) << st0.error().message();
  EXPECT_EQ(st0->run_id, record["run_id"].get<std::string>());
  EXPECT_EQ(st0->policy, "tolv-safety/3");
  EXPECT_EQ(st0->mode, "closed");
  EXPECT_TRUE(st0->supports_observed_close);
  // Ties the status to the configuration file's content, which a later grant depends on.
  EXPECT_EQ(st0->configuration, Fingerprint(t.config_path()));

  t.controller->Close();
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  EXPECT_NE(::stat((t.dir() + "/gate.sock").c_str(), &st), 0);
  // With the socket removed the client reports that it cannot connect, which is a different
  // outcome from the "unauthorized" a client with an old token gets.
  EXPECT_EQ(g.Status(Ctx()).error().message(), "无法连接 VM 外网络门槛控制器");
  t.controller->Close();  // twice is harmless
}

// Walks one gate through closed, checking, open, renewed and closed again. Each accepted step
// asserted here raises the epoch by exactly one: from 0 on a new controller, the check gives 1,
// the grant 2 and the renewal 3.
TEST(GateControllerTest, ActionsEpochsAndTheReport) {
  TestGate t;
  tolv::network::gate::GateClient g = t.Client();
  base::Result<tolv::network::gate::GateStatus> closed = g.Status(Ctx());
  ASSERT_TRUE(closed);

  base::Result<tolv::network::gate::GateStatus> checking = g.BeginCheck(Ctx());
  ASSERT_TRUE(checking) << checking.error().message();
  EXPECT_EQ(checking->mode, "checking");
  EXPECT_TRUE(checking->policy_verified);
  EXPECT_FALSE(checking->check_id.empty());
  EXPECT_EQ(checking->epoch, closed->epoch + 1);
  EXPECT_EQ(Time(checking->check_started_at), t.Now());

  // A report that does not authorise is refused with its own message, and
  // so is one of another check.
  tolv::network::gate::SafetyReport unknown = tolv::network::gate::NewSafetyReport("0123456789abcdef0123456789abcdef", checking->run_id,
                                                     checking->check_id, checking->configuration,
                                                     t.Now(), false);
  base::Result<tolv::network::gate::GateStatus> refused = g.Grant(Ctx(), unknown);
  ASSERT_FALSE(refused);
  // The expected text is taken from Authorizes with the same arguments, so the test follows the
  // report's own wording instead of fixing a copy of it.
  EXPECT_EQ(refused.error().message(), unknown.Authorizes(checking->run_id, checking->configuration, t.Now()).message());
  // Starts from a report that would pass and alters one field, so the refusal can only come from
  // that field. The run id is tried the same way below and gives a different message.
  tolv::network::gate::SafetyReport other = t.Passed(*checking);
  other.check_id = "check-other";
  EXPECT_EQ(g.Grant(Ctx(), other).error().message(), "report does not belong to the current check");
  tolv::network::gate::SafetyReport foreign = t.Passed(*checking);
  foreign.run_id = "run-other";
  EXPECT_EQ(g.Grant(Ctx(), foreign).error().message(), "检测报告不属于当前环境配置，请重新检测");
  // Three refused grants leave the check in progress, so a correct report can still be granted for
  // it.
  EXPECT_EQ(g.Status(Ctx())->mode, "checking");

  tolv::network::gate::SafetyReport r = t.Passed(*checking);
  base::Result<tolv::network::gate::GateStatus> open = g.Grant(Ctx(), r);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->mode, "open");
  EXPECT_TRUE(open->policy_verified);
  ASSERT_TRUE(open->report);
  // The whole report is compared, so the status must hand back what was granted without altering a
  // field.
  EXPECT_EQ(*open->report, r);
  EXPECT_EQ(Time(open->until), t.Now() + t.lease);
  // Also shows that the refused grants in between did not use up an epoch.
  EXPECT_EQ(open->epoch, checking->epoch + 1);

  t.Advance(60s);
  base::Result<tolv::network::gate::GateStatus> renewed = g.Renew(Ctx(), r.id);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->epoch, open->epoch + 1);
  // A renewal counts the lease from the moment it is made and does not add it to the old end.
  // Granted at T with lease L, the permission ended at T+L; renewed at T+60s it ends at T+60s+L,
  // not T+2L.
  EXPECT_EQ(Time(renewed->until), t.Now() + t.lease);
  // A wrong report id gets the same answer as a closed gate, so the message does not tell the two
  // cases apart.
  EXPECT_EQ(g.Renew(Ctx(), "other").error().message(), "nothing to renew");

  base::Result<tolv::network::gate::GateStatus> shut = g.Close(Ctx(), "手动");
  ASSERT_TRUE(shut);
  EXPECT_EQ(shut->mode, "closed");
  EXPECT_EQ(shut->reason, "手动");
  EXPECT_FALSE(shut->policy_verified);
  EXPECT_EQ(shut->until, tolv::network::gate::kZeroTime);
  EXPECT_TRUE(shut->report);  // the last report stays
  EXPECT_EQ(g.Renew(Ctx(), r.id).error().message(), "nothing to renew");

  base::Result<tolv::network::gate::GateStatus> revision = g.SyncProxyRevision(Ctx());
  ASSERT_TRUE(revision);
  // The refused renewal just before did not raise the epoch; the proxy revision did, although the
  // gate is closed.
  EXPECT_EQ(revision->epoch, shut->epoch + 1);
  base::Result<tolv::network::gate::GateStatus> fault = g.SetFault(Ctx(), true);
  ASSERT_TRUE(fault);
  EXPECT_TRUE(fault->fault);
  EXPECT_FALSE(g.SetFault(Ctx(), false)->fault);
  // A fault left behind by a check that broke off does not outlive the next
  // check's start.
  ASSERT_TRUE(g.SetFault(Ctx(), true)->fault);
  base::Result<tolv::network::gate::GateStatus> next = g.BeginCheck(Ctx());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->fault);
}

TEST(GateControllerTest, ARenewalNeverOutlivesTheReportsDay) {
  TestGate t;
  t.lease = 180s;
  tolv::network::gate::GateStatus open = t.Open();
  ASSERT_EQ(open.mode, "open");
  tolv::network::gate::GateClient g = t.Client();
  // Renewed every two minutes for most of a day, the permission ends with
  // the report's day; a renewal after it is refused and the gate closes
  // when the last permission ends.
  SysClock::time_point created = Time(open.report->created_at);
  // Stops at the last step before the report is 24 hours old. If the report was created at the
  // starting time, that is 719 renewals, the last at 86280s. A full lease would then end at
  // 86460s, so the end has to be cut to 86400s for the bound below to hold.
  while (t.Now() + 120s < created + 24h) {
    t.Advance(120s);
    base::Result<tolv::network::gate::GateStatus> r = g.Renew(Ctx(), open.report->id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LE(Time(r->until), created + 24h);
  }
  // The loop's condition guarantees that this step reaches or passes created + 24h, and no
  // permission was allowed to end later than that.
  t.Advance(120s);
  base::Result<tolv::network::gate::GateStatus> late = g.Status(Ctx());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->mode, "closed");
  EXPECT_EQ(late->reason, kExpiredReason);
}

TEST(GateControllerTest, ExpiryClosesOnTheClock) {
  TestGate t;
  tolv::network::gate::GateStatus open = t.Open();
  ASSERT_EQ(open.mode, "open");
  tolv::network::gate::GateClient g = t.Client();
  t.Advance(t.lease - 1s);
  EXPECT_EQ(g.Status(Ctx())->mode, "open");
  // The end itself is already outside the permission: one second before it the gate is open,
  // exactly at it the gate is closed.
  t.Advance(1s);
  base::Result<tolv::network::gate::GateStatus> expired = g.Status(Ctx());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->mode, "closed");
  EXPECT_EQ(expired->reason, kExpiredReason);
  // Expiry counts as one change of the gate. The status request made while it was still open did
  // not raise the epoch.
  EXPECT_EQ(expired->epoch, open.epoch + 1);
  EXPECT_TRUE(expired->report);
  EXPECT_EQ(Time(expired->changed_at), t.Now());
  EXPECT_EQ(g.Renew(Ctx(), open.report->id).error().message(), "nothing to renew");
}

TEST(GateControllerTest, AChangedConfigurationIsNotGranted) {
  TestGate t;
  tolv::network::gate::GateClient g = t.Client();
  base::Result<tolv::network::gate::GateStatus> checking = g.BeginCheck(Ctx());
  ASSERT_TRUE(checking);
  t.WriteConfig(17897);  // applied while the check ran
  // The report still matches the check it was made for; the refusal comes from the file having
  // been rewritten since BeginCheck.
  EXPECT_EQ(g.Grant(Ctx(), t.Passed(*checking)).error().message(),
            "the configuration changed since the check began");
  EXPECT_NE(g.Status(Ctx())->mode, "open");
  // The next check runs for the new configuration.
  base::Result<tolv::network::gate::GateStatus> again = g.BeginCheck(Ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->configuration, Fingerprint(t.config_path()));
  EXPECT_NE(again->configuration, checking->configuration);
  EXPECT_TRUE(g.Grant(Ctx(), t.Passed(*again)));
  // A configuration that changes while open ends the permission at the
  // next renewal.
  t.WriteConfig(17898);
  EXPECT_FALSE(g.Renew(Ctx(), t.Passed(*again).id));
  // No close was requested: the gate is found closed after the refused renewal.
  EXPECT_EQ(g.Status(Ctx())->mode, "closed");
}

TEST(GateControllerTest, ObservedCommands) {
  TestGate t;
  tolv::network::gate::GateClient g = t.Client();
  base::Result<tolv::network::gate::GateStatus> checking = g.BeginCheck(Ctx());
  ASSERT_TRUE(checking);
  ASSERT_TRUE(checking->supports_observed_close);
  // An observed command carries the status the caller last saw and is accepted only if that still
  // describes the gate. Its answer is the new observation for the next command, so the chain here
  // runs from checking to faulted to cleared.
  base::Result<tolv::network::gate::GateStatus> faulted = g.SetObservedFault(Ctx(), true, *checking);
  ASSERT_TRUE(faulted) << faulted.error().message();
  EXPECT_TRUE(faulted->fault);
  // A fault blocks the grant.
  EXPECT_EQ(g.Grant(Ctx(), t.Passed(*faulted)).error().message(), "a drill fault is in force");
  // The old observation is stale at the gate now.
  base::Result<tolv::network::gate::GateStatus> late = g.CloseObserved(Ctx(), "late", *checking);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), tolv::network::gate::ErrGateObservationStale()));
  EXPECT_TRUE(base::Is(g.SetObservedFault(Ctx(), false, *checking).error(), tolv::network::gate::ErrGateObservationStale()));
  base::Result<tolv::network::gate::GateStatus> cleared = g.SetObservedFault(Ctx(), false, *faulted);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->fault);
  // A close of another configuration is stale too.
  tolv::network::gate::GateStatus wrong = *cleared;
  wrong.configuration = "other";
  EXPECT_TRUE(base::Is(g.CloseObserved(Ctx(), "x", wrong).error(), tolv::network::gate::ErrGateObservationStale()));
  // The cleared status is still accepted, so the stale attempts before it changed nothing at the
  // gate.
  base::Result<tolv::network::gate::GateStatus> shut = g.CloseObserved(Ctx(), "now", *cleared);
  ASSERT_TRUE(shut) << shut.error().message();
  EXPECT_EQ(shut->mode, "closed");
  EXPECT_EQ(shut->reason, "now");
  EXPECT_FALSE(g.CheckObservation(Ctx(), *shut));
}

TEST(GateControllerTest, RefusedRequests) {
  TestGate t;
  tolv::network::gate::GateClient g = t.Client();
  std::string token = nlohmann::json::parse(std::ifstream(t.dir() + "/tolv-gate.json"))["token"];
  // Builds the request by hand instead of through GateClient, so that a missing or malformed
  // header, a broken body or a wrong method can be sent.
  auto raw = [&](std::string method, std::string path, std::string body,
                 std::string auth) -> std::pair<int, std::string> {
    auto unix = std::make_shared<web::UnixDialer>();
    std::string socket = t.dir() + "/gate.sock";
    web::TransportOptions to;
    // The requested network and address are ignored and the Unix socket is dialled instead, so the
    // host name in the URL never has to resolve.
    to.dialer = std::make_shared<web::DialerFunc>(
        [unix, socket](const base::Context& ctx, std::string_view, std::string_view) {
          return unix->Dial(ctx, "unix", socket);
        });
    to.disable_keep_alives = true;
    web::ClientOptions co;
    co.transport = std::make_shared<web::Transport>(to);
    web::Client client(co);
    auto req = web::NewRequest(Ctx(), method, "http://tolv" + path, body);
    // An empty auth leaves the header out altogether, which is the first case in the table.
    if (!auth.empty()) req->header.Set("Authorization", auth);
    auto resp = client.Do(std::move(*req));
    // Status 0 matches no expected status, so a transport failure fails its case and shows the
    // error text in place of the body.
    if (!resp) return {0, resp.error().message()};
    std::string text = web::ReadAll(resp->body.get()).value_or("");
    (void)resp->body->Close();
    return {resp->status, text};
  };
  // The first four cases fail on authorisation: no header, a wrong token of the right length, the
  // token without its first character, and the right token under another scheme. The rest carry
  // the valid token, so they reach the checks on the command and on the pairing of method and
  // path. The node in the bad node case differs only in letter case from one accepted further
  // down.
  struct Case {
    std::string method, path, body, auth;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/status", "", "", 401, "unauthorized"},
      {"GET", "/status", "", "Bearer " + std::string(64, 'x'), 401, "unauthorized"},
      {"GET", "/status", "", "Bearer " + token.substr(1), 401, "unauthorized"},
      {"POST", "/control", R"({"action":"check"})", "Basic " + token, 401, "unauthorized"},
      {"POST", "/control", "{bad", "Bearer " + token, 400, "bad command"},
      {"POST", "/control", R"({"action":"open"})", "Bearer " + token, 400, "unknown action"},
      {"POST", "/control", R"({"action":"grant"})", "Bearer " + token, 400, "grant needs a report"},
      {"POST", "/control", R"({"action":"account-node","node":"0123456789ABCDEF01234567"})", "Bearer " + token, 400,
       "bad node"},
      {"POST", "/status", "", "Bearer " + token, 404, "not found"},
      {"GET", "/control", "", "Bearer " + token, 404, "not found"},
  };
  for (const Case& c : cases) {
    auto [status, body] = raw(c.method, c.path, c.body, c.auth);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body;
    // Parsing with exceptions turned off gives a non-object value for a body that is not JSON, and
    // the raw text is then compared instead.
    auto v = nlohmann::json::parse(body, nullptr, false);
    EXPECT_EQ(v.is_object() ? v.value("error", "") : body, c.error) << c.body;
  }
  // Nothing of that changed the gate.
  EXPECT_EQ(g.Status(Ctx())->epoch, 0u);

  // A client of an earlier run holds the old token: refused.
  t.controller->Close();
  t.Start();
  base::Result<tolv::network::gate::GateStatus> old = g.Status(Ctx());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "unauthorized");
  base::Result<tolv::network::gate::GateStatus> fresh = t.Client().Status(Ctx());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->run_id, g.RunID());
}

TEST(GateControllerTest, AccountNodesAnswerReadyOnlyWhileOpen) {
  TestGate t;
  tolv::network::gate::GateClient g = t.Client();
  std::string node = "0123456789abcdef01234567";
  auto [path, err] = g.PrepareAccountNode(Ctx(), node);
  // A base::Error is true when it holds an error, the reverse of a base::Result, so success is
  // asserted with FALSE here.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(path, t.dir() + "/n-" + node);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Preparing a node creates its socket even while the gate is closed; readiness is a separate
  // question that follows the gate's mode, and it is lost again on Close.
  EXPECT_EQ(g.CheckAccountNode(Ctx(), node).message(), "Tolv 外网未放行，请在工作台完成关键检查");
  ASSERT_EQ(t.Open().mode, "open");
  base::Error ready = g.CheckAccountNode(Ctx(), node);
  EXPECT_FALSE(ready) << ready.message();
  ASSERT_TRUE(g.Close(Ctx(), "x"));
  EXPECT_EQ(g.CheckAccountNode(Ctx(), node).message(), "Tolv 外网未放行，请在工作台完成关键检查");
  t.controller->Close();
  // Closing the controller removes the node's socket as well as the gate's own.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(GateControllerTest, StartRefusesRelativePaths) {
  platform::testing::TempDir dir;
  // Each case spoils one path: a relative instance directory, a relative socket path, an empty
  // configuration path. The values are positional, so reordering the fields of Options would
  // change what is tested.
  for (Options o : {Options{"rel", dir.path() + "/g.sock", dir.path() + "/config.json", {}},
                    Options{dir.path(), "g.sock", dir.path() + "/config.json", {}},
                    Options{dir.path(), dir.path() + "/g.sock", "", {}}}) {
    auto c = Controller::Start(Ctx(), o);
    EXPECT_FALSE(c);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tolv-gate.json"));
  }
}

}  // namespace
}  // namespace tolv::vm::gatecontrol
