// The built `tolv` program as a user, a remote client or a launcher runs it:
// its help and refusals, `server-entry --json` against a stand-in for a
// running full service (and against services of another kind), and the
// relay that runs `tolv serve` as its child.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/instance.h"
#include "internal/foundation/version/version.h"
#include "tests/fixtures/fake_controller/fake_controller.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::ordered_json;

constexpr char kOtherKind[] = "此目录已被另一种 Tolv 服务使用，请核对配置路径";

class TolvProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
  }
  void TearDown() override { fake_.Stop(); }

  e2e::CommandOutcome Tolv(const std::vector<std::string>& args) {
    return h_.RunProgram(TOLV_PATH, args);
  }

  // Every byte the event log holds, whatever its file names.
  std::string LogBytes() const {
    std::string all;
    const std::string dir = h_.config_dir() + "/logs";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
      ::closedir(d);
    }
    return all;
  }

  std::vector<eventlog::Event> Events(std::string_view source) const {
    auto store = eventlog::Store::New(h_.config_dir() + "/logs");
    auto events = store.EventsSince(std::chrono::system_clock::time_point{}, source);
    return events ? *events : std::vector<eventlog::Event>{};
  }

  void StartFake(const std::vector<std::string>& flags) {
    ASSERT_EQ(fake_.Start(TOLV_FAKE_CONTROLLER_PATH, h_.config_dir(), h_.root() + "/requests.jsonl",
                          flags),
              "");
    auto rec = h_.ReadControl();
    ASSERT_TRUE(rec);
    h_.UseControl(*rec);
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
  e2e::FakeController fake_;
};

TEST_F(TolvProgramTest, HelpAndRefusals) {
  auto help = Tolv({});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "Tolv workbench service " + version::Version() +
                          "\nCommands: serve, server-entry --json, shell [FOLDER], claude [FOLDER]. "
                          "The environment runs on this host.\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"serve", "--json"}, "unsupported serve option"},
      {{"server-entry"}, "server-entry --json"},
      {{"log-relay", "controller", "x"}, "unsupported controller service"},
      {{"init"}, "init is not available in this build yet"},
      {{"desktop"}, "unknown command"},
  };
  for (const auto& c : cases) {
    auto r = Tolv(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, ordered_json({{"message", c.message}, {"status", "error"}}).dump() + "\n");
  }
  // The configuration came from TOLV_CONFIG: the refusals are in its log.
  EXPECT_EQ(Events("client").size(), std::size(cases));
  // The environment commands are this program's own: a start before the
  // first preparation says what is missing.
  auto start = Tolv({"vm-start"});
  EXPECT_NE(start.code, 0);
  EXPECT_EQ(start.out, "Error: Linux 环境尚未准备好，请先完成首次准备（setup）\n");
}

TEST_F(TolvProgramTest, ServerEntryWithoutServiceIsUnavailable) {
  auto r = Tolv({"server-entry", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"message\":\"control service is unavailable\",\"status\":\"error\"}\n");
}

TEST_F(TolvProgramTest, ServerEntryPrintsTheManifestOfTheRunningService) {
  auto id = hosts::remote::EnsureRemoteInstance(h_.config_dir());
  ASSERT_TRUE(id) << id.error().message();
  const auto want_caps = hosts::remote::MakeRemoteEntry(h_.config_dir(), "", "", "", "").capabilities;

  struct Case {
    std::vector<std::string> flags;
    bool container;
    std::string origin_host;
    std::string runtime;
  } cases[] = {
      {{}, false, "localhost", "vuvu"},
      {{"--origin-127"}, true, "127.0.0.1", "container"},
  };
  for (const auto& c : cases) {
    StartFake(c.flags);
    if (c.container) {
      std::ofstream(h_.config_dir() + "/container.json") << "{}";
    }
    auto r = Tolv({"server-entry", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact: " << r.out;
    auto m = ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"api_protocol", "instance_id", "version", "platform",
                                              "runtime", "capabilities", "origin", "ticket"}));
    EXPECT_EQ(m["api_protocol"], 1);
    EXPECT_EQ(m["instance_id"], *id);
    EXPECT_EQ(m["version"], version::Version());
    EXPECT_EQ(m["platform"], "linux");
    EXPECT_EQ(m["runtime"], c.runtime);
    using Caps = std::map<std::string, bool>;
    EXPECT_EQ(m["capabilities"].get<Caps>(), want_caps);
    EXPECT_EQ(m["origin"], "http://" + c.origin_host + ":" + std::to_string(fake_.port()));
    const std::string ticket = m["ticket"];
    ASSERT_GE(ticket.size(), 32u);

    // It launched as a launcher does (POST /api/launch with the token),
    // then once more for a ticket of the remote-desktop scope, which is the
    // one it prints.
    auto launches = fake_.Requests("/api/launch");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0]["body"]["token"], "controller-token");
    EXPECT_EQ(launches[1]["body"], nlohmann::json({{"token", "controller-token"}, {"remote_desktop", true}}));
    // The ticket opens one session, once.
    auto first = h_.PostJSON("/api/session", nlohmann::json{{"token", ticket}}.dump());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto second = h_.PostJSON("/api/session", nlohmann::json{{"token", ticket}}.dump());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 401);

    const std::string log = LogBytes();
    EXPECT_EQ(log.find(ticket), std::string::npos);
    EXPECT_EQ(log.find(h_.control().token), std::string::npos);
    fake_.Stop();
    ::unlink((h_.root() + "/requests.jsonl").c_str());
  }
}

