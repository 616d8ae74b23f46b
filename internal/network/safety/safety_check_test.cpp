/*
 * Runs the whole safety check against a fake gate and a fake host, and judges it by what it leaves
 * behind: the commands the gate received, the values the host recorded and the report saved on
 * disk. A test bends an input, such as a guest observation, the clock, the pause flag or a hook
 * that fires in the middle of a probe, then calls the run and compares. The gate, the host and the
 * location cache live for a whole test, so a second run in the same test sees the state and the
 * logs of the first. Tests that run more than once therefore reset faults, hand the last published
 * status back as the previous one, and look at the end of a log rather than at all of it.
 */
#include "internal/network/safety/safety_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include "internal/foundation/json/nlohmann.h"
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/safety/check_fake.h"
#include "internal/network/safety/test_util.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/fake_gate/fake_gate.h"

namespace tolv::network::safety {
namespace {

using Clock = std::chrono::system_clock;
using test_util::CheckFake;
using test_util::GoodBoundary;

// Adds readers for the gate's request log and the saved report to the shared fixture, which
// supplies gate_, host_ and cache_.
class SafetyCheckTest : public test_util::CheckFixture<CheckFake> {
 protected:
  // Reduces the gate's log to the actions of its POST requests, in order. The two halves of the
  // failure drill share one action name, so the fault flag is appended to tell them apart. The log
  // is not cleared between runs: after two runs the result holds the actions of both.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : gate_->Requests()) {
      if (r.value("method", "") != "POST") continue;
      nlohmann::json body = nlohmann::json::parse(r.value("body", "{}"), nullptr, false);
      std::string a = body.value("action", "");
      if (a == "fault-observed") a += body.value("fault", false) ? " on" : " off";
      out.push_back(a);
    }
    return out;
  }
  // Takes the last request whatever its method, unlike Actions(), and gives JSON null when the
  // gate has heard nothing.
  nlohmann::json LastCommand() const {
    std::vector<nlohmann::json> log = gate_->Requests();
    if (log.empty()) return nullptr;
    return nlohmann::json::parse(log.back().value("body", "{}"), nullptr, false);
  }
  std::string ReportPath() { return Path("config/last-safety-report.json"); }
  // Parses without exceptions: a missing or malformed file yields a discarded value, not a parse
  // error thrown here.
  nlohmann::json SavedReport() {
    std::ifstream in(ReportPath());
    return nlohmann::json::parse(in, nullptr, false);
  }
  // The result points into r, so it must not outlive the report; tests fetch it again after
  // another run.
  const gate::SafetyCheck* Check(const gate::SafetyReport& r, std::string_view id) {
    for (const gate::SafetyCheck& c : r.checks)
      if (c.id == id) return &c;
    return nullptr;
  }
  base::Error Run() { return RunSafetyCheck(*host_, cache_); }
};

