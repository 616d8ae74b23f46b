// The lifecycle script and the entry run for real: commands go through bash
// on this machine (LocalShell) with a temporary home directory, and the
// stand-in remote service plays the installed program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include "internal/foundation/json/nlohmann.h"
#include <regex>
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
#include "internal/foundation/web/test_client.h"
#include "tests/support/paths.h"

namespace tolv::hosts::remote {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

const char* const kFixture = TOLV_REMOTE_FIXTURE_PATH;

// Creates each prefix of the path in turn, parents first: "/a/b" gives "/a", then "/a/b". Starting
// at 1 skips the leading slash. Results of mkdir are ignored, so directories that already exist
// are fine, and a real failure only shows up later in the test.
void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

// Gives each test its own home directory and stops the services started under it. A test must add
// a profile directory to profiles_ before anything can start a service there; otherwise an
// assertion that fails early would leave the process running after the test.
class LifecycleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = Path("home");
    MakeDirs(home_ + "/bin");
  }

  void TearDown() override {
    // Stop every service a test started, found by its control record.
    for (const std::string& profile : profiles_) {
      // Parsing with exceptions off turns empty or malformed text into a discarded value, which is
      // not an object. A profile whose service never wrote its record is therefore skipped instead
      // of aborting the cleanup of the remaining ones.
      std::string text = ReadFile(profile + "/control.json");
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object() || !j.contains("pid")) continue;
      int pid = j["pid"];
      ::kill(pid, SIGTERM);
      // Waits up to 200 × 25 ms, about five seconds, for the process to act on SIGTERM, and leaves
      // the loop as soon as it is gone.
      for (int i = 0; i < 200 && platform::ProcessAlive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      EXPECT_FALSE(platform::ProcessAlive(pid)) << "the service did not stop";
    }
    // Comes last because the control records read above lie under the temporary directory.
    TempDirTest::TearDown();
  }

  // Builds a shell whose environment points at the temporary home. home_/bin leads PATH, so a
  // systemctl written there is found before the host's own. The sink captures this, so the shell
  // must not outlive the fixture.
  LocalShell Shell(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {
        "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
        "PATH=" + home_ + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "TOLV_CONFIG=", "FIXTURE=" + std::string(kFixture)};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return LocalShell({.env = env, .stderr_sink = [this](std::string_view s) { stderr_ += s; }});
  }

  // A stand-in for the user's systemd manager: it logs its calls, describes
  // tolv-server.service as a unit running `program` for `config`, and starts
  // `program serve` for any "start".
  void FakeSystemctl(const std::string& program, const std::string& config) {
    // The script logs its arguments before matching them, so refused calls show up in the log too.
    // Patterns are tried from top to bottom, and a call that matches none exits with 1. Both paths
    // are pasted between single quotes, so neither may contain one.
    WriteFile(home_ + "/bin/systemctl",
              "#!/bin/sh\n" + std::string(testing::kDetachFunction) +
                  "echo \"$*\" >> \"$HOME/systemctl.log\"\n"
              "case \"$*\" in\n"
              "  *--property=Environment*) printf 'TOLV_CONFIG=%s\\n' '" +
                  config +
                  "' ;;\n"
                  "  *--property=ExecStart*) printf '{ path=%s ; argv[]=%s serve ; }\\n' '" +
                  program + "' '" + program +
                  "' ;;\n"
                  "  '--user start '*) detach '" +
                  program + "' serve ;;\n"
                  "  *) exit 1 ;;\n"
                  "esac\n",
              0755);
  }

  CloudEntryOptions Options() {
    // 200 tries at 50 ms intervals leave a service started in the background about ten seconds to
    // answer. The bundle directory does not exist unless a test creates it.
    return {.bundle_dir = Path("bundles"),
            .handshake_tries = 200,
            .handshake_interval = std::chrono::milliseconds(50)};
  }

  // Decodes and validates the entry's output and opens a session with the
  // service it names; gives the origin's port.
  int CheckManifestAndSession(const std::string& text, ServerManifest* out = nullptr) {
    // Uses EXPECT with explicit returns because gtest's ASSERT macros need a void function. Zero
    // means that the manifest did not decode or the session request got no reply, so callers check
    // for a port above zero.
    auto m = DecodeManifest(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().message()) << "\n" << text;
    if (!m) return 0;
    EXPECT_FALSE(ValidateManifest(*m));
    EXPECT_EQ(m->platform, "linux");
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(m->origin.starts_with(prefix)) << m->origin;
    int port = std::atoi(m->origin.c_str() + prefix.size());
    web::testing::RawClient c(port);
    EXPECT_TRUE(c.connected());
    const std::string body = R"({"token":")" + m->ticket + R"("})";
    const std::string post =
        "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = c.RoundTrip(post);
    EXPECT_TRUE(r);
    if (!r) return 0;
    EXPECT_EQ(r->status, 200);
    const std::string cookie = r->header.Get("Set-Cookie");
    // Browsers do not separate cookies by port, so the port in the name keeps services on the same
    // address apart.
    EXPECT_TRUE(cookie.starts_with("tolv_session_" + std::to_string(port) + "=")) << cookie;
    // Keeps only the name=value pair and drops attributes after the first semicolon. Get() sends
    // this pair, and each later call replaces it with the newest session.
    cookie_ = cookie.substr(0, cookie.find(';'));

    // Replays the identical request on the same connection, so the spent ticket is the only
    // difference.
    auto again = c.RoundTrip(post);
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_EQ(again->status, 401) << "a ticket opens one session only";
    }

    auto status = Get(port, "/api/status");
    EXPECT_EQ(status.status, 200);
    auto j = nlohmann::json::parse(status.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << status.body;
    if (j.is_object()) {
      // Ties the port to the manifest: the process answering there must report the same instance.
      EXPECT_EQ(j.value("instance_id", ""), m->instance_id);
    }
    // Reached only once a session reply has arrived; on the earlier returns the caller's manifest
    // stays as it was.
    if (out != nullptr) *out = *m;
    return port;
  }

  // Opens a new connection per request. The cookie comes from the last CheckManifestAndSession
  // call, so that has to run first. Without a reply the failure is recorded and an empty Reply is
  // returned, which lets the caller's own checks go on.
  web::testing::Reply Get(int port, const std::string& path, bool with_cookie = true) {
    web::testing::RawClient c(port);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_cookie) req += "Cookie: " + cookie_ + "\r\n";
    auto r = c.RoundTrip(req + "\r\n");
    EXPECT_TRUE(r) << path;
    return r ? *r : web::testing::Reply{};
  }

  // The HOME that commands see; every profile in these tests lies below it.
  std::string home_;
  // Directories whose control.json TearDown reads to find the services to stop.
  std::vector<std::string> profiles_;
  std::string cookie_;
  // Collects the error output of all shells in a test, for use in failure messages.
  std::string stderr_;
};

