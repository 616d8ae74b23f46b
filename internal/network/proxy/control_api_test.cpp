#include "internal/network/proxy/control_api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/network/proxy/routes.h"
#include "internal/network/proxy/test_util.h"
#include "internal/foundation/web/server.h"

namespace tolv::network::proxy {
namespace {

// The seven text rules, each cause kind once; the cause's own text never
// shows.
TEST(CoreErrorText, SevenRules) {
  const std::string b = "Tolv 代理核心操作失败（api.transport）";
  struct Case {
    const char* what;
    base::Error cause;
    std::string want;
  } cases[] = {
      {"no cause", {}, b},
      {"nested", base::Wrap(NewCoreError("readiness.group", base::Error::New("secret")), "x"),
       b + ": Tolv 代理核心操作失败（readiness.group）: error"},
      {"cancelled", base::Wrap(base::ErrCanceled(), "secret"), b + ": context canceled"},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "secret"),
       b + ": context deadline exceeded"},
      {"errno", base::PathErr("dial", "/secret/path", ECONNREFUSED), b + ": errno 111"},
      {"net time-out", base::NetErr("dial", "secret", base::Error::New("slow"), true),
       b + ": timeout"},
      {"net error", base::NetErr("read", "secret", base::Error::New("secret")), b + ": NetError"},
      {"unnamed", base::Error::New("secret token abc"), b + ": error"},
  };
  for (const Case& c : cases) {
    base::Error e = NewCoreError("api.transport", c.cause);
    EXPECT_EQ(e.message(), c.want) << c.what;
    EXPECT_EQ(e.message().find("secret"), c.want.find("secret")) << c.what;
    if (c.cause) {
      EXPECT_TRUE(base::Is(e, c.cause)) << c.what;
    }
  }
  base::Error http = NewCoreError("api.http-404", {}, 404);
  const CoreError* ce = base::As<CoreError>(http);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->status(), 404);
}

TEST(RunningStageErrorTest, Stages) {
  base::Error deadline =
      NewCoreError("readiness.configs", NewCoreError("api.transport", base::ErrDeadlineExceeded()));
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {{}, ""},
      {NewCoreError("readiness.port"), "readiness.port"},
      {deadline, "readiness.configs.timeout"},
      {base::Wrap(NewCoreError("readiness.interface"), "outer"), "readiness.interface"},
      {base::Wrap(ErrLocalProxyNode(), "x"), "route.local_node"},
      {base::ErrDeadlineExceeded(), "timeout"},
      {base::Error::New("route broken"), "route"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunningStageError(c.err), c.want) << c.err.message();
}

TEST(DelayErrorTest, Texts) {
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {NewCoreError("api.transport", base::PathErr("dial", "s", ENOENT)),
       "代理核心未运行或无法连接；请先应用节点。Tolv 代理核心操作失败（api.transport）: errno 2"},
      {NewCoreError("api.decode"), "测速失败：Tolv 代理核心操作失败（api.decode）"},
      {NewCoreError("api.http-404", {}, 404), "节点未载入核心；请先应用节点以载入当前列表"},
      {NewCoreError("api.http-408", {}, 408),
       "测速超时：节点已载入核心，但 5 秒内没有收到测速地址的响应；请检查节点或上游代理"},
      {NewCoreError("api.http-504", {}, 504),
       "测速超时：节点已载入核心，但 5 秒内没有收到测速地址的响应；请检查节点或上游代理"},
      {NewCoreError("api.http-503", {}, 503),
       "测速失败：节点已载入核心，但连接节点或上游代理时出错；请检查节点或上游代理"},
      {NewCoreError("api.http-500", {}, 500), "测速失败：代理核心返回 HTTP 500"},
      {base::Error::New("plain"), "测速失败：plain"},
  };
  for (const Case& c : cases) {
    base::Error e = DelayError(c.err);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(base::Is(e, c.err));
  }
}

TEST(DelayPathTest, EscapesNameAndURL) {
  EXPECT_EQ(DelayPath("a/b c", "https://x.test/p q?a=1&b", std::chrono::milliseconds(5000)),
            "/proxies/a%2Fb%20c/delay?timeout=5000&url=https%3A%2F%2Fx.test%2Fp+q%3Fa%3D1%26b");
}

