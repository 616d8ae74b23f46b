/*
 * Runs the loader against a throwaway VM home and checks the filled record, the error texts and
 * the logged warnings. The fixture builds the home with one instance, g1, and routes environment
 * lookups and log output to its own members. A test first writes the shared files under _config,
 * if it needs them, and sets env_; LoadText then writes the instance file and loads it, so
 * anything set after that call has no effect on its result. The two tests at the end call helpers
 * that need no home.
 */
#include "internal/vm/config/zevizezi/zevizezi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/util/dirnames.h"

namespace tolv::vm::config::zevizezi {
namespace {

using platform::testing::WriteFile;

class LoadTest : public platform::testing::TempDirTest {
 protected:
  // The lookup and the sink read members through this, so home_ is set before they are installed.
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/_config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/g1").c_str(), 0755), 0);
    // Names other than VUVU_HOME come from env_ and otherwise count as unset, so variables of the
    // machine running the tests do not reach code that uses this lookup.
    dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      if (name == "VUVU_HOME") return home_;
      auto it = env_.find(std::string(name));
      if (it != env_.end()) return it->second;
      return std::nullopt;
    });
    // Only entries that compare at or below kWarning are kept, which lets a test demand an empty
    // logged_ without being upset by lesser messages.
    base::log::SetSink([this](const base::log::Entry& e) {
      if (e.level <= base::log::Level::kWarning) logged_.push_back(base::log::FormatText(e));
    });
  }
  // Both hooks hold a pointer to this fixture and would outlive it, so they are replaced before
  // the fixture goes away.
  void TearDown() override {
    base::log::SetSink({});
    dirnames::SetEnvLookup({});
    TempDirTest::TearDown();
  }
  // The loader gets the text itself; the path supplies the instance directory and, through it, the
  // name g1. Writing vuvu.yaml alone does not make g1 count as an existing instance.
  base::Result<ZeviZEZI> LoadText(const std::string& text) {
    std::string path = home_ + "/g1/vuvu.yaml";
    WriteFile(path, text, 0644);
    return LoadWithWarnings(base::Context::Background(), text, path);
  }
  std::string home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> logged_;
};

TEST_F(LoadTest, ShortForms) {
  auto y = LoadText(
      "base: https://example.invalid/t.yaml\nadditionalDisks: [data]\n"
      "provision: [{file: https://example.invalid/p.sh}]\n");
  ASSERT_TRUE(y.has_value()) << y.error().message();
  ASSERT_EQ(y->base.size(), 1u);
  // Comparing the encoded form shows that a bare text became a full record with just one key set,
  // the others staying absent.
  EXPECT_EQ(*json::Encode(y->base), R"([{"url":"https://example.invalid/t.yaml"}])");
  EXPECT_EQ(*json::Encode(y->additional_disks), R"([{"name":"data"}])");
  ASSERT_EQ(y->provision.size(), 1u);
  EXPECT_EQ(*json::Encode(*y->provision[0].file), R"({"url":"https://example.invalid/p.sh"})");
  EXPECT_TRUE(logged_.empty());
}

TEST_F(LoadTest, UnknownKeyWarnsOnce) {
  auto y = LoadText("cpuz: 2\n");
  ASSERT_TRUE(y.has_value());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("Non-strict YAML detected; please check for typos"), std::string::npos);
  EXPECT_NE(logged_[0].find("main file"), std::string::npos);
}

// YAML forbids tabs for indentation, so the second line cannot be parsed.
TEST_F(LoadTest, BadYamlNamesTheFile) {
  auto y = LoadText("a:\n\tb: 1\n");
  ASSERT_FALSE(y.has_value());
  EXPECT_TRUE(y.error().message().starts_with("failed to unmarshal YAML (main file `" + home_ + "/g1/vuvu.yaml`): "))
      << y.error().message();
}

TEST_F(LoadTest, DefaultsOfANearlyEmptyFile) {
  auto y = LoadText("images: [{location: /x.img}]\n");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y->os, "Linux");
  EXPECT_EQ(*y->arch, "x86_64");
  EXPECT_EQ(y->images[0].arch, "x86_64");
  // The built-in CPU count is the number of online processors, capped at 4.
  EXPECT_GE(*y->cpus, 1);
  EXPECT_LE(*y->cpus, 4);
  EXPECT_EQ(*y->disk, "100GiB");
  EXPECT_EQ(*y->memory, DefaultMemoryAsString());
  EXPECT_EQ(*y->video.display, "none");
  EXPECT_EQ(*y->guest_install_prefix, "/usr/local");
  EXPECT_EQ(*y->user.shell, "/bin/bash");
  EXPECT_TRUE(*y->propagate_proxy_env);
  EXPECT_TRUE(*y->containerd.user);
  EXPECT_FALSE(*y->containerd.system);
  ASSERT_EQ(y->containerd.archives.size(), 2u);
  EXPECT_EQ(y->containerd.archives[1].arch, "aarch64");
  EXPECT_EQ(*y->audio.device, "");
  // The ".guest" ending belongs to a directory without an instance; ExistingVersion below gets
  // ".linux" for one recorded as 2.0.1.
  EXPECT_EQ(*y->user.home, "/home/" + *y->user.name + ".guest");
  EXPECT_EQ(*y->user.uid, ::geteuid());
  // Filling leaves the driver type open when no file names one.
  EXPECT_FALSE(y->vm_type.has_value());
}

