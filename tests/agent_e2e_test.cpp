// The agent command line against running services: `tolv-client serve`
// (client-only) and `tolv serve` (full mode, no account yet).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/web/client.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

json LineOf(const e2e::CommandOutcome& r) {
  EXPECT_FALSE(r.out.empty()) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return json::parse(r.out, nullptr, false);
}

// A service started on fresh folders, and the agent run beside it.
class AgentServiceTest : public ::testing::Test {
 protected:
  explicit AgentServiceTest(std::string program) : h_(std::move(program)) {}
  void TearDown() override { h_.Stop(); }

  // Prepares the folders (a private configuration directory and a data
  // home for full mode), runs before_start, then starts `serve`.
  void StartService(bool full, const std::function<void()>& before_start = {}) {
    ASSERT_EQ(h_.Prepare(), "");
    if (full) {
      h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
      ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    }
    if (before_start) before_start();
    ASSERT_EQ(h_.Start({"serve"}), "");
  }

  e2e::CommandOutcome Agent(std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    return h_.RunCommand(std::move(args));
  }

  e2e::ServeHarness h_;
};

class ClientAgentTest : public AgentServiceTest {
 protected:
  ClientAgentTest() : AgentServiceTest(TOLV_CLIENT_PATH) {}
  void SetUp() override { StartService(false); }
};

TEST_F(ClientAgentTest, RoutesContextAndOutputFile) {
  auto routes = Agent({"routes"});
  EXPECT_EQ(routes.code, 0) << routes.out << routes.err;
  json r = LineOf(routes);
  ASSERT_TRUE(r["data"].is_array()) << routes.out;
  std::vector<std::string> list = r["data"];
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_NE(std::find(list.begin(), list.end(), "GET /api/agent/routes"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), "POST /api/agent/native"), list.end());

  auto context = Agent({"call", "client.context"});
  EXPECT_EQ(context.code, 0) << context.out;
  EXPECT_EQ(LineOf(context)["status"], "completed");
  EXPECT_TRUE(LineOf(context)["data"].is_object());

  const std::string out = h_.root() + "/context.json";
  auto saved = Agent({"request", "GET", "/api/client/context", "--output", out});
  EXPECT_EQ(saved.code, 0) << saved.out;
  json d = LineOf(saved)["data"];
  EXPECT_EQ(d["http_status"], 200);
  EXPECT_EQ(d["path"], out);
  EXPECT_FALSE(d.contains("body"));
  EXPECT_NE(d["content_type"].get<std::string>().find("application/json"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(h_.root())) {
    EXPECT_EQ(e.path().filename().string().rfind(".tolv-agent-response-", 0), std::string::npos);
  }
  std::ifstream f(out);
  EXPECT_TRUE(json::accept(std::string(std::istreambuf_iterator<char>(f), {})));
  // A second request to the same file keeps it.
  auto again = Agent({"request", "GET", "/api/client/context", "--output", out});
  EXPECT_EQ(again.code, 2);
}

TEST_F(ClientAgentTest, DoctorAndFullModeCommandsSeeAClientOnlyService) {
  auto doctor = Agent({"doctor"});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  json checks = LineOf(doctor)["data"]["checks"];
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back()["code"], "controller_mismatch") << checks.dump();
  EXPECT_EQ(checks.back()["next_action"], "open_desktop");
  EXPECT_EQ(checks[0]["code"], "config_missing");
}

