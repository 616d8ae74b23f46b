// The cache maintenance program run on this machine as root over a
// temporary tree: a profile whose homes point into the tree rewrites it,
// and a ps stand-in first on PATH decides which clients run, so the
// machine's own processes do not count.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/guest/cachemaint/cachemaint.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::guest::cachemaint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAccount[] = "0123456789abcdef01234567";

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache maintenance program runs as root";
    ASSERT_TRUE(temp_);
    root_ = temp_.path();
    home_ = root_ + "/home";
    browser_ = root_ + "/browser";
    fs::create_directories(home_);
    fs::create_directories(browser_ + "/profile/Default");
    guestprofile::Profile p;
    p.username = "tolv";
    p.browser_username = "tolv-browser";
    p.work_home = home_;
    p.browser_home = browser_;
    program_ = guestprofile::Linux(&p, ProgramText());
    ASSERT_NE(program_.find("HOME = \"" + home_ + "\""), std::string::npos);
    // The ps stand-in: the lines of ps-comm or ps-args, each "<pid> <text>";
    // it fails while ps-fail exists, or once ps-budget calls are used up.
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    Write(bin_ + "/ps",
          "#!/bin/sh\n"
          "d='" + root_ + "'\n"
          "[ -e \"$d/ps-fail\" ] && exit 1\n"
          "if [ -e \"$d/ps-budget\" ]; then n=$(cat \"$d/ps-budget\"); [ \"$n\" -le 0 ] && exit 1;"
          " echo $((n - 1)) > \"$d/ps-budget\"; fi\n"
          "case \"$*\" in *comm=*) cat \"$d/ps-comm\" 2>/dev/null ;; *) cat \"$d/ps-args\" 2>/dev/null ;; esac\n"
          "exit 0\n");
    ::chmod((bin_ + "/ps").c_str(), 0755);
  }

  json::Value Run(const std::string& request) {
    proc::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-I", "-c", program_};
    cmd.env = {"PATH=" + bin_ + ":/usr/bin:/bin"};
    cmd.in = proc::Input::Data(request);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto out = proc::Run(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return {};
    raw_ = out->out;
    for (unsigned char c : raw_) EXPECT_LT(c, 0x80) << "the output is pure ASCII";
    auto v = json::Parse(raw_);
    EXPECT_TRUE(v) << raw_;
    return v ? *v : json::Value();
  }

  json::Value Inspect() { return Run(R"({"action":"inspect"})"); }

  static const json::Value* Item(const json::Value& inv, std::string_view id) {
    for (const auto& item : inv["items"]) {
      if (item["id"] == id) return &item;
    }
    return nullptr;
  }

  json::Value Clean(const json::Value& inv, const std::vector<std::string>& ids) {
    json::Value req = {{"action", "clean"}, {"scope", inv["scope"]}, {"items", json::Value::array()}};
    for (const auto& id : ids) {
      const json::Value* item = Item(inv, id);
      req["items"].push_back({{"id", id}, {"fingerprint", item ? item->value("fingerprint", "") : ""}});
    }
    return Run(req.dump());
  }

  void Caches() {
    Write(home_ + "/.claude/cache/a.txt", "12345");
    Write(home_ + "/.local/share/workbench/claude-accounts/" + kAccount + "/config/cache/b", "abc");
    Write(home_ + "/.local/share/workbench/claude-accounts/notes/x", "");
    Write(browser_ + "/profile/Default/Cache/data_0", "x");
    Write(home_ + "/.config/Claude/GPUCache/y", "yy");
  }

  static bool IsRefusal(const json::Value& v) {
    return v.value("error", "") == "operation_refused" &&
           v.value("message", "") == "未能完成缓存操作。请重新盘点；已有数据与恢复副本均保留。" &&
           v.value("version", 0) == 1;
  }

  platform::testing::TempDir temp_{"tolv-cacheprog"};
  std::string root_, home_, browser_, bin_, program_, raw_;
};