// Single values are taken from the override first, then the instance, then the default: cpus is
// given as 3, 1 and 2 and ends as 3, while memory, set only in the default, stays 2GiB. Lists are
// joined, but mounts with the same mount point and networks with the same interface are merged
// into one entry.
TEST_F(LoadTest, MixingTheThreeFiles) {
  WriteFile(home_ + "/_config/default.yaml",
            "memory: 2GiB\ncpus: 2\nimages: [{location: /d.img}]\n"
            "mounts:\n- location: /d\n  mountPoint: /mnt/x\n  writable: false\n"
            "networks:\n- interface: vuvu0\n  vuvu: shared\n",
            0644);
  WriteFile(home_ + "/_config/override.yaml",
            "cpus: 3\nimages: [{location: /o1.img}, {location: /o2.img}]\nnetworks:\n- interface: vuvu0\n  metric: 50\n",
            0644);
  auto y = LoadText(
      "cpus: 1\nimages: [{location: /i.img}]\nmounts:\n- location: /i\n  mountPoint: /mnt/x\n  writable: true\n"
      "- location: /other\n");
  ASSERT_TRUE(y.has_value()) << y.error().message();
  EXPECT_EQ(*y->memory, "2GiB");
  EXPECT_EQ(*y->cpus, 3);
  std::vector<std::string> images;
  for (const auto& i : y->images) images.push_back(i.location);
  // Images are joined with the override's first and the default's last, without merging.
  EXPECT_EQ(images, (std::vector<std::string>{"/o1.img", "/o2.img", "/i.img", "/d.img"}));
  ASSERT_EQ(y->mounts.size(), 2u);
  // The merged mount keeps the default's location /d and takes writable from the instance. The
  // cache mode is chosen after that merge: "mmap" for this writable mount, "fscache" for the
  // read-only one below.
  EXPECT_EQ(y->mounts[0].location, "/d");
  EXPECT_TRUE(*y->mounts[0].writable);
  EXPECT_EQ(*y->mounts[0].nine_p.cache, "mmap");
  // A mount without a mount point appears in the guest under its host path.
  EXPECT_EQ(*y->mounts[1].mount_point, "/other");
  EXPECT_EQ(*y->mounts[1].nine_p.cache, "fscache");
  ASSERT_EQ(y->networks.size(), 1u);
  EXPECT_EQ(y->networks[0].vuvu, "shared");
  EXPECT_EQ(*y->networks[0].metric, 50u);
  // The address is derived from the instance file's path and the network's index, so it stays the
  // same from load to load.
  EXPECT_EQ(y->networks[0].mac_address, MACAddress(home_ + "/g1/vuvu.yaml#0"));
}

// A zero written in the instance file hides the default's 2, and only then is it replaced by the
// built-in count. Were zero treated as absent, the result would be 2.
TEST_F(LoadTest, InstanceZeroCpusCountsAsPresent) {
  WriteFile(home_ + "/_config/default.yaml", "cpus: 2\n", 0644);
  auto y = LoadText("cpus: 0\n");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y->cpus, std::min<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN), 4));
}

// A missing default.yaml is fine, as other tests here show, but one that exists and cannot be read
// must stop the load instead of being skipped.
TEST_F(LoadTest, UnreadableDefaultFails) {
  // A folder in the file's place cannot be read, whoever runs the test.
  ASSERT_EQ(::mkdir((home_ + "/_config/default.yaml").c_str(), 0755), 0);
  auto y = LoadText("cpus: 1\n");
  ASSERT_FALSE(y.has_value());
  EXPECT_NE(y.error().message().find("default.yaml"), std::string::npos) << y.error().message();
}

