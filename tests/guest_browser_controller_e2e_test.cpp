// The real browser controller in the stand-in guest, reached from the host
// exactly as the service reaches it: HTTP over `ssh -W 127.0.0.1:18500`
// with the guest's ssh.config. The controller's programs are the ones the
// client carries, written at their guest paths; it runs as the browser
// account on a display of its own in the guest, with Debian's Chromium.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/guestpayload/payload.h"
#include "internal/proc/proc.h"
#include "internal/ssh/openssh.h"
#include "tests/fixtures/standin_suite.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "4f1c0e7d9a2b48c6a1e3f5d7b9c0a2e4f6b8d0c2e4a6b8d0f2c4e6a8b0d2f4e6";

class GuestBrowserControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-browser-controller");
    if (!guest_.error().empty()) return;
    // The controller's modules, the panes extension and the wait program,
    // at their guest paths.
    std::string install;
    for (const std::string& path : guestpayload::ProgramPaths()) {
      const bool module = path.starts_with("/usr/local/lib/") &&
                          (path.ends_with(".mjs") || path.starts_with("/usr/local/lib/tolv-split/") ||
                           path == "/usr/local/lib/wait-services.py" ||
                           path == "/usr/local/lib/browser-extension-archive.py");
      if (!module) continue;
      auto text = guestpayload::Program(path);
      install += "install -d -m 0755 \"$(dirname " + path + ")\"\n";
      install += "install -m 0644 /dev/stdin " + path + " <<'GUEST_PROGRAM_END'\n" + std::string(*text) +
                 "GUEST_PROGRAM_END\n";
    }
    install += std::string("install -d -m 0755 /etc/workbench\n") +
               "printf '%s' '{\"token\": \"" + kToken +
               "\", \"display_scale\": 1, \"workspace\": \"/home/tolv\"}' >/etc/workbench/browser-control.json\n"
               "chmod 0644 /etc/workbench/browser-control.json\n";
    // A display of the guest's own (the display number comes from the
    // server, so concurrent runs never collide), a window manager, and the
    // controller as the browser account, all ending with the guest.
    install +=
        "exec 3>/run/browser-display\n"
        "setsid Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset </dev/null >/dev/null 2>&1 &\n"
        "exec 3>&-\n"
        "for i in $(seq 100); do [ -s /run/browser-display ] && break; sleep 0.05; done\n"
        "display=:$(cat /run/browser-display)\n"
        "chmod 0755 /tmp/.X11-unix 2>/dev/null || true\n"
        "setsid runuser -u tolv-browser -- env DISPLAY=$display HOME=/home/tolv-browser openbox "
        "</dev/null >/dev/null 2>&1 &\n"
        "setsid runuser -u tolv-browser -- env DISPLAY=$display HOME=/home/tolv-browser "
        "/usr/bin/node /usr/local/lib/browser-agent.mjs </dev/null >/run/browser-agent.log 2>&1 &\n"
        "echo $! >/run/browser-agent.pid\n";
    auto run = guest_.Run(install);
    if (run.code != 0) setup_error_ = "guest setup failed: " + run.err;
  }
  static void TearDownTestSuite() { guest_.Down(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    ASSERT_EQ(setup_error_, "");
  }

  // One HTTP/1.1 request to the guest's 127.0.0.1:18500 over ssh -W; the
  // raw reply.
  static std::string Over(const std::string& request) {
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = {"-F", guest_.instance() + "/ssh.config", "-T", "-W", "127.0.0.1:18500", "vuvu-standin"};
    cmd.in = proc::Input::Data(request);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto out = e2e::FinishGuestRun(proc::Run(ctx, std::move(cmd)));
    cancel();
    return out.out;
  }
  static std::string Health(const std::string& headers) {
    return Over("GET /health HTTP/1.1\r\nHost: 127.0.0.1:18500\r\n" + headers + "Connection: close\r\n\r\n");
  }
  static std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
  static nlohmann::json Body(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return nlohmann::json::parse(at == std::string::npos ? "" : reply.substr(at + 4), nullptr, false);
  }

  static e2e::SharedStandinGuest guest_;
  static std::string setup_error_;
};

e2e::SharedStandinGuest GuestBrowserControllerTest::guest_;
std::string GuestBrowserControllerTest::setup_error_;

TEST_F(GuestBrowserControllerTest, HealthOverSshWithTokenAndOriginChecks) {
  // The start script's wait program returns once the controller is ready.
  auto wait = guest_.Run("TOLV_TEST_WAIT_SECONDS=150 /usr/bin/python3 -I /usr/local/lib/wait-services.py; echo rc=$?");
  ASSERT_EQ(wait.out, "rc=0\n") << wait.err << guest_.Read("/run/browser-agent.log");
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

TEST_F(GuestBrowserControllerTest, ChromiumIsDrivenOverPipesOnly) {
  auto wait = guest_.Run("TOLV_TEST_WAIT_SECONDS=150 /usr/bin/python3 -I /usr/local/lib/wait-services.py; echo rc=$?");
  ASSERT_EQ(wait.out, "rc=0\n") << wait.err;
  // The browser's own command line: the pipe, the panes extension, the
  // window size, and no debugging port.
  auto lines = guest_.Run(
      "for p in $(pgrep -u tolv-browser -x chromium); do tr '\\0' '\\n' </proc/$p/cmdline | grep -q "
      "'^--type=' || { tr '\\0' ' ' </proc/$p/cmdline; echo; }; done");
  ASSERT_EQ(lines.code, 0) << lines.err;
  EXPECT_NE(lines.out.find("--remote-debugging-pipe"), std::string::npos) << lines.out;
  EXPECT_NE(lines.out.find("--load-extension=/usr/local/lib/tolv-split"), std::string::npos) << lines.out;
  EXPECT_NE(lines.out.find("--window-size=1440,900"), std::string::npos) << lines.out;
  EXPECT_EQ(lines.out.find("--remote-debugging-port"), std::string::npos) << lines.out;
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

}  // namespace
}  // namespace tolv
