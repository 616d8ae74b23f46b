/*
 * Drives the four draft handlers against real folders under a temporary directory. A test submits
 * a draft through the guest helper, lists it, which writes the snapshot to
 * config/plugin-draft-review and yields the digest, and then previews, installs or discards it.
 * Checks look at the reply text as well as at the folders left behind. The API and the review
 * object share one operation lock, one state and the same grants and settings, so an install made
 * through one is visible through the other.
 */
#include "internal/tools/hosttools/draft_review.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/drafts_test_util.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/market_api.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/tools/plugins/market.h"
#include "tests/fixtures/market_source.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using testing::kDraftExtension;
using testing::WriteDraftFile;

// Holds the whole environment of one test. Make can be called again after client_only_ or market_
// changes, since both are copied into the env structs when the objects are built.
class DraftReviewTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    guest_ = std::make_unique<testing::DraftGuest>(dir_);
    config_ = dir_ + "/config";
    DefaultPluginsEnv d;
    d.deploys = true;
    d.config_dir = config_;
    d.version = "0.2.5";
    // Captures this and reads api_ only when called, so defaults_ can be created before the API
    // exists. Make must still run before Ensure, which may use the callback.
    d.record_on = [this](const std::string& name, bool on) {
      return api_->RecordHostPluginOn(name, on);
    };
    defaults_ = std::make_shared<DefaultPluginState>(std::move(d));
    grants_ = std::make_shared<HostGrantStore>(config_ + "/host-grants.json");
    settings_ =
        std::make_shared<PluginSettings>(config_, std::make_shared<testing::KeyedAccount>(7));
    Make();
    // Puts the default plugins in place; the tests rely on use-tolv being installed with the
    // source "default".
    defaults_->Ensure();
  }

  // Builds api_ and review_ from the current members. Guest, grants, settings and folders are
  // kept, so a second call changes the configuration without losing what a test has set up.
  void Make() {
    HostToolsApiEnv e;
    e.config_dir = config_;
    e.client_only = client_only_;
    e.version = "0.2.5";
    // Returns a copy taken under mu_, so the API works on a consistent state.
    e.state = [this] {
      std::lock_guard lock(mu_);
      return state_;
    };
    e.write_prefs = [this](const HostPrefs& next) -> base::Error {
      std::lock_guard lock(mu_);
      state_.prefs = next;
      return {};
    };
    e.plugin_control_view = testing::ControlWindow;
    // The same mutex goes to the review below, so an operation in one makes the other busy.
    e.op = &op_;
    e.grants = grants_;
    e.settings = settings_;
    e.defaults = defaults_;
    e.market = market_;
    api_ = std::make_shared<HostToolsApi>(std::move(e));

    DraftReviewEnv r;
    r.config_dir = config_;
    r.client_only = client_only_;
    r.drafts = guest_->drafts;
    r.api = api_;
    r.ready = [this] {
      std::lock_guard lock(mu_);
      return state_.ready;
    };
    r.plugin_control_view = testing::ControlWindow;
    r.op = &op_;
    // Only counts calls; no tools are started or stopped in these tests.
    r.close_tools = [this] { ++closes_; };
    r.ensure_tools = [this] {
      ++ensures_;
      return base::Error{};
    };
    r.grants = grants_;
    r.settings = settings_;
    review_ = std::make_unique<DraftReview>(std::move(r));
  }

  // Builds the request by hand and picks the handler from the path: the exact listing path goes to
  // HandleList, anything else to HandleFile. With no '?' in the target, q is npos and substr keeps
  // the whole string as path. Without control the X-Control header is missing, and the preview
  // answers 403.
  web::ResponseRecorder Get(const std::string& target, bool control = true) {
    web::Request r;
    r.method = "GET";
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    if (control) r.header.Set("X-Control", "1");
    web::ResponseRecorder w;
    if (r.path == "/api/host-tools/drafts") {
      review_->HandleList(w, r);
    } else {
      review_->HandleFile(w, r);
    }
    return w;
  }
  // Posts the body straight to HandleInstall; control false sends it as from a window that may not
  // control plugins.
  web::ResponseRecorder Install(const json::Value& body, bool control = true) {
    return testing::PostJSONTo(
        [this](web::ResponseWriter& w, web::Request& r) { review_->HandleInstall(w, r); },
        "/api/host-tools/drafts/install", body.dump(), control);
  }
  web::ResponseRecorder Discard(const json::Value& body, bool control = true) {
    return testing::PostJSONTo(
        [this](web::ResponseWriter& w, web::Request& r) { review_->HandleDiscard(w, r); },
        "/api/host-tools/drafts/discard", body.dump(), control);
  }
  // Also has a side effect the tests depend on: listing creates the snapshots. That is why some
  // tests call it and ignore the result. It asks without control, which the listing allows.
  json::Value Listed() {
    web::ResponseRecorder w = Get("/api/host-tools/drafts", false);
    EXPECT_EQ(w.status(), 200) << w.body();
    return json::Value::parse(w.body());
  }
  // Gives "" when the draft is not listed or its snapshot failed, so a caller that needs a digest
  // should check for that first.
  std::string DigestOf(const json::Value& list, const std::string& name) {
    for (const auto& d : list["drafts"]) {
      if (d["id"] == name && d.contains("digest")) return d["digest"].get<std::string>();
    }
    return "";
  }
  // True when no staging folder remains in the plugins folder, whether the install succeeded or
  // was refused.
  bool NoStaging() {
    for (const std::string& n : ListDir(config_ + "/plugins")) {
      if (n.starts_with(".installing-draft-")) return false;
    }
    return true;
  }
  // Submits the same valid draft each time except for readme.txt. Another readme text is enough to
  // change the digest, which is how the tests make a second or a stale revision.
  void SubmitEcho(const std::string& readme = "r") {
    guest_->Submit(
        "echo-kit",
        R"({"name":"echo-kit","summary":"Echo things","submittedAt":"2026-01-02T03:04:05+00:00",)"
        R"("tools":[{"name":"echo_kit_run","description":"Run"}],"warnings":["w1"]})",
        {{"extension.json", kDraftExtension},
         {"server.py", "print('hi')\n"},
         {"readme.txt", readme}});
  }

  std::unique_ptr<testing::DraftGuest> guest_;
  std::string config_;
  // Guards state_, which the callbacks from Make read and write.
  std::mutex mu_;
  HostApiState state_{{true, ""}, true, false};
  bool client_only_ = false;
  // The operation lock given to both the API and the review.
  std::mutex op_;
  int closes_ = 0;
  int ensures_ = 0;
  std::shared_ptr<DefaultPluginState> defaults_;
  std::shared_ptr<HostGrantStore> grants_;
  std::shared_ptr<PluginSettings> settings_;
  // Null unless a test sets it and calls Make again, so the market check of the install is skipped
  // in the other tests.
  std::shared_ptr<HostMarket> market_;
  std::shared_ptr<HostToolsApi> api_;
  std::unique_ptr<DraftReview> review_;
};