// A core's API on a Unix socket: a reply per path, and what arrived.
class FakeCoreAPI {
 public:
  explicit FakeCoreAPI(const std::string& socket) : socket_(socket) {
    web::ServerOptions o;
    o.handler = [this](web::ResponseWriter& w, web::Request& r) {
      std::string body;
      int status = 200;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r.target);
        content_types_.push_back(std::string(r.header.Get("Content-Type")));
        auto it = replies_.find(r.path);
        if (it == replies_.end()) {
          status = 404;
        } else {
          status = it->second.first;
          body = it->second.second;
        }
      }
      if (status == 302) w.header().Set("Location", "http://elsewhere/");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
    auto s = web::Server::ListenUnix(socket, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) {
      server_ = std::move(*s);
      EXPECT_FALSE(server_->Start());
    }
  }
  void Set(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  std::string socket_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> seen_;
  std::vector<std::string> content_types_;
  std::unique_ptr<web::Server> server_;
};

Store ReadyStore() {
  Store s;
  s.port = 23456;
  s.auth = std::string(48, 'a');
  Source src;
  src.id = "src";
  src.name = "src";
  json::Value cfg = test_util::J(R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaa","type":"socks5",
                                      "server":"203.0.113.1","port":1080})");
  src.nodes.push_back(Node{"aaaaaaaaaaaaaaaaaaaaaaaa", "exit", "socks5", cfg});
  s.sources.push_back(src);
  s.selected = "aaaaaaaaaaaaaaaaaaaaaaaa";
  return s;
}

class ControlAPITest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"tolv-api"};
  std::string socket_ = dir_.path() + "/core.sock";
};

TEST_F(ControlAPITest, RequestRulesAndFailures) {
  FakeCoreAPI api(socket_);
  api.Set("/version", R"({"version":"v1","extra":1})");
  api.Set("/bad", "{not json");
  api.Set("/moved", "", 302);
  api.Set("/big", R"({"version":")" + std::string(kCoreReplyLimit, 'x') + R"("})");
  json::Value body = json::Value::object();
  body["k"] = "v";
  std::string raw;
  EXPECT_FALSE(
      RequestOnSocketRaw(base::Context::Background(), socket_, "GET", "/version", nullptr, &raw));
  EXPECT_EQ(raw, R"({"version":"v1","extra":1})");
  EXPECT_FALSE(
      RequestOnSocketRaw(base::Context::Background(), socket_, "PUT", "/version", &body, nullptr));
  struct Case {
    const char* path;
    std::string stage;
    int status;
  } cases[] = {
      {"/bad", "api.decode", 0},
      {"/missing", "api.http-404", 404},
      {"/moved", "api.transport", 0},
      {"/big", "api.decode", 0},
  };
  for (const Case& c : cases) {
    json::Value reply;
    base::Error e =
        RequestOnSocket(base::Context::Background(), socket_, "GET", c.path, nullptr, &reply);
    const CoreError* ce = base::As<CoreError>(e);
    ASSERT_TRUE(ce) << c.path;
    EXPECT_EQ(ce->stage(), c.stage) << c.path;
    EXPECT_EQ(ce->status(), c.status) << c.path;
  }
  for (const std::string& t : api.ContentTypes()) EXPECT_EQ(t, "application/json");
  // No socket at all: the dial fails as api.transport.
  base::Error e = RequestOnSocketRaw(base::Context::Background(), dir_.path() + "/none.sock", "GET",
                                     "/version", nullptr, nullptr);
  ASSERT_TRUE(base::As<CoreError>(e));
  EXPECT_EQ(base::As<CoreError>(e)->stage(), "api.transport");
  EXPECT_EQ(e.message(), "Tolv 代理核心操作失败（api.transport）: errno 2");
}