TEST_F(LoadTest, NetworksGetInterfaceMacAndMetric) {
  auto y = LoadText("networks:\n- vuvu: shared\n- socket: /run/x.sock\n  interface: eth9\n");
  ASSERT_TRUE(y.has_value());
  ASSERT_EQ(y->networks.size(), 2u);
  EXPECT_EQ(y->networks[0].interface, "vuvu0");
  EXPECT_EQ(y->networks[1].interface, "eth9");
  EXPECT_EQ(*y->networks[0].metric, 100u);
  EXPECT_TRUE(y->networks[0].mac_address.starts_with("52:55:55:"));
  // Both addresses hash the same path, so it is the index at the end of the text that keeps them
  // apart.
  EXPECT_NE(y->networks[0].mac_address, y->networks[1].mac_address);
}

// A single port becomes a range of one, and the host side follows the guest side unless it is
// given: 8080 yields [8080,8080] on both, while guest port 80 with host port 8000 yields
// [8000,8000] on the host.
TEST_F(LoadTest, PortForwardDefaults) {
  auto y = LoadText(
      "portForwards:\n- guestPort: 8080\n- guestIP: 0.0.0.0\n  guestPort: 80\n  hostPort: 8000\n"
      "- guestSocket: /run/s.sock\n  hostSocket: rel.sock\n- guestSocket: /run/t.sock\n  hostSocket: /abs.sock\n");
  ASSERT_TRUE(y.has_value());
  const auto& p = y->port_forwards;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(*json::Encode(p[0]),
            R"({"guestIPMustBeZero":false,"guestIP":"127.0.0.1","guestPort":8080,"guestPortRange":[8080,8080],)"
            R"("hostIP":"127.0.0.1","hostPortRange":[8080,8080],"proto":"any"})");
  EXPECT_TRUE(*p[1].guest_ip_must_be_zero);
  EXPECT_EQ(p[1].host_port_range, (std::vector<int64_t>{8000, 8000}));
  // A relative host socket is placed in the instance's sock directory, an absolute one is kept.
  EXPECT_EQ(p[2].host_socket, home_ + "/g1/sock/rel.sock");
  EXPECT_EQ(p[2].guest_port_range, (std::vector<int64_t>{1, 65535}));
  // A rule that ends in a host socket has no host ports, though its guest range is still filled
  // with 1 to 65535.
  EXPECT_TRUE(p[2].host_port_range.empty());
  EXPECT_EQ(p[3].host_socket, "/abs.sock");
}

// Plain mode is applied after mixing, so it beats even the override's containerd setting. Of the
// two forwards only the one marked static survives, and the time zone is cleared although the
// instance sets it.
TEST_F(LoadTest, PlainModeDropsMountsAndDynamicForwards) {
  WriteFile(home_ + "/_config/override.yaml", "containerd: {system: true}\n", 0644);
  auto y = LoadText(
      "plain: true\ntimezone: Asia/Shanghai\nmounts: [{location: /x}]\n"
      "portForwards: [{guestPort: 1}, {guestPort: 2, static: true}]\n");
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(y->mounts.empty());
  ASSERT_EQ(y->port_forwards.size(), 1u);
  EXPECT_EQ(y->port_forwards[0].guest_port, 2);
  EXPECT_FALSE(*y->containerd.system);
  EXPECT_FALSE(*y->containerd.user);
  EXPECT_EQ(*y->timezone, "");
}

// Templates in the instance file see only the instance's own parameters. ONLY_DEFAULT therefore
// expands to "<no value>", even though it is present in the mixed param map afterwards.
TEST_F(LoadTest, TemplatesSeeTheInstanceParams) {
  WriteFile(home_ + "/_config/default.yaml", "param: {ONLY_DEFAULT: d}\n", 0644);
  auto y = LoadText(
      "user: {name: dev, home: \"/home/{{.User}}.guest\"}\nparam: {MODE: fast}\n"
      "provision:\n- script: \"echo {{.Param.MODE}} {{.Param.ONLY_DEFAULT}} {{.Hostname}}\"\n"
      "mounts: [{location: \"{{.Dir}}/share\", mountPoint: \"/mnt/{{.Name}}\"}]\n");
  ASSERT_TRUE(y.has_value()) << y.error().message();
  // The home template refers to the user name, so the name has to be settled before the home is
  // expanded.
  EXPECT_EQ(*y->user.home, "/home/dev.guest");
  EXPECT_EQ(*y->provision[0].script, "echo fast <no value> vuvu-g1");
  EXPECT_EQ(y->param.at("ONLY_DEFAULT"), "d");
  EXPECT_EQ(y->mounts[0].location, home_ + "/g1/share");
  EXPECT_EQ(*y->mounts[0].mount_point, "/mnt/g1");
}

