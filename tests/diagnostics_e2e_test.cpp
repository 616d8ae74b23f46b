// The diagnostics command run as a program: the host-only bundle when no
// service runs, the bundle of a running service, and the refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/zip/test_util.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using zip::testing::Python;
using zip::testing::RunTool;
using zip::testing::ShellQuote;

const char* const kPlanted[] = {"hunter2-secret-value", "sk-abcdefghijklmnop1234",
                                "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU"};

std::string RawEvent(const std::string& source, const std::string& message) {
  eventlog::Event ev{base::FormatRFC3339Nano(std::chrono::system_clock::now()), "info", source,
                     message, 99};
  return *tolv::json::Encode(ev) + "\n";
}

class DiagnosticsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h_.Prepare(), ""); }

  std::string Cfg(const std::string& name) const { return h_.config_dir() + "/" + name; }
  std::string Out(const std::string& name) const { return h_.root() + "/out/" + name; }

  e2e::CommandOutcome Client(const std::vector<std::string>& args) {
    auto o = h_.RunCommand(args);
    EXPECT_NE(o.code, -1) << "the command did not exit normally";
    return o;
  }

  // Event files written raw, as older versions or a careless writer left
  // them: two in the configuration's store, one in the desktop entry's.
  void PlantEvents() {
    ASSERT_FALSE(platform::EnsurePrivateDir(Cfg("logs")));
    ASSERT_FALSE(platform::EnsurePrivateDir(Cfg("desktop-entry/logs")));
    WriteFile(Cfg("logs/events-1000-1.jsonl"),
              RawEvent("serve", "login password=hunter2-secret-value") + "{broken\n", 0600);
    WriteFile(Cfg("logs/events.jsonl"),
              RawEvent("proxy",
                       "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                       "-----END OPENSSH PRIVATE KEY-----"),
              0600);
    ::utimensat(AT_FDCWD, Cfg("logs/events-1000-1.jsonl").c_str(),
                std::array<timespec, 2>{timespec{::time(nullptr) - 60, 0},
                                        timespec{::time(nullptr) - 60, 0}}
                    .data(),
                0);
    WriteFile(Cfg("desktop-entry/logs/events.jsonl"),
              RawEvent("desktop", "token sk-abcdefghijklmnop1234 in the desktop entry"), 0600);
  }

  nlohmann::json Dump(const std::string& path) {
    auto r = Python(zip::testing::kDumpZip, ShellQuote(path));
    EXPECT_EQ(r.status, 0);
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const std::string& n : ListDir(h_.root() + "/out")) {
      if (n.starts_with(".tolv-diagnostics-")) out.push_back(n);
    }
    return out;
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
};

TEST_F(DiagnosticsE2E, HostOnlyBundle) {
  PlantEvents();
  ASSERT_EQ(::mkdir((h_.root() + "/out").c_str(), 0755), 0);
  const std::string target = Out("x.zip");
  auto o = Client({"diagnostics", "--json", target});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(platform::testing::ModeOf(target) & 0777, 0600u);
  EXPECT_TRUE(Leftovers().empty());

  // Every entry deflated, DOS date and time zero, no extra field.
  auto info = RunTool("zipinfo -v " + ShellQuote(target));
  ASSERT_EQ(info.status, 0) << info.out;
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = info.out.find(needle); p != std::string::npos;
         p = info.out.find(needle, p + 1)) {
      ++n;
    }
    return n;
  };
  const size_t entries = count("Central directory entry #");
  EXPECT_EQ(entries, 7u);
  EXPECT_EQ(count("compression method:                             deflated"), entries);
  EXPECT_EQ(count("file last modified on (DOS date/time):          1980 000 0 00:00:00"), entries);
  EXPECT_EQ(count("length of extra field:                          0 bytes"), entries);

  nlohmann::json dump = Dump(target);
  std::vector<std::string> names;
  for (const auto& e : dump) names.push_back(e[0]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"manifest.json", "README.txt", "logs/events-1000-1.jsonl",
                                      "logs/events.jsonl", "desktop/manifest.json",
                                      "desktop/README.txt", "desktop/logs/events.jsonl"}));
  const std::string manifestText = dump[0][1];
  EXPECT_NE(manifestText.back(), '\n');
  auto manifest = nlohmann::json::parse(manifestText);
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app_version", "arch", "created_at", "format",
                                      "guest_collection", "guest_max_bytes", "host_max_bytes", "os",
                                      "retention_days", "safety_collection", "toolchain"}));
  // nlohmann's object is sorted: the order in the text is checked here.
  EXPECT_LT(manifestText.find("\"app_version\""), manifestText.find("\"arch\""));
  EXPECT_LT(manifestText.find("\"safety_collection\""), manifestText.find("\"toolchain\""));
  EXPECT_EQ(manifest["format"], 1);
  EXPECT_EQ(manifest["os"], "linux");
  EXPECT_EQ(manifest["arch"], "amd64");
  EXPECT_EQ(manifest["retention_days"], 14);
  EXPECT_EQ(manifest["host_max_bytes"], 41943040);
  EXPECT_EQ(manifest["guest_max_bytes"], 10485760);
  EXPECT_EQ(manifest["guest_collection"], "controller unavailable or invalid; host logs only");
  EXPECT_EQ(manifest["safety_collection"], "no saved report");
  const std::string created = manifest["created_at"];
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_TRUE(base::ParseRFC3339(created));
  auto desktop = nlohmann::json::parse(std::string(dump[4][1]));
  EXPECT_EQ(desktop["guest_collection"], "desktop connection service");
  EXPECT_NE(std::string(dump[6][1]).find("in the desktop entry"), std::string::npos);

  for (const auto& e : dump) {
    const std::string name = e[0];
    const std::string text = e[1];
    for (const char* secret : kPlanted) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
    }
  }
}

