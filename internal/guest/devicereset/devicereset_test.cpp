#include "internal/guest/devicereset/devicereset.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::devicereset {
namespace {

using nlohmann::json;
using platform::testing::TempDirTest;
using vm::config::guestidentity::Identity;

// The machine as the tests set it: its identity and what was written.
class FakeMachine final : public Machine {
 public:
  base::Result<Machine::Identity> Current(const base::Context&) override {
    if (!current_error.empty()) return base::Fail(current_error);
    return Machine::Identity{exists, identity};
  }
  base::Result<std::optional<vm::config::guestidentity::Identity>> Rotate(
      const base::Context&, const vm::config::guestidentity::Identity& next) override {
    if (!write_error.empty()) return base::Fail(write_error);
    auto previous = identity;
    identity = next;
    ++rotations;
    return previous;
  }
  base::Error SetHostname(const base::Context&, const std::string& hostname) override {
    if (!write_error.empty()) return base::Error::New(write_error);
    identity->hostname = hostname;
    names.push_back(hostname);
    return {};
  }

  bool exists = true;
  std::optional<vm::config::guestidentity::Identity> identity;
  std::string current_error;
  std::string write_error;
  int rotations = 0;
  std::vector<std::string> names;
};

class FakeArchives final : public Archives {
 public:
  base::Error Restore(const base::Context&, const std::string& id) override {
    calls.push_back("restore " + id);
    return base::Error::New("容器运行环境仅支持 Linux 服务器");
  }
  base::Error Delete(const base::Context&, const std::string& id) override {
    calls.push_back("delete " + id);
    return base::Error::New("容器运行环境仅支持 Linux 服务器");
  }
  std::vector<std::string> calls;
};

class DeviceResetTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    machine_ = std::make_shared<FakeMachine>();
    auto id = vm::config::guestidentity::New();
    ASSERT_TRUE(id) << id.error().message();
    id->hostname = "DESKTOP-OLD1234";
    machine_->identity = *id;
    archives_ = std::make_shared<FakeArchives>();
    auto env = std::make_shared<RoutesEnv>();
    env->profile = dir_;
    env->op = &op_;
    env->job_busy = [this] { return busy_; };
    env->running_job = [this]() -> std::optional<jobs::Job> { return running_job_; };
    // A job runs at once, in the caller's thread, and answers its record.
    env->submit = [this](std::string initiator, std::string kind, jobs::Step body) -> base::Result<jobs::Job> {
      jobs::Job job;
      job.id = "0123456789ab";
      job.kind = kind;
      job.initiator = initiator;
      if (base::Error err = body()) job.error = err.message();
      job.message = messages_.empty() ? "" : messages_.back();
      jobs_.push_back(job);
      return job;
    };
    env->progress = [this](std::string_view text) { messages_.emplace_back(text); };
    env->job_context = [] { return base::Context::Background(); };
    env->require_storage_ready = [this] { return storage_ ? base::Error::New(storage_text_) : base::Error{}; };
    env->running = [this] { return running_; };
    env->container = [this] { return container_; };
    env->machine = [this]() -> std::shared_ptr<Machine> { return with_machine_ ? machine_ : nullptr; };
    env->archives = [this]() -> std::shared_ptr<Archives> { return archives_; };
    env->guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      scripts_.push_back(script);
      if (!guest_error_.empty()) return base::Fail(guest_error_);
      return guest_output_;
    };
    env_ = env;
    for (auto& [pattern, handler] : Routes(env)) handlers_[pattern] = handler;
  }
  std::shared_ptr<RoutesEnv> env_of_fixture() const { return env_; }

  web::ResponseRecorder Call(const std::string& pattern, const std::string& body = "{}") {
    web::StringBody b(body);
    web::Request r;
    r.method = pattern.substr(0, pattern.find(' '));
    r.path = r.target = pattern.substr(pattern.find(' ') + 1);
    r.header.Set("Content-Type", "application/json");
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    handlers_.at(pattern)(w, r);
    return w;
  }

  guestprofile::Profile StoreProfile() {
    guestprofile::Options o;
    o.hostname = "DESKTOP-OLD1234";
    o.username = "worker";
    auto p = guestprofile::Create(dir_, o);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  std::string ProfileText() {
    std::ifstream in(dir_ + "/guest-profile.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  guestprofile::Profile Stored() {
    std::optional<guestprofile::Profile> p;
    EXPECT_FALSE(guestprofile::Load(dir_, p));
    EXPECT_TRUE(p.has_value());
    return p.value_or(guestprofile::Profile{});
  }

  std::mutex op_;
  bool busy_ = false;
  bool storage_ = false;
  std::string storage_text_ = "环境存储待恢复，请在设置中恢复后继续。";
  bool running_ = false;
  bool container_ = false;
  bool with_machine_ = true;
  std::optional<jobs::Job> running_job_;
  std::shared_ptr<FakeMachine> machine_;
  std::shared_ptr<FakeArchives> archives_;
  std::vector<std::string> messages_;
  std::vector<jobs::Job> jobs_;
  std::vector<std::string> scripts_;
  std::string guest_output_;
  std::string guest_error_;
  std::map<std::string, web::HandlerFunc> handlers_;
  std::shared_ptr<RoutesEnv> env_;
};

constexpr char kView[] = "GET /api/environment/device-reset";
constexpr char kHostname[] = "POST /api/environment/device-reset/hostname";
constexpr char kPreview[] = "POST /api/environment/device-reset/preview";
constexpr char kExecute[] = "POST /api/environment/device-reset/execute";
constexpr char kRestore[] = "POST /api/environment/device-reset/restore";
constexpr char kDelete[] = "POST /api/environment/device-reset/delete-archive";
constexpr char kCheck[] = "POST /api/environment/device-check";
constexpr char kDisk[] = "POST /api/environment/disk-space";

TEST_F(DeviceResetTest, TheViewWithoutAndWithAStoredIdentity) {
  auto w = Call(kView);
  ASSERT_EQ(w.status(), 200) << w.body();
  json v = json::parse(w.body());
  EXPECT_TRUE(v["identity"].is_null());
  EXPECT_EQ(v["can_reset"], false);
  EXPECT_EQ(v["blocked_by"], std::string(kNoProfile));
  EXPECT_EQ(v["archives"], json::array());
  EXPECT_EQ(v["archives_supported"], false);
  EXPECT_EQ(v["archives_message"], std::string(kNoArchives));
  EXPECT_EQ(v["machine"]["hostname"], "DESKTOP-OLD1234");
  EXPECT_TRUE(v["job"].is_null());

  StoreProfile();
  running_job_ = jobs::Job{};
  running_job_->kind = "device-reset";
  running_job_->running = true;
  running_job_->message = "正在生成新设备配置…";
  v = json::parse(Call(kView).body());
  EXPECT_EQ(v["identity"]["hostname"], "DESKTOP-OLD1234");
  EXPECT_EQ(v["identity"]["username"], "worker");
  EXPECT_EQ(v["can_reset"], true) << v.dump();
  EXPECT_FALSE(v.contains("blocked_by"));
  EXPECT_EQ(v["job"]["message"], "正在生成新设备配置…");

  // Another kind of job is not the reset's.
  running_job_->kind = "start";
  busy_ = true;
  v = json::parse(Call(kView).body());
  EXPECT_TRUE(v["job"].is_null());
  EXPECT_EQ(v["blocked_by"], std::string(kBusy));

  busy_ = false;
  running_ = true;
  v = json::parse(Call(kView).body());
  EXPECT_EQ(v["can_reset"], false);
  EXPECT_EQ(v["blocked_by"], std::string(kRunning));
}

TEST_F(DeviceResetTest, AHostNameChangeWritesTheMachineAndTheProfile) {
  StoreProfile();
  auto w = Call(kHostname, R"({"hostname":"  STUDIO-PC2  "})");
  ASSERT_EQ(w.status(), 200) << w.body();
  json v = json::parse(w.body());
  EXPECT_EQ(v["identity"]["hostname"], "STUDIO-PC2");
  EXPECT_EQ(v["machine"]["hostname"], "STUDIO-PC2");
  EXPECT_EQ(Stored().hostname, "STUDIO-PC2");
  EXPECT_EQ(Stored().username, "worker");
  EXPECT_EQ(machine_->names, std::vector<std::string>{"STUDIO-PC2"});

  // A machine without its own identity (or none at all): the profile alone.
  machine_->identity.reset();
  ASSERT_EQ(Call(kHostname, R"({"hostname":"STUDIO-PC3"})").status(), 200);
  EXPECT_EQ(Stored().hostname, "STUDIO-PC3");
  with_machine_ = false;
  ASSERT_EQ(Call(kHostname, R"({"hostname":"STUDIO-PC4"})").status(), 200);
  EXPECT_EQ(Stored().hostname, "STUDIO-PC4");
  EXPECT_EQ(machine_->names.size(), 1u);
}

TEST_F(DeviceResetTest, RefusedHostNameChangesChangeNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(DeviceResetTest&)> set;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", R"({"hostname":"  "})", nullptr, 400, std::string(kNoHostname)},
      {"not a host name", R"({"hostname":"1-bad name"})", nullptr, 400, "主机名须为"},
      {"too long", R"({"hostname":"ABCDEFGHIJKLMNOP"})", nullptr, 400, "主机名须为"},
      {"unknown key", R"({"hostname":"GOOD-PC","x":1})", nullptr, 400, ""},
      {"not JSON", "hostname=GOOD-PC", nullptr, 400, ""},
      {"running", R"({"hostname":"GOOD-PC"})", [](DeviceResetTest& t) { t.running_ = true; }, 409,
       std::string(kRunning)},
      {"container", R"({"hostname":"GOOD-PC"})", [](DeviceResetTest& t) { t.container_ = true; }, 409,
       "容器环境"},
      {"storage recovery", R"({"hostname":"GOOD-PC"})", [](DeviceResetTest& t) { t.storage_ = true; },
       409, "环境存储待恢复"},
      {"a job runs", R"({"hostname":"GOOD-PC"})", [](DeviceResetTest& t) { t.busy_ = true; }, 409,
       std::string(kBusy)},
      {"the machine refuses", R"({"hostname":"GOOD-PC"})",
       [](DeviceResetTest& t) { t.machine_->write_error = "the Vuvu instance must be stopped and have a guest identity"; },
       409, "写入虚拟机身份失败：the Vuvu instance must be stopped"},
      {"the machine cannot be read", R"({"hostname":"GOOD-PC"})",
       [](DeviceResetTest& t) { t.machine_->current_error = "no such VM"; }, 409, "no such VM"},
  };
  StoreProfile();
  const std::string before = ProfileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = container_ = storage_ = busy_ = false;
    machine_->write_error.clear();
    machine_->current_error.clear();
    if (c.set) c.set(*this);
    auto w = Call(kHostname, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (!c.text.empty()) EXPECT_NE(w.body().find(c.text), std::string::npos) << w.body();
    EXPECT_EQ(ProfileText(), before);
    EXPECT_EQ(machine_->identity->hostname, "DESKTOP-OLD1234");
  }

  // Without a stored profile there is nothing to rename, and no file appears.
  std::filesystem::remove(dir_ + "/guest-profile.json");
  running_ = container_ = storage_ = busy_ = false;
  machine_->write_error.clear();
  machine_->current_error.clear();
  auto w = Call(kHostname, R"({"hostname":"GOOD-PC"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find(std::string(kNoProfile)), std::string::npos) << w.body();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/guest-profile.json"));
}

