// The egress dialer and the host proxy from outside, through tolv-netprobe,
// against real proxies: microsocks (SOCKS5 with a user and password),
// danted (SOCKS5 without authentication) and tinyproxy (HTTP CONNECT with
// Basic authentication), each started on a free loopback port with a
// throw-away configuration, in front of a loopback HTTP service.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/platform/test_temp_dir.h"
#include "internal/proc/proc.h"
#include "internal/web/dialer.h"
#include "internal/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "probeuser";
constexpr const char* kPassword = "Pr0xyPassw0rdSecret";
constexpr const char* kRequest = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

struct ProbeResult {
  int code = -1;
  std::string out, err;
};

// One real proxy program running for the test's life.
class RealProxy {
 public:
  RealProxy(std::string program, std::vector<std::string> args, int port) : port_(port) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    proc::Command cmd;
    cmd.name = std::move(program);
    cmd.args = std::move(args);
    cmd.out = proc::Sink::To([this](std::string_view s) { Note(s); });
    cmd.err = proc::Sink::To([this](std::string_view s) { Note(s); });
    auto child = proc::Start(ctx, std::move(cmd));
    if (!child) {
      log_ = child.error().message();
      return;
    }
    child_ = std::move(*child);
    // Ready once it accepts.
    for (int i = 0; i < 100; ++i) {
      auto c = web::TCPDialer().Dial(base::Context::Background(), "tcp",
                                     "127.0.0.1:" + std::to_string(port_));
      if (c) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~RealProxy() {
    cancel_();
    if (child_) (void)child_->Wait();
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void Note(std::string_view s) {
    std::lock_guard lock(mu_);
    if (log_.size() < 65536) log_.append(s);
  }
  int port_;
  base::CancelFunc cancel_ = [] {};
  std::unique_ptr<proc::Child> child_;
  bool ready_ = false;
  std::mutex mu_;
  std::string log_;
};

int FreePort() {
  auto p = testing::ProbeFreeLoopbackPort();
  EXPECT_TRUE(p);
  return p ? *p : 0;
}

class NetprobeE2E : public ::testing::Test {
 protected:
  platform::testing::TempDir dir;
  netfakes::FakeServer service{"127.0.0.1",
                               [](const std::string& in) {
                                 return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi" +
                                        std::string(in.starts_with("GET /hello") ? "" : "?");
                               },
                               true};

  std::string Target() const { return "127.0.0.1:" + std::to_string(service.port()); }

  // Six exit echo services on one loopback TLS site: the first answers the
  // address, and an endpoints file that names them.
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("netprobe CA");
  web::testing::ThrowAwayCert cert = *web::testing::MakeServerCert(ca, "echo", "IP:127.0.0.1");
  std::atomic<int> echo_hits{0};
  netfakes::FakeSite echo{
      {cert.cert_pem, cert.key_pem}, "127.0.0.1", [this](web::ResponseWriter& w, web::Request& r) {
        ++echo_hits;
        if (r.path != "/p1") w.WriteHeader(500);
        (void)w.Write(r.path == "/p1" ? "198.51.100.7\n" : "no");
      }};
  std::vector<std::string> EchoFlags() {
    const std::string base = "https://127.0.0.1:" + std::to_string(echo.port());
    std::string services;
    for (int i = 1; i <= 6; ++i) {
      if (i > 1) services += ",";
      services += R"({"id":"s)" + std::to_string(i) + R"(","name":"S)" + std::to_string(i) +
                  R"(","endpoint":")" + base + "/p" + std::to_string(i) + R"(","trace":false})";
    }
    std::ofstream(dir.path() + "/endpoints.json")
        << R"({"exit_services":[)" << services << R"(],"connectivity_check":")" << base
        << R"(/check"})";
    std::ofstream(dir.path() + "/ca.pem") << ca.cert_pem;
    return {"--endpoints", dir.path() + "/endpoints.json", "--ca", dir.path() + "/ca.pem"};
  }
  std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.begin(), b.begin(), b.end());
    return a;
  }

  std::unique_ptr<RealProxy> Microsocks() {
    const int port = FreePort();
    return std::make_unique<RealProxy>(
        "microsocks",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", kUser, "-P",
                                 kPassword},
        port);
  }
  std::unique_ptr<RealProxy> Dante() {
    const int port = FreePort();
    const std::string conf = dir.path() + "/danted.conf";
    std::ofstream(conf) << "logoutput: stderr\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\nsocksmethod: none\n"
                        << (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n"
                                             : "")
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    return std::make_unique<RealProxy>(
        "danted", std::vector<std::string>{"-f", conf, "-p", dir.path() + "/danted.pid", "-N", "1"},
        port);
  }
  std::unique_ptr<RealProxy> Tinyproxy() {
    const int port = FreePort();
    const std::string conf = dir.path() + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\n"
                        << "Allow 127.0.0.1\nMaxClients 20\nLogLevel Info\n"
                        << "BasicAuth " << kUser << " " << kPassword << "\n"
                        << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    return std::make_unique<RealProxy>("tinyproxy", std::vector<std::string>{"-d", "-c", conf},
                                       port);
  }

  // A config.json (with nothing beside it) for a proxy URL.
  std::string Config(const std::string& proxy_url) {
    const std::string path = dir.path() + "/config.json";
    std::ofstream(path) << R"({"proxy_url":")" << proxy_url
                        << R"(","dns_url":"https://1.1.1.1/dns-query","timezone":"Etc/UTC",)"
                        << R"("locale":"en_US.UTF-8","browser_language":"en-US"})";
    return path;
  }

  ProbeResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ProbeResult r;
    proc::Command cmd;
    cmd.name = TOLV_NETPROBE_PATH;
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.out = proc::Sink::To([&](std::string_view s) { r.out.append(s); });
    cmd.err = proc::Sink::To([&](std::string_view s) { r.err.append(s); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto child = proc::Start(ctx, std::move(cmd));
    if (!child) {
      r.err = child.error().message();
      cancel();
      return r;
    }
    base::Error err = (*child)->Wait();
    cancel();
    if (!err)
      r.code = 0;
    else if (const auto* e = base::As<base::ExitStatusError>(err))
      r.code = e->exit_code();
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos);
    return r;
  }
  std::string SendHex() {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : std::string(kRequest)) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
};