// The baseline for the other tests: with no fault, the run goes through to the grant, and what was
// granted, published, saved and logged must agree.
TEST_F(SafetyCheckTest, AGoodRunGrantsItsReport) {
  base::Error err = Run();
  ASSERT_FALSE(err) << err.message();

  // One "check" and no "proxy-revision" show that the exit policy was already bound; binding would
  // add a revision and a second "check". The fault must be switched off before the grant.
  const std::vector<std::string> want_actions = {"check", "fault-observed on", "fault-observed off",
                                                 "grant"};
  EXPECT_EQ(Actions(), want_actions);
  nlohmann::json granted = LastCommand();
  ASSERT_TRUE(granted.contains("report"));
  EXPECT_EQ(granted.size(), 2u) << granted.dump();  // the action and the report

  nlohmann::json status = gate_->State()["status"];
  EXPECT_EQ(status["mode"], "open");
  // The time is set after the gate accepts the grant, so a value other than the default proves
  // that the last step was reached.
  EXPECT_NE(host_->verified_at, Clock::time_point{});
  EXPECT_EQ(host_->stored_exit_ip, "192.0.2.10");
  EXPECT_EQ(host_->safety_error, "");
  // EndRun is called by a scope guard once the run has started, whatever the outcome. It clears
  // the cancel function, so that a later pause cannot call into a finished run.
  EXPECT_TRUE(host_->ended);
  EXPECT_FALSE(host_->cancel);
  ASSERT_FALSE(host_->published.empty());
  EXPECT_EQ(host_->published.back().mode, "open");

  struct stat st{};
  ASSERT_EQ(::stat(ReportPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  nlohmann::json saved = SavedReport();
  EXPECT_EQ(saved["policy"], "tolv-safety/3");
  EXPECT_EQ(saved["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(saved["run_id"], gate_->RunID());
  EXPECT_EQ(saved["check_id"], status["check_id"]);
  EXPECT_EQ(saved["configuration"], host_->config.Fingerprint());
  // The file is written after the grant, from the run's own report. Equality shows that the user's
  // copy is what the gate accepted, with nothing added in between.
  EXPECT_EQ(saved, granted["report"]);

  // The eleven checks in catalogue order, all passed, then the reputation.
  const std::vector<std::pair<std::string, std::string>>& want = test_util::PassedEvidence();
  // Eleven expected entries plus the reputation make 12, so the reputation sits at index 11. A
  // host isolation check or a language suggestion would make the list longer and fail here.
  ASSERT_EQ(saved["checks"].size(), want.size() + 1) << saved.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const nlohmann::json& c = saved["checks"][i];
    EXPECT_EQ(c["id"], want[i].first);
    EXPECT_EQ(c["state"], "passed") << c.dump();
    EXPECT_TRUE(c["critical"].get<bool>());
    EXPECT_EQ(c["evidence"], want[i].second);
  }
  EXPECT_EQ(saved["checks"][11]["id"], "third_party_reputation");

  // One event per check; the job messages in order; no probe file left.
  int started = 0;
  // The level is part of the match. A critical check that has not passed is logged as "warn" and
  // would drop out of the count, so 12 also says that no check was logged as a warning.
  for (const std::string& e : host_->events) started += e.starts_with("info safety check_started=");
  EXPECT_EQ(started, 12);
  std::vector<std::string> messages;
  // The general message is left out, so that the comparison covers the stages' own messages and
  // their order.
  for (const std::string& m : host_->messages)
    if (m != "正在检查代理出口和环境隔离…") messages.push_back(m);
  const std::vector<std::string> want_messages = {
      "正在验证离线约束、共享文件与系统配置…", "正在通过固定检测通道检查代理与 DNS…",
      "正在读取隔离浏览器的实际配置…", "正在演练代理失败；现有代理进程保持运行…",
      "正在核对静态 IP 或动态地区范围…"};
  EXPECT_EQ(messages, want_messages);
  // The run removes its probe files before it closes or reports anything, so both directories must
  // be clean by the time it returns.
  for (const char* d : {"config", "env"})
    for (const auto& e : std::filesystem::directory_iterator(Path(d)))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tolv-")) << e.path();
  // The cold route was warmed with the group's delay test.
  ASSERT_EQ(host_->delays.size(), 1u);
  EXPECT_TRUE(host_->delays[0].starts_with("TOLV ")) << host_->delays[0];
}

// Every row starts from a granted check and adds one fault, so the check named in the row can be
// traced to that fault alone. The row then follows the refusal through the returned error, the
// gate's close reason, the safety state and the saved report.
TEST_F(SafetyCheckTest, EachSingleFaultClosesTheGateWithTheRefusal) {
  struct Row {
    std::string name;
    std::function<void(CheckFake&)> fault;
    std::string check, state, evidence;  // evidence: a prefix
  };
  // The expected state separates proof of a leak from lack of proof. A reached metadata address is
  // "failed", while counters the gate was told to freeze leave the check "unknown". Both refuse
  // the grant.
  const std::vector<Row> rows = {
      {"link-local", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.link_local_connected = true; };
       },
       "management_boundary", "failed", "客机直接连通了链路本地元数据地址（169.254.169.254）"},
      {"management", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.management_connected = true; };
       },
       "management_boundary", "failed", "管理接口拒绝访问的证据不完整"},
      {"public", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.public_connected = true; };
       },
       "egress_policy", "unknown", "尚未取得证据"},
      {"tcp frozen", [](CheckFake& h) { h.gate.Control({{"frozen", {"tcp_denied"}}}); },
       "egress_policy", "unknown", "尚未取得证据"},
      {"dot", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.dot_connected = true; };
       },
       "dns_transport", "failed", "客机直接连通了公共 DNS 的 DoT/853"},
      {"ipv6 routes", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.ipv6_default_routes = 2; };
         h.gate.Control({{"frozen", {"ipv6_denied"}}});
       },
       "ipv6_policy", "unknown", "未能确认客机全局 IPv6 地址为零，或 IPv6 路由与拒绝证据不完整"},
      {"shared file", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.shared_file = false; };
       },
       "filesystem_boundary", "failed", "共享读写、私有目录探针或挂载范围未符合预期"},
      {"share unchanged", [](CheckFake& h) { h.boundary_reachable = false; },
       "filesystem_boundary", "failed", "共享读写、私有目录探针或挂载范围未符合预期"},
      {"tz", [](CheckFake& h) {
         h.tweak_boundary = [](GuestObservation& g) { g.tz = "Asia/Tokyo"; };
       },
       "guest_settings", "failed",
       "系统读回结果与已应用配置不一致：TZ 变量不一致（期望 \"UTC\"，实际 \"Asia/Tokyo\"）"},
      {"browser zone", [](CheckFake& h) { h.browser_audit = {{"timezone", "Asia/Shanghai"}}; },
       "browser_settings", "failed", "时区不一致（期望 "},
      {"browser platform", [](CheckFake& h) { h.browser_audit = {{"platform", "linux x86_64"}}; },
       "browser_settings", "failed", "系统标识不一致（期望 Linux，实际 \"linux x86_64\"）"},
      {"mainland exit", [](CheckFake& h) { h.exit_ip = "1.0.1.1"; }, "exit_consistency",
       "failed", ""},
      {"fault frozen", [](CheckFake& h) { h.gate.Control({{"frozen", {"fault_tcp"}}}); },
       "fail_closed", "unknown", "故障演练缺少终端、浏览器或 DNS 的失败记录"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh check after a good one.
    host_->tweak_boundary = nullptr;
    // Faults stay on the host and on the gate until they are undone, so all of them are reset
    // here, whichever row set them. Add the reset here when a new row uses another knob.
    host_->browser_audit = nullptr;
    host_->exit_ip = "192.0.2.10";
    host_->boundary_reachable = true;
    gate_->Control({{"frozen", nlohmann::json::array()}});
    ASSERT_FALSE(Run());
    // The status of the good run becomes the previous one, as the service would hold it. It is
    // open for the same configuration, so the faulted run skips the route warm-up.
    host_->previous = host_->published.back();
    // Without this, the report of the good run could be mistaken for the one the faulted run must
    // save.
    std::filesystem::remove(ReportPath());
    host_->lookups.clear();

    row.fault(*host_);
    base::Error err = Run();
    ASSERT_TRUE(err);
    ASSERT_FALSE(host_->reports.empty());
    const gate::SafetyReport& report = host_->reports.back();
    const gate::SafetyCheck* c = Check(report, row.check);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, row.state);
    EXPECT_TRUE(c->evidence.starts_with(row.evidence)) << c->evidence;
    if (row.evidence == "尚未取得证据") {
      EXPECT_EQ(c->remedy, "完成检测后查看结果；未知项目不会自动通过");
    }
    // The job's error is the refusal, and the gate closed with it.
    base::Error refusal = report.Authorizes(report.run_id, host_->config.Fingerprint(), Clock::now());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(err.message(), refusal.message());
    nlohmann::json status = gate_->State()["status"];
    EXPECT_EQ(status["mode"], "closed");
    // The expected text goes through gateCloseReason as well, because the reason held by the gate
    // need not equal the raw error text.
    EXPECT_EQ(status["reason"], gate::gateCloseReason(err.message()));
    EXPECT_EQ(Actions().back(), "close-observed");
    EXPECT_EQ(host_->safety_error, err.message());
    nlohmann::json saved = SavedReport();
    EXPECT_EQ(saved["id"], report.id);
    // An address on the mainland list is refused by the list itself, so no location lookup may be
    // spent on it. The lookups were cleared after the good run for this.
    if (row.name == "mainland exit") {
      EXPECT_TRUE(host_->lookups.empty());
    }
    // The next row's good run then starts from the closed status, not from the open one stored
    // above.
    host_->previous = host_->published.back();
  }
}

