// Installations from a server bundle, run for real by the lifecycle script
// on a staged host: a private mount namespace gives the unprivileged
// account a cgroup v2 marker and subordinate id ranges, stand-ins on the
// search path play the user's systemd manager and the id-mapping tools, and
// the stand-in remote service plays the service program and the container
// engine's client. Needs the superuser (to stage the host and drop to
// nobody); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include "internal/foundation/json/nlohmann.h"
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/hosts/remote/deploy.h"
#include "internal/hosts/remote/entry.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/exec_fake.h"
#include "internal/hosts/remote/manifest.h"
#include "tests/support/paths.h"

namespace tolv::hosts::remote {
namespace {

using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

// One program plays several parts: it is packed as the service program and as the engine's client,
// and it serves the mirror's files.
const char* const kInstallFixture = TOLV_REMOTE_FIXTURE_PATH;
constexpr uid_t kNobody = 65534;
// The id of the image shipped inside a full bundle. It differs from kBuiltImage, so the recorded
// id tells whether the image was loaded from the bundle or built on the host.
const std::string kImageId = "sha256:" + std::string(64, 'e');
const std::string kBuiltImage = "sha256:" + std::string(64, 'f');

// Mounts the staged files in a private mount namespace, then becomes nobody.
constexpr char kStage[] =
    "mount -t tmpfs tmpfs /sys/fs/cgroup && : > /sys/fs/cgroup/cgroup.controllers && "
    "mount --bind \"$STAGE_SUBIDS\" /etc/subuid && mount --bind \"$STAGE_SUBIDS\" /etc/subgid && "
    "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";

// The same in a private network namespace whose loopback carries a download
// mirror (the stand-in service's file server) on 127.0.0.1:18080.
constexpr char kStageWithMirror[] =
    "ip link set lo up && "
    "mount -t tmpfs tmpfs /sys/fs/cgroup && : > /sys/fs/cgroup/cgroup.controllers && "
    "mount --bind \"$STAGE_SUBIDS\" /etc/subuid && mount --bind \"$STAGE_SUBIDS\" /etc/subgid && "
    "{ \"$FIXTURE\" files \"$STAGE_MIRROR\" 127.0.0.1:18080 & } && srv=$! && "
    "for i in $(seq 200); do (: </dev/tcp/127.0.0.1/18080) 2>/dev/null && break; sleep 0.05; done; "
    "setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"; rc=$?; "
    "kill $srv; wait $srv; exit $rc";

// The user's systemd manager (after a shebang and the detach function): it
// answers the questions of the preflight, takes unit files as they are, and
// runs a service unit's ExecStart with its Environment when it is started.
constexpr char kSystemctl[] = R"SH(
echo "$*" >> "$HOME/systemctl.log"
units="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
run_unit() {
  [ -f "$units/$1" ] || exit 5
  case $1 in *-engine.service) exit 0 ;; esac
  detach env "$(sed -n 's/^Environment=//p' "$units/$1")" sh -c "exec $(sed -n 's/^ExecStart=//p' "$units/$1")"
}
case "$*" in
  "--user show --property=Version") echo Version=252 ;;
  "--user show --property=ControlGroup --value") echo /user.slice/user-65534.slice/user@65534.service ;;
  "--user daemon-reload") ;;
  "--user enable --now "*) run_unit "$4" ;;
  "--user start "*) run_unit "$3" ;;
  *) exit 1 ;;
esac
)SH";

// A template, not a finished unit: the installation replaces the paths that begin with %h by those
// of the staged home, and the first test checks that no %h is left over.
constexpr char kEngineUnit[] = R"([Unit]
Description=Tolv container engine
[Service]
Environment=DOCKER_CONFIG=%h/.tolv/container-engine/client
ExecStart=%h/.tolv/container-engine/tools/dockerd
[Install]
WantedBy=default.target
)";

// The engine's name in Requires and After is rewritten as well, because the installed units are
// named after the configuration path.
constexpr char kServerUnit[] = R"([Unit]
Description=Tolv workbench service
Requires=tolv-container-engine.service
After=tolv-container-engine.service
[Service]
Environment=TOLV_CONFIG=%h/.tolv/config.json
ExecStart=%h/.local/lib/tolv/tolv serve
[Install]
WantedBy=default.target
)";

// Gives the name used in bundle file names and probe answers; a machine other than aarch64 counts
// as amd64.
std::string HostArch() {
  struct utsname u {};
  ::uname(&u);
  return std::string(u.machine) == "aarch64" ? "arm64" : "amd64";
}

