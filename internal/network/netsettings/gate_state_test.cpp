/*
 * Drives a GateState against a fake gate process, a recording core and a clock that moves when a
 * test moves it. A typical test starts the gate, obtains a grant straight from the gate, publishes
 * that status into the state, then closes, probes or pauses and looks at three places: the state's
 * own fields, the requests the gate received, and the logs and events the core kept. Publishing is
 * a separate step because the state compares epochs and run ids of successive statuses, so the
 * order of publishes is part of what is tested. Fields behind accessors ending in Locked belong to
 * the core's mutex, which the tests mostly take in short scopes. Jobs handed to the core are
 * merely stored, and a test runs them by hand to decide when a re-check happens and how it ends.
 */
#include "internal/foundation/platform/test_util.h"
#include "internal/network/netsettings/gate_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/resources.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/network/netsettings/test_util.h"
#include "tests/fixtures/fake_gate/fake_gate.h"

namespace tolv::network::netsettings {
namespace {

using namespace std::chrono_literals;
using testing::FakeGate;
using nettest::Event;
using nettest::TestCore;

// The proposal test copies the DNS, time zone, locale, browser language and exit policy from this
// record, so its proposal counts as equal to the saved one. The policy accepts any scope, which
// matters for the mainland case: the gate is closed there in spite of it.
constexpr const char* kConfig =
    R"({"proxy_url":"socks5://127.0.0.1:1080","dns_url":"https://1.1.1.1/dns-query",)"
    R"("timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US",)"
    R"("exit_policy":{"mode":"dynamic","scope":"any"}})";

// The fixture keeps the inputs a test turns (now_, check_result_, the flags on core_) beside the
// objects that read them. No gate runs until StartGate is called, so a test without that call
// exercises the path where the gate's control record does not exist.
class GateStateTest : public ::testing::Test {
 protected:
  // The order matters: the file must exist before Load, the fingerprint comes from the loaded
  // record, and the core must exist before GateState is given its pointer.
  void SetUp() override {
    std::ofstream(config_.Path("config.json")) << kConfig;
    base::Result<netconfig::Config> c = netconfig::Load(config_.Path("config.json"));
    ASSERT_TRUE(c) << c.error().message();
    config_record_ = *c;
    fingerprint_ = c->Fingerprint();
    core_ = std::make_unique<TestCore>(config_.path(), instance_.path());
    // Begins at the real time and then stands still. Delays such as 15 s can therefore be compared
    // exactly, with no tolerance for a slow machine.
    now_ = Clock::now();
    GateStateOptions o;
    o.core = core_.get();
    // The callbacks capture the fixture and read now_ and check_result_ at the time of the call,
    // so a test can change either after the state has been built.
    o.now = [this] { return now_; };
    o.run_safety_check = [this](const base::Context&) { return check_result_; };
    // Exactly the message "timeout" counts as a passing trouble. Other texts, such as "connection
    // refused" or "x", are definite failures and close the gate when the probe is current.
    o.exit_probe_transient = [](const base::Error& e) { return e.message() == "timeout"; };
    state_ = std::make_unique<GateState>(std::move(o));
  }

  // The gate is told the fingerprint of the loaded configuration, so that the report built in
  // Grant and the gate speak of the same one. The flag sets whether the gate announces support for
  // an observed close.
  void StartGate(bool observed = true) {
    gate_ = std::make_unique<FakeGate>(instance_.path());
    ASSERT_TRUE(gate_->ok());
    gate_->Control({{"set", {{"configuration", fingerprint_},
                             {"supports_observed_close", observed}}}});
  }
  // Opens a new client from the instance folder at each call. The result is dereferenced without a
  // check, so StartGate must have run first.
  gate::GateClient Client() { return *gate::OpenGateClient(instance_.path()); }

  // A granted gate status, as the safety check would publish it.
  gate::GateStatus Grant() {
    // The check must be begun first, because the report has to quote the run id and check id that
    // the gate hands out there. The returned status is not published, and callers pass it to
    // publishGate when the state should see it.
    gate::GateClient g = Client();
    gate::GateStatus checking = *g.BeginCheck(base::Context::Background());
    gate::SafetyReport r =
        gate::NewSafetyReport("0123456789abcdef0123456789abcdef", checking.run_id,
                              checking.check_id, fingerprint_, now_, false);
    // A new report does not yet carry passes, so each check it lists is given a passed state and
    // some evidence before the grant is requested.
    for (gate::SafetyCheck& c : r.checks) {
      c.state = "passed";
      c.evidence = "ok";
    }
    base::Result<gate::GateStatus> open = g.Grant(base::Context::Background(), r);
    EXPECT_TRUE(open) << open.error().message();
    return *open;
  }

  // Copies the events of one source in the order they were recorded, so a test can count them and
  // look at the last one without being disturbed by other sources.
  std::vector<Event> EventsOf(std::string_view source) {
    std::vector<Event> out;
    for (const Event& e : core_->events)
      if (e.source == source) out.push_back(e);
    return out;
  }

