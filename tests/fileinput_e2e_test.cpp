// File input against a running guest: tolv-fullmode-harness with the real
// account and terminals, the stand-in guest whose /usr/local holds a
// stand-in of the desktop file service (tests/fixtures/desktop_files_guest:
// the HTTP service on its Unix socket and the terminal variant) and of
// systemctl, and `tolv-client upload-files` run against the harness's
// configuration. The guest commands are the service's own: sudo to the
// work user, curl on the session's socket, the --save-file run. Every wait
// is a generous bound, not a measure of speed.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using nlohmann::json;

constexpr char kFileinputPassword[] = "file input e2e 8";
constexpr char kSession[] = "/run/desktop-session";

class FileInputTest : public e2e::FullModeTest {
 protected:
  FileInputTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    const std::string usr_local = h_.root() + "/usr-local";
    std::filesystem::copy(TOLV_DESKTOP_FILES_GUEST, usr_local,
                          std::filesystem::copy_options::recursive);
    const std::string home = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home));
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("standin-guest.json", {{"home", home}, {"usr_local", usr_local}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "harness.json", {{"account", "real"}, {"terminals", "real"}, {"projects", "real"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kFileinputPassword));
  }

  // Starts the guest with the work user's home and the default desktop
  // session's file service running as the work user.
  void StartGuestWithFileService() {
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    auto [code, out, err] = InGuest(
        "set -e; mkdir -p /home/tolv /run/standin-units " + std::string(kSession) +
        "; chown tolv /home/tolv " + kSession +
        "; echo active > /run/standin-units/desktop-session.service; "
        "setsid sudo -u tolv -H /usr/local/libexec/desktop-files --serve " + kSession +
        "/files.sock >/dev/null 2>&1 < /dev/null & "
        "for i in $(seq 100); do [ -S " + kSession + "/files.sock ] && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(code, 0) << err;
  }
  std::string GuestFile(const std::string& path) {
    auto [code, out, err] = InGuest("cat '" + path + "'");
    return code == 0 ? out : "<missing " + path + ">";
  }
  // The upload-files command against the harness's configuration.
  e2e::CommandOutcome UploadFiles(std::vector<std::string> args) {
    args.insert(args.begin(), {"upload-files", "--json"});
    return h_.RunProgram(TOLV_CLIENT_PATH, args);
  }
  std::string HostFile(const std::string& name, const std::string& text) {
    const std::string path = h_.root() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(FileInputTest, FilesReachADesktopSessionThroughItsFileService) {
  e2e::Reply r = Get("/api/input/files/desktop/requests");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "环境尚未就绪\n");
  StartGuestWithFileService();

  r = Get("/api/input/files/desktop/requests");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), json::parse(R"({"available":true,"uploads":[],"downloads":[],"opens":[]})"));

  r = Post("/api/input/files/start", {{"target", "desktop"}, {"id", ""}, {"kind", "drop"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r).value("id", "");
  ASSERT_EQ(id.size(), 36u) << r.body;

  const std::string a = HostFile("a.txt", "first file\n");
  const std::string empty = HostFile("empty.txt", "");
  e2e::CommandOutcome out = UploadFiles({"desktop", id, a, empty});
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "{\"ok\":true,\"count\":2,\"paths\":[]}\n");
  EXPECT_EQ(GuestFile(std::string(kSession) + "/received/" + id + "/a.txt"), "first file\n");
  EXPECT_EQ(GuestFile(std::string(kSession) + "/received/" + id + "/empty.txt"), "");

  r = Post("/api/input/files/finish", {{"target", "desktop"}, {"id", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"ok", true}}));
  // The request is gone: the service's refusal comes back as the file
  // service failure text.
  r = PostBytes("/api/input/files/desktop/" + id + "?name=late.txt", "late");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("传递文件失败"), std::string::npos) << r.body;
  out = UploadFiles({"desktop", id, a});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(json::parse(out.out, nullptr, false),
            (json{{"status", "error"}, {"message", "文件传递失败（400），请重新发起上传"}}));

  // Checks before any connection: the target, then the files.
  out = UploadFiles({"desktop", "not-a-uuid", a});
  EXPECT_EQ(out.code, 1);
  EXPECT_NE(out.out.find("文件上传目标无效"), std::string::npos) << out.out;
  out = UploadFiles({"desktop", id, "relative.txt"});
  EXPECT_NE(out.out.find("所选文件路径或名称无效"), std::string::npos) << out.out;
}

TEST_F(FileInputTest, FilesReachATerminalAsAttachmentsOfTheWorkUser) {
  StartGuestWithFileService();
  e2e::Reply r = Post("/api/terminals", {{"kind", "shell"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string terminal = Parse(r).value("id", "");
  ASSERT_FALSE(terminal.empty());

  // Every action on a terminal answers at once.
  r = Post("/api/input/files/start", {{"target", "terminal"}, {"id", terminal}, {"kind", "paste"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), (json{{"ok", true}, {"id", terminal}}));

  r = PostBytes("/api/input/files/terminal/" + terminal + "?name=notes.txt", "for the terminal\n");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = Parse(r).value("path", "");
  EXPECT_TRUE(path.starts_with("/home/tolv/.local/share/workbench/attachments/files/")) << path;
  EXPECT_TRUE(path.ends_with("/notes.txt")) << path;
  EXPECT_EQ(GuestFile(path), "for the terminal\n");

  const std::string a = HostFile("one.txt", "1");
  const std::string b = HostFile("two.txt", "2");
  e2e::CommandOutcome out = UploadFiles({"terminal", terminal, a, b});
  ASSERT_EQ(out.code, 0) << out.out << out.err;
  json printed = json::parse(out.out, nullptr, false);
  EXPECT_EQ(printed["count"], 2);
  ASSERT_EQ(printed["paths"].size(), 2u) << out.out;
  EXPECT_EQ(GuestFile(printed["paths"][0]), "1");
  EXPECT_EQ(GuestFile(printed["paths"][1]), "2");

  // Names that would leave the folder never reach the guest.
  r = PostBytes("/api/input/files/terminal/" + terminal + "?name=..", "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "文件名或上传目标无效\n");
}

}  // namespace
}  // namespace tolv
