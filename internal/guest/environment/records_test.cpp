/*
 * Checks how records in a configuration folder decide which directory an environment uses, which
 * instance belongs to it and whether a start may go ahead. The tests share a fixture that makes a
 * config folder inside a temporary directory; they write small JSON or YAML files there and
 * compare returned paths, error texts and files left behind. A base::Error that tests true is a
 * failure, so EXPECT_FALSE around a call asserts success. Many tests go on using the same folder
 * step by step, so a step often depends on the files earlier ones left.
 */
#include "internal/guest/environment/records.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/guest/environment/vmname.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScopedEnv;

class RecordsTest : public platform::testing::TempDirTest {
 protected:
  // The base SetUp has to run first, because config_ is built from dir_. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    TempDirTest::SetUp();
    config_ = dir_ + "/config";
    ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
  }
  void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod. The
    // explicit chmod makes the mode exact whatever the umask is, and a second Write to the same
    // path replaces the text.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  void MakeDirs(const std::string& path) {
    // Each prefix that ends before a slash is created, then the whole path: "/a/b" gives "/a" and
    // "/a/b". Starting at 1 skips the empty prefix before the leading slash. Results of mkdir are
    // ignored, so existing folders do no harm.
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
    }
  }
  // An instance folder with its vuvu.yaml.
  void MakeInstance(const std::string& name) {
    // The folder comes first, because an ofstream does not create missing directories.
    MakeDirs(config_ + "/state/vuvu/" + name);
    Write(config_ + "/state/vuvu/" + name + "/vuvu.yaml", "x: 1\n");
  }
  std::string config_;
};

TEST_F(RecordsTest, EnvironmentRecordReading) {
  // The record starts out filled, so the check below proves that a missing file both succeeds and
  // resets old contents.
  EnvironmentRecord rec{"x", "y"};
  EXPECT_FALSE(LoadEnvironmentRecord(config_, &rec));
  EXPECT_EQ(rec, EnvironmentRecord{});

  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"directory":"/a","identity_directory":"/b","other":1})", true},
      {R"({"DIRECTORY":"/a"})", true},
      {R"({"directory":""})", false},
      {R"({"directory":"rel/a"})", false},
      {R"({"directory":"/a","identity_directory":"b"})", false},
      {R"({"directory":)", false},
  };
  // Unknown keys are ignored and the case of a key does not matter. An empty or relative
  // directory, a relative identity directory and cut-off JSON all end in the same error.
  for (const Case& c : cases) {
    Write(config_ + "/environment.json", c.text);
    base::Error err = LoadEnvironmentRecord(config_, &rec);
    if (c.valid) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(rec.directory, "/a");
    } else {
      EXPECT_TRUE(base::Is(err, ErrEnvironmentRecordInvalid())) << c.text;
      EXPECT_EQ(err.message(), "环境工作目录记录无效，请保留原配置并导出诊断记录");
    }
  }
}

TEST_F(RecordsTest, DefaultEnvironmentDirBesideTheConfigurationOrTheDataRoot) {
  ScopedEnv home("HOME", dir_);
  // The trailing slash has to go before the suffix is added, or the result would be a "-downloads"
  // folder inside the configuration folder.
  EXPECT_EQ(DefaultEnvironmentDir(config_ + "/"), config_ + "-downloads");
  const std::string client = dir_ + "/.tolv/client";
  MakeDirs(client);
  // Below .tolv the suffix goes on that component and the rest of the path is kept, so the result
  // lies outside the data root.
  EXPECT_EQ(DefaultEnvironmentDir(client), dir_ + "/.tolv-downloads/client");
  EXPECT_EQ(DefaultEnvironmentDir(dir_ + "/.tolv"), dir_ + "/.tolv-downloads");
  // An existing default is resolved.
  MakeDirs(dir_ + "/real");
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (config_ + "-downloads").c_str()), 0);
  EXPECT_EQ(DefaultEnvironmentDir(config_), dir_ + "/real");
}

// Sources are introduced from the lowest rank to the highest, so each new one has to displace an
// answer that was valid a step earlier.
TEST_F(RecordsTest, EnvironmentDirOrder) {
  ScopedEnv home("HOME", dir_);
  // An empty directory makes the record invalid and the lookup falls through.
  Write(config_ + "/environment.json", R"({"directory":""})");
  EXPECT_EQ(EnvironmentDir(config_), config_ + "-downloads");

  // The legacy folder whose instance exists.
  ::unlink((config_ + "/environment.json").c_str());
  const std::string legacy = config_ + "-workspace";
  // Only the instance is created, not the "-workspace" folder itself: the existing instance is
  // what makes this path win.
  MakeInstance(InstanceName(config_, legacy));
  EXPECT_EQ(EnvironmentDir(config_), legacy);

  // A workspace whose instance exists comes before it.
  const std::string workspace = dir_ + "/My Project (2)";
  MakeDirs(workspace);
  Write(config_ + "/workbench.json", R"({"workspace":")" + workspace + R"("})");
  MakeInstance(InstanceName(config_, workspace));
  EXPECT_EQ(EnvironmentDir(config_), workspace);
  // Without a record, the environment directory also serves as the identity directory.
  EXPECT_EQ(EnvironmentIdentityDir(config_), workspace);

  // The record wins, and its identity directory names the instance.
  Write(config_ + "/environment.json",
        R"({"directory":"/data/env","identity_directory":")" + workspace + R"("})");
  EXPECT_EQ(EnvironmentDir(config_), "/data/env");
  EXPECT_EQ(EnvironmentIdentityDir(config_), workspace);
  // A recorded directory is mapped to its identity directory before naming, so an environment
  // whose directory changed keeps its instance. The trailing slash makes no difference.
  EXPECT_EQ(InstanceName(config_, "/data/env/"), InstanceName(config_, workspace));
  EXPECT_EQ(InstanceDir(config_), config_ + "/state/vuvu/" + InstanceName(config_, workspace));
}

