/*
 * Tests page serving and page tool calls by calling the handlers directly, without a network. The
 * fixture writes three plugin folders into a temporary directory and builds the object under test
 * with callbacks that read the fixture's own off list and running plugins. Changes to those two
 * therefore count at once, while a change of the desktop-entry flag needs a rebuild through Make.
 * Requests for pages build their URLs from the real view key, and tool calls end in a fake plugin
 * whose tool names select the outcome.
 */
#include "internal/tools/hosttools/pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/tools/approvals/decision.h"
#include "internal/tools/hosttools/records.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;
using testing::FakeExternal;
using testing::WritePluginFolder;

// Two views share one entry file, but only "main" names a server. "plain" can therefore be shown,
// yet its calls get 409 even while the plugin runs.
constexpr std::string_view kPageHost =
    R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
    R"("views":[{"id":"main","title":"Main","entry":"view/index.html","server":"s"},)"
    R"({"id":"plain","title":"Plain","entry":"view/index.html"}]}})";
// The entry lies at the top of the plugin folder, which covers an entry path without a slash. The
// guest kind lets its page call from any window.
constexpr std::string_view kPageGuest =
    R"({"name":"gpage","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"guest",)"
    R"("permissions":[],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
    R"("views":[{"id":"main","title":"Main","entry":"index.html","server":"s"}]}})";
// Supports darwin alone. The 404 expected for it below comes from the platform check, so it
// presumes that the tests run on another platform.
constexpr std::string_view kPageDarwin =
    R"({"name":"mac","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("platforms":["darwin"],"permissions":[],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
    R"("views":[{"id":"main","title":"Main","entry":"index.html"}]}})";

// Nothing has to listen here; the address only appears in the expected policy.
constexpr std::string_view kOrigin = "http://127.0.0.1:17777";

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    plugins_ = dir_ + "/plugins";
    // "big" has exactly the largest size served and "bigger" one byte more, so the pair pins both
    // sides of the limit.
    WritePluginFolder(plugins_, "viewer", std::string(kPageHost),
                      {{"view/index.html", "<p>hi</p>"},
                       {"view/assets/x.js", "let x;"},
                       {"view/a.PNG", "png"},
                       {"view/noext", "raw"},
                       {"view/big", std::string(kMaxPageFile, 'b')},
                       {"view/bigger", std::string(kMaxPageFile + 1, 'b')}});
    // The target is a page that is served under its own name, so a refusal of link.html can only
    // be due to the link.
    fs::create_symlink(plugins_ + "/viewer/view/index.html", plugins_ + "/viewer/view/link.html");
    WritePluginFolder(plugins_, "gpage", std::string(kPageGuest), {{"index.html", "guest"}});
    WritePluginFolder(plugins_, "mac", std::string(kPageDarwin), {{"index.html", "mac"}});
    Make();
  }

  // Builds a fresh object that has no secret in memory yet, as after a restart of the service. The
  // desktop-entry flag is copied here, so a test that changes it must call this again.
  void Make() {
    PagesEnv e;
    e.base_dir = dir_;
    e.desktop_entry = desktop_entry_;
    e.version = "0.2.5";
    e.origin = [] { return std::string(kOrigin); };
    e.plugins_off = [this] { return off_; };
    e.running_plugin = [this](std::string_view name) -> std::shared_ptr<ExternalPlugin> {
      for (const auto& p : running_) {
        if (p->Name() == name) return p;
      }
      return nullptr;
    };
    e.plugin_control_view = testing::ControlWindow;
    pages_ = std::make_unique<PluginPages>(std::move(e));
  }

  web::ResponseRecorder Get(const std::string& path, const std::string& method = "GET") {
    web::Request r;
    r.method = method;
    r.path = path;
    web::ResponseRecorder w;
    // Stands for a header set before the handler runs, so that the tests can see it removed.
    w.header().Set("X-Frame-Options", "DENY");
    pages_->Serve(w, r);
    return w;
  }
  // Asking for the key creates plugin-views.key on first use, unless this is a desktop entry. An
  // empty rel leaves the trailing slash that the entry page needs.
  std::string Url(const std::string& plugin, const std::string& view, const std::string& rel = "") {
    return "/plugin-views/" + plugin + "/" + pages_->Key(plugin) + "/" + view + "/" + rel;
  }

  web::ResponseRecorder Call(const std::string& body, bool control = true) {
    return testing::PostJSONTo(
        [this](web::ResponseWriter& w, web::Request& r) { pages_->Call(w, r); },
        "/api/host-tools/call", body, control);
  }

  // Declared first and so destroyed last, after the objects that use the directory.
  platform::testing::TempDir temp_{"tolv-hosttools-pages"};
  std::string dir_;
  std::string plugins_;
  std::string off_;
  bool desktop_entry_ = false;
  std::vector<std::shared_ptr<ExternalPlugin>> running_;
  std::unique_ptr<PluginPages> pages_;
};

