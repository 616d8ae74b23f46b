// The real browser controller in the stand-in guest, reached from the host
// exactly as the service reaches it: HTTP over `ssh -W 127.0.0.1:18500`
// with the guest's ssh.config. The controller's programs are the ones the
// client carries, written at their guest paths; it runs as the browser
// account on a display of its own in the guest, with Debian's Chromium.
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "4f1c0e7d9a2b48c6a1e3f5d7b9c0a2e4f6b8d0c2e4a6b8d0f2c4e6a8b0d2f4e6";

// The programs a browser services script writes, by guest path: the
// contents of its privileged tee here-documents.
std::map<std::string, std::string> WrittenPrograms(const std::string& script) {
  std::map<std::string, std::string> out;
  static const std::regex tee(R"(sudo tee (\S+) >/dev/null <<'([A-Z0-9_]+)'\n)");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), tee); it != std::sregex_iterator(); ++it) {
    const size_t body = it->position() + it->length();
    const size_t stop = script.find("\n" + (*it)[2].str() + "\n", body - 1);
    if (stop == std::string::npos) continue;
    out[(*it)[1].str()] = script.substr(body, stop + 1 - body);
  }
  return out;
}

// Root shell lines that install the controller's modules, its browser-panes
// extension and the wait program of a script, and its control file; then
// start a display of the guest's own (the display number comes from the
// server, so concurrent runs never collide) of the given size, a window
// manager, and the controller as the browser account, all ending with the
// guest.
std::string InstallAndStart(const std::string& script, const std::string& account, const std::string& screen) {
  std::string install;
  for (const auto& [path, text] : WrittenPrograms(script)) {
    const bool module = path.starts_with("/usr/local/lib/") &&
                        (path.ends_with(".mjs") || path.starts_with("/usr/local/lib/tolv-split/") ||
                         path.starts_with("/usr/local/lib/browser-panes-") ||
                         path == "/usr/local/lib/wait-services.py" ||
                         path == "/usr/local/lib/browser-extension-archive.py");
    if (!module) continue;
    install += "install -d -m 0755 \"$(dirname " + path + ")\"\n";
    install += "install -m 0644 /dev/stdin " + path + " <<'GUEST_PROGRAM_END'\n" + text + "GUEST_PROGRAM_END\n";
  }
  install += std::string("install -d -m 0755 /etc/workbench\n") +
             "printf '%s' '{\"token\": \"" + kToken +
             "\", \"display_scale\": 1}' >/etc/workbench/browser-control.json\n"
             "chmod 0644 /etc/workbench/browser-control.json\n";
  const std::string as = "setsid runuser -u " + account + " -- env DISPLAY=$display HOME=/home/" + account + " ";
  install +=
      "exec 3>/run/browser-display\n"
      "setsid Xvfb -displayfd 3 -screen 0 " + screen + " -nolisten tcp -noreset </dev/null >/dev/null 2>&1 &\n"
      "exec 3>&-\n"
      "for i in $(seq 100); do [ -s /run/browser-display ] && break; sleep 0.05; done\n"
      "display=:$(cat /run/browser-display)\n" +
      as + "openbox </dev/null >/dev/null 2>&1 &\n" + as +
      "/usr/bin/node /usr/local/lib/browser-agent.mjs </dev/null >/run/browser-agent.log 2>&1 &\n";
  return install;
}

class ControllerGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest().error(), "");
    ASSERT_EQ(setup_error(), "");
    // The start script's wait program returns once the controller is ready.
    auto wait = guest().Run("TOLV_TEST_WAIT_SECONDS=150 /usr/bin/python3 -I /usr/local/lib/wait-services.py; echo rc=$?");
    ASSERT_EQ(wait.out, "rc=0\n") << wait.err << guest().Read("/run/browser-agent.log");
  }
  virtual const e2e::SharedStandinGuest& guest() const = 0;
  virtual const std::string& setup_error() const = 0;

  // One HTTP/1.1 request to the guest's 127.0.0.1:18500 over ssh -W; the
  // raw reply.
  std::string Over(const std::string& request, const std::string& port = "18500") const {
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = {"-F", guest().instance() + "/ssh.config", "-T", "-W", "127.0.0.1:" + port, "vuvu-standin"};
    cmd.in = proc::Input::Data(request);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto out = e2e::FinishGuestRun(proc::Run(ctx, std::move(cmd)));
    cancel();
    return out.out;
  }
  std::string Health(const std::string& headers) const {
    return Over("GET /health HTTP/1.1\r\nHost: 127.0.0.1:18500\r\n" + headers + "Connection: close\r\n\r\n");
  }
  static std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
  static nlohmann::json Body(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return nlohmann::json::parse(at == std::string::npos ? "" : reply.substr(at + 4), nullptr, false);
  }
  // The command line of the browser process (not its helpers) of account.
  std::string BrowserCommandLine(const std::string& account) const {
    auto lines = guest().Run(
        "for p in $(pgrep -u " + account + " -x chromium); do tr '\\0' '\\n' </proc/$p/cmdline | grep -q "
        "'^--type=' || { tr '\\0' ' ' </proc/$p/cmdline; echo; }; done");
    EXPECT_EQ(lines.code, 0) << lines.err;
    return lines.out;
  }
};

// One stand-in guest per suite (Suite names it), brought up by the suite's
// own SetUpTestSuite.
template <typename Suite>
class SuiteGuest : public ControllerGuest {
 protected:
  static void TearDownTestSuite() { guest_.Down(); }
  const e2e::SharedStandinGuest& guest() const override { return guest_; }
  const std::string& setup_error() const override { return setup_error_; }

  static inline e2e::SharedStandinGuest guest_;
  static inline std::string setup_error_;
};

class GuestBrowserControllerTest : public SuiteGuest<GuestBrowserControllerTest> {
 protected:
  static void SetUpTestSuite() {
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-browser-controller");
    if (!guest_.error().empty()) return;
    auto run = guest_.Run(InstallAndStart(guest::guestpayload::BrowserServices(), "tolv-browser", "1440x900x24"));
    if (run.code != 0) setup_error_ = "guest setup failed: " + run.err;
  }
};

