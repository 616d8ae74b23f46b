/*
 * Drives HostToolsApi through its GET and POST handlers and checks status codes, reply text, reply
 * JSON and the files left in a temporary configuration directory. The fixture builds the grant,
 * settings, default-plugin and page objects over that directory, while preferences, instance view,
 * open folders and the managed flag are plain members the API reads through callbacks. A test sets
 * members or writes plugin folders, sends a request, then compares reply, members and disk.
 * Closing and starting host tools merely count up, so a test can tell how often a request asked
 * for them.
 */
#include "internal/tools/hosttools/api.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/pages.h"
#include "internal/tools/hosttools/plugin_problems.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;
using testing::FakeExternal;
using testing::KeyedAccount;
using testing::WritePluginFolder;

// Satisfies both engine ranges used below, >=0.2.0 of viewer and >=0.1.0 of free, so neither
// plugin is turned down for its version.
constexpr std::string_view kApiVersion = "0.2.5";

// Binary mode keeps key files byte for byte. A file that can't be opened reads as an empty string,
// so a missing file shows up in the comparison that follows, not here.
std::string ApiReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A host plugin with one page, a guest plugin without permissions and a
// guest plugin with settings of all four kinds.
constexpr std::string_view kApiViewer =
    R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
    R"("views":[{"id":"main","title":"Main","entry":"view/index.html","server":"s"}]}})";
// The empty permissions list matters: the view reports this plugin as always allowed without any
// grant being stored.
constexpr std::string_view kApiFree =
    R"({"name":"free","version":"1.0.0","description":"d","engines":{"tolv":">=0.1.0"},"kind":"guest","permissions":[],)"
    R"("contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";
constexpr std::string_view kApiNotes = testing::kNotesManifest;

