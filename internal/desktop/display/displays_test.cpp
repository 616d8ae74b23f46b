#include "internal/desktop/display/displays.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/sync.h"
#include "internal/desktop/display/test_util.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/websocket_frames.h"

namespace tolv::desktop::display {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

// The service as the displays see it, recording what reaches the guest.
struct FakeService {
  std::mutex mu;
  bool ready = false;
  bool running = true;
  bool managed = false;
  bool container = false;
  base::Result<std::optional<std::string>> container_vnc = std::optional<std::string>();
  base::Error guest_failure;
  base::Error api_failure;

  std::mutex rec_mu;
  std::vector<std::string> api_calls;     // "POST /visibility {...}"
  std::vector<std::string> guest_scripts;  // wrapped scripts
  std::vector<std::string> log;

  std::vector<std::string> ApiCalls() {
    std::lock_guard lock(rec_mu);
    return api_calls;
  }

  Core MakeCore() {
    Core c;
    c.mu = &mu;
    c.ready_locked = [this] { return ready; };
    c.token_locked = [] { return std::string("controller-token"); };
    c.lifetime = [] { return base::Context::Background(); };
    c.vm_running = [this](const base::Context&) { return running; };
    c.is_managed_host = [this] { return managed; };
    c.container_configured = [this] { return container; };
    c.container_vnc = [this](const base::Context&) { return container_vnc; };
    c.ssh_target = [] { return std::string("tolv-guest"); };
    c.wrap_as_work_user = [](const std::string& line) { return "as-work-user " + line; };
    c.guest_quick = [this](const base::Context&,
                           const std::string& script) -> base::Result<std::string> {
      std::lock_guard lock(rec_mu);
      guest_scripts.push_back(script);
      if (guest_failure) return base::Fail(guest_failure);
      return std::string();
    };
    c.guest_api = [this](const base::Context&, const std::string& token, std::string_view method,
                         std::string_view path, const std::string& body) -> base::Error {
      std::lock_guard lock(rec_mu);
      api_calls.push_back(std::string(method) + " " + std::string(path) + " " + body + " " + token);
      return api_failure;
    };
    c.stream.log = [this](std::string_view level, std::string_view source, std::string_view m) {
      std::lock_guard lock(rec_mu);
      log.push_back(std::string(level) + " " + std::string(source) + " " + std::string(m));
    };
    c.stream.ssh_command = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
      proc::Command cmd;
      cmd.name = "/bin/cat";
      return cmd;
    };
    return c;
  }
};

TEST(BrowserVisibility, TellsTheControllerOnlyWhileReady) {
  FakeService svc;
  auto clock = std::make_shared<testing::ManualScheduler>();
  Displays d(svc.MakeCore(), clock);
  EXPECT_FALSE(d.ChangeBrowserVisibility(true));
  EXPECT_TRUE(svc.ApiCalls().empty());
  svc.ready = true;
  EXPECT_FALSE(d.ChangeBrowserVisibility(true));
  EXPECT_FALSE(d.ChangeBrowserVisibility(false));
  EXPECT_EQ(svc.ApiCalls(), (std::vector<std::string>{
                                R"(POST /visibility {"visible":true} controller-token)",
                                R"(POST /visibility {"visible":false} controller-token)"}));
  svc.api_failure = base::Error::New("controller down");
  EXPECT_EQ(d.ChangeBrowserVisibility(true).message(), "controller down");
}

TEST(DesktopVisibility, RunsTheWindowProgramAsTheWorkUser) {
  FakeService svc;
  Displays d(svc.MakeCore(), std::make_shared<testing::ManualScheduler>());
  ASSERT_FALSE(d.UpdateDesktopVisibility(false));
  ASSERT_EQ(svc.guest_scripts.size(), 1u);
  const std::string& script = svc.guest_scripts[0];
  EXPECT_TRUE(script.starts_with(
      "as-work-user /usr/bin/python3 - false <<'TOLV_WINDOW_VISIBILITY_PY'\n"));
  EXPECT_TRUE(script.ends_with("\nTOLV_WINDOW_VISIBILITY_PY\n"));
  EXPECT_NE(script.find(WindowVisibilityProgram()), std::string::npos);
  EXPECT_NE(WindowVisibilityProgram().find("_NET_ACTIVE_WINDOW"), std::string::npos);
  EXPECT_EQ(DesktopVisibilityCommand(true).rfind("/usr/bin/python3 - true <<", 0), 0u);

  // On a managed host a hide changes nothing; a show goes on.
  svc.managed = true;
  EXPECT_FALSE(d.UpdateDesktopVisibility(false));
  EXPECT_EQ(svc.guest_scripts.size(), 1u);
  EXPECT_FALSE(d.UpdateDesktopVisibility(true));
  EXPECT_EQ(svc.guest_scripts.size(), 2u);
  // A stopped environment: nothing to do.
  svc.running = false;
  EXPECT_FALSE(d.UpdateDesktopVisibility(true));
  EXPECT_EQ(svc.guest_scripts.size(), 2u);
  EXPECT_TRUE(svc.log.empty());

  // A failure in the guest is logged and returned.
  svc.running = true;
  svc.guest_failure = base::Error::New("no X server");
  EXPECT_EQ(d.UpdateDesktopVisibility(true).message(), "no X server");
  EXPECT_EQ(svc.log, std::vector<std::string>{
                         "warn desktop-visibility 应用窗口显示状态未能同步：no X server"});
}

