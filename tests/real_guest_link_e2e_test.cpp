// The guest link and the network gate on the real guest, through the real
// `tolv serve` of the shared guest: what the page's terminal reaches in the
// guest (host name, work user, the components manifest), the account
// launcher's operations against a stand-in Claude CLI, and the gate the
// keeper's controller enforces on the guest's traffic before a safety
// check, while the check's permission holds and after the page closes it.
// Every wait is for an event (a line the terminal prints, a job ending, a
// state the gate reports) within a generous bound.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/components/components.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/url/url.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"
#include "tests/fixtures/websocket_frames.h"

namespace tolv::rglink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using realguest::Ran;
using realguest::ServiceGuest;
using realguest::SharedGuestTest;

// The guest's side of the user-mode network: the gateway, which leads to
// the host's loopback, and an outside address no test network routes.
constexpr char kGateway[] = "192.168.5.2";
constexpr char kOutside[] = "192.0.2.1";

template <class F>
bool Within(std::chrono::seconds bound, F cond) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

json Parse(const web::testing::Reply& r) { return json::parse(r.body, nullptr, false); }

// The lines a command printed between two markers that only its output
// holds: the terminal prints "RGL-BEGIN-42" for the typed
// "echo RGL-BEGIN-$((40+2))", whose echo never matches.
std::vector<std::string> Between(const std::string& text, const std::string& begin, const std::string& end) {
  std::vector<std::string> lines;
  size_t at = text.find(begin + "\r\n");
  if (at == std::string::npos) at = text.find(begin + "\n");
  if (at == std::string::npos) return lines;
  at = text.find('\n', at) + 1;
  size_t stop = text.find(end, at);
  std::string body = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

class RealGuestLinkTest : public SharedGuestTest {
 protected:
  // Runs a command line in a shell terminal of the page (POST
  // /api/terminals and its WebSocket stream, the product's guest link into
  // the guest) and gives the lines it printed.
  std::vector<std::string> InTerminal(const std::string& line) {
    web::testing::Reply made = g_->Post("/api/terminals", {{"kind", "shell"}});
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = Parse(made).value("id", "");
    if (id.empty()) return {};
    auto control = g_->serve().ReadControl();
    EXPECT_TRUE(control);
    if (!control) return {};
    const std::string& cookie = g_->cookie();
    std::string got;
    {
      web::testing::RawClient ws(control->port);
      auto head = ws.RoundTrip("GET /api/terminals/" + id + "/stream HTTP/1.1\r\nHost: " + g_->serve().host() +
                                   "\r\nOrigin: " + g_->origin() + "\r\nCookie: " + cookie +
                                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                               true);
      EXPECT_TRUE(head && head->status == 101) << (head ? head->body : std::string("no reply"));
      if (head && head->status == 101) {
        EXPECT_TRUE(ws.Send(e2e::ClientFrame(e2e::kBinaryOpcode,
                                             "echo RGL-BEGIN-$((40+2)); " + line + "; echo RGL-END-$((40+2))\r")));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (got.find("RGL-END-42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
          auto f = e2e::ReadFrame(ws);
          if (!f) break;
          if (f->opcode == e2e::kBinaryOpcode) got += f->payload;
          if (f->opcode == 0x8) break;
        }
        EXPECT_NE(got.find("RGL-END-42"), std::string::npos) << "the terminal printed: " << got;
      }
    }
    web::testing::Reply closed = g_->Send("DELETE", "/api/terminals/" + id, "", {});
    EXPECT_EQ(closed.status, 200) << closed.body;
    return Between(got, "RGL-BEGIN-42", "RGL-END-42");
  }

};

TEST_F(RealGuestLinkTest, ThePagesTerminalReachesTheProfilesGuestWithCurrentComponents) {
  std::optional<guest::guestprofile::Profile> profile;
  ASSERT_FALSE(guest::guestprofile::Load(g_->config_dir(), profile));
  // The work user: the profile's, the base image's without one.
  const guest::guestprofile::Profile* p = profile ? &*profile : nullptr;
  const std::string user = guest::guestprofile::WorkUser(p), home = guest::guestprofile::WorkHomePath(p);
  std::vector<std::string> lines = InTerminal(
      "hostname; getent passwd " + user + " | cut -d: -f6; test -d " + home + " && echo home-here; "
      "cat /etc/workbench/components.json; echo; "
      "test -e /etc/workbench/components.updating && echo updating || echo settled");
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  const std::string hostname = profile && !profile->hostname.empty() ? profile->hostname : "tolv";
  EXPECT_EQ(lines[0], hostname);
  EXPECT_EQ(lines[1], home);
  EXPECT_EQ(lines[2], "home-here");
  auto manifest = guest::components::ReadManifest(lines[3], false);
  ASSERT_TRUE(manifest) << lines[3];
  EXPECT_EQ(manifest->protocol, 1);
  EXPECT_EQ(manifest->revision, guest::components::CurrentRevision()) << "the guest's components are not the service's";
  EXPECT_TRUE(manifest->Current());
  EXPECT_EQ(lines[4], "settled");
}

// A stand-in for the official Claude CLI: it prints how it was started
// (its arguments, the configuration directory it got, whether the
// selection's variables and the product's folder names reach it) and, for
// "/login", signs the configuration directory in as the official
// sign-in would (the account record and the sign-in file).
constexpr char kStandInCLI[] = R"(#!/usr/bin/python3
import json, os, sys
config = os.environ.get("CLAUDE_CONFIG_DIR")
print("stand-in cli", " ".join(sys.argv[1:]), "config=" + (os.path.realpath(config) if config else "unset"),
      "subject=" + os.environ.get("ACCOUNT_SUBJECT", "unset"),
      "named=" + ("product" if config and "tolv" in config.lower() else "plain"))
if sys.argv[1:] == ["/login"]:
    home = os.path.expanduser("~")
    account = os.path.join(config, ".claude.json") if config else os.path.join(home, ".claude.json")
    creds = os.path.join(config or os.path.join(home, ".claude"), ".credentials.json")
    os.makedirs(os.path.dirname(creds), exist_ok=True)
    json.dump({"oauthAccount": {"emailAddress": "ada@example.test", "organizationName": "Analytical"}},
              open(account, "w"))
    json.dump({"claudeAiOauth": {"subscriptionType": "max", "accessToken": "secret-token"}}, open(creds, "w"))
)";

class RealGuestLinkAccountsTest : public RealGuestLinkTest {
 protected:
  void SetUp() override {
    RealGuestLinkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 4; ++i) {
      auto hex = platform::RandomHex(12);
      ASSERT_TRUE(hex);
      ids_.push_back(*hex);
    }
    auto dir = platform::RandomHex(8);
    ASSERT_TRUE(dir);
    bin_ = "/tmp/rglink-cli-" + *dir;
    Ran placed = g_->InGuest("mkdir -p " + bin_ + " && cat >" + bin_ + "/claude && chmod 0755 " + bin_ + "/claude",
                             std::string(kStandInCLI));
    ASSERT_EQ(placed.code, 0) << placed.out;
    Ran home = g_->InGuest("printf '%s' \"$HOME\"");
    ASSERT_EQ(home.code, 0) << home.out;
    home_ = home.out;
  }

  void TearDown() override {
    if (!g_ || bin_.empty()) return;
    std::string rm = "rm -rf " + bin_;
    for (const std::string& id : ids_) {
      rm += " ~/.local/share/workbench/claude-accounts/" + id + " ~/.local/share/workbench/claude-accounts-removed/" +
            id + " ~/.local/share/workbench/claude-shared/notices/" + id + ".json";
    }
    if (made_shared_) rm += " ~/.local/share/workbench/claude-shared/CLAUDE.md";
    Ran removed = g_->InGuest(rm);
    EXPECT_EQ(removed.code, 0) << removed.out;
  }

  // One operation of the launcher as the work user, with the stand-in CLI
  // first on PATH: its exit status and its standard output and error.
  Ran Account(const std::string& words, const std::string& env = "", const std::string& input = "") {
    return g_->InGuest("cd && exec env PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin " + env +
                           " /usr/local/libexec/claude-account " + words + " 2>&1",
                       input);
  }
  static json Answer(const Ran& r) { return json::parse(base::TrimSpace(r.out), nullptr, false); }
  std::string Config(int i) const {
    return home_ + "/.local/share/workbench/claude-accounts/" + ids_[i] + "/config";
  }

  std::vector<std::string> ids_;
  std::string bin_;
  std::string home_;  // the work user's, as the guest link logs in
  bool made_shared_ = false;  // the shared instructions are the test's own
};

