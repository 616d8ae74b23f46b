// The built `tolv` program as a user, a remote client or a launcher runs it:
// its help and refusals, `server-entry --json` against a stand-in for a
// running full service (and against services of another kind), and the
// relay that runs `tolv serve` as its child.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/diagnostics/store.h"
#include "internal/platform/private_files.h"
#include "internal/remote/instance.h"
#include "internal/version/version.h"
#include "tests/fixtures/fake_controller/fake_controller.h"
#include "tests/fixtures/serve_harness.h"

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

  std::vector<diagnostics::Event> Events(std::string_view source) const {
    auto store = diagnostics::Store::New(h_.config_dir() + "/logs");
    auto events = store.EventsSince(std::chrono::system_clock::time_point{}, source);
    return events ? *events : std::vector<diagnostics::Event>{};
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
                          "\nCommands: serve, server-entry --json. The environment runs on this "
                          "host.\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"serve", "--json"}, "unsupported serve option"},
      {{"server-entry"}, "server-entry --json"},
      {{"log-relay", "controller", "x"}, "unsupported controller service"},
      {{"vm-start"}, "vm-start is not available in this build yet"},
      {{"desktop"}, "unknown command"},
  };
  for (const auto& c : cases) {
    auto r = Tolv(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, ordered_json({{"message", c.message}, {"status", "error"}}).dump() + "\n");
  }
  // The configuration came from TOLV_CONFIG: the refusals are in its log.
  EXPECT_EQ(Events("client").size(), std::size(cases));
}

TEST_F(TolvProgramTest, ServeInFullModeIsRefusedUntilTheFullStartExists) {
  auto r = Tolv({"serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ordered_json::parse(r.out)["message"],
            "full-mode service is not available in this build yet");
  struct stat st {};
  EXPECT_NE(::stat((h_.config_dir() + "/control.json").c_str(), &st), 0);
}

TEST_F(TolvProgramTest, ServerEntryWithoutServiceIsUnavailable) {
  auto r = Tolv({"server-entry", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"message\":\"control service is unavailable\",\"status\":\"error\"}\n");
}

TEST_F(TolvProgramTest, ServerEntryPrintsTheManifestOfTheRunningService) {
  auto id = remote::EnsureRemoteInstance(h_.config_dir());
  ASSERT_TRUE(id) << id.error().message();
  const auto want_caps = remote::MakeRemoteEntry(h_.config_dir(), "", "", "", "").capabilities;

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

    // It launched as a launcher does: POST /api/launch with the token.
    auto launches = fake_.Requests("/api/launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["body"]["token"], "controller-token");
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
  ASSERT_TRUE(remote::EnsureRemoteInstance(h_.config_dir()));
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

TEST_F(TolvProgramTest, RelayRunsServeOfThisProgram) {
  auto r = Tolv({"log-relay", "controller"});
  // The child is `tolv serve`, whose full-mode refusal is its result.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"message\":\"exit status 1\",\"status\":\"error\"}\n");
  bool relayed = false;
  for (const auto& e : Events("client")) {
    if (e.level == "info" &&
        e.message.find("full-mode service is not available in this build yet") != std::string::npos)
      relayed = true;
  }
  EXPECT_TRUE(relayed) << "the child's output line became an event";
}

}  // namespace
}  // namespace tolv
