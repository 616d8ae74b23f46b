// The guest's device in the Environment section of the workbench page, in
// headless Chromium against tolv-fullmode-harness with the real workbench
// account and the stand-in guest. By clicking and typing: the device check
// and the disk space of the running guest, a host-name change refused while
// the guest runs (the focus lands on the refusal), the host name changed
// once it is stopped, a preview of a new identity, and the reset that asks
// first and then runs as its job. Every wait is a generous bound, not a
// measure of speed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/guest/guestprofile/profile.h"
#include "tests/fixtures/broken_storage.h"
#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/instance_identity.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Js;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDeviceResetPagePassword[] = "device reset page 8";

class DeviceResetPageTest : public e2e::FullModePageTest {
 protected:
  DeviceResetPageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    if (::access(e2e::kChromiumPath, X_OK) != 0)
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kDeviceResetPagePassword));
    ASSERT_TRUE(e2e::PrivateCleanupFolders(h_.config_dir()));
    guest::guestprofile::Options o;
    o.hostname = "DESKTOP-OLD1234";
    o.username = "worker";
    auto created = guest::guestprofile::Create(h_.config_dir(), o);
    ASSERT_TRUE(created) << created.error().message();
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string StoredHostname() {
    std::optional<guest::guestprofile::Profile> p;
    EXPECT_FALSE(guest::guestprofile::Load(h_.config_dir(), p));
    return p ? p->hostname : "";
  }
  // Clicks the visible, enabled button with this text in the device panel.
  void Click(const std::string& text) {
    EXPECT_EQ(Eval("(() => { const b = [...document.querySelectorAll('.device-reset-panel button')]"
                   ".find((x) => x.textContent === " + Js(text) +
                   " && !x.disabled && x.offsetParent !== null); if (!b) return false; b.focus(); b.click(); "
                   "return true; })()"),
              true)
        << text << "\n" << Eval("document.querySelector('.device-reset-panel').innerText");
  }
  // Types text into the host-name field, as input events.
  void TypeHostname(const std::string& text) {
    EXPECT_EQ(Eval("(() => { const n = document.querySelector('.field-device_hostname'); if (!n) return false; "
                   "n.focus(); n.value = " + Js(text) +
                   "; n.dispatchEvent(new Event('input', { bubbles: true })); return true; })()"),
              true);
  }
  // The identity lines the panel shows, as "label=value" joined by "\n".
  std::string Lines() {
    json v = Eval("[...document.querySelectorAll('.device-reset-lines dt')].map((d) => d.textContent + '=' + "
                  "d.nextElementSibling.textContent).join('\\n')");
    return v.is_string() ? v.get<std::string>() : "";
  }
};

TEST_F(DeviceResetPageTest, CheckTheDeviceChangeTheHostNameAndResetItByClicking) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(OpenPage());
  ASSERT_TRUE(Wait("document.querySelector('.device-reset-panel')?.dataset.loaded === 'true'"));
  EXPECT_NE(Lines().find("主机名=DESKTOP-OLD1234"), std::string::npos) << Lines();
  EXPECT_EQ(Eval("document.querySelector('.device-reset-blocked').textContent"),
            "环境正在运行，请先停止环境再进行此操作");

  // The device check shows each of its lines.
  Click("检查设备");
  ASSERT_TRUE(Wait("document.querySelectorAll('.device-check-items .device-check-item').length === 4"));
  EXPECT_EQ(Eval("[...document.querySelectorAll('.device-check-item')].map((li) => li.dataset.id)"),
            json::array({"disk", "memory", "services", "hostname"}));
  EXPECT_EQ(Eval("document.querySelector('.device-check-state').hidden"), false);
  EXPECT_EQ(Eval("/^可用 .+，共 .+$/.test(document.querySelector('.device-check-item .device-check-size').textContent)"),
            true)
      << Eval("document.querySelector('.device-check-items').innerText");

  // The disk space, and its clean-up, which asks first.
  Click("查看磁盘空间");
  ASSERT_TRUE(Wait("!document.querySelector('.disk-space-state').hidden"));
  EXPECT_EQ(Eval("document.querySelectorAll('.disk-space-item').length"), 2);
  Click("清理磁盘空间");
  EXPECT_EQ(Eval("document.querySelector('.disk-space-clean').textContent"),
            "确认清理？将删除软件包下载缓存和已归档的系统日志");
  Click("确认清理？将删除软件包下载缓存和已归档的系统日志");
  ASSERT_TRUE(Wait("(() => { const n = document.querySelector('.disk-space-notice'); "
                   "return !n.hidden && n.textContent.startsWith('已释放 '); })()"));

  // A host-name change while the guest runs: refused where it was asked,
  // with the focus on the refusal, and nothing changed.
  const std::string before = Read(Config("guest-profile.json"));
  TypeHostname("STUDIO-PC2");
  Click("修改主机名");
  ASSERT_TRUE(WaitNotice("device-reset-hostname-notice", "环境正在运行，请先停止环境再进行此操作"));
  EXPECT_EQ(Eval("document.activeElement === document.querySelector('.device-reset-hostname-notice')"), true);
  EXPECT_EQ(Read(Config("guest-profile.json")), before);

  // Stopped, the change goes through and the panel shows it.
  ASSERT_NO_FATAL_FAILURE(StopGuest());
  ASSERT_TRUE(e2e::GiveInstanceIdentity(InstanceDir()));
  ASSERT_TRUE(Wait("document.querySelector('.device-reset-blocked').hidden"));
  TypeHostname("STUDIO-PC2");
  Click("修改主机名");
  ASSERT_TRUE(WaitNotice("device-reset-hostname-notice", "主机名已修改，下次启动环境时生效"));
  EXPECT_NE(Lines().find("主机名=STUDIO-PC2"), std::string::npos) << Lines();
  EXPECT_EQ(StoredHostname(), "STUDIO-PC2");

  // A preview shows a fresh identity and stores nothing.
  const std::string renamed = Read(Config("guest-profile.json"));
  Click("预览新身份");
  ASSERT_TRUE(Wait("!document.querySelector('.device-reset-preview-lines').hidden"));
  EXPECT_EQ(Eval("document.querySelector('.device-reset-preview-note').hidden"), false);
  EXPECT_EQ(Read(Config("guest-profile.json")), renamed);

  // The reset asks first; the first click changes nothing.
  Click("重置环境与换机");
  EXPECT_EQ(Eval("document.querySelector('.device-reset-execute').textContent"), "确认重置？旧身份不会保留");
  EXPECT_EQ(Read(Config("guest-profile.json")), renamed);
  Click("确认重置？旧身份不会保留");
  ASSERT_TRUE(WaitNotice("device-reset-notice", "设备已重置"));
  const std::string fresh = StoredHostname();
  EXPECT_NE(fresh, "STUDIO-PC2");
  EXPECT_TRUE(Wait("[...document.querySelectorAll('.device-reset-lines dd')].some((d) => d.textContent === " +
                   Js(fresh) + ")"));
  EXPECT_EQ(Eval("document.querySelector('.device-reset-execute').textContent"), "重置环境与换机");
  EXPECT_EQ(Eval("document.documentElement.scrollWidth <= document.documentElement.clientWidth"), true);
}

