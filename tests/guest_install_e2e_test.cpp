// The guest install end to end: tolv-fullmode-harness with a Debian install
// record whose image source is a local HTTPS image server (harness.json's
// image_host, image_connect and image_ca), and the stand-in guest as the
// environment that the install starts through the service's own runtime
// (the harness's environment commands over the stand-in guest). A cut download keeps its partial;
// the next start resumes it, binds the template, starts the guest and
// completes the record.
//
// Every wait is a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/image_server/image_server.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Exists;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kImageHost[] = "cloud-images.test";
constexpr char kId[] = "5d3c2a10-8f6e-4b7a-9c1d-0e2f3a4b5c6d";

class GuestInstallHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    image_.assign(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>(i * 13 + (i >> 11));
    auto s = testing::ImageServer::Start(image_, kImageHost);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    ASSERT_FALSE(platform::WritePrivateFile(Config("image-ca.pem"), server_->ca_pem()));

    plan_.host = {"debian-13", "13", "", "", "", "amd64"};
    plan_.version = "13";
    plan_.format = "qcow2";
    plan_.url = std::string("https://") + kImageHost + "/image.qcow2";
    plan_.digest = testing::ImageServer::Sha512Digest(image_);
    plan_.bytes = static_cast<int64_t>(image_.size());
    guest::guestos::Installation rec;
    rec.version = 1;
    rec.system = "debian-13";
    rec.id = kId;
    rec.source = plan_;
    // The record is checked against the accepted host here as in the
    // service, which takes it from harness.json.
    guest::hostimage::SetAcceptedImageHost(kImageHost);
    base::Error saved = guest::guestos::SaveInstallation(h_.config_dir(), rec);
    ASSERT_FALSE(saved) << saved.message();
  }
  void TearDown() override {
    h_.Stop();
    for (int pid : ProcessesNaming(Config("state/vuvu"))) ::kill(pid, SIGKILL);
  }

  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  std::string Cache() const { return Config("state/guest-media/debian-13"); }

  void WriteHarness(int64_t free_gib) {
    json j = {{"image_host", kImageHost},
              {"image_connect", "127.0.0.1:" + std::to_string(server_->port())},
              {"image_ca", Config("image-ca.pem")},
              {"free_gib", free_gib}};
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), j.dump()));
  }

  void Serve() {
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
  }

  json Status() {
    auto r = h_.GetAs("/api/status", cookie_);
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  }

  // Posts a start, checks that it runs a guest install, and gives the job
  // record once it is no longer running.
  json StartedInstall(const std::string& body = "{}") {
    auto start = h_.PostJSON("/api/start", body, cookie_);
    EXPECT_TRUE(start);
    if (!start) return json();
    EXPECT_EQ(start->status, 200) << start->body;
    json rec = json::parse(start->body, nullptr, false);
    EXPECT_EQ(rec.value("kind", ""), "guest-install") << start->body;
    const std::string id = rec.value("id", "");
    json job;
    EXPECT_TRUE(Eventually(
        [&] {
          json s = Status();
          if (!s.is_object() || !s.contains("job")) return false;
          job = s["job"];
          return job.value("id", "") == id && !job.value("running", true);
        },
        180s))
        << job.dump();
    return job;
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::string cookie_;
  std::string image_;
  guest::hostimage::Plan plan_;
  std::unique_ptr<testing::ImageServer> server_;
};

