#include "internal/agents/agentcli/doctor.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::agents::agentcli {
namespace {

json::Value Status(const char* text) { return *json::Parse(text); }

TEST(EnvironmentCheck, FirstRuleWins) {
  struct Case {
    const char* status;
    const char* code;
    const char* state;
    const char* next;
  };
  for (const Case& c : {
           Case{R"({"job":{"id":"j1","running":true},"network_error":"x"})", "job_running",
                "waiting", "job j1"},
           Case{R"({"job":{"id":"j1","error":"bad"}})", "job_failed", "blocked", "diagnostics"},
           Case{R"({"environment_update_required":true,"ready":true,"vm_running":true})",
                "environment_update_required", "blocked", "environment.update"},
           Case{R"({"ready":true,"vm_running":false})", "environment_not_ready", "blocked",
                "environment.start"},
           Case{R"({"ready":true,"vm_running":true,"network_error":"dns"})", "network_not_ready",
                "blocked", "inspect_network_policy"},
           Case{R"({"ready":true,"vm_running":true,"network_paused":true})", "network_paused",
                "blocked", "network.check"},
           Case{R"({"ready":true,"vm_running":true,"safety":{"gate":{"mode":"checking"}}})",
                "network_checking", "waiting", "status"},
           Case{R"({"ready":true,"vm_running":true})", "environment_ready", "ok", ""},
           Case{R"({"ready":true,"vm_running":true,"network_open":true})", "environment_ready",
                "ok", ""},
           Case{R"({"ready":true,"vm_running":true,"network_open":false})", "network_closed",
                "blocked", "network.check"},
       }) {
    json::Value v = EnvironmentCheck(Status(c.status));
    EXPECT_EQ(v["code"], c.code) << c.status;
    EXPECT_EQ(v["status"], c.state) << c.status;
    EXPECT_EQ(v["next_action"], c.next) << c.status;
  }
}

class HostCheckTest : public platform::testing::TempDirTest {};

TEST_F(HostCheckTest, ClientAndContainerAreNotApplicable) {
  base::Context ctx;
  json::Value client = HostVirtualizationCheck(ctx, dir_, true);
  EXPECT_EQ(client["code"], "host_virtualization_not_applicable");
  EXPECT_EQ(client["status"], "not_applicable");
  EXPECT_EQ(client["next_action"], "");
  EXPECT_EQ(client["platform"], HostPlatformText());
  EXPECT_NE(client["message"].get<std::string>().find("轻量客户端"), std::string::npos);

  std::ofstream(Path("container.json")) << "{}";
  json::Value container = HostVirtualizationCheck(ctx, dir_, false);
  EXPECT_EQ(container["code"], "host_virtualization_not_applicable");
  EXPECT_EQ(container["message"], "此配置使用容器运行时，不启动本机虚拟机，不检查本机硬件虚拟化。");
}

TEST_F(HostCheckTest, ContainerDoctorSkipsTheSocketPaths) {
  std::ofstream(Path("container.json")) << "{}";
  json::Value report = Doctor(base::Context(), Path("config.json"), false);
  for (const auto& check : report["checks"]) {
    EXPECT_NE(check["code"].get<std::string>().rfind("vuvu_", 0), 0u) << check.dump();
  }
  EXPECT_EQ(report["checks"][1]["code"], "host_virtualization_not_applicable");
}

TEST_F(HostCheckTest, PrivateRecordsAreChecked) {
  std::ofstream(Path("account.json")) << "{}";
  ASSERT_EQ(::chmod(Path("account.json").c_str(), 0644), 0);
  json::Value report = Doctor(base::Context(), Path("config.json"), true);
  bool found = false;
  for (const auto& check : report["checks"]) {
    if (check["code"] == "private_file_permissions") {
      found = true;
      EXPECT_EQ(check["next_action"], "repair_profile_permissions");
    }
  }
  EXPECT_TRUE(found) << report.dump();
  ASSERT_EQ(::chmod(Path("account.json").c_str(), 0600), 0);
  json::Value fixed = Doctor(base::Context(), Path("config.json"), true);
  for (const auto& check : fixed["checks"]) EXPECT_NE(check["code"], "private_file_permissions");
}

}  // namespace
}  // namespace tolv::agents::agentcli
