#include "internal/network/gate/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/fixtures/fake_gate/fake_gate.h"

namespace tolv::network::gate {
namespace {

using testing::FakeGate;

base::Context Ctx() { return base::Context::Background(); }

void WriteGateFile(const std::string& dir, const std::string& text, mode_t mode = 0600) {
  std::string path = dir + "/tolv-gate.json";
  ::unlink(path.c_str());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(GateFileTest, Refusals) {
  platform::testing::TempDir dir;
  base::Result<GateClient> missing = OpenGateClient(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("网络门槛控制记录不存在："));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));

  std::string token(64, 'a');
  struct Case {
    std::string text;
    mode_t mode;
    std::string want;  // "" opens
  } cases[] = {
      {R"({"socket":"/tmp/g.sock","token":")" + token + R"(","run_id":"r","extra":1})", 0600, ""},
      {R"({"socket":"/tmp/g.sock","token":")" + std::string(63, 'a') + R"(","run_id":"r"})", 0600,
       "网络门槛控制记录无效"},
      {R"({"socket":"/tmp/g.sock","token":")" + token + R"(","run_id":""})", 0600,
       "网络门槛控制记录无效"},
      {R"({"socket":"g.sock","token":")" + token + R"(","run_id":"r"})", 0600,
       "网络门槛控制记录无效"},
      {"{bad", 0600, "网络门槛控制记录无效"},
      {R"({"socket":"/tmp/g.sock","token":")" + token + R"(","run_id":"r"})", 0644,
       "网络门槛控制记录不可用，请停止并重启环境"},
      {R"({"socket":"/tmp/g.sock","token":")" + token + R"(","run_id":"r","pad":")" +
           std::string(4096, 'x') + "\"}",
       0600, "网络门槛控制记录不可读"},
  };
  for (const Case& c : cases) {
    WriteGateFile(dir.path(), c.text, c.mode);
    base::Result<GateClient> g = OpenGateClient(dir.path());
    EXPECT_EQ(g ? "" : g.error().message(), c.want) << c.text.substr(0, 90);
    if (g) EXPECT_EQ(g->RunID(), "r");
  }
  // A directory in the file's place is not a private file.
  ::unlink((dir.path() + "/tolv-gate.json").c_str());
  ::mkdir((dir.path() + "/tolv-gate.json").c_str(), 0700);
  EXPECT_EQ(OpenGateClient(dir.path()).error().message(),
            "网络门槛控制记录不可用，请停止并重启环境");
}

TEST(GateCloseReasonTest, CutsOnACharacterBoundary) {
  std::string short_reason(200, 'a');
  EXPECT_EQ(gateCloseReason(short_reason), short_reason);
  // "界" is three bytes; put its first, then its second byte at index 199.
  std::string lead = std::string(199, 'a') + std::string(34, 'b');
  std::string first = std::string(199, 'a');
  while (first.size() < 300) first += "界";
  EXPECT_EQ(gateCloseReason(first), std::string(199, 'a'));
  std::string second = std::string(198, 'a');
  while (second.size() < 300) second += "界";
  EXPECT_EQ(gateCloseReason(second), std::string(198, 'a'));
  std::string ascii(300, 'z');
  EXPECT_EQ(gateCloseReason(ascii), std::string(200, 'z'));
  EXPECT_EQ(gateCloseReason(lead).size(), 200u);
}

TEST(GateJSONTest, CommandAndStatusForms) {
  gateCommand c;
  c.action = "close";
  c.reason = "r";
  EXPECT_EQ(*json::Encode(c), R"({"action":"close","reason":"r"})");
  gateCommand f;
  f.action = "fault-observed";
  f.expected_epoch = 7;
  EXPECT_EQ(*json::Encode(f), R"({"expected_epoch":7,"action":"fault-observed"})");
  GateStatus s;
  EXPECT_EQ(*json::Encode(s),
            R"({"epoch":0,"policy_verified":false,"policy":"","run_id":"",)"
            R"("check_started_at":"0001-01-01T00:00:00Z","configuration":"","mode":"",)"
            R"("fault":false,"until":"0001-01-01T00:00:00Z","counters":{"tcp_denied":0,)"
            R"("udp_denied":0,"ipv6_denied":0,"private_denied":0,"dns_denied":0,"probe_tcp":0,)"
            R"("probe_dns":0,"fault_tcp":0,"fault_dns":0},"connections":0})");
}

class GateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_unique<FakeGate>(dir_.path());
    ASSERT_TRUE(gate_->ok());
  }
  GateClient Client() {
    base::Result<GateClient> g = OpenGateClient(dir_.path());
    EXPECT_TRUE(g) << g.error().message();
    return std::move(*g);
  }
  size_t Sent() { return gate_->Requests().size(); }

  platform::testing::TempDir dir_;
  std::unique_ptr<FakeGate> gate_;
};