  // Members are destroyed in reverse order of declaration. Thus state_ goes before core_, whose
  // raw pointer it holds, and the two folders are removed after the objects that use them.
  platform::testing::TempDir config_{"cfg"};
  platform::testing::TempDir instance_{"inst"};
  netconfig::Config config_record_;
  std::string fingerprint_;
  std::unique_ptr<TestCore> core_;
  std::unique_ptr<GateState> state_;
  std::unique_ptr<FakeGate> gate_;
  Clock::time_point now_;
  // The outcome of the next safety check. By default it is an ordinary failure, which makes
  // recovery try again; tests replace it to reach the outcomes that end recovery.
  base::Error check_result_ = base::Error::New("出口暂时不可用");
};

// ---- The open rule and publishing ---------------------------------------------

TEST_F(GateStateTest, AGrantAuthorizesOnlyTheRunOfItsOwnConfiguration) {
  StartGate();
  const gate::GateStatus open = Grant();
  // The untouched grant must authorize the run first. Otherwise the rows below could fail for a
  // common reason and prove nothing about their single change.
  ASSERT_TRUE(StatusAuthorizesRun(open, fingerprint_, now_));
  // One input differs per row: the status through change, the fingerprint, or the time. The rest
  // stay as in the authorizing call above.
  struct Case {
    const char* name;
    std::function<void(gate::GateStatus&)> change;
    std::string fingerprint;
    Clock::time_point at;
  };
  const Case cases[] = {
      {"another configuration", [](gate::GateStatus&) {}, std::string(64, '0'), now_},
      {"no fingerprint", [](gate::GateStatus&) {}, "", now_},
      {"closed", [](gate::GateStatus& g) { g.mode = "closed"; }, fingerprint_, now_},
      {"policy unverified", [](gate::GateStatus& g) { g.policy_verified = false; }, fingerprint_,
       now_},
      {"fault", [](gate::GateStatus& g) { g.fault = true; }, fingerprint_, now_},
      {"no report", [](gate::GateStatus& g) { g.report.reset(); }, fingerprint_, now_},
      {"expired", [](gate::GateStatus&) {}, fingerprint_, now_ + 24h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits its own copy, so a change such as a removed report does not carry over into
    // the next row.
    gate::GateStatus g = open;
    c.change(g);
    EXPECT_FALSE(StatusAuthorizesRun(g, c.fingerprint, c.at));
  }

  // The state asks the controller and publishes the authorizing status.
  EXPECT_EQ(state_->GateAuthorizesRun(config_record_), std::optional<bool>(true));
  {
    // The asking call has returned before the lock is taken here. The run id shows that the status
    // it fetched was also stored, since this test never published one itself.
    std::lock_guard lock(core_->mu);
    ASSERT_TRUE(state_->SafetyLocked().gate);
    EXPECT_EQ(state_->SafetyLocked().gate->run_id, open.run_id);
  }
  gate_->Stop();
  // With the gate stopped there is no answer at all, and the result is empty, not false. Callers
  // have to keep "unknown" apart from "not authorized".
  EXPECT_EQ(state_->GateAuthorizesRun(config_record_), std::nullopt);
}

TEST_F(GateStateTest, EpochRuleAndGrantClearing) {
  StartGate();
  gate::GateStatus open = Grant();
  // Set before the first publish, so that the publish has an old text to clear.
  state_->SetMonitorFailure("旧的失败");
  state_->publishGate(open);
  {
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->MonitorErrorLocked(), "");  // a new grant clears it
    EXPECT_TRUE(state_->networkOpenLocked(now_));
  }
  // A same-epoch grant keeps the texts.
  state_->SetMonitorFailure("监控失败");
  {
    std::lock_guard lock(core_->mu);
    state_->SetProxyNetworkLostLocked(true);
  }
  // The very same status is published again after both values were set. If any open status cleared
  // them, a routine repeat of the current grant would wipe a fresh failure.
  state_->publishGate(open);
  {
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->MonitorErrorLocked(), "监控失败");
    EXPECT_TRUE(state_->ProxyNetworkLostLocked());
    state_->SetProxyNetworkLostLocked(false);
  }
  // A lower epoch of the same run is ignored entirely.
  gate::GateStatus older = open;
  // The older status also says closed, so taking it over by mistake would show twice: the stored
  // epoch would drop by one, and a close might be recorded as an event.
  older.epoch = open.epoch - 1;
  older.mode = "closed";
  state_->publishGate(older);
  EXPECT_EQ(state_->SafetyLocked().gate->epoch, open.epoch);
  EXPECT_TRUE(core_->events.empty());
  // Another epoch of the grant clears them.
  gate::GateStatus regrant = open;
  // The rule is about a different epoch, not the next one: with a grant at epoch 3, for instance,
  // this one carries 8 and still clears the text.
  regrant.epoch = open.epoch + 5;
  state_->publishGate(regrant);
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(state_->MonitorErrorLocked(), "");
}

TEST_F(GateStateTest, EachOpenConditionAlone) {
  StartGate();
  gate::GateStatus open = Grant();
  // edit changes the status before it is published, while state changes the GateState afterwards.
  // The second is needed for a lost proxy network, which is not part of the gate's status.
  struct Case {
    std::string name;
    std::function<void(gate::GateStatus&)> edit;
    std::function<void()> state;
  } cases[] = {
      {"as granted", [](gate::GateStatus&) {}, [] {}},
      {"no report", [](gate::GateStatus& s) { s.report.reset(); }, [] {}},
      {"fault", [](gate::GateStatus& s) { s.fault = true; }, [] {}},
      {"not verified", [](gate::GateStatus& s) { s.policy_verified = false; }, [] {}},
      {"until passed", [this](gate::GateStatus& s) { s.until = gate::ReportTime(now_ - 1s); },
       [] {}},
      {"not open", [](gate::GateStatus& s) { s.mode = "checking"; }, [] {}},
      {"report of another configuration",
       [](gate::GateStatus& s) { s.configuration = "other"; }, [] {}},
      {"proxy network lost", [](gate::GateStatus&) {},
       [this] { state_->SetProxyNetworkLostLocked(true); }},
  };
  // Row 0 is the unchanged grant and the one row expected to be open. Each other row breaks one
  // condition and must close the network by itself.
  for (size_t i = 0; i < std::size(cases); ++i) {
    gate::GateStatus s = open;
    // The eight rows get the offsets 10 to 17. A lower epoch would be ignored, and the row would
    // then be judged on the status of the row before it.
    s.epoch = open.epoch + 10 + i;  // always newer
    cases[i].edit(s);
    state_->publishGate(s);
    std::lock_guard lock(core_->mu);
    // Cleared before the row's own step, so the flag is true just in the row that sets it, and
    // cleared again after the check.
    state_->SetProxyNetworkLostLocked(false);
    cases[i].state();
    EXPECT_EQ(state_->networkOpenLocked(now_), i == 0) << cases[i].name;
    state_->SetProxyNetworkLostLocked(false);
  }
  // The pause alone.
  gate::GateStatus s = open;
  // Offset 100 lies above all the rows, so this good grant replaces the last one and the network
  // is open before the pause.
  s.epoch = open.epoch + 100;
  state_->publishGate(s);
  EXPECT_TRUE(state_->Status().open);
  ::chmod(config_.path().c_str(), 0700);
  // A base::Error is true when it holds an error, so ASSERT_FALSE on such a call means that it
  // succeeded. The second argument asks for a lasting pause, not just a close.
  ASSERT_FALSE(state_->RevokeNetworkNow("x", true));
  EXPECT_FALSE(state_->Status().open);
}

TEST_F(GateStateTest, ErrorTextJoinsRecoveryText) {
  StartGate();
  gate::GateStatus open = Grant();
  state_->publishGate(open);
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "监控失败");
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  // The re-check was set for 15 s after scheduling. Moving the clock by 5 s leaves 15 - 5 = 10,
  // the number in the text.
  now_ += 5s;
  {
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->currentNetworkErrorLocked(), "自动重检将在 10 秒后尝试");
    // The accessor returns a reference, which lets the test write the text in place. The intent
    // error comes first and the recovery text follows after a full-width semicolon.
    state_->NetworkIntentErrorLocked() = "意图错误";
    EXPECT_EQ(state_->currentNetworkErrorLocked(), "意图错误；自动重检将在 10 秒后尝试");
  }
  EXPECT_EQ(core_->logs.back().message,
            "temporary monitoring failure; full recheck scheduled: 监控失败");
}

// ---- Location probes ------------------------------------------------------------

TEST_F(GateStateTest, LocationProbeOutcomes) {
  StartGate();
  state_->publishGate(Grant());
  // The snapshot is taken before a probe begins and handed back when it ends. finishLocationProbe
  // needs it to tell whether the gate is still the one the probe started under.
  base::Result<gate::GateStatus> probed = state_->locationProbeGate(base::Context::Background());
  ASSERT_TRUE(probed);
  // The environment's form of the same snapshot, and none while the
  // environment is not running.
  auto snapshot = state_->LocationProbeGateStatus(base::Context::Background());
  // Two levels are tested: the outer result says the question could be answered, the inner
  // optional holds a status. A stopped environment is a success with an empty optional, not an
  // error.
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->run_id, probed->run_id);
  EXPECT_EQ((*snapshot)->epoch, probed->epoch);
  EXPECT_EQ((*snapshot)->configuration, fingerprint_);
  core_->vm_running = false;
  snapshot = state_->LocationProbeGateStatus(base::Context::Background());
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(*snapshot);
  core_->vm_running = true;
  // Counted here so that the requests of the next step alone can be measured. A close would add a
  // second one.
  size_t sent = gate_->Requests().size();

  // A transient timeout against the open gate sets only the retry text.
  ASSERT_FALSE(state_->finishLocationProbe(base::Context::Background(), *probed,
                                           base::Error::New("timeout"), config_record_, {}));
  EXPECT_EQ(gate_->Requests().size(), sent + 1);  // the status read alone
  {
    // The timeout goes into the monitor text and leaves the exit probe error empty, which is
    // filled by the definite failure further down. The gate stays open under the grant it already
    // has.
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->MonitorErrorLocked(), "出口检测暂时超时，正在重试；现有联网许可未延长");
    EXPECT_EQ(state_->ExitProbeErrorLocked(), "");
    EXPECT_EQ(state_->SafetyLocked().gate->mode, "open");
  }

  // A definite failure closes the gate with the read-the-exit text and does
  // not schedule a re-check (its state is the mainland check's "unknown"
  // only for an address; without one it stays as judged).
  ASSERT_FALSE(state_->finishLocationProbe(base::Context::Background(), *probed,
                                           base::Error::New("connection refused"),
                                           config_record_, {}));
  // The request log holds the body as a string inside the JSON record, so it is parsed a second
  // time to reach the action and the reason.
  nlohmann::json last = nlohmann::json::parse(gate_->Requests().back()["body"].get<std::string>());
  EXPECT_EQ(last["action"], "close-observed");
  EXPECT_NE(last["reason"].get<std::string>().find("读取代理出口"), std::string::npos)
      << last.dump();
  // A lower bound, since the test fixes that running work is cancelled on a close but not how many
  // calls this takes.
  EXPECT_GE(core_->cancels, 1);
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(state_->SafetyLocked().gate->mode, "closed");
  // The text shown to the user is the same string that was sent to the gate as the reason, while
  // the raw probe error is kept apart from it.
  EXPECT_EQ(state_->SafetyLocked().error, last["reason"].get<std::string>());
  EXPECT_EQ(state_->ExitProbeErrorLocked(), "connection refused");
}

