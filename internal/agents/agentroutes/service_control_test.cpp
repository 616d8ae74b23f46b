#include "internal/agents/agentroutes/service_control.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/guest/environment/preferences_test_util.h"
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/http.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/tools/hosttools/api.h"

namespace tolv::agents::agentroutes {
namespace {

using njson = nlohmann::json;

njson ViewExtensionsJson(const agents::agentroutes::HostToolsView& v) {
  njson out = njson::array();
  for (const auto& e : v.extensions) {
    out.push_back({{"name", e.name}, {"display_name", e.display_name}, {"version", e.version},
                   {"enabled", e.enabled}, {"loaded", e.loaded}, {"tool_count", e.tool_count}, {"core", e.core}});
  }
  return out;
}

tools::hosttools::HostPluginView ViewPlugin(std::string name, std::string display, size_t tools, bool enabled,
                                     bool loaded, bool built_in = false) {
  tools::hosttools::HostPluginView p;
  p.name = std::move(name);
  p.display_name = std::move(display);
  p.version = built_in ? "" : "1.2.0";
  p.enabled = enabled;
  p.loaded = loaded;
  p.built_in = built_in;
  p.tools.assign(tools, tools::hosttools::ToolInfo{"tool", "", false});
  return p;
}

// Every plugin of the view in its order, loaded or not, named in the API's
// form; a display name holding a reserved word is left out.
TEST(WorkspaceControlView, OneSummaryForEachPluginOfTheView) {
  tools::hosttools::HostToolsView view;
  view.folders = {"/p/active", "/p/other"};
  view.plugins = {ViewPlugin("commands", "", 7, true, true, true),
                  ViewPlugin("use-tolv", "Workspace control", 3, true, true),
                  ViewPlugin("notes", "Notes", 2, true, false),
                  ViewPlugin("zeta", "Tolv helper", 0, false, false)};
  agents::agentroutes::HostToolsView v = WorkspaceControlView(view);
  EXPECT_EQ(v.project_folders, (std::vector<std::string>{"/p/active", "/p/other"}));
  EXPECT_EQ(ViewExtensionsJson(v), njson::parse(R"([
    {"name":"commands","display_name":"","version":"","enabled":true,"loaded":true,"tool_count":7,"core":true},
    {"name":"workspace-control","display_name":"Workspace control","version":"1.2.0","enabled":true,
     "loaded":true,"tool_count":3,"core":false},
    {"name":"notes","display_name":"Notes","version":"1.2.0","enabled":true,"loaded":false,"tool_count":2,
     "core":false},
    {"name":"zeta","display_name":"","version":"1.2.0","enabled":false,"loaded":false,"tool_count":0,
     "core":false}])"));
}

using guest::environment::testing::MemoryPreferences;

class ServiceControlTest : public platform::testing::TempDirTest {
 protected:
  web::ResponseRecorder Call(WorkspaceControlBridge& bridge, std::string method, std::string path,
                             std::string body = "") {
    web::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    web::StringBody b(body);
    if (!body.empty()) {
      r.body = &b;
      r.content_length = static_cast<int64_t>(body.size());
      r.header.Set("Content-Type", "application/json");
    }
    r.header.Set("Authorization", "Bearer " + bridge.Token());
    web::ResponseRecorder w;
    bridge.Handler()(w, r);
    return w;
  }

  serviceapi::Registry registry_;
};

// The API of a service reads and writes the preferences the registry holds,
// through their one writer; a plugin switch that is written schedules a
// reload, a refused write none. Without host tools of the service's own the
// status shows no plugins and no drafts.
TEST_F(ServiceControlTest, ThePreferencesAndPluginSwitchesAreTheRegistrys) {
  std::filesystem::create_directories(dir_ + "/plugins/use-tolv");
  auto prefs = std::make_shared<MemoryPreferences>();
  prefs->record.claude_terminal_command = "claude --fast";
  ASSERT_FALSE(registry_.Provide<guest::environment::ServicePreferences>(prefs));
  int reloads = 0;
  auto bridge = StartWorkspaceControlBridge(registry_, dir_, [&reloads] { ++reloads; });
  ASSERT_TRUE(bridge) << bridge.error().message();

  web::ResponseRecorder status = Call(**bridge, "GET", "/status");
  ASSERT_EQ(status.status(), 200) << status.body();
  njson st = njson::parse(status.body());
  EXPECT_EQ(st["extensions"], njson::array());
  EXPECT_EQ(st["project_folders"], njson::array());
  EXPECT_EQ(st["pending_draft_count"], 0);
  EXPECT_NE(status.body().find("claude --fast"), std::string::npos) << status.body();

  prefs->refuse = true;
  web::ResponseRecorder refused =
      Call(**bridge, "POST", "/extensions", R"({"action":"disable","name":"workspace-control"})");
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), "workbench.json is read-only\n");
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(prefs->Copy().host_plugins_off, "");

  prefs->refuse = false;
  web::ResponseRecorder off =
      Call(**bridge, "POST", "/extensions", R"({"action":"disable","name":"workspace-control"})");
  ASSERT_EQ(off.status(), 200) << off.body();
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(prefs->writes, 1);
  EXPECT_EQ(prefs->Copy().host_plugins_off, "use-tolv");

  web::ResponseRecorder command =
      Call(**bridge, "POST", "/preferences", R"({"claude_terminal_command":" claude --x "})");
  ASSERT_EQ(command.status(), 200) << command.body();
  EXPECT_EQ(prefs->writes, 2);
  EXPECT_EQ(prefs->Copy().claude_terminal_command, "claude --x");
  EXPECT_EQ(prefs->Copy().host_plugins_off, "use-tolv");
  (*bridge)->Close();
}

}  // namespace
}  // namespace tolv::agents::agentroutes
