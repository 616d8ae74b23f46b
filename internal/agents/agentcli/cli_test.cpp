#include "internal/agents/agentcli/agentcli.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/agents/agentcli/doctor.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::agents::agentcli {
namespace {

using njson = nlohmann::json;

class AgentCLITest : public platform::testing::TempDirTest {
 protected:
  struct Outcome {
    int status = 0;
    std::string out;
    njson line() const {
      EXPECT_FALSE(out.empty());
      EXPECT_EQ(out.back(), '\n');
      EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
      return njson::parse(out, nullptr, false);
    }
  };

  // Runs the command with standard input from in_fd (/dev/null when -1).
  Outcome Run(std::vector<std::string> args, bool client = true, int in_fd = -1) {
    const std::string out_path = Path("out-" + std::to_string(runs_++));
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    Outcome o;
    o.status = RunAgent(args, in, out, client);
    ::close(out);
    if (in_fd < 0) ::close(in);
    std::ifstream f(out_path);
    o.out.assign(std::istreambuf_iterator<char>(f), {});
    return o;
  }

  std::string Config() { return Path("profile/config.json"); }

  // Refused with invalid_input before anything else: no config_path.
  void ExpectRefused(const std::vector<std::string>& args, const std::string& message,
                     const std::string& next = "capabilities") {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << o.out;
    njson v = o.line();
    EXPECT_EQ(v["status"], "error");
    EXPECT_EQ(v["error"]["code"], "invalid_input") << o.out;
    EXPECT_EQ(v["error"]["message"], message) << o.out;
    EXPECT_EQ(v["error"]["next_action"], next) << o.out;
    EXPECT_FALSE(v.contains("config_path")) << o.out;
  }

  int runs_ = 0;
  platform::testing::ScopedEnv config_env_{"TOLV_CONFIG", ""};
};

TEST_F(AgentCLITest, CapabilitiesLine) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"help"}, {"--help"}, {"capabilities"},
        {"capabilities", "--config", Config()}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << o.out;
    njson v = o.line();
    // Key order as written.
    EXPECT_EQ(o.out.rfind("{\"protocol\":1,\"version\":\"0.2.5\",\"config_path\":", 0), 0u)
        << o.out.substr(0, 120);
    EXPECT_NE(o.out.find("\"status\":\"completed\",\"data\":{"), std::string::npos);
    const njson& d = v["data"];
    EXPECT_EQ(d["platform"], "linux");
    EXPECT_EQ(d["commands"].size(), 11u);
    ASSERT_EQ(d["operations"].size(), 102u);
    EXPECT_EQ(d["operations"][0]["name"], "status");
    EXPECT_EQ(d["operations"][101]["name"], "diagnostics.status");
    EXPECT_EQ(d["exit_codes"], njson::parse(R"({"completed_or_accepted":0,"operation_failed":1,
        "invalid_input":2,"user_action_required":3,"wait_timeout":4})"));
    EXPECT_EQ(d["call"],
              "call NAME accepts only names listed in operations; the other commands run "
              "directly as tolv agent COMMAND");
    int reads = 0;
    for (const auto& op : d["operations"]) {
      if (!op["mutates"].get<bool>()) {
        ++reads;
        EXPECT_TRUE(op["input_schema"]["properties"].empty());
      }
    }
    EXPECT_EQ(reads, 25);
  }
  Outcome first = Run({});
  EXPECT_NE(first.out.find("{\"name\":\"status\",\"description\":"), std::string::npos);
}

TEST_F(AgentCLITest, ConfigPathDefaultsToTheClientFolder) {
  platform::testing::ScopedEnv home("HOME", dir_);
  Outcome o = Run({});
  EXPECT_EQ(o.line()["config_path"], dir_ + "/.tolv/client/config.json");
  Outcome full = Run({}, false);
  EXPECT_EQ(full.line()["config_path"], dir_ + "/.tolv/config.json");
  platform::testing::ScopedEnv env("TOLV_CONFIG", Path("x/../y/config.json"));
  EXPECT_EQ(Run({}).line()["config_path"], Path("y/config.json"));
}

