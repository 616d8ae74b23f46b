// The environment's records and storage on a real `tolv serve`: the
// reconciliation of environment.json at start, the storage location, a
// storage move as a job, and the storage gate while a recovery is pending.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ModeOf;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kPassword[] = "correct horse 8";

void Write(const std::string& path, const std::string& text) {
  ASSERT_FALSE(platform::WritePrivateFile(path, text));
}

class StorageServeTest : public ::testing::Test {
 protected:
  StorageServeTest() : h_(TOLV_PATH) {}
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    config_ = h_.config_dir();
  }
  void TearDown() override { h_.Stop(); }

  // Starts the service and makes the workbench account.
  void Serve() {
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
    e2e::Reply r = Post("/api/account/create",
                        json{{"username", "Alice"}, {"password", kPassword},
                             {"confirm_password", kPassword}}
                            .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  e2e::Reply Get(const std::string& target) {
    auto r = h_.GetAs(target, cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }
  e2e::Reply Post(const std::string& target, const std::string& body) {
    auto r = h_.PostJSON(target, body, cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }
  json GetJSON(const std::string& target) {
    e2e::Reply r = Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Waits until the job of the status report is no longer running.
  json FinishedJob() {
    for (int i = 0; i < 200; ++i) {
      json status = GetJSON("/api/status");
      if (status.is_object() && !status["job"].value("running", true)) return status["job"];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end";
    return json::object();
  }

  e2e::ServeHarness h_;
  std::string config_;
  std::string cookie_;
};

TEST_F(StorageServeTest, FreshConfigurationGetsItsEnvironmentRecord) {
  Serve();
  const std::string downloads = config_ + "-downloads";
  EXPECT_EQ(ReadAll(config_ + "/environment.json"),
            "{\n  \"directory\": \"" + downloads + "\"\n}\n");
  EXPECT_EQ(ModeOf(config_ + "/environment.json"), 0600u);
  EXPECT_EQ(ModeOf(downloads), 0700u);
  EXPECT_EQ(ModeOf(config_ + "/workbench.json"), 0600u);
  json status = GetJSON("/api/status");
  EXPECT_EQ(status["environment_directory"], downloads);
  EXPECT_EQ(status["environment_identity_directory"], downloads);
  EXPECT_EQ(status["local_vm_storage"], true);
  EXPECT_EQ(status["storage_recovery"], json({{"required", false}, {"repair_allowed", false}}));
  EXPECT_EQ(status["storage_missing"], false);

  // A second start changes no record.
  struct stat before {};
  ASSERT_EQ(::stat((config_ + "/environment.json").c_str(), &before), 0);
  const std::string prefs = ReadAll(config_ + "/workbench.json");
  ASSERT_TRUE(h_.Terminate());
  ASSERT_EQ(h_.Start({"serve"}), "");
  struct stat after {};
  ASSERT_EQ(::stat((config_ + "/environment.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
  EXPECT_EQ(ReadAll(config_ + "/workbench.json"), prefs);
}

TEST_F(StorageServeTest, AnEnvironmentNamedAfterTheWorkspaceKeepsItsName) {
  const std::string w = h_.root() + "/My Project (2)";
  ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
  Write(config_ + "/workbench.json", json{{"workspace", w}}.dump());
  const std::string instance = "My-Project-2-" + crypto::Sha256Hex(w).substr(0, 8);
  const std::string dir = config_ + "/state/vuvu/" + instance;
  ASSERT_FALSE(platform::EnsurePrivateDir(dir));
  Write(dir + "/vuvu.yaml", "cpus: 2\n");
  Serve();
  EXPECT_EQ(ReadAll(config_ + "/environment.json"),
            "{\n  \"directory\": \"" + config_ + "-downloads\",\n  \"identity_directory\": \"" + w +
                "\"\n}\n");
  json status = GetJSON("/api/status");
  EXPECT_EQ(status["workspace"], w);
  EXPECT_EQ(status["environment_identity_directory"], w);
}

TEST_F(StorageServeTest, AnInvalidEnvironmentRecordEndsTheStart) {
  for (std::string record : {std::string(R"({"directory":"relative/dir"})"),
                             std::string(R"({"directory":""})")}) {
    Write(config_ + "/environment.json", record);
    auto run = h_.RunCommand({"serve"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "{\"message\":\"环境工作目录记录无效，请保留原配置并导出诊断记录\",\"status\":\"error\"}\n")
        << run.err;
    EXPECT_FALSE(Exists(config_ + "/control.json"));
    EXPECT_EQ(ReadAll(config_ + "/environment.json"), record);
  }
}

TEST_F(StorageServeTest, MoveTheStorageAsAJob) {
  const std::string disk = config_ + "/state/vuvu/env-0123abcd/disk";
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/env-0123abcd"));
  Write(disk, std::string(3 << 20, 'x'));
  Serve();
  json loc = GetJSON("/api/environment/storage");
  EXPECT_EQ(loc, json({{"directory", config_ + "/state"}, {"custom", false}, {"has_environment", true}}));
  EXPECT_EQ(Post("/api/environment/storage/recover", "{}").body, "当前环境存储无需恢复\n");

  // A stale view is refused by the job.
  const std::string target = h_.root() + "/new-storage";
  json req = {{"directory", target}, {"previous", config_ + "/State"}, {"migrate", true}, {"missing", false}};
  e2e::Reply submitted = Post("/api/environment/storage", req.dump());
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  json job = FinishedJob();
  EXPECT_EQ(job["kind"], "storage");
  EXPECT_EQ(job["error"], "环境或存储位置已改变，请重新打开设置后再选择");
  EXPECT_EQ(job["message"], "迁移环境目录失败");
  EXPECT_FALSE(Exists(target));

  // A target that holds a file keeps the refusal's own text.
  ASSERT_EQ(::mkdir((h_.root() + "/full").c_str(), 0700), 0);
  Write(h_.root() + "/full/x", "x");
  req["previous"] = config_ + "/state";
  req["directory"] = h_.root() + "/full";
  ASSERT_EQ(Post("/api/environment/storage", req.dump()).status, 200);
  EXPECT_EQ(FinishedJob()["error"], "环境存储需要专用空目录，请新建文件夹");

  req["directory"] = target;
  ASSERT_EQ(Post("/api/environment/storage", req.dump()).status, 200);
  job = FinishedJob();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  loc = GetJSON("/api/environment/storage");
  EXPECT_EQ(loc["directory"], target);
  EXPECT_EQ(loc["custom"], true);
  EXPECT_EQ(loc["has_environment"], true);
  EXPECT_EQ(ReadAll(target + "/state/vuvu/env-0123abcd/disk"), std::string(3 << 20, 'x'));
  EXPECT_TRUE(Exists(loc["backup"].get<std::string>() + "/vuvu/env-0123abcd/disk"));
}

TEST_F(StorageServeTest, APendingRecoveryClosesTheGate) {
  // A move interrupted by a runtime this service does not have.
  const std::string target = h_.root() + "/t";
  ASSERT_FALSE(platform::EnsurePrivateDir(target));
  Write(config_ + "/environment-storage-pending.json",
        json{{"Next", {{"directory", target}, {"id", "0123456789abcdef0123456789abcdef"}}},
             {"PreviousCustom", false},
             {"Runtime", "windows-guest"},
             {"Transition",
              {{"id", "0123456789abcdef0123456789abcdef"},
               {"source", config_ + "/state"},
               {"destination", target + "/state"},
               {"backup", config_ + "/state-backup-0123456789abcdef0123456789abcdef"}}}}
            .dump());
  Serve();
  const std::string text = "环境迁移需要客机管理助手完成恢复，请重新打开原工作台";
  json status = GetJSON("/api/status");
  EXPECT_EQ(status["storage_recovery"],
            json({{"required", true}, {"error", text}, {"repair_allowed", false}}));
  EXPECT_EQ(GetJSON("/api/environment/storage"),
            json({{"recovery", {{"required", true}, {"error", text}, {"repair_allowed", false}}}}));
  e2e::Reply move = Post("/api/environment/storage",
                         json{{"directory", h_.root() + "/x"}, {"previous", ""}, {"migrate", false},
                              {"missing", false}}
                             .dump());
  EXPECT_EQ(move.status, 409);
  EXPECT_EQ(move.body, "环境存储待恢复，请在设置中恢复后继续。" + text + "\n");
  // The recovery job runs and fails the same way; the gate stays closed.
  for (const char* body : {"{}", R"({"repair":true})"}) {
    e2e::Reply rec = Post("/api/environment/storage/recover", body);
    ASSERT_EQ(rec.status, 200) << rec.body;
    json job = FinishedJob();
    EXPECT_EQ(job["kind"], "storage-recovery");
    EXPECT_EQ(job["error"], text);
  }
  EXPECT_TRUE(Exists(config_ + "/environment-storage-pending.json"));
  // Once the record is gone, a recovery clears the gate.
  ASSERT_EQ(::unlink((config_ + "/environment-storage-pending.json").c_str()), 0);
  ASSERT_EQ(Post("/api/environment/storage/recover", "{}").status, 200);
  json job = FinishedJob();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(GetJSON("/api/status")["storage_recovery"],
            json({{"required", false}, {"repair_allowed", false}}));
  EXPECT_EQ(Post("/api/environment/storage/recover", "{}").status, 409);
}

TEST_F(StorageServeTest, ADeletedStorageIsPointedAtANewFolderWithoutStoppingAnything) {
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/env-0123abcd"));
  Write(config_ + "/state/vuvu/env-0123abcd/vuvu.yaml", "cpus: 2\n");
  Serve();
  const std::string first = h_.root() + "/first";
  json req = {{"directory", first}, {"previous", config_ + "/state"}, {"migrate", true}, {"missing", false}};
  ASSERT_EQ(Post("/api/environment/storage", req.dump()).status, 200);
  ASSERT_EQ(FinishedJob().value("error", ""), "");
  // The custom folder is deleted while its parent stays.
  ASSERT_FALSE(platform::RemoveAll(first));
  json loc = GetJSON("/api/environment/storage");
  EXPECT_EQ(loc["missing"], true);
  EXPECT_EQ(loc["has_environment"], false);
  EXPECT_EQ(loc["error"],
            "环境存储目录已不存在：" + first +
                "。如果它位于外接磁盘，请连接磁盘后重新打开设置；否则请选择新的存储位置，Tolv "
                "会在那里重新创建环境，原环境数据无法恢复。");
  EXPECT_EQ(GetJSON("/api/status")["storage_missing"], true);

  const std::string fresh = h_.root() + "/fresh";
  req = {{"directory", fresh}, {"previous", first}, {"migrate", false}, {"missing", true}};
  ASSERT_EQ(Post("/api/environment/storage", req.dump()).status, 200);
  json job = FinishedJob();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  loc = GetJSON("/api/environment/storage");
  EXPECT_EQ(loc["directory"], fresh);
  EXPECT_EQ(loc.contains("missing"), false);
  EXPECT_EQ(GetJSON("/api/status")["storage_missing"], false);
}

TEST_F(StorageServeTest, AStorageInUseElsewhereIsReportedAtOnce) {
  Serve();
  // Another process (the environment command side, say) holds it exclusively.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = platform::FileLock::Open(config_ + "/environment-storage.lock");
    char ok = lock && !lock->TryLock(true) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  e2e::Reply r = Get("/api/environment/storage");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "环境正在运行或迁移中，请停止环境并等待当前操作完成\n");
  EXPECT_EQ(Get("/api/environment/storage").status, 200);
}

}  // namespace
}  // namespace tolv