TEST_F(DeviceResetTest, APreviewDrawsANewIdentityAndStoresNothing) {
  auto w = Call(kPreview);
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find(std::string(kNoProfile)), std::string::npos);

  StoreProfile();
  const std::string before = ProfileText();
  w = Call(kPreview);
  ASSERT_EQ(w.status(), 200) << w.body();
  json v = json::parse(w.body());
  EXPECT_NE(v["identity"]["hostname"], "DESKTOP-OLD1234");
  EXPECT_EQ(v["identity"]["username"], "worker");
  EXPECT_FALSE(v["identity"].contains("extension_suffix"));
  EXPECT_EQ(ProfileText(), before);
  EXPECT_EQ(machine_->rotations, 0);

  EXPECT_EQ(Call(kPreview, R"({"hostname":"X"})").status(), 400);
  container_ = true;
  EXPECT_EQ(Call(kPreview).status(), 409);
  EXPECT_EQ(ProfileText(), before);
}

TEST_F(DeviceResetTest, TheQuickResetIsAJobThatGivesTheMachineAndTheProfileANewIdentity) {
  const guestprofile::Profile old = StoreProfile();
  const Identity old_machine = *machine_->identity;
  auto w = Call(kExecute);
  ASSERT_EQ(w.status(), 200) << w.body();
  json job = json::parse(w.body());
  EXPECT_EQ(job["kind"], "device-reset");
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  const guestprofile::Profile next = Stored();
  EXPECT_NE(next.hostname, old.hostname);
  EXPECT_EQ(next.username, old.username);
  EXPECT_EQ(next.browser_username, old.browser_username);
  EXPECT_EQ(machine_->rotations, 1);
  EXPECT_EQ(machine_->identity->hostname, next.hostname);
  EXPECT_NE(machine_->identity->uuid, old_machine.uuid);
  EXPECT_NE(machine_->identity->mac_address, old_machine.mac_address);
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.front(), "正在生成新设备配置…");
  EXPECT_EQ(messages_.back(), "正在保存新的客机身份…");

  // Without an instance yet: the profile alone.
  machine_->exists = false;
  ASSERT_EQ(Call(kExecute).status(), 200);
  EXPECT_NE(Stored().hostname, next.hostname);
  EXPECT_EQ(machine_->rotations, 1);
}

