// The desktop routes of a served full-mode harness before any environment
// runs, and in a container environment: every refusal answers its own text,
// starts no job and leaves the Claude accounts file as it was; the pending
// desktop and a rename are saved there, each save raising the revision.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using platform::testing::Exists;
using platform::testing::ReadFile;

constexpr const char* kUnknownDesktop = "0123456789abcdef01234567";

struct RouteCase {
  const char* method;
  std::string target;
  std::string body;
  int status;
  const char* text;  // nullptr: any text
};

class DesktopRoutesE2ETest : public e2e::FullModeTest {
 protected:
  DesktopRoutesE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareHarness()); }

  std::string AccountsFile() { return Config("claude-accounts.json"); }
  uint64_t Revision() {
    json s = Parse(Get("/api/status"));
    return s.is_object() ? s.value("desktop_catalog_revision", uint64_t{999}) : 999;
  }
  void InstallPlugin() {
    std::filesystem::create_directories(Config("plugins"));
    std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, Config("plugins/viewer-kit"),
                          std::filesystem::copy_options::recursive);
    // The same applications declared by a host plugin.
    std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, Config("plugins/host-kit"),
                          std::filesystem::copy_options::recursive);
    json manifest = json::parse(ReadFile(Config("plugins/host-kit/plugin.json")));
    manifest["name"] = "host-kit";
    manifest["kind"] = "host";
    platform::testing::WriteFile(Config("plugins/host-kit/plugin.json"), manifest.dump(), 0644);
  }
  void Expect(const std::vector<RouteCase>& cases) {
    for (const RouteCase& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
      e2e::Reply r = Send(c.method, c.target, c.body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.text) EXPECT_EQ(r.body, c.text);
    }
  }
  // A JSON POST from the desktop shell's trusted view: the session cookie
  // with the view's proof beside it.
  e2e::Reply TrustedPost(const std::string& target, const json& body) {
    e2e::Request req;
    req.method = "POST";
    req.target = target;
    const std::string view = cookie_.substr(0, cookie_.find('=')) + "-desktop=" +
                             crypto::TrustedViewProof(h_.control().token);
    req.headers = {{"Origin", h_.control().origin},
                   {"Cookie", cookie_ + "; " + view},
                   {"Content-Type", "application/json"}};
    req.body = body.dump();
    std::optional<e2e::Reply> r = h_.Send(req);
    EXPECT_TRUE(r) << target;
    return r ? *std::move(r) : e2e::Reply{};
  }
  // An unknown plugin, an unknown app and a host plugin's app: not found,
  // with or without a container.
  static std::vector<RouteCase> UnknownApps() {
    std::vector<RouteCase> cases;
    for (const char* target : {"no-such-kit/viewer/status", "viewer-kit/nothing/status",
                               "host-kit/viewer/status", "host-kit/viewer/start"}) {
      const std::string path = std::string("/api/desktop-apps/") + target;
      const bool post = path.ends_with("/start");
      cases.push_back({post ? "POST" : "GET", path, post ? "{}" : "", 404,
                       "插件未启用，或这个版本的 Tolv 还不能运行它的应用\n"});
    }
    return cases;
  }
  // No job ever ran: the status names none.
  void ExpectNoJob() {
    json s = Parse(Get("/api/status"));
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["job"].value("id", ""), "") << s.dump();
  }
};