TEST_F(ControlAPITest, ReadinessOrder) {
  FakeCoreAPI api(socket_);
  Store s = ReadyStore();
  auto configs = [&](int port, const char* iface, bool unified) {
    api.Set("/configs",
            json::Value{{"mixed-port", port}, {"interface-name", iface}, {"unified-delay", unified}}
                .dump());
  };
  api.Set("/proxies/TOLV", R"({"now":"aaaaaaaaaaaaaaaaaaaaaaaa","type":"Selector"})");
  struct Case {
    int port;
    const char* iface;
    bool unified;
    std::string want;
  } cases[] = {
      {1, "other", false, "readiness.port"},  // the port first
      {23456, "other", false, "readiness.interface"},
      {23456, "eth0", false, "readiness.unified-delay"},
      {23456, "eth0", true, ""},
  };
  for (const Case& c : cases) {
    configs(c.port, c.iface, c.unified);
    EXPECT_EQ(
        RunningStageError(CheckRunningSocket(base::Context::Background(), socket_, "eth0", s)),
        c.want);
  }
  api.Set("/proxies/TOLV", R"({"now":"bbbbbbbbbbbbbbbbbbbbbbbb"})");
  EXPECT_EQ(RunningStageError(CheckRunningSocket(base::Context::Background(), socket_, "eth0", s)),
            "readiness.selection");
  // Without relay groups no relay group is queried.
  for (const std::string& t : api.Seen()) EXPECT_FALSE(t.starts_with("/proxies/TOLV-RELAY")) << t;
  api.Set("/proxies/TOLV", "", 500);
  EXPECT_EQ(RunningStageError(CheckRunningSocket(base::Context::Background(), socket_, "eth0", s)),
            "readiness.group");
}

TEST_F(ControlAPITest, ReadinessWithRelayGroups) {
  FakeCoreAPI api(socket_);
  Store s = ReadyStore();
  for (char c : {'b', 'c'}) {
    std::string id(24, c);
    json::Value cfg = test_util::J(R"({"type":"socks5","server":"203.0.113.2","port":1080})");
    cfg["name"] = id;
    s.sources[0].nodes.push_back(Node{id, std::string("relay-") + c, "socks5", cfg});
  }
  s.route_hops = {
      RouteHop{"", RelayGroup{"fallback", "", {std::string(24, 'b'), std::string(24, 'c')}}},
      RouteHop{"aaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt}};
  base::Result<std::vector<ResolvedHop>> hops = ResolveRoute(s);
  ASSERT_TRUE(hops) << (hops ? "" : hops.error().message());
  const ResolvedHop& relay = (*hops)[0];
  api.Set("/configs", R"({"mixed-port":23456,"interface-name":"eth0","unified-delay":true})");
  api.Set("/proxies/TOLV", R"({"now":"aaaaaaaaaaaaaaaaaaaaaaaa"})");
  json::Value group = json::Value::object();
  group["type"] = "fallback";
  group["all"] = relay.candidates;
  api.Set("/proxies/" + relay.group_name, group.dump());
  EXPECT_FALSE(CheckRunningSocket(base::Context::Background(), socket_, "eth0", s));
  group["all"] = std::vector<std::string>{relay.candidates.back()};
  api.Set("/proxies/" + relay.group_name, group.dump());
  base::Error e = CheckRunningSocket(base::Context::Background(), socket_, "eth0", s);
  EXPECT_EQ(RunningStageError(e), "readiness.relay-group");
  EXPECT_FALSE(base::As<CoreError>(e)->cause());
  api.Set("/proxies/" + relay.group_name, "", 404);
  e = CheckRunningSocket(base::Context::Background(), socket_, "eth0", s);
  EXPECT_EQ(RunningStageError(e), "readiness.relay-group");
  EXPECT_TRUE(base::As<CoreError>(e)->cause());
}

// A socket that accepts and never answers: the caller's deadline ends the
// /configs request.
TEST_F(ControlAPITest, ConfigsTimeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  base::Error e = CheckRunningSocket(ctx, socket_, "eth0", ReadyStore());
  cancel();
  EXPECT_EQ(RunningStageError(e), "readiness.configs.timeout") << e.message();
  ::close(fd);
}

TEST_F(ControlAPITest, CheckRunningNeedsABoundInterface) {
  // No running configuration in the directory: nothing to compare with.
  base::Error e = CheckRunning(base::Context::Background(), dir_.path(), ReadyStore());
  EXPECT_EQ(RunningStageError(e), "readiness.bound-interface");
  // A route that does not resolve is returned as it is.
  Store broken = ReadyStore();
  broken.selected = "missing";
  EXPECT_EQ(RunningStageError(CheckRunning(base::Context::Background(), dir_.path(), broken)),
            "route");
}

}  // namespace
}  // namespace tolv::network::proxy