// Compares the whole policy text, so any change to a directive or to their order has to be
// repeated here.
TEST_F(PagesTest, TheEntryIsServedWithThePagePolicy) {
  web::ResponseRecorder w = Get(Url("viewer", "main"));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<p>hi</p>");
  const web::Header& h = w.sent_header();
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string p = std::string(kOrigin) + "/plugin-views/viewer/";
  EXPECT_EQ(h.Get("Content-Security-Policy"),
            "default-src 'none'; script-src " + p + "; style-src " + p +
                " 'unsafe-inline'; img-src " + p + " data:; font-src " + p +
                "; connect-src 'none'; frame-src 'none'; worker-src 'none'; form-action 'none'; "
                "base-uri 'none'; "
                "frame-ancestors " +
                std::string(kOrigin) + "; sandbox allow-scripts");
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(h.Has("X-Frame-Options"));
  // "<p>hi</p>" is 9 bytes long.
  EXPECT_EQ(h.Get("Content-Length"), "9");

  // HEAD must announce the length of the body it leaves out.
  web::ResponseRecorder head = Get(Url("viewer", "main"), "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.sent_header().Get("Content-Length"), "9");
  EXPECT_EQ(head.body(), "");
}

TEST_F(PagesTest, FilesBesideTheEntryHaveTheirTypes) {
  // "a.PNG" shows that the extension's case does not matter, and "noext" that a file without one
  // falls back to the generic type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"assets/x.js", "text/javascript; charset=utf-8"},
      {"a.PNG", "image/png"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [rel, type] : cases) {
    web::ResponseRecorder w = Get(Url("viewer", "main", rel));
    EXPECT_EQ(w.status(), 200) << rel;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), type) << rel;
  }
  // A file of exactly the limit is served whole, since only larger ones are refused.
  EXPECT_EQ(Get(Url("viewer", "main", "big")).body().size(), static_cast<size_t>(kMaxPageFile));
  EXPECT_EQ(PluginViewContentType("a/b.WOFF2"), "font/woff2");
  // The dot belongs to the folder, so the file has no extension.
  EXPECT_EQ(PluginViewContentType("a.b/c"), "application/octet-stream");
  EXPECT_EQ(Get(Url("gpage", "main")).body(), "guest");
}

TEST_F(PagesTest, EveryRefusalIsNotFound) {
  const std::string key = pages_->Key("viewer");
  std::string wrong = key;
  // Changes one character to a different one whatever it was. The length stays the same, so only
  // the content of the key is wrong.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  // Each path fails for one reason of its own: no slash after the view, a bad key, another
  // plugin's key, an unknown view, an unclean path, a link, a file too large or missing, a foreign
  // platform, an unknown plugin. Key does not check that a plugin exists, so "other" carries a
  // properly derived key and is refused for its missing manifest.
  const std::vector<std::string> paths = {
      "/plugin-views/viewer/" + key + "/main",
      "/plugin-views/viewer/" + wrong + "/main/",
      "/plugin-views/viewer/" + pages_->Key("gpage") + "/main/",
      "/plugin-views/viewer/" + key + "/nope/",
      Url("viewer", "main", "a//b"),
      Url("viewer", "main", "./a.PNG"),
      Url("viewer", "main", "../plugin.json"),
      Url("viewer", "main", "assets/"),
      Url("viewer", "main", "assets\\x.js"),
      Url("viewer", "main", "/etc/passwd"),
      Url("viewer", "main", "link.html"),
      Url("viewer", "main", "bigger"),
      Url("viewer", "main", "missing"),
      Url("mac", "main"),
      Url("other", "main"),
  };
  for (const std::string& p : paths) {
    web::ResponseRecorder w = Get(p);
    EXPECT_EQ(w.status(), 404) << p;
    // The same body for each refusal, so that the answer does not tell which check failed.
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
  }
  EXPECT_EQ(Get(Url("viewer", "main"), "POST").status(), 404);
  // No rebuild is needed, because the callback reads this string at each request. The same URL
  // gives 200 while the list is empty.
  off_ = "viewer";
  EXPECT_EQ(Get(Url("viewer", "main")).status(), 404);
}