TEST_F(RealGuestLinkAccountsTest, TheAccountLauncherAnswersEveryOperation) {
  const std::string& p = ids_[0];
  // Before any sign-in.
  Ran r = Account("snapshot " + p);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Answer(r), json({{"logged_in", false}})) << r.out;
  r = Account("statusline " + p, "", "{\"model\":{\"display_name\":\"Opus\"}}");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(std::string(base::TrimSpace(r.out)), "Opus · 未登录");

  // login: the official sign-in for that profile, with its own
  // configuration directory.
  r = Account("login " + p, "LOGIN_ID=" + p);
  ASSERT_EQ(r.code, 0) << r.out;
  // Through the client runtime, the CLI never sees the product's name in
  // the profile's folder (a folder that shows it goes behind an alias).
  EXPECT_EQ(std::string(base::TrimSpace(r.out)),
            "stand-in cli /login config=" + Config(0) + " subject=unset named=plain");
  r = Account("snapshot " + p);
  ASSERT_EQ(r.code, 0) << r.out;
  json snap = Answer(r);
  EXPECT_EQ(snap.value("logged_in", false), true) << r.out;
  EXPECT_EQ(snap.value("email", ""), "ada@example.test");
  EXPECT_EQ(snap.value("organization", ""), "Analytical");
  EXPECT_EQ(snap.value("plan", ""), "max");
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos) << "no credential leaves the launcher";
  // The identity the launcher keys readings by: the account's e-mail and
  // organization.
  const std::string subject = crypto::Sha256Hex("ada@example.test\nAnalytical");
  r = Account("statusline " + p, "", "{\"model\":{\"display_name\":\"Opus\"}}");
  EXPECT_EQ(std::string(base::TrimSpace(r.out)), "Opus · Claude Max");

  // usage and quotas: the login's usage source does not answer (nothing
  // listens where the test points it), so nothing is kept yet; then a kept
  // reading of the identity stays through a failed read; another identity
  // is a change.
  const std::string no_source = "ANTHROPIC_BASE_URL=http://127.0.0.1:9";
  r = Account("usage " + p + " " + subject, no_source);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Answer(r).value("usage_status", ""), "error") << r.out;
  EXPECT_FALSE(Answer(r).contains("quota") && !Answer(r)["quota"].is_null()) << r.out;
  r = Account("quotas " + p);
  EXPECT_EQ(Answer(r), json::object()) << r.out;
  Ran kept = g_->InGuest("cat >" + Config(0) + "/../quota.json",
                         json({{"identity", subject}, {"observed_at", 1767000000},
                               {"five_hour", {{"utilization", 12}}}}).dump());
  ASSERT_EQ(kept.code, 0) << kept.out;
  r = Account("quotas " + p);
  json quotas = Answer(r);
  EXPECT_EQ(quotas[p].value("identity", ""), subject) << r.out;
  EXPECT_EQ(quotas[p]["five_hour"].value("utilization", 0), 12) << r.out;
  r = Account("usage " + p + " " + subject, no_source);
  EXPECT_EQ(Answer(r).value("usage_status", ""), "error") << r.out;
  EXPECT_EQ(Answer(r)["quota"]["five_hour"].value("utilization", 0), 12) << r.out;
  r = Account("usage " + p + " " + std::string(64, 'b'));
  EXPECT_EQ(Answer(r).value("usage_status", ""), "identity_changed") << r.out;

  // run and native start the CLI for the selected identity only.
  r = Account("run " + p + " --print hello", "ACCOUNT_SUBJECT=" + subject);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(std::string(base::TrimSpace(r.out)),
            "stand-in cli --print hello config=" + Config(0) + " subject=unset named=plain");
  r = Account("native " + p + " --version", "ACCOUNT_SUBJECT=" + subject);
  EXPECT_EQ(r.code, 0) << r.out;
  // native starts it as it is, with the profile's own folder (which shows
  // the product's name only when the work user's home does).
  const bool home_named = base::AsciiLower(Config(0)).find("tolv") != std::string::npos;
  EXPECT_EQ(std::string(base::TrimSpace(r.out)), "stand-in cli --version config=" + Config(0) +
                                                     " subject=unset named=" + (home_named ? "product" : "plain"));
  r = Account("run " + p + " --print hello", "ACCOUNT_SUBJECT=" + std::string(64, 'c'));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(std::string(base::TrimSpace(r.out)), "此项目未使用所选 Claude 订阅。请检查项目配置和账号登录状态。");

  // share: the shared instructions linked in, the profile's own kept.
  Ran shared = g_->InGuest(
      "mkdir -p ~/.local/share/workbench/claude-shared && cd ~/.local/share/workbench/claude-shared && "
      "if test -e CLAUDE.md; then echo kept; else printf 'shared\\n' >CLAUDE.md && echo made; fi");
  ASSERT_EQ(shared.code, 0) << shared.out;
  made_shared_ = std::string(base::TrimSpace(shared.out)) == "made";
  r = Account("share " + p);
  ASSERT_EQ(r.code, 0) << r.out;
  json linked = Answer(r)["linked"];
  EXPECT_NE(std::find(linked.begin(), linked.end(), "CLAUDE.md"), linked.end()) << r.out;

  // archive-login and recover-login move the sign-in between profiles.
  r = Account("archive-login " + ids_[1] + " " + p + " " + subject);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Answer(r).value("email", ""), "ada@example.test") << r.out;
  r = Account("recover-login " + ids_[2] + " " + ids_[1] + " " + subject);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Answer(r).value("logged_in", false), true) << r.out;
  r = Account("recover-login default " + ids_[1] + " " + subject);
  EXPECT_EQ(r.code, 2) << r.out;

  // discard-login removes a never-used profile only.
  Ran unused = g_->InGuest("mkdir -p ~/.local/share/workbench/claude-accounts/" + ids_[3] +
                           "/config && echo '{}' >~/.local/share/workbench/claude-accounts/" + ids_[3] +
                           "/config/settings.json");
  ASSERT_EQ(unused.code, 0) << unused.out;
  r = Account("discard-login " + ids_[3]);
  EXPECT_EQ(Answer(r), json({{"removed", true}})) << r.out;
  r = Account("discard-login " + p);
  EXPECT_EQ(Answer(r), json({{"removed", false}})) << r.out;

  // notices: a recorded conflict of the profile is listed with its id.
  Ran noted = g_->InGuest("mkdir -p ~/.local/share/workbench/claude-shared/notices && cat "
                          ">~/.local/share/workbench/claude-shared/notices/" + p + ".json",
                          json::array({{{"key", "skills/x"}, {"kind", "conflict"}, {"item", "x"}}}).dump());
  ASSERT_EQ(noted.code, 0) << noted.out;
  r = Account("notices " + p);
  json notices = Answer(r);
  ASSERT_TRUE(notices.contains(p)) << r.out;
  EXPECT_EQ(notices[p][0].value("kind", ""), "conflict");

  // Without the official CLI, the launcher says so.
  Ran gone = g_->InGuest("rm -f " + bin_ + "/claude");
  ASSERT_EQ(gone.code, 0);
  r = g_->InGuest("cd && env PATH=" + bin_ + ":/usr/bin:/bin ACCOUNT_SUBJECT=" + subject +
                  " /usr/local/libexec/claude-account run " + p + " 2>&1; echo rc=$?");
  const std::string out(base::TrimSpace(r.out));
  // A CLI the environment installed in the user's own folder would be
  // found instead; only without one is this the answer.
  Ran own = g_->InGuest("test -x ~/.local/bin/claude && echo own || echo none");
  if (std::string(base::TrimSpace(own.out)) == "none") {
    EXPECT_EQ(out, "未找到官方 Claude Code CLI，请先在环境中安装后重试。\nrc=1");
  }
  // An operation it does not know.
  r = Account("bogus " + p);
  EXPECT_EQ(r.code, 2) << r.out;
}