TEST_F(ClientAgentTest, NativeSubmissionIsAccepted) {
  const std::string input = h_.root() + "/native.json";
  std::ofstream(input) << R"({"request":{"action":"pickFile"},"connection_id":"local"})";
  auto submit = Agent({"call", "native.submit", "--input", input});
  EXPECT_EQ(submit.code, 0) << submit.out;
  json v = LineOf(submit);
  EXPECT_EQ(v["status"], "accepted") << submit.out;
  EXPECT_EQ(v["data"]["status"], "pending");
  std::string id = v["data"]["id"];
  EXPECT_EQ(id.size(), 24u);
  auto read = Agent({"request", "GET", "/api/agent/native/" + id});
  EXPECT_EQ(read.code, 0) << read.out;
  EXPECT_EQ(LineOf(read)["data"]["body"]["id"], id);
  auto gone = Agent({"request", "GET", "/api/agent/native/ffffffffffffffffffffffff"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(LineOf(gone)["error"]["code"], "job_not_found");
  EXPECT_EQ(LineOf(gone)["data"]["http_status"], 410);
}

class FullAgentTest : public AgentServiceTest {
 protected:
  FullAgentTest() : AgentServiceTest(TOLV_PATH) {}
  void SetUp() override { StartService(true); }
};

TEST_F(FullAgentTest, WithoutAnAccount) {
  auto status = Agent({"call", "status"});
  EXPECT_EQ(status.code, 3) << status.out;
  json e = LineOf(status)["error"];
  EXPECT_EQ(e["code"], "account_missing") << status.out;
  EXPECT_EQ(e["message"], "Create the Tolv account before configuring the environment.");
  EXPECT_EQ(e["next_action"], "account.create");
  EXPECT_EQ(e["http_status"], 423);

  auto raw = Agent({"request", "GET", "/api/status"});
  EXPECT_EQ(raw.code, 3);
  json d = LineOf(raw)["data"];
  EXPECT_EQ(d["http_status"], 423);
  EXPECT_EQ(d["recovery"], "account-missing");

  auto doctor = Agent({"doctor"});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  json report = LineOf(doctor)["data"];
  json checks = report["checks"];
  ASSERT_GE(checks.size(), 4u) << checks.dump();
  EXPECT_EQ(checks.back()["code"], "account_missing") << checks.dump();
  EXPECT_EQ(checks[2]["code"].get<std::string>().rfind("host_virtualization_", 0), 0u);
  EXPECT_FALSE(report.contains("proxy"));
  EXPECT_FALSE(report.contains("environment"));

  auto job = Agent({"job", "0123456789ab"});
  EXPECT_EQ(job.code, 3) << job.out;

  auto started = Agent({"service.start"});
  EXPECT_EQ(started.code, 0) << started.out;
  EXPECT_EQ(LineOf(started)["data"], json::parse(R"({"service_ready":true})"));
}

TEST_F(FullAgentTest, DiagnosticsBundleNeverReplacesAFile) {
  const std::string cookie = h_.SessionCookie();
  ASSERT_NE(cookie, "");
  auto created = h_.PostJSON(
      "/api/account/create",
      R"({"username":"Alice","password":"correct horse 8","confirm_password":"correct horse 8"})",
      cookie);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string out = h_.root() + "/bundle.zip";
  auto saved = Agent({"diagnostics", "--output", out});
  EXPECT_EQ(saved.code, 0) << saved.out;
  EXPECT_EQ(LineOf(saved)["data"]["path"], out);
  ASSERT_TRUE(std::filesystem::exists(out));
  std::ifstream f(out, std::ios::binary);
  char magic[2] = {};
  f.read(magic, 2);
  EXPECT_EQ(std::string(magic, 2), "PK");
  const auto size = std::filesystem::file_size(out);
  auto again = Agent({"diagnostics", "--output", out});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(LineOf(again)["error"]["message"],
            "Choose a new output path; existing files are preserved.");
  EXPECT_EQ(std::filesystem::file_size(out), size);
  auto relative = Agent({"diagnostics", "--output", "bundle.zip"});
  EXPECT_EQ(LineOf(relative)["error"]["message"],
            "diagnostics requires --output with an absolute local ZIP path.");
}

TEST_F(FullAgentTest, LockedAccountGivesReducedReads) {
  const std::string cookie = h_.SessionCookie();
  ASSERT_NE(cookie, "");
  auto created = h_.PostJSON(
      "/api/account/create",
      R"({"username":"Alice","password":"correct horse 8","confirm_password":"correct horse 8"})",
      cookie);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  auto locked = h_.PostJSON("/api/account/lock", "{}", cookie);
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;

  auto status = Agent({"call", "status"});
  EXPECT_EQ(status.code, 0) << status.out;
  json d = LineOf(status)["data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"account_locked", "job", "network_open",
                                            "network_paused", "ready", "vm_running"}));
  EXPECT_EQ(d["account_locked"], true);
  EXPECT_EQ(status.out.find("\"data\":{\"account_locked\":true,\"ready\":"), status.out.find("\"data\":"))
      << status.out;
  EXPECT_EQ(d["job"]["id"], "");
  EXPECT_EQ(d["job"]["message"], "");

  auto stop = Agent({"call", "environment.stop"});
  EXPECT_EQ(stop.code, 3) << stop.out;
  EXPECT_EQ(LineOf(stop)["error"]["code"], "account_locked");

  auto head = Agent({"request", "HEAD", "/api/status"});
  EXPECT_EQ(head.code, 3) << head.out;
  EXPECT_EQ(LineOf(head)["data"]["http_status"], 423);

  auto job = Agent({"job", "0123456789ab"});
  EXPECT_EQ(job.code, 1) << job.out;
  EXPECT_EQ(LineOf(job)["error"]["http_status"], 410);

  auto doctor = Agent({"doctor"});
  json checks = LineOf(doctor)["data"]["checks"];
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back()["code"], "account_locked") << checks.dump();
  EXPECT_FALSE(LineOf(doctor)["data"].contains("proxy"));
}

