/*
 * Runs Plan, Load, Save and Prepare against a temporary folder and a local ImageServer, so that
 * nothing leaves the machine. The first tests need no server: they edit one good plan and compare
 * messages, record bytes and file names. The CacheTest fixture then starts a server with a fixed
 * image, and its tests plant files beside the cached image, choose how the server answers, call
 * Prepare through Run and look at the result, the files left behind, the requests received and the
 * progress text. The last part drives progressReader with a fake clock, which makes the times of
 * its reports exact.
 */
#include "internal/guest/hostimage/hostimage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/image_server/image_server.h"


namespace tolv::guest::hostimage {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The host that SetAcceptedImageHost admits. The same name is given to the ImageServer, so the URL
// it hands out passes the host rule of Validate.
const std::string kHost = "localhost";

// Fills the image from a fixed linear generator, so each run gets the same bytes and a failure can
// be repeated. Unsigned 32-bit arithmetic wraps by definition, and the cast keeps bits 16 to 23 of
// the state. Varied bytes matter to the resume tests: with a constant fill, a piece written at the
// wrong offset would go unnoticed.
std::string MakeImage(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A plan that passes Validate as it stands, so a test changes one thing and knows which rule
// answered. The digest has the right form, 64 hex digits, but belongs to no image here; tests that
// download replace it through ImagePlan. The byte count stays 0.
Plan DebianPlan() {
  Plan p;
  p.host = Identity{"debian-13", "13", "", "", "", "amd64"};
  p.version = "13";
  p.format = "qcow2";
  p.url = "https://" + kHost + "/image.qcow2";
  p.digest = "sha256:" + std::string(64, 'a');
  return p;
}

std::string Msg(const base::Error& e) { return e ? e.message() : std::string("<none>"); }

TEST(PlanTest, ValidationRulesInOrder) {
  SetAcceptedImageHost(kHost);
  struct Case {
    std::string name;
    std::function<void(Plan&)> edit;
    std::string want;
  };
  // Each edit starts from a fresh DebianPlan. The wanted text shows which rule fires first: a
  // digest of 63 digits gets the algorithm message, while 64 characters that are not hex get the
  // digest message. The size limit is inclusive, since kMaxImageBytes passes and one byte more is
  // refused with the version message.
  const Case cases[] = {
      {"valid", [](Plan&) {}, "<none>"},
      {"arch", [](Plan& p) { p.host.arch = "riscv64"; }, "本机系统架构暂不支持创建客机"},
      {"retired ubuntu skips the rest",
       [](Plan& p) {
         // The wrong format and the empty version would each fail for debian-13. That the plan
         // still passes shows that a retired system leaves Validate early; Prepare is what refuses
         // it, as AbandonedUbuntuRecord checks.
         p.host.system = "ubuntu-24.04";
         p.format = "raw";
         p.version = "";
       },
       "<none>"},
      {"version", [](Plan& p) { p.version = "12"; }, "系统镜像与本机版本不匹配"},
      {"empty version",
       [](Plan& p) {
         // Both sides are empty and therefore equal, yet the plan is refused: a match of versions
         // counts only when there is a version.
         p.version = "";
         p.host.version = "";
       },
       "系统镜像与本机版本不匹配"},
      {"too large", [](Plan& p) { p.bytes = kMaxImageBytes + 1; }, "系统镜像与本机版本不匹配"},
      {"largest", [](Plan& p) { p.bytes = kMaxImageBytes; }, "<none>"},
      {"format", [](Plan& p) { p.format = "raw"; }, "Linux 安装镜像与本机不匹配"},
      {"relative path", [](Plan& p) { p.path = "img.qcow2"; }, "本机系统镜像路径无效"},
      {"unclean path", [](Plan& p) { p.path = "/a/../img.qcow2"; }, "本机系统镜像路径无效"},
      {"newline in path", [](Plan& p) { p.path = "/a/b\nc"; }, "本机系统镜像路径无效"},
      {"no digest", [](Plan& p) { p.digest = ""; }, "系统镜像摘要无效"},
      {"63 digits",
       [](Plan& p) { p.digest = "sha256:" + std::string(63, 'a'); },
       "系统镜像摘要算法无效"},
      {"not hex", [](Plan& p) { p.digest = "sha256:" + std::string(64, 'g'); }, "系统镜像摘要无效"},
      {"sha512", [](Plan& p) { p.digest = "sha512:" + std::string(128, '0'); }, "<none>"},
      {"md5", [](Plan& p) { p.digest = "md5:" + std::string(32, '0'); }, "系统镜像摘要算法无效"},
      {"explicit port", [](Plan& p) { p.url = "https://" + kHost + ":443/i"; }, "系统材料下载地址无效"},
      {"fragment", [](Plan& p) { p.url = "https://" + kHost + "/i#x"; }, "系统材料下载地址无效"},
      {"user", [](Plan& p) { p.url = "https://u@" + kHost + "/i"; }, "系统材料下载地址无效"},
      {"http", [](Plan& p) { p.url = "http://" + kHost + "/i"; }, "系统材料下载协议无效"},
      {"other host",
       [](Plan& p) { p.url = "https://example.org/i"; },
       "系统材料下载地址不属于受支持的系统厂商"},
      {"host case respected",
       [](Plan& p) { p.url = "https://LOCALHOST/i"; },
       "系统材料下载地址不属于受支持的系统厂商"},
      {"no source",
       [](Plan& p) {
         // The digest has to go as well as the URL here, and the path was never set, which leaves
         // the plan with nothing to install from.
         p.url = "";
         p.digest = "";
       },
       "缺少系统安装材料"},
      {"path only",
       [](Plan& p) {
         // The digest stays set. A local path alone is a sufficient source, so the URL rules do
         // not apply.
         p.url = "";
         p.path = "/var/img.qcow2";
       },
       "<none>"},
      {"unknown system", [](Plan& p) { p.host.system = "fedora-40"; }, "系统镜像记录中的系统不受支持"},
  };
  for (const auto& c : cases) {
    Plan p = DebianPlan();
    c.edit(p);
    EXPECT_EQ(Msg(p.Validate()), c.want) << c.name;
  }
}

TEST(PlanTest, RecordBytesKeyAndCachedPath) {
  Plan p = DebianPlan();
  p.url = "https://" + kHost + "/a?x=<&>";
  auto rec = EncodeRecord(p);
  ASSERT_TRUE(rec);
  // The comparison is on exact bytes: key order, the closing newline, and which fields are left
  // out. The empty identity strings, path and modified do not appear, whereas bytes is written
  // even when it is 0.
  EXPECT_EQ(*rec,
            "{\"host\":{\"system\":\"debian-13\",\"version\":\"13\",\"arch\":\"amd64\"},"
            "\"version\":\"13\",\"format\":\"qcow2\",\"url\":\"https://localhost/a?x=\\u003c\\u0026"
            "\\u003e\",\"digest\":\"sha256:" +
                std::string(64, 'a') + "\",\"bytes\":0}\n");
  // path and modified do not count when url and digest are set.
  Plan q = p;
  q.path = "/x/y.qcow2";
  q.modified = 5;
  EXPECT_EQ(p.Key(), q.Key());
  EXPECT_EQ(p.Key().size(), 64u);
  // The colon of the digest becomes a dash and the format becomes the extension, so "sha256:aa…"
  // in qcow2 format gives "sha256-aa….qcow2".
  EXPECT_EQ(p.CachedPath("/d"), "/d/sha256-" + std::string(64, 'a') + ".qcow2");
  Plan nodigest = q;
  // Without URL and digest the path and time are what identifies the image. The key must change,
  // and the cached name falls back to that key because there is no digest to name the file after.
  nodigest.url.clear();
  nodigest.digest.clear();
  EXPECT_NE(nodigest.Key(), p.Key());
  EXPECT_EQ(nodigest.CachedPath("/d"), "/d/" + nodigest.Key() + ".qcow2");
}

TEST(PlanTest, SetAsideStamp) {
  // The argument is nanoseconds since 1970, printed in UTC: 1767323045 s is 2026-01-02 03:04:05
  // and the remaining 123456789 ns follow the dot. The stamp has 8 + 1 + 6 + 1 + 9 = 25
  // characters, the length LargerPartialIsSetAside counts on.
  EXPECT_EQ(detail::SetAsideStamp(1767323045123456789LL), "20260102T030405.123456789");
}

class CacheTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetAcceptedImageHost(kHost);
    // The size is 3145745 bytes. The odd 17 bytes keep it off a MiB boundary, so a short last read
    // is covered too, while the progress text still rounds to 3.0 MiB.
    image_ = MakeImage(3 * 1024 * 1024 + 17);
    auto s = testing::ImageServer::Start(image_, kHost);
    ASSERT_TRUE(s) << Msg(s.error());
    server_ = std::move(*s);
    // Just the path is set here. Tests that plant a file beforehand make the folder themselves,
    // and the others leave that to Prepare.
    cache_ = dir_ + "/state/guest-media/debian-13";
  }
  // Digest and byte count are taken from image_, so a plan from here succeeds as long as the
  // server delivers the image unchanged.
  Plan ImagePlan() const {
    Plan p = DebianPlan();
    p.url = server_->URL();
    p.digest = testing::ImageServer::Sha512Digest(image_);
    p.bytes = static_cast<int64_t>(image_.size());
    return p;
  }
  // Clears the text of the previous run first, so a search in out_ finds what this run wrote. The
  // server's transport is passed in, which is how requests for the plan's URL reach the local
  // server.
  base::Result<Plan> Run(const Plan& p, const base::Context& ctx = base::Context::Background()) {
    out_.clear();
    base::StringWriter w(&out_);
    return Prepare(ctx, cache_, &w, server_->Transport(), p);
  }
  std::string File(const Plan& p) const { return p.CachedPath(cache_); }

