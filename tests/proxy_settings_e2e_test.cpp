// The proxy settings through the full-mode service: tolv-fullmode-harness
// with "network": "real" (the real proxy core area over the fake proxy core
// beside the harness, the real network state over the stand-in's instance
// directory, where the fake gate controller serves the gate). The status
// snapshot, the refusals of a change, and the change jobs with their apply
// and roll-back.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/service_instance.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using web::testing::Reply;
using nlohmann::json;

// Two socks5 nodes on documentation addresses.
constexpr const char* kTwoNodes =
    "proxies:\n"
    "  - {name: alpha, type: socks5, server: 192.0.2.10, port: 1080}\n"
    "  - {name: beta, type: socks5, server: 192.0.2.11, port: 1081}\n";

using e2e::IsLowerHex;
using e2e::PermissionsOf;

class ProxySettingsTest : public e2e::FullModeTest {
 protected:
  ProxySettingsTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    PrepareHarness();
    WriteConfig("harness.json", {{"network", "real"}});
    std::filesystem::create_directories(e2e::ServiceInstanceDir(h_.config_dir()));
    if (!MonitorPeriodMs().empty()) h_.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", MonitorPeriodMs());
    BeforeServe();
    Serve();
  }
  virtual void BeforeServe() {}
  // The monitors' period; "" for the service's own (5 s).
  virtual std::string MonitorPeriodMs() const { return ""; }
  void TearDown() override {
    gate_.reset();
    FullModeTest::TearDown();
  }

  void StartGate() {
    gate_ = std::make_unique<testing::FakeGate>(e2e::ServiceInstanceDir(h_.config_dir()));
    ASSERT_TRUE(gate_->ok());
  }
  // The fake core's knobs, read when it starts.
  void CoreKnobs(const json& knobs) {
    std::filesystem::create_directories(Config("proxy"));
    WriteConfig("proxy/fake-core.json", knobs);
  }

  json Status() { return Parse(Get("/api/proxy")); }

  // Starts a proxy change and waits for its job to end: the job record.
  json Change(const std::string& action, const json& body) {
    Reply r = Post("/api/proxy/" + action, body);
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    json job = Parse(r);
    EXPECT_EQ(job.value("kind", ""), "proxy");
    const std::string id = job.value("id", "");
    json done;
    EXPECT_TRUE(Eventually([&] {
      json s = Parse(Get("/api/status"));
      if (!s.is_object() || !s.contains("job")) return false;
      done = s["job"];
      return done.value("id", "") == id && !done.value("running", true);
    })) << done.dump();
    return done;
  }

  // Imports kTwoNodes as a pasted source: its id and the nodes' ids.
  std::pair<std::string, std::vector<std::string>> ImportTwo() {
    json job = Change("import", {{"name", "本地节点"}, {"content", kTwoNodes}});
    EXPECT_EQ(job.value("error", ""), "") << job.dump();
    json s = Status();
    if (s["sources"].size() != 1) return {};
    std::vector<std::string> nodes;
    for (const json& n : s["sources"][0]["nodes"]) nodes.push_back(n["id"]);
    return {s["sources"][0]["id"], nodes};
  }

  // The gate served, kTwoNodes imported, the first node applied with the VM
  // stopped (so that the guest's proxy address stays and a later apply need
  // not restart the environment), then the guest started: the nodes' ids.
  std::vector<std::string> RunningOnTheFirstNode() {
    StartGate();
    auto [source, nodes] = ImportTwo();
    EXPECT_EQ(nodes.size(), 2u);
    if (nodes.size() != 2) return {};
    EXPECT_EQ(Change("select", {{"node_id", nodes[0]}}).value("error", ""), "");
    StartGuest();
    return nodes;
  }

  std::unique_ptr<testing::FakeGate> gate_;
};

