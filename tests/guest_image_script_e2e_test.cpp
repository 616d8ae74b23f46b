// scripts/build-guest-image around the build itself: reuse of a complete
// image, a failed or interrupted build that leaves nothing under the final
// names, and the left-overs of a killed build. mmdebstrap is a stand-in here
// (first in PATH) so that no test downloads anything; the real build is the
// guest_image_build entry.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv::guest_image_script {
namespace {

using platform::testing::Exists;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

struct ScriptRun {
  int code = -1;
  std::string out, err;
};

class BuildGuestImageScript : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = Path("bin");
    images_ = Path("images");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    // The stand-in: records its start, makes part of a tree in its target
    // (the argument after the suite), then fails or waits to be stopped.
    WriteFile(bin_ + "/mmdebstrap",
              "#!/bin/bash\n"
              "echo started >\"$STUB_MARK\"\n"
              "target=\"\"; prev=\"\"\n"
              "for a in \"$@\"; do [ \"$prev\" = bookworm ] && target=$a; prev=$a; done\n"
              "mkdir -p \"$target/etc\" && echo half >\"$target/etc/half\"\n"
              "if [ \"$STUB_MODE\" = wait ]; then echo waiting >\"$STUB_MARK.wait\"; exec sleep 3600; fi\n"
              "echo 'stand-in mmdebstrap: failing' >&2; exit 1\n",
              0755);
    auto name = Run({"--print-name"});
    ASSERT_EQ(name.code, 0) << name.err;
    name_ = name.out.substr(0, name.out.find('\n'));
    ASSERT_EQ(name_.rfind("debian-12-tolv-", 0), 0u) << name_;
  }

  proc::Command Command(std::vector<std::string> args, const std::string& mode) {
    proc::Command cmd;
    cmd.name = "bash";
    cmd.args = {TOLV_SOURCE_PATH("scripts/build-guest-image")};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    const char* path = ::getenv("PATH");
    cmd.env = {"PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"), "STUB_MARK=" + Path("mark"),
               "STUB_MODE=" + mode};
    return cmd;
  }

  ScriptRun Run(std::vector<std::string> args, const std::string& mode = "fail") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
    auto out = proc::Run(ctx, Command(std::move(args), mode));
    cancel();
    ScriptRun r;
    if (out) {
      r.code = 0;
      r.out = out->out;
      r.err = out->err;
    } else if (auto* e = base::As<proc::ExitError>(out.error())) {
      r.code = e->status().code;
      r.err = e->stderr_tail();
    } else {
      r.err = out.error().message();
    }
    return r;
  }

  // The image's files in DIR, and whatever else is there but the lock.
  std::vector<std::string> Left() {
    std::vector<std::string> left;
    for (const std::string& n : ListDir(images_)) {
      if (n != "." + name_ + ".lock") left.push_back(n);
    }
    return left;
  }

  void Interrupt(int sig);

  bool NeedsBuilder() {
    if (::geteuid() != 0) return false;
    for (const char* tool : {"mkfs.ext4", "qemu-img", "sha256sum", "chroot", "flock"}) {
      if (!proc::LookPath(tool)) return false;
    }
    return true;
  }

  std::string bin_, images_, name_;
};

TEST_F(BuildGuestImageScript, ACompleteImageIsReusedAtOnce) {
  ASSERT_EQ(::mkdir(images_.c_str(), 0755), 0);
  for (const char* suffix : {".qcow2", ".qcow2.sha256", ".vmlinuz", ".initrd", ".cmdline"}) {
    WriteFile(images_ + "/" + name_ + suffix, "x", 0644);
  }
  // A relative folder gives the absolute path; nothing is built.
  proc::Command cmd = Command({"images"}, "fail");
  cmd.dir = dir_;
  auto out = proc::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(images_.c_str(), real), nullptr);
  const std::string want = std::string(real) + "/" + name_ + ".qcow2";
  EXPECT_EQ(out->out, want + "\n");
  EXPECT_FALSE(Exists(Path("mark"))) << "mmdebstrap ran";

  // --desktop is another image: not there, so it is built (and fails here).
  if (NeedsBuilder()) {
    ScriptRun desktop = Run({images_, "--desktop"});
    EXPECT_NE(desktop.code, 0);
    EXPECT_TRUE(Exists(Path("mark"))) << desktop.err;
  }
}