// The full-mode harness: an open account, the stand-in runtime and the
// WebSocket echo route.
class HarnessAgentTest : public AgentServiceTest {
 protected:
  HarnessAgentTest() : AgentServiceTest(TOLV_FULLMODE_HARNESS_PATH) {}
  void SetUp() override {
    StartService(true, [this] {
      h_.SetEnv("TOLV_HARNESS_ECHO_ROUTE", "1");
      h_.SetEnv("TOLV_HARNESS_BLOB_ROUTE", "1");
    });
  }

  // `agent socket PATH` with the lines as standard input (a file).
  e2e::CommandOutcome Socket(const std::string& path, const std::string& lines) {
    const std::string input = h_.root() + "/frames.jsonl";
    std::ofstream(input, std::ios::trunc) << lines;
    return h_.RunProgram("/bin/sh", {"-c", "exec \"$0\" agent socket \"$1\" < \"$2\"",
                                     TOLV_FULLMODE_HARNESS_PATH, path, input});
  }
  static std::vector<json> Lines(const std::string& out) {
    std::vector<json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(json::parse(line, nullptr, false));
    return v;
  }

};

TEST_F(HarnessAgentTest, SocketBridge) {
  auto echo = Socket("/api/harness/echo", R"({"type":"text","data":"hi"})" "\n"
                                          R"({"type":"binary","data":"AAEC"})" "\n"
                                          R"({"type":"text","data":"close"})" "\n");
  EXPECT_EQ(echo.code, 0) << echo.out << echo.err;
  std::vector<json> lines = Lines(echo.out);
  ASSERT_EQ(lines.size(), 4u) << echo.out;
  EXPECT_EQ(echo.out.substr(0, echo.out.find('\n')), R"({"protocol":1,"status":"connected"})");
  EXPECT_EQ(lines[1], json::parse(R"({"type":"text","data":"hi"})"));
  EXPECT_EQ(lines[2], json::parse(R"({"type":"binary","data":"AAEC"})"));
  EXPECT_EQ(lines[3]["status"], "completed");
  EXPECT_FALSE(lines[3].contains("data"));

  auto dropped = Socket("/api/harness/echo", R"({"type":"text","data":"abort"})" "\n");
  EXPECT_EQ(dropped.code, 1) << dropped.out;
  EXPECT_EQ(Lines(dropped.out).back()["error"]["code"], "connection_closed");

  auto invalid = Socket("/api/harness/echo", R"({"type":"ping","data":"x"})" "\n");
  EXPECT_EQ(invalid.code, 2) << invalid.out;
  EXPECT_EQ(Lines(invalid.out).back()["error"]["message"],
            "Invalid NDJSON WebSocket input; the failed input was not executed");

  auto hash = Socket("/api/harness/echo#x", "");
  EXPECT_EQ(hash.code, 2);
  EXPECT_EQ(Lines(hash.out).back()["error"]["message"], "Use a relative /api/ WebSocket path");
  EXPECT_EQ(Lines(hash.out).back()["error"]["next_action"], "routes");
}

