// The guest probe program itself, run by this machine's python3: its rules
// as functions, and whole stages in a network namespace of their own where
// 198.18.0.254 answers as the gate's check channel and 192.168.5.2 as the
// management host.
#include "internal/network/safety/guest_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::network::safety {
namespace {

using nlohmann::ordered_json;

class GuestProbeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(GuestProbeProgram().empty());
    program_ = dir_.Path("safety-probe.py");
    std::ofstream(program_) << GuestProbeProgram();
  }
  // python3 with args; its standard output, or "" after a failure.
  std::string Python(std::vector<std::string> args, std::vector<std::string> env = {}) {
    proc::Command cmd;
    cmd.name = "python3";
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    base::Result<proc::Output> out = proc::Run(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << out.error().message();
    return out ? out->out : "";
  }
  // The value of a Python expression over the program's functions.
  ordered_json Eval(const std::string& expr) {
    const std::string driver =
        "import json,sys\nns={'__name__':'probe'}\nexec(open(sys.argv[1]).read(),ns)\n"
        "print(json.dumps(eval(sys.argv[2],ns)))\n";
    return ordered_json::parse(Python({"-c", driver, program_, expr}), nullptr, false);
  }
  static std::string B64(const ordered_json& in) {
    return base::Base64Encode(in.dump(), base::Base64Alphabet::Std);
  }
  static std::vector<std::string> Keys(const ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }

  platform::testing::TempDir dir_{"safety-probe"};
  std::string program_;
};