// Runs a script as the test's own user, outside the staged namespace. The second "sh" fills $0, so
// args start at $1 and paths need no quoting of their own. A failure is recorded but does not stop
// the test, and the result is then empty; otherwise the output keeps its final newline, which
// callers cut off with substr.
std::string Sh(const std::string& script, std::vector<std::string> args = {}) {
  proc::Command cmd{.name = "sh", .args = {"-c", script, "sh"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << script << ": " << (out ? "" : out.error().message());
  return out ? out->out : "";
}

// Builds the message the deployment gives for an exit status of the script, so the tests name the
// status and need not repeat the text.
std::string SetupMessage(int status) {
  return FindError(DeploymentError(RemoteExit(status)))->message();
}

// What a staged host looks like.
struct Stage {
  // The controllers delegated to the user's manager. The default is enough for an installation;
  // leaving out cpu ends it with status 77.
  std::string controllers = "cpu io memory pids";
  // In the form name:first:count. The name must be the account's and the count large enough: 65536
  // passes, 1000 does not.
  std::string subids = "nobody:100000:65536\n";
  std::string config;  // empty for the default configuration path
  std::vector<std::string> env;
  std::string mirror;  // a folder served as a download mirror, or empty
};

// Prepares what the tests share: SetUp builds a good bundle, StageHome makes a home and the shell
// that works in it, and TearDown stops the services left running there. StageHome may be called
// several times in one test; the path members then describe the latest home, while profiles_ keeps
// them all for TearDown.
class StagedHostTest : public TempDirTest {
 public:
  using TempDirTest::Path;

 protected:
  // Each GTEST_SKIP returns at once, so no bundle is built on a host that cannot run the tests.
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "staging a host needs the superuser";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "setpriv and unshare are needed";
    }
    if (Sh("unshare -m --propagation private true && echo ok") != "ok\n") {
      GTEST_SKIP() << "no mount namespaces here";
    }
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &fs), 0);
    // Blocks open to unprivileged users times the fragment size, in 64 bits. The limit is 7 GiB
    // plus 1 GiB, so exactly 8 GiB free still skips.
    if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize <= (uint64_t{7} << 30) + (1 << 30)) {
      GTEST_SKIP() << "an installation needs more than 7 GiB free";
    }
    // The account nobody has to pass through this directory to reach its home below it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    bundles_ = Path("bundles");
    BuildBundle(bundles_, /*foreign_machine=*/false);
  }

  // The started services are detached and outlive the shell, so they are stopped here through the
  // pid each one wrote to control.json, before the directory is removed.
  void TearDown() override {
    for (const std::string& profile : profiles_) {
      // Parsed without exceptions: text that is not JSON gives a value that is not an object, and
      // the profile is skipped. That is the normal case for a refused installation, which started
      // no service.
      auto j = nlohmann::json::parse(ReadFile(profile + "/control.json"), nullptr, false);
      if (!j.is_object() || !j.contains("pid")) continue;
      int pid = j["pid"];
      ::kill(pid, SIGTERM);
      // Waits for at most 200 times 25 ms, which is 5 seconds, and ends as soon as the process is
      // gone.
      for (int i = 0; i < 200 && platform::ProcessAlive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      EXPECT_FALSE(platform::ProcessAlive(pid)) << "the service did not stop";
    }
    TempDirTest::TearDown();
  }

  // A full bundle: the service program, a proxy core, one engine archive,
  // the image and its id, and the unit templates. With foreign_machine the
  // proxy core is an ELF file for another machine.
  void BuildBundle(const std::string& out_dir, bool foreign_machine) {
    const std::string src = out_dir + "-src";
    // /bin/true stands in where a program only has to exist and be a valid executable for this
    // machine; the fixture is used where the program has to answer.
    Sh("mkdir -p \"$1/eng/docker\" \"$2\" && cp \"$3\" \"$1/tolv\" && cp /bin/true \"$1/mihomo\" "
       "&& "
       "cp \"$3\" \"$1/eng/docker/docker\" && cp /bin/true \"$1/eng/docker/dockerd\" && "
       "cp /bin/true \"$1/eng/docker/rootlesskit\"",
       {src, out_dir, kInstallFixture});
    if (foreign_machine) {
      // ELF, 64-bit, little-endian, for the other of the two machines.
      std::string head =
          "\x7f"
          "ELF\x02\x01\x01";
      // Zeros up to offset 18, where an ELF header keeps its machine field.
      head.resize(18, '\0');
      // The machine number takes two bytes, low byte first: 0xb7 for AArch64 and 0x3e for x86-64.
      // The explicit length keeps the second byte, a NUL that would otherwise end the string.
      head += HostArch() == "amd64" ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2);
      head.resize(64, '\0');
      WriteFile(src + "/mihomo", head, 0755);
    }
    WriteFile(src + "/image-id", kImageId + "\n", 0644);
    WriteFile(src + "/guest.tar.zst", "fixture-image " + kImageId + "\n", 0644);
    WriteFile(src + "/tolv-container-engine.service", kEngineUnit, 0644);
    WriteFile(src + "/tolv-server.service", kServerUnit, 0644);
    const std::string tar = out_dir + "/" + BundleName(HostArch());
    // The engine archive is packed first because the outer tar contains it, and the digest is
    // taken last, over the finished tar. A later change to the tar must therefore renew the
    // .sha256 file too.
    Sh("cd \"$1\" && tar -czf docker-27.3.1.tgz -C eng docker && "
       "tar -cf \"$2\" tolv mihomo docker-27.3.1.tgz image-id guest.tar.zst "
       "tolv-container-engine.service tolv-server.service && "
       "sha256sum < \"$2\" | cut -c1-64 > \"$2.sha256\"",
       {src, tar});
    // 64 hex digits and the newline from cut. A broken pipeline shows here and not later as a
    // puzzling refusal.
    ASSERT_EQ(ReadFile(tar + ".sha256").size(), 65u);
  }

  // A download bundle: gzip'd programs, the engine archive listed in
  // engine-downloads (and put into the mirror folder), the image recipe
  // and the unit templates. Gives the engine archive's digest.
  std::string BuildDownloadBundle(const std::string& out_dir, const std::string& mirror) {
    const std::string src = out_dir + "-src";
    Sh("mkdir -p \"$1/eng/docker\" \"$1/deploy/cloud\" \"$2\" \"$4\" && "
       "gzip -1 -c \"$3\" > \"$1/tolv.gz\" && gzip -c /bin/true > \"$1/mihomo.gz\" && "
       "cp \"$3\" \"$1/eng/docker/docker\" && cp /bin/true \"$1/eng/docker/dockerd\" && "
       "cp /bin/true \"$1/eng/docker/rootlesskit\" && "
       "tar -czf \"$4/docker-27.3.1.tgz\" -C \"$1/eng\" docker && chmod -R a+rX \"$4\"",
       {src, out_dir, kInstallFixture, mirror});
    // The digest without its newline. It goes into engine-downloads and is returned because the
    // cached file's name begins with it.
    const std::string sum =
        Sh("sha256sum < \"$1\" | cut -c1-64", {mirror + "/docker-27.3.1.tgz"}).substr(0, 64);
    // Digest, file name and address on one line. The port has to be the one on which
    // kStageWithMirror starts the file server.
    WriteFile(src + "/engine-downloads",
              sum + " docker-27.3.1.tgz http://127.0.0.1:18080/docker-27.3.1.tgz\n", 0644);
    // The base image is named with both a tag and a digest; the download test expects the recipe
    // to receive it with the digest alone.
    WriteFile(src + "/deploy/cloud/Dockerfile.guest",
              "ARG BASE_IMAGE=docker.io/library/debian:trixie-slim@sha256:" + std::string(64, '1') +
                  "\nFROM ${BASE_IMAGE}\n",
              0644);
    // The recipe leaves its TOLV_ variables in the build directory for the test to read, loads a
    // one-line image through the engine client and writes the id without a newline, just as the
    // test compares it.
    WriteFile(src + "/deploy/cloud/build-guest.sh",
              "set -e\n"
              "env | grep '^TOLV_' | sort > \"$TOLV_IMAGE_BUILD_DIR/env\"\n"
              "printf 'fixture-image %s\\n' '" +
                  kBuiltImage +
                  "' > \"$TOLV_IMAGE_BUILD_DIR/image.tar\"\n"
                  "\"$TOLV_CONTAINER_ENGINE\" load -i \"$TOLV_IMAGE_BUILD_DIR/image.tar\"\n"
                  "printf %s '" +
                  kBuiltImage + "' > \"$TOLV_IMAGE_ID_OUTPUT\"\n",
              0644);
    WriteFile(src + "/tolv-container-engine.service", kEngineUnit, 0644);
    WriteFile(src + "/tolv-server.service", kServerUnit, 0644);
    const std::string tar = out_dir + "/" + BundleName(HostArch());
    Sh("cd \"$1\" && tar -cf \"$2\" tolv.gz mihomo.gz engine-downloads deploy "
       "tolv-container-engine.service tolv-server.service && "
       "sha256sum < \"$2\" | cut -c1-64 > \"$2.sha256\"",
       {src, tar});
    return sum;
  }

  // A fresh home for nobody on a host staged as `stage` says; gives the
  // shell that runs commands there.
  LocalShell StageHome(const std::string& name, const Stage& stage) {
    // Each call needs a new name: the home is filled, not emptied, so an old one would carry its
    // state into the next case.
    home_ = Path(name);
    Sh("mkdir -p \"$1/bin\" \"$1/cgroup/user.slice/user-65534.slice/user@65534.service\"", {home_});
    // The shebang has to be the first line, and the detach function has to stand before the script
    // that calls it.
    WriteFile(home_ + "/bin/systemctl",
              "#!/bin/sh\n" + std::string(testing::kDetachFunction) + kSystemctl, 0755);
    // These only have to be found and succeed; no ids are mapped and no firewall rules are set.
    for (const char* tool : {"newuidmap", "newgidmap", "iptables"}) {
      WriteFile(home_ + "/bin/" + tool, "#!/bin/sh\nexit 0\n", 0755);
    }
    WriteFile(home_ + "/cgroup/user.slice/user-65534.slice/user@65534.service/cgroup.controllers",
              stage.controllers + "\n", 0644);
    // Mounted over both /etc/subuid and /etc/subgid, inside the private namespace only.
    WriteFile(home_ + "/subids", stage.subids, 0644);
    // Runs after all the files are written as root. A test that adds files to the home later has
    // to hand them over again.
    Sh("chown -R 65534:65534 \"$1\"", {home_});
    config_ = stage.config.empty() ? home_ + "/.tolv/config.json" : stage.config;
    // The profile is the configuration file's directory: /h/.tolv/config.json gives /h/.tolv, and
    // root_ becomes /h/.tolv/cloud-host.
    profiles_.push_back(config_.substr(0, config_.rfind('/')));
    root_ = profiles_.back() + "/cloud-host";

    std::vector<std::string> env = {
        "HOME=" + home_,
        "XDG_CONFIG_HOME=" + home_ + "/.config",
        "PATH=" + home_ + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "CGROUP_FS_ROOT=" + home_ + "/cgroup",
        "STAGE_SUBIDS=" + home_ + "/subids",
        "TOLV_CONFIG=",
        "TOLV_FIXTURE_NO_AUTOSTART=1",
    };
    env.insert(env.end(), stage.env.begin(), stage.env.end());
    // "stage" fills $0 of the inner shell, so the command appended by LocalShell arrives as "$@"
    // and is run by setpriv as nobody.
    std::vector<std::string> prefix = {"unshare", "-m", "--propagation", "private", "--",
                                       "sh",      "-c", kStage,          "stage"};
    // The mirror needs bash, since the wait loop uses /dev/tcp, and a network namespace of its
    // own, so that port 18080 cannot clash with one in use on the host.
    if (!stage.mirror.empty()) {
      env.insert(env.end(),
                 {"STAGE_MIRROR=" + stage.mirror, "FIXTURE=" + std::string(kInstallFixture),
                  "TOLV_FIXTURE_FILES_LOG=" + home_ + "/mirror.log"});
      prefix = {"unshare", "-m",   "-n", "--propagation",  "private",
                "--",      "bash", "-c", kStageWithMirror, "stage"};
    }
    // The sink holds a pointer to the fixture, so the shell must not outlive it. Output is
    // appended, and tests with several cases clear stderr_ between them.
    return LocalShell({.env = env, .prefix = prefix, .stderr_sink = [this](std::string_view s) {
                         stderr_ += s;
                       }});
  }

  // An empty path stands for the default configuration, so most tests go through the default and
  // only a Stage with its own config names one.
  EntryTarget Target() const {
    return {"linux", "tolv", config_ == home_ + "/.tolv/config.json" ? "" : config_};
  }

  // 200 tries 50 ms apart give the started service about 10 seconds of waiting to answer.
  CloudEntryOptions Options(const std::string& bundles) const {
    return {.bundle_dir = bundles,
            .handshake_tries = 200,
            .handshake_interval = std::chrono::milliseconds(50)};
  }

 public:
  // Read and changed by the cases of a table.
  std::string bundles_;
  std::string home_;
  // Also the expected content of the owner file and the text from which the unit names are
  // derived.
  std::string config_;
  std::string root_;
  // Only ever grows during a test, so that services of earlier cases are stopped too.
  std::vector<std::string> profiles_;
  std::string stderr_;
};

