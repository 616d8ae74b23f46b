#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/network/tailnet/tailnet.h"
#include "internal/foundation/zip/gzip.h"

namespace tolv::network::tailnet {
namespace {

const std::string kProgram = "#!/bin/sh\necho tailnet\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class TailnetInstallTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    platform::testing::TempDirTest::SetUp();
    Env env;
    env.profile = Path("profile");
    std::filesystem::create_directories(env.profile);
    env.vm_running = [this](const base::Context&) { return running_; };
    env.readiness = [] { return std::pair{true, false}; };
    env.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      scripts_.push_back(script);
      if (script.starts_with("uname -m")) return machine_ + "\n";
      return probe_;
    };
    env.payload = [this](std::string_view arch) -> base::Result<std::string> {
      arches_.emplace_back(arch);
      if (!has_payload_) return base::Fail(base::ErrNotExist());
      return zip::Gzip(kProgram);
    };
    env.linux_template = [](std::string_view script) -> base::Result<std::string> {
      std::string s(script);
      for (size_t at; (at = s.find("tolv-browser ALL=(tolv)")) != std::string::npos;)
        s.replace(at, 23, "web ALL=(dev)");
      return s;
    };
    env.ssh_target = []() -> base::Result<std::string> { return std::string("guest-target"); };
    env.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      ssh_args_.push_back(args);
      proc::Command c;
      c.name = "/bin/sh";
      c.args = {"-c", "cat > \"$0\"", Path("received")};
      return c;
    };
    env.set_message = [this](std::string_view m) { messages_.emplace_back(m); };
    env.close_host_tools = [this] { events_.push_back("close"); };
    env.ensure_host_tools = [this] { events_.push_back("ensure"); };
    env.grant = [this](const std::string& key, const std::vector<std::string>& perms) -> base::Error {
      events_.push_back("grant " + key + " " + perms.at(0));
      return {};
    };
    panel_ = std::make_unique<Tailnet>(std::move(env));
  }
  std::string Manifest() { return panel_->PluginDir() + "/plugin.json"; }

  std::unique_ptr<Tailnet> panel_;
  bool running_ = true;
  bool has_payload_ = true;
  std::string machine_ = "x86_64";
  std::string probe_;
  std::vector<std::string> scripts_, arches_, messages_, events_;
  std::vector<std::vector<std::string>> ssh_args_;
};

TEST_F(TailnetInstallTest, RefusalsCopyNothing) {
  struct Case {
    std::string name;
    bool running;
    std::string machine;
    bool payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stopped", false, "x86_64", true, "请先启动 Tolv 环境"},
      {"riscv", true, "riscv64", true, "当前客机架构尚不支持 Tailscale"},
      {"no payload", true, "x86_64", false, "此构建缺少 Tailscale 客机组件，请安装完整的 Tolv 构建"},
  };
  for (const Case& c : cases) {
    running_ = c.running;
    machine_ = c.machine;
    has_payload_ = c.payload;
    EXPECT_EQ(panel_->InstallNow().message(), c.want) << c.name;
  }
  EXPECT_TRUE(ssh_args_.empty());
  EXPECT_FALSE(panel_->PluginInstalled());
  EXPECT_TRUE(events_.empty());
}

TEST_F(TailnetInstallTest, InstallsRegistersAndGrantsOnce) {
  machine_ = "aarch64";
  ASSERT_FALSE(panel_->InstallNow());
  EXPECT_EQ(arches_, (std::vector<std::string>{"arm64"}));
  EXPECT_EQ(ReadAll(Path("received")), kProgram);
  ASSERT_EQ(ssh_args_.size(), 1u);
  const std::vector<std::string>& a = ssh_args_[0];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], "-T");
  EXPECT_EQ(a[1], "guest-target");
  EXPECT_EQ(a[2], "--");
  EXPECT_TRUE(a[3].starts_with("/bin/bash -c ")) << a[3];
  EXPECT_NE(a[3].find("web ALL=(dev) NOPASSWD: /usr/local/bin/tailnet"), std::string::npos);
  EXPECT_NE(a[3].find("rm -f /usr/local/bin/tolv-tailnet /etc/sudoers.d/tolv-tailnet"), std::string::npos);
  EXPECT_EQ(messages_, (std::vector<std::string>{"正在安装 Tailscale，已有终端和浏览器保持运行…"}));
  EXPECT_EQ(ReadAll(Manifest()), BuiltInManifest());
  EXPECT_EQ(Mode(Manifest()), 0644u);
  EXPECT_EQ(Mode(panel_->PluginDir()), 0755u);
  EXPECT_EQ(events_, (std::vector<std::string>{"close", "grant plugin:tailscale network", "ensure"}));

  events_.clear();
  ASSERT_FALSE(panel_->Install());
  EXPECT_EQ(events_, (std::vector<std::string>{"close"}));
  std::ofstream(Manifest()) << "{}";
  ASSERT_FALSE(panel_->Install());
  EXPECT_EQ(ReadAll(Manifest()), BuiltInManifest());
  EXPECT_EQ(events_, (std::vector<std::string>{"close", "close"}));
  for (const auto& e : std::filesystem::directory_iterator(panel_->PluginDir()))
    EXPECT_EQ(e.path().filename(), "plugin.json");
}

TEST_F(TailnetInstallTest, RefreshOnlyWhereTheProgramIs) {
  probe_ = "\n";
  ASSERT_FALSE(panel_->RefreshInstalled());
  EXPECT_TRUE(ssh_args_.empty());
  probe_ = "installed\n";
  ASSERT_FALSE(panel_->RefreshInstalled());
  EXPECT_EQ(ssh_args_.size(), 1u);
  EXPECT_NE(scripts_[0].find("/usr/local/bin/tolv-tailnet"), std::string::npos);
  EXPECT_TRUE(panel_->PluginInstalled());
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "ensure"), 0);
}

TEST_F(TailnetInstallTest, TheBuiltInManifestIsAValidGuestPlugin) {
  const std::string& m = BuiltInManifest();
  EXPECT_TRUE(m.ends_with("}\n"));
  auto v = json::Parse(m);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kind"], "guest");
  EXPECT_EQ((*v)["contributes"]["mcpServers"][0]["command"], (Value{"/usr/local/bin/tailnet", "mcp"}));
  auto indented = json::Write(*v, true);
  ASSERT_TRUE(indented);
}

}  // namespace
}  // namespace tolv::network::tailnet