// ---- The gate ----------------------------------------------------------------------

// A TCP listener on a free port of the host's loopback that counts the
// connections it accepts.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nlistener\n";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class RealGuestGateTest : public RealGuestLinkTest {
 protected:
  void SetUp() override {
    RealGuestLinkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GT(listener_.port(), 0);
    auto control = g_->serve().ReadControl();
    ASSERT_TRUE(control);
    workbench_port_ = control->port;
  }
  void TearDown() override {
    if (g_) (void)g_->Post("/api/safety/close", json::object());
  }

  // The gate controller's own status, as the safety check reads it.
  std::optional<network::gate::GateStatus> Gate() {
    auto client = network::gate::OpenGateClient(g_->instance_dir());
    if (!client) {
      ADD_FAILURE() << client.error().message();
      return std::nullopt;
    }
    auto s = client->Status(base::Context::Background());
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return std::nullopt;
    }
    return *s;
  }
  // The gate's mode as the page's status shows it.
  std::string PageGateMode() {
    json s = Parse(g_->Get("/api/status"));
    if (!s.is_object() || !s.contains("safety") || !s["safety"].contains("gate")) return "";
    return s["safety"]["gate"].value("mode", "");
  }

  // Whether a TCP connection from the guest to ip:port opens (10 s bound).
  bool GuestConnects(const std::string& ip, int port) {
    Ran r = g_->InGuest("timeout 10 bash -c 'exec 3<>/dev/tcp/" + ip + "/" + std::to_string(port) +
                        "' 2>/dev/null && echo opened || echo refused");
    EXPECT_EQ(r.code, 0) << r.out;
    return std::string(base::TrimSpace(r.out)) == "opened";
  }

  // A request from the guest to the listener through the managed proxy's
  // guest listener (the configuration's proxy at the gateway).
  Ran ThroughProxy() {
    auto config = network::netconfig::Load(g_->config_path());
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    if (!config) return {};
    auto u = url::Parse(config->EffectiveProxyURL());
    EXPECT_TRUE(u);
    if (!u) return {};
    std::string proxy = u->scheme == "http" ? "http" : "socks5";
    proxy += "://";
    if (!u->user.empty()) proxy += u->user + ":" + u->password + "@";
    proxy += std::string(kGateway) + ":" + std::to_string(u->Port());
    return g_->InGuest("curl -sS -m 15 --noproxy '' -x '" + proxy + "' http://127.0.0.1:" +
                       std::to_string(listener_.port()) + "/ 2>&1; echo rc=$?");
  }

  // Runs the page's safety check to its end: the job record.
  json SafetyCheck() { return RunPageCheck(*g_); }
  static json RunPageCheck(ServiceGuest& g) {
    web::testing::Reply r = g.Post("/api/safety/check", json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = Parse(r).value("id", "");
    json job;
    Within(600s, [&] {
      json s = Parse(g.Get("/api/status?view=runtime"));
      if (!s.is_object() || !s.contains("job")) return false;
      job = s["job"];
      return job.value("id", "") == id && !job.value("running", true);
    });
    return job;
  }

  // The tests pause the page's network; the suites after these find it as
  // the start left it: the page's check runs again, which resumes it and,
  // passing, opens the gate.
  static void TearDownTestSuite() {
    std::string why;
    ServiceGuest* g = ServiceGuest::Get(&why);
    if (!g) return;
    json job = RunPageCheck(*g);
    EXPECT_EQ(job.value("error", ""), "") << "the network did not come back after the gate tests: " << job.dump();
  }

  void ExpectOpenOnlyThroughTheProxyUntilClosed();

  // Waits until the service runs no job (a start, a recovery's recheck, a
  // check of its own): a check of the service's that is under way would
  // begin its own round at the gate. False when one still runs at the
  // bound.
  bool ServiceIdle() {
    json last;
    const bool idle = Within(600s, [&] {
      last = Parse(g_->Get("/api/status?view=runtime"));
      return last.is_object() && (!last["job"].is_object() || !last["job"].value("running", false));
    });
    EXPECT_TRUE(idle) << "a job of the service is still running: " << last.dump();
    return idle;
  }

  // The checks of the last report that did not pass, one per line.
  std::string NotPassed() {
    json report = Parse(g_->Get("/api/safety/report"));
    std::string out;
    if (!report.is_object() || !report["checks"].is_array()) return " no report";
    for (const json& c : report["checks"]) {
      if (c.value("state", "") == "passed" || !c.value("critical", false)) continue;
      out += "\n  " + c.value("id", "") + " " + c.value("state", "") + ": " + c.value("evidence", "");
    }
    return out;
  }

  Listener listener_;
  int workbench_port_ = 0;
};