// Here the probe itself succeeds, but its address has no country. That closes the gate like a
// failure, yet unlike the refused connection above it is expected to schedule a re-check.
TEST_F(GateStateTest, UnknownExitSchedulesRecheck) {
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus probed = *state_->locationProbeGate(base::Context::Background());
  exitpolicy::Location loc;
  loc.ip = "8.8.8.8";  // no country: unknown
  ASSERT_FALSE(state_->finishLocationProbe(base::Context::Background(), probed, {},
                                           config_record_, loc));
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(state_->SafetyLocked().gate->mode, "closed");
  EXPECT_FALSE(state_->RecoveryLocked().run_id.empty());
  EXPECT_EQ(state_->RecoveryLocked().next, now_ + 15s);
  // The address is kept although its country is unknown, so the user can still see which exit was
  // found.
  EXPECT_EQ(state_->SafetyLocked().exit_ip, "8.8.8.8");
  EXPECT_EQ(state_->MonitorErrorLocked(), "无法确认出口国家或地区，外网保持关闭");
}

// No gate is started. A probe of a stopped environment must still be able to record where the exit
// is, without asking a gate or inventing a status for one.
TEST_F(GateStateTest, StoppedEnvironmentRecordsWithoutGate) {
  core_->vm_running = false;
  base::Result<gate::GateStatus> probed = state_->locationProbeGate(base::Context::Background());
  ASSERT_TRUE(probed);
  // An empty run id is how the snapshot says that it was taken with no environment running. The
  // finishing step below accepts it as such.
  EXPECT_TRUE(probed->run_id.empty());
  exitpolicy::Location loc;
  loc.ip = "8.8.8.8";
  loc.country_code = "US";
  ASSERT_FALSE(state_->finishLocationProbe(base::Context::Background(), *probed, {},
                                           config_record_, loc));
  std::lock_guard lock(core_->mu);
  ASSERT_TRUE(state_->LocationLocked());
  EXPECT_EQ(state_->LocationLocked()->country_code, "US");
  EXPECT_EQ(state_->SafetyLocked().exit_ip, "8.8.8.8");
  EXPECT_EQ(state_->SafetyLocked().error, "");
  EXPECT_FALSE(state_->SafetyLocked().gate);
}

// The environment's form of a probe: the proposal equal to the saved
// configuration and the location as its JSON record. With the environment
// stopped the location is recorded and shown by the status; a proposal that
// differs from the saved configuration is stale and changes nothing.
TEST_F(GateStateTest, ProposalProbeOfTheEnvironment) {
  core_->vm_running = false;
  // The proxy address is not among the fields copied here. The others must equal the saved
  // configuration, or the probe is taken as stale.
  guest::environment::SettingsProposal p;
  p.dns_url = config_record_.dns_url;
  p.timezone = config_record_.timezone;
  p.locale = config_record_.locale;
  p.browser_language = config_record_.browser_language;
  p.exit_policy = config_record_.exit_policy;
  const std::string located =
      R"({"ip":"8.8.8.8","country":"United States","country_code":"US","region":"California",)"
      R"("suggested_locale":"en_US.UTF-8","city":"Mountain View","timezone":"America/Los_Angeles",)"
      R"("checked_at":"2026-01-02T03:04:05Z","network":{"asn":15169,"organization":"Google"}})";

  guest::environment::SettingsProposal other = p;
  other.timezone = "Asia/Tokyo";
  // A stale proposal is not an error: the call succeeds and drops the result. One differing field,
  // the time zone, is enough.
  ASSERT_FALSE(state_->FinishProposalProbe(base::Context::Background(), {}, {}, other, located));
  EXPECT_EQ(state_->Status().location_json, "");

  ASSERT_FALSE(state_->FinishProposalProbe(base::Context::Background(), {}, {}, p, located));
  {
    std::lock_guard lock(core_->mu);
    ASSERT_TRUE(state_->LocationLocked());
    EXPECT_EQ(state_->LocationLocked()->city, "Mountain View");
    EXPECT_EQ(state_->SafetyLocked().exit_ip, "8.8.8.8");
    EXPECT_EQ(state_->SafetyLocked().error, "");
  }
  // The location has been read into a record and written out again, not passed through as text.
  // That is why suggested_browser_language appears here although the input did not contain it.
  nlohmann::json shown = nlohmann::json::parse(state_->Status().location_json);
  EXPECT_EQ(shown["ip"], "8.8.8.8");
  EXPECT_EQ(shown["country"], "United States");
  EXPECT_EQ(shown["country_code"], "US");
  EXPECT_EQ(shown["region"], "California");
  EXPECT_EQ(shown["city"], "Mountain View");
  EXPECT_EQ(shown["timezone"], "America/Los_Angeles");
  EXPECT_EQ(shown["network"], nlohmann::json({{"asn", 15169}, {"organization", "Google"}}));
  EXPECT_EQ(shown["suggested_locale"], "en_US.UTF-8");
  EXPECT_EQ(shown["suggested_browser_language"], "en-US");
  // Compared as points in time, so the test does not depend on how the time is spelled in the
  // output.
  base::Result<Clock::time_point> at = base::ParseRFC3339(shown["checked_at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, *base::ParseRFC3339("2026-01-02T03:04:05Z"));

  // A mainland exit against the open gate closes it with the check's text.
  core_->vm_running = true;
  // The gate is started only now, after the environment is marked as running, because the first
  // half of the test needs neither.
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus g = *state_->locationProbeGate(base::Context::Background());
  // The environment has its own status type, filled here by position: mode, run id, epoch,
  // configuration, support for observed close. A swap of the two strings would still compile and
  // make the probe look stale.
  const guest::environment::GateStatus probed{g.mode, g.run_id, g.epoch, g.configuration,
                                        g.supports_observed_close};
  // An address and a country code are enough to judge the exit. The saved policy allows any scope,
  // and the country CN closes the gate all the same.
  ASSERT_FALSE(state_->FinishProposalProbe(base::Context::Background(), probed, {}, p,
                                           R"({"ip":"1.0.8.1","country_code":"CN"})"));
  nlohmann::json last = nlohmann::json::parse(gate_->Requests().back()["body"].get<std::string>());
  EXPECT_EQ(last["action"], "close-observed");
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(state_->SafetyLocked().gate->mode, "closed");
  EXPECT_EQ(state_->SafetyLocked().error, last["reason"].get<std::string>());
  EXPECT_EQ(state_->SafetyLocked().exit_ip, "1.0.8.1");
}

// The location's wire form carries the country's suggested locale and
// browser language after the region code, and leaves both out for a
// country outside the table.
TEST(LocationJSONTest, SuggestionsOfTheCountry) {
  // All fields but the network are filled, so the expected list of keys below has no network
  // entry.
  exitpolicy::Location l;
  l.ip = "203.0.113.7";
  l.country = "Japan";
  l.country_code = "JP";
  l.region = "Tokyo";
  l.region_code = "13";
  l.city = "Tokyo";
  l.timezone = "Asia/Tokyo";
  l.checked_at = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  // ordered_json keeps the keys as they were written. Plain nlohmann::json sorts them, and the
  // order check below would then say nothing about LocationJSON.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(LocationJSON(l));
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "country", "country_code", "region",
                                            "region_code", "suggested_locale",
                                            "suggested_browser_language", "city", "timezone",
                                            "checked_at"}));
  EXPECT_EQ(j["suggested_locale"], "ja_JP.UTF-8");
  EXPECT_EQ(j["suggested_browser_language"], "ja-JP");

  // Just the country and its code change; the region, city and time zone stay as they were. Since
  // the suggestions vanish, they must come from the country code or name and not from those
  // fields.
  l.country = "Luxembourg";
  l.country_code = "LU";
  j = nlohmann::ordered_json::parse(LocationJSON(l));
  EXPECT_FALSE(j.contains("suggested_locale")) << j.dump();
  EXPECT_FALSE(j.contains("suggested_browser_language")) << j.dump();
  EXPECT_EQ(j["country_code"], "LU");
  // Read back, the suggestions are derived again, never taken as given.
  EXPECT_EQ(LocationFromJSON(R"({"ip":"203.0.113.7","country_code":"LU",)"
                             R"("suggested_locale":"ja_JP.UTF-8"})")
                .country_code,
            "LU");
  // The record is read with a suggestion that does not belong to LU and then written again. Had
  // the reader kept it, it would reappear in this output.
  EXPECT_FALSE(nlohmann::json::parse(LocationJSON(LocationFromJSON(
                                         R"({"country_code":"LU","suggested_locale":"ja_JP.UTF-8"})")))
                   .contains("suggested_locale"));
}