TEST_F(DeviceResetTest, RefusedResetsChangeNothing) {
  StoreProfile();
  const std::string before = ProfileText();
  struct Case {
    std::string name;
    std::function<void(DeviceResetTest&)> set;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"running", [](DeviceResetTest& t) { t.running_ = true; }, 409, std::string(kRunning)},
      {"container", [](DeviceResetTest& t) { t.container_ = true; }, 409, "容器环境"},
      {"a job runs", [](DeviceResetTest& t) { t.busy_ = true; }, 409, std::string(kBusy)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = container_ = busy_ = false;
    c.set(*this);
    auto w = Call(kExecute);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_NE(w.body().find(c.text), std::string::npos) << w.body();
  }
  EXPECT_TRUE(jobs_.empty());
  running_ = container_ = busy_ = false;
  EXPECT_EQ(Call(kExecute, "[]").status(), 400);

  // The machine refuses inside the job: its failure is the job's, and the
  // profile stays.
  machine_->write_error = "cannot rotate identity of the running VM x";
  auto w = Call(kExecute);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(json::parse(w.body())["error"].get<std::string>().find("cannot rotate identity"), std::string::npos);
  EXPECT_EQ(ProfileText(), before);
  EXPECT_EQ(machine_->identity->hostname, "DESKTOP-OLD1234");

  // During a pending storage recovery the reset is still offered (the job
  // slot's rules let it through).
  machine_->write_error.clear();
  storage_ = true;
  EXPECT_EQ(Call(kExecute).status(), 200);
}