// The delay tests recorded by the host count the warm-ups over the three runs: 1, still 1 after
// the recheck, then 2.
TEST_F(SafetyCheckTest, ARecheckOfTheOpenGateSkipsTheRouteWarmUp) {
  ASSERT_FALSE(Run());
  ASSERT_EQ(host_->delays.size(), 1u);
  // The gate was open for this run just before the check began.
  host_->previous = host_->published.back();
  ASSERT_EQ(host_->previous->mode, "open");
  ASSERT_FALSE(Run());
  EXPECT_EQ(host_->delays.size(), 1u);
  // A previous status of another configuration warms the route again.
  host_->previous = host_->published.back();
  // The mode stays "open", so the differing configuration alone must be enough to warm the route
  // again.
  host_->previous->configuration = "other";
  ASSERT_FALSE(Run());
  EXPECT_EQ(host_->delays.size(), 2u);
}

TEST_F(SafetyCheckTest, TheProxyEvidenceNamesTheCheckChannelsReason) {
  struct Row {
    NetworkObservation egress;
    std::string evidence;
  };
  // Status 0 stands for no answer at all, so its text names no HTTP code. The other two name the
  // code, followed by the reason the check channel gave.
  const std::vector<Row> rows = {
      {{502, "", "", "tls_timeout", std::nullopt},
       "环境未能完成代理出口查询（检测通道 HTTP 502，内部检测 TLS 握手超时），尚不能确认代理连接可用"},
      {{503, "", "proxy_unavailable", "", false},
       "环境未能完成代理出口查询（检测通道 HTTP 503，内部检测未能经代理取得出口），尚不能确认代理连接可用"},
      {{0, "", "", "", std::nullopt}, "环境没有收到代理出口查询的结果，尚不能确认代理连接可用"},
  };
  for (const Row& row : rows) {
    host_->tweak_network = [&row](GuestObservation& g) { g.egress = row.egress; };
    ASSERT_TRUE(Run());
    const gate::SafetyCheck* c = Check(host_->reports.back(), "proxy_transport");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, "unknown");
    EXPECT_EQ(c->evidence, row.evidence);
    EXPECT_EQ(c->remedy, "在网络与代理设置中确认节点已应用并能连接；再重新检测");
  }
}

