/*
 * Checks how host tools appear to the workspace control and in the full host-tools view. The first
 * test feeds made-up instance states to the view function and compares the extensions as JSON. The
 * second reads the status over HTTP from a running bridge while the Server behind it changes. The
 * third puts a plugin manifest on disk and expects it to be listed although nothing runs it.
 */
#include "internal/workbench/hosttools_wiring.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/hosttools/api.h"
#include "internal/hosttools/instance.h"
#include "internal/web/client.h"
#include "internal/workbench/agent_wiring.h"
#include "internal/workbench/routes_test_util.h"

namespace tolv::workbench {
namespace {

using njson = nlohmann::json;

// A plugin server the instance runs: only its name and tools matter here.
class WorkspaceViewPlugin : public hosttools::ExternalPlugin {
 public:
  // The parentheses matter: tools_ becomes that many copies of "tool", so a count of 2 gives two
  // entries. Braces could be read as a list of strings.
  WorkspaceViewPlugin(std::string name, size_t tools) : name_(std::move(name)), tools_(tools, "tool") {}
  void Register(mcp::Server&) const override {}
  std::string Name() const override { return name_; }
  bool Guest() const override { return false; }
  std::vector<std::string> Permissions() const override { return {}; }
  std::vector<std::string> ToolNames() const override { return tools_; }
  std::vector<std::string> PromptNames() const override { return {}; }
  bool UsesProjectDir() const override { return false; }
  bool UsesSecrets() const override { return false; }
  base::Error Restart(const base::Context&, const std::optional<std::string>&) override { return {}; }
  void Withdraw() override {}
  void Close() override {}