// Holds everything the API's callbacks capture by pointer. Each test gets its own directory and
// its own fixture, so nothing carries over between tests.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    plugins_ = dir_ + "/plugins";
    fs::create_directories(plugins_);
    DefaultPluginsEnv d;
    d.deploys = true;
    d.config_dir = dir_;
    d.version = std::string(kApiVersion);
    // Looks api_ up at the time of the call, so it reaches the API that Make built last; it must
    // not be called before Make has run.
    d.record_on = [this](const std::string& name, bool on) {
      return api_->RecordHostPluginOn(name, on);
    };
    defaults_ = std::make_shared<DefaultPluginState>(std::move(d));
    // Puts the two default plugins, tolv-plugin and use-tolv, in place, which is why every view in
    // these tests starts out with more than the built-in entry.
    defaults_->Ensure();
    grants_ = std::make_shared<HostGrantStore>(dir_ + "/host-grants.json");
    settings_ = std::make_shared<PluginSettings>(dir_, std::make_shared<KeyedAccount>(7));
    Make();
  }

  // Can be called again to rebuild the pages and the API over the same stores. That is needed
  // after changing client_only_, which is copied into the environment; state_, instance_, folders_
  // and managed_ are read through callbacks, so changes to them count at the next request.
  void Make() {
    PagesEnv p;
    p.base_dir = dir_;
    p.version = std::string(kApiVersion);
    p.origin = [] { return std::string("http://127.0.0.1:17777"); };
    // Pages and API read the same off list, so switching a plugin off also affects its page URLs
    // without further wiring.
    p.plugins_off = [this] { return state_.prefs.plugins_off; };
    p.running_plugin = [this](std::string_view name) -> std::shared_ptr<ExternalPlugin> {
      for (const auto& pl : instance_.plugins) {
        if (pl->Name() == name) return pl;
      }
      return nullptr;
    };
    p.plugin_control_view = testing::ControlWindow;
    pages_ = std::make_shared<PluginPages>(std::move(p));

    HostToolsApiEnv e;
    e.config_dir = dir_;
    e.client_only = client_only_;
    e.version = std::string(kApiVersion);
    e.state = [this] { return state_; };
    // Keeps the order the environment asks for: the file is written first, and state_ changes only
    // after that worked. A failure leaves the preferences in memory as they were.
    e.write_prefs = [this](const HostPrefs& next) -> base::Error {
      if (fail_writes_) return base::Error::New("disk full");
      json::Value v = {{"host_tools", next.host_tools}, {"host_plugins_off", next.plugins_off}};
      if (base::Error err = platform::WritePrivateFile(dir_ + "/workbench.json", v.dump()))
        return err;
      state_.prefs = next;
      return {};
    };
    e.managed_host = [this] { return managed_; };
    e.instance = [this] { return instance_; };
    e.folders = [this] { return folders_; };
    e.close_tools = [this] { ++closes_; };
    e.ensure_tools = [this] {
      ++ensures_;
      return base::Error{};
    };
    e.plugin_control_view = testing::ControlWindow;
    // Shared with the test so that a test can hold the lock and play the part of another operation
    // in progress.
    e.op = &op_;
    e.grants = grants_;
    e.settings = settings_;
    e.defaults = defaults_;
    e.pages = pages_;
    api_ = std::make_unique<HostToolsApi>(std::move(e));
  }

  // With control false the request counts as coming from a window that may not control plugins,
  // which the API answers with 403.
  web::ResponseRecorder Post(const std::string& body, bool control = true) {
    return testing::PostJSONTo(
        [this](web::ResponseWriter& w, web::Request& r) { api_->HandlePost(w, r); },
        "/api/host-tools", body, control);
  }

  // Goes through the handler instead of calling the API's View, so tests see the JSON a client
  // gets, omitted keys included. The status is checked with EXPECT because ASSERT needs a function
  // returning void.
  json::Value View() {
    web::Request r;
    web::ResponseRecorder w;
    api_->HandleGet(w, r);
    EXPECT_EQ(w.status(), 200);
    return json::Value::parse(w.body());
  }

  // The pointer leads into the given view, so the view has to be a named value that outlives it; a
  // temporary would leave it dangling. Returns nullptr when no entry has that name.
  static const json::Value* Plugin(const json::Value& view, std::string_view name) {
    for (const auto& p : view["plugins"]) {
      if (p["name"] == name) return &p;
    }
    return nullptr;
  }

  // Every file of the configuration directory with its bytes, except the
  // plugins folder's inner files.
  std::map<std::string, std::string> Files() {
    // Walks the whole tree, plugin folders included, so a before and after comparison also notices
    // a changed plugin file. Directories leave no entry of their own.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out[e.path().string()] = ApiReadText(e.path().string());
    }
    return out;
  }

  // Members are destroyed in reverse order: api_ goes first, while op_ and the members its
  // callbacks read still exist, and the temporary directory goes last.
  platform::testing::TempDir temp_{"tolv-hosttools-api"};
  std::string dir_;
  std::string plugins_;
  HostApiState state_;
  InstanceView instance_;
  std::vector<std::string> folders_;
  bool managed_ = false;
  bool client_only_ = false;
  bool fail_writes_ = false;
  int closes_ = 0;
  int ensures_ = 0;
  std::mutex op_;
  std::shared_ptr<DefaultPluginState> defaults_;
  std::shared_ptr<HostGrantStore> grants_;
  std::shared_ptr<PluginSettings> settings_;
  std::shared_ptr<PluginPages> pages_;
  std::unique_ptr<HostToolsApi> api_;
};

TEST_F(ApiTest, AFreshViewHasItsKeysInOrderAndTheBuiltInEntryFirst) {
  json::Value v = View();
  std::vector<std::string> keys;
  // Relies on json::Value keeping the order of the reply; sorted by name, "catalog" would come
  // second instead of last.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The four missing keys, headless, client_bridge, problems and dismissed_defaults, are left out
  // when empty. The lists folders, plugins and catalog are written even as [].
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "enabled", "running", "platform",
                                            "directory", "folders", "plugins", "catalog"}));
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["platform"], "linux");
  EXPECT_EQ(v["directory"], plugins_);
  EXPECT_EQ(v["catalog"], json::Value::array());
  ASSERT_EQ(v["plugins"].size(), 3u);
  const json::Value& c = v["plugins"][0];
  EXPECT_EQ(c["name"], "commands");
  EXPECT_EQ(c["built_in"], true);
  EXPECT_EQ(c["permissions"], json::Value({"commands", "files"}));
  ASSERT_EQ(c["tools"].size(), 7u);
  EXPECT_EQ(c["tools"][0]["name"], "run_command");
  EXPECT_EQ(c["prompts"][0]["name"], "commands");
  // A plugin's own switch is separate from host mode: host mode is off here, yet the entry is
  // enabled because the off list is empty.
  EXPECT_EQ(c["enabled"], true);
  // No instance is present yet, so nothing can be loaded.
  EXPECT_EQ(c["loaded"], false);
  EXPECT_EQ(v["plugins"][1]["name"], "tolv-plugin");
  EXPECT_EQ(v["plugins"][2]["name"], "use-tolv");
  for (int i : {1, 2}) {
    EXPECT_EQ(v["plugins"][i]["default"], true);
    EXPECT_EQ(v["plugins"][i]["supported"], true);
    EXPECT_TRUE(v["plugins"][i].contains("display_name"));
    EXPECT_TRUE(v["plugins"][i].contains("version"));
  }
}