const std::string kReady = "可再生成缓存；清理会保留恢复副本。";
const std::string kActive = "相关客户端正在运行，缓存已保留；正常退出后可重新盘点。";
const std::string kUnknown = "无法完整核对运行进程，缓存已保留。";
const std::string kProtected = "目录内发现登录、会话、项目或持久磁盘标记，已保留。";
const std::string kUnsafe = "目录包含链接、挂载点或特殊文件，已保留。";

TEST_F(ProgramTest, InventoryOfAnEmptyHome) {
  auto inv = Inspect();
  EXPECT_EQ(inv["version"], 1);
  EXPECT_EQ(inv["platform"], "linux");
  const std::string scope = inv.value("scope", "");
  EXPECT_EQ(scope.size(), 64u);
  std::vector<std::string> ids;
  for (const auto& item : inv["items"]) {
    ids.push_back(item["id"]);
    EXPECT_EQ(item["state"], "absent");
    EXPECT_EQ(item["reason"], "未发现此缓存。");
    EXPECT_FALSE(item.contains("fingerprint"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cli-default", "browser-0", "browser-1", "browser-2",
                                           "desktop-0", "desktop-1", "desktop-2"}));
  EXPECT_EQ(inv["protected"],
            json::Parse(R"([{"title":"账户、会话与自定义设置","present":0,"unknown":0},)"
                        R"({"title":"全局账户配置","present":0,"unknown":0},)"
                        R"({"title":"网站登录与会话存储","present":0,"unknown":0}])")
                .value());
  EXPECT_EQ(inv["batches"], json::Value::array());
  EXPECT_EQ(inv["notice"],
            "仅查看缓存元数据与受保护位置的存在状态，不读取凭据、Cookie 值或会话正文。"
            "系统凭据库、项目内容和持久磁盘不参与扫描。");
  EXPECT_NE(raw_.find("\\u"), std::string::npos) << "non-ASCII characters are escaped";
  EXPECT_EQ(Inspect()["scope"], scope) << "the scope is stable";
}

TEST_F(ProgramTest, InventoryStatesTitlesLocationsAndFingerprints) {
  Caches();
  Write(home_ + "/.claude/settings.json", "{}");
  Write(home_ + "/.claude.json", "{}");
  Write(browser_ + "/profile/Default/Cookies", "");
  auto inv = Inspect();
  struct Want {
    std::string id, title, location, state;
    int64_t bytes, files;
  };
  const Want want[] = {
      {"cli-default", "Claude Code · 默认账户缓存", "~/.claude/cache", "ready", 5, 1},
      {std::string("cli-") + kAccount, "Claude Code · 独立账户 1缓存",
       std::string("~/.local/share/workbench/claude-accounts/") + kAccount + "/config/cache", "ready",
       3, 1},
      {"browser-0", "浏览器 · Cache", "浏览器专用资料/Cache", "ready", 1, 1},
      {"browser-1", "浏览器 · Code Cache", "浏览器专用资料/Code Cache", "absent", 0, 0},
      {"desktop-2", "Claude Desktop · GPUCache", "~/.config/Claude/GPUCache", "ready", 2, 1},
  };
  for (const auto& w : want) {
    const json::Value* item = Item(inv, w.id);
    ASSERT_NE(item, nullptr) << w.id;
    EXPECT_EQ((*item)["title"], w.title) << w.id;
    EXPECT_EQ((*item)["location"], w.location) << w.id;
    EXPECT_EQ((*item)["state"], w.state) << w.id;
    EXPECT_EQ((*item)["bytes"], w.bytes) << w.id;
    EXPECT_EQ((*item)["files"], w.files) << w.id;
    if (w.state == "ready") {
      EXPECT_EQ((*item)["reason"], kReady);
      EXPECT_EQ(item->value("fingerprint", "").size(), 64u) << w.id;
    }
  }
  EXPECT_EQ(inv["items"].size(), 8u);
  EXPECT_EQ(inv["protected"][0]["present"], 1);
  EXPECT_EQ(inv["protected"][1]["present"], 1);
  EXPECT_EQ(inv["protected"][2]["present"], 1);

  // A changed file changes the fingerprint; an unchanged tree keeps it.
  const std::string before = Item(inv, "cli-default")->value("fingerprint", "");
  EXPECT_EQ(Item(Inspect(), "cli-default")->value("fingerprint", ""), before);
  Write(home_ + "/.claude/cache/a.txt", "123456");
  EXPECT_NE(Item(Inspect(), "cli-default")->value("fingerprint", ""), before);
}

