// The Host tools and Plugins sections of the full-mode workbench page in
// headless Chromium against tolv-fullmode-harness with the service's own
// host tools and plugins and a plugin market on 127.0.0.1 over HTTPS. The
// page is an ordinary view (not the desktop shell's trusted window): the
// Host tools section says where approval questions are answered, the
// market's entry is listed, and an install from this view shows the
// service's refusal with the focus on it and installs nothing.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "internal/json/nlohmann.h"

#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/market_source.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Js;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kHostToolsPagePassword[] = "host tools page 8";
constexpr char kMarketPlugin[] =
    R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";

class HostToolsPageTest : public e2e::FullModePageTest {
 protected:
  HostToolsPageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("harness.json", {{"account", "real"}, {"plugins", "real"}, {"host_tools", "real"}}));
    ASSERT_EQ(market_.Start(), "");
    const std::string src = h_.root() + "/market-src/viewer";
    e2e::WriteFileMakingDirs(src + "/plugin.json", kMarketPlugin);
    tolv::json::Value entry = market_.Publish(src);
    ASSERT_TRUE(entry.is_object());
    market_.SetIndex(tolv::json::Value::array({entry}));
    h_.SetEnv("SSL_CERT_FILE", market_.ca_path());
    h_.SetEnv("TOLV_PLUGIN_MARKET_URL", market_.base());
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kHostToolsPagePassword));
    ASSERT_NO_FATAL_FAILURE(OpenPage());
    ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));
    ASSERT_EQ(Eval(std::string(testing::kShellPageHelpers) + "; true"), true);
  }
  void Go(const std::string& section) {
    EXPECT_EQ(Eval("(() => { const b = document.querySelector('.workbench-nav-item[data-section=" + Js(section) +
                   "]'); if (!b) return false; b.click(); return true; })()"),
              true)
        << section;
  }

  testing::MarketSource market_;
};

TEST_F(HostToolsPageTest, AnOrdinaryViewIsToldWhereApprovalsAreAnsweredAndCannotInstall) {
  Go("host-tools");
  ASSERT_TRUE(Wait("__t.shows('授权请求只在这台电脑的 Tolv 窗口中处理；请在那里允许或拒绝。')"));
  EXPECT_EQ(Eval("document.querySelectorAll('.approval').length"), 0);
  EXPECT_TRUE(Wait("!!document.querySelector('.host-tools-panel[data-loaded]')"));
  EXPECT_TRUE(Wait("__t.shows('主机模式：已关闭')"));

  // The market's entry, and the refusal of an install from this view.
  Go("plugins");
  ASSERT_TRUE(Wait("!!document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] .plugins-install')"));
  EXPECT_TRUE(Wait("__t.shows('pages')"));
  EXPECT_EQ(Eval("__t.click('安装')"), true);
  ASSERT_TRUE(Wait("__t.shows('请在受信任的 Tolv 窗口更改主机工具')"));
  EXPECT_EQ(Eval("document.activeElement === document.querySelector('.plugins-notice')"), true);
  EXPECT_FALSE(std::filesystem::exists(Config("plugins/viewer")));
  // The built-in tools are listed among the installed plugins.
  EXPECT_EQ(Eval("!!document.querySelector('.plugins-list .plugins-item[data-plugin=\"commands\"]')"), true);
}

}  // namespace
}  // namespace tolv