TEST_F(ProxySettingsTest, FreshStatusIsUnconfigured) {
  Reply r = Get("/api/proxy");
  ASSERT_EQ(r.status, 200) << r.body;
  json s = Parse(r);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The reply keeps the table's order; nlohmann's parse sorts, so read the
  // order from the text.
  std::vector<std::string> order = {"route",         "route_hops",     "route_error", "sources",
                                    "selected",      "port",           "running",     "active",
                                    "state",         "state_label",    "network_open",
                                    "core_available", "core_error",    "version",     "revision",
                                    "bootstrap_dns", "udp_blocked",    "ipv6_blocked"};
  EXPECT_EQ(keys.size(), order.size());
  size_t at = 0;
  for (const std::string& k : order) {
    size_t found = r.body.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " out of order in " << r.body;
    at = found;
  }
  EXPECT_EQ(s["state"], "unconfigured");
  EXPECT_EQ(s["state_label"], "尚未配置");
  EXPECT_EQ(s["port"], 0);
  EXPECT_EQ(s["route"], json::array());
  EXPECT_EQ(s["udp_blocked"], true);
  EXPECT_EQ(s["ipv6_blocked"], true);
  EXPECT_EQ(s["network_open"], false);
  EXPECT_EQ(s["running"], false);
  // The fake core lies beside the harness.
  EXPECT_EQ(s["core_available"], true) << s["core_error"];
  EXPECT_EQ(s["bootstrap_dns"],
            "https://1.1.1.1/dns-query、https://1.0.0.1/dns-query、https://8.8.4.4/dns-query、"
            "https://8.8.8.8/dns-query");
}

