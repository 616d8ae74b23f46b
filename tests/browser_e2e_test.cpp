// The workbench page in a real browser: headless Chromium opens the launch
// URL of a running `tolv-client serve`, the page's script redeems the ticket,
// asks the service and fills #root; the DOM after the script ran is checked.
// A screenshot of the page is left in the build directory for people.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/serve_harness.h"

namespace tolv {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

struct BrowserRun {
  int code = -1;
  std::string out;
  std::string err;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps installs it)";
    }
    std::string err = serve_.Prepare();
    ASSERT_EQ(err, "");
    err = serve_.Start();
    ASSERT_EQ(err, "");
  }

  // Runs headless Chromium on url with a fresh profile and the extra
  // arguments (the action: --dump-dom or --screenshot=...).
  BrowserRun Chromium(const std::string& url, const std::vector<std::string>& action) {
    BrowserRun run;
    proc::Command cmd;
    cmd.name = kChromium;
    const std::string profile = serve_.root() + "/chromium-" + std::to_string(++runs_);
    cmd.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--window-size=1024,720",
                // Virtual time runs only while nothing is loading, so the
                // page's requests all finish inside the budget.
                "--virtual-time-budget=10000"};
    cmd.args.insert(cmd.args.end(), action.begin(), action.end());
    cmd.args.push_back(url);
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = {"HOME=" + serve_.root() + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
               "XDG_CONFIG_HOME=" + profile + "-config", "XDG_CACHE_HOME=" + profile + "-cache"};
    cmd.dir = serve_.root();
    cmd.out = proc::Sink::To([&run](std::string_view d) { run.out.append(d); });
    cmd.err = proc::Sink::To([&run](std::string_view d) { run.err.append(d); });
    // A safety net against a hung browser, not a measure of speed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
    auto child = proc::Start(ctx, std::move(cmd));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return run;
    (void)(*child)->Wait();
    run.code = (*child)->status().code;
    cancel();
    return run;
  }

  // The page's DOM once its script has run.
  std::string Dom(const std::string& url) {
    BrowserRun run = Chromium(url, {"--dump-dom"});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out;
  }

  e2e::ServeHarness serve_{TOLV_CLIENT_PATH};
  int runs_ = 0;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(BrowserTest, LaunchURLOpensTheWorkbench) {
  const std::string url = serve_.LaunchURL();
  ASSERT_FALSE(url.empty());
  const std::string dom = Dom(url);
  ASSERT_TRUE(Contains(dom, "<div id=\"root\"><main class=\"panel\">")) << dom;
  EXPECT_TRUE(Contains(dom, "QuillBox 工作台")) << dom;
  EXPECT_TRUE(Contains(dom, "服务状态")) << dom;
  EXPECT_TRUE(Contains(dom, "连接状态")) << dom;
  // The service answered /healthz and no host is connected.
  EXPECT_TRUE(Contains(dom, "<dd class=\"status-value status-good\">运行中</dd>")) << dom;
  EXPECT_TRUE(Contains(dom, "<dd class=\"status-value status-idle\">未连接</dd>")) << dom;
  EXPECT_FALSE(Contains(dom, "正在检查")) << dom;
  // The session opened: no notice is shown.
  EXPECT_TRUE(Contains(dom, "<p class=\"notice notice-bad\" hidden=\"\"></p>")) << dom;

  // The page spent the ticket: it cannot open a second session.
  const std::string ticket = url.substr(url.find('#') + 1);
  auto r = serve_.PostJSON("/api/session", "{\"token\":\"" + ticket + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(BrowserTest, SpentTicketShowsTheRefusal) {
  const std::string url = serve_.LaunchURL();
  ASSERT_FALSE(url.empty());
  const std::string ticket = url.substr(url.find('#') + 1);
  auto r = serve_.PostJSON("/api/session", "{\"token\":\"" + ticket + "\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);

  const std::string dom = Dom(url);
  ASSERT_TRUE(Contains(dom, "<div id=\"root\"><main class=\"panel\">")) << dom;
  EXPECT_TRUE(
      Contains(dom, "<p class=\"notice notice-bad\">访问凭证无效，请从 Tolv 应用重新打开。</p>"))
      << dom;
  // Without a session the API refuses the page; the service itself runs.
  EXPECT_TRUE(Contains(dom, "运行中")) << dom;
  EXPECT_TRUE(Contains(dom, "会话已失效，请从 Tolv 应用重新打开。")) << dom;
}

TEST_F(BrowserTest, Screenshot) {
  const std::string url = serve_.LaunchURL();
  ASSERT_FALSE(url.empty());
  const char* dir = std::getenv("TOLV_TEST_BINARY_DIR");
  const std::string file =
      std::string(dir && *dir ? dir : serve_.root().c_str()) + "/browser_e2e_workbench.png";
  (void)::unlink(file.c_str());
  BrowserRun run = Chromium(url, {"--screenshot=" + file});
  EXPECT_EQ(run.code, 0) << run.err;
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no screenshot at " << file << "\n" << run.err;
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
  in.seekg(0, std::ios::end);
  EXPECT_GT(in.tellg(), std::streamoff{1000}) << "an empty picture";
}

}  // namespace
}  // namespace tolv
