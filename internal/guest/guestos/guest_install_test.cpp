/*
 * Runs the whole install body against a local image server and a temporary configuration folder.
 * SetUp saves an install record whose source points to that server and fills in hooks that add
 * their names to steps_, so a test reads the order of calls from one string. Tests steer a run
 * through free_, configure_err_, start_err_ and the server's mode before calling Run, and may call
 * Run again on the same folder to act out a continued install.
 */
#include "internal/guest/guestos/guest_install.h"

#include <gtest/gtest.h>

#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/usererror/usererror.h"
#include "tests/fixtures/image_server/image_server.h"

namespace tolv::guest::guestos {
namespace {

using platform::testing::Exists;
using platform::testing::ReadFile;

const std::string kInstallId = "0b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11";

class GuestInstallTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The plan's URL names localhost, so that host is set as accepted before the record is saved.
    hostimage::SetAcceptedImageHost("localhost");
    image_.assign(2 * 1024 * 1024 + 5, '\0');
    // i * 7 alone repeats every 256 bytes; i >> 9 shifts the pattern by one for each further
    // 512-byte block. The 5 extra bytes keep the size off a round boundary.
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>(i * 7 + (i >> 9));
    auto s = testing::ImageServer::Start(image_, "localhost");
    ASSERT_TRUE(s);
    server_ = std::move(*s);

    Installation rec;
    rec.version = 1;
    rec.system = "debian-13";
    rec.id = kInstallId;
    hostimage::Plan p;
    p.host = {"debian-13", "13", "", "", "", "amd64"};
    p.version = "13";
    p.format = "qcow2";
    p.url = server_->URL();
    p.digest = testing::ImageServer::Sha512Digest(image_);
    p.bytes = static_cast<int64_t>(image_.size());
    // The source is a selection only: it has no local path until a run has prepared the image.
    rec.source = p;
    plan_ = p;
    ASSERT_FALSE(SaveInstallation(dir_, rec));

    hooks_.progress = [this](jobs::SetupProgress p) { progress_.push_back(p); };
    hooks_.configure = [this](const base::Context&) {
      steps_ += "configure ";
      return configure_err_;
    };
    hooks_.out = &writer_;
    hooks_.acquire_storage = [this]() -> base::Result<std::any> {
      steps_ += "storage ";
      return std::any();
    };
    hooks_.free_gib = [this](const std::string&) { return free_; };
    hooks_.transport = server_->Transport();
    hooks_.prepare_environment = [this](const base::Context&) {
      steps_ += "prepare ";
      return base::Error();
    };
    hooks_.start_environment_disk = [this](const base::Context&) {
      steps_ += "start ";
      return start_err_;
    };
    hooks_.display_name = [](const std::string&) { return std::string("Debian 13"); };
  }

  // Fills in only the folder and, when it is empty, the system, so a test sets just the request
  // fields it is about.
  base::Error Run(GuestInstallRequest req = {}) {
    req.config_dir = dir_;
    if (req.system.empty()) req.system = "debian-13";
    return beginGuestInstall(base::Context::Background(), req, hooks_);
  }

  std::string image_;
  hostimage::Plan plan_;
  std::unique_ptr<testing::ImageServer> server_;
  GuestInstallHooks hooks_;
  std::vector<jobs::SetupProgress> progress_;
  std::string out_;
  base::StringWriter writer_{&out_};
  // Hook names in call order, each followed by a space; a test that runs twice clears it in
  // between to see the second run alone.
  std::string steps_;
  // 100 GiB is well above the 17 that this small image and a fresh environment need, so the space
  // check passes unless a test lowers it.
  std::optional<int64_t> free_ = 100;
  base::Error start_err_;
  base::Error configure_err_;
};

TEST_F(GuestInstallTest, TheConfigurationComesBeforeStorageAndItsFailureStopsTheJob) {
  // This text has no Chinese characters, so the error comes back without the user failure wrapper.
  configure_err_ = base::Error::New("no managed proxy node");
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no managed proxy node");
  EXPECT_EQ(steps_, "configure ");
  ASSERT_EQ(progress_.size(), 1u) << "the setup progress is shown first";
  EXPECT_EQ(progress_[0].label, "正在准备 Debian 13 安装材料");
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Exists(dir_ + "/guest-install.json"));
  EXPECT_EQ(dynamic_cast<const usererror::Failure*>(err.node()), nullptr)
      << "a failure without a sentence for the user is left to the job runner's wording";

  // The managed proxy's own refusal is the job's whole text.
  const std::string no_node = "尚未选择代理节点，请在网络与代理中添加来源并选择节点";
  // Chinese text makes the same hook's error a user failure; the original error must still be
  // found inside it.
  configure_err_ = base::Error::New(no_node);
  err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(dynamic_cast<const usererror::Failure*>(err.node()), nullptr);
  EXPECT_EQ(err.message(), no_node);
  EXPECT_TRUE(base::Is(err, configure_err_));
}