TEST_F(ApiTest, EachKindOfFolderIsListedAsItDeserves) {
  // A folder without a plugin.json gets no entry at all, unlike x below, whose manifest is there
  // but incomplete and is listed with a problem.
  fs::create_directories(plugins_ + "/empty");
  WritePluginFolder(plugins_, "x", R"({"name":"x"})");
  // The manifest says notes while the folder is called other. The entry goes by the folder's name,
  // and notes must not appear as a plugin.
  WritePluginFolder(
      plugins_, "other",
      R"({"name":"notes","version":"1.0.0","description":"d","engines":{"tolv":">=0.1.0"},"kind":"guest","permissions":[],)"
      R"("contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})");
  WritePluginFolder(plugins_, "free", std::string(kApiFree));
  WritePluginFolder(plugins_, ".hidden", std::string(kApiFree));
  // The link leads to a valid plugin whose name differs from the link's. If links were followed,
  // it would be listed with a name problem as other is, so its absence shows that links are
  // skipped.
  fs::create_directory_symlink(plugins_ + "/free", plugins_ + "/linked");
  json::Value v = View();
  EXPECT_EQ(Plugin(v, "empty"), nullptr);
  EXPECT_EQ(Plugin(v, ".hidden"), nullptr);
  EXPECT_EQ(Plugin(v, "linked"), nullptr);
  const json::Value* bad = Plugin(v, "x");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ((*bad)["permissions"], json::Value::array());
  EXPECT_TRUE((*bad)["problem"].get<std::string>().starts_with("plugin.json: ")) << bad->dump();
  const json::Value* other = Plugin(v, "other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ((*other)["problem"], "文件夹名称须与插件名称 notes 一致");
  EXPECT_EQ(Plugin(v, "notes"), nullptr);
  const json::Value* free = Plugin(v, "free");
  ASSERT_NE(free, nullptr);
  EXPECT_EQ((*free)["always"], true);
  EXPECT_EQ((*free)["kind"], "guest");
}

// A page URL needs both host mode on and the plugin not switched off; the test takes each
// condition away in turn.
TEST_F(ApiTest, PageURLsCarryTheViewKeyOnlyWhileTheyCanBeShown) {
  WritePluginFolder(plugins_, "viewer", std::string(kApiViewer),
                    {{"view/index.html", "<p>hi</p>"}});
  auto url = [&] {
    // The view stays in a local because p points into it. "?" stands for a missing plugin, so it
    // can't be mistaken for the empty URL of a page that may not be shown.
    const json::Value v = View();
    const json::Value* p = Plugin(v, "viewer");
    return p ? (*p)["contributes"]["views"][0].value("url", "") : "?";
  };
  EXPECT_EQ(url(), "");  // host mode off
  state_.prefs.host_tools = true;
  // The view key is worked out again here from the stored secret, so a change to the derivation
  // breaks this test. The first 64 bytes of the file are the MAC key.
  const std::string secret = ApiReadText(dir_ + "/plugin-views.key");
  // The plugin's name is part of the message, so the key of one plugin doesn't fit the pages of
  // another.
  std::string message = std::string(crypto::labels::kPluginViewKey) + "viewer";
  auto mac = crypto::HmacSha256(
      std::span(reinterpret_cast<const uint8_t*>(secret.data()), 64),
      std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  // The 32-byte MAC gives 64 hex digits, of which the first 32, or 16 bytes, go into the URL.
  const std::string key =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()))
          .substr(0, 32);
  EXPECT_EQ(url(), "/plugin-views/viewer/" + key + "/main/");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
  // Host mode is still on at this point, so the off list alone takes the URL away.
  state_.prefs.plugins_off = "viewer";
  EXPECT_EQ(url(), "");
}