TEST_F(RealGuestGateTest, AClosedGateRefusesTheHostTheOutsideAndTheWorkbenchAndCountsIt) {
  ASSERT_EQ(g_->Post("/api/safety/close", json::object()).status, 200);
  auto before = Gate();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->mode, "closed");
  EXPECT_FALSE(GuestConnects(kGateway, listener_.port()));
  EXPECT_FALSE(GuestConnects("127.0.0.1", listener_.port())) << "the guest's own loopback is not the host's";
  EXPECT_FALSE(GuestConnects(kOutside, 80));
  EXPECT_FALSE(GuestConnects(kGateway, workbench_port_));
  EXPECT_EQ(listener_.accepted(), 0);
  auto after = Gate();
  ASSERT_TRUE(after);
  EXPECT_GE(after->counters.private_denied, before->counters.private_denied + 2)
      << "the host's loopback ports count as private refusals";
  EXPECT_GT(after->counters.tcp_denied, before->counters.tcp_denied) << "the outside address counts as TCP";
  // A name outside the network's own zones is not resolved either.
  Ran dns = g_->InGuest("getent hosts deb.debian.org >/dev/null && echo resolved || echo refused");
  EXPECT_EQ(std::string(base::TrimSpace(dns.out)), "refused");
  auto named = Gate();
  ASSERT_TRUE(named);
  EXPECT_GT(named->counters.dns_denied, after->counters.dns_denied);
  // Nor does the proxy carry anything while the gate is closed.
  Ran proxied = ThroughProxy();
  EXPECT_EQ(proxied.out.find("listener"), std::string::npos) << proxied.out;
  EXPECT_EQ(listener_.accepted(), 0);
}

