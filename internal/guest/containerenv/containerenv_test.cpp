#include "internal/guest/containerenv/containerenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include "internal/foundation/json/nlohmann.h"
#include <sstream>

#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/ssh/auth.h"
#include "tests/fixtures/fake_container_engine/records.h"
#include "tests/support/paths.h"

namespace tolv::guest::containerenv {
namespace {

using nlohmann::json;
using platform::testing::TempDirTest;

constexpr char kImage[] = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kHostKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG7bDgC3lmG0wqOeUB9xp2mJ3bfmFw2Ybl3SgOhCNsTH";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Message(const base::Error& e) { return e ? e.message() : ""; }

TEST(ValidateTest, Rules) {
  auto good = [] {
    Config c;
    c.engine = "docker";
    c.executable = "/usr/bin/docker";
    c.socket = "unix:///run/user/1000/docker.sock";
    c.image = kImage;
    c.cpus = 2;
    c.memory_bytes = 536870912;
    return c;
  };
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* error;
  };
  const Case cases[] = {
      {"good", [](Config&) {}, ""},
      {"engine", [](Config& c) { c.engine = "lxc"; }, "容器引擎必须是 rootless Docker 或 Podman"},
      {"windows path", [](Config& c) { c.executable = "C:\\docker.exe"; },
       "容器引擎必须使用绝对路径"},
      {"relative", [](Config& c) { c.executable = "docker"; }, "容器引擎必须使用绝对路径"},
      {"newline", [](Config& c) { c.executable = "/usr/bin/docker\n"; },
       "容器引擎必须使用绝对路径"},
      {"socket query", [](Config& c) { c.socket = "unix:///run/docker.sock?x"; },
       "Docker 必须使用独立的本机 rootless Unix socket"},
      {"socket fragment", [](Config& c) { c.socket = "unix:///run/docker.sock#x"; },
       "Docker 必须使用独立的本机 rootless Unix socket"},
      {"socket tcp", [](Config& c) { c.socket = "tcp://127.0.0.1:2375"; },
       "Docker 必须使用独立的本机 rootless Unix socket"},
      {"podman socket", [](Config& c) { c.engine = "podman"; },
       "Podman 运行环境不使用远程服务 socket"},
      {"podman",
       [](Config& c) {
         c.engine = "podman";
         c.socket.clear();
       },
       ""},
      {"tag", [](Config& c) { c.image = "debian:12"; },
       "容器镜像必须固定为 SHA-256 image ID 或 registry digest"},
      {"digest",
       [](Config& c) { c.image = std::string("registry.example/tolv/guest:1@") + (kImage); }, ""},
      {"digest upper", [](Config& c) { c.image = "SHA256:0123"; },
       "容器镜像必须固定为 SHA-256 image ID 或 registry digest"},
      {"cpus 0", [](Config& c) { c.cpus = 0; }, "容器 CPU 或内存限制无效"},
      {"cpus 257", [](Config& c) { c.cpus = 257; }, "容器 CPU 或内存限制无效"},
      {"cpus 256", [](Config& c) { c.cpus = 256; }, ""},
      {"memory", [](Config& c) { c.memory_bytes = 536870911; }, "容器 CPU 或内存限制无效"},
  };
  for (const auto& c : cases) {
    Config config = good();
    c.change(config);
    EXPECT_EQ(Message(Validate(config)), c.error) << c.name;
  }
}

class EngineTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    engine_dir_ = dir_ + "/engine";
    std::filesystem::create_directories(engine_dir_);
    engine_ = engine_dir_ + "/engine";
    std::filesystem::copy_file(TOLV_FAKE_CONTAINER_ENGINE, engine_);
    ::chmod(engine_.c_str(), 0755);
    profile_ = dir_ + "/config";
    ASSERT_FALSE(platform::EnsurePrivateDir(profile_));
    SetScenario(json::object());
  }

  void WriteConfig(const json& config) {
    ASSERT_FALSE(platform::WritePrivateFile(profile_ + "/container.json", config.dump()));
  }
  json DockerConfig() {
    return {{"engine", "docker"},
            {"executable", engine_},
            {"socket", "unix:///run/user/1000/docker.sock"},
            {"image", kImage},
            {"cpus", 4},
            {"memory_bytes", 4294967296}};
  }
  void SetScenario(json s) {
    std::ofstream(engine_dir_ + "/scenario.json") << s.dump();
    std::filesystem::remove(engine_dir_ + "/exec-count");
  }
  std::vector<json> Calls() {
    std::vector<json> out;
    std::ifstream in(engine_dir_ + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  Runtime Load(Options o = {}) {
    auto rt = Runtime::Load(profile_, std::move(o));
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().message());
    return rt ? std::move(*rt) : Runtime::Load(profile_).value();
  }
  base::Context Ctx() { return base::Context::Background(); }

  // A container record of the engine's inspection, confined as required.
  json Container(const std::string& identity, const std::string& name, bool running = false) {
    return testing::ConfinedContainer(identity, name, running);
  }
  json Scenario(json containers) {
    // A braced list of one record reads as the record itself.
    if (containers.is_object()) containers = json::array({containers});
    std::string ids;
    for (const auto& c : containers) ids += c["Id"].get<std::string>() + "\n";
    return {{"info_security",
             {{"stdout", "[\"name=seccomp,profile=builtin\",\"name=rootless\"]\nsystemd\n2\n"}}},
            {"info_storage", {{"stdout", "/home/u/.local/share/docker\n"}}},
            {"ls", {{"stdout", ids}}},
            {"inspect", {{"stdout", containers.dump()}}}};
  }

  std::string engine_dir_, engine_, profile_;
};

