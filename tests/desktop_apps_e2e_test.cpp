// Plugin desktop applications through the service's routes against the
// stand-in guest, with the fixture plugin in the profile folder: the state
// query runs there for real, before and after an install record exists;
// an installed application opens and closes; and the install, update and
// removal jobs run the guest's install and removal scripts behind the
// service's install proxy, against the fake vendor site on this machine.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/vendor_site.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

class DesktopAppsE2ETest : public e2e::FullModeTest {
 protected:
  DesktopAppsE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
  }
  // The fixture application's state; its id in id (empty without one).
  e2e::Reply AppStatus(std::string& id) {
    e2e::Reply r = Get("/api/desktop-apps/viewer-kit/viewer/status");
    const json v = json::parse(r.body, nullptr, false);
    id = v.is_object() ? v.value("id", "") : "";
    return r;
  }
  // The fixture plugin in the profile's plugin folder, then the guest,
  // whose commands here share one connection.
  void StartGuestWithPlugin() {
    std::filesystem::create_directories(Config("plugins"));
    std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, Config("plugins/viewer-kit"),
                          std::filesystem::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    ASSERT_NO_FATAL_FAILURE(ShareGuestConnection());
  }
};

TEST_F(DesktopAppsE2ETest, TheStateComesFromTheRecordInTheGuest) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuestWithPlugin());
  std::string id;
  e2e::Reply r = AppStatus(id);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(id.size(), 24u) << r.body;
  EXPECT_EQ(r.body, R"({"id":")" + id +
                        R"(","installed":false,"running":false,"failed":false})"
                        "\n");

  // The record an install writes (root, 0644).
  const std::string record =
      R"({"source":"deb","version":"1.3","command":["/usr/bin/viewer"],"schemes":["viewer"],)"
      R"("vendor_files":[],"package":"viewer","previous_version":"1.2"})";
  e2e::GuestOutcome g =
      InGuest("sudo install -d -m 0755 /usr/local/lib/desktop-apps/" + id +
                  " && sudo tee /usr/local/lib/desktop-apps/" + id +
                  "/app.json >/dev/null && sudo chmod 0644 /usr/local/lib/desktop-apps/" + id +
                  "/app.json && echo ok",
              record);
  ASSERT_EQ(g.out, "ok\n") << g.err;
  r = Get("/api/desktop-apps/viewer-kit/viewer/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"id":")" + id +
          R"(","installed":true,"version":"1.3","previous_version":"1.2","running":false,"failed":false})"
          "\n");
}