// Two ways for a probe to be stale are tried, both with an error that would otherwise close the
// gate: first the configuration differs, then the gate has a newer epoch than the snapshot.
TEST_F(GateStateTest, StaleProbeChangesNothing) {
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus probed = *state_->locationProbeGate(base::Context::Background());
  netconfig::Config other = config_record_;
  other.timezone = "Asia/Tokyo";
  ASSERT_FALSE(state_->finishLocationProbe(base::Context::Background(), probed,
                                           base::Error::New("x"), other, {}));
  // Syncing the proxy revision raises the gate's epoch by one, while the run and the open mode
  // stay. The epoch alone must therefore be enough to reject the probe.
  ASSERT_TRUE(Client().SyncProxyRevision(base::Context::Background()));  // the gate moved on
  ASSERT_FALSE(state_->finishLocationProbe(base::Context::Background(), probed,
                                           base::Error::New("x"), config_record_, {}));
  // One look after both calls suffices, because a close by either would leave the mode closed and
  // an exit probe error behind.
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(state_->SafetyLocked().gate->mode, "open");
  EXPECT_EQ(state_->ExitProbeErrorLocked(), "");
}

// ---- Pause, intent and export -----------------------------------------------------

TEST_F(GateStateTest, PauseAndExport) {
  StartGate(false);
  web::Request req;
  // Before a grant is published there is no report to export, and the route answers 404 with plain
  // text instead of an empty document.
  web::ResponseRecorder none;
  state_->HandleReport(none, req);
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "尚无检测报告\n");
  EXPECT_TRUE(none.sent_header().Get("Content-Type").starts_with("text/plain"));

  state_->publishGate(Grant());
  web::ResponseRecorder exported;
  state_->HandleReport(exported, req);
  ASSERT_EQ(exported.status(), 200);
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(exported.body());
  // The list fixes both order and extent. The report's run id, check id and fingerprint, which
  // Grant supplied, are not among the top-level keys of the export, and the scope note comes last.
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"policy", "created_at", "checks", "scope"}));
  EXPECT_EQ(body["scope"], "采样与运行时策略检查；不代表平台账号资格或完整隔离审计");

  web::ResponseRecorder paused;
  state_->HandlePause(paused, req);
  ASSERT_EQ(paused.status(), 200) << paused.body();
  // The expected text is 15 characters long. Only this prefix is compared, so whatever follows the
  // object does not matter here.
  EXPECT_EQ(paused.body().substr(0, 15), R"({"paused":true})");
  nlohmann::json close = gate_->Requests().back();
  EXPECT_TRUE(close["auth_ok"].get<bool>());
  EXPECT_EQ(close["path"], "/control");
  EXPECT_EQ(close["body"], R"({"action":"close","reason":"已手动暂停外网；离线终端和文件仍可使用"})");
  std::string intent = config_.Path("network-intent.json");
  // The file is compared byte for byte, including indentation and the final newline. The count
  // goes from 0 to 1 with the first pause.
  EXPECT_EQ(platform::testing::ReadFile(intent), "{\n  \"version\": 1,\n  \"paused\": true,\n  \"pause_version\": 1\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(intent.c_str(), &st), 0);
  // The mode is part of the format: RestoreNetworkIntent refuses a record that others can read, so
  // a wider mode would make the next start report an unreadable pause state.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  guest::environment::NetworkStatus ns = state_->Status();
  EXPECT_TRUE(ns.paused);
  EXPECT_FALSE(ns.open);

  // A second pause is not skipped as already done. It sends another close and raises the count to
  // 2, which makes a resume that was prepared for version 1 out of date.
  size_t closes = gate_->Requests().size();
  web::ResponseRecorder again;
  state_->HandlePause(again, req);
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(gate_->Requests().size(), closes + 1);
  EXPECT_NE(platform::testing::ReadFile(intent).find("\"pause_version\": 2"), std::string::npos);

  // The last report is still exported after the close.
  web::ResponseRecorder after;
  state_->HandleReport(after, req);
  EXPECT_EQ(after.status(), 200);
  // Nothing secret in the state the status shows.
  EXPECT_EQ(state_->StateJSON().find(gate_->Token()), std::string::npos);
}

// The close cannot be delivered here, so the route answers 400. The pause itself is nevertheless
// in force and on disk, so the failure does not leave the network marked as allowed.
TEST_F(GateStateTest, PauseWithoutGateFile) {
  web::Request req;
  web::ResponseRecorder w;
  state_->HandlePause(w, req);
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(w.body().starts_with("网络门槛控制记录不存在：")) << w.body();
  EXPECT_NE(platform::testing::ReadFile(config_.Path("network-intent.json")).find("\"paused\": true"), std::string::npos);
  EXPECT_TRUE(state_->NetworkPaused());
}

