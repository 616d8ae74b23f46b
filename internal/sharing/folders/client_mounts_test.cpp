#include "internal/sharing/folders/client_mounts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::sharing::folders {
namespace {

namespace fs = std::filesystem;

TEST(ClientMountPathTest, Table) {
  EXPECT_TRUE(IsClientMountPath("/run/client-projects"));
  EXPECT_TRUE(IsClientMountPath("/run/client-projects/0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(IsClientMountPath("/run/client-projects/"));
  EXPECT_FALSE(IsClientMountPath("/run/client-projects2"));
  EXPECT_FALSE(IsClientMountPath("/run/client-project"));
  EXPECT_FALSE(IsClientMountPath("/run"));
  EXPECT_FALSE(IsClientMountPath("run/client-projects/x"));
}

std::shared_ptr<ClientMount> NewMount() {
  auto m = std::make_shared<ClientMount>();
  std::tie(m->ctx, m->end) = base::WithCancel(base::Context::Background());
  return m;
}

TEST(ClientMountsTest, TableOperations) {
  std::mutex mu;
  ClientMounts mounts(mu);
  const std::string a = "/run/client-projects/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "/run/client-projects/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string c = "/run/client-projects/cccccccccccccccccccccccccccccccc";

  // Before the clean-up there is no table: nothing is mounted or added.
  EXPECT_FALSE(mounts.Add(a, NewMount()).ok());
  ASSERT_FALSE(mounts.Workspace(a));
  EXPECT_EQ(mounts.Workspace(a).error().message(), kClientMountGone);
  int runs = 0;
  ASSERT_FALSE(
      mounts.Recover(base::Context::Background(), [&](const base::Context&, const std::string&) {
        ++runs;
        return base::Error{};
      }));
  // Once the table exists the script does not run again.
  ASSERT_FALSE(
      mounts.Recover(base::Context::Background(), [&](const base::Context&, const std::string&) {
        ++runs;
        return base::Error{};
      }));
  EXPECT_EQ(runs, 1);

  auto ma = NewMount(), mb = NewMount(), mc = NewMount();
  ASSERT_FALSE(mounts.Add(b, mb));
  ASSERT_FALSE(mounts.Add(a, ma));
  ASSERT_FALSE(mounts.Add(c, mc));
  EXPECT_FALSE(mounts.Add(a, NewMount()).ok());
  // Not ready yet.
  EXPECT_EQ(mounts.Workspace(a).error().message(), kClientMountGone);
  EXPECT_TRUE(mounts.SetReady(a));
  EXPECT_TRUE(mounts.SetReady(b));
  EXPECT_FALSE(mounts.SetReady("/run/client-projects/none"));
  ASSERT_TRUE(mounts.Workspace(a));
  EXPECT_EQ(*mounts.Workspace(a), a);

  // Ready and alive, not already listed, sorted.
  std::vector<std::string> list = {"/work/p", a};
  mounts.Append(list);
  EXPECT_EQ(list, (std::vector<std::string>{"/work/p", a, b}));
  std::vector<std::string> empty;
  mounts.Append(empty);
  EXPECT_EQ(empty, (std::vector<std::string>{a, b}));

  // An ended mount is gone even before its task takes it out.
  mb->end();
  EXPECT_EQ(mounts.Workspace(b).error().message(), kClientMountGone);
  EXPECT_FALSE(mounts.SetReady(b));
  empty.clear();
  mounts.Append(empty);
  EXPECT_EQ(empty, (std::vector<std::string>{a}));

  // Remove takes out only that very mount.
  mounts.Remove(a, NewMount());
  EXPECT_TRUE(mounts.Workspace(a));
  mounts.Remove(a, ma);
  EXPECT_FALSE(mounts.Workspace(a));

  // Close ends every mount and waits for each one's clean-up.
  std::thread task([&] {
    mc->ctx.wait();
    mounts.Remove(c, mc);
    mc->done->notify();
  });
  mb->done->notify();
  mounts.Close();
  EXPECT_TRUE(mc->ctx.done());
  EXPECT_TRUE(mc->done->notified());
  task.join();
}

TEST(ClientMountsTest, FailedCleanupLeavesNoTable) {
  std::mutex mu;
  ClientMounts mounts(mu);
  base::Error err = mounts.Recover(
      base::Context::Background(),
      [](const base::Context&, const std::string&) { return base::Error::New("exit status 1"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kClientMountCleanupFailed);
  EXPECT_FALSE(mounts.Recovered());
}

// The clean-up script for real, in a private mount namespace whose
// /run/client-projects is a fresh tmpfs (or, in the "link" scene, a link).
constexpr const char* kScene = R"SCENE(set -u
work=$1; script=$2; scene=$3
A=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
B=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
C=cccccccccccccccccccccccccccccccc
D=dddddddddddddddddddddddddddddddd
if [ "$scene" = link ]; then
  mount -t tmpfs tmpfs /run || exit 90
  mkdir -p "$work/elsewhere/$B"
  ln -s "$work/elsewhere" /run/client-projects
  bash "$script"
  rc=$?
  [ -d "$work/elsewhere/$B" ] && echo "B=kept"
  exit $rc
fi
mkdir -p /run/client-projects
mount -t tmpfs tmpfs /run/client-projects || exit 90
cd /run/client-projects
mkdir $A $B $D notes
echo hello > "$work/src/file"
sshfs=none
if command -v sshfs >/dev/null && [ -c /dev/fuse ]; then
  coproc SFTP { exec /usr/lib/openssh/sftp-server; }
  exec 3<&"${SFTP[0]}" 4>&"${SFTP[1]}"
  sshfs -f -o passive ":$work/src" "/run/client-projects/$A" <&3 >&4 2>/dev/null &
  for _ in $(seq 100); do
    findmnt --mountpoint "/run/client-projects/$A" >/dev/null && break
    sleep 0.05
  done
  [ "$(cat "/run/client-projects/$A/file" 2>/dev/null)" = hello ] && sshfs=mounted
fi
echo "sshfs=$sshfs"
ln -s "$work/target" $C
mount -t tmpfs none $D
state() {
  local p=/run/client-projects/$1
  if [ -L "$p" ]; then echo link
  elif [ ! -e "$p" ]; then echo gone
  elif findmnt --mountpoint "$p" >/dev/null; then echo mounted
  else echo dir; fi
}
bash "$script"
rc=$?
for n in A B C D; do echo "$n=$(state "${!n}")"; done
echo "notes=$(state notes)"
echo "src=$(cat "$work/src/file")"
[ -d "$work/target" ] && echo "target=kept"
exec 3<&- 4>&-
kill $(jobs -p) 2>/dev/null
wait 2>/dev/null
exit $rc
)SCENE";

class CleanupScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
      GTEST_SKIP() << "unshare of a mount namespace is refused here";
    }
    temp_.emplace("tolv-client-mounts", "/tmp");
    ASSERT_TRUE(*temp_);
    work_ = temp_->path();
    fs::create_directories(work_ + "/src");
    fs::create_directories(work_ + "/target");
    std::ofstream(work_ + "/scene.sh") << kScene;
  }
  void TearDown() override { temp_.reset(); }

  GuestScriptFunc Runner(std::string scene, std::string* out) {
    return [this, scene, out](const base::Context&, const std::string& script) -> base::Error {
      std::ofstream(work_ + "/script.sh") << script;
      std::string cmd = "unshare --mount --propagation private bash " + work_ + "/scene.sh " +
                        work_ + " " + work_ + "/script.sh " + scene + " 2>&1";
      FILE* p = ::popen(cmd.c_str(), "r");
      if (p == nullptr) return base::Error::New("popen failed");
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
      int status = ::pclose(p);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
      }
      return {};
    };
  }