TEST_F(ProxySettingsTest, RefusalsChangeNothing) {
  const std::string config_before = e2e::ReadAll(Config("config.json"));
  struct Case {
    std::string action;
    std::string body;
    std::string content_type;
    int status;
    std::string text;
    bool recovery_header;
  };
  const std::vector<Case> cases = {
      {"bogus", "{}", "application/json", 404, "404 page not found", false},
      {"restart", R"({"action":"select"})", "application/json", 400,
       "字段 action 与请求路径不一致：此接口执行 restart，可省略 action", false},
      {"stop", "{}", "text/plain", 415, "", false},
      {"stop", R"({"colour":"red"})", "application/json", 400, "", false},
      {"select", R"({"node_id":"x","port":80})", "application/json", 400,
       "代理端口应为 1024–65535", true},
      {"refresh", R"({"id":"s","confirm_refresh":"j","host_download":true})", "application/json",
       400, "确认更新时仅需提供来源 id 和首次更新的作业 confirm_refresh", true},
      {"delete", "{}", "application/json", 400, "缺少 id：请填写 proxy.status 返回的来源 id", true},
      {"route", R"({"hops":[{"relay":{"strategy":"bad","source_id":"s"}},{"node_id":"b"}]})",
       "application/json", 400, "自动切换中转策略无效，请选择故障转移或最低延迟", true},
      {"import-local", R"({"id":"x"})", "application/json", 403,
       "请在这台电脑的 Tolv 窗口中导入本机代理配置；其他连接可手动上传配置文件", false},
  };
  for (const Case& c : cases) {
    Reply r = Send("POST", "/api/proxy/" + c.action, c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.action << " " << c.body << ": " << r.body;
    if (!c.text.empty()) EXPECT_EQ(r.body, c.text + "\n") << c.action;
    EXPECT_EQ(r.header.Get("X-Tolv-Recovery"), c.recovery_header ? "capabilities" : "")
        << c.action;
  }
  EXPECT_FALSE(std::filesystem::exists(Config("proxy/sources.json")));
  EXPECT_EQ(e2e::ReadAll(Config("config.json")), config_before);
  json s = Parse(Get("/api/status"));
  EXPECT_EQ(s["job"].value("id", ""), "") << s["job"].dump();

  // The same restart body without "action" starts a job.
  json job = Change("stop", json::object());
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
}

TEST_F(ProxySettingsTest, ImportThenSelectWithTheVMStopped) {
  StartGate();
  auto [source, nodes] = ImportTwo();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(PermissionsOf(Config("proxy/sources.json")), 0600u);
  json s = Status();
  EXPECT_EQ(s["state"], "unconfigured");
  EXPECT_EQ(s["selected"], "");
  EXPECT_EQ(s["sources"][0]["nodes"][0]["server"], "192.0.2.10");
  EXPECT_EQ(s["sources"][0]["nodes"][1]["port"], 1081);
  EXPECT_EQ(s["sources"][0]["remote"], false);

  json job = Change("select", {{"node_id", nodes[0]}});
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job.value("error", ""), "");
  json store = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  const std::string revision = store["revision"];
  const std::string auth = store["auth"];
  EXPECT_TRUE(IsLowerHex(revision, 48)) << revision;
  json config = json::parse(e2e::ReadAll(Config("config.json")));
  EXPECT_EQ(config["proxy_url"],
            "socks5://tolv:" + auth + "@127.0.0.1:" + std::to_string(store["port"].get<int>()));
  EXPECT_EQ(config["proxy_revision"], revision);
  EXPECT_EQ(PermissionsOf(Config("config.json")), 0600u);
  EXPECT_TRUE(std::filesystem::exists(Config("proxy/config.yaml")));
  s = Status();
  EXPECT_EQ(s["state"], "prepared");
  EXPECT_EQ(s["state_label"], "待启动环境");
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["version"], "fake-mihomo 1.19.0-test") << s.dump();
  EXPECT_EQ(s["selected"], nodes[0]);
  EXPECT_EQ(s["port"], store["port"]);
  // With the VM stopped the gate hears nothing.
  EXPECT_TRUE(gate_->Requests().empty()) << gate_->Requests().size();
  // Neither the reply nor the job shows the credential.
  EXPECT_EQ(Get("/api/proxy").body.find(auth), std::string::npos);
  EXPECT_EQ(job.dump().find(auth), std::string::npos);

  // Two restarts: two revisions, one credential.
  json again = Change("restart", json::object());
  EXPECT_EQ(again.value("error", ""), "") << again.dump();
  json first = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  again = Change("restart", json::object());
  json second = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  EXPECT_NE(first["revision"], revision);
  EXPECT_NE(second["revision"], first["revision"]);
  EXPECT_EQ(second["auth"], auth);
  EXPECT_EQ(json::parse(e2e::ReadAll(Config("config.json")))["proxy_revision"], second["revision"]);

  // stop: the core ends, the store stays.
  json stopped = Change("stop", json::object());
  EXPECT_EQ(stopped.value("error", ""), "") << stopped.dump();
  s = Status();
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["state_label"], "代理已停止");
  EXPECT_EQ(s["running"], false);
}

TEST_F(ProxySettingsTest, FailedCoreStartRollsBothFilesBack) {
  auto [source, nodes] = ImportTwo();
  ASSERT_EQ(nodes.size(), 2u);
  json ok = Change("select", {{"node_id", nodes[0]}});
  ASSERT_EQ(ok.value("error", ""), "") << ok.dump();
  const std::string store_before = e2e::ReadAll(Config("proxy/sources.json"));
  const std::string config_before = e2e::ReadAll(Config("config.json"));

  CoreKnobs({{"exit_after_ms", 0}});
  json failed = Change("select", {{"node_id", nodes[1]}});
  EXPECT_NE(failed.value("error", ""), "") << failed.dump();
  EXPECT_EQ(e2e::ReadAll(Config("proxy/sources.json")), store_before);
  EXPECT_EQ(e2e::ReadAll(Config("config.json")), config_before);
  EXPECT_EQ(Status()["running"], false);
}