TEST_F(LifecycleTest, CustomProgramEntryPrintsAWorkingManifest) {
  // The space in the directory name makes the test fail if the path is left unquoted anywhere on
  // its way through the shell.
  const std::string profile = home_ + "/my conf";
  profiles_.push_back(profile);
  LocalShell shell = Shell();
  EntryTarget target{"linux", kFixture, profile + "/config.json"};
  std::vector<std::string> phases;
  auto out = CloudEntry(
      base::Context::Background(), shell, false,
      [&](std::string_view p) { phases.emplace_back(p); }, target, Options());
  ASSERT_TRUE(out) << out.error().message() << "\n" << stderr_;
  // No phase is reported when the program's own entry answers at once; phases appear in the tests
  // that go through the lifecycle script.
  EXPECT_TRUE(phases.empty());
  ServerManifest first;
  int port = CheckManifestAndSession(*out, &first);
  ASSERT_GT(port, 0);

  // The service's routes behind the session.
  EXPECT_EQ(Get(port, "/api/status", false).status, 401);
  auto events = Get(port, "/api/test/events?n=4");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(events.chunks.size(), 4u) << "one flush per event";
  EXPECT_NE(events.body.find("data: {\"n\":4}\n\n"), std::string::npos) << events.body;
  auto download = Get(port, "/api/test/download?bytes=1000003");
  ASSERT_EQ(download.body.size(), 1000003u);
  // Samples 201 positions, from 0 to 999800. The expected byte is the offset modulo 251, so offset
  // 4999 must hold 230. As 251 is prime, a lost or repeated power-of-two block shifts the pattern
  // and shows up. The cast matters because char may be signed and values go above 127.
  for (size_t i = 0; i < download.body.size(); i += 4999) {
    ASSERT_EQ(static_cast<unsigned char>(download.body[i]), i % 251) << i;
  }
  auto manifest = Get(port, "/api/remote/manifest");
  auto pub = nlohmann::json::parse(manifest.body, nullptr, false);
  ASSERT_TRUE(pub.is_object()) << manifest.body;
  EXPECT_EQ(pub["instance_id"], first.instance_id);
  // The ticket opens a session, so it belongs in the entry's output only and not in what the
  // service publishes.
  EXPECT_FALSE(pub.contains("ticket"));

  // A WebSocket message comes back as sent.
  web::testing::RawClient ws(port);
  auto head = ws.RoundTrip(
      "GET /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  const std::string text = "hello";
  // A final text frame (0x81), then the mask bit with the length (0x80 | 5 = 0x85), then the mask
  // bytes 1 to 4. This short header holds lengths up to 125 only.
  std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
  // Clients must mask their payload. The mask repeats every four bytes, so index 0 is XORed with
  // 1, index 3 with 4 and index 4 with 1 again.
  for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
  ASSERT_TRUE(ws.Send(frame));
  // Frames from the server are unmasked, so the reply is two header bytes plus the five of the
  // text.
  auto echoed = ws.ReadExactly(2 + text.size());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, std::string("\x81\x05") + text);

  // A second entry finds the running service and issues a new ticket.
  auto second = CloudEntry(base::Context::Background(), shell, false, {}, target, Options());
  ASSERT_TRUE(second) << second.error().message();
  auto m2 = DecodeManifest(*second);
  ASSERT_TRUE(m2);
  // The same origin and instance show that the running service was reused; only the ticket may
  // differ.
  EXPECT_EQ(m2->origin, first.origin);
  EXPECT_EQ(m2->instance_id, first.instance_id);
  EXPECT_NE(m2->ticket, first.ticket);
}