TEST_F(ProgramTest, UnsafeAndProtectedCachesAreBlocked) {
  Write(home_ + "/.claude/cache/sub/settings.json", "{}");
  Write(browser_ + "/profile/Default/Cache/disk.QCOW2", "");
  Write(browser_ + "/profile/Default/Code Cache/f", "");
  fs::create_symlink("/etc/passwd", browser_ + "/profile/Default/Code Cache/link");
  Write(browser_ + "/profile/Default/GPUCache/f", "");
  fs::create_hard_link(browser_ + "/profile/Default/GPUCache/f", root_ + "/other-link");
  fs::create_directories(home_ + "/.config/Claude");
  fs::create_symlink(root_, home_ + "/.config/Claude/Cache");
  auto inv = Inspect();
  EXPECT_EQ((*Item(inv, "cli-default"))["reason"], kProtected);
  EXPECT_EQ((*Item(inv, "browser-0"))["reason"], kProtected);
  EXPECT_EQ((*Item(inv, "browser-1"))["reason"], kUnsafe);
  EXPECT_EQ((*Item(inv, "browser-2"))["reason"], kUnsafe);
  EXPECT_EQ((*Item(inv, "desktop-0"))["reason"], kUnsafe) << "the target itself is a link";
  for (const char* id : {"cli-default", "browser-0", "browser-1", "browser-2", "desktop-0"}) {
    EXPECT_EQ((*Item(inv, id))["state"], "blocked") << id;
    EXPECT_FALSE(Item(inv, id)->contains("fingerprint")) << id;
  }
  // A blocked item is never moved.
  EXPECT_TRUE(IsRefusal(Clean(inv, {"cli-default"})));
  EXPECT_TRUE(fs::exists(home_ + "/.claude/cache/sub/settings.json"));
}