// Every file below the configuration folder with its content.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string content;
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
    out[entry.path().string()] = content;
  }
  return out;
}

// The rebuild's steps as the service gives them: the storage records set
// aside into an archive folder, the record reconciled, the recovery
// cleared; each call is noted in order.
class RebuildTest : public DeviceResetTest {
 public:
  void SetUp() override {
    DeviceResetTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Write("environment-storage.json", "{broken"));
    auto env = std::make_shared<RoutesEnv>(*env_of_fixture());
    env->storage_problem = [this] { return problem_; };
    env->reset_storage = [this]() -> base::Error {
      steps_.push_back("reset");
      if (!reset_error_.empty()) return base::Error::New(reset_error_);
      std::filesystem::create_directory(dir_ + "/storage-recovery-archive-0123456789abcdef");
      std::filesystem::rename(dir_ + "/environment-storage.json",
                              dir_ + "/storage-recovery-archive-0123456789abcdef/environment-storage.json");
      return {};
    };
    env->prepare_environment = [this](const base::Context&) -> base::Error {
      steps_.push_back("prepare");
      return prepare_error_.empty() ? base::Error{} : base::Error::New(prepare_error_);
    };
    env->clear_storage_recovery = [this] {
      steps_.push_back("clear");
      problem_.clear();
    };
    for (auto& [pattern, handler] : Routes(env)) handlers_[pattern] = handler;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream out(dir_ + "/" + name);
    out << text;
    ASSERT_TRUE(out.good()) << name;
  }

  std::string problem_ = "环境存储记录无法读取";
  std::string reset_error_;
  std::string prepare_error_;
  std::vector<std::string> steps_;
};