TEST_F(SafetyCheckTest, TheFirstFailedExitDecidesOverAnEarlierUnknownOne) {
  // Host passed, terminal unknown (its location cannot be found), browser
  // on the mainland list.
  host_->located_by_ip["192.0.2.20"] = base::Fail("geolocation down");
  host_->tweak_network = [](GuestObservation& g) { g.egress.ip = "192.0.2.20"; };
  host_->browser_audit = {{"network", {{"status", 200}, {"ip", "1.0.1.1"}}}};
  ASSERT_TRUE(Run());
  const gate::SafetyCheck* c = Check(host_->reports.back(), "exit_consistency");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state, "failed");
  // Judges the same address directly to obtain the expected text. This adds no lookup, which is
  // why the last lookup can still be checked below.
  exitpolicy::Judgement mainland =
      CheckExitPolicy(*host_, cache_, base::Context::Background(), "1.0.1.1", host_->config);
  EXPECT_EQ(mainland.state, "failed");
  EXPECT_EQ(c->evidence, mainland.message);
  // Only the first two exits were looked up, in order.
  ASSERT_GE(host_->lookups.size(), 1u);
  EXPECT_EQ(host_->lookups.back(), "192.0.2.20");

  // Without a failure the last unknown exit decides.
  host_->browser_audit = nullptr;
  ASSERT_TRUE(Run());
  c = Check(host_->reports.back(), "exit_consistency");
  EXPECT_EQ(c->state, "unknown");
  EXPECT_EQ(c->evidence, kLocationUnavailable);
}

