// The vm-config driver: the VM name rule, the hardware identity and the key
// editor through the driver's command line.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

// Runs the vm-config binary as a child process for each check and compares its exit code, standard
// output and standard error with fixed text, fixture files or parsed JSON. VmConfig folds the
// outcome into a ConfigResult, whose code stays -1 when the run ended in neither success nor an
// exit error. Tests without an instance need just a temporary directory, while those on
// VmConfigLoad get a home holding a _config directory and one instance, g1.test. Load writes that
// instance's vuvu.yaml before running the load command, so later commands in the same test read
// the text it left behind.
struct ConfigResult {
  int code = -1;
  std::string out, err;
};

// On exit 0 both streams are copied. On a non-zero exit only the code and the tail of standard
// error are, so out is empty after a failed run whatever the program printed. Any other error puts
// its message in err and leaves code at -1, so a check for code 1 still fails when the program
// could not be run at all.
ConfigResult VmConfig(std::vector<std::string> args, std::vector<std::string> env = {}) {
  proc::Command cmd;
  cmd.name = VM_CONFIG_PATH;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  ConfigResult r;
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  if (out) {
    r.code = 0;
    r.out = out->out;
    r.err = out->err;
  } else if (const auto* e = base::As<proc::ExitError>(out.error())) {
    r.code = e->exit_code();
    r.err = e->stderr_tail();
  } else {
    r.err = out.error().message();
  }
  return r;
}

std::string Fixture(const std::string& rel) {
  return platform::testing::ReadFile(std::string(VM_CONFIG_FIXTURES) + "/" + rel);
}

class VmConfigTest : public platform::testing::TempDirTest {};

