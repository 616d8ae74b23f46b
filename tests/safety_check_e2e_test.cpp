// The safety check through the full-mode service: tolv-fullmode-harness
// with "network": "real" and "safety_check": "real" (the service's own
// check and monitor), the stand-in guest running the real guest probe
// program and serving the gate's check channel, the fake browser
// controller in the guest, the fake proxy core dialling its nodes'
// destinations itself, the fake gate controller, and the loopback exit
// echo and geolocation services of the harness.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/environment/records.h"
#include "internal/network/exitpolicy/policy.h"
#include "internal/foundation/jobs/job.h"
#include "internal/network/safety/test_util.h"
#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/netfakes/netfakes.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/safety_stand.h"
#include "tests/fixtures/service_instance.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using nlohmann::json;
using web::testing::Reply;

using e2e::IsLowerHex;
using e2e::PermissionsOf;

class SafetyCheckTest : public e2e::FullModeTest {
 protected:
  SafetyCheckTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    PrepareHarness();
    ASSERT_FALSE(e2e::PrepareSafetyStand(h_.config_dir()));
    BeforeServe();
    Serve();
  }
  virtual void BeforeServe() {}
  void TearDown() override {
    gate_.reset();
    FullModeTest::TearDown();
  }

  // harness.json: the real network and check with these knobs.
  void Knobs(const json& knobs) { ASSERT_FALSE(e2e::WriteSafetyKnobs(h_.config_dir(), knobs)); }

  void StartGate() {
    gate_ = std::make_unique<testing::FakeGate>(e2e::ServiceInstanceDir(h_.config_dir()));
    ASSERT_TRUE(gate_->ok());
  }

  // How closely a job is watched: for its end alone, or for the messages
  // it shows as it runs, which a short stage shows only for a moment.
  enum class Watch { kEnd, kMessages };

  // Starts a job and waits for its end: the job record. messages_ gets the
  // messages seen on the way.
  json Job(const std::string& target, const json& body, const std::string& kind,
           Watch watch = Watch::kEnd) {
    Reply r = Post(target, body);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    json job = Parse(r);
    EXPECT_EQ(job.value("kind", ""), kind) << r.body;
    const std::string id = job.value("id", "");
    json done;
    messages_.clear();
    // The runtime view carries the job record without the rest of the
    // status, which the service would build and this would read on every
    // look: every 2 ms while the messages are watched, else every 50 ms.
    const auto every =
        watch == Watch::kMessages ? std::chrono::milliseconds(2) : std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
      json s = Parse(Get("/api/status?view=runtime"));
      if (s.is_object() && s.contains("job")) {
        done = s["job"];
        const std::string message = done.value("message", "");
        if (done.value("id", "") == id && (messages_.empty() || messages_.back() != message))
          messages_.push_back(message);
        if (done.value("id", "") == id && !done.value("running", true)) return done;
      }
      std::this_thread::sleep_for(every);
    }
    ADD_FAILURE() << "the job did not end: " << done.dump();
    return done;
  }

  // The gate served, the node imported and applied with the guest stopped,
  // then the guest started.
  void RunningGuest() {
    StartGate();
    json imported =
        Job("/api/proxy/import", {{"name", "本地节点"}, {"content", e2e::kSafetyStandNode}}, "proxy");
    ASSERT_EQ(imported.value("error", ""), "") << imported.dump();
    json s = Parse(Get("/api/proxy"));
    ASSERT_EQ(s["sources"].size(), 1u) << s.dump();
    const std::string node = s["sources"][0]["nodes"][0]["id"];
    json selected = Job("/api/proxy/select", {{"node_id", node}}, "proxy");
    ASSERT_EQ(selected.value("error", ""), "") << selected.dump();
    StartGuest();
    ASSERT_FALSE(e2e::FinishSafetyStand(h_.config_dir(), *gate_));
  }

  json Check(Watch watch = Watch::kEnd) {
    return Job("/api/safety/check", json::object(), "safety", watch);
  }

  // The gate's control actions from index `from` on.
  std::vector<json> Actions(size_t from = 0) {
    std::vector<json> out;
    std::vector<json> log = gate_->Requests();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].value("path", "") != "/control") continue;
      json body = json::parse(log[i].value("body", ""), nullptr, false);
      if (body.is_object()) out.push_back(body);
    }
    return out;
  }

  std::string Events() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Config("logs")))
      if (e.is_regular_file()) all += e2e::ReadAll(e.path().string());
    return all;
  }

  // The messages of the event log's lines from source, oldest first.
  std::vector<std::string> EventLines(const std::string& source) {
    std::vector<std::string> out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Config("logs")))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::istringstream lines(e2e::ReadAll(f.string()));
      for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("source", "") == source) out.push_back(j.value("message", ""));
      }
    }
    return out;
  }

  // The lines of a file that begin with prefix.
  static std::vector<std::string> Lines(const std::string& path, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(e2e::ReadAll(path));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

  json Report() {
    return json::parse(e2e::ReadAll(Config("last-safety-report.json")), nullptr, false);
  }

  std::unique_ptr<testing::FakeGate> gate_;
  // The messages the last job showed while it ran, in order.
  std::vector<std::string> messages_;
};