TEST_F(ProgramTest, TooManyEntries) {
  const std::string dir = home_ + "/.claude/cache";
  fs::create_directories(dir);
  for (int i = 0; i <= 50000; ++i) {
    int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto inv = Inspect();
  EXPECT_EQ((*Item(inv, "cli-default"))["reason"], "文件数量超过本次盘点上限，已保留。");
  ::unlink((dir + "/50000").c_str());
  EXPECT_EQ((*Item(Inspect(), "cli-default"))["state"], "ready") << "50000 entries are fine";
}

TEST_F(ProgramTest, RunningClientsBlockTheirCaches) {
  Caches();
  Write(root_ + "/ps-comm", "4242 claude\n77 bash\n");
  Write(root_ + "/ps-args", "4242 claude --resume\n77 bash\n");
  auto inv = Inspect();
  EXPECT_EQ((*Item(inv, "cli-default"))["reason"], kActive);
  EXPECT_EQ((*Item(inv, std::string("cli-") + kAccount))["reason"], kActive);
  EXPECT_EQ((*Item(inv, "desktop-2"))["reason"], kActive) << "the name counts for the desktop too";
  EXPECT_EQ((*Item(inv, "browser-0"))["state"], "ready");

  Write(root_ + "/ps-comm", "10 chromium\n11 node\n");
  Write(root_ + "/ps-args", "10 chromium --x\n11 node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js\n");
  inv = Inspect();
  EXPECT_EQ((*Item(inv, "browser-0"))["reason"], kActive);
  EXPECT_EQ((*Item(inv, "cli-default"))["reason"], kActive);
  EXPECT_EQ((*Item(inv, "desktop-2"))["state"], "ready");

  Write(root_ + "/ps-fail", "");
  inv = Inspect();
  for (const auto& item : inv["items"]) {
    if (item["state"] == "absent") continue;
    EXPECT_EQ(item["state"], "blocked") << item["id"];
    EXPECT_EQ(item["reason"], kUnknown) << item["id"];
  }
}

TEST_F(ProgramTest, CleanThenRestore) {
  Caches();
  auto inv = Inspect();
  const std::string fp = Item(inv, "cli-default")->value("fingerprint", "");
  auto clean = Clean(inv, {"cli-default", "desktop-2"});
  ASSERT_EQ(clean.value("status", ""), "complete") << raw_;
  const std::string batch = clean.value("batch", "");
  ASSERT_EQ(batch.size(), 32u);
  EXPECT_EQ(clean["outcomes"],
            json::Parse(R"([{"id":"cli-default","state":"moved","reason":"已移入恢复批次，登录和工作资料保留。"},)"
                        R"({"id":"desktop-2","state":"moved","reason":"已移入恢复批次，登录和工作资料保留。"}])")
                .value());
  const std::string recovery = home_ + "/.cache-maintenance-recovery";
  EXPECT_EQ(ModeOf(recovery), 0700u);
  EXPECT_EQ(ModeOf(recovery + "/" + batch), 0700u);
  EXPECT_EQ(ModeOf(recovery + "/" + batch + "/receipt.json"), 0600u);
  EXPECT_EQ(ModeOf(recovery + "/.operation-lock"), 0600u);
  EXPECT_FALSE(fs::exists(home_ + "/.claude/cache"));
  EXPECT_EQ(Read(recovery + "/" + batch + "/cli-default/a.txt"), "12345");
  auto receipt = json::Parse(Read(recovery + "/" + batch + "/receipt.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["items"][0]["state"], "moved");
  EXPECT_EQ((*receipt)["items"][0]["fingerprint"], fp);

  inv = Inspect();
  EXPECT_EQ((*Item(inv, "cli-default"))["state"], "absent");
  ASSERT_EQ(inv["batches"].size(), 1u);
  EXPECT_EQ(inv["batches"][0]["id"], batch);
  EXPECT_EQ(inv["batches"][0]["count"], 2);

  // The desktop cache was made anew in the meantime: it is kept, and the
  // batch copy too.
  Write(home_ + "/.config/Claude/GPUCache/new", "n");
  auto restore = Run(R"({"action":"restore","batch":")" + batch + "\"}");
  EXPECT_EQ(restore.value("status", ""), "partial") << raw_;
  EXPECT_EQ(restore["outcomes"],
            json::Parse(R"([{"id":"cli-default","state":"restored","reason":"已恢复缓存。"},)"
                        R"({"id":"desktop-2","state":"failed","reason":"原位置已生成新数据，恢复不会覆盖它；原恢复副本已保留。"}])")
                .value());
  EXPECT_EQ(Read(home_ + "/.claude/cache/a.txt"), "12345");
  EXPECT_EQ(Item(Inspect(), "cli-default")->value("fingerprint", ""), fp)
      << "the same directory is back";
  EXPECT_EQ(Read(recovery + "/" + batch + "/desktop-2/y"), "yy");
  EXPECT_EQ(Read(home_ + "/.config/Claude/GPUCache/new"), "n");

  // Restoring again touches only what is left.
  fs::remove_all(home_ + "/.config/Claude/GPUCache");
  restore = Run(R"({"action":"restore","batch":")" + batch + "\"}");
  EXPECT_EQ(restore.value("status", ""), "complete") << raw_;
  EXPECT_EQ(restore["outcomes"].size(), 1u);
  EXPECT_EQ(Read(home_ + "/.config/Claude/GPUCache/y"), "yy");
  EXPECT_EQ(Inspect()["batches"], json::Value::array());
}

TEST_F(ProgramTest, ReceiptIsWrittenBeforeTheFirstMove) {
  Caches();
  auto inv = Inspect();
  // The fresh inventory of the clean takes two ps calls; the role check
  // before the first move finds the list unreadable.
  Write(root_ + "/ps-budget", "2\n");
  auto clean = Clean(inv, {"cli-default"});
  EXPECT_EQ(clean.value("status", ""), "partial") << raw_;
  EXPECT_EQ(clean["outcomes"][0]["state"], "failed");
  EXPECT_EQ(clean["outcomes"][0]["reason"], kUnknown);
  const std::string batch = clean.value("batch", "");
  auto receipt =
      json::Parse(Read(home_ + "/.cache-maintenance-recovery/" + batch + "/receipt.json"));
  ASSERT_TRUE(receipt) << "the receipt exists although nothing moved";
  EXPECT_EQ((*receipt)["items"][0]["state"], "pending");
  EXPECT_EQ((*receipt)["scope"], inv["scope"]);
  EXPECT_TRUE(fs::exists(home_ + "/.claude/cache/a.txt"));
}

TEST_F(ProgramTest, RefusedRequests) {
  Caches();
  auto inv = Inspect();
  const std::string scope = inv["scope"];
  const std::string fp = Item(inv, "cli-default")->value("fingerprint", "");
  const std::string item = R"({"id":"cli-default","fingerprint":")" + fp + "\"}";
  for (const std::string req : {
           std::string(R"({"action":"inspect","other":1})"),
           std::string(R"({"action":"remove"})"),
           std::string("[1]"),
           std::string(R"({"action":"clean","scope":"x","items":[)") + item + "]}",
           R"({"action":"clean","scope":")" + scope + R"(","items":[]})",
           R"({"action":"clean","scope":")" + scope + R"(","items":[)" + item + "," + item + "]}",
           R"({"action":"clean","scope":")" + scope +
               R"(","items":[{"id":"cli-default","fingerprint":")" + std::string(64, '0') + "\"}]}",
           R"({"action":"clean","scope":")" + scope +
               R"(","items":[{"id":"cli-default","fingerprint":")" + fp + R"(","x":1}]})",
           std::string(R"({"action":"restore","batch":"0123456789abcdef0123456789abcdeF"})"),
           std::string(R"({"action":"restore","batch":"0123456789abcdef0123456789abcdef"})"),
           std::string(R"({"action":"inspect","profile":")") + std::string(40000, 'x') + "\"}",
       }) {
    EXPECT_TRUE(IsRefusal(Run(req))) << req.substr(0, 120) << " -> " << raw_;
  }
  EXPECT_TRUE(fs::exists(home_ + "/.claude/cache/a.txt"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache-maintenance-recovery/0123456789abcdef0123456789abcdef"));
}

TEST_F(ProgramTest, HeldLockRefusesCleanAndRestore) {
  Caches();
  auto inv = Inspect();
  const std::string recovery = home_ + "/.cache-maintenance-recovery";
  fs::create_directories(recovery);
  ::chmod(recovery.c_str(), 0700);
  int fd = ::open((recovery + "/.operation-lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(IsRefusal(Clean(inv, {"cli-default"})));
  EXPECT_TRUE(fs::exists(home_ + "/.claude/cache/a.txt"));
  ::close(fd);
  EXPECT_EQ(Clean(inv, {"cli-default"}).value("status", ""), "complete") << raw_;

  // A recovery folder that others may read is refused.
  ::chmod(recovery.c_str(), 0755);
  inv = Inspect();
  EXPECT_TRUE(IsRefusal(Clean(inv, {"desktop-2"})));
}

TEST_F(ProgramTest, MoreThanAHundredAccountEntriesRefuseTheWholeRequest) {
  const std::string dir = home_ + "/.local/share/workbench/claude-accounts";
  for (int i = 0; i < 100; ++i) fs::create_directories(dir + "/e" + std::to_string(i));
  EXPECT_FALSE(IsRefusal(Inspect()));
  fs::create_directories(dir + "/e100");
  EXPECT_TRUE(IsRefusal(Inspect()));
}

TEST_F(ProgramTest, FormerDataRootIsUsedWhenTheCurrentOneIsMissing) {
  Write(home_ + "/.local/share/tolv/claude-accounts/" + kAccount + "/config/cache/f", "1");
  auto inv = Inspect();
  const json::Value* item = Item(inv, std::string("cli-") + kAccount);
  ASSERT_NE(item, nullptr) << raw_;
  EXPECT_EQ((*item)["location"],
            std::string("~/.local/share/tolv/claude-accounts/") + kAccount + "/config/cache");
}

}  // namespace
}  // namespace tolv::guest::cachemaint