// What the guest reaches while the gate is open: the listener only through
// the proxy, never directly; then the page closes the network and, once
// its route has answered, nothing passes any more.
void RealGuestGateTest::ExpectOpenOnlyThroughTheProxyUntilClosed() {
  Ran proxied = ThroughProxy();
  EXPECT_NE(proxied.out.find("listener"), std::string::npos) << proxied.out;
  EXPECT_EQ(listener_.accepted(), 1);
  EXPECT_FALSE(GuestConnects(kGateway, listener_.port()));
  EXPECT_FALSE(GuestConnects(kOutside, 80));
  EXPECT_FALSE(GuestConnects(kGateway, workbench_port_));
  EXPECT_EQ(listener_.accepted(), 1);

  web::testing::Reply closed = g_->Post("/api/safety/close", json::object());
  ASSERT_EQ(closed.status, 200) << closed.body;
  auto shut = Gate();
  ASSERT_TRUE(shut);
  EXPECT_EQ(shut->mode, "closed");
  proxied = ThroughProxy();
  EXPECT_EQ(proxied.out.find("listener"), std::string::npos) << proxied.out;
  EXPECT_EQ(listener_.accepted(), 1);
  EXPECT_TRUE(Within(10s, [&] { return PageGateMode() == "closed"; })) << PageGateMode();
}