// The browser display's route against a server.
class VNCServer {
 public:
  explicit VNCServer(FakeService& svc, std::shared_ptr<Scheduler> clock)
      : core_(svc.MakeCore()), displays_(nullptr) {
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) {
          displays_->VNC(w, r);
          {
            std::lock_guard lock(returns_mu_);
            ++returns_;
          }
          returns_cv_.notify_all();
        });
    core_.stream.origin = "http://127.0.0.1:" + std::to_string(server_->port());
    displays_ = std::make_unique<Displays>(core_, std::move(clock));
  }
  Displays& displays() { return *displays_; }
  int port() const { return server_->port(); }
  // Waits until n requests have been answered in all.
  bool WaitReturned(int n = 1) {
    std::unique_lock lock(returns_mu_);
    return returns_cv_.wait_for(lock, 20s, [&] { return returns_ >= n; });
  }
  std::optional<web::testing::Reply> Open(RawClient& c) {
    if (!c.Send("GET /api/vnc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\nOrigin: " +
                core_.stream.origin + "\r\n\r\n"))
      return std::nullopt;
    return c.ReadHead();
  }

 private:
  Core core_;
  std::mutex returns_mu_;
  std::condition_variable returns_cv_;
  int returns_ = 0;
  std::unique_ptr<Displays> displays_;
  std::unique_ptr<web::testing::TestServer> server_;
};

std::string Body(RawClient& c, const web::testing::Reply& head) {
  auto body = c.ReadExactly(std::strtoul(head.header.Get("Content-Length").c_str(), nullptr, 10));
  return body ? *body : std::string();
}

TEST(VNCRoute, RefusesBeforeReadyAndShowsTheBrowserWhileStreaming) {
  FakeService svc;
  auto clock = std::make_shared<testing::ManualScheduler>();
  VNCServer s(svc, clock);
  {
    RawClient c(s.port());
    auto head = s.Open(c);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 409);
    EXPECT_EQ(Body(c, *head), "环境尚未就绪\n");
    EXPECT_TRUE(svc.ApiCalls().empty());
  }
  svc.ready = true;
  RawClient c(s.port());
  auto head = s.Open(c);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  // Shown before the stream started.
  EXPECT_EQ(svc.ApiCalls(), std::vector<std::string>{
                                R"(POST /visibility {"visible":true} controller-token)"});
  EXPECT_EQ(s.displays().BrowserViews().Viewers(), 1);
  ASSERT_TRUE(c.Send(e2e::ClientFrame(2, "echo")));
  auto frame = e2e::ReadFrame(c);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "echo");
  c.Close();
  ASSERT_TRUE(s.WaitReturned(2));
  // Released after the stream; the hide waits half a second.
  EXPECT_EQ(s.displays().BrowserViews().Viewers(), 0);
  clock->Advance(499ms);
  EXPECT_EQ(svc.ApiCalls().size(), 1u);
  clock->Advance(1ms);
  EXPECT_EQ(svc.ApiCalls().back(), R"(POST /visibility {"visible":false} controller-token)");
}

TEST(VNCRoute, AFailedShowIsARequestError) {
  FakeService svc;
  svc.ready = true;
  svc.api_failure = base::Error::New("浏览器控制服务无响应");
  VNCServer s(svc, std::make_shared<testing::ManualScheduler>());
  RawClient c(s.port());
  auto head = s.Open(c);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 400);
  EXPECT_NE(Body(c, *head).find("浏览器控制服务无响应"), std::string::npos);
  ASSERT_TRUE(s.WaitReturned());
  EXPECT_EQ(s.displays().BrowserViews().Viewers(), 0);
}

TEST(VNCRoute, TheContainerFormDialsItsDisplayAddress) {
  FakeService svc;
  svc.ready = true;
  svc.container = true;
  VNCServer s(svc, std::make_shared<testing::ManualScheduler>());
  struct Case {
    base::Result<std::optional<std::string>> address;
    int status;
    std::string body;
  };
  // A port that nobody listens on: a listener closed at once.
  auto closed = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::string dead = (*closed)->addr();
  (*closed)->Close();
  std::vector<Case> cases;
  cases.push_back({std::optional<std::string>(), 409, "容器画面连接尚未就绪\n"});
  cases.push_back({std::optional<std::string>(dead), 502, "画面连接暂时不可用\n"});
  cases.push_back({base::Fail(std::string("容器配置无效")), 400, ""});
  for (auto& tc : cases) {
    svc.container_vnc = tc.address;
    RawClient c(s.port());
    auto head = s.Open(c);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, tc.status);
    const std::string body = Body(c, *head);
    if (tc.body.empty()) {
      EXPECT_NE(body.find("容器配置无效"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, tc.body);
    }
  }

  // A reachable address: its bytes reach the page.
  auto listener = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  svc.container_vnc = std::optional<std::string>((*listener)->addr());
  std::thread peer([&] {
    auto conn = (*listener)->Accept();
    if (conn) (void)(*conn)->Write("RFB 003.008\n");
    if (conn) {
      char buf[16];
      (void)(*conn)->Read(buf, sizeof buf);  // until the stream closes it
    }
  });
  RawClient c(s.port());
  auto head = s.Open(c);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  auto frame = e2e::ReadFrame(c);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "RFB 003.008\n");
  c.Close();
  peer.join();
}

}  // namespace
}  // namespace tolv::desktop::display