  std::string image_;
  std::unique_ptr<testing::ImageServer> server_;
  std::string cache_;
  std::string out_;
};

TEST_F(CacheTest, FreshDownloadIsVerifiedAndRecorded) {
  Plan p = ImagePlan();
  // Nothing is cached yet, so the whole image remains. The same call after the run gives 0.
  EXPECT_EQ(p.RemainingBytes(cache_), static_cast<int64_t>(image_.size()));
  auto got = Run(p);
  ASSERT_TRUE(got) << Msg(got.error());
  std::string file = File(p);
  EXPECT_EQ(got->path, file);
  EXPECT_EQ(ReadFile(file), image_);
  EXPECT_TRUE(Exists(file + ".lock"));
  EXPECT_FALSE(Exists(file + ".partial"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The recorded time is the file's modification time in nanoseconds, seconds times 1000000000
  // plus the rest. Comparing at full precision is what lets a later change of a local image be
  // noticed.
  EXPECT_EQ(got->modified, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(got->digest, p.digest);
  auto rec = EncodeRecord(*got);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ReadFile(cache_ + "/host-system-source.json"), *rec);
  auto loaded = Load(cache_);
  ASSERT_TRUE(loaded) << Msg(loaded.error());
  // The record on disk must load back to the very plan Prepare returned, including path and
  // modified, which were filled in during the run.
  EXPECT_EQ(*loaded, *got);
  EXPECT_EQ(p.RemainingBytes(cache_), 0);

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(reqs[0].header.Get("User-Agent"), "Wget/1.21.4 (linux-gnu)");
  // An absent header reads as an empty string, so this says that a fresh download asks for the
  // whole file.
  EXPECT_EQ(reqs[0].header.Get("Range"), "");

  EXPECT_NE(out_.find("正在下载 debian-13 13 的系统材料，已保留 0.0 MiB…\n"), std::string::npos) << out_;
  std::string total = std::to_string(image_.size());
  // Each report is a pair: a line for programs with exact byte counts, then a line for people.
  // Both are searched as one string, which also fixes that they follow each other directly.
  EXPECT_NE(out_.find("TOLV_GUEST_BYTES debian-13 download " + total + " " + total + "\n"
                      "下载系统材料 3.0 / 3.0 MiB（100%）\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("TOLV_GUEST_BYTES debian-13 verify " + total + " " + total + "\n"
                      "校验系统材料 3.0 / 3.0 MiB（100%）\n"),
            std::string::npos)
      << out_;

  // A second run verifies the cached file again without a request.
  auto again = Run(p);
  ASSERT_TRUE(again) << Msg(again.error());
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_NE(out_.find("正在校验系统镜像…\n"), std::string::npos);
}

TEST_F(CacheTest, CutDownloadKeepsPartialAndResumesWithRange) {
  Plan p = ImagePlan();
  testing::ImageServer::Mode cut;
  // A cut at 1 MiB falls inside the image of about 3 MiB. How much reached the disk depends on
  // buffering, so the test reads the size of the partial file instead of expecting 1048576.
  cut.cut_after = 1024 * 1024;
  server_->SetMode(cut);
  auto first = Run(p);
  ASSERT_FALSE(first);
  EXPECT_TRUE(Msg(first.error()).starts_with("系统下载中断，已保留进度，可继续安装：")) << Msg(first.error());
  std::string partial = File(p) + ".partial";
  std::string kept = ReadFile(partial);
  ASSERT_GT(kept.size(), 0u);
  // What was kept must be a true prefix of the image. Resuming appends at this length, so one
  // wrong byte here would spoil the digest at the end.
  EXPECT_EQ(kept, image_.substr(0, kept.size()));
  EXPECT_EQ(p.RemainingBytes(cache_), static_cast<int64_t>(image_.size() - kept.size()));

  server_->SetMode({});
  auto second = Run(p);
  ASSERT_TRUE(second) << Msg(second.error());
  auto reqs = server_->Requests();
  // The range starts at the length of the partial file, since offsets count from 0: with 1000
  // bytes kept, the first missing byte is number 1000.
  EXPECT_EQ(reqs.back().header.Get("Range"), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(ReadFile(File(p)), image_);
}

TEST_F(CacheTest, RangeAnswers) {
  Plan p = ImagePlan();
  std::string partial = File(p) + ".partial";
  ASSERT_EQ(::system(("mkdir -p " + cache_).c_str()), 0);

  // A wrong total is refused without writing.
  WriteFile(partial, image_.substr(0, 1000), 0600);
  testing::ImageServer::Mode wrong;
  wrong.wrong_total = 5;
  server_->SetMode(wrong);
  auto r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_NE(Msg(r.error()).find("服务器返回的续传范围与原镜像不一致"), std::string::npos);
  // The refusal must come before any write. The 1000 bytes are still good, and a later run against
  // a correct server can go on from them.
  EXPECT_EQ(ReadFile(partial), image_.substr(0, 1000));

  // One byte too many.
  testing::ImageServer::Mode extra;
  // The partial file of 1000 bytes is still in place, so this is again a ranged request, now with
  // an answer that runs past the size in the plan.
  extra.one_extra_byte = true;
  server_->SetMode(extra);
  r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_NE(Msg(r.error()).find("下载的系统材料大小不匹配"), std::string::npos) << Msg(r.error());

  // A 200 reply to the ranged request restarts the file and succeeds.
  WriteFile(partial, std::string(1000, 'z'), 0600);
  testing::ImageServer::Mode whole;
  whole.ignore_range = true;
  server_->SetMode(whole);
  r = Run(p);
  ASSERT_TRUE(r) << Msg(r.error());
  EXPECT_EQ(server_->Requests().back().header.Get("Range"), "bytes=1000-");
  EXPECT_EQ(ReadFile(File(p)), image_);
}

TEST_F(CacheTest, PartialOfExactSizeIsOnlyVerified) {
  Plan p = ImagePlan();
  ASSERT_EQ(::system(("mkdir -p " + cache_).c_str()), 0);
  // The file has the full size but not its final name, as after a stop between download and
  // verification. There is nothing left to ask the server for, so the request list must stay
  // empty.
  WriteFile(File(p) + ".partial", image_, 0600);
  auto r = Run(p);
  ASSERT_TRUE(r) << Msg(r.error());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CacheTest, LargerPartialIsSetAside) {
  Plan p = ImagePlan();
  ASSERT_EQ(::system(("mkdir -p " + cache_).c_str()), 0);
  // Four bytes too many: no range could complete this file. It is renamed and kept, and the
  // download starts again from the first byte, hence the missing Range header below.
  WriteFile(File(p) + ".partial", image_ + "more", 0600);
  auto r = Run(p);
  ASSERT_TRUE(r) << Msg(r.error());
  EXPECT_NE(out_.find("已保留大小异常的未完成文件，重新下载所选系统材料…\n"), std::string::npos);
  EXPECT_EQ(server_->Requests().back().header.Get("Range"), "");
  int aside = 0;
  for (const auto& name : ListDir(cache_)) {
    // CachedPath("") gives "/" and the file name, so dropping one character leaves the bare name
    // as ListDir returns it. The 25 characters after the prefix are the set-aside stamp.
    std::string prefix = p.CachedPath("").substr(1) + ".partial.invalid-";
    if (name.starts_with(prefix)) {
      ++aside;
      EXPECT_EQ(name.size(), prefix.size() + 25) << name;
      EXPECT_EQ(ReadFile(cache_ + "/" + name), image_ + "more");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(CacheTest, DigestMismatchSetsPartialAside) {
  Plan p = ImagePlan();
  // The form is valid, so the plan passes Validate and the image is downloaded at its right size.
  // The failure therefore comes from comparing digests, and it must leave neither a partial nor a
  // finished file under the usual names.
  p.digest = "sha512:" + std::string(128, '0');
  auto r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "系统镜像摘要不匹配，请重新选择或重新下载");
  EXPECT_FALSE(Exists(File(p) + ".partial"));
  EXPECT_FALSE(Exists(File(p)));
  bool aside = false;
  for (const auto& name : ListDir(cache_)) aside |= name.find(".partial.invalid-") != std::string::npos;
  EXPECT_TRUE(aside);
}

TEST_F(CacheTest, CancelDuringVerificationKeepsPartial) {
  Plan p = ImagePlan();
  ASSERT_EQ(::system(("mkdir -p " + cache_).c_str()), 0);
  WriteFile(File(p) + ".partial", image_, 0600);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is already cancelled when Prepare is called. A check that was stopped says nothing
  // about the bytes, so the complete partial file must stay under its name and must not be set
  // aside as it is after a mismatch.
  cancel();
  auto r = Run(p, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Exists(File(p) + ".partial"));
  EXPECT_EQ(ReadFile(File(p) + ".partial"), image_);
}

TEST_F(CacheTest, Redirects) {
  Plan p = ImagePlan();
  testing::ImageServer::Mode four;
  // Four redirects are the most that is followed; the table below shows that the fifth is refused.
  four.redirects = 4;
  server_->SetMode(four);
  auto r = Run(p);
  ASSERT_TRUE(r) << Msg(r.error());

  struct Case {
    testing::ImageServer::Mode mode;
    std::string want;
  };
  testing::ImageServer::Mode five, other, plain, missing;
  five.redirects = 5;
  other.redirects = 1;
  other.redirect_host = "other.invalid";
  plain.redirects = 1;
  plain.redirect_scheme = "http";
  missing.status = 404;
  // The targets of redirects obey the same host and scheme rules as the plan's own URL, with the
  // same messages as in ValidationRulesInOrder. During a download they carry the prefix about kept
  // progress.
  const Case cases[] = {{five, "系统下载重定向次数过多"},
                        {other, "系统材料下载地址不属于受支持的系统厂商"},
                        {plain, "系统材料下载协议无效"},
                        {missing, "系统下载返回 HTTP 404"}};
  for (const auto& c : cases) {
    Plan q = p;
    // The first run left a verified file under the name made from p's digest, and reusing it would
    // answer without a request. None of these cases gets as far as comparing the digest.
    q.digest = "sha256:" + std::string(64, 'b');  // a fresh cache file
    server_->SetMode(c.mode);
    auto got = Run(q);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(Msg(got.error()), "系统下载中断，已保留进度，可继续安装：" + c.want);
  }
}

TEST_F(CacheTest, SecondPreparationFailsAtOnce) {
  Plan p = ImagePlan();
  ASSERT_EQ(::system(("mkdir -p " + cache_).c_str()), 0);
  std::string lock = File(p) + ".lock";
  // Another holder in this process (a separate open file)...
  auto held = platform::FileLock::Open(lock);
  ASSERT_TRUE(held);
  // TryLock returns an error, so false means that the lock was obtained.
  ASSERT_FALSE(held->TryLock());
  auto r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Msg(r.error()).starts_with("另一项安装正在准备这份系统镜像，请等待它完成后继续：")) << Msg(r.error());
  // This lock must be gone before the second half, or the child could not take it and the refusal
  // would prove nothing about another process.
  ASSERT_FALSE(held->Close());

  // ...and in another process.
  int ready[2];
  // The child writes one byte once it holds the lock. Without that signal Run could come first and
  // find the lock free.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(lock.c_str(), O_RDWR);
    if (fd < 0 || platform::LockByte(fd, 0, true, false)) _exit(1);
    (void)::write(ready[1], "x", 1);
    ::sleep(30);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program with fork.
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  r = Run(p);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The result is asserted after the child has been killed and reaped, so a failed assertion does
  // not leave it sleeping with the lock.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Msg(r.error()).starts_with("另一项安装正在准备这份系统镜像")) << Msg(r.error());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CacheTest, ConfinedNames) {
  Plan p = ImagePlan();
  ASSERT_EQ(::system(("mkdir -p " + cache_).c_str()), 0);
  std::string outside = dir_ + "/outside";
  WriteFile(outside, "keep", 0600);

  // A directory, then two symbolic links, take the places of the lock, the finished file and the
  // partial file. Each is removed before the next is planted, so each run gets as far as the check
  // meant for it.
  ASSERT_EQ(::mkdir((File(p) + ".lock").c_str(), 0700), 0);
  auto r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "系统下载锁路径无效");
  ::rmdir((File(p) + ".lock").c_str());

  ASSERT_EQ(::symlink(outside.c_str(), File(p).c_str()), 0);
  r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "系统材料缓存路径无效");
  ::unlink(File(p).c_str());

  ASSERT_EQ(::symlink(outside.c_str(), (File(p) + ".partial").c_str()), 0);
  r = Run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "未完成的系统下载路径无效");
  // Both links pointed at this file. Its unchanged text shows that nothing was written through
  // them.
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CacheTest, LocalFileChangedAfterSelection) {
  std::string img = dir_ + "/chosen.qcow2";
  WriteFile(img, image_, 0600);
  Plan p = DebianPlan();
  p.url.clear();
  // A local image may come without a digest. Prepare then computes a sha256 one and fills in the
  // size, and the returned plan describes the file as it was checked.
  p.digest.clear();
  p.path = img;
  auto r = Run(p);
  ASSERT_TRUE(r) << Msg(r.error());
  EXPECT_EQ(r->digest.substr(0, 7), "sha256:");
  EXPECT_EQ(r->bytes, static_cast<int64_t>(image_.size()));
  EXPECT_TRUE(Exists(cache_ + "/host-system-source.json"));
  // A local image is used where it lies and not copied into the cache, so no lock file appears
  // there either.
  EXPECT_FALSE(Exists(cache_ + "/" + p.CachedPath("").substr(1) + ".lock"));

  Plan stale = *r;
  // One nanosecond is enough: the recorded time must equal the file's time exactly. The content is
  // unchanged, so it is the time that leads to the refusal.
  stale.modified += 1;
  r = Run(stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "本机镜像在选择后发生变化，请重新检查");
}

// Changes the file once the verification has begun.
class TouchingWriter : public base::Writer {
 public:
  explicit TouchingWriter(std::string path) : path_(std::move(path)) {}
  base::Error Write(std::string_view data) override {
    // The text matches the progress line and not the announcement "正在校验系统镜像…", so the first change
    // comes when reading has started. touched_ limits it to one append.
    if (!touched_ && data.find("校验系统材料") != std::string_view::npos) {
      touched_ = true;
      // The temporary stream is closed at the end of this statement, so the extra byte is in the
      // file before Write returns and verification goes on.
      std::ofstream(path_, std::ios::app | std::ios::binary) << "x";
    }
    return {};
  }

 private:
  std::string path_;
  bool touched_ = false;
};

TEST_F(CacheTest, LocalFileChangedDuringVerification) {
  std::string img = dir_ + "/chosen.qcow2";
  WriteFile(img, image_, 0600);
  Plan p = DebianPlan();
  p.url.clear();
  p.digest.clear();
  p.path = img;
  TouchingWriter w(img);
  // Prepare is called directly because Run would pass its own writer. The plan has no recorded
  // time, so the selection check cannot be what catches the change.
  auto r = Prepare(base::Context::Background(), cache_, &w, server_->Transport(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "校验期间系统镜像发生变化，请重新检查");
  // No record may be written for an image that changed while it was being read.
  EXPECT_FALSE(Exists(cache_ + "/host-system-source.json"));
}

TEST_F(CacheTest, AbandonedUbuntuRecord) {
  std::string media = dir_ + "/state/guest-media";
  Plan u;
  u.host = Identity{"ubuntu-24.04", "24.04", "", "", "", "arm64"};
  u.format = "raw";
  // Save returns an error, so false means the record was written. The record is placed in the
  // parent of cache_, where AbandonedEnvironment finds it from the state folder.
  ASSERT_FALSE(Save(media, u));
  std::string before = ReadFile(media + "/host-system-source.json");
  auto loaded = Load(media);
  ASSERT_TRUE(loaded) << Msg(loaded.error());
  EXPECT_EQ(AbandonedEnvironment(dir_ + "/state"), "ubuntu-24.04");
  auto r = Run(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "Tolv 已不再支持安装此系统的客机，原有安装材料未被改动");
  // The refusal comes before the cache folder is made, and the old record keeps its bytes. An
  // abandoned installation is reported and left as it was.
  EXPECT_FALSE(Exists(cache_));
  EXPECT_EQ(ReadFile(media + "/host-system-source.json"), before);
  auto e = NewAbandonedSystemError("ubuntu-24.04");
  ASSERT_NE(base::As<AbandonedSystemError>(e), nullptr);
  EXPECT_EQ(base::As<AbandonedSystemError>(e)->System(), "ubuntu-24.04");
  EXPECT_NE(e.message().find("Ubuntu"), std::string::npos);
}

TEST_F(CacheTest, LoadRefusesOversizeAndUnknownKeys) {
  ::mkdir((dir_ + "/m").c_str(), 0700);
  Plan p = DebianPlan();
  auto rec = EncodeRecord(p);
  ASSERT_TRUE(rec);
  // The record ends in "}" and a newline, so cutting two characters reopens the object for one
  // more field.
  std::string padded = rec->substr(0, rec->size() - 2) + ",\"integrity_url\":\"";
  // The filler takes what is left after the closing quote and brace, which brings the text to
  // exactly 32769 bytes, one more than 32 KiB.
  padded += std::string(32769 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 32769u);
  WriteFile(dir_ + "/m/host-system-source.json", padded, 0600);
  EXPECT_FALSE(Load(dir_ + "/m"));
  WriteFile(dir_ + "/m/host-system-source.json", rec->substr(0, rec->size() - 2) + ",\"x\":1}", 0600);
  EXPECT_FALSE(Load(dir_ + "/m"));
  WriteFile(dir_ + "/m/host-system-source.json", *rec, 0600);
  // The unpadded record loads from the same file, so the two refusals above come from what was
  // added to it.
  EXPECT_TRUE(Load(dir_ + "/m"));
  // A missing record has its own error kind, which lets a caller tell "nothing saved yet" from a
  // record that cannot be read.
  EXPECT_TRUE(base::Is(Load(dir_ + "/none").error(), base::ErrNotExist()));
}

}  // namespace
}  // namespace tolv::guest::hostimage