// Two ways to get an empty list: a guest that is not ready, and client-only mode with a draft
// waiting. In client-only mode the other three requests answer 409.
TEST_F(DraftReviewTest, WithoutAGuestOrInClientOnlyModeTheListIsEmpty) {
  guest_->ready = false;
  web::ResponseRecorder w = Get("/api/host-tools/drafts", false);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ready\":false,\"drafts\":[]}\n");
  // No program may be started in the guest just to find out that it is not ready.
  EXPECT_EQ(guest_->runs.load(), 0);

  guest_->ready = true;
  client_only_ = true;
  // Needed for client_only_ to take effect, because the objects hold their own copy.
  Make();
  SubmitEcho();
  EXPECT_EQ(Get("/api/host-tools/drafts", false).body(), "{\"ready\":false,\"drafts\":[]}\n");
  EXPECT_EQ(guest_->runs.load(), 0);
  web::ResponseRecorder file = Get("/api/host-tools/drafts/file?id=echo-kit&path=server.py");
  EXPECT_EQ(file.status(), 409);
  EXPECT_EQ(file.body(), "此环境不支持插件草稿\n");
  web::ResponseRecorder install = Install({{"id", "echo-kit"}});
  EXPECT_EQ(install.status(), 409);
  EXPECT_EQ(install.body(), "此环境不支持插件安装\n");
  web::ResponseRecorder discard = Discard({{"id", "echo-kit"}});
  EXPECT_EQ(discard.status(), 409);
  EXPECT_EQ(discard.body(), "此环境不支持插件草稿\n");
  // The refused discard left the submission where it was.
  EXPECT_TRUE(fs::exists(guest_->Submissions() + "/echo-kit"));
}