TEST_F(EngineTest, LoadRefusals) {
  EXPECT_FALSE(Configured(profile_));
  auto missing = Runtime::Load(profile_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));

  json extra = DockerConfig();
  extra["extra"] = 1;
  WriteConfig(extra);
  EXPECT_TRUE(Configured(profile_));
  EXPECT_EQ(Runtime::Load(profile_).error().message(), "容器配置格式无效");
  ASSERT_FALSE(platform::WritePrivateFile(profile_ + "/container.json",
                                          DockerConfig().dump() + DockerConfig().dump()));
  EXPECT_EQ(Runtime::Load(profile_).error().message(), "容器配置必须只有一个 JSON 对象");
  ASSERT_FALSE(
      platform::WritePrivateFile(profile_ + "/container.json", DockerConfig().dump() + " 1"));
  EXPECT_EQ(Runtime::Load(profile_).error().message(), "容器配置必须只有一个 JSON 对象");
  ASSERT_FALSE(platform::WritePrivateFile(profile_ + "/container.json",
                                          "{\"engine\":\"" + std::string(70000, 'x') + "\"}"));
  EXPECT_EQ(Runtime::Load(profile_).error().message(), "容器配置格式无效");
  json bad = DockerConfig();
  bad["cpus"] = 0;
  WriteConfig(bad);
  EXPECT_EQ(Runtime::Load(profile_).error().message(), "容器 CPU 或内存限制无效");
}

TEST_F(EngineTest, IdentityNamesAndCommand) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  const std::string digest = crypto::Sha256Hex(profile_);
  EXPECT_EQ(rt.identity(), digest.substr(0, 32));
  EXPECT_EQ(rt.Name(), "tolv-" + rt.identity());
  EXPECT_EQ(rt.SSHTarget(), "tolv-container");
  EXPECT_EQ(rt.InstanceDir(), profile_ + "/state/container/environment");
  proc::Command cmd = rt.EngineCommand({"info"});
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--config", rt.InstanceDir() + "/client-config", "--host",
                                      "unix:///run/user/1000/docker.sock", "info"}));
  proc::Command guest = rt.GuestCommand({"-T", "tolv-container", "true"});
  EXPECT_EQ(guest.name, "ssh");
  EXPECT_EQ(guest.args, (std::vector<std::string>{
                            "-F", rt.SSHConfig(), "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                            "-o", "ForwardAgent=no", "-o", "ClearAllForwardings=yes", "-o",
                            "ConnectTimeout=3", "-T", "tolv-container", "true"}));
}

TEST_F(EngineTest, EngineEnvironmentDropsSelectingVariables) {
  json podman = DockerConfig();
  podman["engine"] = "podman";
  podman.erase("socket");
  WriteConfig(podman);
  Runtime rt = Load();
  ::setenv("DOCKER_HOST", "tcp://elsewhere", 1);
  ::setenv("CONTAINER_CONNECTION", "remote", 1);
  ::setenv("DOCKER_HOSTNAME", "kept", 1);
  SetScenario(Scenario(json::array()));
  auto out = rt.Output(Ctx(), {"container", "ls"});
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("CONTAINER_CONNECTION");
  ::unsetenv("DOCKER_HOSTNAME");
  ASSERT_TRUE(out) << out.error().message();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json({"container", "ls"}));
  EXPECT_FALSE(calls[0]["env"].contains("DOCKER_HOST"));
  EXPECT_FALSE(calls[0]["env"].contains("CONTAINER_CONNECTION"));
  EXPECT_EQ(calls[0]["env"]["DOCKER_HOSTNAME"], "kept");
}

