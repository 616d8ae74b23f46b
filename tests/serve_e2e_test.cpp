// `tolv-client serve` as a process: the control record it publishes, the
// single-instance refusal of a second service, the launch into a session,
// and the clean stop on SIGTERM; `verify-web-assets` beside it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/hosts/controller/control_files.h"
#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

// The code stays -1 until the child has been waited for, so a client that could not be started
// fails a check for 0 or 1.
struct ServeOutcome {
  int code = -1;
  std::string out;
};

// gtest builds a new fixture object for each test, so h_ and its service are not carried over and
// a test may stop the service.
class ServeE2ETest : public ::testing::Test {
 protected:
  // An empty string means success. A fatal failure here makes gtest skip the test body, so the
  // tests may take a running service for granted.
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_EQ(h_.Start(), "");
  }

  // Runs the same binary as a second process with the harness's environment and working directory,
  // which is how it meets the configuration of the running service.
  ServeOutcome Client(const std::vector<std::string>& words) {
    ServeOutcome o;
    proc::Command cmd;
    cmd.name = TOLV_CLIENT_PATH;
    cmd.args = words;
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = h_.env();
    cmd.dir = h_.root();
    // The sink holds a reference to o, so the child has to be waited for before o is returned.
    cmd.out = proc::Sink::To([&o](std::string_view d) { o.out.append(d); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto child = proc::Start(ctx, std::move(cmd));
    EXPECT_TRUE(child);
    if (!child) return o;
    (void)(*child)->Wait();
    o.code = (*child)->status().code;
    cancel();
    return o;
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
};

TEST_F(ServeE2ETest, PublishesAPrivateControlRecord) {
  EXPECT_FALSE(platform::CheckPrivateFile(h_.control_path()));
  struct stat st {};
  ASSERT_EQ(::stat(h_.control_path().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(h_.control_path());
  // ordered_json keeps the keys in file order, which the comparison below relies on; plain json
  // would sort them. With exceptions off, bad input yields a value that is not an object.
  auto j = nlohmann::ordered_json::parse(in, nullptr, false);
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "origin", "token", "pid", "controller"}));
  const int port = j["port"].get<int>();
  EXPECT_EQ(j["origin"], "http://localhost:" + std::to_string(port));
  EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(j["pid"].get<int>(), h_.pid());
  EXPECT_EQ(j["controller"]["pid"].get<int>(), h_.pid());
  EXPECT_EQ(j["controller"]["protocol"], 1);
  EXPECT_EQ(j["controller"]["build"].get<std::string>().size(), 64u);
}

TEST_F(ServeE2ETest, ClientOnlyDeploysNoDefaultPlugins) {
  EXPECT_FALSE(std::filesystem::exists(h_.config_dir() + "/plugins"));
  EXPECT_FALSE(std::filesystem::exists(h_.config_dir() + "/default-plugins.json"));
}

TEST_F(ServeE2ETest, SecondServiceIsRefused) {
  // Kept from before the second start, to show at the end that the refused process left the record
  // of the first one alone.
  const std::string before = h_.control().token;
  const auto start = std::chrono::steady_clock::now();
  ServeOutcome o = Client({"serve"});
  // A lower bound: the second service must not give up at once, but spend at least 1900 ms before
  // it reports the refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "{\"message\":\"此配置已有工作台服务正在运行\",\"status\":\"error\"}\n");
  auto still = h_.ReadControl();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->token, before);
}

TEST_F(ServeE2ETest, LaunchGivesASessionThatOpensTheAPI) {
  const std::string url = h_.LaunchURL();
  // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
  EXPECT_EQ(url.rfind(h_.control().origin + "/?launch=", 0), 0u) << url;
  const std::string cookie = h_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  // Browsers do not separate cookies by port, so the port in the name keeps two services on
  // localhost apart.
  EXPECT_EQ(cookie.rfind("tolv_session_" + std::to_string(h_.control().port) + "=", 0), 0u);
  auto r =
      h_.Send({.method = "GET", .target = "/api/agent/routes", .headers = {{"Cookie", cookie}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto without = h_.Send({.method = "GET", .target = "/api/agent/routes"});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
}

// The web window's approval routes of the client-only service are its own:
// an answer to no question is 404 from the trusted window, 403 otherwise.
TEST_F(ServeE2ETest, ClientApprovalRoutesAnswer) {
  const std::string cookie = h_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  // Two cookies in one header: the session, then the same name with "-desktop" added, whose value
  // is derived from the control token.
  const std::string trusted = cookie + "; tolv_session_" + std::to_string(h_.control().port) +
                              "-desktop=" + crypto::TrustedViewProof(h_.control().token);
  auto answer = [&](const std::string& c) {
    return h_.Send({.method = "POST",
                    .target = "/api/client/approvals/abc",
                    .headers = {{"Origin", h_.control().origin},
                                {"Cookie", c},
                                {"Content-Type", "application/json"}},
                    .body = R"({"scope":"once"})"});
  };
  auto r = answer(trusted);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << r->body;
  EXPECT_EQ(r->body, "该授权请求已结束或不存在\n");
  // Only the cookie differs from the request before, so the 403 comes from the missing proof and
  // not from the unknown id.
  r = answer(cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_EQ(r->body, "请在本机 Tolv 窗口处理授权请求\n");
}

TEST_F(ServeE2ETest, TerminationStopsCleanly) {
  const std::string config_dir = h_.config_dir();
  // A result of 0 says only that the signal was sent; WaitExit has to follow before the exit code
  // and the files are looked at.
  ASSERT_EQ(::kill(h_.pid(), SIGTERM), 0);
  ASSERT_TRUE(h_.WaitExit());
  EXPECT_EQ(h_.status().code, 0) << h_.Output();
  struct stat st {};
  EXPECT_NE(::stat(h_.control_path().c_str(), &st), 0);
  // Two results in one: the outer says whether the lock could be examined, the inner whether it is
  // free.
  auto free = hosts::controller::ControllerLockStatus(config_dir);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  auto events = eventlog::Store::New(config_dir + "/logs")
                    .EventsSince(std::chrono::system_clock::time_point{}, "controller");
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  // Reading the last event also demands that the controller logs nothing after this line.
  EXPECT_EQ(events->back().message, "service stopped");
  EXPECT_EQ(events->back().level, "info");
}

TEST_F(ServeE2ETest, VerifyWebAssetsIsSilent) {
  ServeOutcome o = Client({"verify-web-assets"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace tolv