// Runs both modes on the same short key file. The desktop entry has to go first, because the
// normal service overwrites the file.
TEST_F(PagesTest, AShortSecretIsReplacedExceptForADesktopEntry) {
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/plugin-views.key", "short"));
  desktop_entry_ = true;
  Make();
  EXPECT_EQ(pages_->Key("viewer"), "");
  // With no secret the expected key is empty, and an empty key in the URL must still not match it.
  EXPECT_EQ(Get("/plugin-views/viewer//main/").status(), 404);
  desktop_entry_ = false;
  Make();
  // This call writes the new file, so it has to come before the file is read.
  const std::string key = pages_->Key("viewer");
  std::ifstream in(dir_ + "/plugin-views.key");
  const std::string file(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(std::regex_match(file, std::regex("[0-9a-f]{64}\n"))) << file;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/plugin-views.key").c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(key.size(), 32u);
  // The 64 digits without the newline are the secret, because the service trims the file before
  // using it.
  EXPECT_EQ(PluginViewKey(file.substr(0, 64), "viewer"), key);
  // A later service reads the same secret.
  Make();
  EXPECT_EQ(pages_->Key("viewer"), key);
}

TEST_F(PagesTest, ADesktopEntryReadsItsOwnOffList) {
  // A desktop entry makes no secret of its own. Without this file both plugins would get 404 and
  // the test could not tell them apart.
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/plugin-views.key", std::string(64, 'f') + "\n"));
  // The extra field shows that unknown fields are tolerated.
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/workbench.json",
                                          R"({"host_plugins_off":"viewer","extra":1})"));
  off_ = "gpage";  // the service's own list does not count for a desktop entry
  desktop_entry_ = true;
  Make();
  EXPECT_EQ(pages_->PluginsOff(), std::vector<std::string>{"viewer"});
  EXPECT_EQ(Get(Url("viewer", "main")).status(), 404);
  // Served although the service's list names it, which proves that the list was not consulted.
  EXPECT_EQ(Get(Url("gpage", "main")).status(), 200);
  // A record that does not decode counts as an empty list.
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/workbench.json", "not json"));
  EXPECT_EQ(pages_->PluginsOff(), std::vector<std::string>{});
}