TEST_F(ApiTest, TheInstanceGivesToolsProblemsAndRunning) {
  WritePluginFolder(plugins_, "viewer", std::string(kApiViewer));
  WritePluginFolder(plugins_, "free", std::string(kApiFree));
  auto viewer = std::make_shared<FakeExternal>("viewer", std::vector<std::string>{"look"});
  instance_.present = true;
  instance_.serving = true;
  instance_.plugins = {viewer};
  // The general list carries the plugin's name in front of each message, while the map below is
  // keyed by name and holds the bare message that goes into the plugin's entry.
  instance_.problems = {"free：未找到 node"};
  instance_.plugin_problems["free"] = "未找到 node";
  instance_.missing_programs["free"] = "node";
  json::Value v = View();
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["problems"], json::Value({"free：未找到 node"}));
  const json::Value* p = Plugin(v, "viewer");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["loaded"], true);
  // An exact match: the tool's empty description and false page_only must be left out of the
  // reply.
  EXPECT_EQ((*p)["tools"], json::Value::parse(R"([{"name":"look"}])"));
  const json::Value* f = Plugin(v, "free");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ((*f)["loaded"], false);
  EXPECT_EQ((*f)["problem"], "未找到 node");
  EXPECT_EQ((*f)["missing_program"], "node");
  // The built-in tools count as loaded once an instance is present and serving, though they are
  // not among instance_.plugins.
  EXPECT_EQ(v["plugins"][0]["loaded"], true);
}

// The loader's errors, as the instance turns them into problems, are what
// the view shows of plugins that could not start.
TEST_F(ApiTest, TheLoadersErrorsBecomeThePluginsProblems) {
  WritePluginFolder(plugins_, "viewer", std::string(kApiViewer));
  WritePluginFolder(plugins_, "free", std::string(kApiFree));
  // Serves only to run ApplyLoadErrors; its three results are then copied into the view the API
  // reads, which ties the loader's error form to the reply.
  Instance inst;
  // One error is a typed object that carries plugin and program, the other plain text. From
  // "plugin free: the server exited at once" the name picks the entry and the rest becomes its
  // problem.
  ApplyLoadErrors(inst, {base::Error(std::make_shared<MissingProgramError>("viewer", "node")),
                         base::Error::New("plugin free: the server exited at once")});
  instance_.present = true;
  instance_.problems = inst.problems;
  instance_.plugin_problems = inst.plugin_problems;
  instance_.missing_programs = inst.missing_programs;
  json::Value v = View();
  EXPECT_EQ(v["problems"].size(), 2u) << v.dump();
  const json::Value* viewer = Plugin(v, "viewer");
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ((*viewer)["missing_program"], "node");
  EXPECT_EQ((*viewer)["problem"], MissingProgramMessage("node"));
  const json::Value* free = Plugin(v, "free");
  ASSERT_NE(free, nullptr);
  EXPECT_EQ((*free)["problem"], "the server exited at once");
  EXPECT_FALSE(free->contains("missing_program"));
}

TEST_F(ApiTest, AManagedHostShowsGuestPluginsOnly) {
  WritePluginFolder(plugins_, "free", std::string(kApiFree));
  WritePluginFolder(plugins_, "x", R"({"name":"x"})");
  managed_ = true;
  // Host mode is on in the preferences, so the false "enabled" below comes from the managed host
  // and not from the default.
  state_.prefs.host_tools = true;
  json::Value v = View();
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["enabled"], false);
  std::vector<std::string> names;
  for (const auto& p : v["plugins"]) names.push_back(p["name"]);
  // The built-in entry, use-tolv and the broken x all drop out; on an ordinary host x would be
  // listed with its problem.
  EXPECT_EQ(names, (std::vector<std::string>{"free", "tolv-plugin"}));
}