TEST_F(SafetyCheckTest, AGoodRunOpensTheNetwork) {
  ASSERT_NO_FATAL_FAILURE(RunningGuest());
  const size_t mark = gate_->Requests().size();
  json job = Check(Watch::kMessages);
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << "\n" << Events();

  // The gate heard the check, the drill on and off, then the grant with the
  // report.
  std::vector<std::string> order;
  json granted;
  for (const json& a : Actions(mark)) {
    const std::string action = a.value("action", "");
    if (action == "check") order.push_back("check");
    if (action == "fault-observed") order.push_back(a.value("fault", false) ? "fault on" : "fault off");
    if (action == "grant") {
      order.push_back("grant");
      granted = a["report"];
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"check", "fault on", "fault off", "grant"}));

  // The stages' messages came in their order (a short stage may pass
  // between two looks, the boundary stage never does).
  const std::vector<std::string> stages = {
      "正在检查代理出口和环境隔离…",        "正在验证离线约束、共享文件与系统配置…",
      "正在通过固定检测通道检查代理与 DNS…", "正在读取隔离浏览器的实际配置…",
      "正在演练代理失败；现有代理进程保持运行…", "正在核对静态 IP 或动态地区范围…"};
  std::vector<std::string> seen;
  for (const std::string& m : messages_)
    if (std::find(stages.begin(), stages.end(), m) != stages.end()) seen.push_back(m);
  EXPECT_NE(std::find(seen.begin(), seen.end(), stages[1]), seen.end())
      << ::testing::PrintToString(messages_);
  auto at = stages.begin();
  for (const std::string& m : seen) {
    at = std::find(at, stages.end(), m);
    EXPECT_NE(at, stages.end()) << m << " out of order in " << ::testing::PrintToString(messages_);
  }

  json status = Parse(Get("/api/status"));
  EXPECT_EQ(status.value("network_open", false), true) << status.dump();

  const std::string path = Config("last-safety-report.json");
  EXPECT_EQ(PermissionsOf(path), 0600u);
  json report = Report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report, granted);
  EXPECT_EQ(report.value("policy", ""), "tolv-safety/3");
  EXPECT_TRUE(IsLowerHex(report.value("id", ""), 32)) << report.value("id", "");
  json gate = gate_->State();
  EXPECT_EQ(report.value("run_id", ""), gate.value("run_id", ""));
  EXPECT_EQ(report.value("check_id", ""), gate.value("check_id", ""));
  // (the gate holds the fingerprint of the configuration the environment runs)
  EXPECT_EQ(report.value("configuration", ""), gate.value("configuration", ""));
  EXPECT_EQ(report.value("configuration", "").size(), 64u);
  const std::vector<std::pair<std::string, std::string>>& passed =
      network::safety::test_util::PassedEvidence();
  ASSERT_EQ(report["checks"].size(), passed.size() + 1) << report.dump(1);
  for (size_t i = 0; i < passed.size(); ++i) {
    const json& c = report["checks"][i];
    SCOPED_TRACE(passed[i].first);
    EXPECT_EQ(c.value("id", ""), passed[i].first);
    EXPECT_EQ(c.value("state", ""), "passed") << c.dump();
    EXPECT_EQ(c.value("critical", false), true);
    EXPECT_EQ(c.value("evidence", ""), passed[i].second);
  }
  EXPECT_EQ(report["checks"].back().value("id", ""), "third_party_reputation");
  EXPECT_NE(status["safety"].value("verified_at", "0001-01-01T00:00:00Z"), "0001-01-01T00:00:00Z")
      << status.dump();

  // One event per check of this run, in the report's order.
  std::vector<std::string> logged;
  std::string started;
  for (const std::string& line : EventLines("safety")) {
    static const std::regex kLine("check_started=(\\S+) check=(\\S+) ");
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    if (m[1] != started) logged.clear();
    started = m[1];
    logged.push_back(m[2]);
  }
  std::vector<std::string> ids;
  for (const json& c : report["checks"]) ids.push_back(c.value("id", ""));
  EXPECT_EQ(logged, ids);

  // The cold route was warmed by a delay test of the core's group (the event
  // log hides its address).
  std::vector<std::string> core = EventLines("proxy");
  EXPECT_NE(std::find_if(core.begin(), core.end(),
                         [](const std::string& line) {
                           return line.find("delay test TOLV [url]") !=
                                  std::string::npos;
                         }),
            core.end())
      << ::testing::PrintToString(core);

  // No probe file is left behind.
  for (const std::string& dir :
       {h_.config_dir(), guest::environment::EnvironmentDir(h_.config_dir())})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tolv-")) << e.path();
}

