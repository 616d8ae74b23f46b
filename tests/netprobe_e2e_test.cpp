// The egress dialer and the host proxy from outside, through tolv-netprobe,
// against real proxies: microsocks (SOCKS5 with a user and password),
// danted (SOCKS5 without authentication) and tinyproxy (HTTP CONNECT with
// Basic authentication), each started on a free loopback port with a
// throw-away configuration, in front of a loopback HTTP service. Also the
// driver's commands over the environment configuration, the gate client
// (against the fake gate controller) and the safety report's authorisation.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/fake_gate/fake_gate.h"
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

// The configuration reader from the command line: the record as config.json
// holds it, which reads back to the same text; a refused file gives its
// user text alone on standard error.
TEST_F(NetprobeE2E, ConfigLoadPrintsTheRecord) {
  ProbeResult r = Run({"config-load", Config("socks5h://127.0.0.1:1080")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"proxy_url\": \"socks5h://127.0.0.1:1080\",\n")) << r.out;
  EXPECT_NE(r.out.find("\n  \"timezone\": \"Etc/UTC\",\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n}\n")) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string again = dir.path() + "/again/config.json";
  std::filesystem::create_directories(dir.path() + "/again");
  std::ofstream(again) << r.out;
  ProbeResult back = Run({"config-load", again});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, r.out);

  const std::string bad = dir.path() + "/bad/config.json";
  std::filesystem::create_directories(dir.path() + "/bad");
  std::ofstream(bad) << R"({"proxy_url":"socks5h://127.0.0.1:1080","extra":1})";
  ProbeResult refused = Run({"config-load", bad});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "invalid tolv JSON configuration\n");
  EXPECT_EQ(Run({"config-load"}).code, 1);
}

// The gate client from the command line, against the fake gate controller
// of an instance directory: status, close and the account node.
TEST_F(NetprobeE2E, GateCommandsAgainstTheFakeGate) {
  const std::string instance = dir.path() + "/instance";
  std::filesystem::create_directories(instance);
  testing::FakeGate gate(instance);
  ASSERT_TRUE(gate.ok());
  gate.Control({{"set", {{"configuration", "fp-1"}}}});

  ProbeResult st = Run({"gate-status", "--instance", instance});
  ASSERT_EQ(st.code, 0) << st.err;
  ASSERT_TRUE(st.out.ends_with("}\n")) << st.out;
  EXPECT_EQ(st.out.find('\n'), st.out.size() - 1) << "compact JSON on one line";
  nlohmann::json status = nlohmann::json::parse(st.out);
  EXPECT_EQ(status["run_id"], gate.RunID());
  EXPECT_EQ(status["configuration"], "fp-1");
  EXPECT_EQ(status["mode"], "closed");
  EXPECT_EQ(st.out.find(gate.Token()), std::string::npos);

  ProbeResult closed =
      Run({"gate-close", "--instance", instance, "--reason", "测试：外网保持关闭"});
  ASSERT_EQ(closed.code, 0) << closed.err;
  nlohmann::json after = nlohmann::json::parse(closed.out);
  EXPECT_EQ(after["mode"], "closed");
  EXPECT_EQ(after["reason"], "测试：外网保持关闭");
  EXPECT_GT(after["epoch"].get<uint64_t>(), status["epoch"].get<uint64_t>());
  std::vector<nlohmann::json> sent = gate.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["method"], "POST");
  EXPECT_EQ(sent.back()["path"], "/control");
  EXPECT_TRUE(sent.back()["auth_ok"].get<bool>());
  EXPECT_EQ(nlohmann::json::parse(sent.back()["body"].get<std::string>()),
            (nlohmann::json{{"action", "close"}, {"reason", "测试：外网保持关闭"}}));

  const std::string node(24, 'a');
  ProbeResult prepared = Run({"gate-account-node", "--instance", instance, node});
  ASSERT_EQ(prepared.code, 0) << prepared.err;
  nlohmann::json record = nlohmann::json::parse(std::ifstream(instance + "/tolv-gate.json"));
  const std::string socket = record["socket"];
  const std::string path = socket.substr(0, socket.rfind('/')) + "/n-" + node;
  EXPECT_EQ(prepared.out, path + "\n");
  struct stat st_node {};
  EXPECT_EQ(::lstat(path.c_str(), &st_node), 0);
  EXPECT_TRUE(S_ISSOCK(st_node.st_mode));
  const size_t before = gate.Requests().size();
  ProbeResult bad_node = Run({"gate-account-node", "--instance", instance, std::string(24, 'A')});
  EXPECT_EQ(bad_node.code, 1);
  EXPECT_EQ(bad_node.err, "代理节点标识无效\n");
  EXPECT_EQ(gate.Requests().size(), before) << "a bad node id sends nothing";

  // Without a gate file: the client's own refusal.
  const std::string empty = dir.path() + "/no-gate";
  std::filesystem::create_directories(empty);
  ProbeResult missing = Run({"gate-status", "--instance", empty});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("网络门槛控制记录不存在：")) << missing.err;
  gate.Stop();
}