TEST_F(AgentCLITest, CommandLineRefusalsInOrder) {
  const std::string usage =
      "Usage: tolv agent capabilities|doctor|init|service.start|host.inspect|call NAME|request "
      "METHOD /api/PATH|socket /api/PATH|routes|job ID|diagnostics [--config PATH] [--input "
      "-|FILE] [--wait 5m] [--output PATH]";
  const std::string needs =
      "call needs NAME; job needs ID; request needs METHOD /api/PATH; socket needs /api/PATH.";
  ExpectRefused({"doctor", "x"}, usage);
  ExpectRefused({"capabilities", "--help"}, usage);
  ExpectRefused({"call", "status", "--nope"}, usage);
  ExpectRefused({"call", "status", "--wait", "soon"}, usage);
  ExpectRefused({"call", "status", "--config"}, usage);
  ExpectRefused({"call"}, needs);
  ExpectRefused({"job"}, needs);
  ExpectRefused({"socket"}, needs);
  ExpectRefused({"request"}, needs);
  ExpectRefused({"request", "GET"}, "request needs METHOD /api/PATH");
  ExpectRefused({"job", "abc", "--wait", "25h"}, "--wait must be between 0 and 24h.");
  ExpectRefused({"job", "abc", "--wait", "-1s"}, "--wait must be between 0 and 24h.");
  ExpectRefused({"job", "abc", "--scope", "remote"}, "scope must be local, client, desktop or selected");
  ExpectRefused({"init", "--scope", "local"},
                "scope and connection apply to call, request, socket, job, routes, doctor and "
                "diagnostics");
  ExpectRefused({"init", "--connection=c1"},
                "scope and connection apply to call, request, socket, job, routes, doctor and "
                "diagnostics");
  ExpectRefused({"routes", "--input", "-"}, "--input is valid only for call and request.");
  ExpectRefused({"call", "status", "--output", "/tmp/x"},
                "--output is valid only for diagnostics and request.");
  ExpectRefused({"routes", "--wait", "5s"}, "--wait is valid only for call and job.");
  // 24 hours pass the checks (and fail later, without a service).
  Outcome ok = Run({"job", "abc", "--wait", "24h", "--config", Config()}, false);
  EXPECT_NE(ok.line()["error"]["code"], "invalid_input") << ok.out;
  EXPECT_TRUE(ok.line().contains("config_path"));
}

TEST_F(AgentCLITest, UnknownCommandCarriesTheConfigPath) {
  Outcome o = Run({"-h", "--config", Config()});
  EXPECT_EQ(o.status, 2);
  njson v = o.line();
  EXPECT_EQ(v["error"]["message"], "Unknown agent command. Run tolv agent capabilities.");
  EXPECT_EQ(v["config_path"], Config());
}

TEST_F(AgentCLITest, CallChecksBeforeAnyConnection) {
  Outcome direct = Run({"call", "doctor", "--config", Config()});
  EXPECT_EQ(direct.status, 2);
  EXPECT_EQ(direct.line()["error"]["code"], "unknown_operation");
  EXPECT_EQ(direct.line()["error"]["message"],
            "doctor is a top-level command, not a call operation. Run tolv agent doctor without "
            "call.");
  EXPECT_EQ(direct.line()["error"]["next_action"], "doctor");

  std::ofstream(Path("input.json")) << R"({"x":1})";
  int in = ::open(Path("input.json").c_str(), O_RDONLY);
  Outcome pending = Run({"call", "status", "--config", Config()}, true, in);
  ::close(in);
  EXPECT_EQ(pending.status, 2);
  EXPECT_EQ(pending.line()["error"]["message"],
            "Standard input has data, but call reads input only with --input - or --input FILE. "
            "Repeat the call with --input -.");

  Outcome read_op = Run({"call", "status", "--input", Path("input.json"), "--config", Config()});
  EXPECT_EQ(read_op.line()["error"]["message"], "Read operations accept no input fields.");

  for (const char* text : {"", "null", "[]", "{} {}"}) {
    std::ofstream(Path("bad.json"), std::ios::trunc) << text;
    Outcome bad = Run({"call", "status", "--input", Path("bad.json"), "--config", Config()});
    EXPECT_EQ(bad.line()["error"]["message"], "Input must be one JSON object of at most 12 MiB.")
        << text;
  }
  std::ofstream(Path("unknown.json")) << R"({"nope":1})";
  Outcome unknown =
      Run({"call", "account.password", "--input", Path("unknown.json"), "--config", Config()});
  EXPECT_EQ(unknown.line()["error"]["message"],
            "Unknown input field for account.password. Same account action and verification as "
            "the workbench");
  // A byte-order mark is dropped; with no service the call then fails on
  // the connection, not on the input.
  std::ofstream(Path("bom.json")) << "\xEF\xBB\xBF{}";
  Outcome bom =
      Run({"call", "status", "--input", Path("bom.json"), "--config", Config()}, false);
  EXPECT_EQ(bom.line()["error"]["code"], "service_unavailable") << bom.out;
  EXPECT_EQ(bom.line()["error"]["next_action"], "service.start");
  EXPECT_EQ(bom.status, 1);

  Outcome unknown_op = Run({"call", "no.such", "--config", Config()});
  // The lightweight client's default scope refuses workload calls without a
  // connection, before any connection too.
  Outcome client_call =
      Run({"call", "status", "--input", Path("bom.json"), "--config", Config()});
  EXPECT_EQ(client_call.line()["error"]["message"],
            "Client workload requests require the explicit selected --connection");
  EXPECT_EQ(unknown_op.line()["error"]["code"], "unknown_operation");
  EXPECT_EQ(unknown_op.line()["error"]["message"],
            "Unknown operation. Read capabilities or use request for an existing UI endpoint.");
}