TEST_F(DesktopRoutesE2ETest, WithoutAnEnvironmentTheRoutesRefuseAndChangeNoFile) {
  InstallPlugin();
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string apps = "/api/desktop-apps/viewer-kit/viewer/";
  Expect({
      // The Claude Desktop routes' own refusals are the wiring test's; here
      // only that they start nothing and write nothing.
      {"POST", "/api/claude-desktop/start", "{}", 409, "请先启动 Tolv 环境\n"},
      {"POST", "/api/desktop-instances", R"({"account_id":"acct-none"})", 400,
       "未找到所属账号\n"},
      {"GET", "/api/desktop-instances/default/vnc", "", 404, "404 page not found\n"},
      {"GET", std::string("/api/desktop-instances/") + kUnknownDesktop + "/start", "", 404,
       "404 page not found\n"},
      {"POST", std::string("/api/desktop-instances/") + kUnknownDesktop + "/vnc", "{}", 404,
       "404 page not found\n"},
      // Desktop applications.
      {"GET", apps + "start", "", 404, "404 page not found\n"},
      {"POST", apps + "status", "{}", 404, "404 page not found\n"},
      {"HEAD", apps + "install", "", 404, nullptr},
      {"GET", apps + "status", "", 409, "请先启动 Tolv 环境\n"},
      {"POST", apps + "resize", R"({"width":10,"height":10})", 400, "画面尺寸无效\n"},
      {"POST", apps + "resize", R"({"width":100000,"height":800})", 400, "画面尺寸无效\n"},
      {"POST", apps + "start", R"({"x":1})", 400, nullptr},
      {"POST", apps + "start", "{}", 409, "请先启动 Tolv 环境\n"},
      {"POST", apps + "stop", "{}", 409, "请先启动 Tolv 环境\n"},
      {"POST", apps + "install", "{}", 409, "请先启动 Tolv 环境\n"},
      {"POST", apps + "update", "{}", 409, "请先启动 Tolv 环境\n"},
      {"POST", apps + "remove", "{}", 409, "请先启动 Tolv 环境\n"},
  });
  Expect(UnknownApps());
  e2e::Reply r = PostBytes(apps + "start", "{}", "text/plain");
  EXPECT_EQ(r.status, 415) << r.body;
  r = Get("/api/claude-desktop/vnc-credentials");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  // No refusal wrote the accounts file or started a job.
  EXPECT_FALSE(Exists(AccountsFile()));
  ExpectNoJob();

  // The pending desktop: saved, then answered again without a save.
  const uint64_t start = Revision();
  r = Post("/api/desktop-instances", {{"account_id", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json pending = Parse(r);
  ASSERT_TRUE(pending.is_object()) << r.body;
  const std::string id = pending.value("id", "");
  EXPECT_EQ(id.size(), 24u) << r.body;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(pending.value("number", -1), 0);
  EXPECT_EQ(pending.value("label", ""), "待登录 Desktop");
  EXPECT_EQ(platform::testing::ModeOf(AccountsFile()), 0600u);
  EXPECT_EQ(json::parse(ReadFile(AccountsFile())).value("pending_desktop", ""), id);
  EXPECT_EQ(Revision(), start + 1);
  r = Post("/api/desktop-instances", {{"account_id", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r).value("id", ""), id);

  // A rename is trimmed and saved.
  const uint64_t before_rename = Revision();
  r = Post("/api/desktop-instances/" + id + "/metadata", {{"label", "  Work  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(ReadFile(AccountsFile()))["desktop_labels"].value(id, ""), "Work");
  EXPECT_EQ(Revision(), before_rename + 1);

  // Refusals of a saved catalogue: none changes the file or the revision.
  const std::string saved = ReadFile(AccountsFile());
  const uint64_t revision = Revision();
  const std::string meta = "/api/desktop-instances/" + id + "/metadata";
  const char* bad_label = "Desktop 名称需要 1 至 100 个字符，不能含控制字符\n";
  Expect({
      {"POST", meta, R"({"label":""})", 400, bad_label},
      {"POST", meta, R"({"label":"   "})", 400, bad_label},
      {"POST", meta, json{{"label", std::string(101, 'a')}}.dump(), 400, bad_label},
      {"POST", meta, R"({"label":"a\u0007b"})", 400, bad_label},
      {"POST", meta, "{}", 400, "请填写 Desktop 名称\n"},
      {"POST", "/api/desktop-instances/NOT-AN-ID/metadata", R"({"label":"x"})", 404,
       "404 page not found\n"},
      {"POST", std::string("/api/desktop-instances/") + kUnknownDesktop + "/metadata",
       R"({"label":"x"})", 404, "404 page not found\n"},
      {"DELETE", "/api/desktop-instances/default", "", 409, "请先启动环境\n"},
      {"DELETE", "/api/desktop-instances/" + id, "", 409, "请先启动环境\n"},
      {"POST", "/api/desktop-instances/restore-default", R"({"confirm":true})", 403,
       "请从本机工作台恢复默认 Desktop\n"},
      {"POST", "/api/desktop-instances/restore-default", R"({"confirm":false})", 403,
       "请从本机工作台恢复默认 Desktop\n"},
      {"POST", "/api/desktop-instances/" + id + "/start", R"({"x":1})", 400, nullptr},
      {"POST", "/api/desktop-instances/" + id + "/start", "{}", 409, "请先启动环境\n"},
      {"POST", "/api/desktop-instances", R"({"account_id":"acct-none"})", 400,
       "未找到所属账号\n"},
  });
  // From the trusted view the restore checks its confirmation, then the
  // environment.
  r = TrustedPost("/api/desktop-instances/restore-default", {{"confirm", false}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请确认恢复默认 Desktop\n");
  r = TrustedPost("/api/desktop-instances/restore-default", json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请确认恢复默认 Desktop\n");
  r = TrustedPost("/api/desktop-instances/restore-default", {{"confirm", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先启动环境\n");
  EXPECT_EQ(ReadFile(AccountsFile()), saved);
  EXPECT_EQ(Revision(), revision);
  ExpectNoJob();
}

TEST_F(DesktopRoutesE2ETest, AContainerEnvironmentHasNoAccountDesktopsOrPluginApps) {
  InstallPlugin();
  ASSERT_NO_FATAL_FAILURE(WriteConfig("container.json",
                                      {{"engine", "podman"},
                                       {"executable", "/nonexistent/podman"},
                                       {"image", "sha256:" + std::string(64, 'a')},
                                       {"cpus", 2},
                                       {"memory_bytes", 1073741824}}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  e2e::Reply r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Parse(r).value("supported", true)) << r.body;
  const char* none = "此环境尚未支持独立 Desktop\n";
  const std::string inst = std::string("/api/desktop-instances/") + kUnknownDesktop;
  Expect({
      {"POST", "/api/desktop-instances", R"({"account_id":""})", 501, none},
      {"POST", "/api/desktop-instances/default/metadata", R"({"label":"x"})", 501, none},
      {"DELETE", "/api/desktop-instances/default", "", 501, none},
      {"POST", inst + "/start", "{}", 501, none},
      {"POST", inst + "/stop", "{}", 501, none},
      {"GET", inst + "/vnc-credentials", "", 501, none},
      // The restore checks its proof first.
      {"POST", "/api/desktop-instances/restore-default", R"({"confirm":true})", 403,
       "请从本机工作台恢复默认 Desktop\n"},
      {"GET", "/api/desktop-apps/viewer-kit/viewer/status", "", 501,
       "此环境暂不支持插件桌面应用\n"},
  });
  Expect(UnknownApps());
  r = TrustedPost("/api/desktop-instances/restore-default", {{"confirm", false}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请确认恢复默认 Desktop\n");
  r = TrustedPost("/api/desktop-instances/restore-default", {{"confirm", true}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, none);
  EXPECT_FALSE(Exists(AccountsFile()));
  ExpectNoJob();
}

// With the session made the workbench's own and no X server in the guest,
// the display cannot be shown: the stream is refused with its text and the
// failed sync is logged.
TEST_F(DesktopRoutesE2ETest, AnOwnedSessionWithoutAnXServerRefusesItsDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  e2e::GuestOutcome g = InGuest(
      "set -e; sudo install -d -o tolv -m 0700 /run/desktop-session; "
      "sudo -u tolv touch /run/desktop-session/keyring-ready");
  ASSERT_EQ(g.code, 0) << g.err;
  e2e::Reply r = Get("/api/claude-desktop/vnc");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "无法恢复 Claude Desktop 画面，请重新连接\n");
  const std::string warning = "应用窗口显示状态未能同步：";
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::ReadAll(Config("logs/events.jsonl")).find(warning) != std::string::npos;
  })) << e2e::ReadAll(Config("logs/events.jsonl"));
}

// The Claude Desktop state in the stand-in guest: ten simultaneous reads of
// an empty cache share one probe, as the guest's systemctl log counts, and
// a reply is reused for two seconds and probed again after.
TEST_F(DesktopRoutesE2ETest, TheStateIsProbedOnceForSimultaneousReadsAndReusedForTwoSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  // Past the life of any reply the start may have left.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(InGuest("sudo truncate -s 0 /run/standin/systemctl.log").code, 0);
  auto probes = [&] {
    e2e::GuestOutcome g =
        InGuest("grep -c 'is-active desktop-session.service' /run/standin/systemctl.log; true");
    return std::stoi("0" + g.out);
  };
  std::vector<int> statuses(10);
  std::vector<std::thread> readers;
  for (int& status : statuses) {
    readers.emplace_back([&] { status = Get("/api/claude-desktop").status; });
  }
  for (std::thread& t : readers) t.join();
  // At once again, within the two seconds: the same reply, no probe.
  EXPECT_EQ(Get("/api/claude-desktop").status, 200);
  EXPECT_EQ(statuses, std::vector<int>(10, 200));
  EXPECT_EQ(probes(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Get("/api/claude-desktop").status, 200);
  EXPECT_EQ(probes(), 2);
}

}  // namespace
}  // namespace tolv