// Submits four drafts and expects three entries: "Bad" is dropped for its capital letter, "broken"
// is kept with a warning, echo-kit is complete, and use-tolv names an installed plugin.
TEST_F(DraftReviewTest, TheListShowsEachSnapshotAndItsCheck) {
  SubmitEcho();
  guest_->Submit("Bad", R"({"name":"Bad"})", {{"extension.json", "{}"}});
  guest_->Submit("broken", R"({"name":"broken","summary":"ignored"})", {{"extension.json", "{"}});
  guest_->Submit("use-tolv", R"({"name":"use-tolv"})", {{"x", "y"}});
  json::Value list = Listed();
  EXPECT_EQ(list["ready"], true);
  ASSERT_EQ(list["drafts"].size(), 3u) << list.dump();

  // Entries come in name order, so broken is 0, echo-kit is 1 and use-tolv is 2.
  const json::Value& broken = list["drafts"][0];
  const std::string warning = broken["warnings"][0].get<std::string>();
  // Only the start is compared, since the rest is the JSON parser's own message.
  EXPECT_TRUE(warning.starts_with("无法读取或校验这个草稿，暂时不能安装：invalid extension.json: "))
      << warning;
  // Written without the warning, which is added from the reply. Comparing the dumps also pins the
  // key order and shows that the submitted summary "ignored" is left out when the snapshot fails.
  json::Value expected = json::Value::parse(
      R"({"id":"broken","name":"broken","version":"","description":"","target":"workspace",)"
      R"("recommended_kind":"guest","permissions":[],"warnings":[],"files":[],"exists":false})");
  expected["warnings"].push_back(warning);
  EXPECT_EQ(broken.dump(), expected.dump());

  const json::Value& echo = list["drafts"][1];
  std::vector<std::string> keys;
  for (auto it = echo.begin(); it != echo.end(); ++it) keys.push_back(it.key());
  // The optional keys missing here are platforms, existing_version, existing_source and protected,
  // all empty or false for a new draft. The order is that of JsonFields.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "display_name", "version", "description",
                                            "summary", "target", "recommended_kind", "permissions",
                                            "categories", "contributes", "submitted_at", "tools",
                                            "warnings", "files", "digest", "exists"}));
  EXPECT_EQ(echo["display_name"], "Echo Kit");
  EXPECT_EQ(echo["version"], "0.1.0");
  EXPECT_EQ(echo["target"], "workspace");
  EXPECT_EQ(echo["recommended_kind"], "guest");
  EXPECT_EQ(echo["permissions"], json::Value::array({"files"}));
  EXPECT_EQ(echo["contributes"]["mcp_servers"], json::Value::parse(R"([{"id":"main"}])"));
  EXPECT_EQ(echo["tools"], json::Value::parse(R"([{"name":"echo_kit_run","description":"Run"}])"));
  EXPECT_EQ(echo["warnings"], json::Value::array({"w1"}));
  EXPECT_EQ(echo["categories"], json::Value::array({"developer"}));
  ASSERT_EQ(echo["files"].size(), 3u);
  EXPECT_EQ(echo["files"][0]["path"], "extension.json");
  // A SHA-256 value is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(echo["files"][0]["sha256"].get<std::string>().size(), 64u);
  // Hashing the snapshot folder again must give the listed digest, which ties the digest to the
  // bytes the preview reads.
  EXPECT_EQ(echo["digest"], ReadDraftTree(config_ + "/plugin-draft-review/echo-kit")->digest);

  const json::Value& present = list["drafts"][2];
  EXPECT_EQ(present["exists"], true);
  EXPECT_EQ(present["existing_source"], "default");
  EXPECT_FALSE(present["existing_version"].get<std::string>().empty());
  // This draft holds only the file x and no extension.json, so its snapshot fails; the details of
  // the installed plugin are filled in all the same.
  EXPECT_FALSE(present.contains("digest"));

  // A listing whose guest program fails: ready, and nothing listed.
  guest_->Submit("zeta", R"({"name":"zeta","tools":"x"})", {});
  // The string in "tools" makes the whole listing fail, so echo-kit, listed a moment ago,
  // disappears as well, while ready stays true.
  list = Listed();
  EXPECT_EQ(list.dump(), R"({"ready":true,"drafts":[]})");
}