// microsocks and tinyproxy end a tunnel when the client half-closes, so
// they carry the exit probe's HTTPS requests rather than the half-closing
// exchange of egress-dial.
TEST_F(NetprobeE2E, ExitProbeThroughMicrosocksWithCredentials) {
  auto proxy = Microsocks();
  ASSERT_TRUE(proxy->ready()) << proxy->log();
  const std::string base = "socks5h://" + std::string(kUser) + ":";
  const std::string at = "@127.0.0.1:" + std::to_string(proxy->port());
  ProbeResult r = Run(With({"exit-ip", "--config", Config(base + kPassword + at)}, EchoFlags()));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "198.51.100.7\n");
  EXPECT_EQ(echo_hits.load(), 1);

  // A wrong password: the SOCKS5 failure text, without user information,
  // and nothing reaches the target.
  const int before = service.connections();
  r = Run({"egress-dial", "--config", Config(base + "wrong" + kPassword + at), "--send-hex",
           SendHex(), Target()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("连接指定 SOCKS5 代理失败：")) << r.err;
  EXPECT_TRUE(r.err.ends_with("请检查代理；请求不会改为直连。\n")) << r.err;
  EXPECT_EQ(r.err.find(kUser), std::string::npos);
  EXPECT_EQ(service.connections(), before);
}