// The safety report's authorisation from the command line: "ok", or the
// refusal's text, as a result; an unreadable report fails.
TEST_F(NetprobeE2E, AuthorizesAReportOrSaysWhyNot) {
  const char* required[] = {"egress_policy",       "proxy_transport",     "dns_transport",
                            "guest_settings",      "browser_settings",    "filesystem_boundary",
                            "management_boundary", "fail_closed",         "udp_policy",
                            "ipv6_policy",         "exit_consistency"};
  auto report = [&](const std::string& failing) {
    nlohmann::json checks = nlohmann::json::array();
    for (const char* id : required)
      checks.push_back({{"id", id},
                        {"title", id},
                        {"state", failing == id ? "failed" : "passed"},
                        {"critical", true},
                        {"evidence", "已确认"},
                        {"checked_at", "2026-01-01T10:00:05Z"}});
    nlohmann::json r = {{"policy", "tolv-safety/3"},   {"id", "report-1"},
                        {"run_id", "run-1"},           {"check_id", "check-1"},
                        {"configuration", "fp-1"},     {"created_at", "2026-01-01T10:00:00Z"},
                        {"checks", checks}};
    const std::string path = dir.path() + "/report-" + (failing.empty() ? "ok" : failing) + ".json";
    std::ofstream(path) << r.dump();
    return path;
  };
  const std::string good = report("");
  struct Case {
    std::string report, run, configuration, now, want;
  } cases[] = {
      {good, "run-1", "fp-1", "2026-01-01T12:00:00Z", "ok"},
      {good, "run-1", "fp-1", "2026-01-01T19:00:00+08:00", "ok"},
      {good, "run-2", "fp-1", "2026-01-01T12:00:00Z", "检测报告不属于当前环境配置，请重新检测"},
      {good, "run-1", "fp-2", "2026-01-01T12:00:00Z", "检测报告不属于当前环境配置，请重新检测"},
      {good, "run-1", "fp-1", "2026-01-02T10:00:00Z", "检测报告已过期，请重新检测"},
      {report("udp_policy"), "run-1", "fp-1", "2026-01-01T12:00:00Z",
       "联网检查未通过：UDP 出站约束未通过。已确认。"
       "打开“检查清单”查看此项结果，重新检测；仍失败时在设置中导出诊断包。外网保持关闭。"},
  };
  for (const Case& c : cases) {
    ProbeResult r = Run({"authorizes", "--report", c.report, "--run", c.run, "--configuration",
                         c.configuration, "--now", c.now});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << c.run << " " << c.configuration << " " << c.now;
  }
  ProbeResult bad_time = Run({"authorizes", "--report", good, "--run", "run-1",
                              "--configuration", "fp-1", "--now", "yesterday"});
  EXPECT_EQ(bad_time.code, 1);
  EXPECT_EQ(bad_time.out, "");
  const std::string broken = dir.path() + "/broken.json";
  std::ofstream(broken) << "{not json";
  ProbeResult unreadable = Run({"authorizes", "--report", broken, "--run", "run-1",
                                "--configuration", "fp-1", "--now", "2026-01-01T12:00:00Z"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_FALSE(unreadable.err.empty());
}

}  // namespace
}  // namespace tolv
