// The host-tools routes through the real service in full mode: the view of
// host tools and plugins, changes from the trusted window only, plugin
// pages served by their key without a session, and the plugin market read
// and installed from over HTTPS with a throw-away certificate authority.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/market_source.h"
#include "tests/fixtures/process_probe.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ReadAll;
using nlohmann::json;
namespace fs = std::filesystem;

// Neither test that uses this manifest writes s.py, so the declared server "s" has no script to
// run; the tests read only the page and the icon.
constexpr char kPagePlugin[] =
    R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"icon":"icon.svg","contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
    R"("views":[{"id":"main","title":"Main","entry":"view/index.html","server":"s"}]}})";

using e2e::WriteFileMakingDirs;

// Each test puts its own files and environment variables in place and only then calls Serve(),
// because SetUp prepares the harness and its knobs without starting the service.
class HostToolsApiE2ETest : public e2e::FullModeTest {
 protected:
  HostToolsApiE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}
  void SetUp() override {
    // A fatal assertion inside a helper returns only from that helper; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("harness.json", {{"plugins", "real"}, {"host_tools", "real"}}));
  }

  // The trusted local window's cookies.
  std::string Trusted() {
    // The port is part of the cookie's name, so port 8080 gives "tolv_session_8080-desktop". The
    // plain session cookie stays in front, and the proof is computed from the control token.
    return cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
           "-desktop=" + crypto::TrustedViewProof(h_.control().token);
  }
  e2e::Reply Change(const json& body) {
    e2e::Request req;
    req.method = "POST";
    req.target = "/api/host-tools";
    req.headers = {{"Origin", h_.control().origin},
                   {"Cookie", Trusted()},
                   {"Content-Type", "application/json"}};
    req.body = body.dump();
    // ASSERT_ macros need a function returning void, so a failed send is recorded with EXPECT_TRUE
    // and an empty reply goes back for the caller's own status check.
    auto r = h_.Send(req);
    EXPECT_TRUE(r);
    return r ? *r : e2e::Reply{};
  }
  // Sends no cookie and no Origin, so whatever the reply grants comes from the target alone.
  e2e::Reply Bare(const std::string& target) {
    e2e::Request req;
    req.target = target;
    auto r = h_.Send(req);
    EXPECT_TRUE(r);
    return r ? *r : e2e::Reply{};
  }
  // A change sent again while background work holds the operation lock.
  e2e::Reply ChangeWhenFree(const json& body) {
    // The text is the busy answer the market test expects with its 409; if the service's wording
    // changes, both places must follow.
    return e2e::SendWhenFree([&] { return Change(body); }, "环境正在执行其他操作，请稍后再试\n");
  }
  // The pointer leads into the view passed in, so the view must outlive it. The view must hold
  // "plugins" and each entry a "name", since operator[] on a const json does not tolerate a
  // missing key.
  static const json* Plugin(const json& view, const std::string& name) {
    for (const auto& p : view["plugins"]) {
      if (p["name"] == name) return &p;
    }
    return nullptr;
  }
};