TEST_F(GateClientTest, ActionsAndBearer) {
  GateClient g = Client();
  gate_->Control({{"set", {{"configuration", "fp"}}}});
  base::Result<GateStatus> st = g.Status(Ctx());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->mode, "closed");
  EXPECT_EQ(st->run_id, gate_->RunID());
  EXPECT_EQ(st->configuration, "fp");

  base::Result<GateStatus> checking = g.BeginCheck(Ctx());
  ASSERT_TRUE(checking) << checking.error().message();
  EXPECT_EQ(checking->mode, "checking");
  EXPECT_FALSE(checking->check_id.empty());
  EXPECT_GT(checking->epoch, st->epoch);

  SafetyReport r = NewSafetyReport("0123456789abcdef0123456789abcdef", checking->run_id,
                                   checking->check_id, "fp", std::chrono::system_clock::now(),
                                   false);
  base::Result<GateStatus> open = g.Grant(Ctx(), r);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->mode, "open");
  EXPECT_TRUE(open->policy_verified);
  ASSERT_TRUE(open->report);
  EXPECT_EQ(*open->report, r);

  base::Result<GateStatus> renewed = g.Renew(Ctx(), r.id);
  ASSERT_TRUE(renewed);
  EXPECT_GT(renewed->epoch, open->epoch);
  EXPECT_EQ(g.Renew(Ctx(), "other").error().message(), "nothing to renew");

  base::Result<GateStatus> closed = g.Close(Ctx(), "手动");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->mode, "closed");
  EXPECT_EQ(closed->reason, "手动");
  ASSERT_TRUE(g.SyncProxyRevision(Ctx()));
  ASSERT_TRUE(g.SetFault(Ctx(), true));

  std::vector<nlohmann::json> log = gate_->Requests();
  ASSERT_EQ(log.size(), 8u);
  for (const nlohmann::json& e : log) {
    EXPECT_TRUE(e["auth_ok"].get<bool>()) << e.dump();
    EXPECT_EQ(e["content_type"], "") << e.dump();
  }
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/status");
  EXPECT_EQ(log[1]["body"], R"({"action":"check"})");
  EXPECT_EQ(log[4]["body"], R"({"action":"renew","report_id":"other"})");
  EXPECT_EQ(log[5]["body"], R"({"action":"close","reason":"手动"})");
  EXPECT_EQ(log[6]["body"], R"({"action":"proxy-revision"})");
  EXPECT_EQ(log[7]["body"], R"({"action":"fault","fault":true})");
}

TEST_F(GateClientTest, ReplyRules) {
  GateClient g = Client();
  std::string token = gate_->Token();
  auto expect = [&](const nlohmann::json& knob, const std::string& want) {
    gate_->Control(knob);
    base::Result<GateStatus> st = g.Status(Ctx());
    ASSERT_FALSE(st) << knob.dump();
    EXPECT_EQ(st.error().message(), want) << knob.dump();
    EXPECT_EQ(st.error().message().find(token), std::string::npos);
  };
  expect({{"foreign_run", "run-other"}}, "网络门槛状态不属于当前运行实例");
  gate_->Control({{"foreign_run", ""}});
  expect({{"foreign_policy", "tolv-safety/2"}}, "网络门槛状态不属于当前运行实例");
  gate_->Control({{"foreign_policy", ""}});
  expect({{"next", {{"status", 409}, {"body", R"({"error":"x"})"}}}}, "x");
  expect({{"next", {{"status", 409}, {"body", ""}}}}, "网络门槛操作被拒绝");
  expect({{"next", {{"status", 500}, {"body", R"({"error":""})"}}}}, "网络门槛操作被拒绝");
  expect({{"next", {{"status", 403}, {"body", "not json"}}}}, "网络门槛操作被拒绝");
  expect({{"next", {{"status", 200}, {"body", "{bad"}}}}, "网络门槛状态不属于当前运行实例");
  expect({{"redirect", true}}, "无法连接 VM 外网络门槛控制器");
  gate_->Control({{"next", {{"status", 412}, {"body", ""}}}});
  base::Result<GateStatus> stale = g.Status(Ctx());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrGateObservationStale()));
  EXPECT_EQ(stale.error().message(), "联网检测所属的授权已失效");
  // Healthy again afterwards.
  EXPECT_TRUE(g.Status(Ctx()));
}

TEST_F(GateClientTest, WrongTokenAndUnreachable) {
  GateClient g = Client();
  gate_->Control({{"restart", true}});  // a new token and run: the old client is refused
  base::Result<GateStatus> st = g.Status(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unauthorized");
  // A hanging gate ends with the caller's context.
  gate_->Control({{"hang", true}});
  GateClient fresh = Client();
  auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::milliseconds(200));
  base::Result<GateStatus> hung = fresh.Status(ctx);
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "无法连接 VM 外网络门槛控制器");
  gate_->Stop();
  EXPECT_EQ(fresh.Status(Ctx()).error().message(), "无法连接 VM 外网络门槛控制器");
}