// The template names something undefined, so it cannot be expanded; the load still succeeds with
// the script as written.
TEST_F(LoadTest, BadTemplateIsKeptWithAWarning) {
  auto y = LoadText("provision:\n- script: \"echo {{ bad }}\"\n");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y->provision[0].script, "echo {{ bad }}");
  ASSERT_FALSE(logged_.empty());
  EXPECT_NE(logged_.back().find("Couldn't process provisioning script"), std::string::npos) << logged_.back();
}

TEST_F(LoadTest, UnusedParamFailsTheLoad) {
  auto y = LoadText("param: {UNUSED: x}\n");
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error().message(),
            "field `param` key `UNUSED` is not used in any provision, probe, copyToHost, or portForward");
  // The shell form $PARAM_X counts as a use of X, just as a template reference does.
  EXPECT_TRUE(LoadText("param: {X: 1}\nprovision: [{script: \"echo $PARAM_X\"}]\n").has_value());
}

// A valid value in the environment beats the instance file. One that is not a boolean is reported
// and ignored, so the file's false stands.
TEST_F(LoadTest, SshOverVsockFromTheEnvironment) {
  env_["VUVU_SSH_OVER_VSOCK"] = "true";
  auto y = LoadText("ssh: {overVsock: false}\n");
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(*y->ssh.over_vsock);
  env_["VUVU_SSH_OVER_VSOCK"] = "maybe";
  y = LoadText("ssh: {overVsock: false}\n");
  EXPECT_FALSE(*y->ssh.over_vsock);
  EXPECT_NE(logged_.back().find("invalid VUVU_SSH_OVER_VSOCK value `maybe`"), std::string::npos);
}

TEST_F(LoadTest, ExistingVersion) {
  std::string dir = home_ + "/g1";
  EXPECT_FALSE(IsExistingInstanceDir(dir));
  EXPECT_EQ(ExistingVuvuVersion(dir), "<unknown>");
  // A disk file alone makes the directory an instance; without a version file its version is
  // empty, not "<unknown>".
  WriteFile(dir + "/disk", "", 0644);
  EXPECT_EQ(ExistingVuvuVersion(dir), "");
  // The blank and the line break around the version are trimmed.
  WriteFile(dir + "/vuvu-version", " 2.0.1\n", 0644);
  EXPECT_EQ(ExistingVuvuVersion(dir), "2.0.1");
  auto y = LoadText("user: {name: dev}\n");
  EXPECT_EQ(*y->user.home, "/home/dev.linux");
}

TEST(Sizes, FormatAndTags) {
  // The factor is a double because 4 * (1 << 30) would overflow an int.
  EXPECT_EQ(FormatBinarySize(4.0 * (1 << 30)), "4GiB");
  EXPECT_EQ(FormatBinarySize(3.5 * (1 << 30)), "3.5GiB");
  EXPECT_EQ(FormatBinarySize(1 << 30), "1GiB");
  EXPECT_EQ(FormatBinarySize(512), "512B");
  EXPECT_TRUE(MountTag("/a", "/b").starts_with("vuvu-"));
  // 21 characters: 5 for "vuvu-" and 16 hexadecimal digits for 8 bytes.
  EXPECT_EQ(MountTag("/a", "/b").size(), 21u);
  EXPECT_EQ(MACAddress("x"), MACAddress("x"));
  EXPECT_NE(MACAddress("x"), MACAddress("y"));
}

// An Error tests true when it holds a failure, so EXPECT_FALSE here means success. Null leaves the
// record as it was, and a number where a text belongs is refused, not converted.
TEST(Convert, TypedOptions) {
  doradize::QEMUOpts q;
  EXPECT_FALSE(Convert(json::Value(), q, "vmOpts.qemu"));
  EXPECT_FALSE(q.minimum_version.has_value());
  EXPECT_FALSE(Convert(json::Value::parse(R"({"minimumVersion":"8.2.1","cpuType":{"x86_64":"host"}})"), q,
                       "vmOpts.qemu"));
  EXPECT_EQ(*q.minimum_version, "8.2.1");
  EXPECT_EQ(q.cpu_type.at("x86_64"), "host");
  auto err = Convert(json::Value::parse(R"({"minimumVersion":1})"), q, "vmOpts.qemu");
  EXPECT_TRUE(err.message().starts_with("failed to unmarshal YAML (vmOpts.qemu): ")) << err.message();
}

}  // namespace
}  // namespace tolv::vm::config::zevizezi