TEST_F(ProxySettingsTest, SourceEditsAndDeletes) {
  auto [source, nodes] = ImportTwo();
  ASSERT_EQ(nodes.size(), 2u);
  auto [other, other_nodes] = [&] {
    json job = Change("import", {{"name", "第二来源"}, {"content", kTwoNodes}});
    EXPECT_EQ(job.value("error", ""), "") << job.dump();
    json s = Status();
    return std::pair<std::string, json>(s["sources"][1]["id"], s["sources"][1]["nodes"]);
  }();
  // A route through both nodes of the first source.
  json routed = Change("route", {{"node_ids", {nodes[0], nodes[1]}}});
  ASSERT_EQ(routed.value("error", ""), "") << routed.dump();
  const std::string revision = json::parse(e2e::ReadAll(Config("proxy/sources.json")))["revision"];
  EXPECT_EQ(Status()["route"].size(), 2u);

  // The source of the route cannot go.
  json refused = Change("delete", {{"id", source}});
  EXPECT_EQ(refused["error"], "该来源包含当前代理链中的节点，请先选择并应用其他来源的节点");

  // edit renames without touching the core.
  const std::string yaml_before = e2e::ReadAll(Config("proxy/config.yaml"));
  json edited = Change("edit", {{"id", source}, {"name", " 改名 "}, {"interval_hours", 0}});
  EXPECT_EQ(edited.value("error", ""), "") << edited.dump();
  json store = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  EXPECT_EQ(store["sources"][0]["name"], "改名");
  EXPECT_EQ(store["revision"], revision);
  EXPECT_EQ(e2e::ReadAll(Config("proxy/config.yaml")), yaml_before);

  // edit-node of a pasted node re-applies the store.
  json node = Change("edit-node", {{"id", source},
                                   {"node_id", nodes[1]},
                                   {"server", " [198.51.100.20] "},
                                   {"server_port", 2080}});
  EXPECT_EQ(node.value("error", ""), "") << node.dump();
  json s = Status();
  EXPECT_EQ(s["sources"][0]["nodes"][1]["server"], "198.51.100.20");
  EXPECT_EQ(s["sources"][0]["nodes"][1]["port"], 2080);
  const std::string after_edit = s["revision"];
  EXPECT_NE(after_edit, revision);
  // The changed store reached the running core: its configuration names
  // the new server, and the core is ready with it.
  EXPECT_NE(e2e::ReadAll(Config("proxy/config.yaml")).find("198.51.100.20"), std::string::npos);
  EXPECT_EQ(s["running"], true);

  // Deleting the other source re-applies too: a new revision.
  json deleted = Change("delete", {{"id", other}});
  EXPECT_EQ(deleted.value("error", ""), "") << deleted.dump();
  s = Status();
  EXPECT_EQ(s["sources"].size(), 1u);
  EXPECT_NE(s["revision"], after_edit);
  EXPECT_EQ(s["state"], "prepared");
}

TEST_F(ProxySettingsTest, ApplyWithTheVMRunning) {
  const std::vector<std::string> nodes = RunningOnTheFirstNode();
  ASSERT_EQ(nodes.size(), 2u);
  const size_t before = gate_->Requests().size();

  json job = Change("select", {{"node_id", nodes[1]}});
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  std::vector<json> log = gate_->Requests();
  std::vector<std::string> bodies;
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].value("path", "") == "/control") bodies.push_back(log[i].value("body", ""));
  ASSERT_GE(bodies.size(), 2u) << json(log).dump();
  EXPECT_NE(bodies[0].find("代理节点切换中，旧连接及检测授权已关闭"), std::string::npos)
      << bodies[0];
  EXPECT_NE(bodies.back().find("proxy-revision"), std::string::npos) << bodies.back();

  // A failing safety check after the core started.
  WriteConfig("harness.json", {{"network", "real"}, {"safety_check", "fail"}});
  json failed = Change("restart", json::object());
  EXPECT_TRUE(failed.value("error", "").starts_with(
      "代理节点已保存，外网尚未恢复；请重新检查联网条件："))
      << failed.dump();

  // stop closes the gate with its own reason.
  const size_t mark = gate_->Requests().size();
  json stopped = Change("stop", json::object());
  EXPECT_EQ(stopped.value("error", ""), "") << stopped.dump();
  log = gate_->Requests();
  bool closed = false;
  for (size_t i = mark; i < log.size(); ++i)
    closed = closed ||
             log[i].value("body", "").find("内置代理已停止，外网保持关闭") != std::string::npos;
  EXPECT_TRUE(closed);
  EXPECT_EQ(Status()["state"], "stopped");
}