TEST_F(EngineTest, OutputFailuresAndLimits) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  SetScenario({{"ls", {{"stderr", "  permission denied\n"}, {"exit", 1}}}});
  auto failed = rt.Output(Ctx(), {"container", "ls"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "容器引擎操作失败: exit status 1: permission denied");
  SetScenario({{"ls", {{"stdout", std::string(1048577, 'x')}}}});
  auto big = rt.Output(Ctx(), {"container", "ls"});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with(
      "容器引擎操作失败: container engine output limit exceeded"));
  SetScenario({{"ls", {{"stdout", std::string(1048576, 'x')}}}});
  auto exact = rt.Output(Ctx(), {"container", "ls"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1048576u);
  SetScenario({{"ls", {{"stderr", std::string(4097, 'e')}, {"exit", 0}}}});
  EXPECT_FALSE(rt.Output(Ctx(), {"container", "ls"}));
}

TEST_F(EngineTest, NoContainer) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  SetScenario(Scenario(json::array()));
  auto state = rt.StateOf(Ctx());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->exists);
  EXPECT_EQ(state->cpus, 4);
  EXPECT_EQ(state->memory_bytes, 4294967296);
  EXPECT_EQ(state->storage_path, "/home/u/.local/share/docker");
  auto in = rt.Inspect(Ctx());
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_TRUE(in->rootless);
  EXPECT_FALSE(in->state.exists);
  auto id = rt.CurrentIdentity(Ctx());
  ASSERT_TRUE(id);
  EXPECT_FALSE(*id);
}

TEST_F(EngineTest, ContainerChoice) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  const std::string id = rt.identity();
  SetScenario(
      Scenario({Container(id, "tolv-" + id), Container(id, "tolv-" + id + "-archive-0123abcd")}));
  auto state = rt.StateOf(Ctx());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->exists);
  EXPECT_EQ(state->container_id, "c0ffeetolv-" + id);
  EXPECT_EQ(state->cpus, 4);
  auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"][4], "container");
  EXPECT_EQ(calls[0]["args"][8], "label=cn.tolv.profile=" + id);

  SetScenario(Scenario({Container(id, "tolv-" + id), Container(id, "other")}));
  EXPECT_EQ(rt.StateOf(Ctx()).error().message(), "容器标识不唯一");
  SetScenario(Scenario({Container("0000", "tolv-x")}));
  EXPECT_EQ(rt.StateOf(Ctx()).error().message(), "容器身份与当前 Tolv 配置不匹配");
  SetScenario(Scenario({Container(id, "tolv-x")}));
  auto s = Scenario({Container(id, "tolv-x")});
  s["inspect"]["stdout"] = "not json";
  SetScenario(s);
  EXPECT_EQ(rt.StateOf(Ctx()).error().message(), "容器身份与当前 Tolv 配置不匹配");
}