// The controller on the real guest, opened the way the service's check
// opens it: "check", then "grant" with a report that authorises this run
// and configuration. The service's own work is let to end first and the
// page's network is paused, so that no check or monitor of the service's
// begins another round or moves the permission meanwhile.
TEST_F(RealGuestGateTest, AGrantedReportOpensOnlyTheProxyAndThePageClosesIt) {
  ASSERT_TRUE(ServiceIdle());
  ASSERT_EQ(g_->Post("/api/safety/close", json::object()).status, 200);
  ASSERT_TRUE(ServiceIdle());
  auto client = network::gate::OpenGateClient(g_->instance_dir());
  ASSERT_TRUE(client) << client.error().message();
  auto checking = client->BeginCheck(base::Context::Background());
  ASSERT_TRUE(checking) << checking.error().message();
  ASSERT_EQ(checking->mode, "checking");
  // The guest still reaches nothing while the check runs.
  EXPECT_FALSE(GuestConnects(kGateway, listener_.port()));
  EXPECT_FALSE(GuestConnects(kGateway, workbench_port_));

  const auto now = std::chrono::system_clock::now();
  network::gate::SafetyReport report;
  report.policy = std::string(network::gate::kSafetyPolicy);
  auto id = platform::RandomHex(16);
  ASSERT_TRUE(id);
  report.id = "report-" + *id;
  report.run_id = checking->run_id;
  report.check_id = checking->check_id;
  report.configuration = checking->configuration;
  report.created_at = network::gate::ReportTime(now);
  for (const network::gate::CatalogEntry& e : network::gate::Catalogue()) {
    if (!e.required) continue;
    report.checks.push_back({std::string(e.id), std::string(e.title), "passed", true, "checked on the real guest",
                             "", network::gate::ReportTime(now)});
  }
  auto granted = client->Grant(base::Context::Background(), report);
  ASSERT_TRUE(granted) << granted.error().message();
  ASSERT_EQ(granted->mode, "open");
  EXPECT_TRUE(granted->policy_verified);
  ExpectOpenOnlyThroughTheProxyUntilClosed();
}