TEST_F(StagedHostTest, DeploymentInstallsStartsAndHandsOverTheManifest) {
  LocalShell shell = StageHome("home", {});
  std::vector<std::string> phases;
  // The full way through: detection, upload, installation, start and handshake, with the manifest
  // as the result.
  auto out = CloudEntry(
      base::Context::Background(), shell, true, [&](std::string_view p) { phases.emplace_back(p); },
      Target(), Options(bundles_));
  ASSERT_TRUE(out) << out.error().message() << "\n" << stderr_;
  auto m = DecodeManifest(*out);
  ASSERT_TRUE(m) << *out;
  EXPECT_FALSE(ValidateManifest(*m));

  // detect, upload from 0 to 99 in whole steps, install, handshake.
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(phases[0], "cloud_detect");
  EXPECT_EQ(phases[1], "cloud_upload_0");
  EXPECT_EQ(phases[phases.size() - 2], "cloud_install");
  EXPECT_EQ(phases.back(), "server_handshake");
  int last = 0;
  // Starts at 2 because phase 1 is the 0 percent step, and stops before the last two phases, which
  // are install and handshake.
  for (size_t i = 2; i + 2 < phases.size(); ++i) {
    ASSERT_TRUE(phases[i].starts_with("cloud_upload_")) << phases[i];
    // "cloud_upload_" has 13 characters, so "cloud_upload_42" leaves 42.
    int pct = std::stoi(phases[i].substr(13));
    // Strictly greater, so a percentage is not reported twice, though steps may be skipped.
    EXPECT_GT(pct, last);
    EXPECT_LT(pct, 100);
    last = pct;
  }

  // What the installation left on the host.
  const std::string digest =
      ReadFile(bundles_ + "/" + BundleName(HostArch()) + ".sha256").substr(0, 64);
  // The owner file ties the root to one configuration; a root that names another is refused, as
  // the table below shows.
  EXPECT_EQ(ReadFile(root_ + "/owner"), config_);
  EXPECT_TRUE(Exists(root_ + "/ready"));
  // The bundle's digest is kept as the kit id, by which a later attempt tells whether it continues
  // with the same bundle.
  EXPECT_EQ(ReadFile(root_ + "/kit-id"), digest);
  EXPECT_EQ(ReadFile(root_ + "/image-id"), kImageId);
  EXPECT_EQ(ModeOf(root_ + "/bin/tolv"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/bin/mihomo"), 0700u);
  EXPECT_TRUE(Exists(root_ + "/engine/tools/.complete"));
  EXPECT_TRUE(Exists(root_ + "/engine/tools/dockerd"));
  EXPECT_EQ(ReadFile(root_ + "/engine/daemon.json"), "{}\n");
  EXPECT_EQ(ReadFile(root_ + "/setup.log"), "setup complete\n");
  // Parsed without exceptions, so a missing or broken file fails the assertion below and does not
  // throw.
  auto settings = nlohmann::json::parse(ReadFile(profiles_[0] + "/container.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings["image"], kImageId);
  EXPECT_EQ(settings["cpus"], 2);
  EXPECT_EQ(settings["memory_bytes"], 4294967296LL);
  EXPECT_EQ(settings["executable"], root_ + "/engine/tools/docker");
  // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps Sh from reporting that
  // as a failure.
  EXPECT_EQ(Sh("ls -A \"$1\" | grep -c '^upload\\.' || true", {root_}), "0\n")
      << "the staging directory is removed";

  // Units named after the configuration, with this installation's paths.
  const std::string key = Sh("printf %s \"$1\" | sha256sum | cut -c1-16", {config_}).substr(0, 16);
  const std::string units = home_ + "/.config/systemd/user/";
  const std::string server = ReadFile(units + "tolv-cloud-" + key + ".service");
  const std::string engine = ReadFile(units + "tolv-cloud-" + key + "-engine.service");
  // The newline in the search text makes sure that the path ends there and is not just the
  // beginning of a longer one.
  EXPECT_NE(server.find("Environment=TOLV_CONFIG=" + config_ + "\n"), std::string::npos) << server;
  EXPECT_NE(server.find("ExecStart=" + root_ + "/bin/tolv serve\n"), std::string::npos) << server;
  EXPECT_NE(server.find("Requires=tolv-cloud-" + key + "-engine.service\n"), std::string::npos);
  EXPECT_NE(engine.find("ExecStart=" + root_ + "/engine/tools/dockerd\n"), std::string::npos);
  EXPECT_EQ(server.find("%h"), std::string::npos);
  EXPECT_EQ(engine.find("%h"), std::string::npos);

  // Installed now: the probe says so, and an install again takes its input
  // and changes nothing.
  auto probe =
      shell.Run(base::Context::Background(), LifecycleCommand("probe", {}, Target()), nullptr);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe, "managed");
  auto bundle = OpenServerBundle(bundles_, HostArch());
  ASSERT_TRUE(bundle);
  base::Error again = InstallBundle(base::Context::Background(), shell, {}, Target(), *bundle);
  EXPECT_FALSE(again) << again.message() << "\n" << stderr_;
}

TEST_F(StagedHostTest, EachUnmetConditionEndsWithItsStatus) {
  const std::string foreign = Path("foreign");
  BuildBundle(foreign, /*foreign_machine=*/true);
  std::string other_digest(64, '0');

  // One unmet condition: how the host is staged, what is put there beforehand, and what has to
  // remain after the refusal.
  struct Case {
    std::string name;
    Stage stage;
    std::function<void(StagedHostTest&)> before;  // runs once the home is staged
    std::string bundles;                          // empty: the good bundle
    // The exit status of the lifecycle script; the test compares the message made from it.
    int status;
    std::function<void(StagedHostTest&)> after;  // further checks
  };
  // Several conditions share a status, 65 for a place already taken and 78 for the wrong platform,
  // so the message alone does not tell them apart. The checks in "after" show how far the
  // installation got before it stopped.
  const std::vector<Case> cases = {
      {"controllers not delegated", {.controllers = "io memory pids"}, nullptr, "", 77, nullptr},
      {"no subordinate ids", {.subids = "someone:100000:65536\n"}, nullptr, "", 62, nullptr},
      {"too few subordinate ids", {.subids = "nobody:100000:1000\n"}, nullptr, "", 62, nullptr},
      {"configuration path with a blank",
       {.config = Path("cfg") + "/my conf/config.json"},
       [](StagedHostTest& t) { Sh("mkdir -p \"$1\" && chown 65534 \"$1\"", {t.Path("cfg")}); },
       "",
       64,
       nullptr},
      {"profile directory already in use",
       {},
       [](StagedHostTest& t) {
         // A configuration without an installation root beside it belongs to something else, so
         // the profile is left as it is.
         Sh("mkdir -p \"$1/.tolv\" && echo '{}' > \"$1/.tolv/config.json\" && chown -R 65534 "
            "\"$1\"",
            {t.home_});
       },
       "",
       65,
       [](StagedHostTest& t) { EXPECT_FALSE(Exists(t.root_)) << "nothing is created"; }},
      {"root of another configuration",
       {},
       [](StagedHostTest& t) {
         Sh("mkdir -p \"$1/.tolv/cloud-host\" && printf /srv/other.json > "
            "\"$1/.tolv/cloud-host/owner\" "
            "&& chown -R 65534 \"$1\"",
            {t.home_});
       },
       "",
       65,
       [](StagedHostTest& t) { EXPECT_EQ(ReadFile(t.root_ + "/owner"), "/srv/other.json"); }},
      {"another bundle started here",
       {},
       [&](StagedHostTest& t) {
         // The owner is right here and only the kit id differs, so the refusal is due to the
         // bundle and not to the configuration.
         Sh("mkdir -p \"$1/.tolv/cloud-host\" && printf %s \"$1/.tolv/config.json\" > "
            "\"$1/.tolv/cloud-host/owner\" && printf %s \"$2\" > \"$1/.tolv/cloud-host/kit-id\" && "
            "chown -R 65534 \"$1\"",
            {t.home_, other_digest});
       },
       "",
       65,
       [&](StagedHostTest& t) {
         EXPECT_EQ(ReadFile(t.root_ + "/kit-id"), other_digest);
         EXPECT_FALSE(Exists(t.root_ + "/bin/tolv"));
       }},
      {"an independent unit of the same name",
       {},
       [](StagedHostTest& t) {
         // The key depends on the path of the staged home, so it can only be worked out once
         // config_ is set.
         const std::string key =
             Sh("printf %s \"$1\" | sha256sum | cut -c1-16", {t.config_}).substr(0, 16);
         Sh("mkdir -p \"$1/.config/systemd/user\" && echo '[Service]' > "
            "\"$1/.config/systemd/user/tolv-cloud-$2.service\" && chown -R 65534 \"$1\"",
            {t.home_, key});
       },
       "",
       65,
       [](StagedHostTest& t) {
         // Refused at the units, after the programs were put in place.
         EXPECT_TRUE(Exists(t.root_ + "/bin/tolv"));
         EXPECT_FALSE(Exists(t.root_ + "/image-id"));
       }},
      {"bundle changed in transit",
       {},
       [](StagedHostTest& t) {
         const std::string dir = t.Path("tampered");
         // One byte more in the tar while its .sha256 file stays as it was, so the digest no
         // longer matches what arrives.
         Sh("mkdir -p \"$1\" && cp \"$2\"/* \"$1\"/ && printf x >> \"$1/$3\"",
            {dir, t.bundles_, BundleName(HostArch())});
       },
       "tampered",
       69,
       [](StagedHostTest& t) {
         // What was written stays for the next attempt; nothing was recorded.
         EXPECT_EQ(ReadFile(t.root_ + "/owner"), t.config_);
         EXPECT_FALSE(Exists(t.root_ + "/kit-id"));
       }},
      {"programs for another machine",
       {},
       nullptr,
       "foreign",
       78,
       [](StagedHostTest& t) { EXPECT_FALSE(Exists(t.root_ + "/kit-id")); }},
      {"image for another platform",
       {.env = {"TOLV_FIXTURE_IMAGE_PLATFORM=linux/riscv64"}},
       nullptr,
       "",
       78,
       [](StagedHostTest& t) {
         // The bundle and image records go, the programs stay.
         EXPECT_FALSE(Exists(t.root_ + "/kit-id"));
         // Both records have to go: a kit id left behind would tie the root to a bundle whose
         // image cannot run here.
         EXPECT_FALSE(Exists(t.root_ + "/image-id"));
         EXPECT_TRUE(Exists(t.root_ + "/bin/tolv"));
         EXPECT_FALSE(Exists(t.root_ + "/ready"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stderr_.clear();
    // A numbered home for each case, so that nothing left by one case can decide the next.
    LocalShell shell = StageHome("home" + std::to_string(++n), c.stage);
    // Runs after the home was handed to nobody, which is why the hooks that write into it call
    // chown themselves.
    if (c.before) c.before(*this);
    const std::string bundles = c.bundles.empty()        ? bundles_
                                : c.bundles == "foreign" ? foreign
                                                         : Path(c.bundles);
    auto out = CloudEntry(base::Context::Background(), shell, true, {}, Target(), Options(bundles));
    ASSERT_FALSE(out) << *out;
    const Error* e = FindError(out.error());
    ASSERT_NE(e, nullptr) << out.error().message();
    // All the conditions share this code; only the message tells the user which one was not met.
    EXPECT_EQ(e->code(), "cloud_setup_failed") << e->message() << "\n" << stderr_;
    EXPECT_EQ(e->message(), SetupMessage(c.status)) << stderr_;
    // The ready file marks a finished installation, so a refusal at whatever stage must not leave
    // one.
    EXPECT_FALSE(Exists(root_ + "/ready"));
    if (c.after) c.after(*this);
  }
}

TEST_F(StagedHostTest, DownloadBundleFetchesTheEngineInRangesAndBuildsTheImage) {
  const std::string mirror = Path("mirror");
  const std::string bundles = Path("download");
  const std::string sum = BuildDownloadBundle(bundles, mirror);
  const std::string archive = ReadFile(mirror + "/docker-27.3.1.tgz");
  // 4u << 20 is 4194304 bytes, the size of one range; a smaller archive would not show that a
  // second request follows.
  ASSERT_GT(archive.size(), 4u << 20) << "the archive must need more than one range";
  // The archive holds a program of this build, so its size (and with it the
  // number of 4 MiB ranges) follows the build: the requests from an offset
  // to the end are counted from it.
  auto ranges_from = [&](size_t offset) {
    // From offset 0 the requests are 0-4194303, 4194304-8388607 and so on; from 5 MiB the first is
    // 5242880-9437183. The end of the last range is not cut to the file's size, so it may lie
    // beyond it.
    std::vector<std::string> out;
    for (size_t at = offset; at < archive.size(); at += 4u << 20) {
      out.push_back("/docker-27.3.1.tgz bytes=" + std::to_string(at) + "-" +
                    std::to_string(at + (4u << 20) - 1));
    }
    return out;
  };

  // A mirror without ranges answers the first request with the whole file, which is why only one
  // request is expected there.
  const struct {
    std::string name;
    size_t partial;  // bytes of the archive already in the .part file
    std::vector<std::string> env;
    std::vector<std::string> requests;  // the mirror's log
  } cases[] = {
      {"in ranges", 0, {}, ranges_from(0)},
      {"resumed", 5u << 20, {}, ranges_from(5u << 20)},
      {"whole file from a mirror without ranges",
       0,
       {"TOLV_FIXTURE_NO_RANGES=1"},
       {"/docker-27.3.1.tgz bytes=0-4194303"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stderr_.clear();
    LocalShell shell = StageHome("dl" + std::to_string(++n), {.env = c.env, .mirror = mirror});
    // The digest in the name keeps archives of different content apart even when their file names
    // are equal.
    const std::string cache = root_ + "/downloads/" + sum + "-docker-27.3.1.tgz";
    // The owner file names this configuration, so the root counts as its own unfinished
    // installation and the .part file is continued. Everything is handed to nobody again, as it
    // was written by root.
    if (c.partial > 0) {
      // An earlier attempt that ended during the download.
      Sh("mkdir -p \"$1/downloads\" && printf %s \"$2\" > \"$1/owner\" && "
         "head -c \"$3\" \"$4\" > \"$5.part\" && chown -R 65534 \"$6\"",
         {root_, config_, std::to_string(c.partial), mirror + "/docker-27.3.1.tgz", cache, home_});
    }
    auto out = CloudEntry(base::Context::Background(), shell, true, {}, Target(), Options(bundles));
    ASSERT_TRUE(out) << out.error().message() << "\n"
                     << stderr_ << "\nmirror: " << ReadFile(home_ + "/mirror.log");
    EXPECT_TRUE(DecodeManifest(*out));

    // For the resumed case this shows that the new bytes were added at the right offset, not
    // merely that the download ended.
    EXPECT_EQ(ReadFile(cache), archive) << "the cached archive is whole";
    EXPECT_FALSE(Exists(cache + ".part"));
    EXPECT_TRUE(Exists(root_ + "/engine/tools/rootlesskit"));
    EXPECT_TRUE(Exists(root_ + "/ready"));
    EXPECT_EQ(ReadFile(root_ + "/image-id"), kBuiltImage);
    // The recipe writes its id to this temporary name; once the id stands in image-id, the
    // temporary file must be gone.
    EXPECT_FALSE(Exists(root_ + "/image-id.new"));
    std::vector<std::string> requests;
    std::string log = ReadFile(home_ + "/mirror.log");
    // Splits the log into lines and relies on a newline at the end of each one.
    for (size_t pos = 0; pos < log.size();) {
      size_t nl = log.find('\n', pos);
      requests.push_back(log.substr(pos, nl - pos));
      pos = nl + 1;
    }
    EXPECT_EQ(requests, c.requests);
    // The recipe ran with the pulled base image and, with no other mirror
    // reachable, the default package mirror.
    const std::string env = ReadFile(root_ + "/build/env");
    // Searched with the final newline, so each value has to match to its end. The base image has
    // lost the tag it had in the Dockerfile and keeps only its digest.
    for (const std::string& line : std::vector<std::string>{
             "TOLV_CONTAINER_ENGINE=" + root_ + "/engine/tools/docker",
             std::string("TOLV_DEBIAN_MIRROR=https://deb.debian.org/debian"),
             "TOLV_GUEST_BASE_IMAGE=docker.io/library/debian@sha256:" + std::string(64, '1'),
             "TOLV_IMAGE_BUILD_DIR=" + root_ + "/build",
             "TOLV_IMAGE_ID_OUTPUT=" + root_ + "/image-id.new",
             "TOLV_SERVER_BINARY=" + root_ + "/bin/tolv"}) {
      EXPECT_NE(env.find(line + "\n"), std::string::npos) << line << "\n" << env;
    }
  }
}

TEST_F(StagedHostTest, SecondInstallationAtOnceIsRefused) {
  LocalShell shell = StageHome("home", {});
  // The owner file and an empty lock file make this look like an installation already under way
  // for the same configuration.
  Sh("mkdir -p \"$1\" && printf %s \"$2\" > \"$1/owner\" && : > \"$1/install.lock\" && "
     "chown -R 65534 \"$3\"",
     {root_, config_, home_});
  // Another installation holds the lock.
  int fd = ::open((root_ + "/install.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open file and is held until the close below. O_CLOEXEC keeps the
  // descriptor out of the script's processes, so they have to open the file and meet the lock
  // themselves.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto bundle = OpenServerBundle(bundles_, HostArch());
  ASSERT_TRUE(bundle);
  // InstallBundle is called directly, so the refusal comes from the installation step and not from
  // an earlier probe.
  base::Error err = InstallBundle(base::Context::Background(), shell, {}, Target(), *bundle);
  ::close(fd);
  const Error* e = FindError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->message(), SetupMessage(67)) << stderr_;

  // The owned, unfinished root is resumed: the probe asks for the bundle.
  auto probe =
      shell.Run(base::Context::Background(), LifecycleCommand("probe", {}, Target()), nullptr);
  ASSERT_TRUE(probe) << probe.error().message() << stderr_;
  // The plain answer means amd64; another architecture is named after the colon, so that the
  // matching bundle can be chosen.
  EXPECT_EQ(*probe, HostArch() == "amd64" ? "missing" : "missing:arm64");
}

}  // namespace
}  // namespace tolv::hosts::remote