TEST_F(GuestInstallTest, CutThenResumedInstallCompletesTheRecord) {
  testing::ImageServer::Mode cut;
  // The server stops after 512 KiB of an image of just over 2 MiB, which leaves a partial file
  // behind.
  cut.cut_after = 512 * 1024;
  server_->SetMode(cut);
  base::Error err = Run();
  ASSERT_TRUE(err);
  ASSERT_NE(dynamic_cast<const usererror::Failure*>(err.node()), nullptr);
  EXPECT_TRUE(err.message().starts_with("系统下载中断，已保留进度，可继续安装：")) << err.message();
  const std::string cache = dir_ + "/state/guest-media/debian-13";
  EXPECT_TRUE(Exists(plan_.CachedPath(cache) + ".partial"));
  // Neither prepare nor start ran, because the download comes before both.
  EXPECT_EQ(steps_, "configure storage ");
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_[0].phase, "image");
  EXPECT_EQ(progress_[0].label, "正在准备 Debian 13 安装材料");
  EXPECT_EQ(progress_[0].system, "debian-13");

  server_->SetMode({});
  steps_.clear();
  err = Run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(steps_, "configure storage prepare start ");
  auto reqs = server_->Requests();
  // A Range header on the last request shows that the second run asked for the rest instead of
  // starting again.
  EXPECT_NE(reqs.back().header.Get("Range"), "");
  EXPECT_EQ(reqs.back().header.Get("User-Agent"), "Wget/1.21.4 (linux-gnu)");

  const std::string file = plan_.CachedPath(cache);
  EXPECT_EQ(ReadFile(file), image_);
  EXPECT_TRUE(Exists(file + ".lock"));
  auto prepared = hostimage::Load(cache);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->path, file);
  std::string record = *hostimage::EncodeRecord(*prepared);
  EXPECT_EQ(ReadFile(cache + "/host-system-source.json"), record);
  // Binding the template puts the same plan record one folder above the cache, beside the
  // template.
  EXPECT_EQ(ReadFile(dir_ + "/state/guest-media/host-system-source.json"), record);
  EXPECT_EQ(ReadFile(dir_ + "/state/guest-media/host-system.yaml"), *linuxTemplateData(*prepared));
  // Finishing removes the install record but leaves the prepared-media record in place.
  EXPECT_TRUE(Exists(dir_ + "/guest-install-media-" + kInstallId + ".json"));
  EXPECT_FALSE(Exists(dir_ + "/guest-install.json"));
  EXPECT_NE(out_.find("下载系统材料"), std::string::npos);
  EXPECT_NE(out_.find("校验系统材料"), std::string::npos);
}

TEST_F(GuestInstallTest, TooLittleFreeSpaceStopsBeforeTheDownload) {
  // The missing 2 MiB and 5 bytes round up to 1 GiB, and the unstarted environment adds 16, so 17
  // are needed and 3 are too few.
  free_ = 3;
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "磁盘可用空间不足：安装需要约 17 GiB 可用空间，当前只有 3 GiB。"
            "请释放空间后继续安装；已下载的部分会保留。");
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Exists(dir_ + "/guest-install.json"));
}

TEST_F(GuestInstallTest, AnotherChoiceIsRefused) {
  GuestInstallRequest other;
  other.system = "debian-12";
  EXPECT_EQ(Run(other).message(), "已有其他安装选择，请继续原安装");
  GuestInstallRequest media;
  // The record has no medium of its own yet, so a non-empty one in the request already counts as
  // another choice.
  media.media = "/elsewhere/image.qcow2";
  EXPECT_EQ(Run(media).message(), "已有其他安装选择，请继续原安装");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(GuestInstallTest, AFailedStartKeepsTheRecord) {
  // The start comes after the template is written and before the record is completed, so its
  // failure leaves a bound image and an open record.
  start_err_ = base::Error::New("vm-start failed");
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "vm-start failed");
  EXPECT_TRUE(Exists(dir_ + "/guest-install.json"));
  // The next start verifies the cached image and finishes.
  start_err_ = {};
  ASSERT_FALSE(Run());
  EXPECT_FALSE(Exists(dir_ + "/guest-install.json"));
  // Still one request after two runs: the second one used the cached image.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

}  // namespace
}  // namespace tolv::guest::guestos