TEST_F(HostToolsApiE2ETest, TheViewAndItsChangesFromTheTrustedWindowOnly) {
  // A record of its own: without one the built-in tools start switched off.
  ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", json::object()));
  ASSERT_NO_FATAL_FAILURE(Serve());
  e2e::Reply r = Get("/api/host-tools");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = Parse(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The key list is exact, so a new member in the reply fails here. "dismissed_defaults" is absent
  // until a default plugin has been removed, as checked further down.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "catalog", "directory", "enabled",
                                            "folders", "platform", "plugins", "running"}));
  // Member order is checked on the raw body, because a parsed json object keeps its keys sorted
  // and loses the order sent.
  EXPECT_TRUE(r.body.starts_with(
      R"({"available":true,"enabled":false,"running":false,"platform":"linux",)"))
      << r.body;
  ASSERT_GE(v["plugins"].size(), 3u);
  EXPECT_EQ(v["plugins"][0]["name"], "commands");
  EXPECT_EQ(v["plugins"][1]["name"], "tolv-plugin");
  EXPECT_EQ(v["plugins"][2]["name"], "use-tolv");

  // A plain session changes nothing.
  const std::string prefs = ReadAll(Config("workbench.json"));
  r = Post("/api/host-tools", {{"plugin", "use-tolv"}, {"on", false}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "请在受信任的 Tolv 窗口更改主机工具\n");
  EXPECT_EQ(ReadAll(Config("workbench.json")), prefs);

  // use-tolv is switched off first and tolv-plugin second, yet the stored value reads
  // "tolv-plugin,use-tolv": the list does not follow the order of the changes.
  r = ChangeWhenFree({{"plugin", "use-tolv"}, {"on", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = ChangeWhenFree({{"plugin", "tolv-plugin"}, {"on", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(ReadAll(Config("workbench.json")))["host_plugins_off"],
            "tolv-plugin,use-tolv");

  r = ChangeWhenFree({{"remove", "use-tolv"}});
  ASSERT_EQ(r.status, 200) << r.body;
  v = Parse(r);
  ASSERT_TRUE(v.contains("dismissed_defaults")) << r.body;
  EXPECT_EQ(v["dismissed_defaults"][0]["name"], "use-tolv");
  // Removing a plugin also drops it from the switched-off list, which leaves only tolv-plugin.
  EXPECT_EQ(json::parse(ReadAll(Config("workbench.json")))["host_plugins_off"], "tolv-plugin");
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(Config("plugins-removed"))) {
    // The whole name must match: the plugin's name, eight digits and six digits, as in
    // use-tolv-12345678-123456.
    set_aside |=
        std::regex_match(e.path().filename().string(), std::regex(R"(use-tolv-\d{8}-\d{6})"));
  }
  EXPECT_TRUE(set_aside);
  r = ChangeWhenFree({{"restore_default", "use-tolv"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(Config("plugins/use-tolv/plugin.json")));
}

TEST_F(HostToolsApiE2ETest, PagesAreServedByTheirKeyWithoutASession) {
  WriteFileMakingDirs(Config("plugins/viewer/plugin.json"), kPagePlugin);
  WriteFileMakingDirs(Config("plugins/viewer/view/index.html"), "<p>page</p>");
  WriteFileMakingDirs(Config("plugins/viewer/icon.svg"), "<svg/>");
  // This key is unusable on purpose: once the service is up, the file must hold 64 hex digits and
  // a newline instead.
  WriteFileMakingDirs(Config("plugin-views.key"), "short");
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Change({{"enabled", true}}).status, 200);
  json v = Parse(Get("/api/host-tools"));
  const json* viewer = Plugin(v, "viewer");
  ASSERT_NE(viewer, nullptr) << v.dump();
  const std::string url = (*viewer)["contributes"]["views"][0].value("url", "");
  ASSERT_TRUE(std::regex_match(url, std::regex("/plugin-views/viewer/[0-9a-f]{32}/main/"))) << url;
  EXPECT_TRUE(std::regex_match(ReadAll(Config("plugin-views.key")), std::regex("[0-9a-f]{64}\n")));

  // The address ends at the view's id with a slash, and the answer is the manifest's entry file,
  // view/index.html.
  e2e::Reply page = Bare(url);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, "<p>page</p>");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The semicolon directly after the origin proves that no further ancestor is listed and that the
  // port is not just the beginning of a longer one.
  EXPECT_NE(page.header.Get("Content-Security-Policy")
                .find("frame-ancestors " + h_.control().origin + ";"),
            std::string::npos)
      << page.header.Get("Content-Security-Policy");
  EXPECT_FALSE(page.header.Has("X-Frame-Options"));

  e2e::Reply icon = Get("/api/host-tools/icon?name=viewer");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "<svg/>");

  // A page call while no plugin server runs.
  e2e::Request call;
  call.method = "POST";
  call.target = "/api/host-tools/call";
  // The trusted cookies are sent so that the refusal comes from the server not running and not
  // from the window check.
  call.headers = {
      {"Origin", h_.control().origin}, {"Cookie", Trusted()}, {"Content-Type", "application/json"}};
  call.body = R"({"plugin":"viewer","view":"main","method":"tools/list"})";
  auto called = h_.Send(call);
  ASSERT_TRUE(called);
  EXPECT_EQ(called->status, 409);
  EXPECT_EQ(json::parse(called->body)["code"], -32003);

  ASSERT_EQ(Change({{"plugin", "viewer"}, {"on", false}}).status, 200);
  // The same address answered 200 above; switching the plugin off withdraws it.
  EXPECT_EQ(Bare(url).status, 404);
}

TEST_F(HostToolsApiE2ETest, TheMarketIsReadAndInstalledFromOverHTTPS) {
  testing::MarketSource market;
  ASSERT_EQ(market.Start(), "");
  const std::string src = h_.root() + "/market-src/viewer";
  WriteFileMakingDirs(src + "/plugin.json", kPagePlugin);
  WriteFileMakingDirs(src + "/view/index.html", "<p>page</p>");
  WriteFileMakingDirs(src + "/icon.svg", "<svg market/>");
  tolv::json::Value entry = market.Publish(src);
  ASSERT_TRUE(entry.is_object());
  market.SetIndex(tolv::json::Value::array({entry}));
  // Both variables must be set before Serve(), as a process receives its environment when it
  // starts. The first makes the throw-away authority trusted for the market's HTTPS.
  h_.SetEnv("SSL_CERT_FILE", market.ca_path());
  h_.SetEnv("TOLV_PLUGIN_MARKET_URL", market.base());
  ASSERT_NO_FATAL_FAILURE(Serve());

  json v = Parse(Get("/api/host-tools/market"));
  EXPECT_EQ(v["source"], market.base());
  ASSERT_EQ(v["entries"].size(), 1u) << v.dump();
  EXPECT_EQ(v["entries"][0]["name"], "viewer");
  // viewer is not installed yet, so this icon can only come from the market.
  e2e::Reply icon = Get("/api/host-tools/icon?name=viewer&market=1");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "<svg market/>");
  EXPECT_EQ(icon.header.Get("Cache-Control"), "private, max-age=300");

  e2e::Reply r = Change({{"install", "missing"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "插件安装失败：插件市场里没有这个插件\n");
  // A slow install holds the operation lock: a second change answers at
  // once that it is busy.
  const std::string archive = "/dist/viewer-1.0.0.tar.gz";
  // The path follows the manifest's name and version. The delay must outlast the polling and the
  // reload request, or the reload would find the lock free.
  market.Delay(archive, 3);
  std::optional<e2e::Reply> installed;
  // From here to the join only EXPECT_ checks are used: a fatal one would return and destroy a
  // joinable thread, which ends the whole process. The main thread reads the reply only after the
  // join.
  std::thread install([&] { installed = Change({{"install", "viewer"}}); });
  while (market.Count(archive) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Change is called directly, since ChangeWhenFree would retry past the very busy answer wanted
  // here.
  r = Change({{"reload", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "环境正在执行其他操作，请稍后再试\n");
  install.join();
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status, 200) << installed->body;
  // The parsed view is a temporary that lives just long enough for this comparison, so the pointer
  // must not be kept.
  EXPECT_NE(Plugin(Parse(*installed), "viewer"), nullptr);
  EXPECT_TRUE(fs::exists(Config("plugins/viewer/view/index.html")));
  // The market view, the icon, the failed install and the successful one all shared a single fetch
  // of the index.
  EXPECT_EQ(market.Count("/index.json"), 1u);
}

}  // namespace
}  // namespace tolv