TEST_F(ApiTest, RefusedChangesWriteNothing) {
  // One project is open, so "/not/open" is refused for not matching it and not because the list is
  // empty.
  folders_ = {dir_};
  struct Case {
    std::string body;
    bool control;
    int status;
    // Left empty, only the status is compared, as for the unknown field, whose message isn't
    // pinned down here.
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"enabled":true})", false, 403, "请在受信任的 Tolv 窗口更改主机工具\n"},
      {R"({"enabled":true,"zzz":1})", true, 400, ""},
      {R"({"plugin":"Bad/x","always":true})", true, 400, "插件名称无效\n"},
      {R"({"plugin":"nope","always":true})", true, 400, "没有找到这个插件\n"},
      {R"({"plugin":"nope","on":false})", true, 400, "没有找到这个插件\n"},
      {R"({"plugin":"commands","always":true,"on":false})", true, 400,
       "无法在停用主机模式的同时授予权限\n"},
      {R"({"plugin":"commands","always":true,"enabled":false})", true, 400,
       "无法在停用主机模式的同时授予权限\n"},
      {R"({"plugin":"commands","always":true,"project":"/not/open"})", true, 400,
       "请选择一个已打开的项目\n"},
      {R"({"remove":"nope"})", true, 400, "没有找到这个插件\n"},
      {R"({"remove":".."})", true, 400, "插件名称无效\n"},
  };
  const auto before = Files();
  for (const Case& c : cases) {
    web::ResponseRecorder w = Post(c.body, c.control);
    EXPECT_EQ(w.status(), c.status) << c.body << " " << w.body();
    if (!c.text.empty()) EXPECT_EQ(w.body(), c.text) << c.body;
    // Compared after each case, so a stray write is reported with the request that caused it.
    EXPECT_EQ(Files(), before) << c.body;
  }
  // The API holds its own copy of client_only_, so it has to be built again for the change to
  // count. The comparison at the end covers that rebuild too.
  client_only_ = true;
  Make();
  web::ResponseRecorder w = Post(R"({"enabled":true})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "此环境不支持主机工具\n");
  EXPECT_EQ(Files(), before);
}