// A failed boundary probe is evidence that is missing, not an error that ends the run. The six
// checks that rest on it become unknown, the later stages still run, and the refusal comes from
// the finished report.
TEST_F(SafetyCheckTest, AnUnreachableGuestLeavesTheBoundaryChecksUnknown) {
  host_->boundary_error = base::Error::New("ssh: connect to host refused");
  base::Error err = Run();
  ASSERT_TRUE(err);
  const gate::SafetyReport& report = host_->reports.back();
  for (std::string_view id : {"guest_settings", "filesystem_boundary", "egress_policy",
                              "management_boundary", "udp_policy", "ipv6_policy"}) {
    const gate::SafetyCheck* c = Check(report, id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, "unknown") << id;
    EXPECT_TRUE(c->evidence.starts_with("读取环境内的隔离检查结果")) << c->evidence;
    EXPECT_EQ(c->remedy, "重新检测；若同一检查持续无结果，请在设置中导出诊断包");
  }
  // The run went on: the terminal and the browser were still observed.
  EXPECT_EQ(Check(report, "proxy_transport")->state, "passed");
  EXPECT_EQ(Check(report, "browser_settings")->state, "passed");
  EXPECT_NE(err.message().find("环境外出站约束"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("未能确认"), std::string::npos) << err.message();
}

// Covers two exits that come before the gate is asked for its checking mode. A pause is noticed
// when the run registers its cancel function; a failed attach returns earlier still. Neither
// passes through FinishSafetyCheck, so there is no close and no report.
TEST_F(SafetyCheckTest, NothingReachesTheGateBeforeTheCheckStarts) {
  // A paused network.
  host_->paused = true;
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "外网已手动暂停；可重新检测以恢复联网");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
  // The paused rule clears the error text: a pause is the user's choice and is not shown as a
  // failure.
  EXPECT_EQ(host_->safety_error, "");
  // An environment that does not answer.
  host_->paused = false;
  const base::Error not_running = base::Error::New("Tolv 环境未运行");
  host_->attach_error = not_running;
  err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "检查联网条件失败：Tolv 环境未运行。" + std::string(jobs::kFailureAdvice));
  // The text was rebuilt around the environment's sentence, yet the attach error must remain
  // reachable as its cause for callers that test for it.
  EXPECT_TRUE(base::Is(err, not_running));
  EXPECT_TRUE(Actions().empty());
  EXPECT_FALSE(std::filesystem::exists(ReportPath()));
  EXPECT_TRUE(host_->reports.empty());
}

