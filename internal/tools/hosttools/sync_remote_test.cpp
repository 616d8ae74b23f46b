#include "internal/tools/hosttools/sync_remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/tools/plugins/archive.h"

namespace tolv::tools::hosttools {
namespace {

using testing::ControlWindow;
using testing::WritePluginFolder;

std::string SyncManifest(const std::string& name, const std::string& version, const std::string& kind,
                         const std::string& permissions) {
  return R"({"name":")" + name + R"(","version":")" + version +
         R"(","description":"d","engines":{"tolv":">=0.2.0"},"kind":")" + kind + R"(","permissions":)" +
         permissions + R"(,"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";
}

class SyncRemoteTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    PluginSyncEnv env;
    env.config_dir = Path("cfg");
    env.version = "0.2.5";
    env.state = [this] {
      PluginSyncEnv::State st;
      st.closing = closing_;
      st.ready = true;
      return st;
    };
    env.headless = [this] { return headless_.load(); };
    env.plugin_control_view = ControlWindow;
    env.close_tools = [this] { ++closes_; };
    env.ensure_tools = [this] {
      ++ensures_;
      return base::Error{};
    };
    env.op = &op_;
    sync_ = std::make_unique<HostPluginSync>(std::move(env));
  }
  std::string Archive(const std::string& name, const std::string& kind, const std::string& permissions) {
    WritePluginFolder(Path("src"), name, SyncManifest(name, "1.0.0", kind, permissions), {{"s.py", "print(1)\n"}});
    auto a = plugins::ArchivePlugin(Path("src/" + name), name);
    EXPECT_TRUE(a) << a.error().message();
    return a ? a->bytes : "";
  }
  web::ResponseRecorder Upload(const std::string& name, const std::string& body) {
    web::StringBody b(body);
    web::Request r;
    r.method = "POST";
    r.path = "/api/host-tools/sync";
    r.raw_query = "name=" + name;
    r.header.Set("X-Control", "1");
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    sync_->HandlePost(w, r);
    return w;
  }

  std::mutex op_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> headless_{false};
  std::atomic<int> closes_{0};
  std::atomic<int> ensures_{0};
  std::unique_ptr<HostPluginSync> sync_;
};

TEST_F(SyncRemoteTest, RefusalsLeaveTheInstalledCopyAlone) {
  WritePluginFolder(Path("cfg/plugins"), "shot", SyncManifest("shot", "0.9.0", "host", "[]"));
  const std::string screen = Archive("shot", "host", R"(["screen"])");
  struct Case {
    const char* what;
    bool op_held;
    bool closing;
    bool headless;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"another operation runs", true, false, false, 409, "环境正在执行其他操作，请稍后再试\n"},
      {"the service closes", false, true, false, 503, "服务正在关闭\n"},
      {"a screen plugin on a container host", false, false, true, 409,
       "远程主机无图形桌面，不支持需要屏幕或键鼠权限的主机插件\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    closing_ = c.closing;
    headless_ = c.headless;
    std::unique_lock held(op_, std::defer_lock);
    if (c.op_held) held.lock();
    auto w = Upload("shot", screen);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.text);
    EXPECT_EQ(plugins::LoadManifest(Path("cfg/plugins/shot")).value().version, "0.9.0");
    EXPECT_EQ(closes_, 0) << "host tools were never stopped";
    for (const auto& e : std::filesystem::directory_iterator(Path("cfg/plugins")))
      EXPECT_FALSE(e.path().filename().string().starts_with(".sync-stage-")) << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(Path("cfg/plugins-removed")));

  // The same plugin as a guest plugin needs no desktop here.
  const std::string guest = Archive("shot", "guest", R"(["screen"])");
  auto w = Upload("shot", guest);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(plugins::LoadManifest(Path("cfg/plugins/shot")).value().kind, "guest");
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(ensures_, 1) << "the environment was ready";
}

}  // namespace
}  // namespace tolv::tools::hosttools