TEST_F(HarnessAgentTest, BinaryRepliesGoToAFileOnly) {
  auto refused = Agent({"request", "GET", "/api/harness/blob?bytes=1000"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(LineOf(refused)["error"]["code"], "output_required");
  EXPECT_EQ(LineOf(refused)["data"]["http_status"], 200);

  const std::string out = h_.root() + "/blob.bin";
  const size_t size = 40u << 20;  // past the in-memory limit: streamed
  auto saved = Agent({"request", "GET", "/api/harness/blob?bytes=" + std::to_string(size),
                      "--output", out});
  EXPECT_EQ(saved.code, 0) << saved.out;
  EXPECT_EQ(LineOf(saved)["data"]["path"], out);
  EXPECT_EQ(std::filesystem::file_size(out), size);
  std::ifstream f(out, std::ios::binary);
  std::string head(1000, '\0');
  f.read(head.data(), 1000);
  for (size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], static_cast<char>(i % 251)) << i;
  for (const auto& e : std::filesystem::directory_iterator(h_.root())) {
    EXPECT_EQ(e.path().filename().string().rfind(".tolv-agent-response-", 0), std::string::npos);
  }
}

TEST_F(HarnessAgentTest, CallReadsStandardInputWithInputDash) {
  const std::string input = h_.root() + "/patch.json";
  std::ofstream(input) << "\xEF\xBB\xBF" R"({"patch":{}})";
  auto piped = h_.RunProgram("/bin/sh", {"-c", "exec \"$0\" agent call settings.patch --input - < \"$1\"",
                                         TOLV_FULLMODE_HARNESS_PATH, input});
  EXPECT_EQ(piped.code, 1) << piped.out;
  EXPECT_NE(LineOf(piped)["error"]["message"].get<std::string>().find(
                "patch must contain at least one setting"),
            std::string::npos)
      << piped.out;
  // Without --input, data waiting on standard input is refused.
  auto ignored = h_.RunProgram("/bin/sh", {"-c", "exec \"$0\" agent call status < \"$1\"",
                                           TOLV_FULLMODE_HARNESS_PATH, input});
  EXPECT_EQ(ignored.code, 2) << ignored.out;
}

TEST_F(HarnessAgentTest, JobsAndSettings) {
  auto stop = Agent({"call", "environment.stop", "--wait", "20s"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  json v = LineOf(stop);
  EXPECT_EQ(v["status"], "completed") << stop.out;
  EXPECT_EQ(v["data"]["kind"], "stop");
  EXPECT_EQ(v["data"]["initiator"], "agent");
  EXPECT_EQ(v["data"]["running"], false);

  auto job = Agent({"job", "0123456789ab"});
  EXPECT_EQ(job.code, 1) << job.out;
  json e = LineOf(job)["error"];
  EXPECT_EQ(e["code"], "job_not_found");
  EXPECT_EQ(e["http_status"], 410);
  EXPECT_EQ(e["message"],
            "The original job is no longer available. Inspect state before submitting again. "
            "Original job no longer available");

  const std::string empty = h_.root() + "/empty-patch.json";
  std::ofstream(empty) << R"({"patch":{}})";
  auto rejected = Agent({"call", "settings.patch", "--input", empty});
  EXPECT_EQ(rejected.code, 1) << rejected.out;
  e = LineOf(rejected)["error"];
  EXPECT_EQ(e["code"], "request_rejected");
  EXPECT_EQ(e["message"],
            "Tolv rejected the operation. Check the input and run doctor. patch must contain at "
            "least one setting");

  const std::string both = h_.root() + "/both.json";
  std::ofstream(both) << R"({"patch":{"browser_home_url":"https://a.example/","timezone":"UTC"}})";
  auto home = Agent({"call", "settings.patch", "--input", both});
  EXPECT_EQ(home.code, 1) << home.out;
  e = LineOf(home)["error"];
  EXPECT_EQ(e["message"],
            "Change browser_home_url through browser.preferences.set separately from environment "
            "settings");
  EXPECT_EQ(e["next_action"], "browser.preferences.set");
}

// The workspace-control API of the harness's host tools.
class WorkspaceControlE2ETest : public AgentServiceTest {
 protected:
  WorkspaceControlE2ETest() : AgentServiceTest(TOLV_FULLMODE_HARNESS_PATH) {}
  void SetUp() override {
    StartService(true, [this] {
      std::filesystem::create_directories(h_.config_dir() + "/plugins/use-tolv");
      ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/harness.json",
                                              R"({"workspace_control":true})"));
    });
  }

  std::string File(const std::string& name) const {
    std::ifstream in(h_.config_dir() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "", std::string token = "") {
    if (token.empty()) token = token_;
    auto req = body.empty() ? web::NewRequest(base::Context::Background(), method, url_ + path)
                            : web::NewRequest(base::Context::Background(), method, url_ + path, body);
    EXPECT_TRUE(req);
    req->header.Set("Authorization", "Bearer " + token);
    web::Client client;
    auto resp = client.Do(std::move(*req));
    if (!resp) return {0, resp.error().message()};
    auto text = web::ReadAllLimited(resp->body.get(), 1 << 20);
    return {resp->status, text ? *text : ""};
  }

  bool ReadRecord() {
    for (int i = 0; i < 200; ++i) {
      json v = json::parse(File("workspace-control.json"), nullptr, false);
      if (v.is_object()) {
        url_ = v.value("url", "");
        token_ = v.value("token", "");
        return !url_.empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string url_, token_;
};

TEST_F(WorkspaceControlE2ETest, StatusUpdatesAndSwitchingItselfOff) {
  ASSERT_TRUE(ReadRecord());
  struct stat st {};
  ASSERT_EQ(::stat((h_.config_dir() + "/workspace-control.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Call("GET", "/status", "", std::string(64, '0')).first, 401);

  auto status = Call("GET", "/status");
  ASSERT_EQ(status.first, 200) << status.second;
  json s = json::parse(status.second);
  EXPECT_EQ(s["appearance"]["mode"], "system");
  EXPECT_EQ(s["preferences"]["claude_terminal_command"], "claude");

  auto appearance = Call("POST", "/appearance", "{}");
  EXPECT_EQ(appearance.first, 200) << appearance.second;
  EXPECT_TRUE(json::accept(File("appearance.json")));

  const std::string before = File("workbench.json");
  auto userinfo =
      Call("POST", "/preferences", R"({"browser_home_url":"https://user:pass@example.com/"})");
  EXPECT_EQ(userinfo.first, 400);
  EXPECT_EQ(userinfo.second, "browser_home_url must be a valid http or https URL\n");
  EXPECT_EQ(File("workbench.json"), before);

  auto off = Call("POST", "/extensions", R"({"action":"disable","name":"workspace-control"})");
  ASSERT_EQ(off.first, 200) << off.second;
  EXPECT_EQ(off.second,
            "{\"ok\":true,\"action\":\"disable\",\"name\":\"workspace-control\",\"reloading\":true}\n");
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !std::filesystem::exists(h_.config_dir() + "/workspace-control.json");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_NE(File("workbench.json").find("use-tolv"), std::string::npos);
  // The closed API answers nothing any more.
  EXPECT_EQ(Call("GET", "/status").first, 0);
}

}  // namespace
}  // namespace tolv
