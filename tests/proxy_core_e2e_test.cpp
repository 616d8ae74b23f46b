// The proxy core from outside, through the proxy-core and proxy-store
// drivers: the driver copied to B/bin with the stand-in core as B/bin/mihomo,
// a fresh configuration directory C whose store is one socks5 node in front
// of a loopback microsocks (or the fixtures' SOCKS5 server), selected. The core path, the
// configuration test, start with its record, binding and session, readiness, the delay test, a busy
// port, dial-failure events, the stop rules, the applied check and preflight cores with their
// sweep.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socks5.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"
#include "tests/fixtures/netfakes/netfakes.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/tool_run.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

using Ran = testing::ToolResult;

Ran RunProxyProgram(const std::string& program, std::vector<std::string> args,
                    std::string input = "") {
  return testing::RunTool(program, std::move(args), {}, std::move(input));
}

using platform::testing::ReadFile;

using platform::testing::Exists;

mode_t Mode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

bool Alive(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat[close + 2] != 'Z';
}

void Copy(const std::string& from, const std::string& to) {
  std::ofstream(to, std::ios::binary) << ReadFile(from);
  ::chmod(to.c_str(), 0755);
}

const std::string kDir = platform::DirOf(PROXY_CORE_PATH);

class ProxyCoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = base_.path() + "/B";
    c_ = base_.path() + "/C";
    ASSERT_EQ(::mkdir(b_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((b_ + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(c_.c_str(), 0700), 0);
    Copy(PROXY_CORE_PATH, b_ + "/bin/proxy-core");
    Copy(kDir + "/mihomo", b_ + "/bin/mihomo");
    // The upstream: Debian's microsocks when installed, else the in-process
    // SOCKS5 server of the test fixtures.
    if (!proc::LookPath("microsocks")) {
      netfakes::FakeProxy::Options o;
      o.kind = netfakes::FakeProxy::Kind::kSOCKS5;
      fake_upstream_ = std::make_unique<netfakes::FakeProxy>(o);
      upstream_port_ = fake_upstream_->port();
      return;
    }
    auto port = testing::ProbeFreeLoopbackPort();
    ASSERT_TRUE(port);
    upstream_port_ = *port;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_upstream_ = cancel;
    proc::Command cmd;
    cmd.name = "microsocks";
    cmd.args = {"-i", "127.0.0.1", "-p", std::to_string(upstream_port_)};
    auto child = proc::Start(ctx, std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    upstream_ = std::move(*child);
    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
      if (web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(upstream_port_),
                       std::chrono::milliseconds(100)))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    (void)Core({"stop"});
    cancel_upstream_();
    upstream_.reset();
  }

  // The store: one socks5 node at server:port, selected, with a revision.
  void MakeStore(const std::string& server = "198.51.100.77", int port = 0) {
    if (port == 0) port = upstream_port_;
    std::string doc = "proxies:\n  - {name: up, type: socks5, server: " + server +
                      ", port: " + std::to_string(port) + "}\n";
    Ran r = RunProxyProgram(PROXY_STORE_PATH, {"--config", c_, "import", "src", "0"}, doc);
    ASSERT_EQ(r.code, 0) << r.err;
    json store = json::parse(ReadFile(c_ + "/proxy/sources.json"));
    node_ = store["sources"][0]["nodes"][0]["id"];
    r = RunProxyProgram(PROXY_STORE_PATH,
                        {"--config", c_, "route-hops", "[{\"node_id\":\"" + node_ + "\"}]"});
    ASSERT_EQ(r.code, 0) << r.err;
    // A port of its own, so that tests can run side by side.
    auto free = testing::ProbeFreeLoopbackPort();
    ASSERT_TRUE(free);
    store = json::parse(ReadFile(c_ + "/proxy/sources.json"));
    store["port"] = *free;
    store["auto_port"] = false;
    std::ofstream(c_ + "/proxy/sources.json") << store.dump(2);
    r = RunProxyProgram(PROXY_STORE_PATH, {"--config", c_, "apply-record"});
    ASSERT_EQ(r.code, 0) << r.err;
    applied_ = json::parse(r.out);
  }
  // The fake core's knobs, with the upstream's name mapped to loopback.
  void Knobs(json knobs = json::object(), const std::string& dir = "") {
    knobs["hosts"]["198.51.100.77"] = "127.0.0.1";
    knobs["hosts"]["relay.example"] = "127.0.0.1";
    std::string home = (dir.empty() ? c_ : dir) + "/proxy";
    ::mkdir(home.c_str(), 0700);
    std::ofstream(home + "/fake-core.json") << knobs.dump();
  }
  Ran Core(std::vector<std::string> args, std::string input = "", const std::string& bin = "",
           const std::string& config = "") {
    std::vector<std::string> full = {"--config", config.empty() ? c_ : config};
    full.insert(full.end(), args.begin(), args.end());
    return RunProxyProgram((bin.empty() ? b_ + "/bin" : bin) + "/proxy-core", full,
                           std::move(input));
  }
  std::string Ok(std::vector<std::string> args) {
    Ran r = Core(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  void Refused(std::vector<std::string> args, const std::string& text) {
    Ran r = Core(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, text + "\n") << args[0];
  }
  json Record() { return json::parse(ReadFile(c_ + "/proxy/managed-process.json")); }
  std::vector<json> Events() {
    std::vector<json> out;
    std::ifstream in(c_ + "/logs/events.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  platform::testing::TempDir base_{"tolv-core-e2e"};
  std::string b_, c_, node_;
  json applied_;
  int upstream_port_ = 0;
  base::CancelFunc cancel_upstream_ = [] {};
  std::unique_ptr<proc::Child> upstream_;
  std::unique_ptr<netfakes::FakeProxy> fake_upstream_;
};

TEST_F(ProxyCoreE2E, CorePath) {
  EXPECT_EQ(Ok({"core-path"}), b_ + "/bin/mihomo\n");
  ASSERT_EQ(::mkdir((b_ + "/app").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((b_ + "/proxy-core").c_str(), 0700), 0);
  Copy(PROXY_CORE_PATH, b_ + "/app/proxy-core");
  Copy(kDir + "/mihomo", b_ + "/proxy-core/mihomo");
  EXPECT_EQ(Core({"core-path"}, "", b_ + "/app").out, b_ + "/proxy-core/mihomo\n");
  ::unlink((b_ + "/proxy-core/mihomo").c_str());
  Ran none = Core({"core-path"}, "", b_ + "/app");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "Tolv 随附代理核心缺失：mihomo 应与 tolv 可执行文件位于同一目录，或位于其上级目录的 "
            "proxy-core 中；请重新安装完整应用，源码构建不含代理核心："
            "Debian 未打包 Mihomo 类的外部代理核心，请自行放到上述位置\n");
}

TEST_F(ProxyCoreE2E, ValidateLeavesNothing) {
  MakeStore();
  Knobs({{"test_fail", true}});
  std::ofstream(c_ + "/proxy/config.yaml") << "old: 1\n";
  Refused({"validate"},
          "随附的 Mihomo 核心未通过配置校验，请核对节点协议和参数；可在设置的“日志与诊断”中导出"
          "诊断包查看校验记录；原配置已保留");
  EXPECT_EQ(ReadFile(c_ + "/proxy/config.yaml"), "old: 1\n");
  for (const auto& e : std::filesystem::directory_iterator(c_ + "/proxy"))
    EXPECT_FALSE(e.path().filename().string().starts_with("validate-")) << e.path();
  Knobs();
  EXPECT_EQ(Ok({"validate"}), "");
}

TEST_F(ProxyCoreE2E, StartRecordBindingAndStop) {
  MakeStore();
  Knobs();
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");
  json rec = Record();
  int pid = rec["pid"];
  EXPECT_EQ(Mode(c_ + "/proxy/managed-process.json"), 0600u);
  EXPECT_EQ(rec["executable"], b_ + "/bin/mihomo");
  json id = json::parse(Ok({"identify", std::to_string(pid)}));
  EXPECT_EQ(id["created"], rec["created"]);
  EXPECT_EQ(id["executable"], rec["executable"]);
  EXPECT_EQ(Mode(c_ + "/proxy/config.yaml"), 0600u);
  auto config = yaml::Read(ReadFile(c_ + "/proxy/config.yaml"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->find("interface-name")->as_string(), "test0");
  // Its own session, and exactly HOME (and TMPDIR).
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, sid;
  fields >> state >> ppid >> pgrp >> sid;
  EXPECT_EQ(sid, std::to_string(pid));
  std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> env;
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    env.push_back(environ.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env[0], "HOME=" + c_ + "/proxy");
  for (size_t i = 1; i < env.size(); ++i) EXPECT_TRUE(env[i].starts_with("TMPDIR=")) << env[i];
  EXPECT_LE(env.size(), 2u);

  EXPECT_EQ(Ok({"--uplink", "test0", "running-stage"}), "\n");
  EXPECT_NE(Ok({"api", "/version"}).find("fake-mihomo"), std::string::npos);
  // Traffic of the main user goes through the node to the upstream.
  netfakes::FakeServer site{"127.0.0.1", [](const std::string&) { return std::string("pong"); },
                            true};
  std::string url = applied_["proxy_url"];
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(url, m, std::regex("socks5://tolv:([0-9a-f]{48})@127\\.0\\.0\\.1:(\\d+)")));
  auto conn =
      web::DialTCP(base::Context::Background(), "127.0.0.1:" + m[2].str(), std::chrono::seconds(2));
  ASSERT_TRUE(conn);
  auto tunnel = web::SOCKS5DialWithConn(base::Context::Background(), std::move(*conn),
                                        "127.0.0.1:" + std::to_string(site.port()),
                                        web::SOCKS5Auth{"tolv", m[1].str()});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  (void)(*tunnel)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE((*tunnel)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[4];
  size_t got = 0;
  while (got < 4) {
    auto n = (*tunnel)->Read(buf + got, 4 - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_EQ(std::string(buf, got), "pong");

  // A second start starts nothing and writes nothing.
  std::string config_before = ReadFile(c_ + "/proxy/config.yaml");
  struct stat before {};
  ::stat((c_ + "/proxy/config.yaml").c_str(), &before);
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");
  struct stat after {};
  ::stat((c_ + "/proxy/config.yaml").c_str(), &after);
  EXPECT_EQ(Record()["pid"], pid);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Ok({"--uplink", "other", "running-stage"}), "readiness.interface\n");

  // Delay tests.
  Refused({"delay", "unknown-node"}, "节点未载入核心；请先应用节点以载入当前列表");
  Ran d = Core({"delay", node_});
  EXPECT_EQ(d.code, 0) << d.err;

  // Stop: the core ends, the record and the socket go.
  std::string sock = c_ + "/run/proxy.sock";
  EXPECT_TRUE(Exists(sock));
  EXPECT_EQ(Mode(sock), 0600u);
  EXPECT_EQ(Ok({"stop"}), "");
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
  EXPECT_FALSE(Exists(sock));
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Ok({"confirm-stopped"}), "");
  Ran gone = Core({"delay", node_});
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(
      gone.err.starts_with("代理核心未运行或无法连接；请先应用节点。Tolv 代理核心操作失败（"))
      << gone.err;
}

// Start takes its shortcut when the binding and readiness hold. Readiness
// sees the port, interface, selection and relay groups, so a changed
// selection restarts the core (Start stops the old one itself); a change it
// cannot see, such as a node's own options, keeps the old core running
// until the caller stops it first, as apply does.
TEST_F(ProxyCoreE2E, ChangedStoreAndTheShortcut) {
  MakeStore();
  Knobs();
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");
  int first = Record()["pid"];
  std::string config = ReadFile(c_ + "/proxy/config.yaml");
  json store = json::parse(ReadFile(c_ + "/proxy/sources.json"));
  store["sources"][0]["nodes"][0]["config"]["port"] = 1;
  std::ofstream(c_ + "/proxy/sources.json") << store.dump(2);
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");
  EXPECT_EQ(Record()["pid"], first);
  EXPECT_EQ(ReadFile(c_ + "/proxy/config.yaml"), config);
  EXPECT_EQ(Ok({"stop"}), "");
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");
  int second = Record()["pid"];
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first));
  EXPECT_NE(ReadFile(c_ + "/proxy/config.yaml"), config);

  // A second node selected while the core runs: readiness fails on the
  // selection, so Start stops the running core and starts a new one.
  json node = store["sources"][0]["nodes"][0];
  std::string id(24, 'e');
  node["id"] = id;
  node["name"] = "second";
  node["config"]["name"] = id;
  store["sources"][0]["nodes"].push_back(node);
  store["selected"] = id;
  store.erase("route_hops");
  std::ofstream(c_ + "/proxy/sources.json") << store.dump(2);
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");
  EXPECT_NE(Record()["pid"], second);
  EXPECT_FALSE(Alive(second));
  EXPECT_EQ(Ok({"--uplink", "test0", "running-stage"}), "\n");
}

// The core reports unified delay off: readiness never passes, the start
// times out, and the new core is stopped through its record.
TEST_F(ProxyCoreE2E, UnifiedDelayOffTimesOut) {
  MakeStore();
  Knobs({{"unified_delay", false}});
  Refused({"--uplink", "test0", "start"},
          "代理核心启动超时，请查看私有代理日志\nTolv 代理核心操作失败（readiness.unified-delay）");
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
}

// A core that ends later leaves an error event in the configuration's log.
TEST_F(ProxyCoreE2E, CoreExitIsLogged) {
  MakeStore();
  Knobs({{"exit_after_ms", 300}});
  EXPECT_EQ(Ok({"--uplink", "test0", "--linger-ms", "1500", "start"}), "");
  bool logged = false;
  for (const json& e : Events())
    if (e["source"] == "proxy" && e["level"] == "error" &&
        e["message"] == "core exited: exit status 3")
      logged = true;
  EXPECT_TRUE(logged);
  // The record stays until a stop proves the core gone.
  EXPECT_TRUE(Exists(c_ + "/proxy/managed-process.json"));
  EXPECT_EQ(Ok({"stop"}), "");
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
}

// The core outlives the process that started it, and so does its log: its
// output goes through the output keeper, a process of its own that also
// outlives the starter, into the private file in the log folder. Lines it
// writes after the starter is gone reach the event store through a later
// reader, each once, and the core keeps running.
TEST_F(ProxyCoreE2E, OutputOutlivesTheStarter) {
  const std::string line =
      "[TCP] dial TOLV (match IN-USER/tolv) 127.0.0.1:5 --> example.com:443 error: 192.0.2.7:8443 "
      "connect error: dial tcp 192.0.2.7:8443: i/o timeout";
  MakeStore("192.0.2.7", 8443);
  Knobs({{"late_lines", {"late line one", line}}});
  EXPECT_EQ(Ok({"--uplink", "test0", "start"}), "");  // the starter has exited now
  const int pid = Record()["pid"];
  const std::string output = c_ + "/logs/proxy-core.log";
  auto link_of = [](const std::string& link) {
    char target[4096] = {};
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  };
  // Both standard streams are one pipe, and its reader is the keeper of
  // this output file.
  const std::string pipe = link_of("/proc/" + std::to_string(pid) + "/fd/1");
  ASSERT_TRUE(pipe.starts_with("pipe:")) << pipe;
  EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/fd/2"), pipe);
  std::vector<std::string> keepers;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(pid))
      continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      if (link_of(fd.path()) != pipe) continue;
      std::string cmdline = ReadFile(proc.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      keepers.push_back(cmdline);
      break;
    }
  }
  ASSERT_EQ(keepers.size(), 1u);
  EXPECT_NE(keepers[0].find(" __proxy-core-output " + output), std::string::npos) << keepers[0];
  EXPECT_EQ(Mode(output), 0600u);
  EXPECT_EQ(Mode(c_ + "/logs"), 0700u);

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // The core writes the lines on its own time: wait for them in the file.
  for (int i = 0; i < 1000 && ReadFile(output).find("i/o timeout") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(ReadFile(output).find("late line one\n"), std::string::npos) << ReadFile(output);
  EXPECT_TRUE(Alive(pid));

  auto count = [&](const std::string& message) {
    int n = 0;
    for (const json& e : Events())
      if (e["source"] == "proxy" && e["message"] == message) ++n;
    return n;
  };
  EXPECT_EQ(count("late line one"), 0);
  EXPECT_EQ(Ok({"drain-log"}), "");
  EXPECT_EQ(count("late line one"), 1);
  EXPECT_EQ(count("tolv-dial-failure=connect/timeout hop=single"), 1);
  // Read once: a second reader goes on where the first stopped.
  EXPECT_EQ(Ok({"drain-log"}), "");
  EXPECT_EQ(count("late line one"), 1);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  for (int i = 0; i < 1000; ++i) {
    std::string text = ReadFile(output);
    if (text.find("late line one") != text.rfind("late line one")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Ok({"drain-log"}), "");
  EXPECT_EQ(count("late line one"), 2);
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Ok({"stop"}), "");
  EXPECT_FALSE(Alive(pid));
}

// A preflight core whose configuration test cannot pass (here the core
// cannot even run) leaves no folder behind and touches no managed state.
TEST_F(ProxyCoreE2E, PreflightTestFails) {
  MakeStore();
  ::chmod((b_ + "/bin/mihomo").c_str(), 0644);
  Ran r = Core({"--uplink", "test0", "preflight"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "随附的 Mihomo 核心未通过配置校验，请核对节点协议和参数；可在设置的“日志与诊断”中导出"
            "诊断包查看校验记录；原配置已保留\n");
  for (const auto& e : std::filesystem::directory_iterator(c_ + "/proxy"))
    EXPECT_FALSE(e.path().filename().string().starts_with("preflight-")) << e.path();
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
  EXPECT_FALSE(Exists(c_ + "/proxy/config.yaml"));
}

TEST_F(ProxyCoreE2E, BusyPort) {
  MakeStore();
  Knobs();
  json store = json::parse(ReadFile(c_ + "/proxy/sources.json"));
  auto listener = web::Listener::Listen("127.0.0.1:" + std::to_string(store["port"].get<int>()));
  ASSERT_TRUE(listener);
  Refused({"--uplink", "test0", "start"}, "Tolv 代理端口已被占用，请更换独立端口");
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
}

TEST_F(ProxyCoreE2E, DialFailureEvents) {
  const std::string line =
      "[TCP] dial TOLV (match IN-USER/tolv) 127.0.0.1:5 --> example.com:443 error: 192.0.2.7:8443 "
      "connect error: dial tcp 192.0.2.7:8443: i/o timeout";
  const std::string domain =
      "[TCP] dial TOLV (match IN-USER/tolv) 127.0.0.1:5 --> example.com:443 error: "
      "relay.example:8443 connect error: dial tcp relay.example:8443: i/o timeout";
  MakeStore("192.0.2.7", 8443);
  Knobs({{"lines", {line, domain}}});
  EXPECT_EQ(Ok({"--uplink", "test0", "--linger-ms", "2500", "start"}), "");
  std::vector<json> events = Events();
  int short_at = -1, raw_at = -1, domain_at = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    if (e["source"] != "proxy") continue;
    std::string msg = e["message"];
    if (msg == "tolv-dial-failure=connect/timeout hop=single") {
      EXPECT_EQ(e["level"], "warn");
      short_at = static_cast<int>(i);
    }
    if (msg == "tolv-dial-failure=connect/timeout server=domain") domain_at = static_cast<int>(i);
    // The raw line is stored redacted, after the short event.
    if (msg.find("[ip] connect error: dial tcp [ip]: i/o timeout") != std::string::npos &&
        raw_at < 0)
      raw_at = static_cast<int>(i);
  }
  EXPECT_GE(short_at, 0);
  EXPECT_GE(domain_at, 0);
  EXPECT_GT(raw_at, short_at) << [&] {
    std::string all;
    for (const json& e : events) all += e.dump() + "\n";
    return all;
  }();
  // The classification through the driver.
  EXPECT_EQ(Ok({"classify", line}), "{\"stage\":\"connect\",\"cause\":\"timeout\"}\n");
  Refused({"classify", "an ordinary line"}, "not a dial failure");
  EXPECT_EQ(
      Ok({"parse-event", "tolv-dial-failure=connect/refused hop=relay server=domain"}),
      "{\"stage\":\"connect\",\"cause\":\"refused\",\"hop\":\"relay\",\"domain_server\":true}\n");
}

TEST_F(ProxyCoreE2E, StopRules) {
  MakeStore();
  // A record present: not confirmed, whatever the process did.
  std::ofstream(c_ + "/proxy/managed-process.json")
      << R"({"pid":4194303,"executable":"x","created":1})";
  ::chmod((c_ + "/proxy/managed-process.json").c_str(), 0600);
  Refused({"confirm-stopped"}, "无法确认此配置的代理进程已经退出");
  // An unrelated live process (another start time): the record goes, it stays.
  proc::Command sleeper;
  sleeper.name = "sleep";
  sleeper.args = {"30"};
  auto child = proc::Start(base::Context::Background(), std::move(sleeper));
  ASSERT_TRUE(child);
  int spid = (*child)->pid();
  json id = json::parse(Ok({"identify", std::to_string(spid)}));
  json rec = {{"pid", spid},
              {"executable", id["executable"]},
              {"created", id["created"].get<int64_t>() + 1}};
  std::ofstream(c_ + "/proxy/managed-process.json") << rec.dump();
  EXPECT_EQ(Ok({"stop"}), "");
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
  EXPECT_TRUE(Alive(spid));
  // 4097 bytes: invalid, kept.
  std::string big = R"({"pid":1,"executable":"x","created":1,"p":")";
  big += std::string(4097 - big.size() - 2, 'p') + "\"}";
  std::ofstream(c_ + "/proxy/managed-process.json") << big;
  ::chmod((c_ + "/proxy/managed-process.json").c_str(), 0600);
  Refused({"stop"}, "Tolv 代理进程记录无效");
  EXPECT_TRUE(Exists(c_ + "/proxy/managed-process.json"));
  ::unlink((c_ + "/proxy/managed-process.json").c_str());

  // The running core of another folder (B2, C2) proves itself, but is not ours.
  std::string b2 = base_.path() + "/B2", c2 = base_.path() + "/C2";
  ASSERT_EQ(::mkdir(b2.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((b2 + "/bin").c_str(), 0700), 0);
  Copy(PROXY_CORE_PATH, b2 + "/bin/proxy-core");
  Copy(kDir + "/mihomo", b2 + "/bin/mihomo");
  ASSERT_EQ(::mkdir(c2.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((c2 + "/proxy").c_str(), 0700), 0);
  std::string store = ReadFile(c_ + "/proxy/sources.json");
  json s2 = json::parse(store);
  // A port of its own: the next one up may be another test's.
  auto other_port = testing::ProbeFreeLoopbackPort();
  for (int i = 0; i < 5 && other_port && *other_port == s2["port"].get<int>(); ++i)
    other_port = testing::ProbeFreeLoopbackPort();
  ASSERT_TRUE(other_port);
  s2["port"] = *other_port;
  std::ofstream(c2 + "/proxy/sources.json") << s2.dump();
  Knobs({}, c2);
  Ran started = Core({"--uplink", "test0", "start"}, "", b2 + "/bin", c2);
  ASSERT_EQ(started.code, 0) << started.err;
  std::string other = ReadFile(c2 + "/proxy/managed-process.json");
  int opid = json::parse(other)["pid"];
  std::ofstream(c_ + "/proxy/managed-process.json") << other;
  ::chmod((c_ + "/proxy/managed-process.json").c_str(), 0600);
  Refused({"stop"}, "Tolv 代理进程不属于当前安装目录");
  EXPECT_TRUE(Exists(c_ + "/proxy/managed-process.json"));
  EXPECT_TRUE(Alive(opid));
  ::unlink((c_ + "/proxy/managed-process.json").c_str());
  EXPECT_EQ(Core({"stop"}, "", b2 + "/bin", c2).code, 0);
  EXPECT_FALSE(Alive(opid));
  (*child)->Kill();
}

TEST_F(ProxyCoreE2E, Applied) {
  MakeStore();
  std::string url = applied_["proxy_url"], rev = applied_["proxy_revision"];
  EXPECT_EQ(Ok({"applied", url, rev}), "");  // no config.yaml yet
  const std::string not_applied = "代理节点尚未应用或配置不一致，请重新应用节点；外网保持关闭";
  Refused({"applied", url, ""}, not_applied);
  std::string other_port = std::regex_replace(url, std::regex(":(\\d+)$"), ":1");
  Refused({"applied", other_port, rev}, not_applied);
  std::ofstream(c_ + "/proxy/config.yaml")
      << "proxies:\n  - {name: x, server: localhost, port: 1}\n";
  Refused({"applied", url, rev},
          "本机代理端口不能用作节点。请导入原客户端的具体节点，在 Tolv "
          "中按中转到最终出口的顺序重新配置并应用");
  json store = json::parse(ReadFile(c_ + "/proxy/sources.json"));
  store["selected"] = "ffffffffffffffffffffffff";
  std::ofstream(c_ + "/proxy/sources.json") << store.dump();
  Refused({"applied", url, rev}, "尚未选择代理节点，请在网络与代理中添加来源并选择节点");
}

TEST_F(ProxyCoreE2E, PreflightAndSweep) {
  MakeStore();
  Knobs();
  // Only the core's knobs: a preflight core's home is its own folder, so
  // the sweep test below has nothing of the managed core to touch.
  proc::Command cmd;
  cmd.name = b_ + "/bin/proxy-core";
  cmd.args = {"--config", c_, "--uplink", "test0", "preflight"};
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child);
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    auto n = (*child)->out().Read(&ch, 1);
    if (!n || *n == 0) break;
    line += ch;
  }
  json store = json::parse(ReadFile(c_ + "/proxy/sources.json"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("socks5://tolv:([0-9a-f]{48})@127\\.0\\.0\\.1:(\\d+)\n")))
      << line;
  EXPECT_NE(std::stoi(m[2].str()), store["port"].get<int>());
  EXPECT_NE(m[1].str(), store["auth"].get<std::string>());
  std::string folder;
  for (const auto& e : std::filesystem::directory_iterator(c_ + "/proxy"))
    if (e.path().filename().string().starts_with("preflight-")) folder = e.path();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(Exists(folder + "/config.yaml"));
  json core = json::parse(ReadFile(folder + "/core.json"));
  EXPECT_GT(core["pid"].get<int>(), 1);
  EXPECT_GT(core["started"].get<uint64_t>(), 0u);
  EXPECT_EQ(core["boot_id"],
            std::string(ReadFile("/proc/sys/kernel/random/boot_id")).substr(0, 36));
  int fd = ::open((folder + "/owner.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(base::Is(platform::LockByte(fd, 0, true, false), platform::ErrLockBusy()));
  ::close(fd);
  bool socket_found = false;
  for (const auto& e : std::filesystem::directory_iterator(c_ + "/run"))
    if (std::regex_match(e.path().filename().string(), std::regex("p[0-9a-f]{4}\\.sock")))
      socket_found = true;
  EXPECT_TRUE(socket_found);
  EXPECT_FALSE(Exists(c_ + "/proxy/managed-process.json"));
  EXPECT_FALSE(Exists(c_ + "/proxy/config.yaml"));
  // The sweep leaves a held folder alone.
  EXPECT_EQ(Ok({"sweep"}), "");
  EXPECT_TRUE(Exists(folder));
  // A second preflight core at the same time: its own folder, port and
  // socket.
  proc::Command second_cmd;
  second_cmd.name = b_ + "/bin/proxy-core";
  second_cmd.args = {"--config", c_, "--uplink", "test0", "preflight"};
  second_cmd.in = proc::Input::Pipe();
  second_cmd.out = proc::Sink::Pipe();
  auto second = proc::Start(base::Context::Background(), std::move(second_cmd));
  ASSERT_TRUE(second);
  std::string line2;
  while (line2.find('\n') == std::string::npos) {
    auto n = (*second)->out().Read(&ch, 1);
    if (!n || *n == 0) break;
    line2 += ch;
  }
  std::smatch m2;
  ASSERT_TRUE(std::regex_match(line2, m2,
                               std::regex("socks5://tolv:([0-9a-f]{48})@127\\.0\\.0\\.1:(\\d+)\n")))
      << line2;
  EXPECT_NE(m2[2].str(), m[2].str());
  EXPECT_NE(m2[1].str(), m[1].str());
  int folders = 0, sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator(c_ + "/proxy"))
    if (e.path().filename().string().starts_with("preflight-")) ++folders;
  for (const auto& e : std::filesystem::directory_iterator(c_ + "/run"))
    if (std::regex_match(e.path().filename().string(), std::regex("p[0-9a-f]{4}\\.sock")))
      ++sockets;
  EXPECT_EQ(folders, 2);
  EXPECT_EQ(sockets, 2);
  (void)(*second)->in().Close();
  EXPECT_FALSE((*second)->Wait());
  int pid = core["pid"];
  (void)(*child)->in().Close();
  EXPECT_FALSE((*child)->Wait());
  EXPECT_FALSE(Exists(folder));
  EXPECT_FALSE(Alive(pid));

  // Leftovers: no lock two minutes old goes, 30 s old stays; pid 1 stops nothing.
  auto make = [&](const std::string& name, int age, bool lock) {
    std::string d = c_ + "/proxy/" + name;
    ::mkdir(d.c_str(), 0700);
    if (lock) {
      std::ofstream(d + "/owner.lock") << "";
      ::chmod((d + "/owner.lock").c_str(), 0600);
      std::ofstream(d + "/core.json") << R"({"pid":1,"started":5,"boot_id":"x"})";
      ::chmod((d + "/core.json").c_str(), 0600);
    }
    timespec t[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ::utimensat(AT_FDCWD, d.c_str(), t, 0);
    return d;
  };
  std::string old = make("preflight-x", 120, false);
  std::string young = make("preflight-y", 30, false);
  std::string init = make("preflight-z", 0, true);
  EXPECT_EQ(Ok({"sweep"}), "");
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(young));
  EXPECT_FALSE(Exists(init));
}

}  // namespace
}  // namespace tolv