TEST_F(TolvProgramTest, ServerEntryNeedsTheInstanceRecord) {
  StartFake({});
  auto missing = Tolv({"server-entry", "--json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(ordered_json::parse(missing.out)["message"].get<std::string>().starts_with(
      "远程实例身份记录无效，请保留数据并检查配置"))
      << missing.out;

  ASSERT_FALSE(
      platform::WritePrivateFile(h_.config_dir() + "/remote-instance.json", "{\"id\":\"ABC\"}"));
  auto invalid = Tolv({"server-entry", "--json"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(ordered_json::parse(invalid.out)["message"],
            "远程实例身份记录无效，请保留数据并检查配置");
  EXPECT_EQ(LogBytes().find(h_.control().token), std::string::npos);
}

TEST_F(TolvProgramTest, ServerEntryRefusesAnotherKindOfService) {
  ASSERT_TRUE(hosts::remote::EnsureRemoteInstance(h_.config_dir()));
  for (const char* flag : {"--client-only", "--desktop-gateway"}) {
    StartFake({flag});
    auto r = Tolv({"server-entry", "--json"});
    EXPECT_EQ(r.code, 1) << flag;
    EXPECT_EQ(ordered_json::parse(r.out)["message"], kOtherKind) << flag;
    fake_.Stop();
  }
  // The real client-only service of the same directory.
  ASSERT_EQ(h_.Start(), "");
  auto r = Tolv({"server-entry", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ordered_json::parse(r.out)["message"], kOtherKind);
  const std::string log = LogBytes();
  EXPECT_EQ(log.find(h_.control().token), std::string::npos);
  EXPECT_NE(log.find(kOtherKind), std::string::npos) << "the failure is logged";
}

// `tolv serve` itself, with this build's neighbours (the local runtime and
// the real network).
class TolvServeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h_.Prepare(), ""); }

  std::optional<e2e::Reply> Get(const std::string& target, const std::string& cookie) {
    e2e::Request req{.method = "GET", .target = target};
    req.headers = {{"Cookie", cookie}};
    return h_.Send(req);
  }
  std::string ControlPath() const { return h_.config_dir() + "/control.json"; }
  bool ControlExists() const {
    struct stat st {};
    return ::lstat(ControlPath().c_str(), &st) == 0;
  }
  mode_t ModeOf(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  e2e::ServeHarness h_{TOLV_PATH};
};

TEST_F(TolvServeTest, ServesInFullModeAndStopsOnTermination) {
  ASSERT_EQ(h_.Start({"serve"}), "");
  EXPECT_EQ(ModeOf(ControlPath()), 0600u);
  EXPECT_EQ(ModeOf(h_.config_dir() + "/remote-instance.json"), 0600u);
  // The network's default configuration is written when it is missing; the
  // network intent is not (without it the network starts paused).
  EXPECT_EQ(ModeOf(h_.config_dir() + "/config.json"), 0600u);
  {
    std::ifstream in(h_.config_dir() + "/config.json");
    auto config = ordered_json::parse(in, nullptr, false);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["proxy_url"], "socks5://127.0.0.1:17896");
    EXPECT_EQ(config["timezone"], "Etc/UTC");
    EXPECT_EQ(config["locale"], "en_US.UTF-8");
    EXPECT_TRUE(config["exit_policy"].is_object()) << config.dump();
  }
  EXPECT_EQ(ModeOf(h_.config_dir() + "/network-intent.json"), 0u);
  auto id = hosts::remote::ReadRemoteInstance(h_.config_dir());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string cookie = h_.SessionCookie();
  ASSERT_NE(cookie, "");

  // The route list: the full service's own hand-over and desktop-local
  // routes, no desktop-owner route.
  auto routes = Get("/api/agent/routes", cookie);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->status, 200) << routes->body;
  auto list = ordered_json::parse(routes->body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << routes->body;
  std::vector<std::string> patterns = list.get<std::vector<std::string>>();
  auto has = [&](const std::string& p) {
    return std::find(patterns.begin(), patterns.end(), p) != patterns.end();
  };
  EXPECT_TRUE(has("POST /api/handoff"));
  EXPECT_TRUE(has("POST /api/desktop-local/{action}"));
  EXPECT_FALSE(has("POST /api/desktop-owner"));

  auto manifest = Get("/api/remote/manifest", cookie);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->status, 200) << manifest->body;
  auto m = ordered_json::parse(manifest->body);
  EXPECT_EQ(m["platform"], "linux");
  EXPECT_EQ(m["runtime"], "vuvu");
  EXPECT_EQ(m["origin"], h_.control().origin);
  EXPECT_EQ(m["instance_id"], *id);

  // No account in this build: the environment is locked.
  auto status = Get("/api/status", cookie);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 423);
  EXPECT_EQ(status->body, "Tolv 已锁定，请先登录\n");
  EXPECT_EQ(status->header.Get("X-Tolv-Recovery"), "account-missing");

  // server-entry --json: the manifest of this service; its ticket is good
  // for one session.
  auto entry = h_.RunProgram(TOLV_PATH, {"server-entry", "--json"});
  ASSERT_EQ(entry.code, 0) << entry.out << entry.err;
  auto e = ordered_json::parse(entry.out);
  EXPECT_EQ(e["instance_id"], *id);
  EXPECT_EQ(e["origin"], h_.control().origin);
  EXPECT_EQ(e["runtime"], "vuvu");
  const std::string ticket = e["ticket"].get<std::string>();
  auto first = h_.PostJSON("/api/session", ordered_json{{"token", ticket}}.dump());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  auto again = h_.PostJSON("/api/session", ordered_json{{"token", ticket}}.dump());
  ASSERT_TRUE(again);
  EXPECT_NE(again->status, 200);

  // A second service of the same directory is refused.
  auto second = h_.RunProgram(TOLV_PATH, {"serve"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(ordered_json::parse(second.out)["message"], "此配置已有工作台服务正在运行");
  EXPECT_TRUE(ControlExists());

  ASSERT_TRUE(h_.Terminate());
  EXPECT_EQ(h_.status().code, 0) << h_.Output();
  EXPECT_FALSE(ControlExists());
  auto store = eventlog::Store::New(h_.config_dir() + "/logs");
  auto events = store.EventsSince(std::chrono::system_clock::time_point{}, "controller");
  ASSERT_TRUE(events && !events->empty());
  EXPECT_EQ(events->back().message, "service stopped");

  // The lock is free: a new service starts and keeps the instance id.
  ASSERT_EQ(h_.Start({"serve"}), "");
  auto kept = hosts::remote::ReadRemoteInstance(h_.config_dir());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *id);
}