 private:
  std::string name_;
  std::vector<std::string> tools_;
};

// Leaves out the display name and the version, so the comparisons in this file do not cover them.
njson ViewExtensionsJson(const agentroutes::HostToolsView& v) {
  njson out = njson::array();
  for (const auto& e : v.extensions) {
    out.push_back({{"name", e.name}, {"enabled", e.enabled}, {"loaded", e.loaded},
                   {"tool_count", e.tool_count}, {"core", e.core}});
  }
  return out;
}

TEST(WorkspaceControlView, BuiltInEntryThenTheRunningPluginsByName) {
  hosttools::InstanceView serving;
  serving.present = true;
  serving.serving = true;
  // Given out of order on purpose: zeta comes first here but last in the expected list. The plugin
  // use-tolv is expected under the name workspace-control.
  serving.plugins = {std::make_shared<WorkspaceViewPlugin>("zeta", 2), std::make_shared<WorkspaceViewPlugin>("use-tolv", 3)};
  // A copy that shares the same plugin objects, so the serving flag is the only difference between
  // the two instances.
  hosttools::InstanceView pages_only = serving;
  pages_only.serving = false;
  const njson commands_loaded = {{"name", "commands"}, {"enabled", true}, {"loaded", true},
                                 {"tool_count", 7}, {"core", true}};
  const njson plugins = njson::parse(R"([
    {"name":"workspace-control","enabled":true,"loaded":true,"tool_count":3,"core":false},
    {"name":"zeta","enabled":true,"loaded":true,"tool_count":2,"core":false}])");
  struct Case {
    const char* name;
    hosttools::InstanceView instance;
    std::string off;
    bool managed;
    njson want;
  };
  // Wrapping the object in an array first lets the plugin entries be appended after it, which also
  // fixes the expected order: the built-in entry, then the plugins.
  njson serving_all = njson::array({commands_loaded});
  serving_all.insert(serving_all.end(), plugins.begin(), plugins.end());
  // Switched off, the built-in entry is neither enabled nor loaded even though the instance
  // serves, but it stays listed and keeps its count of 7.
  njson commands_off = njson::array({{{"name", "commands"}, {"enabled", false}, {"loaded", false},
                                      {"tool_count", 7}, {"core", true}}});
  commands_off.insert(commands_off.end(), plugins.begin(), plugins.end());
  // With an instance that does not serve, the entry is still enabled but not loaded. The two flags
  // have separate causes.
  njson pages = njson::array({{{"name", "commands"}, {"enabled", true}, {"loaded", false},
                               {"tool_count", 7}, {"core", true}}});
  pages.insert(pages.end(), plugins.begin(), plugins.end());
  const Case cases[] = {
      {"no instance", {}, "", false,
       njson::parse(R"([{"name":"commands","enabled":true,"loaded":false,"tool_count":7,"core":true}])")},
      {"serving", serving, "", false, serving_all},
      {"commands switched off", serving, "commands", false, commands_off},
      {"pages-only instance", pages_only, "", false, pages},
      {"managed host", pages_only, "", true, plugins},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentroutes::HostToolsView v = WorkspaceControlView({"/p/active", "/p/other"}, c.instance, c.off, c.managed);
    EXPECT_EQ(v.project_folders, (std::vector<std::string>{"/p/active", "/p/other"}));
    EXPECT_EQ(ViewExtensionsJson(v), c.want);
  }
}

class WorkspaceControlStatusTest : public testing::RouteTest {};

// The bridge that host tools start reads the service's own host tools.
TEST_F(WorkspaceControlStatusTest, StatusShowsTheServicesHostTools) {
  server_ = NewServer(false, false);
  {
    std::lock_guard lock(server_->mu);
    server_->preferences.host_tools = true;
  }
  auto bridge = StartWorkspaceControlBridge(*server_, [] {});
  ASSERT_TRUE(bridge) << bridge.error().message();
  web::Client client;
  // Makes a fresh request with the bridge's token at each call, so every result shows the Server
  // as it is then.
  auto status = [&]() -> njson {
    auto req = web::NewRequest(base::Context::Background(), "GET", (*bridge)->URL() + "/status");
    EXPECT_TRUE(req);
    if (!req) return {};
    req->header.Set("Authorization", "Bearer " + (*bridge)->Token());
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200);
    std::string body;
    char buf[16384];
    while (true) {
      // One read may return only part of the reply, so the loop appends until it gets zero bytes
      // or an error.
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    // With exceptions turned off, a malformed reply gives a discarded value, and the comparisons
    // then fail instead of the test being thrown out.
    return njson::parse(body, nullptr, false);
  };

  // Without host tools the view is empty.
  njson none = status();
  EXPECT_EQ(none["project_folders"], njson::array());
  EXPECT_EQ(none["extensions"], njson::array());

  // Set only after the bridge has started. The next status must show it, which proves that the
  // bridge looks at the Server per request and not once at its start.
  server_->host_tools_service = MakeHostTools(*server_);
  // The service exists but was never told to start an instance, so the built-in entry is enabled
  // and not loaded.
  njson idle = status();
  EXPECT_EQ(idle["project_folders"], njson::array());
  EXPECT_EQ(idle["extensions"],
            njson::parse(R"([{"name":"commands","enabled":true,"loaded":false,"tool_count":7,"core":true}])"));

  {
    std::lock_guard lock(server_->mu);
    server_->preferences.host_plugins_off = "commands";
  }
  EXPECT_EQ(status()["extensions"],
            njson::parse(R"([{"name":"commands","enabled":false,"loaded":false,"tool_count":7,"core":true}])"));
  (*bridge)->Close();
  // Cleared after the bridge is closed, because status requests read this pointer.
  server_->host_tools_service.reset();
}

// The full view of host tools lists the installed plugins whether or not
// they run, with their names and versions.
TEST_F(WorkspaceControlStatusTest, TheHostToolsViewListsPluginsThatDoNotRun) {
  server_ = NewServer(false, false);
  ASSERT_FALSE(server_->profile.empty());
  std::filesystem::create_directories(server_->profile + "/plugins/notes");
  // The temporary stream closes at the end of the statement, so the manifest is complete before
  // the view reads the folder.
  std::ofstream(server_->profile + "/plugins/notes/plugin.json")
      << R"({"name":"notes","displayName":"Notes","version":"1.2.0","description":"d","engines":{"tolv":">=0.1.0"},)"
         R"("kind":"host","permissions":[],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";
  hosttools::HostToolsView v = HostToolsViewOf(*server_);
  // The built-in commands entry and the plugin from disk. This test makes no host-tools service,
  // so notes is found through its manifest alone.
  ASSERT_EQ(v.plugins.size(), 2u);
  EXPECT_EQ(v.plugins[0].name, "commands");
  EXPECT_EQ(v.plugins[1].name, "notes");
  EXPECT_EQ(v.plugins[1].display_name, "Notes");
  EXPECT_EQ(v.plugins[1].version, "1.2.0");
  // Not loaded because nothing runs it, yet enabled because it has not been switched off; an
  // installed plugin needs no entry in the preferences to count as on.
  EXPECT_FALSE(v.plugins[1].loaded);
  EXPECT_TRUE(v.plugins[1].enabled);
  EXPECT_EQ(v.plugins[1].problem, "");
}

}  // namespace
}  // namespace tolv::workbench