TEST_F(NetprobeE2E, SOCKS5WithoutAuthenticationThroughDante) {
  auto proxy = Dante();
  ASSERT_TRUE(proxy->ready()) << proxy->log();
  ProbeResult r =
      Run({"egress-dial", "--config", Config("socks5://127.0.0.1:" + std::to_string(proxy->port())),
           "--send-hex", SendHex(), Target()});
  EXPECT_EQ(r.code, 0) << r.err << proxy->log();
  EXPECT_EQ(r.out, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

TEST_F(NetprobeE2E, ConnectThroughTinyproxyAndItsRefusal) {
  auto proxy = Tinyproxy();
  ASSERT_TRUE(proxy->ready()) << proxy->log();
  const std::string at = "@127.0.0.1:" + std::to_string(proxy->port());
  ProbeResult r = Run(
      With({"exit-ip", "--config", Config("http://" + std::string(kUser) + ":" + kPassword + at)},
           EchoFlags()));
  EXPECT_EQ(r.code, 0) << r.err << proxy->log();
  EXPECT_EQ(r.out, "198.51.100.7\n");

  // Wrong credentials: tinyproxy refuses the CONNECT (with 401), and no
  // direct connection follows.
  const int before = service.connections();
  r = Run({"egress-dial", "--config", Config("http://" + std::string(kUser) + ":nope" + at),
           "--send-hex", SendHex(), Target()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "代理拒绝 CONNECT 请求（HTTP 401）；请求不会改为直连\n");
  EXPECT_EQ(service.connections(), before);
}

// The node DoH lookup and the DNS endpoint check against a DoH fake, the
// check through danted.
TEST_F(NetprobeE2E, DoHLookupAndDNSCheck) {
  netfakes::FakeDoH doh({cert.cert_pem, cert.key_pem});
  doh.Script("node.example.test", {.a = {"198.51.100.20", "198.51.100.21"}});
  doh.Script("deb.example.test", {.a = {"10.0.0.1", "1.2.3.4"}});
  std::ofstream(dir.path() + "/ca.pem") << ca.cert_pem;
  ProbeResult r = Run(
      {"--ca", dir.path() + "/ca.pem", "doh-lookup", "--resolver", doh.URL(), "node.example.test"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "198.51.100.20\n198.51.100.21\n");
  r = Run({"--ca", dir.path() + "/ca.pem", "doh-lookup", "--resolver", "http://127.0.0.1/q",
           "node.example.test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "节点 DoH 地址无效\n");

  auto proxy = Dante();
  ASSERT_TRUE(proxy->ready()) << proxy->log();
  const std::string config = dir.path() + "/config.json";
  std::ofstream(config)
      << R"({"proxy_url":"socks5://127.0.0.1:)" << proxy->port() << R"(","dns_url":")" << doh.URL()
      << R"(","timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US"})";
  r = Run({"--ca", dir.path() + "/ca.pem", "dns-check", "--config", config, "deb.example.test."});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      R"({"target":"deb.example.test","ok":true,"endpoints":[{"host":"127.0.0.1","role":"primary","status":"ok","addresses":["1.2.3.4"],"duration_ms":)"))
      << r.out;
  EXPECT_EQ(doh.ids().back(), 0);
}

// The ClientHello split of workbench.json beside the configuration: a
// ClientHello-shaped first write of 1001 bytes reaches the proxy as 600
// bytes, then the other 401 at least 25 ms later.
TEST_F(NetprobeE2E, ClientHelloSplitFromTheSettingsBeside) {
  netfakes::FakeProxy proxy({.kind = netfakes::FakeProxy::Kind::kConnect});
  const std::string config = Config(proxy.URL());
  std::ofstream(dir.path() + "/workbench.json") << R"({"tls_client_hello_split":true})";
  std::string hello = "16030103e501";
  while (hello.size() < 2002) hello += "ab";
  netfakes::FakeServer sink(
      "127.0.0.1", [](const std::string& in) { return "got " + std::to_string(in.size()); });
  ProbeResult r = Run({"egress-dial", "--config", config, "--send-hex", hello,
                       "127.0.0.1:" + std::to_string(sink.port())});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "got 1001");
  std::vector<netfakes::ProxySeen> seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_GE(seen[0].segments.size(), 2u);
  EXPECT_EQ(seen[0].segments[0], 600u);
  EXPECT_GE(seen[0].arrivals[1] - seen[0].arrivals[0], 25ms);

  // Without the setting the same bytes go out at once.
  std::ofstream(dir.path() + "/workbench.json") << R"({})";
  netfakes::FakeProxy plain({.kind = netfakes::FakeProxy::Kind::kConnect});
  r = Run({"egress-dial", "--config", Config(plain.URL()), "--send-hex", hello,
           "127.0.0.1:" + std::to_string(sink.port())});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(plain.seen().size(), 1u);
  EXPECT_EQ(plain.seen()[0].segments[0], 1001u);
}

TEST_F(NetprobeE2E, TCPOnlyAndThePolicies) {
  ProbeResult r = Run(
      {"egress-dial", "--config", Config("socks5://127.0.0.1:1"), "--network", "udp", Target()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tolv permits TCP only\n");
  EXPECT_EQ(service.connections(), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"egress-allows", "tcp", "1.2.3.4", "443"}, "allowed\n"},
      {{"egress-allows", "tcp4", "1.2.3.4", "443"}, "refused\n"},
      {{"egress-allows", "tcp", "2606:4700::1111", "443"}, "refused\n"},
      {{"egress-allows", "tcp", "10.0.0.1", "443"}, "refused\n"},
      {{"egress-allows", "tcp", "127.0.0.1", "443"}, "refused\n"},
      {{"allows", "udp", "1.2.3.4", "53"}, "allowed\n"},
      {{"allows", "tcp", "64:ff9b::102:304", "443"}, "allowed\n"},
      {{"allows", "tcp", "64:ff9b::a00:1", "443"}, "refused\n"},
      {{"allows", "tcp", "2002:c0a8:101::", "443"}, "refused\n"},
  };
  for (const Case& c : cases) {
    ProbeResult out = Run(c.args);
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, c.want) << c.args[0] << " " << c.args[2];
  }
}

TEST_F(NetprobeE2E, HostDialNeverProxiesALoopbackTarget) {
  // The proxy variable names a port nobody listens on: a loopback target
  // goes direct all the same.
  ProbeResult r = Run({"host-dial", "--send", kRequest, Target()},
                      {"ALL_PROXY=socks5://127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

}  // namespace
}  // namespace tolv
