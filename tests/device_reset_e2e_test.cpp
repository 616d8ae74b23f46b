// The guest's device through the service's routes: tolv-fullmode-harness
// with the stand-in guest as its environment. The identity and its host
// name, the quick device reset as a job, the device check and the guest
// disk space, and the archives a VM environment does not have. Every wait
// is a generous bound, not a measure of speed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/guestprofile/profile.h"
#include "tests/fixtures/broken_storage.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/instance_identity.h"
#include "tests/fixtures/service_jobs.h"

namespace tolv {
namespace {

using nlohmann::json;

class DeviceResetE2ETest : public e2e::FullModeTest {
 protected:
  DeviceResetE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_TRUE(e2e::PrivateCleanupFolders(h_.config_dir()));
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  json View() {
    e2e::Reply r = Get("/api/environment/device-reset");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // The guest's identity as the first start stores it.
  void StoreProfile() {
    guest::guestprofile::Options o;
    o.hostname = "DESKTOP-OLD1234";
    o.username = "worker";
    auto created = guest::guestprofile::Create(h_.config_dir(), o);
    ASSERT_TRUE(created) << created.error().message();
  }
  std::string StoredHostname() {
    std::optional<guest::guestprofile::Profile> p;
    EXPECT_FALSE(guest::guestprofile::Load(h_.config_dir(), p));
    return p ? p->hostname : "";
  }
};

TEST_F(DeviceResetE2ETest, HostNameResetCheckAndDiskSpaceThroughTheRoutes) {
  // No identity stored yet: nothing to rename or reset.
  json v = View();
  EXPECT_TRUE(v["identity"].is_null()) << v.dump();
  EXPECT_EQ(v["can_reset"], false);
  EXPECT_EQ(v["archives"], json::array());
  EXPECT_EQ(v["archives_message"], "虚拟机环境没有设备重置归档：重置在原处进行，旧身份不保留");
  e2e::Reply r = Post("/api/environment/device-reset/hostname", {{"hostname", "STUDIO-PC2"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_FALSE(std::filesystem::exists(Config("guest-profile.json")));
  // Nor a check of a guest that does not run.
  r = Post("/api/environment/device-check", json::object());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("环境尚未启动"), std::string::npos) << r.body;

  ASSERT_NO_FATAL_FAILURE(StoreProfile());
  ASSERT_NO_FATAL_FAILURE(StartGuest());

  // The device check and the disk space read the running guest.
  r = Post("/api/environment/device-check", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json check = Parse(r);
  ASSERT_EQ(check["items"].size(), 4u) << r.body;
  EXPECT_EQ(check["items"][0]["id"], "disk");
  EXPECT_GT(check["items"][0].value("total_bytes", int64_t{0}), 0) << r.body;
  EXPECT_GT(check["items"][1].value("total_bytes", int64_t{0}), 0) << r.body;
  EXPECT_TRUE(check["status"] == "ok" || check["status"] == "warning" || check["status"] == "error");
  // A package left in the guest's download cache (the guest's own folder,
  // never this computer's) is reported and freed.
  const std::string probe = "/var/cache/apt/archives/standin-probe_1.0_all.deb";
  e2e::GuestOutcome put = InGuest("sudo -n sh -c 'head -c 65536 /dev/zero >" + probe + "'");
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_FALSE(std::filesystem::exists(probe));
  r = Post("/api/environment/disk-space", {{"clean", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  json disk = Parse(r);
  EXPECT_GT(disk["before"].value("total_bytes", int64_t{0}), 0) << r.body;
  ASSERT_EQ(disk["before"]["items"].size(), 2u);
  EXPECT_EQ(disk["before"]["items"][0]["id"], "apt");
  EXPECT_GE(disk["before"]["items"][0].value("bytes", int64_t{0}), 65536) << r.body;
  EXPECT_TRUE(disk["after"].is_null());
  r = Post("/api/environment/disk-space", {{"clean", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  disk = Parse(r);
  EXPECT_EQ(disk["cleaned"], true);
  ASSERT_TRUE(disk["after"].is_object()) << r.body;
  EXPECT_EQ(disk["after"]["items"][0].value("bytes", int64_t{-1}), 0) << r.body;
  EXPECT_NE(InGuest("test -e " + probe).code, 0);

  // While the guest runs its identity stays as it is.
  const std::string before = Read(Config("guest-profile.json"));
  v = View();
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["can_reset"], false);
  EXPECT_EQ(v["blocked_by"], "环境正在运行，请先停止环境再进行此操作");
  r = Post("/api/environment/device-reset/hostname", {{"hostname", "STUDIO-PC2"}});
  EXPECT_EQ(r.status, 409) << r.body;
  r = Post("/api/environment/device-reset/execute", json::object());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Read(Config("guest-profile.json")), before);

  ASSERT_NO_FATAL_FAILURE(StopGuest());
  ASSERT_TRUE(e2e::GiveInstanceIdentity(InstanceDir()));
  v = View();
  EXPECT_EQ(v["can_reset"], true) << v.dump();
  EXPECT_EQ(v["machine"]["hostname"], "DESKTOP-OLD1234") << v.dump();

  // A bad name is refused in the profile's words and changes nothing.
  r = Post("/api/environment/device-reset/hostname", {{"hostname", "1 bad"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("主机名须为"), std::string::npos) << r.body;
  EXPECT_EQ(Read(Config("guest-profile.json")), before);

  r = Post("/api/environment/device-reset/hostname", {{"hostname", "STUDIO-PC2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  v = Parse(r);
  EXPECT_EQ(v["identity"]["hostname"], "STUDIO-PC2");
  EXPECT_EQ(v["machine"]["hostname"], "STUDIO-PC2") << r.body;
  EXPECT_EQ(StoredHostname(), "STUDIO-PC2");
  EXPECT_NE(Read(InstanceDir() + "/vuvu.yaml").find("STUDIO-PC2"), std::string::npos);

  // A preview draws without storing.
  const std::string renamed = Read(Config("guest-profile.json"));
  r = Post("/api/environment/device-reset/preview", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Parse(r)["identity"]["hostname"], "STUDIO-PC2");
  EXPECT_EQ(Read(Config("guest-profile.json")), renamed);

  // The reset runs as its job and gives the guest and its machine a new
  // identity with the same accounts.
  json job = e2e::PostAndFinish(h_, cookie_, "/api/environment/device-reset/execute", json::object());
  EXPECT_EQ(job.value("kind", ""), "device-reset") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  const std::string fresh = StoredHostname();
  EXPECT_NE(fresh, "STUDIO-PC2");
  EXPECT_NE(Read(InstanceDir() + "/vuvu.yaml").find(fresh), std::string::npos);
  EXPECT_EQ(Read(InstanceDir() + "/vuvu.yaml").find(e2e::kInstanceUUID), std::string::npos);
  v = View();
  EXPECT_EQ(v["identity"]["username"], "worker");
  EXPECT_EQ(v["machine"]["hostname"], fresh);

  // No archives in a VM environment: a clear refusal, not a missing road.
  for (const char* path : {"/api/environment/device-reset/restore", "/api/environment/device-reset/delete-archive"}) {
    r = Post(path, {{"archive_id", "0123abcd"}});
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_NE(r.body.find("没有设备重置归档"), std::string::npos) << r.body;
  }

  // The environment starts again with its new identity.
  ASSERT_NO_FATAL_FAILURE(StartGuest());
}

// A storage left broken by an interrupted move of a storage runtime this
// program does not have: the storage recovery cannot finish it, the start
// is refused, and the rebuild sets the records aside, drops the link to the
// custom folder (whose data stays) and leaves a fresh storage that the next
// start sets up again.
TEST_F(DeviceResetE2ETest, ABrokenStorageIsRebuiltAndTheNextStartSetsItUpAgain) {
  namespace fs = std::filesystem;
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StopGuest());
  const std::string instance = InstanceDir();
  const std::string name = instance.substr(instance.rfind('/') + 1);
  ASSERT_TRUE(fs::exists(instance + "/vuvu.yaml")) << instance;

  // Sound storage: nothing to rebuild.
  json v = View();
  EXPECT_EQ(v["can_rebuild"], false) << v.dump();
  EXPECT_EQ(v["rebuild_blocked_by"], "环境存储没有损坏，无需重建；要更换设备身份请使用设备重置");
  e2e::Reply r = Post("/api/environment/device-reset/execute", {{"rebuild", true}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("无需重建"), std::string::npos) << r.body;

  // The storage in a folder of its own, linked from the anchor, and a move
  // of it that a guest storage runtime began.
  const e2e::BrokenStorage broken = e2e::BreakStorageWithForeignMove(h_.config_dir(), h_.root());
  ASSERT_NE(broken.custom, "");
  const std::string& custom = broken.custom;
  const std::string& pending = broken.pending;
  r = Get("/api/environment/storage");
  ASSERT_EQ(r.status, 200) << r.body;
  json storage = Parse(r);
  ASSERT_TRUE(storage.contains("recovery")) << r.body;
  EXPECT_EQ(storage["recovery"]["required"], true) << r.body;
  r = Post("/api/start", json::object());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("环境存储待恢复"), std::string::npos) << r.body;
  // The recovery cannot finish a move of a runtime it does not have.
  json job = e2e::PostAndFinish(h_, cookie_, "/api/environment/storage/recover", json::object());
  EXPECT_NE(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(Read(Config("environment-storage-pending.json")), pending);

  v = View();
  EXPECT_EQ(v["can_rebuild"], true) << v.dump();
  EXPECT_NE(v.value("storage_problem", ""), "") << v.dump();

  job = e2e::PostAndFinish(h_, cookie_, "/api/environment/device-reset/execute", {{"rebuild", true}});
  EXPECT_EQ(job.value("kind", ""), "device-reset") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();

  // The records went into the archive folder; the anchor is a fresh
  // private folder; the custom folder keeps its data.
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(h_.config_dir())) {
    if (e.path().filename().string().starts_with("storage-recovery-archive-")) archives.push_back(e.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].filename().string().size(), std::string("storage-recovery-archive-").size() + 16);
  EXPECT_EQ(Read(archives[0].string() + "/environment-storage-pending.json"), pending);
  EXPECT_FALSE(fs::exists(Config("environment-storage-pending.json")));
  EXPECT_FALSE(fs::is_symlink(Config("state")));
  ASSERT_TRUE(fs::is_directory(Config("state")));
  EXPECT_TRUE(fs::is_empty(Config("state")));
  EXPECT_TRUE(fs::exists(custom + "/vuvu/" + name + "/vuvu.yaml"));

  // The recovery is cleared: the storage reads as the default one again,
  // and a start sets the environment up afresh in it.
  r = Get("/api/environment/storage");
  ASSERT_EQ(r.status, 200) << r.body;
  storage = Parse(r);
  EXPECT_FALSE(storage.contains("recovery")) << r.body;
  EXPECT_EQ(storage.value("custom", true), false) << r.body;
  v = View();
  EXPECT_EQ(v["can_rebuild"], false) << v.dump();
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  EXPECT_TRUE(fs::exists(Config("state/vuvu/" + name + "/vuvu.yaml")));
  ASSERT_NO_FATAL_FAILURE(StopGuest());
}

}  // namespace
}  // namespace tolv