TEST_F(GateStateTest, RestoreIntent) {
  std::string path = config_.Path("network-intent.json");
  // Each text is put into a new file with mode 0600. Otherwise a wrong mode, not the text, could
  // be the reason for a refusal.
  auto write = [&](const std::string& text) {
    ::unlink(path.c_str());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  };
  const std::string kBad = "无法读取网络暂停状态，外网保持关闭；请确认后手动恢复。";
  // Missing: paused, no error.
  EXPECT_FALSE(state_->RestoreNetworkIntent());
  EXPECT_TRUE(state_->NetworkPaused());
  EXPECT_EQ(state_->Status().error, "");
  // The rows are a wrong version, an absent pause count, an absent paused field, an unknown field
  // and broken JSON. All say or imply "not paused" at most, yet each must end as paused.
  for (const char* bad : {R"({"version":2,"paused":false,"pause_version":3})",
                          R"({"version":1,"paused":false})", R"({"version":1,"pause_version":3})",
                          R"({"version":1,"paused":false,"pause_version":3,"x":1})", "{bad"}) {
    write(bad);
    EXPECT_EQ(state_->RestoreNetworkIntent().message(), kBad) << bad;
    EXPECT_TRUE(state_->NetworkPaused()) << bad;
    // The count falls back to 0 even where the text holds a readable 3, so no part of a refused
    // record is taken over.
    EXPECT_EQ(state_->PauseVersion(), 0u) << bad;
    EXPECT_EQ(state_->Status().error, kBad) << bad;
  }
  // A valid record after the refused ones also has to clear the stored error, not just set the two
  // values.
  write(R"({"version":1,"paused":false,"pause_version":7})");
  EXPECT_FALSE(state_->RestoreNetworkIntent());
  EXPECT_FALSE(state_->NetworkPaused());
  EXPECT_EQ(state_->PauseVersion(), 7u);
  EXPECT_EQ(state_->Status().error, "");
  // A file readable by others is no private record.
  write(R"({"version":1,"paused":false,"pause_version":7})");
  ::chmod(path.c_str(), 0644);
  // The content was accepted a moment ago with mode 0600, so the refusal rests on the mode alone.
  EXPECT_EQ(state_->RestoreNetworkIntent().message(), kBad);
  EXPECT_TRUE(state_->NetworkPaused());
}

TEST_F(GateStateTest, ResumeAtVersion) {
  StartGate();
  ASSERT_FALSE(state_->RestoreNetworkIntent());  // paused, version 0
  // An older version changes nothing.
  ASSERT_FALSE(state_->RevokeNetworkNow("x", true));  // version 1
  // The caller decided on version 0, but a pause has since raised it to 1. The later pause wins:
  // the call reports no error and leaves the network paused.
  EXPECT_FALSE(state_->resumeNetworkIntentAt(0));
  EXPECT_TRUE(state_->NetworkPaused());
  // The version now matches, so the resume takes effect in memory and in the file.
  EXPECT_FALSE(state_->resumeNetworkIntentAt(1));
  EXPECT_FALSE(state_->NetworkPaused());
  EXPECT_NE(platform::testing::ReadFile(config_.Path("network-intent.json")).find("\"paused\": false"),
            std::string::npos);
}

TEST_F(GateStateTest, ResumeThatCannotSave) {
  // A configuration directory that cannot take the file: the resume fails,
  // the network stays paused and the gate is closed.
  StartGate();
  platform::testing::TempDir other{"gone"};
  std::string gone = other.path() + "/missing";
  // The second core has a configuration folder that does not exist but shares the instance folder,
  // so its closes reach the gate started above and can be read from gate_.
  TestCore core(gone, instance_.path());
  GateStateOptions o;
  o.core = &core;
  GateState st(std::move(o));
  // A new state has pause count 0, so the version matches and the call gets as far as saving,
  // where it fails.
  base::Error err = st.resumeNetworkIntentAt(0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(
      "无法保存网络暂停状态，当前外网保持关闭；请解决配置写入问题后重试："))
      << err.message();
  EXPECT_TRUE(st.NetworkPaused());
  // The stored text is a full sentence of its own, while the returned error ends in a colon
  // followed by the cause. The two have to be compared separately.
  EXPECT_EQ(st.Status().error, "无法保存网络暂停状态，外网保持关闭；请解决配置写入问题后重试。");
  EXPECT_EQ(gate_->Requests().back()["body"],
            R"({"action":"close","reason":"网络恢复意图无法保存，外网保持关闭"})");
}

// A settings apply's resume in a configuration folder that cannot be
// written (mode 0500). Root writes there all the same, so as root the test
// runs itself again as an unprivileged user, where the folder holds.
TEST_F(GateStateTest, ResumeInAReadOnlyConfigurationFolder) {
  if (::geteuid() == 0) {
    // Resolved here and not in the command, because inside the shell the same link would name the
    // shell's program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // TMPDIR is set so that the unprivileged user has a folder it may create files in. The filter
    // limits the second run to this one test, and error output is joined to the text that is read
    // back.
    const std::string cmd =
        "TMPDIR=/tmp setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
        "' --gtest_filter=GateStateTest.ResumeInAReadOnlyConfigurationFolder 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // The output is read to its end before pclose. A child that fills the pipe would otherwise
    // wait for a reader and never exit.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // An exit status of 0 is not enough, since GoogleTest also returns 0 when the filter matches
    // nothing or the test was skipped. The count of one passed test and the absence of a skip rule
    // both out.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    // The second run has a user id other than 0, so it goes past this block and does not start
    // itself again.
    return;
  }
  StartGate();
  ASSERT_FALSE(state_->RestoreNetworkIntent());  // no file: paused, version 0
  // The folder is closed for writing only after the configuration was loaded and the intent
  // restored, so the resume below is the first step to meet the restriction.
  ASSERT_EQ(::chmod(config_.path().c_str(), 0500), 0);
  const auto before = std::filesystem::directory_iterator(config_.path());
  // The names present before the attempt, to be compared with those after it.
  std::vector<std::string> files;
  for (const auto& e : before) files.push_back(e.path().filename());

  base::Error err = state_->resumeNetworkIntentAt(0);
  // Writing is allowed again before err is examined. A failing ASSERT leaves the test at once, and
  // the folder would then still be read-only when it has to be removed.
  ASSERT_EQ(::chmod(config_.path().c_str(), 0700), 0);
  ASSERT_TRUE(err);
  // The apply fails with the save's own text and the write error after it,
  // as a user failure: the job runner shows it as it is.
  const std::string text = "无法保存网络暂停状态，当前外网保持关闭；请解决配置写入问题后重试：";
  EXPECT_TRUE(err.message().starts_with(text)) << err.message();
  // The message must go on after the fixed text, so that the user also sees why the save failed.
  EXPECT_GT(err.message().size(), text.size());
  EXPECT_EQ(err.message().find(std::string(usererror::kUnknownReason)), std::string::npos);
  EXPECT_NE(dynamic_cast<const usererror::Failure*>(err.node()), nullptr);
  // The permission error is still found in the chain, so the user text wraps the cause and does
  // not merely quote it.
  EXPECT_TRUE(base::Is(err, base::ErrPermission())) << err.message();

  // The network stays paused, with the stored text, and the gate is closed.
  EXPECT_TRUE(state_->NetworkPaused());
  EXPECT_EQ(state_->Status().error, "无法保存网络暂停状态，外网保持关闭；请解决配置写入问题后重试。");
  EXPECT_EQ(gate_->Requests().back()["body"],
            R"({"action":"close","reason":"网络恢复意图无法保存，外网保持关闭"})");
  // Nothing was written into the folder, not even a temporary file.
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(config_.path()))
    after.push_back(e.path().filename());
  EXPECT_EQ(after, files);
}

