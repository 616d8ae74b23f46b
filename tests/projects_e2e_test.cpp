// Projects against a running guest: tolv-fullmode-harness with the real
// workbench account, the service's own projects and the stand-in guest.
// Each project folder is mounted in the guest by the real sshfs in slave
// mode over `ssh -T`, served by the service's own SFTP server; the guest is
// a private mount namespace of this machine, so the folder is there at the
// same path and a test tells the mount from the folder by its file system
// type. Every wait is a generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "tests/fixtures/fake_browser_controller/fake_browser_controller.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using nlohmann::json;

constexpr char kProjectsPassword[] = "projects e2e 8";
constexpr char kProjectsBrowserToken[] = "projects-browser-token";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProjectsTest : public e2e::FullModeTest {
 protected:
  ProjectsTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's mounts need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    const std::string home = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("standin-guest.json", {{"home", home}}));
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("harness.json", {{"account", "real"},
                                     {"terminals", "real"},
                                     {"projects", "real"},
                                     {"browser_controller", browser_.url()},
                                     {"browser_token", kProjectsBrowserToken}}));
    for (const char* name : {"A", "B", "C"}) {
      const std::string dir = h_.root() + "/work/" + name;
      ASSERT_TRUE(std::filesystem::create_directories(dir));
      folders_.push_back(dir);
    }
    BeforeStart();
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kProjectsPassword));
  }

  virtual void BeforeStart() {}

  // The file system type of the guest's mount at the folder ("" for none).
  std::string GuestMountType(const std::string& folder) {
    auto [code, out, err] = InGuest("findmnt -n -o FSTYPE --mountpoint '" + folder + "'");
    if (code != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The SSH processes that serve a folder's share.
  size_t ShareProcesses(const std::string& folder) {
    size_t n = 0;
    for (int pid : ProcessesNaming("exec sshfs :" + folder + " ")) {
      (void)pid;
      ++n;
    }
    return n;
  }
  static size_t Probes(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tolv-mount-probe-")) ++n;
    return n;
  }

  testing::FakeBrowserController browser_{
      {TOLV_FAKE_BROWSER_CONTROLLER_PATH, kProjectsBrowserToken}};
  std::vector<std::string> folders_;
};

TEST_F(ProjectsTest, ASavedProjectsFoldersAreMountedInTheGuestBothWays) {
  StartGuest();
  const std::string a = folders_[0], b = folders_[1];
  e2e::Reply r = Post("/api/projects/save", {{"name", "演示"}, {"folders", {a, b}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"workspace", a}, {"name", "演示"}, {"folders", {a, b}}}));

  struct stat st {};
  ASSERT_EQ(::stat(Config("projects.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = ReadText(Config("projects.json"));
  EXPECT_EQ(json::parse(stored),
            (json{{"paths", {a, b}},
                  {"groups", {{{"workspace", a}, {"name", "演示"}, {"folders", {a, b}}}}}}));
  EXPECT_NE(stored.find("\n  \"paths\": [\n    \""), std::string::npos) << stored;

  EXPECT_EQ(GuestMountType(a), "fuse.sshfs");
  EXPECT_EQ(GuestMountType(b), "fuse.sshfs");
  std::ofstream(a + "/from-host.txt") << "written on this computer\n";
  auto [code, text, err] = InGuest("cat '" + a + "/from-host.txt'");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "written on this computer\n");
  EXPECT_EQ(InGuest("echo from the guest > '" + b + "/from-guest.txt'").code, 0);
  EXPECT_EQ(ReadText(b + "/from-guest.txt"), "from the guest\n");
  EXPECT_EQ(Probes(a), 0u);
  EXPECT_EQ(Probes(b), 0u);

  json status = Parse(Get("/api/status"));
  EXPECT_EQ(status["projects"], (json{a, b}));
  EXPECT_EQ(status["project_groups"],
            (json{{{"workspace", a}, {"name", "演示"}, {"folders", {a, b}}}}));
  EXPECT_EQ(status["project_errors"], json::array());

  // A rename with the folders in another order keeps the stored order and
  // starts no SSH process.
  const size_t processes = ShareProcesses(a) + ShareProcesses(b);
  EXPECT_EQ(processes, 2u);
  r = Post("/api/projects/save", {{"workspace", a}, {"name", "改名"}, {"folders", {b, a}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["folders"], (json{a, b}));
  EXPECT_EQ(ShareProcesses(a) + ShareProcesses(b), processes);

  // Another project with a folder of this one, or with its workspace first.
  r = Post("/api/projects/save", {{"name", "另一个"}, {"folders", {folders_[2], b}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "文件夹已绑定到项目“改名”，请先从该项目解绑\n");
  r = Post("/api/projects/save", {{"name", "另一个"}, {"folders", {a}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "默认文件夹已属于现有项目，请选择编辑该项目\n");

  // A system folder never reaches a guest command or the record.
  r = Post("/api/projects/open", {{"workspace", "/usr/share"}, {"add", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "系统目录不能共享\n");
  EXPECT_EQ(ReadText(Config("projects.json")).find("/usr/share"), std::string::npos);

  // An editor tab of the project, or a reply without tabs, blocks removal;
  // an empty list does not.
  ASSERT_EQ(browser_.Post("/_fake/tabs", {{"tabs", {{{"kind", "editor"}, {"workspace", b}}}}}).status,
            200);
  r = RemoveProject(a);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先保存文件并关闭此项目的编辑器，再移除项目。\n");
  ASSERT_EQ(browser_.Post("/_fake/tabs", {{"tabs", json::array()}}).status, 200);
  ASSERT_EQ(browser_.Post("/_fake/answer", {{"status", 200}, {"body", "{}"}}).status, 200);
  r = RemoveProject(a);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "暂时无法核对文件编辑器。请恢复浏览器连接，或保存工作并停止环境后再移除项目。\n");
  EXPECT_EQ(GuestMountType(a), "fuse.sshfs");

  // Removal forgets and unmounts every folder and leaves the files.
  r = RemoveProject(b);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"workspace", ""}}));
  EXPECT_EQ(GuestMountType(a), "");
  EXPECT_EQ(GuestMountType(b), "");
  EXPECT_EQ(json::parse(ReadText(Config("projects.json"))), (json{{"paths", json::array()}}));
  EXPECT_TRUE(std::filesystem::exists(a + "/from-host.txt"));
  EXPECT_TRUE(std::filesystem::exists(b + "/from-guest.txt"));
  EXPECT_TRUE(Eventually([&] { return ShareProcesses(a) + ShareProcesses(b) == 0; }));
}

TEST_F(ProjectsTest, OpenAddsOneFolderAndTheEnvironmentsStopAndStartCloseAndRestoreShares) {
  const std::string a = folders_[0], b = folders_[1];
  e2e::Reply r = Post("/api/projects/refresh", json::object());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "环境尚未就绪，请稍后重试\n");
  r = Post("/api/projects/open", {{"workspace", a}, {"add", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "环境尚未就绪或正在处理其他操作，请稍后重试\n");
  StartGuest();

  r = Post("/api/projects/open", {{"workspace", a}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请先通过打开项目添加该文件夹\n");
  r = Post("/api/projects/open", {{"workspace", a}, {"add", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"workspace", a}}));
  EXPECT_EQ(GuestMountType(a), "fuse.sshfs");
  EXPECT_EQ(GuestMountType(b), "");
  // No active workspace yet: it became this folder.
  EXPECT_EQ(json::parse(ReadText(Config("workbench.json")))["workspace"], a);
  // Opening a live folder starts no second SSH process.
  r = Post("/api/projects/open", {{"workspace", a}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ShareProcesses(a), 1u);
  r = Post("/api/projects/open", {{"workspace", b}, {"add", true}, {"activate", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(ReadText(Config("workbench.json")))["workspace"], b);
  EXPECT_EQ(json::parse(ReadText(Config("projects.json")))["paths"], (json{a, b}));
  r = Post("/api/projects/refresh", json::object());
  EXPECT_EQ(r.status, 200) << r.body;

  StopGuest();
  EXPECT_TRUE(Eventually([&] { return ShareProcesses(a) + ShareProcesses(b) == 0; }));
  StartGuest();
  EXPECT_EQ(GuestMountType(a), "fuse.sshfs");
  EXPECT_EQ(GuestMountType(b), "fuse.sshfs");
  EXPECT_EQ(Parse(Get("/api/status"))["project_errors"], json::array());

  // Stopped with no environment process left, removal asks neither the
  // browser nor the guest.
  StopGuest();
  const size_t asked = browser_.Get("/_fake/log").size();
  r = RemoveProject(a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"workspace", b}}));
  EXPECT_EQ(browser_.Get("/_fake/log").size(), asked);
  EXPECT_EQ(json::parse(ReadText(Config("projects.json")))["paths"], (json{b}));
}

// The service started with a published workspace root: the folder browser
// stays inside it.
class PublishedRootTest : public ProjectsTest {
 protected:
  void BeforeStart() override {
    root_ = h_.root() + "/work";
    h_.SetEnv("TOLV_PUBLISHED_WORKSPACE_ROOT", root_);
    std::filesystem::create_directory(root_ + "/.hidden");
    std::filesystem::create_directory(root_ + "/Zeta");
    std::filesystem::create_directory_symlink(root_ + "/A", root_ + "/link");
  }
  std::string root_;
};

TEST_F(PublishedRootTest, TheFolderBrowserListsAndCreatesInsideTheRoot) {
  e2e::Reply r = Get("/api/projects/directories");
  ASSERT_EQ(r.status, 200) << r.body;
  json listing = Parse(r);
  EXPECT_EQ(listing["path"], root_);
  EXPECT_EQ(listing["parent"], "");
  EXPECT_TRUE(listing["selectable"].is_boolean());
  std::vector<std::string> names;
  for (const json& d : listing["directories"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "Zeta"}));
  EXPECT_EQ(listing["directories"][0]["path"], root_ + "/A");

  r = Get("/api/projects/directories?path=B/missing/deeper");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["path"], root_ + "/B");
  r = Get("/api/projects/directories?path=%2Fetc");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "仅允许访问已发布的工作区目录\n");

  r = Post("/api/projects/directories", {{"parent", root_ + "/A"}, {"name", "新的"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["created"], root_ + "/A/新的");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/A/新的").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  r = Post("/api/projects/directories", {{"parent", "/etc"}, {"name", "x"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "仅允许在已发布的工作区目录内新建文件夹\n");
  r = Post("/api/projects/directories", {{"parent", root_}, {"name", ".x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "文件夹名称不能以英文句点开头\n");
}

}  // namespace
}  // namespace tolv
