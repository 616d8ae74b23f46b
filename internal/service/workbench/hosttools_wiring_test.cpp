/*
 * Checks the host tools from the outside, on services that the route fixture makes. The status
 * tests start a workspace-control bridge and read its /status over HTTP with the bridge's token,
 * changing the server between reads to see that the answer follows. The view test writes a plugin
 * manifest into the profile and compares the area's view with its workspace-control form. The last
 * test sends draft requests to a client-only service and pins status and body.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/agents/agentroutes/service_control.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/guest_runner.h"
#include "internal/tools/hosttools/install.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/own_tools.h"
#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/web/client.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

using njson = nlohmann::json;

// The host-tools view of the service's host-tools objects.
tools::hosttools::HostToolsView HostToolsViewOf(Server& s) {
  std::shared_ptr<tools::hosttools::HostToolsArea> area = s.registry.Find<tools::hosttools::HostToolsArea>();
  return area ? area->View() : tools::hosttools::HostToolsView{};
}

// The service's own host tools, as a full start makes them.
void GiveOwnHostTools(Server& s) {
  serviceapi::Service view = s.AreaView();
  auto own = tools::hosttools::ProvideOwnTools(view);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(own) << own.error().message();
}

class WorkspaceControlStatusTest : public testing::RouteTest {};

// The bridge that host tools start reads the service's own host tools.
TEST_F(WorkspaceControlStatusTest, StatusShowsTheServicesHostTools) {
  // Routes() is called for its effect, not its result: building the table provides the areas that
  // the bridge looks up in the registry.
  server_ = NewServer(false, false);
  (void)server_->Routes();
  {
    std::lock_guard lock(server_->mu);
    server_->preferences.host_tools = true;
  }
  // The reload callback is empty because these tests only read the status and change no plugin.
  auto bridge = agents::agentroutes::StartWorkspaceControlBridge(server_->registry, server_->profile, [] {});
  ASSERT_TRUE(bridge) << bridge.error().message();
  web::Client client;
  // Each call sends a new request to the same bridge, so a later call sees what changed on the
  // server in between.
  auto status = [&]() -> njson {
    auto req = web::NewRequest(base::Context::Background(), "GET", (*bridge)->URL() + "/status");
    EXPECT_TRUE(req);
    // An early return gives a null json, whose fields equal none of the expected arrays, so the
    // checks after it fail as well.
    if (!req) return {};
    req->header.Set("Authorization", "Bearer " + (*bridge)->Token());
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200);
    std::string body;
    char buf[16384];
    while (true) {
      // A read error ends the loop just as the end of the body does; a body cut short then shows
      // in the parse.
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    return njson::parse(body, nullptr, false);
  };

  // Without host tools the view is empty.
  njson none = status();
  // The preference is already on, but no instance exists yet. Both lists must be present as empty
  // arrays, not null or left out.
  EXPECT_EQ(none["project_folders"], njson::array());
  EXPECT_EQ(none["extensions"], njson::array());

  GiveOwnHostTools(*server_);
  njson idle = status();
  EXPECT_EQ(idle["project_folders"], njson::array());
  // The whole array is compared, so an extra key in the entry, even an empty one, would fail here.
  // The seven tools are counted although nothing is loaded.
  EXPECT_EQ(idle["extensions"],
            njson::parse(R"([{"name":"commands","enabled":true,"loaded":false,"tool_count":7,"core":true}])"));

  {
    std::lock_guard lock(server_->mu);
    server_->preferences.host_plugins_off = "commands";
  }
  // Only enabled turns false. The entry stays listed with its 7 tools, and no restart is needed
  // for the change to show.
  EXPECT_EQ(status()["extensions"],
            njson::parse(R"([{"name":"commands","enabled":false,"loaded":false,"tool_count":7,"core":true}])"));
  (*bridge)->Close();
}

// The status counts the drafts submitted in the guest while it is ready,
// and none otherwise.
TEST_F(WorkspaceControlStatusTest, StatusCountsTheSubmittedDrafts) {
  server_ = NewServer(false, false);
  const std::string home = dir_ + "/guest-home";
  // Three submissions are written, one of them in a folder whose name starts with a dot.
  for (const char* name : {"echo-kit", "other-kit", ".staging"}) {
    const std::string at = home + "/" + std::string(tools::hosttools::kDraftSubmissionsDir) + "/" + name;
    std::filesystem::create_directories(at + "/files");
    std::ofstream(at + "/submission.json") << R"({"name":")" << name << R"("})";
  }
  // The drafts are provided before Routes() runs, so the registry already holds an object that
  // reads a local folder as the guest's home.
  tools::hosttools::PluginDraftsEnv env;
  env.config_dir = server_->profile;
  env.guest = tools::hosttools::NewLocalGuestRunner(home);
  // This callback locks mu, so count() must be called with mu released; that is why the lock below
  // has a block of its own.
  env.ready = [this] {
    std::lock_guard lock(server_->mu);
    return server_->ready;
  };
  (void)server_->registry.Provide<tools::hosttools::PluginDrafts>(
      std::make_shared<tools::hosttools::PluginDrafts>(std::move(env)));
  (void)server_->Routes();
  auto bridge = agents::agentroutes::StartWorkspaceControlBridge(server_->registry, server_->profile, [] {});
  ASSERT_TRUE(bridge) << bridge.error().message();
  auto count = [&]() -> njson {
    web::Client client;
    auto req = web::NewRequest(base::Context::Background(), "GET", (*bridge)->URL() + "/status");
    EXPECT_TRUE(req);
    if (!req) return {};
    req->header.Set("Authorization", "Bearer " + (*bridge)->Token());
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp);
    if (!resp) return {};
    auto body = web::ReadAllLimited(resp->body.get(), 1 << 20);
    EXPECT_TRUE(body);
    return body ? njson::parse(*body, nullptr, false)["pending_draft_count"] : njson{};
  };
  // The submissions are already on disk, so the zero comes from ready being false.
  EXPECT_EQ(count(), 0);
  {
    std::lock_guard lock(server_->mu);
    server_->ready = true;
  }
  // Three folders less the dot-named .staging leave echo-kit and other-kit.
  EXPECT_EQ(count(), 2);
  (*bridge)->Close();
}

// The full view of host tools lists the installed plugins whether or not
// they run, with their names and versions.
TEST_F(WorkspaceControlStatusTest, TheHostToolsViewListsPluginsThatDoNotRun) {
  server_ = NewServer(false, false);
  ASSERT_FALSE(server_->profile.empty());
  std::filesystem::create_directories(server_->profile + "/plugins/notes");
  std::ofstream(server_->profile + "/plugins/notes/plugin.json")
      << R"({"name":"notes","displayName":"Notes","version":"1.2.0","description":"d","engines":{"tolv":">=0.1.0"},)"
         R"("kind":"host","permissions":[],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";
  (void)server_->Routes();
  tools::hosttools::HostToolsView v = HostToolsViewOf(*server_);
  // An ASSERT, since the checks below index the list. The built-in entry comes first, so the
  // installed plugin is at index 1.
  ASSERT_EQ(v.plugins.size(), 2u);
  EXPECT_EQ(v.plugins[0].name, "commands");
  EXPECT_EQ(v.plugins[1].name, "notes");
  EXPECT_EQ(v.plugins[1].display_name, "Notes");
  EXPECT_EQ(v.plugins[1].version, "1.2.0");
  EXPECT_FALSE(v.plugins[1].loaded);
  EXPECT_TRUE(v.plugins[1].enabled);
  // An empty problem shows that the manifest was accepted; loaded is false without any fault in
  // the plugin.
  EXPECT_EQ(v.plugins[1].problem, "");

  // The workspace-control status shows the same plugin.
  GiveOwnHostTools(*server_);
  // Converts the view directly, without a bridge, and the same order and values must come out.
  agents::agentroutes::HostToolsView status = agents::agentroutes::WorkspaceControlView(HostToolsViewOf(*server_));
  ASSERT_EQ(status.extensions.size(), 2u);
  EXPECT_EQ(status.extensions[1].name, "notes");
  EXPECT_EQ(status.extensions[1].display_name, "Notes");
  EXPECT_EQ(status.extensions[1].version, "1.2.0");
  EXPECT_FALSE(status.extensions[1].loaded);
  EXPECT_TRUE(status.extensions[1].enabled);
}

// A client-only service has no drafts of its own: its listing is empty and
// asks nothing, and the trusted window's preview, install and discard are
// refused as not available here (the gateway forwards them to the remote
// host before they ever reach these routes).
class ClientOnlyDraftsTest : public testing::RouteTest {};

TEST_F(ClientOnlyDraftsTest, TheDraftRoutesAnswerThatDraftsAreNotHere) {
  // No start has set a token here, and the cookie's proof is computed from it, so it must be set
  // before the first send.
  server_->token = std::string(64, 'c');
  server_->port = 4567;
  auto send = [this](const std::string& method, const std::string& target, const std::string& body) {
    web::Request r;
    r.method = method;
    r.target = target;
    // Splits the target at the first question mark: the drafts/file request below gets the query
    // id=echo-kit&path=extension.json. Without a question mark, substr up to npos keeps the whole
    // target as the path.
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    // With the trusted window's proof in the cookie, the refusals below come from the draft routes
    // and not from a missing proof.
    r.header.Set("Cookie", server_->CookieName() + "-desktop=" + crypto::TrustedViewProof(server_->token));
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return SendRequest(*server_, std::move(r), body);
  };
  web::ResponseRecorder list = send("GET", "/api/host-tools/drafts", "");
  EXPECT_EQ(list.status(), 200);
  // The listing answers 200 with an empty list, while the other three requests get 409.
  EXPECT_EQ(list.body(), "{\"ready\":false,\"drafts\":[]}\n");
  web::ResponseRecorder file = send("GET", "/api/host-tools/drafts/file?id=echo-kit&path=extension.json", "");
  EXPECT_EQ(file.status(), 409);
  EXPECT_EQ(file.body(), "此环境不支持插件草稿\n");
  // Install is refused with its own wording, about installing plugins; file and discard share the
  // one about drafts.
  web::ResponseRecorder install = send("POST", "/api/host-tools/drafts/install", R"({"id":"echo-kit"})");
  EXPECT_EQ(install.status(), 409);
  EXPECT_EQ(install.body(), "此环境不支持插件安装\n");
  web::ResponseRecorder discard = send("POST", "/api/host-tools/drafts/discard", R"({"id":"echo-kit"})");
  EXPECT_EQ(discard.status(), 409);
  EXPECT_EQ(discard.body(), "此环境不支持插件草稿\n");
}

}  // namespace
}  // namespace tolv::service::workbench