TEST_F(DiagnosticsE2E, SavedSafetyReport) {
  ASSERT_EQ(::mkdir((h_.root() + "/out").c_str(), 0755), 0);
  ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
  const std::string report =
      R"({"policy":"p","created_at":"2026-01-01T00:00:00Z","checks":[{"id":"dns",)"
      R"("title":"t","state":"ok","critical":false,"evidence":"via 192.168.1.7 password=hunter2-secret-value",)"
      R"("checked_at":"c"}]})";
  struct Case {
    const char* name;
    std::string bytes;  // empty: no report
    mode_t mode;
    std::string text;
  };
  const Case cases[] = {
      {"none", "", 0600, "no saved report"},
      {"group readable", report, 0640, "saved report unavailable"},
      {"oversized", report + std::string(200'000 - report.size(), ' '), 0600,
       "saved report invalid or oversized"},
      {"included", report, 0600, "saved report; compare created_at with incident time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Cfg("last-safety-report.json").c_str());
    if (!c.bytes.empty()) WriteFile(Cfg("last-safety-report.json"), c.bytes, c.mode);
    const std::string target = Out(std::string(c.name) + ".zip");
    auto o = Client({"diagnostics", "--json", target});
    ASSERT_EQ(o.code, 0) << o.out;
    nlohmann::json dump = Dump(target);
    auto manifest = nlohmann::json::parse(std::string(dump[0][1]));
    EXPECT_EQ(manifest["safety_collection"], c.text);
    const bool included = c.text.starts_with("saved report;");
    ASSERT_EQ(dump.size() > 2 && dump[2][0] == "safety/latest-report.json", included);
    if (included) {
      const std::string saved = dump[2][1];
      EXPECT_TRUE(saved.starts_with("{\n  \"policy\": \"p\",\n")) << saved;
      EXPECT_NE(saved.find("via [ip] password=[redacted]"), std::string::npos) << saved;
    }
  }
}

TEST_F(DiagnosticsE2E, BadInputChangesNothing) {
  ASSERT_EQ(::mkdir((h_.root() + "/out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Out("folder").c_str(), 0755), 0);
  WriteFile(Out("folder/keep"), "kept", 0644);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"diagnostics", "--json", "rel.zip"}, "请选择本机绝对保存路径"},
      {{"diagnostics", "--json", Out("folder")}, "请选择普通文件作为保存位置"},
      {{"diagnostics", "--json", "--connection", "c1", Out("y.zip")},
       "远程连接不可用，无法导出云端诊断包"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto o = Client(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "{\"message\":\"" + c.message + "\",\"status\":\"error\"}\n");
    EXPECT_FALSE(Exists(h_.root() + "/rel.zip"));
    EXPECT_FALSE(Exists(Out("y.zip")));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(ListDir(Out("folder")), std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadFile(Out("folder/keep")), "kept");
  }
}

// With a service running the command asks it for the bundle (through a
// launch ticket and a session) and never falls back to a host-only bundle.
// A client-only service with no remote host connected refuses the export.
TEST_F(DiagnosticsE2E, RunningServiceIsAskedForTheBundle) {
  PlantEvents();
  ASSERT_EQ(::mkdir((h_.root() + "/out").c_str(), 0755), 0);
  ASSERT_EQ(h_.Start(), "");
  const std::string target = Out("svc.zip");
  auto o = Client({"diagnostics", "--json", target});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out,
            "{\"message\":\"诊断包导出未完成，请重新打开 Tolv 后重试\",\"status\":\"error\"}\n");
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace tolv