TEST_F(GateStateTest, PauseWhoseIntentCannotBeSaved) {
  // The pause holds in memory, the close is still sent, and the route
  // answers 400 with the wrapped save error.
  StartGate();
  // The folder named below does not exist, so saving fails for any user, and this test needs no
  // change of user as the read-only one does.
  platform::testing::TempDir other{"gone"};
  TestCore core(other.path() + "/missing", instance_.path());
  GateStateOptions o;
  o.core = &core;
  GateState st(std::move(o));
  size_t sent = gate_->Requests().size();
  web::Request req;
  web::ResponseRecorder w;
  st.HandlePause(w, req);
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(w.body().starts_with(
      "无法保存网络暂停状态，当前外网保持关闭；请解决配置写入问题后重试："))
      << w.body();
  EXPECT_TRUE(st.NetworkPaused());
  // The count rises although the file could not be written. A resume prepared before this pause is
  // therefore out of date in memory as well.
  EXPECT_EQ(st.PauseVersion(), 1u);
  ASSERT_EQ(gate_->Requests().size(), sent + 1);
  EXPECT_EQ(gate_->Requests().back()["body"],
            R"({"action":"close","reason":"已手动暂停外网；离线终端和文件仍可使用"})");
}

// The false argument makes this a close without a pause. The scheduled re-check and the
// interruption survive it, whereas a revoke with true clears both.
TEST_F(GateStateTest, RevokeWithoutPauseKeepsTheSchedule) {
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "x");
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  ASSERT_FALSE(state_->RevokeNetworkNow("代理改变", false));
  EXPECT_FALSE(state_->NetworkPaused());
  std::lock_guard lock(core_->mu);
  EXPECT_FALSE(state_->RecoveryLocked().run_id.empty());
  EXPECT_TRUE(state_->InterruptionLocked());
  EXPECT_GE(core_->cancels, 1);
}

TEST_F(GateStateTest, CloseProxyGateOnlyWhileRunning) {
  StartGate();
  // Used to show that with the environment stopped the call succeeds without sending a request.
  // With it running, the close must reach the gate.
  size_t sent = gate_->Requests().size();
  core_->vm_running = false;
  EXPECT_FALSE(state_->CloseProxyGate("尚未配置有效节点，外网保持关闭"));
  EXPECT_EQ(gate_->Requests().size(), sent);
  core_->vm_running = true;
  EXPECT_FALSE(state_->CloseProxyGate("尚未配置有效节点，外网保持关闭"));
  EXPECT_EQ(gate_->Requests().back()["body"],
            R"({"action":"close","reason":"尚未配置有效节点，外网保持关闭"})");
  EXPECT_FALSE(state_->NetworkPaused());
}

// ---- Interruption and recovery ------------------------------------------------------

TEST_F(GateStateTest, InterruptionEvents) {
  StartGate();
  ASSERT_FALSE(state_->RevokeNetworkNow("x", false));
  gate::GateStatus open = Grant();
  state_->publishGate(open);
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "监控失败 R");
  // The record of an interruption depends on this step of exactly one between the published open
  // status and the close, so it is asserted before the events are read.
  ASSERT_EQ(closed.epoch, open.epoch + 1);
  state_->publishGate(closed);
  std::vector<Event> ev = EventsOf("network-interruption");
  ASSERT_EQ(ev.size(), 1u);
  // The expected time goes through parse and format, because the event writes the gate's
  // changed_at in its own form. The JSON further down keeps the gate's string unchanged.
  std::string at = base::FormatRFC3339Nano(*base::ParseRFC3339(closed.changed_at));
  EXPECT_EQ(ev[0].message, "closed at=" + at + " reason=监控失败 R");
  EXPECT_EQ(ev[0].level, "info");
  guest::environment::NetworkStatus ns = state_->Status();
  nlohmann::json intr = nlohmann::json::parse(ns.interruption_json);
  EXPECT_EQ(intr["closed_at"], closed.changed_at);
  EXPECT_EQ(intr["reason"], "监控失败 R");

  // The reopen of the same run ends it.
  gate::GateStatus reopened = Grant();
  state_->publishGate(reopened);
  ev = EventsOf("network-interruption");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[1].message.starts_with("reopened at=")) << ev[1].message;
  EXPECT_EQ(state_->Status().interruption_json, "");

  // A close whose epoch jumps by two makes no record.
  ASSERT_TRUE(Client().SyncProxyRevision(base::Context::Background()));
  gate::GateStatus jumped = *Client().Close(base::Context::Background(), "跳过");
  // The sync adds one to the epoch and the close another. The state last saw the reopened status,
  // so it cannot say that this close followed directly on that one.
  ASSERT_EQ(jumped.epoch, reopened.epoch + 2);
  state_->publishGate(jumped);
  EXPECT_EQ(EventsOf("network-interruption").size(), 2u);
  EXPECT_EQ(state_->Status().interruption_json, "");
}

TEST_F(GateStateTest, RecoveryBackOffAndTexts) {
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "监控失败");
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  Clock::time_point start = now_;
  {
    std::lock_guard lock(core_->mu);
    // The first attempt waits 15 s. The longer waits below apply after failures.
    EXPECT_EQ(state_->RecoveryLocked().next, start + 15s);
  }
  // The countdown rounds up: 0.2 s before Next it shows 1.
  now_ = start + 15s - 200ms;
  {
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->networkRecoveryStatusLocked(now_).first, "自动重检将在 1 秒后尝试");
  }
  // A tick before the due time hands nothing to the core and leaves the schedule as it is.
  EXPECT_EQ(state_->recoverNetwork(), "retry_not_due");
  EXPECT_TRUE(core_->submitted.empty());

  // The wait doubles from 30 s with each failure up to a limit of 300 s. After the fourth it is 30
  // * 8 = 240, and after the fifth 480 would be due but is cut to 300.
  std::chrono::seconds waits[] = {30s, 60s, 120s, 240s, 300s, 300s};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    {
      std::lock_guard lock(core_->mu);
      now_ = state_->RecoveryLocked().next;
    }
    // Another job holds the attempt back without using it up: the next call at the same time goes
    // through, and the attempt count below still matches the loop.
    core_->running_job = "stop";
    EXPECT_EQ(state_->recoverNetwork(), "job_running");
    core_->running_job.clear();
    // "completed" says that the tick handed over its job, not that the check passed. The job has
    // not run yet at this point.
    ASSERT_EQ(state_->recoverNetwork(), "completed");
    ASSERT_EQ(core_->submitted.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(core_->submitted.back().first, "network-recovery");
    // The status text is chosen by the name of the running job, so the test plays the part of the
    // job runner before it asks for the text.
    core_->running_job = "network-recovery";
    {
      std::lock_guard lock(core_->mu);
      EXPECT_EQ(state_->networkRecoveryStatusLocked(now_).first,
                "正在执行自动完整重检，通过后恢复联网");
    }
    // The job is run by hand while the mutex is free. It returns the error of the safety check
    // unchanged and updates the schedule on the way.
    base::Error err = core_->submitted.back().second();
    core_->running_job.clear();
    EXPECT_EQ(err.message(), "出口暂时不可用");
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->RecoveryLocked().attempts, attempt);
    EXPECT_EQ(state_->RecoveryLocked().next, now_ + waits[attempt - 1]) << attempt;
    EXPECT_EQ(core_->logs.back().message,
              "automatic recheck attempt " + std::to_string(attempt) +
                  " failed; next attempt in " + base::FormatDuration(waits[attempt - 1]));
  }
  EXPECT_EQ(core_->logs.back().message, "automatic recheck attempt 6 failed; next attempt in 5m0s");
  EXPECT_EQ(core_->messages.back(), "正在重新检查环境与出口，通过后自动恢复联网…");
  std::vector<Event> ev = EventsOf("network-interruption");
  ASSERT_FALSE(ev.empty());
  // A failed re-check is recorded as a warning, while the close that began the interruption was
  // recorded as info.
  EXPECT_EQ(ev.back().level, "warn");
  EXPECT_TRUE(ev.back().message.starts_with("recheck_failed next=")) << ev.back().message;
  EXPECT_NE(ev.back().message.find(" reason="), std::string::npos);
  // The interruption shows the failure.
  nlohmann::json intr = nlohmann::json::parse(state_->Status().interruption_json);
  EXPECT_FALSE(intr["last_error"].get<std::string>().empty());
  EXPECT_FALSE(intr["last_checked_at"].get<std::string>().empty());

  // A pause clears the schedule and the interruption.
  ASSERT_FALSE(state_->RevokeNetworkNow("x", true));
  std::lock_guard lock(core_->mu);
  EXPECT_TRUE(state_->RecoveryLocked().run_id.empty());
  EXPECT_FALSE(state_->InterruptionLocked());
}