TEST_F(RecordsTest, InstanceNameFindsAnInstanceNamedUnderAnotherBudget) {
  const std::string home = config_ + "/state/vuvu";
  MakeDirs(home);
  const std::string project = "/work/A Rather Long Project Folder Name For Budgets";
  // Taken while no instance exists, so this is the name computed from the path alone.
  const std::string fresh = InstanceName(config_, project);
  // An older, shorter budget named it differently.
  const std::string older = vmname::Limit{20}.Name(project);
  // If both budgets produced the same name, the lookup below would pass without finding anything.
  ASSERT_NE(older, fresh);
  MakeInstance(older);
  EXPECT_EQ(InstanceName(config_, project), older);
  // A folder without vuvu.yaml does not count; two matches leave the fresh name.
  const std::string other = vmname::Limit{25}.Name(project);
  MakeDirs(home + "/" + other);
  EXPECT_EQ(InstanceName(config_, project), older);
  Write(home + "/" + other + "/vuvu.yaml", "x: 1\n");
  EXPECT_EQ(InstanceName(config_, project), fresh);
}

TEST_F(RecordsTest, SocketPathBudget) {
  // One slash and 80 letters make 81 bytes. The message below reports 108 bytes for the 82-byte
  // directory, so 26 bytes are added beneath it: 81 + 26 = 107 just fits, 82 + 26 does not.
  std::string d81 = "/" + std::string(80, 'd');
  std::string d82 = "/" + std::string(81, 'd');
  EXPECT_FALSE(ValidateVuvuSocketPath(d81));
  base::Error err = ValidateVuvuSocketPath(d82);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrVuvuSocketPath()));
  EXPECT_EQ(err.message(),
            "Vuvu 虚拟机套接字路径过长（需要 108 字节，最多 107 字节）。请将 Tolv "
            "配置放在路径更短的本地目录后重试。若手动链接了环境存储，请使用路径更短的本地存储目录。");
}

TEST_F(RecordsTest, ProfileSocketPathsCheckEveryInstance) {
  ScopedEnv home("HOME", dir_);
  EXPECT_FALSE(ValidateProfileVuvuSocketPaths(config_)) << ValidateProfileVuvuSocketPaths(config_).message();
  // A deep configuration directory pushes base-building past the budget.
  std::string deep = dir_ + "/" + std::string(70, 'c');
  MakeDirs(deep);
  base::Error err = ValidateProfileVuvuSocketPaths(deep);
  EXPECT_TRUE(base::Is(err, ErrVuvuSocketPath()));
  // A damaged storage record.
  Write(config_ + "/environment-storage.json", "{");
  err = ValidateProfileVuvuSocketPaths(config_);
  EXPECT_EQ(err.message(), "无法读取 Tolv 环境存储配置，请在设置中检查环境存储。");
}