TEST_F(LifecycleTest, ManualInstallationIsStartedThroughTheUserManager) {
  // The program where a manual installation keeps it, a user unit that runs
  // it for the default configuration, and no running service.
  const std::string program = home_ + "/.local/lib/tolv/tolv";
  MakeDirs(home_ + "/.local/lib/tolv");
  ASSERT_EQ(::symlink(kFixture, program.c_str()), 0);
  // The unit has to name the default configuration, because the target below leaves its
  // configuration path empty. The next test covers a mismatch.
  FakeSystemctl(program, home_ + "/.tolv/config.json");
  profiles_.push_back(home_ + "/.tolv");
  LocalShell shell = Shell({"TOLV_FIXTURE_NO_AUTOSTART=1"});
  EntryTarget target{"linux", "tolv", ""};

  auto probe =
      shell.Run(base::Context::Background(), LifecycleCommand("probe", {}, target), nullptr);
  ASSERT_TRUE(probe) << probe.error().message() << stderr_;
  // The probe answers with a bare word when the service still has to be started, and with a
  // manifest when the entry could be run.
  EXPECT_EQ(*probe, "manual");

  std::vector<std::string> phases;
  auto out = CloudEntry(
      base::Context::Background(), shell, false,
      [&](std::string_view p) { phases.emplace_back(p); }, target, Options());
  ASSERT_TRUE(out) << out.error().message() << "\n" << stderr_;
  EXPECT_EQ(phases, (std::vector<std::string>{"cloud_detect", "cloud_start", "server_handshake"}));
  EXPECT_GT(CheckManifestAndSession(*out), 0);
  EXPECT_NE(ReadFile(home_ + "/systemctl.log").find("--user start tolv-server.service"),
            std::string::npos);

  // Once it runs, the lifecycle's entry answers without another start (the
  // plain entry cannot: `tolv` is not on the search path).
  phases.clear();
  auto again = CloudEntry(
      base::Context::Background(), shell, false,
      [&](std::string_view p) { phases.emplace_back(p); }, target, Options());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(phases, std::vector<std::string>{"cloud_detect"});
  EXPECT_GT(CheckManifestAndSession(*again), 0);
}