// A broken storage: the panel offers its rebuild (the Settings section's
// storage view points to it), which asks first, runs as its job and leaves
// the storage sound (the offer then goes away).
TEST_F(DeviceResetPageTest, RebuildABrokenStorageByClicking) {
  namespace fs = std::filesystem;
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StopGuest());
  ASSERT_NO_FATAL_FAILURE(OpenPage());
  ASSERT_TRUE(Wait("document.querySelector('.device-reset-panel')?.dataset.loaded === 'true'"));
  // Sound storage: no rebuild is offered, nor pointed to from Settings.
  EXPECT_EQ(Eval("document.querySelector('.device-rebuild').hidden"), true);
  EXPECT_EQ(Eval("document.querySelector('.storage-rebuild-pointer').hidden"), true);

  const e2e::BrokenStorage broken = e2e::BreakStorageWithForeignMove(h_.config_dir(), h_.root());
  ASSERT_NE(broken.custom, "");
  e2e::Reply r = Get("/api/environment/storage");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NE(r.body.find("\"recovery\""), std::string::npos) << r.body;

  // Reload: the panel reads the view again.
  Eval("window.beforeReload = true; location.reload(); true");
  ASSERT_TRUE(Wait("window.beforeReload !== true && document.readyState === 'complete'"));
  ASSERT_TRUE(Wait("document.querySelector('.device-reset-panel')?.dataset.canRebuild === 'true'", 60s,
                   "document.querySelector('.device-reset-panel').innerText"));
  EXPECT_EQ(Eval("document.querySelector('.device-rebuild').hidden"), false);
  EXPECT_EQ(Eval("document.querySelector('.device-rebuild-problem').textContent.startsWith('存储问题：')"), true);

  // The Settings section's storage view says the storage waits for its
  // recovery and takes the person to the rebuild.
  EXPECT_EQ(Eval("document.querySelector('.workbench-nav-item[data-section=\"settings\"]').click(); true"), true);
  ASSERT_TRUE(Wait("location.search === '?section=settings' && "
                   "document.querySelector('.storage-panel')?.dataset.loaded === 'true'"));
  ASSERT_TRUE(Wait("document.querySelector('.storage-rebuild-pointer')?.offsetParent !== null", 60s,
                   "document.querySelector('.storage-panel').innerText"));
  EXPECT_EQ(Eval("(() => { const n = document.querySelector('.storage-notice'); return !n.hidden && "
                 "n.textContent.length > 0; })()"),
            true);
  EXPECT_EQ(Eval("(() => { const b = document.querySelector('.storage-rebuild-go'); b.focus(); b.click(); "
                 "return b.textContent; })()"),
            "前往重建环境存储");
  ASSERT_TRUE(Wait("location.search === '' && "
                   "!document.querySelector('.workbench-section-environment').hidden && "
                   "document.querySelector('.workbench-section-settings').hidden"));
  EXPECT_EQ(Eval("document.activeElement === document.querySelector('.device-rebuild-execute')"), true);
  Click("重建环境存储");
  EXPECT_EQ(Eval("document.querySelector('.device-rebuild-execute').textContent"), "确认重建？下次启动将重新安装环境");
  EXPECT_TRUE(fs::is_symlink(Config("state"))) << "the first click only asks";
  Click("确认重建？下次启动将重新安装环境");
  ASSERT_TRUE(WaitNotice("device-rebuild-notice", "环境存储已重建，可以启动环境重新安装"));
  EXPECT_FALSE(fs::is_symlink(Config("state")));
  EXPECT_FALSE(fs::exists(Config("environment-storage-pending.json")));
  EXPECT_TRUE(Wait("document.querySelector('.device-rebuild').hidden"));
  EXPECT_EQ(Eval("document.documentElement.scrollWidth <= document.documentElement.clientWidth"), true);
}

}  // namespace
}  // namespace tolv