TEST_F(EngineTest, ConfinementChecks) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  const std::string id = rt.identity();
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"confined", [](json&) {}, ""},
      {"privileged", [](json& c) { c["HostConfig"]["Privileged"] = true; },
       "容器必须使用独立命名空间和禁用默认网络，不能启用特权模式"},
      {"network", [](json& c) { c["HostConfig"]["NetworkMode"] = "bridge"; },
       "容器必须使用独立命名空间和禁用默认网络，不能启用特权模式"},
      {"pid host", [](json& c) { c["HostConfig"]["PidMode"] = "host"; },
       "容器必须使用独立命名空间和禁用默认网络，不能启用特权模式"},
      {"binds", [](json& c) { c["HostConfig"]["Binds"] = {"/home:/home"}; },
       "容器不能直接挂载宿主目录"},
      {"extra host", [](json& c) { c["HostConfig"]["ExtraHosts"] = {"tolv:127.0.0.1"}; },
       "容器只允许当前主机名的固定回环地址"},
      {"volume",
       [](json& c) {
         c["Mounts"] = {{{"Type", "volume"}}};
       },
       "容器存在未经 Tolv 文件共享授权的挂载"},
      {"device path",
       [](json& c) {
         c["HostConfig"]["Devices"] = {
             {{"PathOnHost", "/dev/fuse"}, {"PathInContainer", "/dev/other"}}};
       },
       "容器存在额外宿主设备"},
      {"tun",
       [](json& c) {
         c["HostConfig"]["Devices"] = {
             {{"PathOnHost", "/dev/net/tun"}, {"PathInContainer", "/dev/net/tun"}}};
       },
       ""},
      {"capability", [](json& c) { c["HostConfig"]["CapAdd"] = {"SYS_PTRACE"}; },
       "容器存在额外系统权限"},
      {"slice", [](json& c) { c["HostConfig"]["CgroupParent"] = "user.slice"; },
       "已有容器缺少当前配置的宿主资源边界；保留原数据，拒绝无约束启动"},
      {"identity host",
       [](json& c) {
         c["Config"]["Labels"]["cn.tolv.guest-identity"] =
             R"({"hostname":"DESKTOP-ABC1234","uuid":"0123abcd-0123-4abc-8def-0123456789ab","macAddress":"02:11:22:33:44:55","gatewayMacAddress":"06:11:22:33:44:56"})";
       },
       "container hostname differs from its saved identity"},
      {"identity bad",
       [](json& c) { c["Config"]["Labels"]["cn.tolv.guest-identity"] = "{\"x\":1}"; },
       "invalid container guest identity"},
  };
  for (const auto& c : cases) {
    json container = Container(id, "tolv-" + id);
    c.change(container);
    SetScenario(Scenario({container}));
    auto in = rt.Inspect(Ctx());
    EXPECT_EQ(in ? "" : in.error().message(), c.error) << c.name;
    if (in) {
      EXPECT_EQ(in->evidence,
                "rootless 引擎；无默认网络或宿主目录挂载；等待运行中的网络与文件共享检查");
    }
  }
  // Not rootless; no systemd with cgroup v2.
  auto s = Scenario({Container(id, "tolv-" + id)});
  s["info_security"]["stdout"] = "[\"name=seccomp\"]\nsystemd\n2\n";
  SetScenario(s);
  EXPECT_EQ(rt.Inspect(Ctx()).error().message(), "Tolv 容器必须由独立 rootless 引擎运行");
  s["info_security"]["stdout"] = "[\"name=rootless\"]\ncgroupfs\n2\n";
  SetScenario(s);
  EXPECT_EQ(rt.Inspect(Ctx()).error().message(),
            "容器引擎必须使用 systemd 和 cgroup v2，以执行 CPU、内存与进程数限额");
  s["info_security"]["stdout"] = "garbage";
  SetScenario(s);
  EXPECT_EQ(rt.Inspect(Ctx()).error().message(), "无法确认 Docker 安全配置");
}

TEST_F(EngineTest, CurrentIdentityFromLabel) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  const std::string id = rt.identity();
  json container = Container(id, "tolv-" + id);
  container["Config"]["Hostname"] = "DESKTOP-ABC1234";
  container["HostConfig"]["ExtraHosts"] = {"DESKTOP-ABC1234:127.0.1.1"};
  container["Config"]["Labels"]["cn.tolv.guest-identity"] =
      R"({"hostname":"DESKTOP-ABC1234","uuid":"0123abcd-0123-4abc-8def-0123456789ab","macAddress":"02:11:22:33:44:55","gatewayMacAddress":"06:11:22:33:44:56"})";
  SetScenario(Scenario({container}));
  auto identity = rt.CurrentIdentity(Ctx());
  ASSERT_TRUE(identity) << identity.error().message();
  ASSERT_TRUE(*identity);
  EXPECT_EQ((*identity)->hostname, "DESKTOP-ABC1234");
  EXPECT_TRUE(rt.Inspect(Ctx()));
  container["Config"]["Labels"]["cn.tolv.guest-identity"] = std::string(1025, ' ');
  SetScenario(Scenario({container}));
  EXPECT_EQ(rt.CurrentIdentity(Ctx()).error().message(), "invalid container guest identity");
}