TEST_F(LifecycleTest, ManualUnitForAnotherConfigurationIsNotTaken) {
  const std::string program = home_ + "/.local/lib/tolv/tolv";
  MakeDirs(home_ + "/.local/lib/tolv");
  ASSERT_EQ(::symlink(kFixture, program.c_str()), 0);
  FakeSystemctl(program, home_ + "/other/config.json");
  // With its configuration present, the probe runs the program's entry.
  MakeDirs(home_ + "/.tolv");
  WriteFile(home_ + "/.tolv/config.json", "{}", 0600);
  profiles_.push_back(home_ + "/.tolv");
  LocalShell shell = Shell();
  auto probe = shell.Run(base::Context::Background(),
                         LifecycleCommand("probe", {}, {"linux", "tolv", ""}), nullptr);
  ASSERT_TRUE(probe) << probe.error().message() << stderr_;
  // Decoding the output as a manifest also rules out the answer "manual", which the mismatched
  // unit must not produce.
  EXPECT_GT(CheckManifestAndSession(*probe), 0);
}

TEST_F(LifecycleTest, OwnedInstallationIsManagedAndStartedByItsOwnUnit) {
  const std::string profile = home_ + "/prof";
  const std::string config = profile + "/config.json";
  MakeDirs(profile + "/cloud-host/bin");
  // The owner file holds the exact path of the configuration that the installation belongs to,
  // without a newline. Together with the ready file it sets up the root that the probe reports as
  // "managed".
  WriteFile(profile + "/cloud-host/owner", config, 0600);
  WriteFile(profile + "/cloud-host/ready", "", 0600);
  ASSERT_EQ(::symlink(kFixture, (profile + "/cloud-host/bin/tolv").c_str()), 0);
  FakeSystemctl(profile + "/cloud-host/bin/tolv", config);
  profiles_.push_back(profile);
  LocalShell shell = Shell({"TOLV_FIXTURE_NO_AUTOSTART=1"});
  EntryTarget target{"linux", "tolv", config};

  auto probe =
      shell.Run(base::Context::Background(), LifecycleCommand("probe", {}, target), nullptr);
  ASSERT_TRUE(probe) << probe.error().message() << stderr_;
  EXPECT_EQ(*probe, "managed");

  std::vector<std::string> phases;
  auto out = CloudEntry(
      base::Context::Background(), shell, false,
      [&](std::string_view p) { phases.emplace_back(p); }, target, Options());
  ASSERT_TRUE(out) << out.error().message() << "\n" << stderr_;
  EXPECT_EQ(phases, (std::vector<std::string>{"cloud_detect", "cloud_start", "server_handshake"}));
  EXPECT_GT(CheckManifestAndSession(*out), 0);

  // The unit is named after the first 16 digits of the configuration's digest.
  auto sum = proc::Run(base::Context::Background(),
                       {.name = "sh", .args = {"-c", "printf %s \"$0\" | sha256sum", config}});
  ASSERT_TRUE(sum);
  // sha256sum prints the hex digest first, so the first 16 characters are the unit's part. The
  // path was passed as $0 and printed with %s, which keeps a newline out of the digest and spares
  // quoting.
  EXPECT_NE(ReadFile(home_ + "/systemctl.log")
                .find("--user start tolv-cloud-" + sum->out.substr(0, 16) + ".service"),
            std::string::npos)
      << ReadFile(home_ + "/systemctl.log");

  // Another configuration in the same directory does not own the root.
  auto other =
      shell.Run(base::Context::Background(),
                LifecycleCommand("probe", {}, {"linux", "tolv", profile + "/b.json"}), nullptr);
  // The probe may fail or give some other answer here; only "managed" would be wrong, so the
  // result is tested before it is read.
  EXPECT_FALSE(other && *other == "managed");
}

TEST_F(LifecycleTest, MissingCustomProgramIsReported) {
  LocalShell shell = Shell();
  auto out = CloudEntry(base::Context::Background(), shell, true, {},
                        {"linux", home_ + "/no/such/tolv", ""}, Options());
  ASSERT_FALSE(out);
  const Error* e = FindError(out.error());
  ASSERT_NE(e, nullptr) << out.error().message();
  // The generic code is shared by several failures, so the message is compared as well to tell
  // which one was reported.
  EXPECT_EQ(e->code(), "cloud_setup_failed");
  EXPECT_EQ(e->message(), "找不到指定的 Tolv 程序。首次自动部署请将程序路径设为 tolv");
}