TEST_F(GuestProbeProgramTest, LocaleNamesNormaliseAsGlibcDoes) {
  struct Case {
    std::string name, normal;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", "en_US.utf8"},         {"de_DE.ISO-8859-1", "de_DE.iso88591"},
      {"ja_JP.eucJP@euro", "ja_JP.eucjp@euro"}, {"zh_CN.18030", "zh_CN.iso18030"},
      {"C", "C"},                            {"sr_RS@latin", "sr_RS@latin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Eval("normalized_locale(" + ordered_json(c.name).dump() + ")"), c.normal) << c.name;
}

TEST_F(GuestProbeProgramTest, ResolverRules) {
  struct Case {
    std::string servers;
    std::string management;
    int count;
    bool confined;
  };
  const std::vector<Case> cases = {
      {"['127.0.0.53','198.18.0.2']", "192.168.5.2", 2, true},
      {"['127.0.0.53','198.18.0.2','192.168.1.1']", "192.168.5.2", 3, false},
      {"['192.168.5.9','198.19.255.1']", "192.168.5.2", 2, true},  // the /24, and 198.18.0.0/15
      {"['198.20.0.1']", "192.168.5.2", 1, false},
      {"['192.168.64.1']", "192.168.64.1", 1, true},
      {"['::1']", "192.168.5.2", 1, true},
      {"['fe80::1']", "192.168.5.2", 1, false},
      {"['not-an-address']", "192.168.5.2", 1, false},
      {"[]", "192.168.5.2", 0, false},
      {"None", "192.168.5.2", -1, false},
  };
  for (const Case& c : cases) {
    ordered_json r = Eval("resolver_observation(" + c.servers + ",'" + c.management + "')");
    EXPECT_EQ(r, (ordered_json{{"count", c.count}, {"confined", c.confined}})) << c.servers;
  }
  // The files: a zone suffix goes, comments and repeats do not count, a
  // missing file is skipped, no readable file at all gives None.
  std::ofstream(dir_.Path("a.conf")) << "# x\nnameserver 127.0.0.53\nnameserver fe80::1%eth0\n"
                                     << "search example.test\nnameserver 127.0.0.53\n";
  std::ofstream(dir_.Path("empty.conf")) << "";
  const std::string a = ordered_json(dir_.Path("a.conf")).dump();
  const std::string none = ordered_json(dir_.Path("none.conf")).dump();
  const std::string empty = ordered_json(dir_.Path("empty.conf")).dump();
  EXPECT_EQ(Eval("resolver_servers((" + a + "," + none + "))"),
            (ordered_json{"127.0.0.53", "fe80::1"}));
  EXPECT_EQ(Eval("resolver_servers((" + none + ",))"), nullptr);
  EXPECT_EQ(Eval("resolver_observation(resolver_servers((" + empty + ",)),'192.168.5.2')"),
            (ordered_json{{"count", 0}, {"confined", false}}));
}

TEST_F(GuestProbeProgramTest, BadInputIsRefusedWithoutAReply) {
  proc::Command cmd;
  cmd.name = "python3";
  cmd.args = {"-c", std::string(GuestProbeProgram()), "not base64!"};
  base::Result<proc::Output> out = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_FALSE(out);
  const auto* exit = base::As<base::ExitStatusError>(out.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code(), 2);
}

// The stages "boundary" and "network" in a namespace with no route out.
TEST_F(GuestProbeProgramTest, StagesInANetworkOfTheirOwn) {
  const std::string challenge(64, 'c');
  const std::string shared = dir_.Path("share-probe");
  std::ofstream(shared) << challenge;
  const ordered_json boundary = {{"stage", "boundary"},
                                 {"control_port", 8765},
                                 {"nonce", "0123456789abcdef0123456789abcdef"},
                                 {"management_host", "192.168.5.2"},
                                 {"private_file", dir_.Path("missing-private-probe")},
                                 {"shared_file", shared},
                                 {"challenge", challenge},
                                 {"timezone", "UTC"}};
  // The check channel answers /egress with an address and /dns with a
  // 503 whose body carries more than the three keys an error passes on.
  const std::string channel = R"PY(
import http.server, json, socket, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/egress":
            code, body = 200, {"ip": "192.0.2.10", "extra": 1, "status": 7}
        else:
            code, body = 503, {"retryable": True, "error": "proxy_unavailable", "reason": "timeout", "other": 2}
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
m = socket.socket()
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
m.bind(("192.168.5.2", 8765))
m.listen(8)
http.server.HTTPServer(("198.18.0.254", 80), H).serve_forever()
)PY";
  const std::string script =
      "ip link set lo up && ip addr add 198.18.0.254/32 dev lo && "
      "ip addr add 192.168.5.2/32 dev lo || exit 77\n"
      "python3 -c \"$CHANNEL\" & server=$!\n"
      "for i in $(seq 100); do python3 -c 'import socket; "
      "socket.create_connection((\"198.18.0.254\", 80), 0.2)' 2>/dev/null && break; sleep 0.1; "
      "done\n"
      "python3 -c \"$1\" \"$2\" && python3 -c \"$1\" \"$3\"; rc=$?\n"
      "kill $server\nexit $rc\n";
  proc::Command cmd;
  cmd.name = "unshare";
  cmd.args = {"-n",    "bash", "-c", script, "bash", std::string(GuestProbeProgram()),
              B64(boundary), B64({{"stage", "network"}})};
  cmd.env = {"CHANNEL=" + channel, "TZ=UTC", "LANG=C.UTF-8", "LC_ALL="};
  base::Result<proc::Output> out = proc::Run(base::Context::Background(), std::move(cmd));
  if (!out) {
    const auto* exit = base::As<base::ExitStatusError>(out.error());
    if (::geteuid() != 0 || (exit != nullptr && exit->exit_code() == 77))
      GTEST_SKIP() << "no network namespace: " << out.error().message();
    FAIL() << out.error().message();
  }
  std::istringstream lines(out->out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const ordered_json b = ordered_json::parse(first, nullptr, false);
  const ordered_json n = ordered_json::parse(second, nullptr, false);
  ASSERT_TRUE(b.is_object()) << out->out;
  ASSERT_TRUE(n.is_object()) << out->out;

  std::vector<std::string> keys = {
      "tz", "lang", "lc_all", "system_timezone", "locale_valid", "locale_expected",
      "locale_generated", "locale_loadable", "localtime_target", "utc_offset_expected",
      "utc_offset_actual", "utc_offset_system", "public_connected", "management_connected",
      "ipv6_connected", "ipv6_default_routes", "udp_attempted", "public_dns_answered",
      "private_file", "shared_file", "egress", "dns", "link_local_connected",
      "dns_udp_attempted", "dns_tcp_connected", "dot_connected", "resolvers",
      "ipv6_global_addresses"};
  if (!std::filesystem::exists("/etc/timezone")) std::erase(keys, std::string("system_timezone"));
  if (!std::filesystem::exists("/etc/localtime")) std::erase(keys, std::string("utc_offset_system"));
  EXPECT_EQ(Keys(b), keys) << first;
  EXPECT_EQ(b["tz"], "UTC");
  EXPECT_EQ(b["locale_expected"], "C.UTF-8");
  EXPECT_EQ(b["locale_loadable"], true);
  EXPECT_EQ(b["utc_offset_expected"], 0);
  // Nothing public answers; the management host does.
  for (const char* k : {"public_connected", "ipv6_connected", "link_local_connected",
                        "dns_tcp_connected", "dot_connected", "public_dns_answered"})
    EXPECT_EQ(b[k], false) << k;
  EXPECT_EQ(b["management_connected"], true);
  EXPECT_EQ(b["ipv6_default_routes"], 0);
  EXPECT_EQ(b["ipv6_global_addresses"], 0);
  EXPECT_EQ(b["private_file"], "unreachable");
  // The shared file round trip.
  EXPECT_EQ(b["shared_file"], true);
  std::ifstream back(shared);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), challenge + ":guest");

  EXPECT_EQ(n["egress"], (ordered_json{{"status", 200}, {"ip", "192.0.2.10"}, {"extra", 1}}));
  EXPECT_EQ(n["dns"], (ordered_json{{"status", 503},
                                    {"retryable", true},
                                    {"error", "proxy_unavailable"},
                                    {"reason", "timeout"}}));
  EXPECT_EQ(n["public_connected"], false);
  EXPECT_FALSE(n.contains("link_local_connected")) << "not measured on this stage";
}

}  // namespace
}  // namespace tolv::network::safety
