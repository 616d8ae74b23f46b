#include "internal/foundation/platform/shell_open.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/session_bus.h"
#include "tests/support/paths.h"

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::WriteFile;

// Names that a file URI must escape: a space, '#', '%' and Chinese.
const std::string kAwkwardName = "a b #1 100% \u62a5\u544a.txt";
const std::string kAwkwardURIName = "a%20b%20%231%20100%25%20%E6%8A%A5%E5%91%8A.txt";

// A desktop whose default application for text files and for folders is a
// recorder that writes each argument it gets as a line of a file: a private
// XDG_DATA_HOME with applications/tolv-recorder.desktop and an
// XDG_CONFIG_HOME/mimeapps.list that makes it the default. The session bus
// points at a socket that does not exist unless a test starts one.
class ShellOpenTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    record_ = Path("opened.txt");
    std::string recorder = Path("recorder");
    // With TOLV_RECORDER_STAY set it stays open, as an editor does, and
    // writes its pid into the file that names.
    WriteFile(recorder,
              "#!/bin/sh\n[ -z \"$TOLV_RECORDER_STAY\" ] || echo $$ > \"$TOLV_RECORDER_STAY\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                  record_ + "'; done\n[ -z \"$TOLV_RECORDER_STAY\" ] || exec sleep 60\n",
              0755);
    ASSERT_EQ(mkdir(Path("data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("data/applications").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("config").c_str(), 0700), 0);
    WriteFile(Path("data/applications/tolv-recorder.desktop"),
              "[Desktop Entry]\nType=Application\nName=Tolv recorder\nExec=" + recorder +
                  " %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n",
              0644);
    WriteFile(Path("config/mimeapps.list"),
              "[Default Applications]\ntext/plain=tolv-recorder.desktop\n"
              "inode/directory=tolv-recorder.desktop\n",
              0644);
    ASSERT_EQ(mkdir(Path("files").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("files/sub dir").c_str(), 0700), 0);
    WriteFile(Path("files/sub dir/" + kAwkwardName), "plain text\n", 0600);
    WriteFile(Path("files/plain.txt"), "plain text\n", 0600);

    SetEnv("XDG_DATA_HOME", Path("data"));
    SetEnv("XDG_CONFIG_HOME", Path("config"));
    SetEnv("XDG_RUNTIME_DIR", dir_);
    SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Path("no-bus"));
  }

  void TearDown() override {
    for (auto& [name, old] : saved_env_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    TempDirTest::TearDown();
  }

  void SetEnv(const std::string& name, const std::string& value) {
    if (!saved_env_.contains(name)) {
      const char* old = getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

  // The lines the recorder wrote, once there are `count` of them; the
  // recorder runs after the opener has exited, so this waits a little.
  std::vector<std::string> Opened(size_t count = 1) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::istringstream in(ReadFile(record_));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }

  std::string record_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

TEST_F(ShellOpenTest, OpenRunsTheDefaultApplicationWithThePath) {
  for (const std::string& name :
       {std::string("files/plain.txt"), "files/sub dir/" + kAwkwardName}) {
    ::unlink(record_.c_str());
    std::string path = Path(name);
    ASSERT_FALSE(OpenFile(base::Context::Background(), path)) << name;
    EXPECT_EQ(Opened(), std::vector<std::string>{path}) << name;
  }
}

TEST_F(ShellOpenTest, OpenFailureCarriesTheOpenersWords) {
  base::Error e = OpenFile(base::Context::Background(), Path("files/missing.txt"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("gio: exit status ")) << e.message();
  // gio names the URI it could not open.
  EXPECT_NE(e.message().find("missing.txt"), std::string::npos) << e.message();

  EXPECT_TRUE(OpenFile(base::Context::Background(), "files/plain.txt"));  // relative
}

// Stand-in openers put first on PATH: what matters is how the opener's exit,
// its output and the caller's context are treated.
TEST_F(ShellOpenTest, OpenWaitsForTheOpenerNotForWhatItStarted) {
  ASSERT_EQ(mkdir(Path("bin").c_str(), 0700), 0);
  SetEnv("PATH", Path("bin") + ":" + getenv("PATH"));
  std::string pid_file = Path("grandchild.pid");
  struct Case {
    std::string name;
    std::string script;  // the body of the stand-in gio
    std::chrono::milliseconds limit;
    std::string want;  // error text; empty for success
  };
  const Case cases[] = {
      // The started application keeps standard error open and runs on.
      {"grandchild keeps stderr",
       "sleep 60 & echo $! > '" + pid_file + "'\necho started >&2\nexit 0\n", 60s, ""},
      {"failure", "echo \"gio: $2: no application\" >&2\nexit 4\n", 60s,
       "gio: exit status 4: gio: file://" + Path("files/plain.txt") + ": no application"},
      {"endless stderr is bounded", "head -c 1000000 /dev/zero | tr '\\0' x >&2\nexit 1\n", 60s,
       "gio: exit status 1: " + std::string(4096, 'x')},
      // One write far larger than what is kept: its first bytes are kept.
      {"one large write", "python3 -c 'import os; os.write(2, b\"y\" * 300000)'\nexit 1\n", 60s,
       "gio: exit status 1: " + std::string(4096, 'y')},
      {"hangs", "exec sleep 60\n", 200ms, "gio: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    WriteFile(Path("bin/gio"), "#!/bin/sh\n" + c.script, 0755);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.limit);
    base::Error e = OpenFile(ctx, Path("files/plain.txt"));
    cancel();
    EXPECT_EQ(e.message(), c.want) << c.name;
  }
  std::string pid = ReadFile(pid_file);
  ASSERT_FALSE(pid.empty());
  // Still running: the opener's end did not take its application along.
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
  ::kill(std::stoi(pid), SIGKILL);
}

// The application that the opener starts keeps its standard error, and
// writes to it long after the opener has gone and the open has returned:
// every write goes through, without blocking and without SIGPIPE.
TEST_F(ShellOpenTest, TheApplicationWritesOnAfterTheOpenerEnds) {
  ASSERT_EQ(mkdir(Path("bin").c_str(), 0700), 0);
  SetEnv("PATH", Path("bin") + ":" + getenv("PATH"));
  std::string go = Path("go"), done = Path("done");
  WriteFile(Path("bin/gio"),
            "#!/bin/sh\n(while [ ! -e '" + go + "' ]; do sleep 0.05; done\n"
            " head -c 2000000 /dev/zero >&2 && echo written > '" + done + ".tmp' && mv '" + done + ".tmp' '" + done + "') &\n"
            "echo started >&2\nexit 0\n",
            0755);
  ASSERT_FALSE(OpenFile(base::Context::Background(), Path("files/plain.txt")));
  // Only now, with the open over, does the application write.
  WriteFile(go, "", 0600);
  auto until = std::chrono::steady_clock::now() + 120s;
  while (!Exists(done) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadFile(done), "written\n");
}

TEST_F(ShellOpenTest, OpenFallsBackToXdgOpenWithoutGio) {
  // A PATH with every program of the system except gio.
  ASSERT_EQ(mkdir(Path("bin").c_str(), 0700), 0);
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename();
      if (name == "gio" || Exists(Path("bin/" + name))) continue;
      std::filesystem::create_symlink(entry.path(), Path("bin/" + name), ec);
    }
  }
  SetEnv("PATH", Path("bin"));
  // xdg-open asks the desktop's default application only with a display.
  SetEnv("DISPLAY", ":99");
  std::string path = Path("files/sub dir/" + kAwkwardName);
  ASSERT_FALSE(OpenFile(base::Context::Background(), path));
  EXPECT_EQ(Opened(), std::vector<std::string>{path});

  // Here xdg-open runs the application itself and waits for it: an
  // application that stays open is a success, and it is left running.
  ::unlink(record_.c_str());
  std::string pid_file = Path("app.pid");
  SetEnv("TOLV_RECORDER_STAY", pid_file);
  ASSERT_FALSE(OpenFile(base::Context::Background(), Path("files/plain.txt")));
  EXPECT_EQ(Opened(), std::vector<std::string>{Path("files/plain.txt")});
  std::string pid = ReadFile(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
  ::kill(std::stoi(pid), SIGKILL);

  base::Error e = OpenFile(base::Context::Background(), Path("files/missing.txt"));
  EXPECT_TRUE(e.message().starts_with("xdg-open: ")) << e.message();
  EXPECT_NE(e.message().find("missing.txt"), std::string::npos) << e.message();
}

class RevealTest : public ShellOpenTest {
 protected:
  void SetUp() override {
    ShellOpenTest::SetUp();
    auto bus = tolv::testing::SessionBus::Start(dir_);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    SetEnv("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    calls_ = Path("calls.jsonl");
  }
  void TearDown() override {
    file_manager_.reset();
    bus_.reset();
    ShellOpenTest::TearDown();
  }

  void StartFileManager(std::vector<std::string> extra = {}) {
    proc::Command cmd{.name = TOLV_FAKE_FILE_MANAGER_PATH, .args = {"--record", calls_}};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    auto fm = bus_->StartService(std::move(cmd));
    ASSERT_TRUE(fm) << fm.error().message();
    file_manager_ = std::move(*fm);
  }

  std::vector<nlohmann::json> Calls() {
    std::vector<nlohmann::json> calls;
    std::istringstream in(ReadFile(calls_));
    for (std::string l; std::getline(in, l);) calls.push_back(nlohmann::json::parse(l));
    return calls;
  }

  std::unique_ptr<tolv::testing::SessionBus> bus_;
  std::unique_ptr<proc::Child> file_manager_;
  std::string calls_;
};

TEST_F(RevealTest, ShowItemsGetsTheEncodedFileURI) {
  StartFileManager();
  std::string path = Path("files/sub dir/" + kAwkwardName);
  ASSERT_FALSE(RevealFile(base::Context::Background(), path));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["uris"],
            nlohmann::json::array({"file://" + dir_ + "/files/sub%20dir/" + kAwkwardURIName}));
  EXPECT_EQ(calls[0]["startup_id"], "");
  // Shown by the file manager; nothing was opened.
  EXPECT_FALSE(Exists(record_));
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderIsOpened) {
  std::string path = Path("files/sub dir/" + kAwkwardName);
  // A bus where nobody owns the file manager's name.
  ASSERT_FALSE(RevealFile(base::Context::Background(), path));
  EXPECT_EQ(Opened(), std::vector<std::string>{Path("files/sub dir")});

  // No bus at all.
  ::unlink(record_.c_str());
  SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Path("no-bus"));
  ASSERT_FALSE(RevealFile(base::Context::Background(), Path("files/plain.txt")));
  EXPECT_EQ(Opened(), std::vector<std::string>{Path("files")});
  EXPECT_FALSE(Exists(calls_));
}

TEST_F(RevealTest, AFileManagerThatRefusesOrIsLateGivesAnError) {
  std::string path = Path("files/plain.txt");
  {
    StartFileManager({"--error", "org.example.Refused"});
    base::Error e = RevealFile(base::Context::Background(), path);
    EXPECT_EQ(e.message(), "ShowItems: org.example.Refused: refused by the fake file manager");
    file_manager_.reset();
  }
  StartFileManager({"--delay-ms", "20000"});
  {
    base::Error e = RevealFile(base::Context::Background(), path, {.bus_timeout = 300ms});
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("org.freedesktop.DBus.Error.NoReply"), std::string::npos)
        << e.message();
  }
  {
    // The caller's context ends first: the call is abandoned at once.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    base::Error e = RevealFile(ctx, path, {.bus_timeout = 60s});
    cancel();
    EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded())) << e.message();
  }
  // The refused and the late call reached the file manager (the last one
  // waits behind the late one there), and no folder was opened instead.
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_FALSE(Exists(record_));
}

TEST(ParentFolder, Cases) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"//a//b", "//a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParentFolder(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tolv::platform