TEST_F(PagesTest, PageCallsPassTheGateBeforeTheTool) {
  auto viewer = std::make_shared<FakeExternal>("viewer");
  viewer->page_tools = {{"look", "Look", json::Value::parse(R"({"type":"object"})")}};
  // Each tool name leads to a different error branch of Call, and any name not listed ends in the
  // general 502.
  viewer->call = [](const std::string& tool,
                    const json::Value& args) -> base::Result<mcp::CallResult> {
    if (tool == "look") return mcp::CallResult::Text("saw " + args.dump());
    // Wrapped in a refusal on purpose: the answer must still be -32002, which holds only while
    // Call tests for this error before it tests for refusals.
    if (tool == "agent_only") return base::Fail(Refused(ErrNotOfferedToPages()));
    if (tool == "slow") return base::Fail(ErrToolTimeout());
    if (tool == "huge")
      return base::Fail(base::Error(std::make_shared<approvals::UnshowableRequest>("too long")));
    if (tool == "denied") return base::Fail(Refused(base::Error::New("the user said no")));
    return base::Fail(base::Error::New("boom"));
  };
  struct Case {
    std::string body;
    bool control;
    int status;
    std::string reply;
  };
  // Run while no plugin is running, although the manifest and the view are fine.
  const std::vector<Case> before_running = {
      {R"({"plugin":"viewer","view":"main","method":"tools/list"})", true, 409,
       R"({"code":-32003,"message":"插件没有在运行，或这个页面没有可调用的服务"})"},
  };
  for (const Case& c : before_running) {
    web::ResponseRecorder w = Call(c.body, c.control);
    EXPECT_EQ(w.status(), c.status) << c.body;
    // Compares the exact text with its closing newline. The later cases compare parsed JSON, where
    // spacing and key order do not count.
    EXPECT_EQ(w.body(), c.reply + "\n") << c.body;
  }
  running_ = {viewer};
  // The first three cases follow the order of the gate: the view, its server, then the window. The
  // unknown method is tried from an allowed window, since the gate would otherwise answer first.
  const std::vector<Case> cases = {
      {R"({"plugin":"viewer","view":"nope","method":"tools/list"})", true, 403,
       R"({"code":-32002,"message":"这个页面不属于已启用的插件"})"},
      {R"({"plugin":"viewer","view":"plain","method":"tools/list"})", true, 409,
       R"({"code":-32003,"message":"插件没有在运行，或这个页面没有可调用的服务"})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/list"})", false, 403,
       R"({"code":-32002,"message":"请在受信任的 Tolv 窗口里使用这个页面"})"},
      {R"({"plugin":"viewer","view":"main","method":"x"})", true, 400,
       R"({"code":-32601,"message":"没有这个方法"})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/list"})", true, 200,
       R"({"tools":[{"name":"look","description":"Look","inputSchema":{"type":"object"}}]})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/call","name":"look","arguments":{"a":1}})",
       true, 200, R"({"content":[{"type":"text","text":"saw {\"a\":1}"}]})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/call","name":"agent_only"})", true, 403,
       R"({"code":-32002,"message":"这个工具不提供给页面使用"})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/call","name":"huge"})", true, 403,
       R"({"code":-32002,"message":"请求超出限制：too long"})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/call","name":"slow"})", true, 504,
       R"({"code":-32004,"message":"工具在 60 秒内没有返回结果"})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/call","name":"denied"})", true, 403,
       R"({"code":-32001,"message":"没有获得允许：the user said no"})"},
      {R"({"plugin":"viewer","view":"main","method":"tools/call","name":"other"})", true, 502,
       R"({"code":-32005,"message":"工具执行出错：boom"})"},
  };
  for (const Case& c : cases) {
    web::ResponseRecorder w = Call(c.body, c.control);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(w.body()), nlohmann::json::parse(c.reply))
        << c.body << " " << w.body();
  }
  // A guest plugin's page may call from any window.
  running_.push_back(std::make_shared<FakeExternal>("gpage"));
  EXPECT_EQ(Call(R"({"plugin":"gpage","view":"main","method":"tools/list"})", false).status(), 200);
  // Off: no calls.
  off_ = "viewer";
  // The plugin is still in the running list, but the manifest check comes first, so the answer is
  // 403 and not 409.
  EXPECT_EQ(Call(R"({"plugin":"viewer","view":"main","method":"tools/list"})").status(), 403);
  // Over 1 MiB: the body reader's own answer.
  web::ResponseRecorder big =
      Call(R"({"plugin":"gpage","view":"main","method":"tools/list","name":")" +
           std::string(1 << 20, 'a') + R"("})");
  // The name alone fills 1 MiB and the JSON around it takes the body over the limit. Call adds no
  // error of its own after the reader has answered, hence no JSON content type.
  EXPECT_EQ(big.status(), 400);
  EXPECT_EQ(big.sent_header().Get("Content-Type").find("application/json"), std::string::npos);
}

}  // namespace
}  // namespace tolv::tools::hosttools