// A start after the core stopped runs the core again before the exit is
// probed through it.
TEST_F(ProxySettingsTest, AStartRunsAStoppedCoreAgain) {
  StartGate();
  auto [source, nodes] = ImportTwo();
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(Change("select", {{"node_id", nodes[0]}}).value("error", ""), "");
  ASSERT_EQ(Change("stop", json::object()).value("error", ""), "");
  ASSERT_EQ(Status()["running"], false);

  StartGuest();
  json s = Status();
  EXPECT_EQ(s["running"], true) << s.dump();
  EXPECT_EQ(s["selected"], nodes[0]);
  json status = Parse(Get("/api/status"));
  EXPECT_EQ(status["job"].value("error", ""), "") << status.dump();
}

// Clash content of n socks5 nodes on documentation addresses.
std::string ManyNodes(int n) {
  std::string out = "proxies:\n";
  for (int i = 0; i < n; ++i)
    out += "  - {name: n" + std::to_string(i) + ", type: socks5, server: 198.51.100." +
           std::to_string(1 + i % 250) + ", port: " + std::to_string(1000 + i) + "}\n";
  return out;
}

TEST_F(ProxySettingsTest, DelayTestsThroughTheCore) {
  json imported = Change("import", {{"name", "批量"}, {"content", ManyNodes(301)}});
  ASSERT_EQ(imported.value("error", ""), "") << imported.dump();
  std::vector<std::string> ids;
  const json status = Status();
  for (const json& n : status["sources"][0]["nodes"]) ids.push_back(n["id"]);
  ASSERT_EQ(ids.size(), 301u);
  CoreKnobs({{"delay_ms", 5}, {"delay_status_by_url", {{"www.gstatic.com", 504}}}});
  ASSERT_EQ(Change("select", {{"node_id", ids[0]}}).value("error", ""), "");

  struct Refusal {
    json body;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {{{"node_id", ids[0]}, {"node_ids", {ids[1]}}}, "node_id 与 node_ids 只能填写一个"},
      {{{"node_ids", ids}}, "一次最多测速 300 个节点"},
      {{{"node_ids", {ids[1], ids[1], "000000000000000000000000"}}}, "测速列表包含重复节点"},
      {{{"node_id", "000000000000000000000000"}}, "节点不存在"},
      {{{"node_id", ""}}, "节点不存在"},
  };
  for (const Refusal& c : refusals) {
    Reply r = Post("/api/proxy/delay", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.body, c.text + "\n");
  }

  // The primary address times out in the core; the fallback answers.
  Reply one = Post("/api/proxy/delay", {{"node_id", ids[0]}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"delay":5,"target":"https://cp.cloudflare.com/generate_204"})" "\n");

  // 300 nodes are one batch; equal delays make the first the best.
  std::vector<std::string> batch(ids.begin(), ids.begin() + 300);
  Reply many = Post("/api/proxy/delay", {{"node_ids", batch}});
  ASSERT_EQ(many.status, 200) << many.body.substr(0, 300);
  json results = Parse(many);
  ASSERT_EQ(results["results"].size(), 300u);
  EXPECT_EQ(results["results"][7]["node_id"], batch[7]);
  EXPECT_EQ(results["results"][7]["delay"], 5);
  EXPECT_EQ(results["best"], batch[0]);

  // A 503 is not tried again on the fallback.
  CoreKnobs({{"delay_status_by_url", {{"www.gstatic.com", 503}}}});
  ASSERT_EQ(Change("restart", json::object()).value("error", ""), "");
  Reply failed = Post("/api/proxy/delay", {{"node_id", ids[2]}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            "测速失败：节点已载入核心，但连接节点或上游代理时出错；请检查节点或上游代理\n");
  Reply batch_failed = Post("/api/proxy/delay", {{"node_ids", {ids[3], ids[4]}}});
  json all_failed = Parse(batch_failed);
  EXPECT_EQ(all_failed["best"], "");
  EXPECT_TRUE(all_failed["results"][1].contains("error")) << batch_failed.body;
}

TEST_F(ProxySettingsTest, ConnectionsAndStatusLines) {
  // With the core down: the empty view, and the down line.
  Reply empty = Get("/api/proxy/connections");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"connections":[],"uploadTotal":0,"downloadTotal":0})" "\n");
  auto [source, nodes] = ImportTwo();
  ASSERT_EQ(nodes.size(), 2u);
  json lines = Parse(Get("/api/proxy/logs"))["lines"];
  ASSERT_GE(lines.size(), 5u) << lines.dump();
  EXPECT_EQ(lines[0], "客机公网 UDP、IPv6、ICMP：阻断");
  EXPECT_EQ(lines[3], "内置核心未就绪；不会直连回退");
  const std::string source_line = lines.back();
  EXPECT_TRUE(std::regex_match(source_line,
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2} · 本地节点 · )")))
      << source_line;

  CoreKnobs({{"connections", 150}});
  ASSERT_EQ(Change("select", {{"node_id", nodes[0]}}).value("error", ""), "");
  json view = Parse(Get("/api/proxy/connections"));
  ASSERT_EQ(view["connections"].size(), 100u);
  EXPECT_EQ(view["uploadTotal"], 150);
  EXPECT_EQ(view["downloadTotal"], 300);
  EXPECT_EQ(view["connections"][0]["host"], "host0.test");
  EXPECT_EQ(view["connections"][1]["host"], "198.51.100.1");
  EXPECT_EQ(view["connections"][1]["port"], "443");
  lines = Parse(Get("/api/proxy/logs"))["lines"];
  EXPECT_EQ(lines[3], "内置核心运行中；已读回当前节点选择") << lines.dump();
}