constexpr char kRebuildBody[] = R"({"rebuild": true})";

TEST_F(RebuildTest, TheRebuildSetsTheRecordsAsideReconcilesAndClearsTheRecovery) {
  json v = json::parse(Call(kView).body());
  EXPECT_EQ(v["can_rebuild"], true) << v.dump();
  EXPECT_EQ(v["storage_problem"], "环境存储记录无法读取");
  EXPECT_FALSE(v.contains("rebuild_blocked_by"));

  auto w = Call(kExecute, kRebuildBody);
  ASSERT_EQ(w.status(), 200) << w.body();
  json job = json::parse(w.body());
  EXPECT_EQ(job["kind"], "device-reset");
  EXPECT_EQ(job.value("error", ""), "") << w.body();
  EXPECT_EQ(steps_, (std::vector<std::string>{"reset", "prepare", "clear"}));
  EXPECT_EQ(messages_, (std::vector<std::string>{"正在把损坏的存储记录移到归档文件夹…", "正在核对环境记录…",
                                                 std::string(kRebuildDone)}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/environment-storage.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/storage-recovery-archive-0123456789abcdef/environment-storage.json"));
  // The machine and the guest's identity are not the rebuild's business.
  EXPECT_EQ(machine_->rotations, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/guest-profile.json"));

  // Sound storage now: a second rebuild is refused.
  v = json::parse(Call(kView).body());
  EXPECT_EQ(v["can_rebuild"], false);
  EXPECT_EQ(v["rebuild_blocked_by"], std::string(kStorageHealthy));
  w = Call(kExecute, kRebuildBody);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(steps_.size(), 3u);
}

TEST_F(RebuildTest, RefusedRebuildsChangeNoFile) {
  StoreProfile();
  const auto before = Files(dir_);
  struct Case {
    std::string name;
    std::function<void(RebuildTest&)> set;
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"running", [](RebuildTest& t) { t.running_ = true; }, kRebuildBody, 409, std::string(kRunning)},
      {"container", [](RebuildTest& t) { t.container_ = true; }, kRebuildBody, 409,
       std::string(kRebuildContainer)},
      {"storage sound", [](RebuildTest& t) { t.problem_.clear(); }, kRebuildBody, 409,
       std::string(kStorageHealthy)},
      {"a job runs", [](RebuildTest& t) { t.busy_ = true; }, kRebuildBody, 409, std::string(kBusy)},
      {"unknown key", [](RebuildTest&) {}, R"({"rebuild": true, "wipe": true})", 400, ""},
      {"not a flag", [](RebuildTest&) {}, R"({"rebuild": "yes"})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = container_ = busy_ = false;
    problem_ = "环境存储记录无法读取";
    c.set(*this);
    if (c.status == 409) {
      json v = json::parse(Call(kView).body());
      EXPECT_EQ(v["can_rebuild"], false);
      EXPECT_EQ(v["rebuild_blocked_by"], c.text);
    }
    auto w = Call(kExecute, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_NE(w.body().find(c.text), std::string::npos) << w.body();
    EXPECT_EQ(Files(dir_), before);
  }
  EXPECT_TRUE(jobs_.empty());
  EXPECT_TRUE(steps_.empty());
}

TEST_F(RebuildTest, AFailedStepEndsTheJobAndLeavesTheRecoveryPending) {
  reset_error_ = "环境正在运行或迁移中，请停止环境并等待当前操作完成";
  auto w = Call(kExecute, kRebuildBody);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["error"], std::string(kRebuildFailed) + reset_error_);
  EXPECT_EQ(steps_, std::vector<std::string>{"reset"});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/environment-storage.json"));

  reset_error_.clear();
  prepare_error_ = "环境目录被文件占用，请保留原数据并恢复目录后重试";
  steps_.clear();
  w = Call(kExecute, kRebuildBody);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["error"], std::string(kRebuildFailed) + prepare_error_);
  EXPECT_EQ(steps_, (std::vector<std::string>{"reset", "prepare"}));
  EXPECT_EQ(problem_, "环境存储记录无法读取") << "the recovery stays pending";

  // The plain body is still the quick reset, not the rebuild.
  steps_.clear();
  StoreProfile();
  w = Call(kExecute, "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(machine_->rotations, 1);
}

TEST_F(DeviceResetTest, ArchivesAreRefusedInAVMEnvironmentAndPassedToTheContainer) {
  for (const char* pattern : {kRestore, kDelete}) {
    auto w = Call(pattern, R"({"archive_id":"0123abcd"})");
    EXPECT_EQ(w.status(), 409) << pattern;
    EXPECT_NE(w.body().find(std::string(kNoArchives)), std::string::npos) << w.body();
  }
  EXPECT_TRUE(archives_->calls.empty());

  container_ = true;
  EXPECT_EQ(Call(kDelete, "{}").status(), 400);
  auto w = Call(kDelete, R"({"archive_id":"0123abcd"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find("仅支持 Linux"), std::string::npos) << w.body();
  w = Call(kRestore, R"({"archive_id":"0123abcd"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  json job = json::parse(w.body());
  EXPECT_EQ(job["kind"], "device-reset-restore");
  EXPECT_NE(job["error"].get<std::string>().find("仅支持 Linux"), std::string::npos);
  EXPECT_EQ(archives_->calls, (std::vector<std::string>{"delete 0123abcd", "restore 0123abcd"}));
}

constexpr char kCheckOutput[] =
    "noise\nTOLV_DEVICE_CHECK\nhostname=DESKTOP-OLD1234\ndisk=21474836480 10737418240\n"
    "memory=4294967296 2147483648\nsystemd=1\nfailed=\nTOLV_DEVICE_CHECK_END\n";

TEST_F(DeviceResetTest, TheDeviceCheckJudgesWhatTheGuestReports) {
  struct Case {
    std::string name;
    std::string output;
    std::string stored;
    std::map<std::string, std::string> statuses;  // item id -> status
    std::string overall;
  };
  const std::string base = kCheckOutput;
  auto with = [&base](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<Case> cases = {
      {"all well", base, "DESKTOP-OLD1234",
       {{"disk", "ok"}, {"memory", "ok"}, {"services", "ok"}, {"hostname", "ok"}}, "ok"},
      {"little disk", with("10737418240", "536870912"), "", {{"disk", "error"}}, "error"},
      {"some disk", with("10737418240", "2147483648"), "", {{"disk", "warning"}}, "warning"},
      {"little memory", with("2147483648\n", "104857600\n"), "", {{"memory", "error"}}, "error"},
      {"a failed unit", with("failed=", "failed=tolv-browser.service"), "", {{"services", "warning"}},
       "warning"},
      {"no systemd", with("systemd=1", "systemd=0"), "", {{"services", "ok"}}, "ok"},
      {"another host name", base, "STUDIO-PC2", {{"hostname", "warning"}}, "warning"},
      {"no disk line", with("disk=21474836480 10737418240\n", ""), "", {{"disk", "warning"}}, "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = ParseDeviceCheck(c.output, c.stored);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->status, c.overall);
    for (const auto& [id, status] : c.statuses) {
      auto it = std::find_if(report->items.begin(), report->items.end(),
                             [&id](const CheckItem& i) { return i.id == id; });
      ASSERT_NE(it, report->items.end()) << id;
      EXPECT_EQ(it->status, status) << id << ": " << it->detail;
      if (status != "ok") EXPECT_FALSE(it->detail.empty()) << id;
    }
  }
  // What a guest says at length is cut before it is shown.
  auto long_report = ParseDeviceCheck(with("failed=", "failed=" + std::string(5000, 'x')), "");
  ASSERT_TRUE(long_report);
  EXPECT_LT(long_report->items[2].detail.size(), 500u);
  EXPECT_FALSE(ParseDeviceCheck("TOLV_DEVICE_CHECK\nhostname=x\n", ""));
  EXPECT_FALSE(ParseDeviceCheck("", ""));
}

TEST_F(DeviceResetTest, TheDeviceCheckRoute) {
  auto w = Call(kCheck);
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find(std::string(kNotRunning)), std::string::npos);
  EXPECT_TRUE(scripts_.empty());

  running_ = true;
  guest_output_ = kCheckOutput;
  w = Call(kCheck);
  ASSERT_EQ(w.status(), 200) << w.body();
  json v = json::parse(w.body());
  EXPECT_EQ(v["status"], "ok");
  ASSERT_EQ(v["items"].size(), 4u);
  EXPECT_EQ(v["items"][0]["id"], "disk");
  EXPECT_EQ(v["items"][0]["available_bytes"], 10737418240);
  EXPECT_EQ(scripts_.back(), DeviceCheckScript());

  guest_error_ = "ssh: connect refused";
  w = Call(kCheck);
  EXPECT_EQ(w.status(), 503);
  EXPECT_NE(w.body().find(std::string(kCheckUnreadable)), std::string::npos);
  EXPECT_EQ(w.body().find("ssh:"), std::string::npos) << w.body();
}

constexpr char kDiskOutput[] =
    "TOLV_DISK_BEFORE\ndisk=21474836480 1073741824\napt=104857600\njournal=52428800\nTOLV_DISK_BEFORE_END\n"
    "TOLV_DISK_AFTER\ndisk=21474836480 1230000000\napt=0\njournal=0\nTOLV_DISK_AFTER_END\n";

TEST_F(DeviceResetTest, TheDiskSpaceReportsAndFrees) {
  EXPECT_EQ(Call(kDisk).status(), 409);
  running_ = true;
  guest_output_ = std::string(kDiskOutput).substr(0, std::string(kDiskOutput).find("TOLV_DISK_AFTER"));
  auto w = Call(kDisk, R"({"clean":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  json v = json::parse(w.body());
  EXPECT_EQ(v["cleaned"], false);
  EXPECT_EQ(v["before"]["available_bytes"], 1073741824);
  EXPECT_EQ(v["before"]["items"][0]["id"], "apt");
  EXPECT_EQ(v["before"]["items"][0]["bytes"], 104857600);
  EXPECT_EQ(v["before"]["items"][1]["bytes"], 52428800);
  EXPECT_TRUE(v["after"].is_null());
  EXPECT_EQ(scripts_.back(), DiskSpaceScript(false));
  EXPECT_EQ(scripts_.back().find("apt-get clean"), std::string::npos);

  // A clean-up whose answer lacks the second report is not taken as done.
  w = Call(kDisk, R"({"clean":true})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_NE(scripts_.back().find("apt-get clean"), std::string::npos);

  guest_output_ = kDiskOutput;
  w = Call(kDisk, R"({"clean":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  v = json::parse(w.body());
  EXPECT_EQ(v["cleaned"], true);
  EXPECT_EQ(v["freed"], 1230000000 - 1073741824);
  EXPECT_EQ(v["after"]["items"][0]["bytes"], 0);

  // A clean-up waits for no other operation.
  const size_t runs = scripts_.size();
  busy_ = true;
  EXPECT_EQ(Call(kDisk, R"({"clean":true})").status(), 409);
  EXPECT_EQ(scripts_.size(), runs);
  EXPECT_EQ(Call(kDisk, R"({"clean":"yes"})").status(), 400);
}

}  // namespace
}  // namespace tolv::guest::devicereset
