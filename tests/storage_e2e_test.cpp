// The environment's records and storage on a real `tolv serve`: the
// reconciliation of environment.json at start, the storage location, a
// storage move as a job, and the storage gate while a recovery is pending.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ModeOf;
using e2e::ReadAll;
using nlohmann::json;

// Serve() sends this as both the password and its confirmation, so the account request carries two
// equal values.
constexpr char kStoragePassword[] = "correct horse 8";

// WritePrivateFile yields a value that tests false on success, hence ASSERT_FALSE. A failed ASSERT
// leaves only this helper: the failure is recorded and the calling test carries on.
void Write(const std::string& path, const std::string& text) {
  ASSERT_FALSE(platform::WritePrivateFile(path, text));
}

using Tree = std::map<std::string, std::string>;

// The storage's part of a configuration directory: the anchor, its backups,
// links and records (the lock file, the event log and the service's own
// records left out).
Tree StorageTree(const std::string& config) {
  // Keys are paths relative to the configuration directory. Values start with a kind, as the
  // expected trees further down show: "d" for a folder, "f:" plus the text for a file, "l:" plus
  // the target for a link. Two trees can therefore be compared with one EXPECT_EQ.
  Tree out;
  for (const auto& [path, what] : platform::testing::Tree(config)) {
    // The prefix "state" also takes in every "state-backup-<id>" folder, and "environment-storage"
    // takes in both the committed record and the pending one. "environment.json" matches neither
    // prefix and stays out.
    if (path.starts_with("state") || path.starts_with(".storage-link-") ||
        (path.starts_with("environment-storage") && path != "environment-storage.lock")) {
      out[path] = what;
    }
  }
  return out;
}