TEST_F(ProxySettingsTest, TwoPhaseRefreshLetsTheExitGoOnlyWhenConfirmed) {
  auto [source, nodes] = ImportTwo();
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(Change("select", {{"node_id", nodes[0]}}).value("error", ""), "");
  const std::string only_beta =
      "proxies:\n  - {name: beta, type: socks5, server: 192.0.2.11, port: 1081}\n";

  // The first phase keeps the data and refuses.
  const std::string kept = e2e::ReadAll(Config("proxy/sources.json"));
  json first = Change("refresh", {{"id", source}, {"content", only_beta}});
  EXPECT_NE(first.value("error", ""), "") << first.dump();
  json store = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  EXPECT_EQ(store["selected"], nodes[0]);
  EXPECT_EQ(store["sources"][0]["nodes"].size(), 2u);

  // A select in between makes the confirmation void.
  ASSERT_EQ(Change("select", {{"node_id", nodes[0]}}).value("error", ""), "");
  json voided = Change("refresh", {{"id", source}, {"confirm_refresh", first["id"]}});
  EXPECT_EQ(voided.value("error", ""), "这次更新的确认已过期，请重新更新来源");

  // A fresh first phase, then its confirmation: the exit goes, the core
  // stops and the store keeps no selection.
  json again = Change("refresh", {{"id", source}, {"content", only_beta}});
  ASSERT_NE(again.value("error", ""), "");
  json confirmed = Change("refresh", {{"id", source}, {"confirm_refresh", again["id"]}});
  EXPECT_EQ(confirmed.value("error", ""), "") << confirmed.dump();
  store = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  EXPECT_EQ(store.value("selected", ""), "");
  EXPECT_EQ(store["sources"][0]["nodes"].size(), 1u);
  json s = Status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["state"], "unconfigured");
  // The same confirmation once more has expired.
  json twice = Change("refresh", {{"id", source}, {"confirm_refresh", again["id"]}});
  EXPECT_EQ(twice.value("error", ""), "这次更新的确认已过期，请重新更新来源");
}