// An installed application opens through the service in its own unit, in
// a guest whose SSH login is the work user: its display, keyring and
// process are there until the close; a missing program is named.
TEST_F(DesktopAppsE2ETest, AnInstalledApplicationOpensInItsUnitAndCloses) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
  ASSERT_NO_FATAL_FAILURE(WriteConfig(
      "standin-guest.json",
      {{"overlays", {"/usr/bin", "/usr/lib", "/opt"}}, {"work_sudo", true}, {"login", "tolv"}}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
  ASSERT_NO_FATAL_FAILURE(StartGuestWithPlugin());
  std::string id;
  e2e::Reply r = AppStatus(id);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(id.size(), 24u) << r.body;
  const std::string record =
      R"({"source":"archive","version":"2.0","command":["/opt/viewer/viewer"],"schemes":["viewer"],"vendor_files":[]})";
  e2e::GuestOutcome g = InGuest(
      "set -e; sudo install -d -m 0755 /opt/viewer /usr/local/lib/desktop-apps/" + id +
          " /usr/local/lib /usr/local/libexec; sudo install -m 0755 /dev/stdin /opt/viewer/viewer; "
          "printf '%s' '" +
          record + "' | sudo install -m 0644 /dev/stdin /usr/local/lib/desktop-apps/" + id +
          "/app.json; echo ok",
      e2e::ReadAll(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/claude-desktop"));
  ASSERT_EQ(g.out, "ok\n") << g.err;

  const std::string base = "/api/desktop-apps/viewer-kit/viewer/";
  auto status_until = [&](const std::function<bool(const json&)>& done) {
    json s;
    EXPECT_TRUE(e2e::Eventually([&] {
      s = json::parse(Get(base + "status").body, nullptr, false);
      return s.is_object() && done(s);
    })) << s.dump();
    return s;
  };
  r = Post(base + "start", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json s =
      status_until([](const json& v) { return v.value("running", false) || v.contains("error"); });
  ASSERT_TRUE(s.value("running", false)) << s.dump();
  g = InGuest(
      "systemctl is-active desktop-" + id + ".service; cd /run/desktop-" + id +
      " && test -e keyring-ready && test -s display && grep '^0::' /proc/$(cat app-pid)/cgroup");
  EXPECT_EQ(g.out, "active\n0::/system.slice/desktop-" + id + ".service\n") << g.err;
  r = Get(base + "vnc-credentials");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");

  r = Post(base + "stop", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  status_until([](const json& v) { return !v.value("running", true) && !v.value("busy", false); });
  EXPECT_EQ(InGuest("systemctl is-active desktop-" + id + ".service; true").out, "inactive\n");

  // Without its program the open fails with the repair text.
  ASSERT_EQ(InGuest("sudo rm /opt/viewer/viewer").code, 0);
  r = Post(base + "start", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  s = status_until([](const json& v) { return v.contains("error"); });
  EXPECT_EQ(s.value("error", ""), "Viewer 的程序缺失，请点击“更新 / 修复安装”") << s.dump();
}


using e2e::OnHost;
using e2e::WriteHostFile;

// The fingerprint the fixture plugin declares for its APT source, which
// no key of the vendor site has.
constexpr char kFixtureFingerprint[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// The install, update and removal jobs of the fixture's three applications
// (a .deb release, an archive release and a signed APT source) against the
// fake vendor site (tests/fixtures/fake_vendor_site) on this machine. The
// guest reaches it as a vendor's site is reached: its downloads go to the
// service's install proxy (which may tunnel to the two vendor hosts), the
// proxy dials through the environment's egress, here a SOCKS5 proxy that
// sends every host to the site, whose throw-away CA only the guest trusts.
// The guest's apt-get is the fake one, installing the site's packages with
// dpkg.
class DesktopAppInstallE2ETest : public DesktopAppsE2ETest {
 protected:
  void SetUp() override {
    DesktopAppsE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    arch_ = base::TrimSpace(OnHost("dpkg --print-architecture").out);
    ASSERT_FALSE(arch_.empty());
    ASSERT_NO_FATAL_FAILURE(StartSite());
    ASSERT_NO_FATAL_FAILURE(MakeVendorKey());
    // The downloads retried here go on at once: the pauses between
    // attempts (2 s, then 4 s) are the unit tests' (internal/desktop/desktopapps).
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "harness.json", {{"account", "real"},
                         {"proxy_port", site_.egress_port()},
                         {"maintenance_hosts", {"downloads.example.test", "packages.example.test"}},
                         {"desktop_app_retry_pause", 0}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "standin-guest.json",
        {{"overlays", {"/usr/bin", "/usr/lib", "/usr/share", "/opt", "/var/lib/dpkg"}},
         {"work_sudo", true},
         {"login", "tolv"}}));
    if (tls12_) ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"install_tls12_compat", true}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
    ASSERT_NO_FATAL_FAILURE(StartGuestWithPlugin());
    ASSERT_NO_FATAL_FAILURE(PrepareGuest());
    for (const char* app : {"viewer", "notes", "player"}) {
      std::string id;
      ASSERT_EQ(AppStatus(app, id).status, 200);
      ASSERT_EQ(id.size(), 24u);
      ids_[app] = id;
    }
  }
  void TearDown() override {
    DesktopAppsE2ETest::TearDown();
    site_.Stop();
  }

  // The site, serving site_root_, and the egress's stand-in that sends
  // every connection there.
  void StartSite() {
    ASSERT_NO_FATAL_FAILURE(site_.Start(h_.root()));
    site_root_ = site_.root();
    site_log_ = site_.log();
    ca_pem_ = site_.ca_pem();
    for (const char* d : {"releases", "viewer", "notes"})
      std::filesystem::create_directories(site_root_ + "/" + d);
  }

  // The vendor's signing key: the public key at the site's /key.asc, its
  // fingerprint in fingerprint_.
  void MakeVendorKey() {
    fingerprint_ = site_.MakeKey("Player Vendor <vendor@example.test>", "key.asc");
    ASSERT_EQ(fingerprint_.size(), 40u);
  }

  // The fixture plugin, its APT source declaring fingerprint.
  void PlacePlugin(const std::string& fingerprint) {
    const std::string manifest = Config("plugins/viewer-kit/plugin.json");
    std::string text = e2e::ReadAll(manifest);
    const size_t at = text.find(kFixtureFingerprint);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, fingerprint.size(), fingerprint);
    WriteHostFile(manifest, text);
  }

  // The guest's fake apt-get and its package of the APT source, and the
  // site's CA among the guest's trusted ones.
  void PrepareGuest() {
    ASSERT_EQ(InGuest("sudo install -D -m 0755 /dev/stdin /usr/local/sbin/apt-get && echo ok",
                      e2e::ReadAll(std::string(TOLV_FAKE_VENDOR_SITE) + "/apt-get"))
                  .out,
              "ok\n");
    ASSERT_EQ(InGuest("sudo tee -a /etc/ssl/certs/ca-certificates.crt >/dev/null && echo ok", ca_pem_)
                  .out,
              "ok\n");
    // The vendor's package adds its own source list and keyring when it
    // is configured, as some vendors' packages do.
    const std::string deb = BuildDeb(
        "player", "5.0-1", "/usr/bin/player",
        "#!/bin/sh\nset -e\nif [ \"$1\" = configure ]; then\n"
        "  mkdir -p /etc/apt/trusted.gpg.d\n"
        "  echo vendor-key >/etc/apt/trusted.gpg.d/player.gpg\n"
        "  echo 'deb https://packages.example.test/apt stable main' "
        ">/etc/apt/sources.list.d/player.list\nfi\n");
    ASSERT_EQ(InGuest("sudo install -D -m 0644 /dev/stdin /run/fake-apt/player.deb && echo ok",
                      e2e::ReadAll(deb))
                  .out,
              "ok\n");
  }

  // A package with one program and an optional postinst, built on this
  // machine; its path.
  std::string BuildDeb(const std::string& name, const std::string& version,
                       const std::string& program, const std::string& postinst = "") {
    return e2e::BuildDeb(h_.root(), arch_, name, version, program, postinst);
  }
  std::string Sha256(const std::string& path) {
    return OnHost("sha256sum <" + base::ShellSingleQuote(path) + " | cut -c1-64").out.substr(0, 64);
  }
  // The viewer's release: a package of this version at the site, named by
  // the channel's listing.
  void PublishViewer(const std::string& version) {
    const std::string deb = BuildDeb("viewer", version, "/usr/bin/viewer");
    const std::string served = "viewer/viewer_" + version + ".deb";
    std::filesystem::copy_file(deb, site_root_ + "/" + served,
                               std::filesystem::copy_options::overwrite_existing);
    List("stable", {{"version", version},
                    {"url", "https://downloads.example.test/" + served},
                    {"sha256", Sha256(deb)}});
  }
  // The notes release: an archive whose one top folder holds the program
  // (the fake Claude Desktop window) and a chrome-sandbox.
  void PublishNotes(const std::string& version) {
    const std::string top = h_.root() + "/notes-" + version;
    std::filesystem::create_directories(top + "/bin");
    std::filesystem::copy_file(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/claude-desktop",
                               top + "/bin/notes", std::filesystem::copy_options::overwrite_existing);
    WriteHostFile(top + "/chrome-sandbox", "sandbox\n");
    const std::string served = "notes/notes-" + version + ".tar.gz";
    e2e::GuestOutcome o = OnHost("set -e; chmod 0755 " + top + "/bin/notes; tar -czf " + site_root_ +
                                 "/" + served + " -C " + h_.root() + " notes-" + version);
    ASSERT_EQ(o.code, 0) << o.err;
    List("archive", {{"version", version},
                     {"url", "https://downloads.example.test/" + served},
                     {"sha256", Sha256(site_root_ + "/" + served)}});
  }
  // What the site lists as the channel's latest release.
  void List(const std::string& channel, const json& release) {
    WriteHostFile(site_root_ + "/releases/" + channel + "-" + arch_ + ".json", release.dump());
  }
  // The site's answers for paths under prefix ("" for none).
  void SiteMode(const std::string& mode, const std::string& prefix) {
    if (mode.empty()) {
      std::filesystem::remove(site_root_ + "/.mode");
      return;
    }
    WriteHostFile(site_root_ + "/.mode", mode + " " + prefix + "\n");
  }

  e2e::Reply AppStatus(const std::string& app, std::string& id) {
    e2e::Reply r = Get("/api/desktop-apps/viewer-kit/" + app + "/status");
    const json v = json::parse(r.body, nullptr, false);
    id = v.is_object() ? v.value("id", "") : "";
    return r;
  }
  json Status(const std::string& app) {
    std::string id;
    return json::parse(AppStatus(app, id).body, nullptr, false);
  }
  // The job of the action on the application, followed to its end.
  json Job(const std::string& app, const std::string& action) {
    e2e::Reply r = Post("/api/desktop-apps/viewer-kit/" + app + "/" + action, json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    return Finished(Parse(r).value("id", ""));
  }
  // The record of the job with this id once the status report shows it
  // ended.
  json Finished(const std::string& id) {
    json job;
    EXPECT_TRUE(e2e::Eventually(
        [&] {
          json s = Parse(Get("/api/status"));
          if (!s.is_object() || !s.contains("job") || !s["job"].is_object()) return false;
          job = s["job"];
          return job.value("id", "") == id && !job.value("running", true);
        },
        std::chrono::seconds(240)))
        << job.dump();
    return job;
  }
  static void ExpectDone(const json& job) {
    EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
    EXPECT_EQ(job.value("error", ""), "") << job.dump();
  }
  static void ExpectFailed(const json& job, const std::string& text) {
    EXPECT_NE(job.value("error", ""), "") << job.dump();
    EXPECT_NE(job.value("log", "").find(text), std::string::npos) << job.dump();
  }
  // A guest file as root; "" when it is missing.
  std::string GuestFile(const std::string& path) {
    return InGuest("sudo cat " + base::ShellSingleQuote(path) + " 2>/dev/null; true").out;
  }
  // The application's record; an empty object when there is none.
  json Record(const std::string& app) {
    json r = json::parse(GuestFile("/usr/local/lib/desktop-apps/" + ids_[app] + "/app.json"),
                         nullptr, false);
    return r.is_object() ? r : json::object();
  }
  // Whether a guest path exists.
  bool InGuestExists(const std::string& path) {
    return InGuest("sudo test -e " + base::ShellSingleQuote(path) + " && echo yes; true").out == "yes\n";
  }
  // The site's log since the last call.
  std::string SiteRequests() {
    std::string log = e2e::ReadAll(site_log_);
    WriteHostFile(site_log_, "");
    return log;
  }
  // An install that failed left nothing behind for the application.
  void ExpectNothingInstalled(const std::string& app) {
    const std::string& id = ids_[app];
    EXPECT_FALSE(InGuestExists("/usr/local/lib/desktop-apps/" + id)) << app;
    EXPECT_FALSE(InGuestExists("/usr/local/share/applications/desktop-app-" + id + ".desktop")) << app;
    EXPECT_EQ(GuestFile("/usr/local/lib/desktop-apps/schemes").find(id), std::string::npos) << app;
    EXPECT_EQ(Status(app).value("installed", true), false) << app;
  }

  // The preference that holds the installs' curl to TLS 1.2.
  bool tls12_ = false;
  std::string arch_, site_root_, site_log_, ca_pem_, fingerprint_;
  std::map<std::string, std::string> ids_;
  e2e::VendorSite site_;
};

// Each source type installs, updates, opens (one of them) and is removed
// through the service, and what is left in the guest is what each step
// leaves.
TEST_F(DesktopAppInstallE2ETest, EachSourceInstallsUpdatesAndIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(PlacePlugin(fingerprint_));
  ASSERT_NO_FATAL_FAILURE(PublishViewer("1.3"));
  ASSERT_NO_FATAL_FAILURE(PublishNotes("2.0"));
  const std::string viewer = ids_["viewer"], notes = ids_["notes"], player = ids_["player"];

  // The .deb release.
  json job = Job("viewer", "install");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("已安装 1.3。"), std::string::npos) << job.dump();
  EXPECT_EQ(Record("viewer"), json::parse(R"({"source":"deb","version":"1.3",
      "command":["/usr/bin/viewer","--new-window"],"schemes":["viewer"],"vendor_files":[],
      "package":"viewer"})"));
  EXPECT_EQ(InGuest("stat -c '%U %a' /usr/local/lib/desktop-apps/" + viewer +
                    "/app.json /usr/local/lib/desktop-apps/schemes; test -x /usr/bin/viewer && echo run")
                .out,
            "root 644\nroot 644\nrun\n");
  EXPECT_EQ(GuestFile("/usr/local/share/applications/desktop-app-" + viewer + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=Sign-in\nNoDisplay=true\n"
            "Exec=/usr/local/bin/xdg-open %u\nMimeType=x-scheme-handler/viewer;\n");
  EXPECT_NE(GuestFile("/home/tolv-browser/.config/mimeapps.list")
                .find("x-scheme-handler/viewer=desktop-app-" + viewer + ".desktop"),
            std::string::npos);
  EXPECT_EQ(Get("/api/desktop-apps/viewer-kit/viewer/status").body,
            R"({"id":")" + viewer + R"(","installed":true,"version":"1.3","running":false,"failed":false})" "\n");
  // The release came from the vendor host through the egress.
  bool through_egress = false;
  for (const netfakes::ProxySeen& seen : site_.egress().seen())
    through_egress = through_egress || seen.target == "downloads.example.test:443";
  EXPECT_TRUE(through_egress);

  // The archive release, unpacked from inside its one top folder.
  job = Job("notes", "install");
  ExpectDone(job);
  EXPECT_EQ(Record("notes"), json::parse(R"({"source":"archive","version":"2.0",
      "command":["/opt/desktop-apps/)" + notes + R"(/current/bin/notes"],"schemes":[],"vendor_files":[]})"));
  const std::string opt = "/opt/desktop-apps/" + notes;
  EXPECT_EQ(InGuest("readlink " + opt + "/current; stat -c '%U %a' " + opt +
                    "/current/bin/notes " + opt + "/current/chrome-sandbox")
                .out,
            "releases/2.0\nroot 755\nroot 4755\n");
  EXPECT_EQ(GuestFile("/usr/local/lib/desktop-apps/schemes"), "viewer " + viewer + "\n");
  EXPECT_FALSE(InGuestExists("/usr/local/share/applications/desktop-app-" + notes + ".desktop"));

  // The signed APT source: the key checked, the package installed; the
  // package brings its own list for the repository, so the system's goes
  // and the package's files are the record's vendor files.
  job = Job("player", "install");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("正在验证官方安装源…"), std::string::npos) << job.dump();
  EXPECT_EQ(Record("player"), json::parse(R"({"source":"apt","version":"5.0-1",
      "command":["/usr/bin/player"],"schemes":[],"vendor_files":["/etc/apt/sources.list.d/player.list",
      "/etc/apt/trusted.gpg.d/player.gpg"],"package":"player"})"));
  EXPECT_FALSE(InGuestExists("/etc/apt/sources.list.d/desktop-app-" + player + ".list"));
  EXPECT_FALSE(InGuestExists("/usr/share/keyrings/desktop-app-" + player + ".gpg"));

  // An update to the release already current downloads nothing; a new
  // one keeps the release it replaces and drops the one before.
  (void)SiteRequests();
  job = Job("notes", "update");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("已是最新版本 2.0。"), std::string::npos) << job.dump();
  EXPECT_EQ(SiteRequests().find("/notes/"), std::string::npos);
  for (const char* version : {"2.1", "2.2"}) {
    ASSERT_NO_FATAL_FAILURE(PublishNotes(version));
    ExpectDone(Job("notes", "update"));
  }
  EXPECT_EQ(Record("notes").value("previous_version", ""), "2.1");
  EXPECT_EQ(InGuest("readlink " + opt + "/current; ls " + opt + "/releases").out,
            "releases/2.2\n2.1\n2.2\n");
  // While its update runs, the application does not open.
  ASSERT_NO_FATAL_FAILURE(PublishViewer("1.4"));
  e2e::Reply update = Post("/api/desktop-apps/viewer-kit/viewer/update", json::object());
  ASSERT_EQ(update.status, 200) << update.body;
  e2e::Reply refused = Post("/api/desktop-apps/viewer-kit/viewer/start", json::object());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Viewer 正在进行维护操作，请稍候\n");
  job = Finished(Parse(update).value("id", ""));
  ExpectDone(job);
  EXPECT_EQ(Record("viewer").value("previous_version", ""), "1.3") << Record("viewer").dump();
  EXPECT_EQ(Record("viewer").value("version", ""), "1.4");
  // A repair of the APT source, whose package now names the repository.
  job = Job("player", "install");
  ExpectDone(job);
  EXPECT_EQ(job.value("log", "").find("正在验证官方安装源…"), std::string::npos) << job.dump();
  EXPECT_NE(job.value("log", "").find("已是最新版本 5.0-1。"), std::string::npos) << job.dump();
  EXPECT_EQ(Record("player")["vendor_files"].size(), 2u) << Record("player").dump();

  // The archive application opens in its unit. While it runs, an install
  // refuses and keeps the record, and an update closes it first; opened
  // again, it closes.
  const std::string base = "/api/desktop-apps/viewer-kit/notes/";
  const std::string unit = "desktop-" + notes + ".service";
  auto open = [&] {
    ASSERT_EQ(Post(base + "start", json::object()).status, 200);
    json s;
    EXPECT_TRUE(e2e::Eventually([&] {
      s = Status("notes");
      return s.value("running", false) || s.contains("error");
    })) << s.dump();
    ASSERT_TRUE(s.value("running", false)) << s.dump();
    ASSERT_EQ(InGuest("systemctl is-active " + unit).out, "active\n");
  };
  ASSERT_NO_FATAL_FAILURE(open());
  ExpectFailed(Job("notes", "install"), "请先保存工作并关闭应用，再更新或修复安装。");
  ExpectFailed(Job("notes", "remove"), "请先保存工作并关闭应用，再卸载。");
  EXPECT_EQ(Record("notes").value("version", ""), "2.2");
  EXPECT_EQ(InGuest("systemctl is-active " + unit).out, "active\n");
  job = Job("notes", "update");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("已是最新版本 2.2。"), std::string::npos) << job.dump();
  EXPECT_EQ(InGuest("systemctl is-active " + unit + "; true").out, "inactive\n");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(Post(base + "stop", json::object()).status, 200);
  json s;
  EXPECT_TRUE(e2e::Eventually([&] {
    s = Status("notes");
    return !s.value("running", true) && !s.value("busy", false);
  })) << s.dump();
  EXPECT_EQ(InGuest("systemctl is-active " + unit + "; true").out, "inactive\n");

  // Removal: each application's own files go; the user's stay.
  ASSERT_EQ(InGuest("mkdir -p ~/.local/share/desktop-apps/" + notes + "/keyring && echo ok").out,
            "ok\n");
  job = Job("viewer", "remove");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("应用已卸载，登录与设置保留在环境中。"), std::string::npos)
      << job.dump();
  EXPECT_FALSE(InGuestExists("/usr/bin/viewer"));
  EXPECT_EQ(GuestFile("/home/tolv-browser/.config/mimeapps.list").find(viewer), std::string::npos);
  ExpectNothingInstalled("viewer");

  ExpectDone(Job("notes", "remove"));
  EXPECT_FALSE(InGuestExists(opt));
  EXPECT_TRUE(InGuestExists("/home/tolv/.local/share/desktop-apps/" + notes + "/keyring"));
  ExpectNothingInstalled("notes");

  // Vendor files go only from directly inside the package-source folders,
  // whatever else a record names.
  const std::vector<std::string> kept = {"/etc/apt/keep.list",
                                         "/etc/apt/sources.list.d/nested/inner.list",
                                         "/etc/apt/sources.list.d/../sources.list.d/dots.list"};
  std::string plant = "set -e; sudo mkdir -p /etc/apt/sources.list.d/nested; ";
  for (const std::string& f : kept) plant += "echo keep | sudo tee " + f + " >/dev/null; ";
  json record = Record("player");
  for (const std::string& f : kept) record["vendor_files"].push_back(f);
  plant += "sudo tee /usr/local/lib/desktop-apps/" + player + "/app.json >/dev/null; echo ok";
  ASSERT_EQ(InGuest(plant, record.dump()).out, "ok\n");
  ExpectDone(Job("player", "remove"));
  EXPECT_FALSE(InGuestExists("/usr/bin/player"));
  EXPECT_FALSE(InGuestExists("/etc/apt/sources.list.d/player.list"));
  EXPECT_FALSE(InGuestExists("/etc/apt/trusted.gpg.d/player.gpg"));
  for (const std::string& f : kept) EXPECT_TRUE(InGuestExists(f)) << f;
  ExpectNothingInstalled("player");
  EXPECT_EQ(GuestFile("/usr/local/lib/desktop-apps/schemes"), "");
}

// A download the site fails, a release the resolver names badly and a key
// that is not the declared one each stop the install with their text in
// the job's log and leave no record; a cut download resumes in the next
// run.
TEST_F(DesktopAppInstallE2ETest, FailedInstallsLeaveNoRecordAndCutDownloadsResume) {
  ASSERT_NO_FATAL_FAILURE(PublishViewer("1.3"));
  const json good = json::parse(e2e::ReadAll(site_root_ + "/releases/stable-" + arch_ + ".json"));
  struct Case {
    const char* name;
    std::string mode;  // the site's mode for the release's path
    json release;
    std::string text;  // in the log; "" for none of the retry lines
  };
  json other_host = good;
  other_host["url"] = "https://elsewhere.example.test/viewer/viewer_1.3.deb";
  json port = good;
  port["url"] = "https://downloads.example.test:8443/viewer/viewer_1.3.deb";
  json long_version = good;
  long_version["version"] = std::string(65, '1');
  json bad_digest = good;
  bad_digest["sha256"] = std::string(64, '0');
  const Case cases[] = {
      {"a failing site is tried three times", "503", good, "下载中断，正在续传重试（3/3）…"},
      {"a redirect to http is not followed", "redirect-http", good, "正在从官方站点下载 1.3…"},
      {"another host", "", other_host, "下载地址不在插件声明的官方下载站点内"},
      {"another port", "", port, "下载地址不在插件声明的官方下载站点内"},
      {"a version of 65 characters", "", long_version, "插件给出的版本号无效"},
      {"another digest", "", bad_digest, "下载文件校验失败，安装已停止。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteMode(c.mode, "/viewer/");
    List("stable", c.release);
    json job = Job("viewer", "install");
    ExpectFailed(job, c.text);
    if (c.mode == "redirect-http")
      EXPECT_EQ(job.value("log", "").find("续传重试"), std::string::npos) << job.dump();
    ExpectNothingInstalled("viewer");
  }

  // A cut download is kept and the next run resumes it; a range the site
  // refuses starts it again at once.
  ASSERT_NO_FATAL_FAILURE(PublishNotes("2.0"));
  SiteMode("cut", "/notes/");
  ExpectFailed(Job("notes", "install"), "下载中断，正在续传重试（3/3）…");
  ExpectNothingInstalled("notes");
  EXPECT_NE(InGuest("ls ~/.cache/desktop-apps/" + ids_["notes"]).out.find(".part"), std::string::npos);
  SiteMode("", "");
  json job = Job("notes", "install");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("Resuming transfer from byte position"), std::string::npos)
      << job.dump();
  EXPECT_EQ(Record("notes").value("version", ""), "2.0");
  ASSERT_NO_FATAL_FAILURE(PublishNotes("2.1"));
  SiteMode("cut", "/notes/");
  ExpectFailed(Job("notes", "update"), "下载中断，正在续传重试（3/3）…");
  EXPECT_EQ(Record("notes").value("version", ""), "2.0");
  SiteMode("416", "/notes/");
  job = Job("notes", "update");
  ExpectDone(job);
  EXPECT_NE(job.value("log", "").find("下载中断，正在续传重试（2/3）…"), std::string::npos) << job.dump();
  EXPECT_EQ(job.value("log", "").find("（3/3）"), std::string::npos) << job.dump();
  EXPECT_EQ(Record("notes").value("version", ""), "2.1");
  EXPECT_EQ(Record("notes").value("previous_version", ""), "2.0");

  // The fixture's own fingerprint is no key's of the site.
  job = Job("player", "install");
  ExpectFailed(job, "官方签名密钥与插件声明的指纹不符，安装已停止。");
  ExpectNothingInstalled("player");
  EXPECT_FALSE(InGuestExists("/etc/apt/sources.list.d/desktop-app-" + ids_["player"] + ".list"));
  EXPECT_FALSE(InGuestExists("/usr/share/keyrings/desktop-app-" + ids_["player"] + ".gpg"));
  EXPECT_FALSE(InGuestExists("/usr/bin/player"));
}

// A vendor package that brings no source of its own keeps the system's
// list and keyring of the declared key, which the removal takes away.
TEST_F(DesktopAppInstallE2ETest, AnAPTSourceKeepsTheSystemsListUntilRemoved) {
  ASSERT_NO_FATAL_FAILURE(PlacePlugin(fingerprint_));
  const std::string deb = BuildDeb("player", "5.1-1", "/usr/bin/player");
  ASSERT_EQ(InGuest("sudo install -m 0644 /dev/stdin /run/fake-apt/player.deb && echo ok",
                    e2e::ReadAll(deb))
                .out,
            "ok\n");
  const std::string& id = ids_["player"];
  const std::string list = "/etc/apt/sources.list.d/desktop-app-" + id + ".list";
  const std::string keyring = "/usr/share/keyrings/desktop-app-" + id + ".gpg";
  ExpectDone(Job("player", "install"));
  EXPECT_EQ(Record("player"), json::parse(R"({"source":"apt","version":"5.1-1",
      "command":["/usr/bin/player"],"schemes":[],"vendor_files":[],"package":"player"})"));
  EXPECT_EQ(GuestFile(list), "deb [arch=" + arch_ + " signed-by=" + keyring +
                                 "] https://packages.example.test/apt stable main\n");
  // The keyring holds the declared key alone.
  EXPECT_EQ(InGuest("stat -c '%U %a' " + list + " " + keyring +
                    "; gpg --show-keys --with-colons " + keyring +
                    " 2>/dev/null | awk -F: '$1==\"fpr\"{print $10}'")
                .out,
            "root 644\nroot 644\n" + fingerprint_ + "\n");

  ExpectDone(Job("player", "remove"));
  EXPECT_FALSE(InGuestExists(list));
  EXPECT_FALSE(InGuestExists(keyring));
  EXPECT_FALSE(InGuestExists("/usr/bin/player"));
  ExpectNothingInstalled("player");
}

class DesktopAppInstallTLS12E2ETest : public DesktopAppInstallE2ETest {
 protected:
  DesktopAppInstallTLS12E2ETest() { tls12_ = true; }
};

// With the compatibility preference, the release comes over TLS 1.2, as
// every download of the install does.
TEST_F(DesktopAppInstallTLS12E2ETest, TheReleaseComesOverTLS12) {
  ASSERT_NO_FATAL_FAILURE(PublishViewer("1.3"));
  (void)SiteRequests();
  ExpectDone(Job("viewer", "install"));
  std::string gets, line;
  std::istringstream requests(SiteRequests());
  while (std::getline(requests, line))
    if (line.find(" /viewer/") != std::string::npos) gets += line + "\n";
  EXPECT_EQ(gets, "TLSv1.2 HEAD /viewer/viewer_1.3.deb\nTLSv1.2 GET /viewer/viewer_1.3.deb\n");
}
}  // namespace
}  // namespace tolv