TEST_F(EngineTest, RunningContainer) {
  WriteConfig(DockerConfig());
  std::string gate_run = "run-1";
  Options o;
  o.gate_run_id = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    return gate_run;
  };
  Runtime rt = Load(o);
  const std::string id = rt.identity();
  SetScenario(Scenario({Container(id, "tolv-" + id, true)}));
  EXPECT_EQ(rt.Inspect(Ctx()).error(), ErrMountCheckLinux());
  auto plain = rt.StateOf(Ctx());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->running);
  EXPECT_FALSE(plain->ready);
  EXPECT_EQ(plain->cpus, 0);
  EXPECT_EQ(plain->memory_bytes, 0);
  EXPECT_EQ(plain->pid, 4242);
  EXPECT_EQ(plain->mount_error, "容器挂载检查仅支持 Linux");
  EXPECT_EQ(plain->resource_error, "容器资源边界仅支持 Linux");
  EXPECT_TRUE(plain->browser_address.empty());

  json record = {{"container_id", "c0ffeetolv-" + id},
                 {"pid", 4242},
                 {"run_id", "run-1"},
                 {"ssh_address", "127.0.0.1:2222"},
                 {"browser_address", "127.0.0.1:18080"},
                 {"vnc_address", "[::1]:15900"},
                 {"shared", true},
                 {"shared_directory", profile_ + "/environment"}};
  ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/network.json", record.dump()));
  auto state = rt.StateOf(Ctx());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->browser_address, "127.0.0.1:18080");
  EXPECT_EQ(state->vnc_address, "[::1]:15900");
  EXPECT_FALSE(state->ready);

  gate_run = "run-2";
  EXPECT_TRUE(rt.StateOf(Ctx())->browser_address.empty());
  gate_run = "run-1";
  for (const char* edge : {"127.0.0.1:1024", "127.0.0.1:65535"}) {
    json r = record;
    r["browser_address"] = edge;
    ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/network.json", r.dump()));
    EXPECT_EQ(rt.StateOf(Ctx())->browser_address, edge);
  }
  for (const char* bad : {"127.0.0.1:80", "127.0.0.1:1023", "127.0.0.1:65536", "10.0.0.1:2222",
                          "localhost:2222"}) {
    json r = record;
    r["browser_address"] = bad;
    ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/network.json", r.dump()));
    EXPECT_TRUE(rt.StateOf(Ctx())->browser_address.empty()) << bad;
  }
  json other = record;
  other["shared_directory"] = "/elsewhere";
  ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/network.json", other.dump()));
  EXPECT_EQ(
      rt.StateOf(Ctx())->mount_error,
      "下载目录与运行中的文件共享不一致，请保存工作后完整停止并重新启动环境；文件和登录状态会保留");
}

TEST_F(EngineTest, RefusalsOfThisPlatform) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  EXPECT_EQ(rt.Prepare(Ctx()), ErrLinuxOnly());
  EXPECT_EQ(rt.Stop(Ctx()), ErrLinuxOnly());
  EXPECT_EQ(rt.ServeNetwork(Ctx(), "r"), ErrLinuxOnly());
  EXPECT_EQ(rt.Start(Ctx(), profile_ + "/config.json"), ErrLinuxOnly());
  struct stat st {};
  ASSERT_EQ(::stat(rt.InstanceDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* bad : {"0123ABCD", "0123abc", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_EQ(rt.ArchiveCurrent(Ctx(), bad).error().message(), "归档标识无效") << bad;
    EXPECT_EQ(rt.RestoreArchive(Ctx(), bad).message(), "归档标识无效") << bad;
    EXPECT_EQ(rt.DeleteArchive(Ctx(), bad).message(), "归档标识无效") << bad;
  }
  EXPECT_EQ(rt.ArchiveCurrent(Ctx(), "0123abcd").error(), ErrLinuxOnly());
  EXPECT_EQ(rt.DeleteArchive(Ctx(), "0123abcd"), ErrLinuxOnly());
  EXPECT_EQ(*rt.ArchiveContainerName("0123abcd"), rt.Name() + "-archive-0123abcd");
  guestprofile::Profile bad_profile;
  vm::store::Identity identity;
  EXPECT_EQ(rt.PrepareFresh(Ctx(), bad_profile, identity).message(),
            "客机创建配置版本或扩展标识无效");
}

class AccessTest : public EngineTest {
 protected:
  json AccessScenario(std::vector<json> execs) {
    json s = Scenario(json::array());
    s["exec"] = std::move(execs);
    return s;
  }
  std::vector<json> ExecCalls() {
    std::vector<json> out;
    for (auto& c : Calls()) {
      std::vector<std::string> args = c["args"];
      if (std::find(args.begin(), args.end(), "exec") != args.end()) out.push_back(c);
    }
    return out;
  }
};

TEST_F(AccessTest, StoppedContainerIsRefused) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  SetScenario(Scenario({Container(rt.identity(), "tolv-" + rt.identity())}));
  EXPECT_EQ(rt.InstallAccess(Ctx()).message(), "请先启动容器");
  EXPECT_FALSE(std::filesystem::exists(rt.InstanceDir() + "/id_ed25519"));
  SetScenario(Scenario({Container(rt.identity(), "tolv-" + rt.identity(), true)}));
  EXPECT_EQ(rt.InstallAccess(Ctx()), ErrMountCheckLinux());
}