TEST_F(VmConfigTest, NameRule) {
  for (std::string ok : {std::string("a.b_c-d"), std::string(76, 'n')}) EXPECT_EQ(VmConfig({"name", ok}).code, 0);
  struct Case {
    std::string name, err;
  } cases[] = {
      {"a..b",
       "instance name `a..b` is not a valid identifier: identifier `a..b` must match "
       "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$\n"},
      {std::string(77, 'n'), "instance name `" + std::string(77, 'n') + "` is not a valid identifier: identifier `" +
                                 std::string(77, 'n') + "` greater than maximum length (76 characters)\n"},
      {"WEB.YML", "instance name `WEB.YML` must not end with .yml or .yaml suffix\n"},
  };
  for (const auto& c : cases) {
    auto r = VmConfig({"name", c.name});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(VmConfigTest, LinkedHomeResolvesUnlessLogical) {
  std::string real = Path("real"), link = Path("link");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  char buf[4096];
  // The expected path is resolved too, because the temporary directory may itself lie behind a
  // symbolic link and comparing with real directly would then fail.
  ASSERT_NE(::realpath(real.c_str(), buf), nullptr);
  EXPECT_EQ(VmConfig({"home"}, {"VUVU_HOME=" + link}).out, std::string(buf) + "\n");
  // With the logical variable naming the same path as VUVU_HOME, the link is printed as given
  // instead of being resolved.
  EXPECT_EQ(VmConfig({"home"}, {"VUVU_HOME=" + link, "TOLV_LOGICAL_VUVU_HOME=" + link}).out, link + "\n");
}

TEST_F(VmConfigTest, IdentityNewDrawsValidIdentitiesInKeyOrder) {
  bool fixed = false, catalogue = false;
  // The identities are drawn at random, so one run proves little. The loop goes on until both
  // kinds of hostname have turned up and at least 22 identities were checked (i reaches 21), and
  // gives up after 200.
  for (int i = 0; i < 200; ++i) {
    auto r = VmConfig({"identity-new"});
    ASSERT_EQ(r.code, 0) << r.err;
    // ordered_json keeps the keys as they were printed. Plain nlohmann::json would sort them, and
    // the order check below would mean nothing.
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys, (std::vector<std::string>{"hostname", "uuid", "macAddress", "gatewayMacAddress", "systemSerial",
                                              "boardSerial", "chassisSerial"}));
    std::string host = j["hostname"];
    if (host.starts_with("DESKTOP-") || host.starts_with("LAPTOP-")) {
      fixed = true;
    } else {
      catalogue = true;
    }
    std::string mac = j["macAddress"], gw = j["gatewayMacAddress"];
    EXPECT_NE(mac, gw);
    // The remainder by 4 looks at the two lowest bits of the first octet: the locally administered
    // bit must be set and the multicast bit clear. For example, 0x52 is 82 and 82 % 4 is 2, while
    // 0x53 gives 3 and would be a multicast address.
    EXPECT_EQ(std::stoi(mac.substr(0, 2), nullptr, 16) % 4, 2);
    EXPECT_EQ(std::stoi(gw.substr(0, 2), nullptr, 16) % 4, 2);
    // The printed JSON goes back in unaltered, so what identity-new draws must also satisfy the
    // rules of identity-check.
    EXPECT_EQ(VmConfig({"identity-check", r.out}).code, 0) << r.out;
    if (fixed && catalogue && i > 20) break;
  }
  EXPECT_TRUE(fixed);
  EXPECT_TRUE(catalogue);
}

TEST_F(VmConfigTest, IdentityCheckRefusals) {
  // An object left open on purpose: it ends in a comma, and each case adds its MAC addresses and
  // the closing brace.
  const std::string base = R"({"hostname":"DESKTOP-ABC1234","uuid":"0123abcd-0000-4000-8000-00000000000f",)";
  struct Case {
    std::string json, err;
  } cases[] = {
      {base + R"("macAddress":"02:00:00:00:00:01","gatewayMacAddress":"02:00:00:00:00:01"})",
       "guest and gateway MAC must differ\n"},
      {base + R"("macAddress":"02:00:00:00:00:0A","gatewayMacAddress":"02:00:00:00:00:01"})",
       "guest MAC must be a canonical locally administered unicast address\n"},
      {base + R"("macAddress":"02:00:00:00:00:02","gatewayMacAddress":"02:00:00:00:00:01","systemSerial":"abc12345"})",
       "invalid guest hardware serial\n"},
  };
  // Each case breaks one rule. The second differs from an accepted address just by the capital A
  // in its last octet, and the third has two acceptable, different addresses, so that the check
  // gets as far as the serial.
  for (const auto& c : cases) {
    auto r = VmConfig({"identity-check", c.json});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The edit command prints the edited text and does not write the file. The result has LF line
// ends, list items at the column of their key and two spaces before a trailing comment, while
// blank lines and comments survive.
TEST_F(VmConfigTest, EditNormalisesACrlfFileAndLeavesItUnchanged) {
  std::string input = Fixture("edit/crlf-hostname/input.yaml");
  std::string file = Path("vuvu.yaml");
  platform::testing::WriteFile(file, input, 0644);
  auto r = VmConfig({"edit", file, ".guestIdentity.hostname = \"NEW-1\""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Fixture("edit/crlf-hostname/expected.yaml"));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_NE(r.out.find("# The workbench VM.\n# Edited by hand.\n\n\nvmType"), std::string::npos);
  EXPECT_NE(r.out.find("mounts:\n- location: /home/me\n"), std::string::npos);
  EXPECT_NE(r.out.find("cpus: 2  # two is enough\n"), std::string::npos);
  EXPECT_EQ(platform::testing::ReadFile(file), input);
  // An empty expression skips the normalising as well: the output is the input byte for byte, with
  // its CRLF line ends.
  auto same = VmConfig({"edit", file, ""});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, input);
}

// The counterpart of the edit test above, on the same input. Here edit-plain has to keep the CRLF
// line ends, the indented list and the single space before the comment, and the new hostname line
// must end in CRLF like its neighbours.
TEST_F(VmConfigTest, PlainEditKeepsTheCrlfFileAsWrittenButTheEditedLine) {
  std::string input = Fixture("edit/crlf-hostname/input.yaml");
  std::string file = Path("vuvu.yaml");
  platform::testing::WriteFile(file, input, 0644);
  auto r = VmConfig({"edit-plain", file, ".guestIdentity.hostname = \"NEW-1\""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Fixture("edit/crlf-hostname/plain.yaml"));
  EXPECT_NE(r.out.find("cpus: 2 # two is enough\r\nmounts:\r\n  - location: /home/me\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("  hostname: NEW-1\r\n"), std::string::npos);
  EXPECT_EQ(platform::testing::ReadFile(file), input);
}

// One expression reads a variable and the other a file. Both must end in the same refusal, carry
// the [yq] prefix on standard error and leave the file as it was.
TEST_F(VmConfigTest, EditRefusesEnvironmentAndFileOperators) {
  std::string file = Path("vuvu.yaml");
  platform::testing::WriteFile(file, "cpus: 1\n", 0644);
  for (const char* expr : {".x = env(HOME)", ".x = load(\"/etc/passwd\")"}) {
    auto r = VmConfig({"edit", file, expr});
    EXPECT_EQ(r.code, 1) << expr;
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("may not read the environment or files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[yq] "), std::string::npos) << r.err;
  }
  EXPECT_EQ(platform::testing::ReadFile(file), "cpus: 1\n");
}

class VmConfigLoad : public VmConfigTest {
 protected:
  // The directories are made from the outside in, since mkdir creates one level at a time. The
  // base SetUp comes first because Path builds on what it prepares.
  void SetUp() override {
    VmConfigTest::SetUp();
    home_ = Path("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/_config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/g1.test").c_str(), 0755), 0);
  }
  // Replaces the whole vuvu.yaml at each call, so a test can load several configurations one after
  // the other. Nothing is carried over from the text before.
  ConfigResult Load(const std::string& text) {
    std::string file = home_ + "/g1.test/vuvu.yaml";
    platform::testing::WriteFile(file, text, 0644);
    return VmConfig({"load", file}, {"VUVU_HOME=" + home_});
  }
  std::string home_;
};

TEST_F(VmConfigLoad, ShortFormsLoad) {
  auto r = Load(
      "base: https://example.invalid/t.yaml\nadditionalDisks: [data]\n"
      "provision: [{file: https://example.invalid/p.sh}]\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  // A bare string becomes a list with one object, so code that reads the loaded configuration has
  // a single shape to deal with. The disk name and the provision file below are widened in the
  // same way.
  EXPECT_EQ(j["base"].dump(), R"([{"url":"https://example.invalid/t.yaml"}])");
  EXPECT_EQ(j["additionalDisks"].dump(), R"([{"name":"data"}])");
  EXPECT_EQ(j["provision"][0]["file"].dump(), R"({"url":"https://example.invalid/p.sh"})");
}

TEST_F(VmConfigLoad, UnknownKeyWarns) {
  auto r = Load("cpuz: 2\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("level=warning msg=\"Non-strict YAML detected; please check for typos\""), std::string::npos)
      << r.err;
}

// Shows the precedence of the three files. The instance asks for 1 CPU but override.yaml wins with
// 3; memory is set in default.yaml alone and fills the gap with 2GiB; disk is in none of them and
// gets the built-in 100GiB.
TEST_F(VmConfigLoad, DefaultsAndMixing) {
  platform::testing::WriteFile(home_ + "/_config/default.yaml", "memory: 2GiB\n", 0644);
  platform::testing::WriteFile(home_ + "/_config/override.yaml", "cpus: 3\n", 0644);
  auto r = Load("cpus: 1\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["os"], "Linux");
  EXPECT_EQ(j["arch"], "x86_64");
  EXPECT_EQ(j["cpus"], 3);
  EXPECT_EQ(j["memory"], "2GiB");
  EXPECT_EQ(j["disk"], "100GiB");
  EXPECT_EQ(j["video"]["display"], "none");
  EXPECT_EQ(j["guestInstallPrefix"], "/usr/local");
  EXPECT_EQ(j["user"]["shell"], "/bin/bash");
  EXPECT_EQ(j["propagateProxyEnv"], true);
  EXPECT_EQ(j["containerd"]["user"], true);
  EXPECT_EQ(j["containerd"]["archives"].size(), 2u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "os");  // record order: os before arch before cpus
  EXPECT_EQ(keys[1], "arch");
}

TEST_F(VmConfigLoad, BadYamlNamesTheMainFile) {
  // YAML does not allow a tab as indentation, so this text fails in the parser, before any key is
  // looked at.
  auto r = Load("a:\n\tb: 1\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("failed to unmarshal YAML (main file `" + home_ + "/g1.test/vuvu.yaml`): ")) << r.err;
}

TEST_F(VmConfigLoad, NetworksFileIsCreatedOnceFromTheDefault) {
  std::string file = home_ + "/_config/networks.yaml";
  // SetUp has made _config, still empty here. Removing it makes the networks command create the
  // directory as well as the file, and the modes of both are checked.
  ASSERT_EQ(::rmdir((home_ + "/_config").c_str()), 0);
  auto r = VmConfig({"networks"}, {"VUVU_HOME=" + home_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "bridged\nhost\nshared\nuser-v2\n");
  EXPECT_EQ(platform::testing::ModeOf(file), 0644u);
  EXPECT_EQ(platform::testing::ModeOf(home_ + "/_config"), 0755u);
  std::string changed = "networks:\n  mine:\n    mode: user-v2\n    gateway: 192.168.9.1\n";
  platform::testing::WriteFile(file, changed, 0644);
  // The second run must list the rewritten file. A default written again would bring the four
  // names back and lose the user's changes.
  r = VmConfig({"networks"}, {"VUVU_HOME=" + home_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "mine\n");
  EXPECT_EQ(platform::testing::ReadFile(file), changed);
}

TEST_F(VmConfigLoad, MacIsStableAndDerived) {
  auto a = VmConfig({"mac", "x"}), b = VmConfig({"mac", "x"});
  EXPECT_EQ(a.out, b.out);
  EXPECT_TRUE(a.out.starts_with("52:55:55:"));
  // Nine characters of prefix, eight for the three remaining octets with their colons, and the
  // newline make 18.
  EXPECT_EQ(a.out.size(), 18u);
}

TEST_F(VmConfigLoad, ValidateReportsEveryProblemInOrder) {
  auto r = Load("mounts: [{location: rel/dir}]\n");
  // Loading accepts the relative mount location and the lack of images. Refusing them is the work
  // of the validate command, which reads the same file afterwards.
  ASSERT_EQ(r.code, 0) << r.err;
  std::string file = home_ + "/g1.test/vuvu.yaml";
  r = VmConfig({"validate", file}, {"VUVU_HOME=" + home_});
  EXPECT_EQ(r.code, 1);
  // Warnings come first as log lines; the error is the rest, one problem a line.
  EXPECT_TRUE(r.err.ends_with(
      "\nfield `images` must be set\nfield `mounts[0].location` must be an absolute path, got `rel/dir`\n"))
      << r.err;
  EXPECT_TRUE(r.err.starts_with("level=warning msg="));
  platform::testing::WriteFile(file, "vmType: nope\nimages: [{location: https://example.invalid/i.img}]\n", 0644);
  // The whole of standard error is compared, so this configuration must give the driver error and
  // nothing else, not even a warning.
  r = VmConfig({"validate", file}, {"VUVU_HOME=" + home_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vmType `nope` is not a registered driver\n");
  platform::testing::WriteFile(file, "vmType: vz\nimages: [{location: https://example.invalid/i.img}]\n", 0644);
  r = VmConfig({"validate", file}, {"VUVU_HOME=" + home_});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(VmConfigLoad, InspectAStoppedInstance) {
  ASSERT_EQ(Load("images: [{location: https://example.invalid/i.img}]\nmemory: 4GiB\n").code, 0);
  auto r = VmConfig({"inspect", "g1.test"}, {"VUVU_HOME=" + home_});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j.begin().key(), "name");
  EXPECT_EQ(j["hostname"], "vuvu-g1-test");
  EXPECT_EQ(j["status"], "Stopped");
  // 4GiB is printed as a number of bytes: 4 * 1024 * 1024 * 1024 = 4294967296. The hostname above
  // is made from g1.test with the dot turned into a hyphen.
  EXPECT_EQ(j["memory"], 4294967296);
  EXPECT_EQ(j["protected"], false);
  EXPECT_EQ(j["vuvuVersion"], "");
  EXPECT_FALSE(j.contains("errors"));
  r = VmConfig({"inspect", "missing"}, {"VUVU_HOME=" + home_});
  EXPECT_EQ(r.code, 1);
}

TEST_F(VmConfigLoad, InspectThroughAnExternalDriver) {
  std::string drivers = Path("drivers");
  ASSERT_EQ(::mkdir(drivers.c_str(), 0755), 0);
  // The script records its arguments in a file next to itself, then answers one line. It strips
  // the quotes from a JSON string, decodes the base64 inside, sets the status to Paused, and
  // encodes and quotes the result again. The -w0 option stops base64 from wrapping, which would
  // break the answer into several lines.
  std::string answer =
      "#!/bin/sh\necho \"$@\" > \"$0.args\"\nread line\n"
      "json=$(printf '%s' \"$line\" | tr -d '\"' | base64 -d)\n"
      "out=$(printf '%s' \"$json\" | sed 's/\"status\":\"[^\"]*\"/\"status\":\"Paused\"/')\n"
      "printf '\"%s\"\\n' \"$(printf '%s' \"$out\" | base64 -w0)\"\n";
  platform::testing::WriteFile(drivers + "/vuvu-driver-foo.exe", answer, 0755);
  platform::testing::WriteFile(drivers + "/vuvu-driver-boom.exe", "#!/bin/sh\ncat >/dev/null\necho boom >&2\nexit 3\n",
                               0755);
  // The same working script, but named without .exe. The last part of the test expects vmType bar
  // to count as unregistered.
  platform::testing::WriteFile(drivers + "/vuvu-driver-bar", answer, 0755);
  std::vector<std::string> env = {"VUVU_HOME=" + home_, "VUVU_DRIVERS_PATH=" + drivers};
  ASSERT_EQ(Load("vmType: foo\nimages: [{location: https://example.invalid/i.img}]\n").code, 0);
  auto r = VmConfig({"inspect", "g1.test"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["status"], "Paused");
  EXPECT_EQ(platform::testing::ReadFile(drivers + "/vuvu-driver-foo.exe.args"), "--inspect-status\n");
  ASSERT_EQ(Load("vmType: boom\nimages: [{location: https://example.invalid/i.img}]\n").code, 0);
  r = VmConfig({"inspect", "g1.test"}, env);
  // A failing driver does not make inspect fail. The command exits 0 and reports the trouble
  // inside the JSON, as status Broken with the driver's exit status and standard error.
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["status"], "Broken");
  EXPECT_EQ(j["errors"][0], "failed to inspect status: inspect status command failed: exit status 3; stderr: boom");
  ASSERT_EQ(Load("vmType: bar\nimages: [{location: https://example.invalid/i.img}]\n").code, 0);
  r = VmConfig({"inspect", "g1.test"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["errors"][0],
            "failed to resolve vm for " + home_ + "/g1.test/vuvu.yaml\nvmType `bar` is not a registered driver");
}

TEST_F(VmConfigLoad, LaunchPendingAndStartToken) {
  // A live process is needed whose PID can be recorded as a starting host agent. It sleeps for 30
  // seconds, so that it is still running when launch is called.
  proc::Command cmd;
  cmd.name = "sleep";
  cmd.args = {"30"};
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child.has_value());
  std::string pid = std::to_string((*child)->pid());
  auto token = VmConfig({"start-token", pid});
  ASSERT_EQ(token.code, 0);
  std::string t(base::TrimSpace(token.out));
  ASSERT_FALSE(t.empty());
  std::string dir = home_ + "/g1.test";
  // The record holds a PID and the start token of that process. Since both match the sleeping
  // child, launch must take the startup as still pending.
  platform::testing::WriteFile(dir + "/ha.starting.pid", pid + " " + t + "\n", 0644);
  auto r = VmConfig({"launch", dir});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "hostagent startup is pending: PID " + pid + "\n");
  // The PID is still alive but the token is now wrong, as when a number has been given to another
  // process. The record must then count as stale and launch goes ahead.
  platform::testing::WriteFile(dir + "/ha.starting.pid", pid + " 1\n", 0644);
  EXPECT_EQ(VmConfig({"launch", dir}).code, 0);
}

TEST_F(VmConfigTest, DriverInfo) {
  auto q = VmConfig({"driver-info", "qemu"});
  ASSERT_EQ(q.code, 0) << q.err;
  // Searched in the raw text, so the order of the formats and the compact spacing are part of the
  // check.
  EXPECT_NE(q.out.find(R"("supportedImageFormats":["qcow2","raw","vmdk","vhdx"])"), std::string::npos);
  EXPECT_EQ(q.out.find("canRunGui"), std::string::npos);
  auto w = nlohmann::ordered_json::parse(VmConfig({"driver-info", "wsl2"}).out);
  EXPECT_EQ(w["name"], "wsl2");
  for (const char* f : {"dynamicSSHAddress", "staticSSHPort", "skipSocketForwarding", "noCloudInit"}) {
    EXPECT_EQ(w["features"][f], true) << f;
  }
  // The key has to be present with the value false. A missing key would read as null, which is not
  // equal to false.
  EXPECT_EQ(w["features"]["rosettaEnabled"], false);
}

TEST_F(VmConfigTest, ValidateContent) {
  platform::testing::WriteFile(Path("empty.yaml"), "", 0644);
  platform::testing::WriteFile(Path("tab.yaml"), "a:\n\tb: 1\n", 0644);
  EXPECT_EQ(VmConfig({"validate-content", Path("empty.yaml")}).code, 0);
  auto r = VmConfig({"validate-content", Path("tab.yaml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("tab"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tolv
