// The full-mode service end to end: tolv-fullmode-harness (the tolv entry
// with recording neighbours and the service's own environment runtime, or,
// where single runtime steps must fail or be traced, the stand-in runtime,
// "runtime": "standin") and the stand-in guest. Environment jobs over HTTP, the guest outliving the
// service and being found again by the environment monitor, the start-up
// and close order as the harness traces it, start-up failures, and the
// hand-over refusals that harness.json steers.
//
// The monitor period is shortened through TOLV_HARNESS_MONITOR_PERIOD_MS;
// every wait is a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/zip/test_util.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/recording_neighbours/trace_order.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_instance.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Exists;
using e2e::ModeOf;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

// The stand-in runtime, for the tests that make single runtime steps fail
// or read their trace; the others run the service's own runtime.
const nlohmann::json kStandin = {{"runtime", "standin"}};

// The environment monitor's period in these tests.
constexpr int kPeriodMs = 400;
constexpr char kReadyLine[] = "stand-in guest ready (owner ";

class FullModeHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    h_.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", std::to_string(kPeriodMs));
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    WriteHarness(json::object());
  }
  void TearDown() override {
    h_.Stop();
    // Whatever a failed test left running: the guest goes down with it.
    for (int pid : ProcessesNaming(Config("state/vuvu"))) ::kill(pid, SIGKILL);
  }

  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  // The instance folder the service's runtime names.
  std::string Instance() const { return e2e::ServiceInstanceDir(h_.config_dir()); }

  void WriteHarness(const json& j) {
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), j.dump()));
  }

  // Starts the harness's serve and opens a session.
  void Serve() {
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
  }

  std::optional<e2e::Reply> Post(const std::string& target, const std::string& body = "{}") {
    return h_.PostJSON(target, body, cookie_);
  }

  json Status() {
    e2e::Request req{.method = "GET", .target = "/api/status"};
    req.headers = {{"Cookie", cookie_}};
    auto r = h_.Send(req);
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  }

  // The job record once it is no longer running.
  json FinishedJob(const std::string& id) {
    json job;
    EXPECT_TRUE(Eventually([&] {
      json s = Status();
      if (!s.is_object() || !s.contains("job")) return false;
      job = s["job"];
      return job.value("id", "") == id && !job.value("running", true);
    })) << job.dump();
    return job;
  }

  int KeeperPid() const {
    json rec = json::parse(ReadAll(Instance() + "/tolv-running.json"), nullptr, false);
    return rec.is_object() ? rec.value("pid", 0) : 0;
  }

  // The harness's trace: one call per line.
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(Config("harness-trace.txt")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<eventlog::Event> Events(std::string_view source) const {
    auto store = eventlog::Store::New(Config("logs"));
    auto events = store.EventsSince(std::chrono::system_clock::time_point{}, source);
    return events ? *events : std::vector<eventlog::Event>{};
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::string cookie_;
};

// Start, the job record and its log, the single slot, the guest outliving
// the service, the monitor attaching a new service and noticing the guest's
// end, and a stop.
TEST_F(FullModeHarnessTest, StartJobGuestLifetimeAndMonitor) {
  Serve();
  auto start = Post("/api/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  json rec = json::parse(start->body);
  const std::string id = rec["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(rec["kind"], "start");
  EXPECT_EQ(rec["message"], "正在准备…");
  EXPECT_EQ(rec["initiator"], "desktop");
  EXPECT_EQ(rec["running"], true);

  // The slot holds one job.
  auto second = Post("/api/start");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "另一个操作仍在进行，请稍候\n");

  json job = FinishedJob(id);
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_FALSE(job.contains("error")) << job.dump();
  const std::string log = job.value("log", "");
  EXPECT_NE(log.find(kReadyLine), std::string::npos) << log;
  EXPECT_EQ(log.find("admin@example.com"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOLV_"), std::string::npos) << log;
  json status = Status();
  EXPECT_EQ(status["ready"], true) << status.dump();
  EXPECT_EQ(status["vm_running"], true);
  const int keeper = KeeperPid();
  ASSERT_GT(keeper, 0);
  EXPECT_TRUE(platform::ProcessAlive(keeper));

  // The service ends; the guest does not.
  ASSERT_TRUE(h_.Terminate());
  EXPECT_EQ(h_.status().code, 0) << h_.Output();
  EXPECT_TRUE(platform::ProcessAlive(keeper));

  // A new service finds the running guest by its monitor alone: status
  // reads do not attach.
  Serve();
  EXPECT_TRUE(Eventually([&] { return Status().value("ready", false); })) << Status().dump();
  EXPECT_EQ(Status()["vm_running"], true);
  EXPECT_FALSE(Status()["job"].value("running", false)) << "no job was needed";

  // The guest's end turns the service not ready.
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] {
    json s = Status();
    return s.is_object() && !s.value("ready", true) && !s.value("vm_running", true);
  })) << Status().dump();

  // A stop with nothing running succeeds and leaves no record.
  auto stop = Post("/api/stop");
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  json stopped = FinishedJob(json::parse(stop->body)["id"]);
  EXPECT_EQ(stopped["message"], "已完成") << stopped.dump();
  EXPECT_FALSE(Exists(Instance() + "/tolv-running.json"));
  // The start saved the network intent; the stop revoked the network.
  const std::vector<std::string> trace = Trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "saveNetworkIntentLocked"), trace.end());
  EXPECT_NE(std::find(trace.begin(), trace.end(), "revokeNetworkNow 正在停止环境"), trace.end());
}