namespace tolv::guest::hostimage {
namespace {

// A source of n chunks of a given size, each read moving a fake clock on
// by step; the read after the last chunk is the end.
class TimedSource : public base::Reader {
 public:
  TimedSource(int chunks, size_t size, std::chrono::milliseconds step,
              std::chrono::steady_clock::time_point* now)
      : chunks_(chunks), size_(size), step_(step), now_(now) {}
  // The clock moves on before the end is checked, so the read that returns 0 takes time too. That
  // is why ten chunks of one second end at 11000 ms.
  base::Result<size_t> Read(char* buf, size_t n) override {
    *now_ += step_;
    if (chunks_ == 0) return size_t{0};
    --chunks_;
    const size_t got = std::min(n, size_);
    std::memset(buf, 'x', got);
    return got;
  }

 private:
  int chunks_;
  size_t size_;
  std::chrono::milliseconds step_;
  std::chrono::steady_clock::time_point* now_;
};

// The fake time of each report, in milliseconds from the start.
std::vector<int64_t> ReportTimes(int chunks, std::chrono::milliseconds step, int64_t total,
                                 std::string* text = nullptr) {
  // Both points start at the clock's zero and now moves only inside TimedSource, so real time and
  // the load of the machine have no influence.
  std::chrono::steady_clock::time_point start{}, now{};
  TimedSource src(chunks, 1 << 20, step, &now);
  std::vector<int64_t> times;
  std::string out;
  struct TimingWriter : base::Writer {
    std::vector<int64_t>* times;
    std::string* out;
    std::chrono::steady_clock::time_point* now;
    std::chrono::steady_clock::time_point start;
    base::Error Write(std::string_view data) override {
      // One time is stored for each Write. The exact lists in the tests therefore also require
      // that both lines of a report arrive in a single call.
      times->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*now - start).count());
      out->append(data);
      return {};
    }
  } writer;
  writer.times = &times;
  writer.out = &out;
  writer.now = &now;
  writer.start = start;
  // The offset of 0 means nothing was kept from earlier, and the lambda stands in for the real
  // clock.
  progressReader reader(base::Context::Background(), src, &writer, 0, total, "下载系统材料",
                        "debian-13", [&now] { return now; });
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto got = reader.Read(buf.data(), buf.size());
    if (!got || *got == 0) break;
  }
  if (text) *text = out;
  return times;
}