TEST_F(AccessTest, OrdinaryHostWithoutProfilePinsTheHostKey) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  SetScenario(AccessScenario({{{"stdout", std::string(kHostKey) + " root@container\n"}}}));
  ASSERT_FALSE(rt.InstallAccessInto(Ctx(), "cid"));
  auto execs = ExecCalls();
  ASSERT_EQ(execs.size(), 1u);  // only the key step
  std::vector<std::string> args = execs[0]["args"];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 11),
            (std::vector<std::string>{"exec", "-i", "--user", "0", "cid", "/bin/sh", "-c"}));
  EXPECT_NE(args.back().find("test -d /home/tolv\n"), std::string::npos);
  const std::string key_line = execs[0]["stdin"];
  EXPECT_TRUE(key_line.starts_with("ssh-ed25519 ")) << key_line;
  EXPECT_EQ(std::count(key_line.begin(), key_line.end(), ' '), 1);

  // The private key: 0600, OpenSSH form with our comment, its public half
  // the line the guest received.
  const std::string key_path = rt.InstanceDir() + "/id_ed25519";
  EXPECT_FALSE(platform::CheckPrivateFile(key_path));
  const std::string pem = ReadFile(key_path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  auto parsed = ssh::PrivateKey::Parse(pem, "");
  ASSERT_TRUE(parsed) << parsed.error().message();
  proc::Command keygen;
  keygen.name = "/usr/bin/ssh-keygen";
  keygen.args = {"-y", "-f", key_path};
  auto pub = proc::Run(Ctx(), keygen);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->out, key_line.substr(0, key_line.size() - 1) + " Tolv container\n");

  const std::string known = rt.InstanceDir() + "/known_hosts";
  EXPECT_EQ(ReadFile(known), "tolv-container-" + rt.identity() + " " + kHostKey + "\n");
  EXPECT_FALSE(platform::CheckPrivateFile(known));

  // Again: nothing changes. A new host key is refused.
  ASSERT_FALSE(rt.InstallAccessInto(Ctx(), "cid"));
  EXPECT_EQ(ReadFile(key_path), pem);
  SetScenario(AccessScenario(
      {{{"stdout",
         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ2S6vcRYdaXzI7AqUUnLpGQvBR9hMyBnFb8whKz0xEe\n"}}}));
  EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(),
            "容器 SSH 主机密钥已变化；拒绝覆盖信任记录");
  EXPECT_EQ(ReadFile(known), "tolv-container-" + rt.identity() + " " + kHostKey + "\n");
}

TEST_F(AccessTest, HostKeyAnswers) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  for (const std::string& answer :
       {std::string("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDD\n"),
        std::string(kHostKey) + "\nextra\n", std::string("garbage\n")}) {
    SetScenario(AccessScenario({{{"stdout", answer}}}));
    EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(), "容器 SSH 主机密钥无效") << answer;
  }
  SetScenario(AccessScenario({{{"exit", 1}}}));
  EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(), "无法配置容器 SSH 访问");
  EXPECT_FALSE(std::filesystem::exists(rt.InstanceDir() + "/known_hosts"));
}