TEST_F(DraftReviewTest, PreviewsComeFromTheSnapshotBesideTheInstalledCopy) {
  web::ResponseRecorder plain =
      Get("/api/host-tools/drafts/file?id=echo-kit&path=server.py", false);
  // The window check comes first: the same request with control gets as far as a 404 below.
  EXPECT_EQ(plain.status(), 403);
  EXPECT_EQ(plain.body(), "请在受信任的 Tolv 窗口查看插件草稿\n");
  // The empty segment in a//b makes the path invalid, a 400, whereas a well-formed path without a
  // snapshot is a 404.
  web::ResponseRecorder bad = Get("/api/host-tools/drafts/file?id=echo-kit&path=a//b");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "无效的草稿或文件路径\n");
  web::ResponseRecorder none = Get("/api/host-tools/drafts/file?id=echo-kit&path=server.py");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "404 page not found\n");

  SubmitEcho();
  (void)Listed();
  web::ResponseRecorder ext = Get("/api/host-tools/drafts/file?id=echo-kit&path=extension.json");
  ASSERT_EQ(ext.status(), 200) << ext.body();
  json::Value v = json::Value::parse(ext.body());
  EXPECT_EQ(v["content"], std::string(kDraftExtension));
  EXPECT_EQ(v["text"], true);
  // Nothing is installed yet, and that counts as changed.
  EXPECT_EQ(v["changed"], true);
  EXPECT_FALSE(v.contains("installed_exists"));

  // Beside an installed copy: the same file, another one, and a binary.
  WriteDraftFile(config_ + "/plugins/echo-kit/server.py", "print('hi')\n", 0644);
  WriteDraftFile(config_ + "/plugins/echo-kit/plugin.json", "{}", 0644);
  // Equal text on both sides is the one case here with changed false.
  v = json::Value::parse(Get("/api/host-tools/drafts/file?id=echo-kit&path=server.py").body());
  EXPECT_EQ(v.dump(),
            R"({"id":"echo-kit","path":"server.py","text":true,"content":"print('hi')\n",)"
            R"("installed_exists":true,"installed_content":"print('hi')\n","changed":false})");
  // Shows the name mapping: the draft's extension.json is set against the installed plugin.json,
  // whose text is "{}".
  v = json::Value::parse(Get("/api/host-tools/drafts/file?id=echo-kit&path=extension.json").body());
  EXPECT_EQ(v["installed_content"], "{}");
  EXPECT_EQ(v["changed"], true);
  // Written straight into the snapshot folder, because previews read from there and not from the
  // submission. The explicit length 2 is needed, as a plain literal would end at its leading zero
  // byte. Being binary, the file is reported without content.
  WriteDraftFile(config_ + "/plugin-draft-review/echo-kit/blob.bin", std::string("\0\1", 2), 0644);
  v = json::Value::parse(Get("/api/host-tools/drafts/file?id=echo-kit&path=blob.bin").body());
  EXPECT_EQ(v.dump(), R"({"id":"echo-kit","path":"blob.bin","text":false,"changed":true})");
}