TEST(ProgressCadence, AReportAtLeastEveryThreeSecondsWhileDataFlows) {
  // One MiB a second for ten seconds: the first read, every 3 s, and the end.
  EXPECT_EQ(ReportTimes(10, std::chrono::milliseconds(1000), 10 << 20),
            (std::vector<int64_t>{1000, 4000, 7000, 10000, 11000}));
  // Fast reads are reported no more often than every 3 s.
  auto fast = ReportTimes(100, std::chrono::milliseconds(70), 100 << 20);
  ASSERT_GE(fast.size(), 3u);
  EXPECT_EQ(fast.front(), 70);
  // The bound leaves out the last two entries, where the end of the data can shorten the gap.
  // Before that the first multiple of 70 past 3000 is 3010, so the second report is at 70 + 3010 =
  // 3080 ms.
  for (size_t i = 1; i + 2 < fast.size(); ++i) {
    EXPECT_GE(fast[i] - fast[i - 1], 3000) << i;
    EXPECT_LT(fast[i] - fast[i - 1], 3000 + 70) << i;
  }
  // Slow reads: every read is past the 3 s.
  EXPECT_EQ(ReportTimes(3, std::chrono::milliseconds(4000), 0),
            (std::vector<int64_t>{4000, 8000, 12000, 16000}));
}

TEST(ProgressCadence, LinesAreExact) {
  std::string text;
  // After the first chunk 1048576 of 4194304 bytes are read, which is 25%. Later reports follow in
  // the text, so the test looks at its beginning.
  ReportTimes(2, std::chrono::milliseconds(1000), 4 << 20, &text);
  EXPECT_TRUE(text.starts_with("TOLV_GUEST_BYTES debian-13 download 1048576 4194304\n"
                               "下载系统材料 1.0 / 4.0 MiB（25%）\n"))
      << text;
  std::string unknown;
  // A total of 0 stands for an unknown size. The line for programs keeps the 0, while the line for
  // people drops both the total and the percentage.
  ReportTimes(1, std::chrono::milliseconds(1000), 0, &unknown);
  EXPECT_TRUE(unknown.starts_with("TOLV_GUEST_BYTES debian-13 download 1048576 0\n下载系统材料 1.0 MiB\n"))
      << unknown;
}

}  // namespace
}  // namespace tolv::guest::hostimage