TEST_F(ApiTest, SwitchingPluginsFollowsTheOffListRules) {
  // The plugins are switched off in the opposite order to the list expected below, so the list is
  // kept sorted and not in order of arrival.
  ASSERT_EQ(Post(R"({"plugin":"use-tolv","on":false})").status(), 200);
  ASSERT_EQ(Post(R"({"plugin":"tolv-plugin","on":false})").status(), 200);
  EXPECT_EQ(state_.prefs.plugins_off, "tolv-plugin,use-tolv");
  EXPECT_EQ(json::Value::parse(ApiReadText(dir_ + "/workbench.json"))["host_plugins_off"],
            "tolv-plugin,use-tolv");
  web::ResponseRecorder w = Post(R"({"plugin":"use-tolv","on":true})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(state_.prefs.plugins_off, "tolv-plugin");
  // The POST reply is itself a full view; it is kept in a named value because Plugin returns a
  // pointer into it.
  const json::Value after = json::Value::parse(w.body());
  EXPECT_EQ((*Plugin(after, "tolv-plugin"))["enabled"], false);
  // Each switch closes host tools and brings them in line again.
  EXPECT_EQ(closes_, 3);
  EXPECT_EQ(ensures_, 3);
}

TEST_F(ApiTest, HostModeOffWithdrawsEveryGrantOfTheBuiltInTools) {
  // The open folder is known through a link; the grant names the folder
  // it leads to.
  fs::create_directory_symlink(dir_, dir_ + "-link");
  folders_ = {dir_ + "-link"};
  const std::string real = fs::canonical(dir_).string();
  ASSERT_EQ(Post(R"({"enabled":true})").status(), 200);
  ASSERT_EQ(Post(R"({"plugin":"commands","always":true})").status(), 200);
  // The project is posted by its real path while the open folder is known by its link, so the two
  // match only once the link is resolved.
  ASSERT_EQ(Post(R"({"plugin":"commands","always":true,"project":")" + real + R"("})").status(),
            200);
  json::Value grants = json::Value::parse(ApiReadText(dir_ + "/host-grants.json"));
  // An Error converts to true on failure, so EXPECT_FALSE here means that the grants file passes
  // the private-file check.
  EXPECT_FALSE(platform::CheckPrivateFile(dir_ + "/host-grants.json"));
  const json::Value& g = grants["grants"]["plugin:commands"];
  EXPECT_EQ(g["permissions"], json::Value({"commands", "files"})) << grants.dump();
  EXPECT_TRUE(g["granted"].get<std::string>().ends_with("Z")) << grants.dump();
  EXPECT_TRUE(grants["grants"].contains("project:" + real)) << grants.dump();
  json::Value v = View();
  EXPECT_EQ(v["plugins"][0]["always"], true);
  EXPECT_EQ(v["plugins"][0]["always_projects"], json::Value({real}));

  // Switching host mode off has three effects: the built-in plugin's general and project grants
  // go, "commands" joins the off list, and host_tools becomes false.
  ASSERT_EQ(Post(R"({"enabled":false})").status(), 200);
  grants = json::Value::parse(ApiReadText(dir_ + "/host-grants.json"));
  for (auto it = grants["grants"].begin(); it != grants["grants"].end(); ++it) {
    EXPECT_FALSE(it.key() == "plugin:commands" || it.key().starts_with("project:")) << it.key();
  }
  EXPECT_EQ(state_.prefs.plugins_off, "commands");
  EXPECT_FALSE(state_.prefs.host_tools);
  // The link lies beside the temporary directory, not in it, so it has to be removed separately.
  fs::remove(dir_ + "-link");
}

TEST_F(ApiTest, AFailedBuiltInGrantRestoresThePreferences) {
  state_.prefs.plugins_off = "commands";
  // The text is deliberately not JSON. Parsing the file at the end can succeed only if it was
  // rewritten meanwhile, so the test sees the preferences put back on disk as well as in memory.
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/workbench.json", "as before"));
  // Switch and grant come in one request. No folder is open, so the grant must fail, and the
  // switch must not outlast it.
  web::ResponseRecorder w =
      Post(R"({"plugin":"commands","on":true,"always":true,"project":"/not/open"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请选择一个已打开的项目\n");
  EXPECT_EQ(state_.prefs.plugins_off, "commands");
  EXPECT_EQ(json::Value::parse(ApiReadText(dir_ + "/workbench.json"))["host_plugins_off"],
            "commands");
}

TEST_F(ApiTest, RemovingAndRestoringADefaultPlugin) {
  auto now = std::chrono::system_clock::now();
  web::ResponseRecorder w = Post(R"({"remove":"use-tolv"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_FALSE(fs::exists(plugins_ + "/use-tolv"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/plugins-removed").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be 0700 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> removed;
  for (const auto& e : fs::directory_iterator(dir_ + "/plugins-removed"))
    removed.push_back(e.path().filename());
  ASSERT_EQ(removed.size(), 1u);
  // The pattern allows no "-2" ending, as this is the first copy set aside.
  EXPECT_TRUE(std::regex_match(removed[0], std::regex(R"(use-tolv-\d{8}-\d{6})"))) << removed[0];
  (void)now;
  json::Value v = json::Value::parse(w.body());
  ASSERT_EQ(v["dismissed_defaults"].size(), 1u);
  EXPECT_EQ(v["dismissed_defaults"][0]["name"], "use-tolv");
  EXPECT_EQ(v["dismissed_defaults"][0]["supported"], true);
  EXPECT_EQ(json::Value::parse(
                ApiReadText(dir_ + "/default-plugins.json"))["plugins"]["use-tolv"]["dismissed"],
            true);

  // The folder is already gone, so a second removal fails like that of an unknown plugin.
  w = Post(R"({"remove":"use-tolv"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "没有找到这个插件\n");

  w = Post(R"({"restore_default":"use-tolv"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(fs::exists(plugins_ + "/use-tolv/plugin.json"));
  // With nothing dismissed the list is empty, and the reply then leaves out the whole key.
  EXPECT_FALSE(json::Value::parse(w.body()).contains("dismissed_defaults"));
  // Accepts a false "dismissed" as well as an absent one.
  EXPECT_FALSE(
      json::Value::parse(ApiReadText(dir_ + "/default-plugins.json"))["plugins"]["use-tolv"].value(
          "dismissed", false));
  w = Post(R"({"restore_default":"use-tolv"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "默认插件安装失败：这个插件已经安装\n");
}

TEST_F(ApiTest, ABusyOperationLockAnswersAtOnce) {
  // Held until the test ends, so a handler that waited for the lock instead of trying it would
  // never answer.
  std::lock_guard held(op_);
  web::ResponseRecorder w = Post(R"({"reload":true})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境正在执行其他操作，请稍后再试\n");
  // The refusal has to come before host tools are closed, or a busy environment would lose its
  // running tools.
  EXPECT_EQ(closes_, 0);
}

TEST_F(ApiTest, AManagedHostRefusesHostChanges) {
  managed_ = true;
  // The plugin is installed, so its refusal below is about its host kind and not about a missing
  // folder.
  WritePluginFolder(plugins_, "viewer", std::string(kApiViewer));
  // No market is set in the fixture, yet the install is answered with the managed-host text, so
  // that check comes before the market is needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"enabled":true})", "托管云端环境已禁用主机模式\n"},
      {R"({"plugin":"commands","on":true})", "托管云端环境已禁用主机模式\n"},
      {R"({"plugin":"use-tolv","on":true})", "托管云端环境已禁用主机模式\n"},
      {R"({"plugin":"viewer","on":true})", "托管云端环境仅允许环境内插件\n"},
      {R"({"install":"anything"})", "托管云端环境仅允许安装环境内插件\n"},
      {R"({"restore_default":"use-tolv"})", "托管云端环境仅允许恢复环境内插件\n"},
  };
  for (const auto& [body, text] : cases) {
    web::ResponseRecorder w = Post(body);
    EXPECT_EQ(w.status(), 403) << body;
    EXPECT_EQ(w.body(), text) << body;
  }
  // tolv-plugin is a guest plugin and can still be switched, so the host refuses by kind and not
  // every change.
  EXPECT_EQ(Post(R"({"plugin":"tolv-plugin","on":false})").status(), 200);
}

TEST_F(ApiTest, SettingsAreCheckedAndSealedThroughThePost) {
  WritePluginFolder(plugins_, "notes", std::string(kApiNotes));
  const auto before = Files();
  // A secret for a guest plugin needs an explicit confirmation. The harmless label sent with it
  // must not be stored either, which the file comparison below checks.
  web::ResponseRecorder w = Post(R"({"plugin":"notes","settings":{"label":"x","token":"s3cr3t"}})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "把密钥交给环境内的插件前，请先确认风险\n");
  EXPECT_EQ(Files(), before);
  // Messages about a known setting use its title, "Mode" for mode, while an unknown one can only
  // be named by its key.
  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"plugin":"notes","settings":{"mode":"c"}})", "「Mode」不是可选的值\n"},
           {R"({"plugin":"notes","settings":{"on":"yes"}})", "「On」只能是开或关\n"},
           {R"({"plugin":"notes","settings":{"zzz":"1"}})", "没有设置项 zzz\n"},
           {R"({"plugin":"use-tolv","settings":{"a":"1"}})", "这个插件没有可填写的设置\n"}}) {
    w = Post(body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(w.body(), text) << body;
  }
  // The same secret again, now with the confirmation, is accepted together with an ordinary value.
  w = Post(
      R"({"plugin":"notes","settings":{"token":"s3cr3t","mode":"b"},"confirm_guest_secrets":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(ApiReadText(dir_ + "/plugin-secrets.json").find("s3cr3t"), std::string::npos);
  EXPECT_EQ(w.body().find("s3cr3t"), std::string::npos);
  const json::Value saved = json::Value::parse(w.body());
  const json::Value* notes = Plugin(saved, "notes");
  ASSERT_NE(notes, nullptr);
  // A stored secret is reported only as set, with no value, while the ordinary setting after it
  // returns what was saved.
  EXPECT_EQ((*notes)["settings"][0]["set"], true);
  EXPECT_FALSE((*notes)["settings"][0].contains("value"));
  EXPECT_EQ((*notes)["settings"][1]["value"], "b");

  // Removing the plugin must also clear its stored settings, so that a later plugin of the same
  // name doesn't start with them.
  ASSERT_EQ(Post(R"({"remove":"notes"})").status(), 200);
  EXPECT_FALSE(
      json::Value::parse(ApiReadText(dir_ + "/plugin-settings.json")).dump().contains("notes"));
}

}  // namespace
}  // namespace tolv::tools::hosttools