// The statuses with which an installation stops on a host that lacks what a
// rootless container environment needs (or has it, but not the bundle's
// contents).
bool StoppedByThisHost(const base::Error& err, std::string* why) {
  // Sets why only when it returns false, so that the test can print the unexpected failure.
  const Error* e = FindError(err);
  if (e == nullptr || e->code() != "cloud_setup_failed") {
    *why = err.message();
    return false;
  }
  // The mapped error is compared by its message, so each accepted status is mapped the same way
  // and matched against it. The temporary error lives until the end of the full expression, which
  // keeps the pointer from FindError usable for the comparison.
  for (int status : {62, 63, 68, 69, 77, 78}) {
    if (FindError(DeploymentError(RemoteExit(status)))->message() == e->message()) return true;
  }
  *why = e->message();
  return false;
}

TEST_F(LifecycleTest, InstallThatCannotCompleteHereEndsWithItsMappedFailure) {
  MakeDirs(Path("bundles"));
  // The digest file written below matches this content, so a checksum comparison passes and only
  // unpacking can reveal that it is no archive.
  WriteFile(Path("bundles/cloud-linux-amd64.tar"), "not a tar archive", 0644);
  auto digest = proc::Run(
      base::Context::Background(),
      {.name = "sh", .args = {"-c", "sha256sum < \"$0\"", Path("bundles/cloud-linux-amd64.tar")}});
  ASSERT_TRUE(digest);
  // The first 64 characters are the hex digest; the rest of the sha256sum line, with its "-" for
  // standard input, is cut off.
  WriteFile(Path("bundles/cloud-linux-amd64.tar.sha256"), digest->out.substr(0, 64) + "\n", 0644);
  EntryTarget target{"linux", "tolv", home_ + "/.tolv/config.json"};

  if (::geteuid() == 0) {
    // The superuser is refused before anything is written.
    LocalShell shell = Shell();
    std::vector<std::string> phases;
    auto out = CloudEntry(
        base::Context::Background(), shell, true,
        [&](std::string_view p) { phases.emplace_back(p); }, target, Options());
    ASSERT_FALSE(out);
    const Error* e = FindError(out.error());
    ASSERT_NE(e, nullptr) << out.error().message();
    EXPECT_EQ(e->code(), "cloud_setup_failed");
    EXPECT_EQ(e->message(), "需要 Linux x86_64 或 ARM64 服务器，请使用普通 SSH 用户登录");
    EXPECT_EQ(phases, std::vector<std::string>{"cloud_detect"});

    // And so is an install asked for directly, with the bundle on its input.
    auto bundle = OpenServerBundle(Path("bundles"), "amd64");
    ASSERT_TRUE(bundle) << bundle.error().message();
    base::Error install = InstallBundle(base::Context::Background(), shell, {}, target, *bundle);
    const Error* ie = FindError(install);
    ASSERT_NE(ie, nullptr) << install.message();
    EXPECT_EQ(ie->message(), "需要 Linux x86_64 或 ARM64 服务器，请使用普通 SSH 用户登录");
    // Also ensures that the unprivileged run below starts from a home without a profile.
    EXPECT_FALSE(platform::testing::Exists(home_ + "/.tolv"));
  }

  // As an ordinary user (the unprivileged account when this runs as the
  // superuser) the installation stops at what this host lacks.
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "setpriv is needed to drop to nobody";
    // The other account must be able to pass through the temporary directory and to write in the
    // home. Ownership changes for the home directory itself, not for what is already inside it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Path("home").c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
    // Drops the user, the group and all supplementary groups; "--" ends setpriv's options so that
    // the shell command can follow.
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  // Unlike Shell(), this leaves home_/bin off the PATH and sets no FIXTURE, so the host's real
  // tools decide how far the installation gets.
  LocalShell user({.env = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                           "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "TOLV_CONFIG="},
                   .prefix = prefix,
                   .stderr_sink = [this](std::string_view s) { stderr_ += s; }});
  std::vector<std::string> phases;
  auto out = CloudEntry(
      base::Context::Background(), user, true, [&](std::string_view p) { phases.emplace_back(p); },
      target, Options());
  ASSERT_FALSE(out);
  std::string why;
  EXPECT_TRUE(StoppedByThisHost(out.error(), &why)) << why << "\n" << stderr_;
  ASSERT_FALSE(phases.empty());
  // Only the first phase is fixed; how many follow depends on what this host provides.
  EXPECT_EQ(phases.front(), "cloud_detect");
}

}  // namespace
}  // namespace tolv::hosts::remote