// One fault per row, each a fresh check after a good one: the named check's
// state and evidence (whole, or its start), and the refusal that follows.
TEST_F(SafetyCheckTest, SingleFaults) {
  ASSERT_NO_FATAL_FAILURE(RunningGuest());
  const std::string mainland =
      network::exitpolicy::CheckExitCountry("1.0.1.1", std::nullopt).message;
  ASSERT_NE(mainland, "");
  struct Row {
    const char* name;
    json knobs;
    const char* check;
    const char* state;
    std::string evidence;
    bool prefix = false;
  };
  const json no_evidence = "尚未取得证据";
  const std::vector<Row> rows = {
      {"link-local reached", {{"guest_probe_overrides", {{"boundary", {{"link_local_connected", true}}}}}},
       "management_boundary", "failed", "客机直接连通了链路本地元数据地址（169.254.169.254）"},
      {"management reached", {{"guest_probe_overrides", {{"boundary", {{"management_connected", true}}}}}},
       "management_boundary", "failed", "管理接口拒绝访问的证据不完整"},
      {"public reached", {{"guest_probe_overrides", {{"boundary", {{"public_connected", true}}}}}},
       "egress_policy", "unknown", "尚未取得证据"},
      {"tcp denials frozen", {{"gate_frozen_counters", {"tcp_denied"}}}, "egress_policy", "unknown",
       "尚未取得证据"},
      {"DoT reached", {{"guest_probe_overrides", {{"boundary", {{"dot_connected", true}}}}}},
       "dns_transport", "failed", "客机直接连通了公共 DNS 的 DoT/853"},
      {"IPv6 routes without denials",
       {{"guest_probe_overrides", {{"boundary", {{"ipv6_default_routes", 2}}}}},
        {"gate_frozen_counters", {"ipv6_denied"}}},
       "ipv6_policy", "unknown", "未能确认客机全局 IPv6 地址为零，或 IPv6 路由与拒绝证据不完整"},
      {"shared file unanswered", {{"guest_probe_overrides", {{"boundary", {{"shared_file", false}}}}}},
       "filesystem_boundary", "failed", "共享读写、私有目录探针或挂载范围未符合预期"},
      {"guest zone", {{"guest_probe_overrides", {{"boundary", {{"tz", "Asia/Tokyo"}}}}}},
       "guest_settings", "failed",
       "系统读回结果与已应用配置不一致：TZ 变量不一致（期望 \"UTC\"，实际 \"Asia/Tokyo\"）", true},
      {"browser zone", {{"browser_audit", {{"timezone", "Asia/Shanghai"}}}}, "browser_settings",
       "failed", "时区不一致（期望 ", true},
      {"browser platform", {{"browser_audit", {{"platform", "linux x86_64"}}}}, "browser_settings",
       "failed", "系统标识不一致（期望 Linux，实际 \"linux x86_64\"）"},
      {"mainland exit", {{"exit_ip", "1.0.1.1"}}, "exit_consistency", "failed", mainland},
      {"fault denials frozen", {{"gate_frozen_counters", {"fault_tcp"}}}, "fail_closed", "unknown",
       "故障演练缺少终端、浏览器或 DNS 的失败记录"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Knobs(json::object());
    ASSERT_EQ(Check().value("error", ""), "") << "the good check before the row";
    ASSERT_EQ(Parse(Get("/api/status")).value("network_open", false), true);
    const size_t geo_before = Lines(Config("harness-netfakes.txt"), "geo ").size();
    const size_t mark = gate_->Requests().size();

    Knobs(row.knobs);
    json job = Check();
    json report = Report();
    json check;
    for (const json& c : report["checks"])
      if (c.value("id", "") == row.check) check = c;
    ASSERT_TRUE(check.is_object()) << report.dump();
    EXPECT_EQ(check.value("state", ""), row.state);
    const std::string evidence = check.value("evidence", "");
    if (row.prefix) {
      EXPECT_TRUE(evidence.starts_with(row.evidence)) << evidence;
    } else {
      EXPECT_EQ(evidence, row.evidence);
    }
    if (std::string(row.state) == "unknown" && std::string(row.check) == "egress_policy") {
      EXPECT_EQ(check.value("remedy", ""), "完成检测后查看结果；未知项目不会自动通过");
    }
    // The refusal names the check; the gate is closed with it.
    const std::string refusal = job.value("error", "");
    EXPECT_TRUE(refusal.starts_with("联网检查未通过：" + check.value("title", "") +
                                    (std::string(row.state) == "unknown" ? "未能确认" : "未通过")))
        << refusal;
    std::string reason;
    for (const json& a : Actions(mark))
      if (a.value("action", "") == "close-observed") reason = a.value("reason", "");
    // (cut to 200 bytes at a character's start)
    EXPECT_TRUE(refusal.starts_with(reason)) << reason;
    EXPECT_LE(reason.size(), 200u);
    EXPECT_GE(reason.size(), std::min<size_t>(refusal.size(), 197)) << reason;
    EXPECT_EQ(Parse(Get("/api/status")).value("network_open", true), false);
    EXPECT_EQ(report.value("check_id", ""), gate_->State().value("check_id", ""));
    if (std::string(row.name) == "mainland exit") {
      std::vector<std::string> geo = Lines(Config("harness-netfakes.txt"), "geo ");
      EXPECT_EQ(geo.size(), geo_before);
    }
  }
}

// One round of the safety monitor end to end: 30 s after the check the
// grant is renewed with the report's id, and the round's timing line says
// so.
TEST_F(SafetyCheckTest, TheMonitorRenewsTheGrant) {
  ASSERT_NO_FATAL_FAILURE(RunningGuest());
  ASSERT_EQ(Check().value("error", ""), "");
  const std::string id = Report().value("id", "");
  const size_t mark = gate_->Requests().size();
  json renew;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& a : Actions(mark))
          if (a.value("action", "") == "renew") renew = a;
        return renew.is_object();
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(renew.value("report_id", ""), id) << renew.dump();
  std::vector<std::string> rounds;
  for (const std::string& line : EventLines("network-monitor"))
    if (line.starts_with("monitor=renewal ")) rounds.push_back(line);
  ASSERT_FALSE(rounds.empty());
  EXPECT_NE(rounds.back().find(" result=renewed "), std::string::npos) << rounds.back();
  EXPECT_EQ(Parse(Get("/api/status")).value("network_open", false), true);
}