TEST_F(ProxySettingsTest, DebianMirrorChoice) {
  const std::string prefs = Config("workbench.json");
  const std::string before = std::filesystem::exists(prefs) ? e2e::ReadAll(prefs) : "";
  // No choice and no applied proxy: nothing can be measured.
  Reply none = Get("/api/host/debian-mirrors");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "请先应用代理节点，再测量软件源速度。\n");

  Reply bad = Post("/api/host/debian-mirrors", {{"preference", "other"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Debian 软件源只能选择官方源优先、指定国内镜像优先或固定官方源。\n");
  EXPECT_EQ(std::filesystem::exists(prefs) ? e2e::ReadAll(prefs) : "", before);
  EXPECT_EQ(Post("/api/host/debian-mirrors", {{"preference", "auto"}, {"x", 1}}).status, 400);

  Reply ok = Post("/api/host/debian-mirrors", {{"preference", "auto"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"preference":"auto","decided":true})" "\n");
  EXPECT_EQ(json::parse(e2e::ReadAll(prefs))["debian_mirror"], "auto");
  EXPECT_EQ(PermissionsOf(prefs), 0600u);

  // A stored choice is answered at once.
  Reply stored = Get("/api/host/debian-mirrors");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body,
            R"({"samples":[],"recommended":"auto","domestic":"auto","preference":"auto","decided":true})"
            "\n");
}

TEST_F(ProxySettingsTest, LocalConfigurationsNeedTheDesktopWindow) {
  Reply list = Get("/api/proxy/local-configs");
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body, "请在这台电脑的 Tolv 窗口中导入本机代理配置；其他连接可手动上传配置文件\n");
}

// A managed cloud host: no local core, a fixed status and no changes.
class ManagedHostProxyTest : public ProxySettingsTest {
 protected:
  void BeforeServe() override { h_.SetEnv("TOLV_MANAGED_HOST", "1"); }
};

TEST_F(ManagedHostProxyTest, FixedStatusAndNoChanges) {
  Reply r = Get("/api/proxy");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"managed_host":true,"route":[],"route_hops":[],"route_error":"","sources":[],)"
            R"("selected":"managed-host","port":0,"running":true,"active":true,"state":"prepared",)"
            R"("state_label":"待启动环境","network_open":false,"core_available":true,"core_error":"",)"
            R"("version":"managed-host","revision":"managed-host","bootstrap_dns":"",)"
            R"("udp_blocked":true,"ipv6_blocked":true})"
            "\n");
  for (std::string action : {"stop", "select", "bogus"}) {
    Reply refused = Post("/api/proxy/" + action, json::object());
    EXPECT_EQ(refused.status, 409) << action;
    EXPECT_EQ(refused.body, "托管云工作区由宿主机统一管理纯净出口，无需手动修改代理\n");
  }
}

// The monitors run every 400 ms here.
class ProxyHealthTest : public ProxySettingsTest {
 protected:
  std::string MonitorPeriodMs() const override { return "400"; }