TEST_F(AccessTest, EmptyRecordsAreWrittenAnewAndBadKeyKept) {
  WriteConfig(DockerConfig());
  Runtime rt = Load();
  ASSERT_FALSE(platform::EnsurePrivateDir(rt.InstanceDir()));
  ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/id_ed25519", ""));
  ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/known_hosts", ""));
  SetScenario(AccessScenario({{{"stdout", std::string(kHostKey) + "\n"}}}));
  ASSERT_FALSE(rt.InstallAccessInto(Ctx(), "cid"));
  EXPECT_FALSE(ReadFile(rt.InstanceDir() + "/id_ed25519").empty());
  EXPECT_FALSE(ReadFile(rt.InstanceDir() + "/known_hosts").empty());
  ASSERT_FALSE(platform::WritePrivateFile(rt.InstanceDir() + "/id_ed25519", "not a key"));
  EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(), "容器 SSH 密钥无效；未覆盖现有密钥");
  EXPECT_EQ(ReadFile(rt.InstanceDir() + "/id_ed25519"), "not a key");
}

TEST_F(AccessTest, ProfileAndManagedScripts) {
  WriteConfig(DockerConfig());
  guestprofile::Options o;
  o.username = "robin07";
  o.browser_username = "sage42";
  o.work_home = "/home/robin";
  ASSERT_TRUE(guestprofile::Create(profile_, o));
  bool managed = false;
  Options opts;
  opts.managed_host = [&] { return managed; };
  Runtime rt = Load(opts);

  SetScenario(AccessScenario({json::object(), {{"stdout", std::string(kHostKey) + "\n"}}}));
  ASSERT_FALSE(rt.InstallAccessInto(Ctx(), "cid"));
  auto execs = ExecCalls();
  ASSERT_EQ(execs.size(), 2u);
  std::vector<std::string> account = execs[0]["args"];
  ASSERT_GE(account.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(account.end() - 5, account.end()),
            (std::vector<std::string>{"sh", "robin07", "sage42", "/home/robin", "/home/sage42"}));
  const std::string script = account[account.size() - 6];
  EXPECT_NE(script.find("usermod -l \"$work\" -d \"$work_home\" -m tolv"), std::string::npos);
  EXPECT_NE(script.find("/etc/sudoers.d/tolv\n"), std::string::npos);
  std::vector<std::string> key = execs[1]["args"];
  EXPECT_NE(key.back().find("test -d /home/robin\n"), std::string::npos);

  // Managed: the account script without the grant, then the control account.
  managed = true;
  std::filesystem::remove(rt.InstanceDir() + "/known_hosts");
  std::filesystem::remove(engine_dir_ + "/calls.jsonl");
  SetScenario(
      AccessScenario({json::object(), json::object(), {{"stdout", std::string(kHostKey) + "\n"}}}));
  ASSERT_FALSE(rt.InstallAccessInto(Ctx(), "cid"));
  execs = ExecCalls();
  ASSERT_EQ(execs.size(), 3u);
  std::vector<std::string> first = execs[0]["args"];
  EXPECT_EQ(first[first.size() - 6].find("sudoers.d/tolv\n"), std::string::npos);
  std::vector<std::string> control = execs[1]["args"];
  EXPECT_EQ(control.back(), "robin07");
  EXPECT_NE(control[control.size() - 3].find(
                "useradd -u 1099 -g 1099 -d /home/tolv-ctl -m -s /bin/sh tolv-ctl"),
            std::string::npos);

  // The exit status 75 of the ssh wait, and other failures.
  SetScenario(AccessScenario({{{"exit", 75}}}));
  EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(),
            "容器 SSH 服务 30 秒内未就绪，请稍后重试启动；原容器文件已保留");
  SetScenario(AccessScenario({{{"exit", 1}}}));
  EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(), "无法初始化新容器账户；原容器文件已保留");
  SetScenario(AccessScenario({json::object(), {{"exit", 1}}}));
  EXPECT_EQ(rt.InstallAccessInto(Ctx(), "cid").message(),
            "无法初始化托管容器权限隔离账户；原容器文件已保留");
}

TEST_F(AccessTest, ManagedHostWithoutProfileRunsControlScriptForTolv) {
  WriteConfig(DockerConfig());
  Options opts;
  opts.managed_host = [] { return true; };
  Runtime rt = Load(opts);
  SetScenario(AccessScenario({json::object(), {{"stdout", std::string(kHostKey) + "\n"}}}));
  ASSERT_FALSE(rt.InstallAccessInto(Ctx(), "cid"));
  auto execs = ExecCalls();
  ASSERT_EQ(execs.size(), 2u);
  std::vector<std::string> control = execs[0]["args"];
  EXPECT_EQ(control.back(), "tolv");
}

}  // namespace
}  // namespace tolv::guest::containerenv