TEST_F(BuildGuestImageScript, AFailedBuildLeavesNothingAndLeftOversGo) {
  if (!NeedsBuilder()) GTEST_SKIP() << "the build needs root, mkfs.ext4, qemu-img, chroot and flock";
  ASSERT_EQ(::mkdir(images_.c_str(), 0755), 0);
  // What a killed build left behind.
  const std::string old = images_ + "/." + name_ + ".build.Killed1";
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((old + "/root").c_str(), 0755), 0);
  WriteFile(old + "/root/file", "left over", 0644);

  ScriptRun r = Run({images_});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(Exists(Path("mark")));
  EXPECT_NE(r.err.find("stand-in mmdebstrap: failing"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Left(), std::vector<std::string>{}) << r.err;
}

TEST_F(BuildGuestImageScript, AnInterruptedBuildLeavesNothing) {
  if (!NeedsBuilder()) GTEST_SKIP() << "the build needs root, mkfs.ext4, qemu-img, chroot and flock";
  // Ctrl-C, a stop (kill, a job's end) and a closed terminal, each to the
  // whole group.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    ::unlink(Path("mark").c_str());
    ::unlink(Path("mark.wait").c_str());
    Interrupt(sig);
  }
}

void BuildGuestImageScript::Interrupt(int sig) {
  auto child = proc::Start(base::Context::Background(), Command({images_}, "wait"));
  ASSERT_TRUE(child) << child.error().message();
  // The stand-in is in the middle of its tree.
  bool waiting = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!waiting && std::chrono::steady_clock::now() < end) {
    if (!base::Is((*child)->WaitFor(std::chrono::milliseconds(100)), base::ErrDeadlineExceeded())) break;
    waiting = Exists(Path("mark.wait"));
  }
  ASSERT_TRUE(waiting) << "the build never reached mmdebstrap";
  std::vector<std::string> during = Left();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind("." + name_ + ".build.", 0), 0u) << during[0];

  ASSERT_FALSE((*child)->SendSignal(sig));
  base::Error ended = (*child)->WaitFor(std::chrono::minutes(2));
  ASSERT_FALSE(base::Is(ended, base::ErrDeadlineExceeded()));
  EXPECT_TRUE(ended) << "an interrupted build succeeded";
  EXPECT_EQ(Left(), std::vector<std::string>{});
}

// The name's key is the script's and its package list's digest: a copy of
// the script names the same image, any change to it another, and --desktop
// (more packages) another again.
TEST_F(BuildGuestImageScript, TheNameFollowsTheScriptAndItsPackages) {
  const std::string copy = Path("build-guest-image");
  const std::string text = ReadFile(TOLV_SOURCE_PATH("scripts/build-guest-image"));
  auto name_of = [&](std::vector<std::string> args) {
    auto out = proc::Run(base::Context::Background(), proc::Command{.name = "bash", .args = args});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? out->out : std::string();
  };
  WriteFile(copy, text, 0755);
  EXPECT_EQ(name_of({copy, "--print-name"}), name_ + "\n");
  const std::string desktop = name_of({copy, "--print-name", "--desktop"});
  EXPECT_EQ(desktop.rfind("debian-12-tolv-desktop-", 0), 0u) << desktop;
  EXPECT_NE(desktop.substr(desktop.size() - 17), name_.substr(name_.size() - 16) + "\n");
  WriteFile(copy, text + "# changed\n", 0755);
  const std::string changed = name_of({copy, "--print-name"});
  EXPECT_EQ(changed.rfind("debian-12-tolv-", 0), 0u) << changed;
  EXPECT_EQ(changed.size(), name_.size() + 1);
  EXPECT_NE(changed, name_ + "\n");
}

TEST_F(BuildGuestImageScript, BadArgumentsAreRefused) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--unknown"}, {images_, "other"}, {images_, "--desktop", "--bogus"}}) {
    ScriptRun r = Run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(images_));
  EXPECT_FALSE(Exists(Path("mark")));
}

}  // namespace
}  // namespace tolv::guest_image_script