// The README's word on `tolv serve` is what the program does: its bullet
// for `tolv` says that it serves in full mode with the environment on this
// host (the help's own words), never that it refuses to start; and the
// program does serve.
TEST_F(TolvServeTest, TheReadmeSaysWhatServeDoes) {
  std::ifstream in(TOLV_SOURCE_PATH("README.md"));
  ASSERT_TRUE(in) << "no README.md in the source folder";
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t from = text.find("\n- `tolv`:");
  ASSERT_NE(from, std::string::npos) << "README.md has no bullet for `tolv`";
  size_t to = text.find("\n- ", from + 1);
  to = std::min(to, text.find("\n\n", from + 1));
  // The bullet as one line of words.
  std::string bullet;
  for (char ch : text.substr(from + 1, to - from - 1)) {
    if (ch == '\n' || ch == ' ') {
      if (!bullet.empty() && bullet.back() != ' ') bullet += ' ';
    } else {
      bullet += ch;
    }
  }
  EXPECT_NE(bullet.find("`tolv serve`"), std::string::npos) << bullet;
  EXPECT_NE(bullet.find("full mode"), std::string::npos) << bullet;
  EXPECT_NE(bullet.find("environment on this host"), std::string::npos) << bullet;
  EXPECT_EQ(bullet.find("refuse"), std::string::npos) << bullet;

  ASSERT_EQ(h_.Start({"serve"}), "");
  auto health = h_.Send(e2e::Request{.method = "GET", .target = "/healthz"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
}

TEST_F(TolvServeTest, AnInvalidInstanceRecordEndsStartUp) {
  ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
  ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/remote-instance.json",
                                          "{\"id\":\"short\"}\n"));
  auto r = h_.RunProgram(TOLV_PATH, {"serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ordered_json::parse(r.out)["message"], "远程实例身份记录无效，请保留数据并检查配置");
  EXPECT_FALSE(ControlExists());
}

TEST_F(TolvServeTest, RelayRunsServeOfThisProgramAndPassesTheSignalOn) {
  ASSERT_EQ(h_.Start({"log-relay", "controller"}), "");
  ASSERT_TRUE(h_.Terminate());
  EXPECT_EQ(h_.status().code, 0) << h_.Output();
  EXPECT_FALSE(ControlExists());
}

}  // namespace
}  // namespace tolv