TEST_F(RecordsTest, StopMarkers) {
  // The identifier becomes a file name under stopped-jobs, so uppercase, short and path-like
  // values are refused before a marker is made.
  EXPECT_EQ(RequestJobStop(config_, "ABCDEF123456").message(), "invalid Tolv job identifier");
  EXPECT_EQ(RequestJobStop(config_, "abc").message(), "invalid Tolv job identifier");
  EXPECT_EQ(RequestJobStop(config_, "../abcdef1234").message(), "invalid Tolv job identifier");
  ASSERT_FALSE(RequestJobStop(config_, "abcdef123456"));
  // Repeating a request succeeds, since the marker may already be there.
  ASSERT_FALSE(RequestJobStop(config_, "abcdef123456"));
  struct stat st {};
  ASSERT_EQ(::stat((config_ + "/stopped-jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((config_ + "/stopped-jobs/abcdef123456").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The marker is empty: its existence carries the request.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(RecordsTest, InstanceJobID) {
  const std::string state = config_ + "/state";
  MakeDirs(state + "/vuvu/inst");
  const std::string rec = state + "/vuvu/inst/tolv-running.json";
  Write(rec, R"({"pid":1,"fingerprint":"f","job_id":"0123456789ab"})");
  EXPECT_EQ(InstanceJobID(state, "inst"), "0123456789ab");
  // Joined to state/vuvu, this name would lead back to the valid record above, so the empty answer
  // shows that the name itself is refused.
  EXPECT_EQ(InstanceJobID(state, "../vuvu/inst"), "");
  EXPECT_EQ(InstanceJobID(state, ""), "");
  Write(rec, R"({"pid":1,"job_id":"NOT-HEX"})");
  EXPECT_EQ(InstanceJobID(state, "inst"), "");
  // The job id is valid again, but the padding takes the record past 4096 bytes, and an oversized
  // record yields no id.
  Write(rec, R"({"pid":1,"job_id":"0123456789ab","pad":")" + std::string(4096, 'x') + R"("})");
  EXPECT_EQ(InstanceJobID(state, "inst"), "");
}

TEST_F(RecordsTest, RunningRecordRoundTrip) {
  ScopedEnv job("TOLV_JOB_ID", "0123456789ab");
  const std::string state = config_ + "/state";
  MakeDirs(state + "/vuvu/inst");
  Config c;
  c.proxy_url = "socks5://127.0.0.1:1";
  EXPECT_EQ(RecordRunning(c, state, "a/b").message(), "invalid tolv instance name");
  EXPECT_EQ(RecordRunning(c, state, "").message(), "invalid tolv instance name");
  ASSERT_FALSE(RecordRunning(c, state, "inst"));
  const std::string text = ReadFile(state + "/vuvu/inst/tolv-running.json");
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  // Comparing the exact text fixes the key order and the compact form as well as the values.
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(::getpid()) + R"(,"started":")" + *started +
                      R"(","fingerprint":")" + c.Fingerprint() + R"(","job_id":"0123456789ab"})");
  EXPECT_EQ(InstanceJobID(state, "inst"), "0123456789ab");
  // Only the record is left in the folder: no temporary file.
  EXPECT_EQ(platform::testing::ListDir(state + "/vuvu/inst"),
            std::vector<std::string>{"tolv-running.json"});

  // This live process with the same configuration passes; another one is refused.
  EXPECT_FALSE(CheckRunning(c, state));
  // One changed field, the locale, is enough to give a different fingerprint.
  Config other = c;
  other.locale = "de_DE.UTF-8";
  EXPECT_EQ(CheckRunning(other, state).message(),
            "tolv configuration changed while a VM is running; run tolv stop before restarting");
}

TEST_F(RecordsTest, CheckRunningIgnoresDeadAndUnparsableRecords) {
  const std::string state = config_ + "/state";
  MakeDirs(state + "/vuvu/a");
  MakeDirs(state + "/container/environment");
  // This record stays in place to the end, so the last check also shows that an unparsable one
  // does not hide the others.
  Write(state + "/vuvu/a/tolv-running.json", "not json");
  // A process that has ended.
  pid_t child = ::fork();
  // _exit keeps the child from running the parent's exit handlers or flushing its copied buffers.
  // The waitpid below then reaps it; a zombie would still occupy the pid.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  Write(state + "/container/environment/tolv-running.json",
        R"({"pid":)" + std::to_string(child) + R"(,"fingerprint":"other"})");
  Config c;
  // The fingerprint differs, so success can only mean that the dead process's record was passed
  // over.
  EXPECT_FALSE(CheckRunning(c, state));
  // A reused pid (a token that is not the process's) is not running either.
  Write(state + "/container/environment/tolv-running.json",
        R"({"pid":)" + std::to_string(::getpid()) + R"(,"started":"1","fingerprint":"other"})");
  EXPECT_FALSE(CheckRunning(c, state));
  // Without a start token the live pid alone counts as running, and the differing fingerprint is
  // refused.
  Write(state + "/container/environment/tolv-running.json",
        R"({"pid":)" + std::to_string(::getpid()) + R"(,"fingerprint":"other"})");
  EXPECT_TRUE(CheckRunning(c, state));
}

TEST_F(RecordsTest, ProcessStartMatching) {
  EXPECT_TRUE(ProcessStartMatches(::getpid(), ""));
  EXPECT_TRUE(ProcessStartMatches(999999999, ""));  // even a pid that is gone
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  EXPECT_TRUE(ProcessStartMatches(::getpid(), *started));
  EXPECT_FALSE(ProcessStartMatches(::getpid(), "12"));
  // To kill(), 0 and -1 address groups of processes, so neither can stand for one live process.
  EXPECT_FALSE(profileProcessAlive(0));
  EXPECT_FALSE(profileProcessAlive(-1));
  EXPECT_TRUE(profileProcessAlive(::getpid()));
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_FALSE((RunningProfile{0, "", "f", ""}.alive()));
  EXPECT_TRUE((RunningProfile{::getpid(), *started, "f", ""}.alive()));
}

TEST_F(RecordsTest, ContainerConfiguredWithoutFollowingLinks) {
  EXPECT_FALSE(ContainerConfigured(config_));
  // The link's target does not exist, yet the entry itself counts as configured and moves the
  // instance folder to the container's.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (config_ + "/container.json").c_str()), 0);
  EXPECT_TRUE(ContainerConfigured(config_));
  EXPECT_EQ(InstanceDir(config_), config_ + "/state/container/environment");
}

}  // namespace
}  // namespace tolv::guest::environment