// When the gate refuses to begin, the run has no status of its own to close against. It uses the
// status published before the run, if there was one.
TEST_F(SafetyCheckTest, ARefusedCheckClosesAgainstThePreviousStatus) {
  // The previous status: the open gate of a good check.
  ASSERT_FALSE(Run());
  std::optional<gate::GateStatus> previous = host_->published.back();
  ASSERT_EQ(previous->mode, "open");
  host_->previous = previous;
  std::filesystem::remove(ReportPath());
  // Fails the next request, which is the run's request to begin the check.
  gate_->Control({{"next", {{"status", 500}, {"body", R"({"error":"busy"})"}}}});
  ASSERT_TRUE(Run());
  nlohmann::json close = LastCommand();
  EXPECT_EQ(close["action"], "close-observed");
  EXPECT_EQ(close["reason"], "检测未启动，外网保持关闭");
  // The epoch ties the close to the status the host last saw, so a gate that has since moved on is
  // not closed by mistake.
  EXPECT_EQ(close["expected_epoch"], previous->epoch);
  // This way out returns before FinishSafetyCheck, so nothing is written. The good run's report
  // was removed above so that this can be seen.
  EXPECT_FALSE(std::filesystem::exists(ReportPath()));
}

// Changing the epoch in the middle of a probe makes the run's status stale. The failure then
// belongs to a run that no longer counts: it must not overwrite the newer state, so the report is
// not saved and the error text stays as it was.
TEST_F(SafetyCheckTest, AGateThatMovedOnDuringTheBoundaryProbeSupersedesTheRun) {
  host_->on_probe = [this](const std::string& stage) {
    if (stage == "boundary") gate_->Control({{"set", {{"epoch", 900}}}});
  };
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, gate::ErrGateObservationStale()));
  EXPECT_EQ(err.message(), "联网检测所属的授权已失效");
  EXPECT_FALSE(std::filesystem::exists(ReportPath()));
  // This text was there before the run. FinishSafetyCheck returns on the stale close before it
  // would set the error.
  EXPECT_EQ(host_->safety_error, "earlier");
  EXPECT_FALSE(host_->cancel);
}

TEST_F(SafetyCheckTest, APauseDuringTheDrillCancelsWithoutAClose) {
  host_->on_probe = [this](const std::string& stage) {
    // The network stage is also probed before the drill. Testing the fault flag delays the pause
    // until the gate's fault is on.
    if (stage != "network" || !host_->Fault()) return;
    // The hook acts as the service's pause does: it sets the flag and calls the cancel function in
    // one section under the state lock, so the run cannot see one without the other.
    std::lock_guard lock(host_->state_mu);
    host_->paused = true;
    if (host_->cancel) host_->cancel();
  };
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.message();
  // FinishSafetyCheck leaves the gate alone when the network is paused, since the pause has its
  // own say over the gate.
  for (const std::string& a : Actions()) EXPECT_NE(a, "close-observed");
  EXPECT_EQ(host_->safety_error, "");
  EXPECT_FALSE(host_->cancel);
}