TEST_F(GuestBrowserControllerTest, HealthOverSshWithTokenAndOriginChecks) {
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  std::string ok = Health(bearer);
  EXPECT_EQ(Status(ok), "HTTP/1.1 200 OK") << ok;
  EXPECT_EQ(Body(ok), nlohmann::json({{"ready", true}}));
  EXPECT_EQ(Status(Health("")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Status(Health("Authorization: Bearer wrong\r\n")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Status(Health(bearer + "Origin: http://127.0.0.1:16080\r\n")), "HTTP/1.1 403 Forbidden");
  // An unknown action, through the same path.
  std::string unknown = Over("POST /tailnet HTTP/1.1\r\nHost: 127.0.0.1:18500\r\n" + bearer +
                             "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(Body(unknown), nlohmann::json({{"error", "Unknown browser action"}})) << unknown;
}

// The command of a unit's ExecStart line.
std::string ExecStart(const std::string& unit) {
  const std::string text(*guest::guestpayload::Program("/etc/systemd/system/" + unit));
  const size_t at = text.find("\nExecStart=") + 11;
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(GuestBrowserControllerTest, DisplayAndWebViewerAnswerOverSsh) {
  // The viewer's files are the guest's own copy of noVNC's, patched and
  // tagged by the script's last steps.
  const std::string& script = guest::guestpayload::BrowserServices();
  const std::string viewer = script.substr(script.find("# The web viewer: "));
  auto steps = guest_.Run(
      "set -e\ncp -a /usr/share/novnc /run/novnc\nmount --bind /run/novnc /usr/share/novnc\n"
      "install -d -m 0755 /usr/local/libexec\n"
      "install -m 0755 /dev/stdin /usr/local/libexec/service-log <<'GUEST_PROGRAM_END'\n" +
      std::string(*guest::guestpayload::Program("/usr/local/libexec/service-log")) + "GUEST_PROGRAM_END\n"
      "tolv_novnc_root=/usr/share/novnc\n" + viewer +
      "install -d -m 0700 -o tolv-browser -g tolv-browser /home/tolv-browser/.vnc\n"
      "head -c 8 /dev/urandom >/home/tolv-browser/.vnc/passwd\n"
      "chown tolv-browser: /home/tolv-browser/.vnc/passwd && chmod 0600 /home/tolv-browser/.vnc/passwd\n"
      // The units' own commands: the display with a private /tmp (display
      // :77 is the guest's alone), and the viewer with its listening socket
      // on standard input, as its socket unit hands it over.
      "setsid unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && exec runuser -u tolv-browser -- " +
      ExecStart("browser-display.service") + "' </dev/null >/run/display.log 2>&1 &\n"
      "setsid systemd-socket-activate -l 127.0.0.1:16080 sh -c 'exec runuser -u tolv-browser -- " +
      ExecStart("browser-web-viewer.service") + " <&3 3<&- >>/run/viewer.log 2>&1' </dev/null >/run/viewer.log 2>&1 &\n"
      "for i in $(seq 100); do ss -Hltn | grep -q ':15900 ' && ss -Hltn | grep -q ':16080 ' && break; sleep 0.1; done\n"
      "ss -Hltn | awk '{print $4}' | grep -E ':(15900|16080)$' | sort\n");
  ASSERT_EQ(steps.code, 0) << steps.err;
  // The display listens on the guest's loopback only.
  EXPECT_EQ(steps.out, "127.0.0.1:15900\n127.0.0.1:16080\n[::1]:15900\n") << steps.out << guest_.Read("/run/display.log");
  EXPECT_EQ(Over("", "15900").substr(0, 12), "RFB 003.008\n");
  std::string page = Over("GET /vnc.html HTTP/1.1\r\nHost: 127.0.0.1:16080\r\nConnection: close\r\n\r\n", "16080");
  EXPECT_EQ(Status(page), "HTTP/1.1 200 OK") << page.substr(0, 300) << guest_.Read("/run/viewer.log");
  const std::string tag = "<script type=\"module\" crossorigin=\"anonymous\" src=\"tolv-clipboard.js?tolv=8\"></script>";
  const size_t first = page.find(tag);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(page.find("tolv-clipboard.js", first + tag.size()), std::string::npos);
  std::string bar = Over("GET /tolv-clipboard.js?tolv=8 HTTP/1.1\r\nHost: 127.0.0.1:16080\r\nConnection: close\r\n\r\n",
                         "16080");
  EXPECT_EQ(Status(bar), "HTTP/1.1 200 OK");
  EXPECT_NE(bar.find(std::string(*guest::guestpayload::Program("/usr/share/novnc/tolv-clipboard.js"))), std::string::npos);
  std::string client = Over("GET /core/rfb.js HTTP/1.1\r\nHost: 127.0.0.1:16080\r\nConnection: close\r\n\r\n", "16080");
  EXPECT_NE(client.find("\n// tolv-patch 1:"), std::string::npos);
}

// A guest program written at its path with its mode, as a root shell step.
std::string Written(const std::string& path, const std::string& mode) {
  return "install -d -m 0755 \"$(dirname " + path + ")\"\ninstall -m " + mode + " /dev/stdin " + path +
         " <<'GUEST_PROGRAM_END'\n" + std::string(*guest::guestpayload::Program(path)) + "GUEST_PROGRAM_END\n";
}

TEST_F(GuestBrowserControllerTest, SharedAudioServerStartsFromItsSocket) {
  auto run = guest_.Run(
      "set -e\n"
      "getent group pulse-access >/dev/null || groupadd --system pulse-access\n"
      "usermod -a -G pulse-access tolv\n"
      "install -d -m 0750 -o tolv -g pulse-access /run/audio-output\n" +
      Written("/etc/workbench/audio.pa", "0644") + Written("/usr/local/libexec/audio-start", "0755") +
      Written("/etc/pulse/client.conf.d/99-audio-output.conf", "0644") +
      Written("/usr/local/libexec/service-log", "0755") +
      // The unit's command behind a listener on the socket unit's path, its
      // listener on standard input; the server starts on the first client.
      "setsid systemd-socket-activate -l /run/audio-output/native sh -c 'exec runuser -u tolv -g pulse-access -- "
      "env HOME=/home/tolv PULSE_RUNTIME_PATH=/run/audio-output/runtime PULSE_STATE_PATH=/run/audio-output/state " +
      ExecStart("audio-output.service") + " <&3 3<&- >>/run/audio.log 2>&1' </dev/null >/run/audio-activate.log 2>&1 &\n"
      "for i in $(seq 100); do [ -S /run/audio-output/native ] && break; sleep 0.05; done\n"
      "chown tolv:pulse-access /run/audio-output/native && chmod 0660 /run/audio-output/native\n"
      "for i in $(seq 100); do runuser -u tolv -- env HOME=/home/tolv pactl info >/dev/null 2>&1 && break; sleep 0.1; done\n"
      "runuser -u tolv -- env HOME=/home/tolv pactl list short sinks | cut -f2\n"
      "runuser -u tolv -- env HOME=/home/tolv pactl list short sources | cut -f2\n"
      "runuser -u tolv -- env HOME=/home/tolv pactl info | grep -E '^Default (Sink|Source):'\n"
      "test -p /run/audio-output/input.fifo && echo fifo\n");
  EXPECT_EQ(run.code, 0) << run.err << guest_.Read("/run/audio.log") << guest_.Read("/run/audio-activate.log");
  EXPECT_EQ(run.out, "null\nnull.monitor\nnull_input\nDefault Sink: null\nDefault Source: null_input\nfifo\n")
      << guest_.Read("/run/audio.log");
}

TEST_F(GuestBrowserControllerTest, ChromiumIsDrivenOverPipesOnly) {
  // The browser's own command line: the pipe, the panes extension, the
  // window size, and no debugging port.
  const std::string line = BrowserCommandLine("tolv-browser");
  EXPECT_NE(line.find("--remote-debugging-pipe"), std::string::npos) << line;
  EXPECT_NE(line.find("--load-extension=/usr/local/lib/tolv-split"), std::string::npos) << line;
  EXPECT_NE(line.find("--window-size=1440,900"), std::string::npos) << line;
  EXPECT_EQ(line.find("--remote-debugging-port"), std::string::npos) << line;
  // No TCP listener of the guest belongs to the browser: the controller's
  // port is the only one it serves on.
  auto listeners = guest_.Run("ss -Hltnp");
  ASSERT_EQ(listeners.code, 0) << listeners.err;
  EXPECT_EQ(listeners.out.find("chromium"), std::string::npos) << listeners.out;
  EXPECT_NE(listeners.out.find("127.0.0.1:18500"), std::string::npos) << listeners.out;
  // SIGTERM ends the controller and its browser.
  auto stop = guest_.Run(
      "kill -TERM $(pgrep -u tolv-browser -f 'node /usr/local/lib/browser-agent.mjs');"
      "for i in $(seq 150); do pgrep -u tolv-browser -x chromium >/dev/null || break; sleep 0.1; done;"
      "pgrep -u tolv-browser -x chromium >/dev/null && echo still-running || echo ended;"
      "test -s /home/tolv-browser/profile/Default/Preferences && echo preferences-kept");
  EXPECT_EQ(stop.out, "ended\npreferences-kept\n") << stop.err;
}

// The same, with the script rewritten for a profile of other accounts,
// sizes, extension name and graphics settings.
constexpr char kSuffix[] = "5e0f1a2b3c4d6e7f";

class ProfileBrowserControllerTest : public SuiteGuest<ProfileBrowserControllerTest> {
 protected:
  static void SetUpTestSuite() {
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-browser-profile");
    if (!guest_.error().empty()) return;
    const std::string dir = guest_.root() + "/profile";
    const nlohmann::json profile = {
        {"version", 1}, {"hostname", "desk7"}, {"username", "sam42"}, {"browser_username", "robin07"},
        {"audio_name", "alsa_output.usb-desk7.analog-stereo"}, {"audio_description", "USB Audio"},
        {"display_width", 2560}, {"display_height", 1600}, {"browser_width", 1280}, {"browser_height", 800},
        {"extension_name", "Window Panels"}, {"webgl", "disabled"}, {"canvas", "blocked"},
        {"extension_suffix", kSuffix}};
    if (platform::EnsurePrivateDir(dir) ||
        platform::WritePrivateFile(dir + "/guest-profile.json", profile.dump())) {
      setup_error_ = "the profile could not be written";
      return;
    }
    auto script = guest::guestprofile::LinuxTemplate(dir, guest::guestpayload::BrowserServices());
    if (!script) {
      setup_error_ = "rewriting failed: " + script.error().message();
      return;
    }
    auto run = guest_.Run("useradd -m -s /bin/bash sam42 && useradd -m -s /bin/bash robin07\n" +
                          InstallAndStart(*script, "robin07", "2560x1600x24"));
    if (run.code != 0) setup_error_ = "guest setup failed: " + run.err;
  }
};

TEST_F(ProfileBrowserControllerTest, BrowserTakesTheProfilesSettings) {
  std::string ok = Health(std::string("Authorization: Bearer ") + kToken + "\r\n");
  EXPECT_EQ(Body(ok), nlohmann::json({{"ready", true}})) << ok;
  EXPECT_EQ(Status(Health("")), "HTTP/1.1 401 Unauthorized");
  const std::string line = BrowserCommandLine("robin07");
  const std::string panes = std::string("/usr/local/lib/browser-panes-") + kSuffix;
  for (const std::string& flag : std::vector<std::string>{"--window-size=1280,800", "--disable-reading-from-canvas", "--disable-webgl",
                                  "--disable-3d-apis", "--user-data-dir=/home/robin07/profile",
                                  "--load-extension=" + panes, "--remote-debugging-pipe"}) {
    EXPECT_NE(line.find(flag), std::string::npos) << flag << " in " << line;
  }
  EXPECT_EQ(line.find("--remote-debugging-port"), std::string::npos) << line;
  EXPECT_EQ(line.find("tolv-split"), std::string::npos) << line;
  auto manifest = nlohmann::json::parse(guest().Read(panes + "/manifest.json"), nullptr, false);
  EXPECT_EQ(manifest.value("name", ""), "Window Panels");
  // The browser window has the profile's size on the profile's display.
  auto geometry = guest().Run(
      "export DISPLAY=:$(cat /run/browser-display); xdpyinfo | grep dimensions: | head -1 | tr -s ' ' | cut -d' ' -f3;"
      "for w in $(xdotool search --onlyvisible --class chromium); do xdotool getwindowgeometry $w |"
      " grep Geometry: | tr -d ' ' | cut -d: -f2; done | sort -u");
  EXPECT_EQ(geometry.out.substr(0, geometry.out.find('\n')), "2560x1600") << geometry.out << geometry.err;
  EXPECT_NE(geometry.out.find("\n1280x800\n"), std::string::npos) << geometry.out << geometry.err;
  auto listeners = guest().Run("ss -Hltnp");
  EXPECT_EQ(listeners.out.find("chromium"), std::string::npos) << listeners.out;
}

}  // namespace
}  // namespace tolv