// The page's own check: it passes on the real guest, and then the same
// holds. Its outside services are the shared guest's local exit site,
// reached through the fake proxy core.
TEST_F(RealGuestGateTest, APassedPageCheckOpensOnlyTheProxyAndThePageClosesIt) {
  ASSERT_TRUE(ServiceIdle());
  json job = SafetyCheck();
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << "\nchecks not passed:" << NotPassed();
  auto open = Gate();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->mode, "open") << "the report: " << g_->Get("/api/safety/report").body;
  EXPECT_TRUE(open->policy_verified);
  EXPECT_EQ(PageGateMode(), "open");
  ExpectOpenOnlyThroughTheProxyUntilClosed();
}

// The guest link's connections on the real guest: many at once, as a busy
// page opens them (one-shot scripts, forwarded controller connections,
// terminals), far more than sshd lets wait for their login by default;
// every one gets through, each with its own answer.
class RealGuestLinkConnectionsTest : public SharedGuestTest {
 protected:
  class InstancePlace final : public guest::guestlink::Place {
   public:
    InstancePlace(std::string dir, std::string alias) : dir_(std::move(dir)), alias_(std::move(alias)) {}
    std::string InstanceDir() override { return dir_; }
    base::Context LifetimeContext() override { return base::Context::Background(); }
    std::string SSHTarget() override { return alias_; }

   private:
    std::string dir_, alias_;
  };
};

TEST_F(RealGuestLinkConnectionsTest, MoreConnectionsAtOnceThanSshdsStartupLimitAllGetThrough) {
  InstancePlace place(g_->instance_dir(), g_->alias());
  guest::guestlink::Link link(place, g_->config_dir());
  // sshd's own default lets 10 connections wait for their login and drops
  // some of the rest ("beginning MaxStartups throttling"): 16 start
  // together, and each runs a script that answers its own number. (Many
  // more at once on a loaded emulated guest outlast the SSH client's own
  // fixed limit on the connection's set-up: the link's 8 s for the
  // server's greeting, which each new sshd sends only once it has started.)
  constexpr int kConnections = 16;
  std::barrier start(kConnections);
  std::vector<std::string> answers(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
      auto out = link.Run(ctx, "echo rgl-" + std::to_string(i));
      cancel();
      answers[i] = out ? *out : "failed: " + out.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  int failed = 0;
  for (int i = 0; i < kConnections; ++i) {
    if (answers[i] != "rgl-" + std::to_string(i) + "\n") {
      ++failed;
      ADD_FAILURE() << "connection " << i << ": " << answers[i];
    }
  }
  EXPECT_EQ(failed, 0) << "of " << kConnections << "; the guest's sshd said:\n"
                       << g_->InGuest("sudo -n journalctl -q -u ssh --since=-5min --no-pager | "
                                      "grep -iE 'throttl|drop|startups|grace|timeout|preauth' | tail -n 20")
                              .out;
}

}  // namespace
}  // namespace tolv::rglink