// What ends a run just before its grant tells the callers why: a time-out
// once the budget has run out, a cancellation for a pause or a revocation.
TEST_F(SafetyCheckTest, ARunStoppedBeforeItsGrantSaysWhy) {
  struct Row {
    std::string name;
    std::function<void(CheckFake&)> stop;  // during the host exit probe
    bool timed_out;
    bool closes;
    std::string message;
  };
  // The budget is 170 seconds. A jump of 171 passes its end, and the comparison with the host's
  // clock just before the grant stops the run; real time has hardly moved, so the context has not
  // expired. A jump of 85 leaves 85 seconds, and the run is granted.
  const std::vector<Row> rows = {
      {"budget ran out", [](CheckFake& h) { h.Advance(kCheckBudget + std::chrono::seconds(1)); },
       true, true, "检测已取消，外网保持关闭"},
      {"budget half spent", [](CheckFake& h) { h.Advance(kCheckBudget / 2); }, false, false, ""},
      {"revoked",
       [](CheckFake& h) {
         // Cancels without setting the pause flag. That difference decides the way out: a revoked
         // run closes the gate itself, a paused one does not.
         std::lock_guard lock(h.state_mu);
         if (h.cancel) h.cancel();
       },
       false, true, "检测已取消，外网保持关闭"},
      {"paused",
       [](CheckFake& h) {
         std::lock_guard lock(h.state_mu);
         h.paused = true;
         if (h.cancel) h.cancel();
       },
       false, false, "检测已取消，外网保持关闭"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_->ahead_ns = 0;
    {
      std::lock_guard lock(host_->state_mu);
      host_->paused = false;
    }
    host_->on_exit_probe = [this, &row] { row.stop(*host_); };
    // The gate's log grows over the rows, so the count taken before the run is used to cut off
    // what earlier rows sent.
    const size_t actions_before = Actions().size();
    base::Error err = Run();
    std::vector<std::string> actions = Actions();
    actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(actions_before));
    if (row.message.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(actions.back(), "grant");
      host_->previous = host_->published.back();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), row.message);
    // The stopped rows share one text, so the wrapped cause is what tells a time-out from a
    // cancellation. Exactly one of the two must match.
    EXPECT_EQ(base::Is(err, base::ErrDeadlineExceeded()), row.timed_out);
    EXPECT_EQ(base::Is(err, base::ErrCanceled()), !row.timed_out);
    for (const std::string& a : actions) EXPECT_NE(a, "grant");
    EXPECT_EQ(!actions.empty() && actions.back() == "close-observed", row.closes);
    if (row.closes) {
      nlohmann::json status = gate_->State()["status"];
      EXPECT_EQ(status["mode"], "closed");
      EXPECT_EQ(status["reason"], row.message);
    }
    // A pause leaves no error of its own; every other stop shows its text.
    EXPECT_EQ(host_->safety_error, row.closes ? row.message : "");
    EXPECT_FALSE(host_->cancel);
  }
}

// A job of the check shows why the environment could not be attached.
TEST_F(SafetyCheckTest, TheJobShowsWhyTheEnvironmentCannotBeAttached) {
  const std::string advice(jobs::kFailureAdvice);
  struct Row {
    std::string name;
    base::Error attach;
    std::string job_error;
  };
  const base::Error coded =
      usererror::Coded("连接环境控制通道", "与环境的 SSH 连接中断（退出码 255）",
                       "请重新连接；持续失败时保存工作后重启环境。", "environment.control.attach", {});
  // The rows take the different paths through AttachRefusal. A sentence in Chinese becomes the
  // reason, and a user failure passes unchanged, without a second prefix. A time-out keeps its
  // known reason, while a technical text in English is replaced by the unknown reason and not
  // shown to the user.
  const std::vector<Row> rows = {
      {"not started", base::Error::New("环境尚未启动"), "检查联网条件失败：环境尚未启动。" + advice},
      {"user failure", coded, coded.message()},
      {"time-out", base::ErrDeadlineExceeded(), "检查联网条件失败：等待响应超时。" + advice},
      {"technical", base::Error::New("ssh: handshake failed"),
       "检查联网条件失败：未能取得可识别的错误原因。" + advice},
  };
  jobs::Manager::Options options;
  options.store = std::make_shared<const eventlog::Store>(eventlog::Store::New(Path("logs")));
  jobs::Manager m(options);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_->attach_error = row.attach;
    jobs::Submission s;
    s.kind = "safety";
    s.initiator = "desktop";
    s.body = [this] { return Run(); };
    base::Result<jobs::Job> submitted = m.Submit(s);
    ASSERT_TRUE(submitted) << submitted.error().message();
    std::optional<jobs::Job> done;
    // The job runs apart from the test, so its end is polled: 4000 waits of 5 ms, about 20 seconds
    // at most. Waiting for the end also keeps the next row from changing attach_error under a
    // running job.
    for (int i = 0; i < 4000; ++i) {
      std::optional<jobs::Job> j = m.Find(submitted->id);
      if (j && !j->running) {
        done = j;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done) << "the job did not finish";
    EXPECT_EQ(done->message, "检查联网条件失败");
    EXPECT_EQ(done->error, row.job_error);
  }
  m.Close();
  EXPECT_TRUE(Actions().empty());
}