TEST_F(AgentCLITest, OversizedInputIsRefused) {
  std::string big = "{\"password\":\"" + std::string(12582912, 'a') + "\"}";
  std::ofstream(Path("big.json")) << big;
  Outcome o = Run({"call", "account.unlock", "--input", Path("big.json"), "--config", Config()});
  EXPECT_EQ(o.line()["error"]["message"], "Input must be one JSON object of at most 12 MiB.");
  // The input never reaches the reply.
  EXPECT_EQ(o.out.find("aaaa"), std::string::npos);
}

TEST_F(AgentCLITest, RawRequestChecksBeforeAnyConnection) {
  const std::string path_text = "Use a relative /api/ path without a host, fragment or traversal.";
  for (const char* p : {"/api//x", "/api/a/../b", "/api/status#f", "http://h/api/status",
                        "//h/api/status", "/api\\status", "/status"}) {
    Outcome o = Run({"request", "GET", p, "--config", Config()});
    EXPECT_EQ(o.status, 2) << p;
    EXPECT_EQ(o.line()["error"]["message"], path_text) << p;
    EXPECT_EQ(o.line()["data"]["http_status"], 0) << p;
  }
  for (const char* m : {"get", "OPTIONS"}) {
    Outcome o = Run({"request", m, "/api/status", "--config", Config()});
    EXPECT_EQ(o.line()["error"]["message"], "Unsupported HTTP method.") << m;
  }
  for (const char* p : {"/api/session", "/api/desktop-local/x", "/api/launch"}) {
    Outcome o = Run({"request", "POST", p, "--scope", "local", "--config", Config()});
    EXPECT_EQ(o.status, 1) << p;
    EXPECT_EQ(o.line()["error"]["code"], "native_transport_required") << p;
    EXPECT_EQ(o.line()["error"]["next_action"], "native.submit") << p;
  }
  Outcome client = Run({"request", "GET", "/api/status", "--config", Config()});
  EXPECT_EQ(client.line()["error"]["message"],
            "Client workload requests require the explicit selected --connection");
  EXPECT_EQ(client.line()["error"]["next_action"], "client.context");
  Outcome desktop =
      Run({"request", "GET", "/api/status", "--scope", "desktop", "--config", Config()});
  EXPECT_EQ(desktop.line()["error"]["message"],
            "Use selected scope with --connection for workload requests through the desktop.");
  Outcome relative = Run({"request", "GET", "/api/client/context", "--output", "out.bin",
                          "--config", Config()});
  EXPECT_EQ(relative.line()["error"]["message"], "output requires an absolute new file path");
  std::ofstream(Path("exists.bin")) << "keep";
  Outcome exists = Run({"request", "GET", "/api/client/context", "--output", Path("exists.bin"),
                        "--config", Config()});
  EXPECT_EQ(exists.line()["error"]["message"], "existing output files are preserved");
  std::ifstream kept(Path("exists.bin"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

TEST_F(AgentCLITest, ServiceStartIsTheDesktopsWithTheClientFlag) {
  Outcome o = Run({"service.start", "--config", Config()});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.line()["error"]["code"], "user_action_required");
  EXPECT_EQ(o.line()["error"]["message"],
            "Open the installed Tolv client to start its connection service");
  EXPECT_EQ(o.line()["error"]["next_action"], "open_desktop");
}

TEST_F(AgentCLITest, HostInspectAlwaysCompletes) {
  Outcome o = Run({"host.inspect", "--config", Config()});
  EXPECT_EQ(o.status, 0);
  njson v = o.line();
  EXPECT_EQ(v["status"], "completed");
  EXPECT_EQ(v["data"]["guest"], "debian-13");
  EXPECT_TRUE(v["data"]["hostCheckPassed"].is_boolean());
  EXPECT_FALSE(v["data"]["detail"].get<std::string>().empty());
}

TEST_F(AgentCLITest, InitCreatesOnceAndKeepsTheFile) {
  Outcome first = Run({"init", "--config", Config()});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.line()["data"], njson::parse(R"({"created":true})"));
  struct stat st {};
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream f(Config());
  std::string text(std::istreambuf_iterator<char>(f), {});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_TRUE(njson::accept(text));

  Outcome second = Run({"init", "--config", Config()});
  EXPECT_EQ(second.line()["data"], njson::parse(R"({"created":false})"));
  std::ifstream g(Config());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), text);

  std::ofstream(Config(), std::ios::trunc) << "{\"nope\":";
  Outcome invalid = Run({"init", "--config", Config()});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.line()["error"]["code"], "config_invalid");
  EXPECT_EQ(invalid.line()["error"]["next_action"], "diagnostics");
  std::ifstream h(Config());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(h), {}), "{\"nope\":");
}

