// The approval routes as the service serves them: only the trusted local
// window listens and answers, and only a remote-desktop client opens the
// channel.
#include <gtest/gtest.h>

#include "internal/tools/approvals/approvals.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {
namespace {

class ApprovalRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_->token = std::string(64, 'c');
    server_->port = 4567;
    auto n = std::make_shared<Neighbours>();
    area_ = std::make_shared<tools::approvals::ServiceApprovals>();
    n->approvals = area_;
    server_->neighbours = n;
  }
  web::ResponseRecorder SendWith(const std::string& method, const std::string& target, const std::string& cookie,
                                 const std::string& body = "", const std::string& initiator = "") {
    web::Request r;
    r.method = method;
    r.target = r.path = target;
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    if (!initiator.empty()) r.header.Set("X-Tolv-Initiator", initiator);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return SendRequest(*server_, std::move(r), body);
  }
  std::string Proof() { return server_->CookieName() + "-desktop=" + TrustedViewProof(server_->token); }

  std::shared_ptr<tools::approvals::ServiceApprovals> area_;
};

TEST_F(ApprovalRoutesTest, OnlyTheTrustedWindow) {
  struct Case {
    std::string method, path, cookie, initiator;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/host-tools/approvals/events", "", "", 403, "授权弹窗仅发送到本机 Tolv 窗口\n"},
      {"GET", "/api/client/approvals/events", Proof(), "agent", 403, "授权弹窗仅发送到本机 Tolv 窗口\n"},
      {"POST", "/api/host-tools/approvals/abc", "", "", 403, "请在本机 Tolv 窗口处理授权请求\n"},
      {"POST", "/api/client/approvals/abc", server_->CookieName() + "-desktop=" + std::string(64, '0'), "", 403,
       "请在本机 Tolv 窗口处理授权请求\n"},
      {"POST", "/api/client/approvals/abc", Proof(), "", 404, "该授权请求已结束或不存在\n"},
      {"POST", "/api/host-tools/approvals/channel", Proof(), "", 403, "需要远程桌面客户端身份\n"},
  };
  for (const auto& c : cases) {
    auto w = SendWith(c.method, c.path, c.cookie, c.method == "POST" ? R"({"scope":"once"})" : "", c.initiator);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
  }
  auto bad = SendWith("POST", "/api/client/approvals/abc", Proof(), R"({"scope":"Once"})");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "授权选项无效\n");
}

TEST_F(ApprovalRoutesTest, ClosingTheServiceClosesTheBroker) {
  auto broker = area_->WebQuestions();
  auto [queue, stop] = broker->Subscribe();
  server_->Approvals().CloseWindowApprovals();
  EXPECT_TRUE(queue->closed());
  stop();
}

TEST_F(ApprovalRoutesTest, WithoutTheAreaTheRoutesAreMissing) {
  server_->neighbours = std::make_shared<Neighbours>();
  auto w = SendWith("GET", "/api/host-tools/approvals/events", Proof());
  EXPECT_EQ(w.status(), 501);
}

}  // namespace
}  // namespace tolv::service::workbench