TEST_F(SafetyCheckTest, AManagedHostAddsTheIsolationProbe) {
  host_->config.managed_host = true;
  // The report carries the configuration's fingerprint, so the gate is given the one computed
  // after managed_host was set.
  gate_->Control({{"set", {{"configuration", host_->config.Fingerprint()}}}});
  // Stands in for the operator's program: c0 to c4 pass and c5 fails, so the list agrees with the
  // counts 5 of 6.
  host_->isolation_runner = [](const base::Context&) {
    nlohmann::json checks = nlohmann::json::array();
    for (int i = 0; i < 6; ++i)
      checks.push_back({{"id", "c" + std::to_string(i)}, {"status", i < 5 ? "passed" : "failed"}});
    nlohmann::json out = {{"passed_count", 5}, {"total_count", 6}, {"all_green", false},
                          {"checks", checks}};
    return ProbeOutput{out.dump(), {}};
  };
  ASSERT_TRUE(Run());
  const gate::SafetyReport& report = host_->reports.back();
  // The isolation check runs after the eleven common ones and before the reputation, which gives
  // indices 11 and 12. The size is asserted first because both are read below.
  ASSERT_GE(report.checks.size(), 13u);
  EXPECT_EQ(report.checks[11].id, "host_isolation");
  EXPECT_EQ(report.checks[12].id, "third_party_reputation");
  EXPECT_EQ(report.checks[11].state, "failed");
  // The report's own error names the counts.
  EXPECT_EQ(report.checks[11].evidence, "宿主机隔离检查未全部通过 (5/6)");
  EXPECT_EQ(report.checks[11].remedy, "在宿主机核验 sing-box TLS 与 nftables 隔离规则后重试");
  // The probe's own report is kept on the host even though the check failed, so the counts remain
  // available.
  ASSERT_TRUE(host_->isolation);
  EXPECT_EQ(host_->isolation->passed_count, 5);
}

// A country policy without a country code has to be bound before it can be judged. The run probes
// the location, fills in JP, saves the configuration, syncs the proxy revision and begins the
// check again; the report then carries the ids of the second start.
TEST_F(SafetyCheckTest, AnUnboundPolicyIsBoundAndTheCheckBegunAgain) {
  host_->config.exit_policy = {"dynamic", "country", "", "", "", ""};
  host_->auto_language = true;
  // The gate's configuration follows the bound policy's fingerprint.
  guest::environment::Config bound = host_->config;
  bound.exit_policy.country_code = "JP";
  gate_->Control({{"set", {{"configuration", bound.Fingerprint()}}}});
  base::Error err = Run();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(host_->saved_policies.size(), 1u);
  EXPECT_EQ(host_->saved_policies[0].country_code, "JP");
  // The revision must be synced after the policy is saved and before the second "check", so that
  // the drill and the grant belong to the bound configuration.
  const std::vector<std::string> want = {"check", "proxy-revision", "check",
                                         "fault-observed on", "fault-observed off", "grant"};
  EXPECT_EQ(Actions(), want);
  ASSERT_GE(host_->messages.size(), 3u);
  EXPECT_EQ(host_->messages[0], "正在检查代理出口和环境隔离…");
  EXPECT_EQ(host_->messages[1], "正在首次绑定此出口节点的 IP 或地区…");
  EXPECT_EQ(host_->messages[2], "正在验证离线约束、共享文件与系统配置…");
  // No known location: the language suggestion follows the reputation.
  EXPECT_EQ(host_->reports.back().checks.back().id, "language_suggestion");
}

}  // namespace
}  // namespace tolv::network::safety