// Goes through the refusals of an install and checks that each leaves no staging folder, and that
// at the end the draft and the installed plugins are unchanged.
TEST_F(DraftReviewTest, InstallRefusals) {
  SubmitEcho();
  const std::string digest = DigestOf(Listed(), "echo-kit");
  ASSERT_FALSE(digest.empty());
  // An installed plugin that is neither a default nor from a market, to be refused for the lack of
  // replace alone.
  WriteDraftFile(config_ + "/plugins/mine/plugin.json", "{}", 0644);

  web::ResponseRecorder plain = Install({{"id", "echo-kit"}, {"digest", digest}}, false);
  EXPECT_EQ(plain.status(), 403);
  EXPECT_EQ(plain.body(), "请在受信任的 Tolv 窗口安装插件草稿\n");
  {
    std::lock_guard held(op_);
    web::ResponseRecorder busy = Install({{"id", "echo-kit"}, {"digest", digest}});
    EXPECT_EQ(busy.status(), 409);
    EXPECT_EQ(busy.body(), "环境正在执行其他操作，请稍后再试\n");
  }
  // Each body passes the checks before the one it is meant to hit. commands is refused even with
  // both flags; use-tolv meets the first refusal without replace and the second with it. For
  // fresh-kit, which was never submitted, a missing digest and a wrong one give different texts.
  // Sixty-four zeros have the length of a digest but match no snapshot here.
  const struct {
    json::Value body;
    std::string text;
  } cases[] = {
      {{{"id", "commands"}, {"replace", true}, {"confirm_overwrite", true}},
       "内置核心插件不允许被草稿覆盖"},
      {{{"id", "x"}, {"kind", "Guest"}}, "运行位置必须为 guest 或 host"},
      {{{"id", "Bad"}}, "插件名称无效"},
      {{{"id", "use-tolv"}}, "同名插件已安装，请确认覆盖后再安装"},
      {{{"id", "use-tolv"}, {"replace", true}}, "覆盖默认预装插件需要二次确认"},
      {{{"id", "mine"}}, "同名插件已安装，请确认覆盖后再安装"},
      {{{"id", "fresh-kit"}}, "请先在待审核草稿中查看这个插件，再安装"},
      {{{"id", "fresh-kit"}, {"digest", std::string(64, '0')}},
       "草稿在审核后发生了变化，请刷新待审核草稿并重新查看"},
      {{{"id", "echo-kit"}, {"digest", std::string(64, '0')}},
       "草稿在审核后发生了变化，请刷新待审核草稿并重新查看"},
      {{{"id", "echo-kit"}, {"digest", digest}, {"kind", "Host"}}, "运行位置必须为 guest 或 host"},
  };
  for (const auto& c : cases) {
    web::ResponseRecorder w = Install(c.body);
    EXPECT_EQ(w.status(), 400) << c.body.dump();
    EXPECT_EQ(w.body(), c.text + "\n") << c.body.dump();
    EXPECT_TRUE(NoStaging()) << c.body.dump();
  }
  // An unknown key in the body is an error too, so a misspelled field is not silently dropped.
  web::ResponseRecorder unknown = Install({{"id", "echo-kit"}, {"other", 1}});
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_TRUE(fs::exists(guest_->Submissions() + "/echo-kit"));
  EXPECT_FALSE(fs::exists(config_ + "/plugins/echo-kit"));
  EXPECT_EQ(ReadFile(config_ + "/plugins/mine/plugin.json"), "{}");

  // A draft that changed after review: the old digest no longer installs.
  SubmitEcho("changed in the guest");
  // The second listing replaced the snapshot, so the first digest no longer names anything that
  // can be installed.
  EXPECT_NE(DigestOf(Listed(), "echo-kit"), digest);
  web::ResponseRecorder stale = Install({{"id", "echo-kit"}, {"digest", digest}});
  EXPECT_EQ(stale.status(), 400);
  EXPECT_EQ(stale.body(), "草稿在审核后发生了变化，请刷新待审核草稿并重新查看\n");
  EXPECT_TRUE(NoStaging());
}