// A cut download fails and keeps its partial; the next start resumes it
// with a range and finishes the install with every record in place.
TEST_F(GuestInstallHarnessTest, CutDownloadResumesAndTheInstallCompletes) {
  WriteHarness(100);
  constexpr int64_t kCut = 1024 * 1024 + 3;
  testing::ImageServer::Mode cut;
  cut.cut_after = kCut;
  server_->SetMode(cut);
  Serve();

  json first = StartedInstall();
  EXPECT_TRUE(first.value("error", "").starts_with("系统下载中断，已保留进度，可继续安装："))
      << first.dump();
  const std::string file = plan_.CachedPath(Cache());
  ASSERT_TRUE(Exists(file + ".partial")) << first.dump();
  EXPECT_EQ(ReadAll(file + ".partial"), image_.substr(0, kCut));
  EXPECT_TRUE(Exists(Config("guest-install.json")));
  EXPECT_FALSE(Exists(Config("standin-commands.jsonl")))
      << "the environment is set up only after the image is ready";

  server_->SetMode({});
  json second = StartedInstall(R"({"guest_profile":{"hostname":"box"},"editor_terms":true})");
  EXPECT_EQ(second.value("message", ""), "已完成") << second.dump();
  EXPECT_FALSE(second.contains("error")) << second.dump();
  // The request's profile options and editor terms reached the guest
  // install, which prepared the guest profile before the environment.
  const std::string trace = ReadAll(Config("harness-trace.txt"));
  const size_t begun = trace.find("guestInstall debian-13 editor_terms=true guest_profile=given");
  ASSERT_NE(begun, std::string::npos) << trace;
  EXPECT_NE(trace.find("prepareGuestProfile", begun), std::string::npos) << trace;
  // Then the environment was set up and started.
  const std::string commands = ReadAll(Config("standin-commands.jsonl"));
  const size_t setup = commands.find(R"("args":["setup"])");
  ASSERT_NE(setup, std::string::npos) << commands;
  EXPECT_NE(commands.find(R"("args":["vm-start"])", setup), std::string::npos) << commands;
  EXPECT_TRUE(Exists(e2e::VuvuInstanceDir(h_.config_dir()) + "/tolv-running.json"));

  // The server saw the download's own head fields, and the resumed request
  // asked for the remainder only.
  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header.Get("Accept-Encoding"), "identity");
    EXPECT_EQ(r.header.Get("User-Agent"), "Wget/1.21.4 (linux-gnu)");
  }
  EXPECT_EQ(seen[0].header.Get("Range"), "");
  EXPECT_EQ(seen[1].header.Get("Range"), "bytes=" + std::to_string(kCut) + "-");

  // The cache holds the verified image and its lock.
  EXPECT_EQ(ReadAll(file), image_);
  EXPECT_TRUE(Exists(file + ".lock"));
  EXPECT_FALSE(Exists(file + ".partial"));
  EXPECT_EQ(file, Cache() + "/sha512-" + plan_.digest.substr(7) + ".qcow2");

  // Both plan records hold the prepared plan: the file's path and mtime.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  guest::hostimage::Plan prepared = plan_;
  prepared.path = file;
  prepared.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto want = guest::hostimage::EncodeRecord(prepared);
  ASSERT_TRUE(want);
  EXPECT_EQ(ReadAll(Cache() + "/host-system-source.json"), *want);
  EXPECT_EQ(ReadAll(Config("state/guest-media/host-system-source.json")), *want);
  EXPECT_EQ(ReadAll(Config("state/guest-media/host-system.yaml")),
            R"({"images":[{"arch":"x86_64","digest":")" + plan_.digest + R"(","location":")" +
                file + R"("}],"minimumVuvuVersion":"2.0.0"})");

  // The record is complete: the prepared media are recorded and the
  // selection is gone.
  EXPECT_TRUE(Exists(Config(std::string("guest-install-media-") + kId + ".json")));
  EXPECT_FALSE(Exists(Config("guest-install.json")));

  // The job log shows the download and the verification; the progress
  // lines for setup stay out of it.
  const std::string log = second.value("log", "");
  EXPECT_NE(log.find("下载系统材料"), std::string::npos) << log;
  EXPECT_NE(log.find("校验系统材料"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOLV_GUEST_BYTES"), std::string::npos) << log;

  // The install started the stand-in guest.
  json status = Status();
  EXPECT_EQ(status.value("ready", false), true) << status.dump();
}

// Too little free space refuses the install before any download.
TEST_F(GuestInstallHarnessTest, TooLittleFreeSpaceStopsBeforeTheDownload) {
  WriteHarness(2);
  Serve();
  json job = StartedInstall();
  const int64_t need = 1 + 16;  // the image's GiB rounded up, and a fresh environment
  EXPECT_EQ(job.value("error", ""), "磁盘可用空间不足：安装需要约 " + std::to_string(need) +
                                         " GiB 可用空间，当前只有 2 GiB。"
                                         "请释放空间后继续安装；已下载的部分会保留。")
      << job.dump();
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Exists(Config("guest-install.json")));
  EXPECT_FALSE(Exists(plan_.CachedPath(Cache()) + ".partial"));
}

}  // namespace
}  // namespace tolv