// A stop during a start that holds after the guest came up supersedes the
// start: its held child ends, and the stop takes the guest down.
TEST_F(FullModeHarnessTest, StopDuringAHeldStartEndsItsChildAndTheGuest) {
  WriteHarness({{"hold_start", true}});
  Serve();
  auto start = Post("/api/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  const std::string start_id = json::parse(start->body)["id"];
  ASSERT_TRUE(Eventually([&] { return KeeperPid() > 0; })) << "the guest never came up";
  const int keeper = KeeperPid();
  ASSERT_TRUE(Eventually([&] { return !ProcessesNaming(" up " + Instance()).empty(); }));

  auto stop = Post("/api/stop");
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  json rec = json::parse(stop->body);
  EXPECT_EQ(rec["kind"], "stop");
  json job = FinishedJob(rec["id"]);
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_TRUE(Eventually([&] { return ProcessesNaming(" up " + Instance()).empty(); }))
      << "the held start's child still runs";
  EXPECT_FALSE(platform::ProcessAlive(keeper));
  EXPECT_TRUE(ProcessesNaming(Instance()).empty());
  json status = Status();
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["vm_running"], false);
  // The stop asked the start's guest command to stop through its marker.
  EXPECT_TRUE(Exists(Config("stopped-jobs/" + start_id)));
}

// The harness's trace of a start-up and a close: the full steps in their
// order, then phone, keep-awake, the full close and the account lock. The
// configuration is written privately only while it is missing.
TEST_F(FullModeHarnessTest, StartUpAndCloseOrderFromTheTrace) {
  WriteHarness(kStandin);
  ASSERT_EQ(h_.Start({"serve"}), "");
  ASSERT_TRUE(h_.Terminate());
  EXPECT_EQ(h_.status().code, 0) << h_.Output();
  std::vector<std::string> trace = Trace();
  // The preflight sweep runs on a task of its own: only its presence is
  // fixed.
  auto sweep = std::find(trace.begin(), trace.end(), "SweepPreflight");
  EXPECT_NE(sweep, trace.end());
  if (sweep != trace.end()) trace.erase(sweep);
  std::vector<std::string> want = testing::StartUpTrace();
  for (std::string& call : testing::CloseTrace()) want.push_back(std::move(call));
  EXPECT_EQ(trace, want);
  // The same calls reach the event log as debug events of the harness.
  auto events = Events("harness");
  EXPECT_EQ(events.size(), want.size() + 1);
  for (const auto& e : events) EXPECT_EQ(e.level, "debug");

  EXPECT_EQ(ModeOf(Config("config.json")), 0600u);
  const std::string written = ReadAll(Config("config.json"));
  EXPECT_TRUE(json::parse(written, nullptr, false).is_object()) << written;

  // Present now: the next start leaves it alone.
  ASSERT_FALSE(platform::WritePrivateFile(Config("config.json"), "{\"mine\":1}\n"));
  ASSERT_EQ(::unlink(Config("harness-trace.txt").c_str()), 0);
  ASSERT_EQ(h_.Start({"serve"}), "");
  ASSERT_TRUE(h_.Terminate());
  trace = Trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "DefaultConfig"), 0);
  EXPECT_EQ(ReadAll(Config("config.json")), "{\"mine\":1}\n");
}