TEST_F(GateClientTest, ObservedCommands) {
  GateClient g = Client();
  gate_->Control({{"set", {{"configuration", "fp"}}}});
  base::Result<GateStatus> closed = g.Status(Ctx());
  ASSERT_TRUE(closed);
  size_t before = Sent();
  // A closed observation sends nothing.
  base::Result<GateStatus> r = g.CloseObserved(Ctx(), "x", *closed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrGateObservationStale()));
  EXPECT_EQ(Sent(), before);
  // Nor does an observation of another run.
  GateStatus other = *closed;
  other.mode = "open";
  other.run_id = "other";
  EXPECT_TRUE(base::Is(g.CloseObserved(Ctx(), "x", other).error(), ErrGateObservationStale()));
  EXPECT_TRUE(base::Is(g.SetObservedFault(Ctx(), true, *closed).error(), ErrGateObservationStale()));
  EXPECT_EQ(Sent(), before);

  // With observed commands.
  gate_->Control({{"set", {{"supports_observed_close", true}}}});
  base::Result<GateStatus> checking = g.BeginCheck(Ctx());
  ASSERT_TRUE(checking);
  before = Sent();
  base::Result<GateStatus> faulted = g.SetObservedFault(Ctx(), false, *checking);
  ASSERT_TRUE(faulted) << faulted.error().message();
  EXPECT_EQ(gate_->Requests()[before]["body"],
            R"({"expected_epoch":)" + std::to_string(checking->epoch) +
                R"(,"action":"fault-observed"})");
  // The epoch moved on, so the old observation is stale at the gate.
  base::Result<GateStatus> late = g.CloseObserved(Ctx(), "late", *checking);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrGateObservationStale()));
  base::Result<GateStatus> shut = g.CloseObserved(Ctx(), "now", *faulted);
  ASSERT_TRUE(shut) << shut.error().message();
  EXPECT_EQ(shut->mode, "closed");
  EXPECT_EQ(gate_->Requests().back()["body"],
            R"({"expected_epoch":)" + std::to_string(faulted->epoch) +
                R"(,"configuration":"fp","action":"close-observed","reason":"now"})");

  // Without them: the observation is checked first, then a plain close.
  gate_->Control({{"set", {{"supports_observed_close", false}}}});
  base::Result<GateStatus> again = g.BeginCheck(Ctx());
  ASSERT_TRUE(again);
  GateStatus observed = *again;
  observed.supports_observed_close = false;
  before = Sent();
  base::Result<GateStatus> plain = g.CloseObserved(Ctx(), "原因", observed);
  ASSERT_TRUE(plain) << plain.error().message();
  std::vector<nlohmann::json> log = gate_->Requests();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before]["path"], "/status");
  EXPECT_EQ(log[before + 1]["body"], R"({"action":"close","reason":"请重启环境加载新版网络组件。原因"})");
  // A stale observation stops before the close.
  GateStatus old = observed;
  old.mode = "open";
  before = Sent();
  EXPECT_TRUE(base::Is(g.CloseObserved(Ctx(), "x", old).error(), ErrGateObservationStale()));
  EXPECT_EQ(Sent(), before + 1);
  EXPECT_TRUE(base::Is(g.CheckObservation(Ctx(), old), ErrGateObservationStale()));
}

TEST_F(GateClientTest, CloseSendsTheCutReason) {
  GateClient g = Client();
  std::string reason = std::string(199, 'a');
  while (reason.size() < 300) reason += "界";
  ASSERT_TRUE(g.Close(Ctx(), reason));
  EXPECT_EQ(gate_->Requests().back()["body"],
            R"({"action":"close","reason":")" + std::string(199, 'a') + R"("})");
}

TEST_F(GateClientTest, AccountNodes) {
  GateClient g = Client();
  size_t before = Sent();
  auto [bad_path, bad] = g.PrepareAccountNode(Ctx(), "0123456789ABCDEF01234567");
  EXPECT_EQ(bad.message(), "代理节点标识无效");
  EXPECT_EQ(Sent(), before);
  EXPECT_EQ(g.CheckAccountNode(Ctx(), "nope").message(), "代理节点标识无效");

  std::string node = "0123456789abcdef01234567";
  auto [path, err] = g.PrepareAccountNode(Ctx(), node);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(path, dir_.path() + "/n-" + node);
  EXPECT_EQ(gate_->Requests().back()["body"], R"({"node":")" + node + R"(","action":"account-node"})");
  EXPECT_FALSE(g.CheckAccountNode(Ctx(), node));
  gate_->Control({{"set", {{"account_ready", 503}}}});
  EXPECT_EQ(g.CheckAccountNode(Ctx(), node).message(), "Tolv 外网未放行，请在工作台完成关键检查");
  // A refusal of the gate comes back with the path.
  gate_->Control({{"next", {{"status", 409}, {"body", R"({"error":"no node"})"}}}});
  auto [refused_path, refused] = g.PrepareAccountNode(Ctx(), node);
  EXPECT_EQ(refused.message(), "no node");
  EXPECT_EQ(refused_path, path);
}

}  // namespace
}  // namespace tolv::network::gate
