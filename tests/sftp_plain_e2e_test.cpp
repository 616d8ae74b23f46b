// The plain path server against OpenSSH's sftp: `sftp -b` through
// `sftp-share plain`, rooted in a temporary folder with a working directory
// inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Each test hands a list of sftp commands to Batch, which lets the OpenSSH client start the share
// as its own child and returns exit status and text in an Outcome. The test then looks at the disk
// directly, bypassing the server. The fixture puts the served root, the client's files and an
// outside file side by side in one temporary folder.
const std::string kPlainShare = TOLV_SFTP_SHARE_PATH;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// sftp -b with the batch on standard input, serving through sftp-share.
Outcome Batch(const std::string& share_args, const std::string& batch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  // The client splits the -D string into a program and its arguments, so no ssh connection is
  // involved.
  proc::Command cmd{.name = "sftp", .args = {"-b", "-", "-D", kPlainShare + " " + share_args}};
  cmd.env = {"TZ=UTC", "LC_ALL=C"};
  cmd.in = proc::Input::Data(batch);
  auto r = proc::Run(ctx, cmd);
  cancel();
  Outcome o;
  if (r) {
    o.code = 0;
    o.out = r->out;
    o.err = r->err;
  } else if (auto* e = base::As<proc::ExitError>(r.error())) {
    // A failed run keeps only the tail of standard error and leaves out empty. When no exit status
    // exists, code stays -1.
    o.code = e->exit_code();
    o.err = e->stderr_tail();
  } else {
    o.err = r.error().message();
  }
  return o;
}

class PlainE2eTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::access("/usr/bin/sftp", X_OK) != 0) GTEST_SKIP() << "OpenSSH sftp is not installed";
    root_ = Path("root");
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/home/u").c_str(), 0755), 0);
    WriteFile(root_ + "/home/u/a.txt", "from the root\n", 0644);
    WriteFile(Path("outside.txt"), "outside\n", 0644);
    local_ = Path("local");
    ASSERT_EQ(::mkdir(local_.c_str(), 0755), 0);
    std::string blob;
    // The shift changes the pattern every 128 bytes, so a misplaced block shows: byte 0 is 0, byte
    // 128 is 129.
    for (int i = 0; i < 300000; ++i) blob.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
    WriteFile(local_ + "/blob", blob, 0644);
  }

  std::string root_;
  std::string local_;
};

TEST_F(PlainE2eTest, SftpBatchWorksInsideTheRoot) {
  // No command has a leading "-", so sftp stops at the first failure and exit status 0 means that
  // every line worked.
  const std::string batch =
      "pwd\n"
      "ls -l\n"
      "get a.txt " +
      local_ +
      "/a.txt\n"
      "put " +
      local_ +
      "/blob blob\n"
      "get blob " +
      local_ +
      "/blob.back\n"
      "mkdir d\n"
      "rename blob d/blob\n"
      "chmod 640 d/blob\n"
      "ln -s ../../../../.. up\n"
      "put " +
      local_ +
      "/a.txt up/top.txt\n"
      "put " +
      local_ +
      "/a.txt ../../../escaped.txt\n"
      "rm a.txt\n";
  Outcome o = Batch("plain --root " + root_ + " --workdir /home/u", batch);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Remote working directory: /home/u"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("-rw-r--r--    1 "), std::string::npos) << o.out;
  EXPECT_EQ(ReadFile(local_ + "/a.txt"), "from the root\n");
  EXPECT_EQ(ReadFile(local_ + "/blob.back"), ReadFile(local_ + "/blob"));
  EXPECT_EQ(ReadFile(root_ + "/home/u/d/blob"), ReadFile(local_ + "/blob"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/home/u/d/blob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // readlink adds no terminator; the zeroed last byte, kept out of the size, ends the string.
  char target[64] = {};
  ASSERT_GT(::readlink((root_ + "/home/u/up").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../../../../..");
  // Through the link and through ".." alike, the files land in the root.
  EXPECT_EQ(ReadFile(root_ + "/top.txt"), "from the root\n");
  // From /home/u the third ".." has nothing left to climb and stays at the root. Resolved by the
  // host instead, the same path would reach escaped.txt beside the root folder.
  EXPECT_EQ(ReadFile(root_ + "/escaped.txt"), "from the root\n");
  EXPECT_FALSE(Exists(Path("top.txt")));
  EXPECT_FALSE(Exists(Path("escaped.txt")));
  EXPECT_FALSE(Exists(root_ + "/home/u/a.txt"));
  EXPECT_EQ(ReadFile(Path("outside.txt")), "outside\n");
}

TEST_F(PlainE2eTest, ReadOnlyServerRefusesChanges) {
  // The download comes first, so its file proves that reading still works before the refused
  // upload ends the batch.
  Outcome o = Batch("plain --root " + root_ + " --readonly", "get /home/u/a.txt " + local_ +
                                                                 "/got\n"
                                                                 "put " +
                                                                 local_ + "/blob /home/u/new\n");
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(local_ + "/got"), "from the root\n");
  EXPECT_FALSE(Exists(root_ + "/home/u/new"));
}

TEST_F(PlainE2eTest, AMissingRootEndsWithItsError) {
  Outcome o = Batch("plain --root " + Path("missing"), "pwd\n");
  EXPECT_NE(o.code, 0);
  // The share's standard error passes through sftp, so its own message can be found here.
  EXPECT_NE(o.err.find("sftp-share: open " + Path("missing") + ": no such file or directory"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace tolv