// The relay runs the harness's own serve (its neighbours trace), here
// without an account, so the environment routes are locked.
TEST_F(FullModeHarnessTest, RelayRunsTheHarnessServeWithoutAnAccount) {
  WriteHarness({{"account", "missing"}});
  ASSERT_EQ(h_.Start({"log-relay", "controller"}), "");
  cookie_ = h_.SessionCookie();
  ASSERT_NE(cookie_, "");
  e2e::Request req{.method = "GET", .target = "/api/status"};
  req.headers = {{"Cookie", cookie_}};
  auto r = h_.Send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 423);
  EXPECT_EQ(r->body, "Tolv 已锁定，请先登录\n");
  EXPECT_EQ(r->header.Get("X-Tolv-Recovery"), "account-missing");
  ASSERT_TRUE(h_.Terminate());
  EXPECT_EQ(h_.status().code, 0) << h_.Output();
  const std::vector<std::string> trace = Trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "loadLocalAccount"), trace.end());
  // No account, nothing to lock at the end.
  EXPECT_EQ(std::find(trace.begin(), trace.end(), "lock"), trace.end());
  EXPECT_FALSE(Exists(Config("control.json")));
}

// Failures of single start-up steps: recorded, logged, or the end of serve.
TEST_F(FullModeHarnessTest, StartUpStepFailures) {
  // A failed storage recovery is kept and refuses the stop.
  WriteHarness({{"fail", {"RecoverStorage", "retireLocalProxyCore"}}, {"runtime", "standin"}});
  Serve();
  json status = Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["storage_recovery"]["required"], true) << status.dump();
  EXPECT_EQ(status["storage_recovery"]["error"], "harness: RecoverStorage failed");
  auto stop = Post("/api/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 409);
  EXPECT_EQ(stop->body, "环境存储待恢复，请在设置中恢复后继续。harness: RecoverStorage failed\n");
  // The environment is not prepared while the recovery is pending.
  std::vector<std::string> trace = Trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "prepareEnvironment"), 0);
  // A proxy core that does not retire is logged and start-up goes on.
  bool logged = false;
  for (const auto& e : Events("proxy"))
    logged |= e.level == "error" &&
              e.message == "停止旧代理核心失败：harness: retireLocalProxyCore failed";
  EXPECT_TRUE(logged);
  ASSERT_TRUE(h_.Terminate());

  // A failed environment preparation ends serve with no control record.
  WriteHarness({{"fail", {"prepareEnvironment"}}, {"runtime", "standin"}});
  auto r = h_.RunProgram(TOLV_FULLMODE_HARNESS_PATH, {"serve"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false).value("message", ""),
            "harness: prepareEnvironment failed")
      << r.out;
  EXPECT_FALSE(Exists(Config("control.json")));
}