  // Every event line of the configuration's log store.
  std::string Events() {
    std::string all;
    if (!std::filesystem::exists(Config("logs"))) return all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Config("logs")))
      if (e.is_regular_file()) all += e2e::ReadAll(e.path().string());
    return all;
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(ProxyHealthTest, ADeadCoreClosesTheGateOnce) {
  ASSERT_EQ(RunningOnTheFirstNode().size(), 2u);
  const std::string reason = "内置代理未就绪；外网保持关闭";
  const std::string line = "proxy health check failed; egress gate closed (stage=";
  // A ready core: the ticks close nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const json& r : gate_->Requests())
    EXPECT_EQ(r.value("body", "").find(reason), std::string::npos) << r.dump();

  json record = json::parse(e2e::ReadAll(Config("proxy/managed-process.json")));
  const int pid = record["pid"];
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    for (const json& r : gate_->Requests())
      if (r.value("body", "").find(reason) != std::string::npos) return true;
    return false;
  }, std::chrono::seconds(20)));
  // The failure is recorded right after the gate is closed.
  json status;
  EXPECT_TRUE(Eventually([&] {
    status = Parse(Get("/api/status"));
    return status.value("network_error", "").find(reason) != std::string::npos;
  }, std::chrono::seconds(10))) << status.dump();
  ASSERT_TRUE(Eventually([&] { return Count(Events(), line) >= 1; }, std::chrono::seconds(10)));
  // Later ticks with the same failure add no line.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Count(Events(), line), 1u);
  EXPECT_EQ(Parse(Get("/api/proxy"))["running"], false);
}

// A new default uplink while the environment runs: the watch closes the
// gate and the "proxy-network" job applies the store again, bound to the
// new interface, with a new revision (the credential itself kept), the
// gate told of it and the exit checked again.
TEST_F(ProxyHealthTest, ANewUplinkRebindsTheCoreWithANewRevisionAndRechecksTheExit) {
  ASSERT_EQ(RunningOnTheFirstNode().size(), 2u);
  const json before = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  const std::string bound = e2e::ReadAll(Config("proxy/config.yaml"));
  ASSERT_NE(bound.find("eth0"), std::string::npos) << bound;
  const size_t mark = gate_->Requests().size();

  WriteConfig("harness.json", {{"network", "real"}, {"uplink", "eth1"}});
  json job;
  ASSERT_TRUE(Eventually(
      [&] {
        json s = Parse(Get("/api/status"));
        if (!s.is_object() || !s.contains("job")) return false;
        job = s["job"];
        return job.value("kind", "") == "proxy-network" && !job.value("running", true);
      },
      std::chrono::seconds(30)))
      << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();

  const json after = json::parse(e2e::ReadAll(Config("proxy/sources.json")));
  EXPECT_TRUE(IsLowerHex(after["revision"], 48)) << after.dump();
  EXPECT_NE(after["revision"], before["revision"]);
  EXPECT_EQ(after["auth"], before["auth"]) << "the rebind keeps the credential";
  const json config = json::parse(e2e::ReadAll(Config("config.json")));
  EXPECT_EQ(config["proxy_revision"], after["revision"]);
  EXPECT_NE(e2e::ReadAll(Config("proxy/config.yaml")).find("eth1"), std::string::npos);

  // The gate heard the reason first, then the new revision.
  std::vector<std::string> bodies;
  for (size_t i = mark; i < gate_->Requests().size(); ++i) {
    const json r = gate_->Requests()[i];
    if (r.value("path", "") == "/control") bodies.push_back(r.value("body", ""));
  }
  ASSERT_GE(bodies.size(), 2u) << json(bodies).dump();
  EXPECT_NE(bodies[0].find("物理网卡已变化，正在重新绑定代理并检查出口"), std::string::npos)
      << bodies[0];
  bool revision = false;
  for (const std::string& b : bodies) revision = revision || b.find("proxy-revision") != std::string::npos;
  EXPECT_TRUE(revision) << json(bodies).dump();
  // The exit was checked again: a failing check fails the next rebind.
  WriteConfig("harness.json", {{"network", "real"}, {"uplink", "eth2"}, {"safety_check", "fail"}});
  ASSERT_TRUE(Eventually(
      [&] {
        json s = Parse(Get("/api/status"));
        if (!s.is_object() || !s.contains("job")) return false;
        job = s["job"];
        return job.value("kind", "") == "proxy-network" && !job.value("running", true) &&
               job.contains("error");
      },
      std::chrono::seconds(30)))
      << job.dump();
  EXPECT_TRUE(job.value("error", "").starts_with(
      "代理节点已保存，外网尚未恢复；请重新检查联网条件："))
      << job.dump();
}

}  // namespace
}  // namespace tolv