  std::optional<platform::testing::TempDir> temp_;
  std::string work_;
};

TEST_F(CleanupScriptTest, ClearsLeftoversAndLeavesTheRest) {
  std::mutex mu;
  ClientMounts mounts(mu);
  std::string out;
  base::Error err = mounts.Recover(base::Context::Background(), Runner("full", &out));
  ASSERT_FALSE(err) << err.message() << "\n" << out;
  EXPECT_TRUE(mounts.Recovered());
  // The empty entry is removed, the link, the foreign name and the entry
  // with another mount are left alone, and nothing behind them changes.
  EXPECT_NE(out.find("B=gone\n"), std::string::npos) << out;
  EXPECT_NE(out.find("C=link\n"), std::string::npos) << out;
  EXPECT_NE(out.find("D=mounted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("notes=dir\n"), std::string::npos) << out;
  EXPECT_NE(out.find("src=hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find("target=kept\n"), std::string::npos) << out;
  if (out.find("sshfs=mounted\n") == std::string::npos) {
    GTEST_SKIP() << "sshfs could not mount here, so its unmount is not shown:\n" << out;
  }
  // The SSHFS mount is unmounted and its folder removed.
  EXPECT_NE(out.find("A=gone\n"), std::string::npos) << out;
}

TEST_F(CleanupScriptTest, RefusesALinkedMountsFolder) {
  std::mutex mu;
  ClientMounts mounts(mu);
  std::string out;
  base::Error err = mounts.Recover(base::Context::Background(), Runner("link", &out));
  ASSERT_TRUE(err) << out;
  EXPECT_EQ(err.message(), kClientMountCleanupFailed);
  EXPECT_FALSE(mounts.Recovered());
  // Nothing behind the link was touched.
  EXPECT_NE(out.find("B=kept"), std::string::npos) << out;
}

}  // namespace
}  // namespace tolv::sharing::folders
