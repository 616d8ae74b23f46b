// The update check of the built program, end to end. The program always
// asks the release source built into it, so the test runs it inside a
// network and mount namespace of its own: only loopback is up, a hosts file
// bind-mounted over /etc/hosts maps the source's host names to 127.0.0.1,
// and the test's release source listens on port 443 there with a
// certificate from a throw-away authority named by SSL_CERT_FILE. Nothing
// can reach the real release source from inside.
//
// The outer test re-runs this program under `unshare --net --mount` (root
// only) and reports what the inner run found.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "internal/foundation/version/version.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/update_source.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

constexpr const char* kInside = "TOLV_ABOUT_E2E_INSIDE";

std::string HostName(std::string_view host_port) {
  if (host_port.starts_with('[')) return std::string(host_port.substr(1, host_port.find(']') - 1));
  return std::string(host_port.substr(0, host_port.find(':')));
}

std::vector<std::string> SourceHosts() {
  std::vector<std::string> out = {HostName(TOLV_UPDATE_API_HOST), HostName(TOLV_UPDATE_WEB_HOST)};
  std::string files = TOLV_UPDATE_FILE_HOSTS;
  size_t start = 0;
  while (start < files.size()) {
    size_t end = files.find_first_of(",;", start);
    if (end == std::string::npos) end = files.size();
    if (end > start) out.push_back(HostName(files.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string RunRootTool(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.name = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  if (!out) return argv[0] + ": " + out.error().message();
  return "";
}

TEST(AboutE2ETest, InANetworkNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare --net --mount";
  proc::Command cmd;
  cmd.name = "unshare";
  cmd.args = {"--net", "--mount", "--", "/proc/self/exe", "--gtest_filter=AboutE2EInside.*"};
  // /proc/self/exe of unshare would be unshare itself: name this program.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  cmd.args[3] = std::string(self, static_cast<size_t>(n));
  cmd.env = {std::string(kInside) + "=1"};
  auto text = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto sink = [text, mu](std::string_view d) {
    std::lock_guard lock(*mu);
    text->append(d);
  };
  cmd.out = proc::Sink::To(sink);
  cmd.err = proc::Sink::To(sink);
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child) << child.error().message();
  base::Error err = (*child)->Wait();
  std::lock_guard lock(*mu);
  EXPECT_FALSE(err) << *text;
  EXPECT_NE(text->find("[  PASSED  ] 2 tests"), std::string::npos) << *text;
}

class AboutE2EInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    ASSERT_EQ(RunRootTool({"ip", "link", "set", "lo", "up"}), "");
    ASSERT_EQ(RunRootTool({"mount", "--make-rprivate", "/"}), "");
    temp_.emplace("tolv-about-e2e", "/tmp");
    ASSERT_TRUE(*temp_) << "cannot make a temporary directory";
    dir_ = temp_->path();
    std::string hosts = "127.0.0.1 localhost";
    for (const auto& h : SourceHosts()) hosts += " " + h;
    std::ofstream(dir_ + "/hosts") << hosts << "\n::1 localhost\n";
    ASSERT_EQ(RunRootTool({"mount", "--bind", dir_ + "/hosts", "/etc/hosts"}), "");
    mounted_ = true;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (mounted_) {
      EXPECT_EQ(RunRootTool({"umount", "/etc/hosts"}), "");
    }
    (void)temp_->Remove();
  }

  // The about check's reply through a session of a fresh service.
  nlohmann::json Check(e2e::ServeHarness& h) {
    const std::string cookie = h.SessionCookie();
    EXPECT_FALSE(cookie.empty()) << h.Output();
    auto r = h.PostJSON("/api/client/about", "{}", cookie);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  std::optional<platform::testing::TempDir> temp_;
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(AboutE2EInside, NoSourceAndNoProxy) {
  e2e::ServeHarness h(TOLV_CLIENT_PATH);
  ASSERT_EQ(h.Prepare(), "");
  ASSERT_EQ(h.Start(), "");
  nlohmann::json v = Check(h);
  for (const char* item : {"source", "release"}) {
    EXPECT_EQ(v[item]["status"], "failed") << v.dump();
    EXPECT_EQ(v[item]["error"], "主机网络无法连接更新源，Tolv 代理也不可用：Tolv 所选代理尚未配置")
        << v.dump();
  }
}

TEST_F(AboutE2EInside, TheSourceAnswers) {
  testing::UpdateSource src;
  testing::UpdateSource::Config cfg;
  cfg.port = 443;
  cfg.san = "IP:127.0.0.1";
  for (const auto& h : SourceHosts()) cfg.san += ",DNS:" + h;
  ASSERT_EQ(src.Start(cfg), "");
  const std::string head = std::string(40, 'd');
  const std::string repo = TOLV_UPDATE_REPOSITORY;
  tolv::json::Value routes = tolv::json::Value::object();
  routes["/repos/" + repo + "/commits/main"] = {{"body", {{"sha", head}}}};
  routes["/repos/" + repo + "/compare/" + version::CurrentBuild().revision + "..." + head] = {
      {"body", {{"status", "ahead"}, {"ahead_by", 7}, {"behind_by", 0}}}};
  routes["/repos/" + repo + "/releases"] = {
      {"body",
       tolv::json::Value::parse(R"([{"tag_name":"v0.2.4"},{"tag_name":"v88.1.0-beta.2"}])")}};
  src.SetRoutes(routes);

  e2e::ServeHarness h(TOLV_CLIENT_PATH);
  ASSERT_EQ(h.Prepare(), "");
  h.SetEnv("SSL_CERT_FILE", src.ca_path());
  ASSERT_EQ(h.Start(), "");
  nlohmann::json v = Check(h);
  EXPECT_EQ(v["release"]["status"], "available") << v.dump();
  EXPECT_EQ(v["release"]["version"], "88.1.0-beta.2") << v.dump();
  EXPECT_EQ(v["release"]["prerelease"], true) << v.dump();
  EXPECT_EQ(v["source"]["commit"], head) << v.dump();
  if (version::CurrentBuild().revision.size() == 40) {
    EXPECT_EQ(v["source"]["status"], "available") << v.dump();
    EXPECT_EQ(v["source"]["aheadBy"], 7) << v.dump();
  }
  // Every request carried the program's User-Agent.
  for (const auto& r : src.Requests()) {
    EXPECT_EQ(r["headers"].value("user-agent", ""), "tolv-client/" + version::Version());
  }
}

}  // namespace
}  // namespace tolv