// A file of size bytes that holds data only in the given ranges.
void Sparse(const std::string& path, off_t size,
            const std::vector<std::pair<off_t, std::string>>& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  // Setting the size first makes the whole file a hole. Only the ranges written below then hold
  // data, provided the file system supports sparse files.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [at, bytes] : data) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
  // The mode is set at the end, with chmod, because the mode given to open is cut down by the
  // umask and because a mode without write permission must not get in the way of the writes.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A Unix-domain socket bound at path (left behind when the fd closes).
void Socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below takes the path with its terminating null, so the path must be strictly shorter
  // than sun_path. With a 108-byte sun_path, 107 characters is the longest that fits.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// Returns the link's own text without following it, or an empty string when the path is absent or
// is not a link. readlink adds no terminator, so the length has to come from its result.
std::string LinkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

using e2e::IsLowerHex;

// Drops one trailing newline at most, so that a reply can be compared with its exact JSON text,
// key order included.
std::string Body(const e2e::Reply& r) {
  std::string b = r.body;
  if (!b.empty() && b.back() == '\n') b.pop_back();
  return b;
}

// Each test runs in three steps: SetUp prepares a configuration directory without starting
// anything, the test lays down the records and folders the service should find, and Serve() starts
// it and logs in. Records written before Serve() exercise the work done at start; records written
// after it exercise what the service reads for each request. h_ owns the process, and cookie_ is
// empty until Serve() has run.
class StorageServeTest : public ::testing::Test {
 protected:
  StorageServeTest() : h_(TOLV_PATH) {}
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    // Puts the user data directory of the XDG convention under the test's own root, so the service
    // is not pointed at the data of whoever runs the test.
    h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    config_ = h_.config_dir();
  }
  void TearDown() override { h_.Stop(); }

  // Starts the service and makes the workbench account.
  void Serve() {
    // The order matters: the cookie exists only once the service runs, and the account request is
    // sent with that cookie. A test that starts the service a second time calls h_.Start directly,
    // since the account has been made by then.
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
    e2e::Reply r = Post("/api/account/create", json{{"username", "Alice"},
                                                    {"password", kStoragePassword},
                                                    {"confirm_password", kStoragePassword}}
                                                   .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A function that returns a value cannot use ASSERT, so a failed exchange is recorded with
  // EXPECT and answered with a default Reply. The caller then never dereferences an empty result.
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
  // Parsing runs with exceptions off, so text that is not JSON gives a discarded value, for which
  // is_object() is false. In an object that lacks a key, indexing gives null, so a comparison of a
  // missing field with true or with a text fails as it should.
  json GetJSON(const std::string& target) {
    e2e::Reply r = Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Waits until the job of the status report is no longer running.
  json FinishedJob() {
    // Up to 200 rounds with a pause of 50 ms make about 10 s, plus the time of the requests. A job
    // without a "running" field counts as still running. Call this only after a job was accepted,
    // because value() throws on a null job. No id is compared: the job returned is the one the
    // report shows.
    for (int i = 0; i < 200; ++i) {
      json status = GetJSON("/api/status");
      if (status.is_object() && !status["job"].value("running", true)) return status["job"];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end";
    return json::object();
  }

  // Submits a move and waits for its job.
  json MoveJob(const json& req) {
    // Status 200 means only that the job was accepted. A refusal found by the job itself, such as
    // a stale location, comes back in the "error" field of the returned job. Requests expected to
    // be turned away before a job exists go through Post instead.
    e2e::Reply r = Post("/api/environment/storage", req.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return FinishedJob();
  }
  // A move request from the location the user saw.
  static json MoveRequest(const std::string& target, const std::string& previous, bool migrate,
                          bool missing = false) {
    // "previous" must name the current location exactly, or the job refuses the move. The tests
    // set "missing" only when the current folder has been deleted, and then with "migrate" false,
    // as there is nothing left to copy.
    return json{
        {"directory", target}, {"previous", previous}, {"migrate", migrate}, {"missing", missing}};
  }

  e2e::ServeHarness h_;
  std::string config_;
  std::string cookie_;
};

// The record changes while the service runs, and the replies follow it without a restart, so it is
// looked at again after the start. A damaged record gives 409 on all three targets; a good one and
// an absent one both give 200.
TEST_F(StorageServeTest, AnUnreadableInstallRecordHoldsEveryAPIRequest) {
  Serve();
  const std::string record = config_ + "/guest-install.json";
  const std::string good =
      "{\"version\":1,\"system\":\"debian-13\",\"id\":\"0b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11\","
      "\"source\":{\"host\":{\"system\":\"debian-13\",\"version\":\"13\",\"arch\":\"amd64\"},"
      "\"version\":\"13\",\"format\":\"qcow2\",\"path\":\"/var/tmp/debian.qcow2\",\"bytes\":0}}\n";
  // The well-formed text is kept outside the configuration directory for the link case: what the
  // link leads to is valid, so the refusal can only come from the record being a link.
  const std::string outside = h_.root() + "/elsewhere.json";
  Write(outside, good);
  // In order: two documents in a row, a key that is not known, a valid document padded with spaces
  // to 32769 bytes, and a link. The padding adds 32769 minus the size of the text, so the file is
  // one byte over 32 KiB while its JSON stays valid. "link" is a marker for the branch below, not
  // file content.
  const std::string damaged[] = {good + good, "{\"version\":1,\"unknown\":true}",
                                 good + std::string(32769 - good.size(), ' '), "link"};
  for (const std::string& bytes : damaged) {
    ::unlink(record.c_str());
    if (bytes == "link") {
      ASSERT_EQ(::symlink(outside.c_str(), record.c_str()), 0);
    } else {
      Write(record, bytes);
    }
    for (const char* target : {"/api/status", "/api/settings", "/api/environment/storage"}) {
      e2e::Reply r = Get(target);
      EXPECT_EQ(r.status, 409) << target << " " << r.body;
      EXPECT_NE(r.body.find("安装记录无法读取，请保留现有数据"), std::string::npos) << r.body;
    }
    // The session check comes first.
    auto without = h_.GetAs("/api/status", "");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401);
  }
  // The damaged record was left as it was.
  EXPECT_EQ(ReadAll(outside), good);
  ::unlink(record.c_str());
  // The link of the last round has to be gone before this write, so that the good text becomes a
  // regular file at the record's own path.
  Write(record, good);
  EXPECT_EQ(Get("/api/status").status, 200);
  ::unlink(record.c_str());
  EXPECT_EQ(Get("/api/status").status, 200);
}

TEST_F(StorageServeTest, FreshConfigurationGetsItsEnvironmentRecord) {
  Serve();
  // The default working directory lies beside the configuration directory, not inside it: for
  // "/r/cfg" it would be "/r/cfg-downloads".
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
  // The whole object is compared, which also shows that there is no "error" key while no recovery
  // is required.
  EXPECT_EQ(status["storage_recovery"], json({{"required", false}, {"repair_allowed", false}}));
  EXPECT_EQ(status["storage_missing"], false);

  // A second start changes no record.
  struct stat before {};
  // Equal text would not show that the record was left alone. A file put in place of the old one
  // has another inode even when its bytes are the same, so the inode is compared across the two
  // starts.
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
  // The expected folder name comes from the workspace path: in its last part each run of spaces
  // and brackets becomes one hyphen, giving "My-Project-2", followed by the first 8 hex digits of
  // the SHA-256 of the full path. The folder must exist before the start, which is when the
  // service finds it and records the workspace as the identity directory.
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
  for (std::string record :
       {std::string(R"({"directory":"relative/dir"})"), std::string(R"({"directory":""})")}) {
    Write(config_ + "/environment.json", record);
    // RunCommand is used instead of Serve() because the process is expected to end by itself with
    // code 1. The missing control.json and the unchanged record show that it gave up without
    // leaving a control file or replacing the user's data.
    auto run = h_.RunCommand({"serve"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(
        run.out,
        "{\"message\":\"环境工作目录记录无效，请保留原配置并导出诊断记录\",\"status\":\"error\"}\n")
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
  EXPECT_EQ(
      loc, json({{"directory", config_ + "/state"}, {"custom", false}, {"has_environment", true}}));
  EXPECT_EQ(Post("/api/environment/storage/recover", "{}").body, "当前环境存储无需恢复\n");

  // A stale view is refused by the job.
  const std::string target = h_.root() + "/new-storage";
  // "State" differs from the real "state" only in the case of one letter, which is enough for the
  // location to count as changed. The request is still accepted with 200, and the refusal appears
  // in the finished job.
  json req = {{"directory", target},
              {"previous", config_ + "/State"},
              {"migrate", true},
              {"missing", false}};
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
  // The location is corrected first; otherwise the job would stop at the stale view again and
  // never get to the check for an empty target.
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
  // After a move the data is in two places: under "state" in the new folder, and in the backup
  // that the location report names.
  EXPECT_EQ(ReadAll(target + "/state/vuvu/env-0123abcd/disk"), std::string(3 << 20, 'x'));
  EXPECT_TRUE(Exists(loc["backup"].get<std::string>() + "/vuvu/env-0123abcd/disk"));
}

TEST_F(StorageServeTest, APendingRecoveryClosesTheGate) {
  // A move interrupted by a runtime this service does not have.
  const std::string target = h_.root() + "/t";
  ASSERT_FALSE(platform::EnsurePrivateDir(target));
  // The pending record must be there before the start, because the recovery attempted at start is
  // what closes the gate. "Runtime" names a runtime that the service cannot recover by itself, so
  // the attempt ends with the text below.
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
  // The location request still answers 200 while the gate is closed, but the reply holds only the
  // recovery state, with no directory.
  EXPECT_EQ(GetJSON("/api/environment/storage"),
            json({{"recovery", {{"required", true}, {"error", text}, {"repair_allowed", false}}}}));
  e2e::Reply move = Post(
      "/api/environment/storage",
      json{
          {"directory", h_.root() + "/x"}, {"previous", ""}, {"migrate", false}, {"missing", false}}
          .dump());
  // The gate answers before a job is made, so the refusal is the HTTP status itself. Its body is a
  // fixed sentence followed by the text of the failed recovery.
  EXPECT_EQ(move.status, 409);
  EXPECT_EQ(move.body, "环境存储待恢复，请在设置中恢复后继续。" + text + "\n");
  // The recovery job runs and fails the same way; the gate stays closed.
  for (const char* body : {"{}", R"({"repair":true})"}) {
    // Asking for a repair makes no difference here, in line with "repair_allowed" being false:
    // both bodies start a job that ends with the same text, and the pending record survives both.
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
  // With the gate open again there is nothing to recover, so the same request that was accepted a
  // moment ago is now refused.
  EXPECT_EQ(Post("/api/environment/storage/recover", "{}").status, 409);
}

TEST_F(StorageServeTest, ADeletedStorageIsPointedAtANewFolderWithoutStoppingAnything) {
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/env-0123abcd"));
  Write(config_ + "/state/vuvu/env-0123abcd/vuvu.yaml", "cpus: 2\n");
  Serve();
  const std::string first = h_.root() + "/first";
  json req = {{"directory", first},
              {"previous", config_ + "/state"},
              {"migrate", true},
              {"missing", false}};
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
  // "previous" still names the deleted folder, since that is the location on record. "missing"
  // confirms that the user has seen that it is gone, and "migrate" is false because no data is
  // left to move.
  req = {{"directory", fresh}, {"previous", first}, {"migrate", false}, {"missing", true}};
  ASSERT_EQ(Post("/api/environment/storage", req.dump()).status, 200);
  json job = FinishedJob();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  loc = GetJSON("/api/environment/storage");
  EXPECT_EQ(loc["directory"], fresh);
  // The location report leaves the key out when the folder exists, whereas the status report
  // carries "storage_missing" with the value false.
  EXPECT_EQ(loc.contains("missing"), false);
  EXPECT_EQ(GetJSON("/api/status")["storage_missing"], false);
}

TEST_F(StorageServeTest, AStorageInUseElsewhereIsReportedAtOnce) {
  Serve();
  // Another process (the environment command side, say) holds it exclusively.
  e2e::Reply r;
  {
    // The second argument asks for an exclusive lock. The reply is kept outside the block so that
    // it is judged after the lock is released, and the last request shows that the refusal ended
    // with the lock.
    platform::testing::LockHolder other(config_ + "/environment-storage.lock", true);
    ASSERT_TRUE(other.held());
    r = Get("/api/environment/storage");
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "环境正在运行或迁移中，请停止环境并等待当前操作完成\n");
  EXPECT_EQ(Get("/api/environment/storage").status, 200);
}

TEST_F(StorageServeTest, TheLocationOfADefaultStorage) {
  Serve();
  const std::string state = config_ + "/state";
  // The test does not depend on whether the start made this folder: it is removed if present, and
  // the location must be reported either way.
  if (Exists(state)) ASSERT_FALSE(platform::RemoveAll(state));
  e2e::Reply r = Get("/api/environment/storage");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r),
            "{\"directory\":\"" + state + "\",\"custom\":false,\"has_environment\":false}");
  ASSERT_FALSE(platform::EnsurePrivateDir(state + "/vuvu/_config"));
  // What counts as an environment is checked step by step: "_config" alone does not, a folder
  // beside it does, and once that folder is removed a windows-guest.json in the configuration
  // directory is enough.
  EXPECT_EQ(GetJSON("/api/environment/storage")["has_environment"], false) << "_config alone";
  ASSERT_FALSE(platform::EnsurePrivateDir(state + "/vuvu/envA"));
  EXPECT_EQ(GetJSON("/api/environment/storage")["has_environment"], true);
  ASSERT_FALSE(platform::RemoveAll(state + "/vuvu/envA"));
  Write(config_ + "/windows-guest.json", "{}");
  EXPECT_EQ(GetJSON("/api/environment/storage")["has_environment"], true);
}

TEST_F(StorageServeTest, AStorageRecordWithAnUpperCaseIdIsDamaged) {
  Serve();
  // The id has the right length and only hex digits; the capital letters in its first half are the
  // one thing wrong with it.
  Write(config_ + "/environment-storage.json",
        R"({"directory":")" + h_.root() + R"(/d","id":"0123456789ABCDEF0123456789abcdef"})");
  e2e::Reply r = Get("/api/environment/storage");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Tolv 环境存储配置损坏，请先恢复配置\n");
}

TEST_F(StorageServeTest, AContainerEnvironmentHasNoLocalStorageToMove) {
  Write(config_ + "/container.json", "{}");
  Serve();
  e2e::Reply get = Get("/api/environment/storage");
  EXPECT_EQ(get.status, 409);
  EXPECT_EQ(get.body, "仅本机虚拟机支持调整存储位置\n");
  e2e::Reply post = Post("/api/environment/storage",
                         MoveRequest(h_.root() + "/n", config_ + "/state", false).dump());
  // Both requests are refused by status, so no job starts. The recovery has a text of its own,
  // different from the one for reading and moving.
  EXPECT_EQ(post.status, 409);
  EXPECT_EQ(post.body, "仅本机虚拟机支持调整存储位置\n");
  e2e::Reply rec = Post("/api/environment/storage/recover", "{}");
  EXPECT_EQ(rec.status, 409);
  EXPECT_EQ(rec.body, "请在虚拟机所在电脑上恢复环境存储\n");
  EXPECT_EQ(GetJSON("/api/status")["local_vm_storage"], false);
  EXPECT_FALSE(Exists(h_.root() + "/n"));
}

TEST_F(StorageServeTest, ASharedHolderLetsTheLocationBeReadButStopsAMove) {
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/envA"));
  Serve();
  const std::string target = h_.root() + "/n";
  json job;
  {
    // False asks for a shared lock. Reading the location gets along with it, while the move does
    // not. MoveJob waits for the end of the job inside this block, so the lock is held for as long
    // as the job runs.
    platform::testing::LockHolder user(config_ + "/environment-storage.lock", false);
    ASSERT_TRUE(user.held());
    EXPECT_EQ(Get("/api/environment/storage").status, 200);
    job = MoveJob(MoveRequest(target, config_ + "/state", true));
  }
  EXPECT_EQ(job["error"], "环境正在运行或迁移中，请停止环境并等待当前操作完成");
  EXPECT_FALSE(Exists(target));
}

TEST_F(StorageServeTest, AMoveBodyWithAnUnknownKeyStartsNoJob) {
  Serve();
  json req = MoveRequest(h_.root() + "/n", config_ + "/state", false);
  req["x"] = 1;
  e2e::Reply r = Post("/api/environment/storage", req.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请求格式无效：不支持字段 \"x\"\n");
  json status = GetJSON("/api/status");
  // Three forms count as no job: no key, a null, or an entry without an id. The null test has to
  // come before value(), which throws on null.
  EXPECT_TRUE(!status.contains("job") || status["job"].is_null() ||
              status["job"].value("id", "").empty())
      << status.dump();
}

// Default to custom with a real disk image, a link, a socket and the
// program's own folder, then on to a second custom folder.
TEST_F(StorageServeTest, AMoveCarriesTheDataSparselyAndKeepsTheOldFolder) {
  const std::string inst = config_ + "/state/vuvu/envA";
  ASSERT_FALSE(platform::EnsurePrivateDir(inst));
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/_config"));
  std::vector<std::pair<off_t, std::string>> data;
  // Four pieces of 256 KiB at 0, 16, 32 and 48 MiB: 1 MiB of data in a file of 64 MiB. Each piece
  // has its own letter, so a piece copied to the wrong offset would show.
  for (int i = 0; i < 4; ++i)
    data.emplace_back(off_t(i) * (16 << 20), std::string(256 << 10, char('a' + i)));
  Sparse(inst + "/disk", off_t(64) << 20, data, 0640);
  // The first entry is the access time and the second the modification time. The odd nanoseconds
  // would be lost by a copy that keeps whole seconds only. The times are set after the data, as
  // writing would change them.
  const struct timespec old_times[2] = {{1500000000, 0}, {1500000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (inst + "/disk").c_str(), old_times, 0), 0);
  ASSERT_EQ(::symlink("disk", (inst + "/link").c_str()), 0);
  Socket(inst + "/ssh.sock");
  Serve();

  const std::string n = h_.root() + "/N";
  json job = MoveJob(MoveRequest(n, config_ + "/state", true));
  EXPECT_EQ(job["kind"], "storage");
  EXPECT_EQ(job["message"], "已完成") << job.dump();
  EXPECT_EQ(job.value("error", ""), "");

  EXPECT_EQ(LinkOf(config_ + "/state"), n + "/state");
  const std::string record = ReadAll(config_ + "/environment-storage.json");
  auto rec = json::parse(record, nullptr, false);
  ASSERT_TRUE(rec.is_object()) << record;
  // The service picks the id, so the test reads it from the record and builds the expected backup
  // path, record text and marker from it.
  const std::string x = rec.value("id", "");
  EXPECT_TRUE(IsLowerHex(x, 32)) << x;
  const std::string backup = config_ + "/state-backup-" + x;
  EXPECT_EQ(record,
            "{\"directory\":\"" + n + "\",\"id\":\"" + x + "\",\"backups\":[\"" + backup + "\"]}");
  EXPECT_EQ(ModeOf(config_ + "/environment-storage.json"), 0600u);
  EXPECT_EQ(ReadAll(n + "/.tolv-storage-id"), x);
  // The marker belongs in the chosen folder only. A copy of it inside "state" is part of an
  // unfinished move, as the stages of the interrupted move below lay it out.
  EXPECT_FALSE(Exists(n + "/state/.tolv-storage-id"));
  EXPECT_EQ(ModeOf(n), 0700u);
  EXPECT_EQ(ReadAll(backup + "/vuvu/envA/disk"), ReadAll(n + "/state/vuvu/envA/disk"));
  EXPECT_FALSE(Exists(config_ + "/environment-storage-pending.json"));
  for (const std::string& name : platform::testing::ListDir(config_)) {
    EXPECT_FALSE(name.starts_with(".storage-link-")) << name;
  }
  struct stat src {
  }, dst{};
  ASSERT_EQ(::stat((backup + "/vuvu/envA/disk").c_str(), &src), 0);
  ASSERT_EQ(::stat((n + "/state/vuvu/envA/disk").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_size, off_t(64) << 20);
  EXPECT_EQ(dst.st_mode & 0777, 0640u);
  EXPECT_EQ(dst.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(dst.st_mtim.tv_nsec, 123456789);
  // st_blocks counts units of 512 bytes. The limit of 4 MiB leaves room for the 1 MiB of data and
  // the file system's own rounding, but a copy that wrote out the holes would take 64 MiB.
  EXPECT_LE(dst.st_blocks * 512, 4 << 20) << "allocated bytes";
  EXPECT_EQ(LinkOf(n + "/state/vuvu/envA/link"), "disk");
  EXPECT_FALSE(Exists(n + "/state/vuvu/envA/ssh.sock"));
  EXPECT_TRUE(Exists(n + "/state/vuvu/_config"));
  EXPECT_EQ(Body(Get("/api/environment/storage")),
            "{\"directory\":\"" + n + "\",\"custom\":true,\"has_environment\":true,\"backup\":\"" +
                backup + "\"}");

  // On to a second custom folder: the first stays with its data.
  const std::string n2 = h_.root() + "/N2";
  job = MoveJob(MoveRequest(n2, n, true));
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  rec = json::parse(ReadAll(config_ + "/environment-storage.json"), nullptr, false);
  ASSERT_TRUE(rec.is_object());
  // Backups are listed oldest first. This time "state" was a link and no folder had to be set
  // aside, so the entry added is the first custom folder itself. The location report names the
  // last entry.
  EXPECT_EQ(rec["backups"], json({backup, n}));
  EXPECT_EQ(LinkOf(config_ + "/state"), n2 + "/state");
  EXPECT_FALSE(Exists(config_ + "/state-backup-" + rec.value("id", ""))) << "the old link is gone";
  EXPECT_EQ(ReadAll(n + "/state/vuvu/envA/disk"), ReadAll(n2 + "/state/vuvu/envA/disk"));
  EXPECT_EQ(ReadAll(n + "/.tolv-storage-id"), x);
  EXPECT_EQ(GetJSON("/api/environment/storage")["backup"], n);
}

TEST_F(StorageServeTest, RefusedMovesChangeNothing) {
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/envA"));
  Write(config_ + "/state/vuvu/envA/vuvu.yaml", "cpus: 2\n");
  Serve();
  // Two moves first, so that there is a backup outside the configuration.
  const std::string n1 = h_.root() + "/N1", n2 = h_.root() + "/N2";
  ASSERT_EQ(MoveJob(MoveRequest(n1, config_ + "/state", true)).value("error", ""), "");
  ASSERT_EQ(MoveJob(MoveRequest(n2, n1, true)).value("error", ""), "");
  ASSERT_FALSE(platform::EnsurePrivateDir(h_.root() + "/full"));
  Write(h_.root() + "/full/file", "x");
  ASSERT_FALSE(platform::EnsurePrivateDir(h_.root() + "/empty"));
  ASSERT_EQ(::symlink((h_.root() + "/empty").c_str(), (h_.root() + "/link").c_str()), 0);

  const std::string target = h_.root() + "/T";
  const std::string overlap = "请选择独立空目录，不能与程序、配置、工作区、现有存储或备份重叠";
  const std::string root_text = "请选择本地磁盘上的专用绝对路径，不能使用磁盘根目录";
  // After the two moves the current location is n2. The "/" rows show the order of the checks:
  // with an old "previous" the stale view is reported, and only with n2 is the root itself
  // refused. The overlap rows lie inside the configuration, the working directory and a backup.
  // The link leads to an empty folder and is refused all the same.
  struct Case {
    std::string directory, previous, text;
  } cases[] = {
      {target, n1, "环境或存储位置已改变，请重新打开设置后再选择"},
      {"/", config_ + "/state", "环境或存储位置已改变，请重新打开设置后再选择"},
      {h_.root() + "/full", n2, "环境存储需要专用空目录，请新建文件夹"},
      {"/", n2, root_text},
      {"relative/T", n2, root_text},
      {config_ + "/T", n2, overlap},
      {config_ + "-downloads/T", n2, overlap},
      {n1 + "/T", n2, overlap},
      {h_.root() + "/link", n2, "目标必须是本地真实目录"},
  };
  // Covers the configuration's storage files, the backup, the current storage and the folder
  // behind the link, so a refused move that left anything in one of them would show up.
  auto snapshot = [&] {
    return std::vector<Tree>{StorageTree(config_), platform::testing::Tree(n1),
                             platform::testing::Tree(n2),
                             platform::testing::Tree(h_.root() + "/empty")};
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    json job = MoveJob(MoveRequest(c.directory, c.previous, true));
    EXPECT_EQ(job["error"], c.text) << c.directory;
    EXPECT_EQ(snapshot(), before) << c.directory;
  }
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(config_ + "/T"));
  EXPECT_FALSE(Exists(config_ + "-downloads/T"));

  // Running VMs of the storage.
  const std::string inst = n2 + "/state/vuvu/envA";
  // The test names its own process with its real start time, so the record describes a process
  // that is certainly alive.
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  Write(inst + "/tolv-running.json",
        json{{"pid", ::getpid()}, {"started", *started}, {"fingerprint", "f"}}.dump());
  // Taken again after every change the test makes itself, so that the comparison afterwards sees
  // only what the move did.
  auto running = snapshot();
  EXPECT_EQ(MoveJob(MoveRequest(target, n2, true))["error"], "请先停止虚拟机 envA，再迁移环境");
  EXPECT_EQ(snapshot(), running);
  // A running record of blanks does not count as a running VM: the next refusal is about x.pid,
  // whose content is not a number, and no longer about envA.
  Write(inst + "/tolv-running.json", "  \n");
  Write(inst + "/x.pid", "abc");
  running = snapshot();
  EXPECT_EQ(MoveJob(MoveRequest(target, n2, true))["error"], "无法核验虚拟机进程记录 x.pid");
  EXPECT_EQ(snapshot(), running);
  // The unreadable process record has to go, or it would be reported again in place of the Windows
  // guest.
  ASSERT_EQ(::unlink((inst + "/x.pid").c_str()), 0);
  Write(config_ + "/windows-guest.json", "{}");
  running = snapshot();
  EXPECT_EQ(MoveJob(MoveRequest(target, n2, true))["error"],
            "Windows 客机迁移需要同步更新系统管理助手的磁盘绑定");
  EXPECT_EQ(snapshot(), running);
  EXPECT_FALSE(Exists(target));
}

TEST_F(StorageServeTest, ADeletedStorageKeepsItsBackupsWhenPointedAtANewFolder) {
  ASSERT_FALSE(platform::EnsurePrivateDir(config_ + "/state/vuvu/envA"));
  Serve();
  const std::string first = h_.root() + "/first";
  ASSERT_EQ(MoveJob(MoveRequest(first, config_ + "/state", true)).value("error", ""), "");
  const json backups = json::parse(ReadAll(config_ + "/environment-storage.json"))["backups"];
  ASSERT_FALSE(platform::RemoveAll(first));
  json loc = GetJSON("/api/environment/storage");
  EXPECT_EQ(loc["missing"], true);
  const std::string fresh = h_.root() + "/fresh";
  json job = MoveJob(MoveRequest(fresh, first, false, true));
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  // The deleted folder is not added to the backups, and the earlier backup, which still holds
  // data, stays listed.
  EXPECT_EQ(json::parse(ReadAll(config_ + "/environment-storage.json"))["backups"], backups);
  Tree data = platform::testing::Tree(fresh);
  // The size is checked before the lookup below, because indexing a map adds the key when it is
  // missing.
  EXPECT_EQ(data.size(), 2u) << "the marker and an empty state folder";
  EXPECT_EQ(data["state"], "d");
}

namespace {

// An id in the form the service makes, 32 lower-case hex digits, for records written by hand.
constexpr char kX[] = "0123456789abcdef0123456789abcdef";

}  // namespace

// The trees a crash leaves at each step of a move, built by hand: the start
// rolls back the first four and finishes the last.
TEST_F(StorageServeTest, AnInterruptedMoveIsPutRightAtStart) {
  // The order of the stages is part of the logic: each "stage >= ..." below adds its step to those
  // before it, so kLinkSwitched also has the claim, the full copy and the backup. A new stage must
  // go in at its place in the sequence.
  enum Stage { kPending, kClaimed, kAnchorAside, kLinkSwitched, kCommitted };
  for (Stage stage : {kPending, kClaimed, kAnchorAside, kLinkSwitched, kCommitted}) {
    SCOPED_TRACE(static_cast<int>(stage));
    // Each stage needs a service that has not started yet and a clean configuration, so the
    // harness is prepared again, and the environment and every path are set from it anew.
    h_.Stop();
    ASSERT_EQ(h_.Prepare(), "");
    h_.SetEnv("XDG_DATA_HOME", h_.root() + "/data");
    config_ = h_.config_dir();
    ASSERT_FALSE(platform::EnsurePrivateDir(config_));
    const std::string state = config_ + "/state", n = h_.root() + "/N", ns = n + "/state";
    const std::string b = config_ + "/state-backup-" + kX, k = config_ + "/.storage-link-" + kX;
    ASSERT_FALSE(platform::EnsurePrivateDir(state + "/vuvu/envA"));
    Write(state + "/vuvu/envA/vuvu.yaml", "cpus: 2\n");
    // Taken before the pending record is written, so this is exactly the state that a rollback has
    // to bring back.
    const Tree before = StorageTree(config_);
    ASSERT_FALSE(platform::EnsurePrivateDir(n));
    const json next = {{"directory", n}, {"id", kX}, {"backups", {b}}};
    Write(config_ + "/environment-storage-pending.json",
          json{{"Next", next},
               {"PreviousCustom", false},
               {"Transition", {{"id", ""}, {"source", ""}, {"destination", ""}, {"backup", ""}}}}
              .dump());
    if (stage >= kClaimed) {
      Write(n + "/.tolv-storage-id", kX);
      ASSERT_FALSE(platform::EnsurePrivateDir(ns + "/vuvu/envA"));
      Write(ns + "/.tolv-storage-id", kX);
      // In the claimed stage the copy is cut short: "cp" is the beginning of "cpus: 2". From the
      // next stage on the copy is complete.
      Write(ns + "/vuvu/envA/vuvu.yaml", stage == kClaimed ? "cp" : "cpus: 2\n");
    }
    if (stage >= kAnchorAside) {
      // The new link is made under a temporary name before the anchor is moved aside. Switching is
      // then a single rename, and between the two renames "state" does not exist.
      ASSERT_EQ(::symlink(ns.c_str(), k.c_str()), 0);
      ASSERT_EQ(::rename(state.c_str(), b.c_str()), 0);
    }
    if (stage >= kLinkSwitched) ASSERT_EQ(::rename(k.c_str(), state.c_str()), 0);
    if (stage >= kCommitted) Write(config_ + "/environment-storage.json", next.dump());
    Serve();
    if (stage < kCommitted) {
      // Rolled back: the storage files are as they were, with no pending record, temporary link or
      // backup left, and the target holds nothing.
      EXPECT_EQ(StorageTree(config_), before);
      EXPECT_EQ(platform::testing::Tree(n), Tree{});
    } else {
      Tree config = {{"environment-storage.json", "f:" + next.dump()}, {"state", "l:" + ns}};
      // The old tree is expected under the backup's name. substr(5) cuts off the word "state", so
      // "state/vuvu/envA" becomes "state-backup-<id>/vuvu/envA", and "state" alone becomes the
      // backup folder itself.
      for (const auto& [path, what] : before)
        config["state-backup-" + std::string(kX) + path.substr(5)] = what;
      EXPECT_EQ(StorageTree(config_), config);
      // The marker inside "state" was written by the earlier stage and is not expected here:
      // finishing the move includes removing it.
      EXPECT_EQ(platform::testing::Tree(n), (Tree{{".tolv-storage-id", std::string("f:") + kX},
                                                  {"state", "d"},
                                                  {"state/vuvu", "d"},
                                                  {"state/vuvu/envA", "d"},
                                                  {"state/vuvu/envA/vuvu.yaml", "f:cpus: 2\n"}}));
    }
    EXPECT_EQ(GetJSON("/api/status")["storage_recovery"],
              json({{"required", false}, {"repair_allowed", false}}));
  }
}

TEST_F(StorageServeTest, AServiceKilledDuringTheCopyIsRolledBackAtTheNextStart) {
  const std::string inst = config_ + "/state/vuvu/envA";
  ASSERT_FALSE(platform::EnsurePrivateDir(inst));
  // Enough data that the copy is still running when the test looks.
  Write(inst + "/disk", std::string(size_t(384) << 20, 'd'));
  const Tree before = StorageTree(config_);
  Serve();
  const std::string n = h_.root() + "/N";
  ASSERT_EQ(
      Post("/api/environment/storage", MoveRequest(n, config_ + "/state", true).dump()).status,
      200);
  bool seen = false;
  // Polls every 2 ms to catch the job while its message reports copying. It leaves early if the
  // job has already ended, and the ASSERT below then fails, because a kill after the copy would
  // test something else.
  for (int i = 0; i < 4000 && !seen; ++i) {
    json status = GetJSON("/api/status");
    const json& job = status["job"];
    if (job.is_object() && job.value("running", false) &&
        job.value("message", "").starts_with("正在迁移环境数据 · ")) {
      seen = true;
      break;
    }
    if (job.is_object() && !job.value("running", true)) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(seen) << "the copy was not seen running";
  h_.Kill();
  // Makes sure that the kill left an unfinished move behind; without the pending record the next
  // start would have nothing to roll back.
  ASSERT_TRUE(Exists(config_ + "/environment-storage-pending.json"));
  ASSERT_EQ(h_.Start({"serve"}), "");
  EXPECT_EQ(StorageTree(config_), before);
  EXPECT_EQ(platform::testing::Tree(n), Tree{});
}

TEST_F(StorageServeTest, ARollbackThatFindsBothTheOldDataAndTheAnchorClosesTheGate) {
  const std::string state = config_ + "/state", n = h_.root() + "/N";
  const std::string b = config_ + "/state-backup-" + kX;
  ASSERT_FALSE(platform::EnsurePrivateDir(state + "/vuvu/envA"));
  // Both the anchor and the backup hold an environment, so putting the backup back would mean
  // overwriting one of them. The service must leave both alone and ask the user.
  ASSERT_FALSE(platform::EnsurePrivateDir(b + "/vuvu/envA"));
  Write(b + "/vuvu/envA/vuvu.yaml", "old\n");
  ASSERT_FALSE(platform::EnsurePrivateDir(n));
  Write(config_ + "/environment-storage-pending.json",
        json{{"Next", {{"directory", n}, {"id", kX}, {"backups", {b}}}},
             {"PreviousCustom", false},
             {"Transition", {{"id", ""}, {"source", ""}, {"destination", ""}, {"backup", ""}}}}
            .dump());
  Serve();
  const std::string text = "请保留旧环境并检查迁移目录：" + b;
  const json view = {{"required", true}, {"error", text}, {"repair_allowed", false}};
  EXPECT_EQ(GetJSON("/api/status")["storage_recovery"], view);
  bool logged = false;
  auto store = eventlog::Store::New(config_ + "/logs");
  // A default time_point is the start of the clock, so all events of this source are read. Only
  // the beginning of the message is compared, up to the path.
  auto events = store.EventsSince(std::chrono::system_clock::time_point{}, "storage");
  ASSERT_TRUE(events) << events.error().message();
  std::string seen_events;
  for (const eventlog::Event& e : *events) {
    // The event log writes paths in the home folder as a placeholder.
    logged |=
        e.level == "error" &&
        e.message.starts_with("environment storage recovery failed: 请保留旧环境并检查迁移目录：");
    seen_events += e.level + " " + e.source + " " + e.message + "\n";
  }
  EXPECT_TRUE(logged) << seen_events;
  const std::string gate = "环境存储待恢复，请在设置中恢复后继续。" + text + "\n";
  e2e::Reply move =
      Post("/api/environment/storage", MoveRequest(h_.root() + "/T", state, true).dump());
  EXPECT_EQ(move.status, 409);
  EXPECT_EQ(move.body, gate);
  // The gate also covers stopping the environment, with the same text, while settings and status
  // stay reachable so that the user can see what is wrong.
  e2e::Reply stop = Post("/api/stop", "{}");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, gate);
  for (const char* open : {"/api/settings", "/api/status"}) {
    e2e::Reply r = Get(open);
    EXPECT_NE(r.status, 409) << open;
    EXPECT_NE(r.body, gate) << open;
  }
  EXPECT_EQ(Body(Get("/api/environment/storage")), "{\"recovery\":{\"required\":true,\"error\":\"" +
                                                       text + "\",\"repair_allowed\":false}}");

  // While the conflict stays the recovery fails the same way.
  ASSERT_EQ(Post("/api/environment/storage/recover", "{}").status, 200);
  json job = FinishedJob();
  EXPECT_EQ(job["kind"], "storage-recovery");
  EXPECT_EQ(job["error"], text);
  EXPECT_EQ(GetJSON("/api/status")["storage_recovery"], view);
  EXPECT_TRUE(Exists(config_ + "/environment-storage-pending.json"));
  // The user moves the old folder away.
  ASSERT_EQ(::rename(b.c_str(), (h_.root() + "/kept").c_str()), 0);
  ASSERT_EQ(Post("/api/environment/storage/recover", "{}").status, 200);
  job = FinishedJob();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  // The recovery's last progress text gives way to the job runner's own
  // word for a job that succeeded.
  EXPECT_EQ(job["message"], "已完成");
  EXPECT_EQ(GetJSON("/api/status")["storage_recovery"],
            json({{"required", false}, {"repair_allowed", false}}));
  EXPECT_FALSE(Exists(config_ + "/environment-storage-pending.json"));
  EXPECT_EQ(ReadAll(h_.root() + "/kept/vuvu/envA/vuvu.yaml"), "old\n");
}

TEST_F(StorageServeTest, NothingToRecoverIsRefusedWhateverTheBody) {
  Serve();
  // The last body is not valid JSON and still gets 409 with the same text, so having nothing to
  // recover is settled before a bad body is reported.
  for (const char* body : {"{}", R"({"repair":true})", "{"}) {
    e2e::Reply r = Post("/api/environment/storage/recover", body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, "当前环境存储无需恢复\n") << body;
  }
}

TEST_F(StorageServeTest, StopAsksTheRunningJobOfAnInstanceToStop) {
  const std::string inst = config_ + "/state/vuvu/base-building";
  ASSERT_FALSE(platform::EnsurePrivateDir(inst));
  const std::string id = "0123456789abcdef01234567";
  // The record ties the instance to a job through "job_id". Stopping must leave an empty-handed
  // request behind in the form of a marker file named after that id, in a private folder that does
  // not exist before.
  Write(inst + "/tolv-running.json", json{{"pid", 1}, {"fingerprint", "f"}, {"job_id", id}}.dump());
  Serve();
  e2e::Reply r = Post("/api/stop", "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Exists(config_ + "/stopped-jobs/" + id));
  EXPECT_EQ(ModeOf(config_ + "/stopped-jobs/" + id), 0600u);
  EXPECT_EQ(ModeOf(config_ + "/stopped-jobs"), 0700u);
}

}  // namespace
}  // namespace tolv