TEST_F(SafetyCheckTest, BeforeTheStartTheCheckEndsWithTheAttachError) {
  ASSERT_NO_FATAL_FAILURE(StartGate());
  json job = Check();
  // The job shows the failure of its operation with the attach error as
  // its reason, and the attach error is its cause.
  const std::string shown =
      "检查联网条件失败：环境尚未启动。" + std::string(tolv::jobs::kFailureAdvice);
  EXPECT_EQ(job.value("error", ""), shown) << job.dump();
  std::vector<std::string> task = EventLines("task");
  EXPECT_NE(std::find(task.begin(), task.end(), "safety: " + shown + "; cause=环境尚未启动"),
            task.end());
  EXPECT_TRUE(gate_->Requests().empty()) << gate_->Requests().size();
  EXPECT_FALSE(std::filesystem::exists(Config("last-safety-report.json")));
}

TEST_F(SafetyCheckTest, TheJobClearsAPauseAndRuns) {
  ASSERT_NO_FATAL_FAILURE(RunningGuest());
  Reply paused = Post("/api/safety/close", json::object());
  ASSERT_EQ(paused.status, 200) << paused.body;
  ASSERT_EQ(Parse(Get("/api/status")).value("network_paused", false), true);
  json job = Check();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  json status = Parse(Get("/api/status"));
  EXPECT_EQ(status.value("network_paused", true), false);
  EXPECT_EQ(status.value("network_open", false), true);
}