// The diagnostic bundle of the full-mode service: no guest lines while the
// environment is down, the guest's service journal read through the guest
// link once it runs, and none while a storage recovery is pending, even
// with the guest running.
TEST_F(FullModeHarnessTest, DiagnosticBundleCollectsTheGuestJournal) {
  WriteHarness(kStandin);
  // The bundle's manifest text and its guest log ("" when it has none).
  auto bundle = [&](std::string* log) {
    e2e::Request req{.method = "GET", .target = "/api/diagnostics/export"};
    req.headers = {{"Cookie", cookie_}};
    auto r = h_.Send(req);
    log->clear();
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->body : "no answer");
      return std::string();
    }
    EXPECT_EQ(r->header.Get("Content-Type"), "application/zip");
    std::string collection;
    for (const auto& [name, data] : zip::testing::ReadArchive(r->body)) {
      if (name == "manifest.json")
        collection = json::parse(data, nullptr, false).value("guest_collection", "");
      if (name == "guest/services.log") *log = data;
    }
    return collection;
  };
  std::string log;

  Serve();
  EXPECT_EQ(bundle(&log), "environment unavailable");
  EXPECT_EQ(log, "");

  auto start = Post("/api/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  json job = FinishedJob(json::parse(start->body)["id"]);
  ASSERT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_EQ(bundle(&log), "collected recent service lines (max 48 KiB)");
  // The guest's journal was read for the old namespace, then the current
  // one, each line as the guest printed it.
  const size_t old_name = log.find("service-log[1]: journal read --namespace=tolv ");
  const size_t services = log.find("service-log[1]: journal read --namespace=services ");
  ASSERT_NE(old_name, std::string::npos) << log;
  ASSERT_NE(services, std::string::npos) << log;
  EXPECT_LT(old_name, services) << log;
  EXPECT_NE(log.find("--no-pager"), std::string::npos) << log;
  // As root the guest has a host name of its own: the lines came from it.
  if (::geteuid() == 0) EXPECT_NE(log.find(" tolv-guest service-log[1]"), std::string::npos) << log;

  // The guest outlives the service; the next one has a storage recovery
  // pending and collects nothing.
  ASSERT_TRUE(h_.Terminate());
  WriteHarness({{"fail", {"RecoverStorage"}}, {"runtime", "standin"}});
  Serve();
  EXPECT_EQ(Status()["vm_running"], true) << Status().dump();
  EXPECT_EQ(bundle(&log), "environment storage recovery pending");
  EXPECT_EQ(log, "");
}

// The hand-over refusals that the harness's neighbours give, then a
// hand-over that succeeds and ends the service.
TEST_F(FullModeHarnessTest, HandOverRefusalsThenSuccess) {
  Serve();
  const std::string body = json{{"token", h_.control().token}}.dump();
  struct Case {
    std::string name;
    json harness;
    std::string text;
  } cases[] = {
      {"live terminals", {{"live_terminals", {"t1"}}}, "仍有终端会话在运行。"},
      {"phone", {{"phone_conversations", 1}}, "手机仍在使用此环境。"},
      {"proxy core", {{"fail", {"stopWindowsCore"}}}, "代理尚未停止，未继续后台更新。"},
  };
  for (const Case& c : cases) {
    WriteHarness(c.harness);
    auto r = h_.PostJSON("/api/handoff", body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 409) << c.name;
    EXPECT_EQ(r->body, c.text + "\n") << c.name;
    // The service keeps serving.
    EXPECT_TRUE(h_.Running()) << c.name;
    EXPECT_TRUE(Status().is_object()) << c.name;
  }

  // A start that holds keeps the operation lock (its task holds it at the
  // latest once the guest is up).
  WriteHarness({{"hold_start", true}});
  auto start = Post("/api/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  ASSERT_TRUE(Eventually([&] { return KeeperPid() > 0; })) << "the guest never came up";
  auto r = h_.PostJSON("/api/handoff", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "后台正在执行其他操作。\n");
  auto stop = Post("/api/stop");
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  FinishedJob(json::parse(stop->body)["id"]);

  WriteHarness(json::object());
  r = h_.PostJSON("/api/handoff", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"stopping\":true}\n");
  EXPECT_TRUE(h_.WaitExit());
  EXPECT_FALSE(Exists(Config("control.json")));
}

}  // namespace
}  // namespace tolv