TEST_F(DraftReviewTest, InstallPutsTheReviewedSnapshotInPlace) {
  SubmitEcho();
  const std::string digest = DigestOf(Listed(), "echo-kit");
  {
    std::lock_guard lock(mu_);
    // Switches the plugin off beforehand, so the empty value checked after the install shows that
    // installing switched it on again.
    state_.prefs.plugins_off = "echo-kit";
  }
  // Grant returns an error value, so false means it worked. The plugin gets a local and a remote
  // grant, and the install must revoke both.
  ASSERT_FALSE(grants_->Grant("plugin:echo-kit", {"files"}));
  ASSERT_FALSE(grants_->Grant("remote-plugin:echo-kit", {"files"}));

  web::ResponseRecorder w = Install({{"id", "echo-kit"}, {"digest", digest}});
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value view = json::Value::parse(w.body());
  bool listed = false;
  // Once a match sets listed, the later plugins cannot clear it.
  for (const auto& p : view["plugins"]) listed |= p["name"] == "echo-kit" && p["enabled"] == true;
  EXPECT_TRUE(listed) << w.body();
  const std::string dir = config_ + "/plugins/echo-kit";
  json::Value manifest = json::Value::parse(ReadFile(dir + "/plugin.json"));
  // The request named no kind, so this one comes from the draft's validation.
  EXPECT_EQ(manifest["kind"], "guest");
  EXPECT_EQ(manifest["engines"]["tolv"], ">=0.2.0");
  EXPECT_EQ(platform::testing::ModeOf(dir + "/plugin.json"), 0644u);
  EXPECT_FALSE(fs::exists(dir + "/extension.json"));
  EXPECT_EQ(ReadFile(dir + "/readme.txt"), "r");
  EXPECT_FALSE(fs::exists(guest_->Submissions() + "/echo-kit"));
  EXPECT_FALSE(fs::exists(config_ + "/plugin-draft-review/echo-kit"));
  EXPECT_TRUE(NoStaging());
  EXPECT_EQ(state_.prefs.plugins_off, "");
  EXPECT_FALSE(grants_->Allowed("plugin:echo-kit", {"files"}));
  EXPECT_FALSE(grants_->Allowed("remote-plugin:echo-kit", {"files"}));
  // With no plugin present before, the close happens only after the rename, just ahead of the
  // single start counted next.
  EXPECT_GE(closes_, 1);
  EXPECT_EQ(ensures_, 1);

  // Again as a host plugin over the installed one: replace is enough for a
  // plugin that is neither a default nor in the market; the old copy goes
  // to plugins-removed.
  SubmitEcho("second");
  const std::string second = DigestOf(Listed(), "echo-kit");
  // A valid new digest does not stand in for consent: without replace the installed plugin stays.
  web::ResponseRecorder again = Install({{"id", "echo-kit"}, {"digest", second}, {"kind", "host"}});
  EXPECT_EQ(again.status(), 400);
  EXPECT_EQ(again.body(), "同名插件已安装，请确认覆盖后再安装\n");
  again = Install({{"id", "echo-kit"}, {"digest", second}, {"kind", "host"}, {"replace", true}});
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ(json::Value::parse(ReadFile(dir + "/plugin.json"))["kind"], "host");
  EXPECT_EQ(ReadFile(dir + "/readme.txt"), "second");
  std::vector<std::string> removed = ListDir(config_ + "/plugins-removed");
  ASSERT_EQ(removed.size(), 1u);
  // The set-aside folder carries a suffix after the plugin's name, so only the prefix is compared.
  EXPECT_TRUE(removed[0].starts_with("echo-kit-")) << removed[0];
  // The readme "r" of the first install shows that the old plugin was moved whole, not deleted.
  EXPECT_EQ(ReadFile(config_ + "/plugins-removed/" + removed[0] + "/readme.txt"), "r");
  EXPECT_TRUE(NoStaging());
}