TEST_F(GateStateTest, RecoveryEndsOnStaleOrNewRun) {
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "x");
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  now_ += 15s;
  // The check fails with the fixed 412 error: recovery ends.
  check_result_ = gate::ErrGateObservationStale();
  ASSERT_EQ(state_->recoverNetwork(), "completed");
  (void)core_->submitted.back().second();
  {
    std::lock_guard lock(core_->mu);
    EXPECT_TRUE(state_->RecoveryLocked().run_id.empty());
  }
  // A new run of the gate ends it too.
  state_->scheduleNetworkRecovery(closed);
  // The restart gives the gate a new run, while the schedule still names the run of the old close.
  gate_->Control({{"restart", true}});
  check_result_ = base::Error::New("x");
  now_ += 15s;
  ASSERT_EQ(state_->recoverNetwork(), "completed");
  // The check was set to fail with "x", so a cancelled result shows that the changed run was
  // noticed and that this error did not decide the outcome.
  EXPECT_TRUE(base::Is(core_->submitted.back().second(), base::ErrCanceled()));
  std::lock_guard lock(core_->mu);
  EXPECT_TRUE(state_->RecoveryLocked().run_id.empty());
}

// A re-check that ran out of time failed like any other and is tried
// again; one that was called off, or whose gate moved on, ends recovery.
TEST_F(GateStateTest, ATimedOutRecheckIsTriedAgain) {
  struct Row {
    std::string name;
    base::Error outcome;
    bool retried;
  };
  // The first and third rows carry the same visible text and differ in their cause alone. The
  // choice between trying again and ending must rest on the cause.
  const std::vector<Row> rows = {
      {"budget ran out", base::WithCause("检测已取消，外网保持关闭", base::ErrDeadlineExceeded()),
       true},
      {"probe outlived the budget", base::Wrap(base::ErrDeadlineExceeded(), "读取客机采样"), true},
      {"cancelled", base::WithCause("检测已取消，外网保持关闭", base::ErrCanceled()), false},
      {"superseded", gate::ErrGateObservationStale(), false},
  };
  StartGate();
  state_->publishGate(Grant());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gate::GateStatus closed = *Client().Close(base::Context::Background(), "监控失败");
    state_->publishGate(closed);
    // Scheduling anew starts the count again: the second row also expects one attempt and a wait
    // of 30 s, although the first row had already failed once.
    state_->scheduleNetworkRecovery(closed);
    now_ += 15s;
    check_result_ = row.outcome;
    core_->submitted.clear();
    ASSERT_EQ(state_->recoverNetwork(), "completed");
    ASSERT_EQ(core_->submitted.size(), 1u);
    base::Error err = core_->submitted.back().second();
    EXPECT_EQ(err, row.outcome);
    std::lock_guard lock(core_->mu);
    const NetworkRecovery& r = state_->RecoveryLocked();
    if (row.retried) {
      EXPECT_EQ(r.run_id, closed.run_id);
      EXPECT_EQ(r.attempts, 1);
      EXPECT_EQ(r.next, now_ + 30s);
      EXPECT_EQ(core_->logs.back().message,
                "automatic recheck attempt 1 failed; next attempt in 30s");
    } else {
      EXPECT_TRUE(r.run_id.empty());
    }
  }
}

// Every tick with a re-check scheduled is recorded as the monitor timing
// "recovery" with its result; a tick without one records nothing.
TEST_F(GateStateTest, RecoveryTicksAreTimed) {
  // Reads the lines back from the log store on disk. If the store cannot be read the list is
  // empty, which the later count per row would show as a failure.
  auto recorded = [this] {
    std::vector<std::string> out;
    base::Result<std::vector<eventlog::Event>> events =
        eventlog::Store::New(config_.Path("logs")).EventsSince({}, "network-monitor");
    if (!events) return out;
    for (const eventlog::Event& e : *events)
      if (e.message.starts_with("monitor=recovery ")) out.push_back(e.message);
    return out;
  };
  // Nothing is scheduled, so the result is an empty string and no timing line is written.
  EXPECT_EQ(state_->recoverNetwork(), "");
  EXPECT_TRUE(recorded().empty());

  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "监控失败");
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  struct Row {
    std::function<void()> before;
    std::string result;
  };
  // The rows build on each other, and each lifts the obstacle of the one before. The clock does
  // not move until the fifth row, so rows two to four also show that an environment that is not
  // ready, a running job and an unavailable proxy are reported ahead of the due time.
  const std::vector<Row> rows = {
      {[] {}, "retry_not_due"},
      {[this] { core_->ready = false; }, "environment_not_ready"},
      {[this] {
         core_->ready = true;
         core_->running_job = "proxy";
       },
       "job_running"},
      {[this] {
         core_->running_job.clear();
         std::lock_guard lock(core_->mu);
         state_->RecoveryLocked().core_unavailable = true;
       },
       "proxy_not_ready"},
      {[this] {
         std::lock_guard lock(core_->mu);
         state_->RecoveryLocked().core_unavailable = false;
         now_ += 15s;
       },
       "completed"},
      {[this] { core_->closing = true; }, "cancelled"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].result);
    rows[i].before();
    EXPECT_EQ(state_->recoverNetwork(), rows[i].result);
    std::vector<std::string> lines = recorded();
    // Exactly one line per tick, so the number of lines equals the number of rows done.
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_NE(lines.back().find(" result=" + rows[i].result + " "), std::string::npos)
        << lines.back();
    // The start time comes from the injected clock, not the system's, which makes it possible to
    // compare it exactly.
    EXPECT_NE(lines.back().find(" started=" + base::FormatRFC3339Nano(now_) + " "),
              std::string::npos)
        << lines.back();
  }
}

// The pause count is read under the state lock: a reader waits while
// another holds it.
TEST_F(GateStateTest, ThePauseCountIsReadUnderTheStateLock) {
  std::string path = config_.Path("network-intent.json");
  std::ofstream(path) << R"({"version":1,"paused":false,"pause_version":7})";
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(state_->RestoreNetworkIntent());
  std::promise<void> asked;
  std::future<void> asked_future = asked.get_future();
  // A promise can be fulfilled once; a second set_value would throw. The flag lets the hook run
  // again for later requests by the reader without harm.
  std::atomic<bool> asked_once{false};
  // The test's own thread also takes the mutex, so its requests are left out. Otherwise taking the
  // lock below could pass for the reader's request.
  const std::thread::id test_thread = std::this_thread::get_id();
  core_->on_mu = [&] {
    if (std::this_thread::get_id() != test_thread && !asked_once.exchange(true)) asked.set_value();
  };
  // Held before the reader starts, so the reader cannot get the lock ahead of the test.
  std::unique_lock held(core_->mu);
  std::atomic<bool> answered{false};
  uint64_t seen = 0;
  std::thread reader([&] {
    seen = state_->PauseVersion();
    answered = true;
  });
  // The limit of 10 s turns a read without the lock into a failure instead of a hang. EXPECT is
  // used because leaving the test here with the thread still joinable would end the whole process.
  const bool lock_asked = asked_future.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(lock_asked) << "the pause count was read without asking for the state lock";
  EXPECT_FALSE(answered.load()) << "the pause count was answered while the state lock was held";
  // The lock must be given up before the join, since the reader is waiting for it and would never
  // finish.
  held.unlock();
  reader.join();
  // The hook refers to local variables by reference, while core_ outlives the test body. It is
  // removed before those variables go out of scope.
  core_->on_mu = nullptr;
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(seen, 7u);
  // The holder of the lock reads it as it is.
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(state_->PauseVersionLocked(), 7u);
}