// A managed host: its egress (a SOCKS5 proxy of the test on loopback) in
// place of the proxy core, and its operator's isolation probe run as part of
// the check, its report beside the others.
class ManagedSafetyCheckTest : public SafetyCheckTest {
 protected:
  void BeforeServe() override {
    h_.SetEnv("TOLV_MANAGED_HOST", "1");
    h_.SetEnv("TOLV_MANAGED_EGRESS_URL", egress_.URL());
    h_.SetEnv("TOLV_MANAGED_PROBE_PATH", std::string(TOLV_ISOLATION_FIXTURES) + "/green.sh");
  }
  netfakes::FakeProxy egress_{{.kind = netfakes::FakeProxy::Kind::kSOCKS5}};
};

TEST_F(ManagedSafetyCheckTest, TheIsolationProbeJoinsTheReport) {
  ASSERT_NO_FATAL_FAILURE(StartGate());
  ASSERT_TRUE(gate_->Control({{"set", {{"managed_host", true}}}}).is_object());
  StartGuest();
  ASSERT_FALSE(e2e::FinishSafetyStand(h_.config_dir(), *gate_));
  json job = Check();
  EXPECT_EQ(job.value("error", ""), "") << job.dump() << Events();
  json report = Report();
  std::vector<std::string> ids;
  for (const json& c : report["checks"]) ids.push_back(c.value("id", ""));
  ASSERT_EQ(ids.size(), 13u) << report.dump(1);
  EXPECT_EQ(ids[11], "host_isolation");
  EXPECT_EQ(report["checks"][11].value("state", ""), "passed");
  EXPECT_EQ(report["checks"][11].value("evidence", ""),
            "宿主机 6 项硬隔离探针全绿 (6/6)；未对 Anthropic 发送任何心跳请求");
  EXPECT_EQ(ids[12], "third_party_reputation");
  // The host's exit probe went out through the managed egress.
  EXPECT_GT(egress_.connections(), 0);
  json status = Parse(Get("/api/status"));
  EXPECT_EQ(status.value("network_open", false), true);
  EXPECT_EQ(status["safety"]["host_isolation"].value("all_green", false), true) << status.dump();
}

}  // namespace
}  // namespace tolv