TEST_F(DraftReviewTest, ReplacingAPluginTheMarketOffersNeedsTheSecondConfirmation) {
  tolv::testing::MarketSource source;
  ASSERT_EQ(source.Start(), "");
  // The market offers echo-kit as 2.0.0 while the draft is 0.1.0, so the version found at the end
  // tells which one was installed.
  testing::WritePluginFolder(
      dir_ + "/market-src", "echo-kit",
      R"({"name":"echo-kit","version":"2.0.0","description":"d","engines":{"tolv":">=0.2.0"},)"
      R"("kind":"guest","permissions":[],)"
      R"("contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})",
      {{"s.py", "print()"}});
  json::Value entry = source.Publish(dir_ + "/market-src/echo-kit");
  ASSERT_TRUE(entry.is_object());
  source.SetIndex(json::Value::array({entry}));
  // Has the client accept the test source's certificate; set before the market is first asked.
  platform::testing::ScopedEnv ca("SSL_CERT_FILE", source.ca_path());
  MarketEnv m;
  m.config_dir = config_;
  m.version = "0.2.5";
  // Refers to the local source, so the market can only be used while this test body runs.
  m.market = [&source] { return plugins::Market::At(source.base()); };
  market_ = std::make_shared<HostMarket>(std::move(m));
  // Gives the new market_ to a fresh API; the one built in SetUp was made without a market.
  Make();

  WriteDraftFile(config_ + "/plugins/echo-kit/plugin.json", "{}", 0644);
  SubmitEcho();
  const std::string digest = DigestOf(Listed(), "echo-kit");
  // replace alone passes the check for an installed plugin but not the market check, as an entry
  // has the same name.
  web::ResponseRecorder w = Install({{"id", "echo-kit"}, {"digest", digest}, {"replace", true}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "覆盖来自插件市场的同名插件需要二次确认\n");
  // The refusal left the installed manifest as it was.
  EXPECT_EQ(ReadFile(config_ + "/plugins/echo-kit/plugin.json"), "{}");
  w = Install(
      {{"id", "echo-kit"}, {"digest", digest}, {"replace", true}, {"confirm_overwrite", true}});
  ASSERT_EQ(w.status(), 200) << w.body();
  // The draft's version, not the 2.0.0 of the market.
  EXPECT_EQ(json::Value::parse(ReadFile(config_ + "/plugins/echo-kit/plugin.json"))["version"],
            "0.1.0");
  EXPECT_TRUE(NoStaging());
}

// Covers the window check, a bad name and a successful discard, which removes both the submission
// and its snapshot.
TEST_F(DraftReviewTest, Discard) {
  SubmitEcho();
  (void)Listed();
  web::ResponseRecorder plain = Discard({{"id", "echo-kit"}}, false);
  EXPECT_EQ(plain.status(), 403);
  EXPECT_EQ(plain.body(), "请在受信任的 Tolv 窗口管理插件草稿\n");
  // An id with a path in it is refused as a name, so it cannot reach another folder; the
  // submission is still there afterwards.
  web::ResponseRecorder bad = Discard({{"id", "../echo-kit"}});
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "插件名称无效\n");
  EXPECT_TRUE(fs::exists(guest_->Submissions() + "/echo-kit"));
  web::ResponseRecorder w = Discard({{"id", "echo-kit"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"discarded\":\"echo-kit\"}\n");
  EXPECT_FALSE(fs::exists(guest_->Submissions() + "/echo-kit"));
  EXPECT_FALSE(fs::exists(config_ + "/plugin-draft-review/echo-kit"));
  // The guest is still ready, only without drafts, unlike the failed or client-only listings.
  EXPECT_EQ(Listed().dump(), R"({"ready":true,"drafts":[]})");
}

}  // namespace
}  // namespace tolv::tools::hosttools