TEST_F(AgentCLITest, ClientDoctorWithoutConfigOrService) {
  Outcome o = Run({"doctor", "--config", Config()});
  EXPECT_EQ(o.status, 0) << o.out;
  njson d = o.line()["data"];
  EXPECT_EQ(d["note"],
            "Read-only snapshot. No repairs were applied; missing services were not started.");
  ASSERT_EQ(d["checks"].size(), 3u) << d.dump();
  EXPECT_EQ(d["checks"][0]["code"], "config_missing");
  EXPECT_EQ(d["checks"][0]["next_action"], "init");
  EXPECT_EQ(d["checks"][1]["code"], "host_virtualization_not_applicable");
  EXPECT_EQ(d["checks"][1]["platform"], HostPlatformText());
  EXPECT_EQ(d["checks"][2]["code"], "service_unavailable");
  EXPECT_EQ(d["checks"][2]["next_action"], "init");
  EXPECT_FALSE(d.contains("proxy"));
  EXPECT_FALSE(d.contains("environment"));
}

TEST_F(AgentCLITest, FullDoctorWithoutConfigOrService) {
  Outcome o = Run({"doctor", "--config", Config()}, false);
  EXPECT_EQ(o.status, 0) << o.out;
  njson checks = o.line()["data"]["checks"];
  ASSERT_EQ(checks.size(), 5u) << checks.dump();
  EXPECT_EQ(checks[0]["code"], "config_missing");
  EXPECT_EQ(checks[1]["code"].get<std::string>().rfind("vuvu_", 0), 0u) << checks[1].dump();
  EXPECT_EQ(checks[2]["code"].get<std::string>().rfind("host_virtualization_", 0), 0u);
  EXPECT_EQ(checks[3]["code"], "service_unavailable");
  EXPECT_EQ(checks[3]["next_action"], "init");
  EXPECT_EQ(checks[4]["code"], "account_missing");
}

TEST_F(AgentCLITest, DiagnosticsNeedsANewAbsoluteOutput) {
  Outcome none = Run({"diagnostics", "--config", Config()});
  EXPECT_EQ(none.line()["error"]["message"],
            "diagnostics requires --output with an absolute local ZIP path.");
  Outcome rel = Run({"diagnostics", "--output", "x.zip", "--config", Config()});
  EXPECT_EQ(rel.line()["error"]["message"],
            "diagnostics requires --output with an absolute local ZIP path.");
  std::ofstream(Path("have.zip")) << "z";
  Outcome exists = Run({"diagnostics", "--output", Path("have.zip"), "--config", Config()});
  EXPECT_EQ(exists.line()["error"]["message"],
            "Choose a new output path; existing files are preserved.");
}

TEST_F(AgentCLITest, ClosedOutputExitsOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  int in = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(RunAgent({}, in, fds[1], true), 1);
  ::close(fds[1]);
  ::close(in);
}

TEST(PendingInput, Kinds) {
  platform::testing::TempDir dir;
  const std::string empty = dir.path() + "/empty";
  const std::string full = dir.path() + "/full";
  std::ofstream(empty).flush();
  std::ofstream(full) << "x";
  int e = ::open(empty.c_str(), O_RDONLY);
  int f = ::open(full.c_str(), O_RDONLY);
  EXPECT_FALSE(PendingInput(e));
  EXPECT_TRUE(PendingInput(f));
  ::close(e);
  ::close(f);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(PendingInput(p[0]));
  ASSERT_EQ(::write(p[1], "y", 1), 1);
  EXPECT_TRUE(PendingInput(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  EXPECT_FALSE(PendingInput(s[0]));
  ASSERT_EQ(::write(s[1], "z", 1), 1);
  EXPECT_TRUE(PendingInput(s[0]));
  ::close(s[0]);
  ::close(s[1]);
  int dn = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(PendingInput(dn));
  ::close(dn);
  EXPECT_FALSE(PendingInput(-1));
}

}  // namespace
}  // namespace tolv::agents::agentcli