TEST_F(GateStateTest, RecoveryWaitsForMemoryPressure) {
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus closed = *Client().Close(base::Context::Background(), "x");
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  now_ += 15s;
  std::string status = instance_.Path("tolv-resources.json");
  // observed_at lies on the test clock, less the given age, so the test controls how old a sample
  // looks. updated_at takes the real clock.
  auto write = [&](bool guest, std::chrono::seconds age, bool host) {
    nlohmann::json j = {{"version", 1},
                        {"updated_at", base::FormatRFC3339Nano(Clock::now())},
                        {"observed_at", base::FormatRFC3339Nano(now_ - age)},
                        {"pressure", guest},
                        {"host_pressure", host}};
    std::ofstream(status, std::ios::trunc) << j.dump();
  };
  // An 11-second-old guest sample counts as clear.
  write(true, 11s, false);
  base::Result<guest::environment::ResourceStatus> rs = guest::environment::ReadResourceStatus(instance_.path());
  // Proves that the file is found and readable. Without this, the next result could come from no
  // sample at all and not from the old one being disregarded.
  ASSERT_TRUE(rs) << "the resource status file name differs: " << rs.error().message();
  EXPECT_EQ(state_->recoverNetwork(), "completed");
  // The job was submitted but not run, so the re-check is still scheduled. The list is emptied to
  // let the final count refer to the host case alone.
  core_->submitted.clear();
  // Host pressure waits, logs once, then gives up after 5 minutes.
  write(false, 0s, true);
  EXPECT_EQ(state_->recoverNetwork(), "memory_pressure");
  EXPECT_EQ(core_->logs.back().message,
            "automatic recheck waiting for memory pressure to subside (guest=false, host=true)");
  size_t logs = core_->logs.size();
  // The file is not rewritten, so the host sample is now 60 s old on the test clock and still
  // holds the re-check back. The log stays at one line for the whole wait.
  now_ += 60s;
  EXPECT_EQ(state_->recoverNetwork(), "memory_pressure");
  EXPECT_EQ(core_->logs.size(), logs);
  {
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->networkRecoveryStatusLocked(now_).first, "自动重检正在等待内存压力缓解");
  }
  // Together with the 60 s above the wait is now 303 s, the 5m3s in the log line, and thus past
  // the five minutes after which recovery goes ahead under pressure.
  now_ += 243s;
  write(false, 0s, true);
  EXPECT_EQ(state_->recoverNetwork(), "completed");
  EXPECT_EQ(core_->logs.back().message,
            "automatic recheck no longer waits for memory pressure after 5m3s (guest=false, host=true)");
  EXPECT_EQ(core_->submitted.size(), 1u);
}

// ---- The proxy core's health and the recovery ---------------------------------

TEST_F(GateStateTest, ReadyCoreSchedulesOneRecheckForItsOwnReason) {
  // The observation acts just on a gate closed for this same text, so the string passed in and the
  // reason of the close must be equal.
  const std::string reason = "内置代理未就绪；外网保持关闭";
  StartGate();
  state_->publishGate(Grant());
  // An open gate is none of the observation's business.
  EXPECT_FALSE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                       true, reason));
  state_->publishGate(*Client().Close(base::Context::Background(), reason));
  // Another configuration: not handled.
  EXPECT_FALSE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), "other",
                                                       true, reason));
  EXPECT_TRUE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                      true, reason));
  {
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(state_->RecoveryLocked().next, now_ + 15s);
    EXPECT_FALSE(state_->RecoveryLocked().core_unavailable);
  }
  ASSERT_FALSE(core_->logs.empty());
  EXPECT_EQ(core_->logs.back().message,
            "temporary monitoring failure; full recheck scheduled: " + reason);
  // Scheduled already: later ticks write nothing.
  const size_t logged = core_->logs.size();
  // True means that the observation dealt with the outage itself. With the re-check already
  // scheduled and no outage seen in between there is nothing to do, and it returns false.
  EXPECT_FALSE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                       true, reason));
  EXPECT_EQ(core_->logs.size(), logged);
  // A gate closed for another reason is left alone.
  state_->publishGate(*Client().Close(base::Context::Background(), "另一个原因"));
  EXPECT_FALSE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                       true, reason));
}

TEST_F(GateStateTest, CoreOutageHoldsAndAdvancesThePendingRecheckOnce) {
  const std::string reason = "内置代理未就绪；外网保持关闭";
  StartGate();
  state_->publishGate(Grant());
  gate::GateStatus closed = *Client().Close(base::Context::Background(), reason);
  state_->publishGate(closed);
  state_->scheduleNetworkRecovery(closed);
  {
    std::lock_guard lock(core_->mu);
    // Set as if two attempts had failed and the next were four minutes away, so that bringing it
    // forward is clearly visible.
    state_->RecoveryLocked().attempts = 2;
    state_->RecoveryLocked().next = now_ + 4min;
  }
  // Down: recovery waits.
  EXPECT_TRUE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                      false, reason));
  {
    std::lock_guard lock(core_->mu);
    EXPECT_TRUE(state_->RecoveryLocked().core_unavailable);
  }
  // Up: the recheck comes forward to now, once.
  EXPECT_TRUE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                      true, reason));
  {
    std::lock_guard lock(core_->mu);
    EXPECT_FALSE(state_->RecoveryLocked().core_unavailable);
    // The due time becomes the present, so the next tick can start the re-check without the rest
    // of the four minutes. The flag beside it remembers that this was used.
    EXPECT_EQ(state_->RecoveryLocked().next, now_);
    EXPECT_TRUE(state_->RecoveryLocked().core_recovery_advanced);
    // Put back by hand, so a second outage and return would show if the time were brought forward
    // again.
    state_->RecoveryLocked().next = now_ + 4min;
  }
  EXPECT_EQ(core_->logs.back().message, "proxy core ready; pending full recheck advanced");
  EXPECT_TRUE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                      false, reason));
  EXPECT_TRUE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                      true, reason));
  std::lock_guard lock(core_->mu);
  // The second return leaves the time alone. A proxy that keeps going down and up therefore cannot
  // cancel the growing waits between attempts.
  EXPECT_EQ(state_->RecoveryLocked().next, now_ + 4min);
}

TEST_F(GateStateTest, ClosingBetweenTheLookAndTheLockWritesNothing) {
  const std::string reason = "内置代理未就绪；外网保持关闭";
  StartGate();
  state_->publishGate(Grant());
  state_->publishGate(*Client().Close(base::Context::Background(), reason));
  {
    std::lock_guard lock(core_->mu);
    // The gate status still calls for a re-check, and only this flag speaks against it, so it has
    // to be looked at before the schedule is written.
    core_->closing = true;  // the service began to close meanwhile
  }
  EXPECT_TRUE(state_->ObserveCoreForRecoveryForReason(base::Context::Background(), fingerprint_,
                                                      true, reason));
  std::lock_guard lock(core_->mu);
  // The call returned true, yet no run id was stored. The result alone does not tell a caller that
  // a re-check is pending.
  EXPECT_TRUE(state_->RecoveryLocked().run_id.empty());
}

}  // namespace
}  // namespace tolv::network::netsettings
