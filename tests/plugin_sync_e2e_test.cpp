// Plugin sync's remote end through the real service in full mode: the list
// of installed plugins a client's sync runner compares with, and the upload
// that installs one plugin archive in place of the installed copy.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the plugin sync address through a served harness as different callers: a plain session, a
// client's remote desktop view and the trusted local window. SetUp writes the settings and a
// mismatched plugin folder first and serves last. The tests pack small echo plugins in folders
// under the harness root, send them with As() and compare the exact reply with what then lies
// under the plugins folder. FolderDigest works out digests apart from the archive code, so the two
// can be held against each other. Names and versions are pasted into the manifest unescaped, so
// they must be plain text.
std::string EchoManifest(const std::string& name, const std::string& version) {
  return R"({"name":")" + name + R"(","version":")" + version +
         R"(","description":"echo","engines":{"tolv":">=0.2.0"},"kind":"host","permissions":[],)"
         R"("contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";
}

using e2e::WriteFileMakingDirs;

using platform::testing::ReadFile;

// The content digest of a plugin folder, written out here from its rule:
// SHA-256 of one record per item below the folder, in byte order of the
// relative paths: "D" NUL path NUL LF for a folder, "F" NUL path NUL size
// NUL bytes LF for a file.
std::string FolderDigest(const std::string& dir) {
  // Each item is a relative path with '/' separators and a flag for a folder. Paths are unique
  // within one tree, so the flag never decides the order of two items.
  std::vector<std::pair<std::string, bool>> items;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    items.emplace_back(fs::relative(e.path(), dir).generic_string(), e.is_directory());
  }
  // Directory iteration has no fixed order, so without the sort the digest could change from run
  // to run. The sort takes whole paths: a folder "a", a file "a/x" and a sibling "a-b" come out as
  // "a", "a-b", "a/x", since '-' is below '/'.
  std::sort(items.begin(), items.end());
  std::string records;
  for (const auto& [rel, folder] : items) {
    if (folder) {
      // The explicit lengths keep the NUL bytes, which would otherwise end the literal early. A
      // folder "lib" gives 7 bytes: D, NUL, l, i, b, NUL, LF.
      records += std::string("D\0", 2) + rel + std::string("\0\n", 2);
    } else {
      const std::string bytes = ReadFile(dir + "/" + rel);
      // The size stands before the bytes, so file content can't be mistaken for the start of
      // another record. The s.py of version 1.0.0 is recorded as F NUL s.py NUL 16 NUL, its 16
      // bytes, LF.
      records += std::string("F\0", 2) + rel + std::string("\0", 1) + std::to_string(bytes.size()) +
                 std::string("\0", 1) + bytes + "\n";
    }
  }
  return crypto::Sha256Hex(records);
}

class PluginSyncE2ETest : public e2e::FullModeTest {
 protected:
  PluginSyncE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}
  void SetUp() override {
    // A fatal assertion inside a helper only returns from that helper. The wrapper makes SetUp
    // stop too, and the test body is then not run.
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"plugins", "real"}, {"host_tools", "real"}}));
    // This is why the listing test expects enabled to be false for use-tolv and true for the other
    // plugin.
    ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"host_plugins_off", "use-tolv"}}));
    // A folder whose manifest names another plugin is listed nowhere.
    WriteFileMakingDirs(Config("plugins/odd/plugin.json"), EchoManifest("other", "1.0.0"));
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The session of a client of this workbench from another computer, and
  // the trusted local window's.
  std::string RemoteDesktop() {
    // The cookie name carries the control port: for port 8123 it is
    // tolv_session_8123-remote-desktop. Its value is a proof derived from the control token, added
    // after the ordinary session cookie.
    return cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
           "-remote-desktop=" + crypto::RemoteDesktopProof(h_.control().token);
  }
  std::string Trusted() {
    return cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
           "-desktop=" + crypto::TrustedViewProof(h_.control().token);
  }
  // A request that can't be sent is recorded as a failure and gives back an empty Reply, so a
  // caller's checks still run. The default content type suits uploads; a JSON body must name its
  // own.
  e2e::Reply As(const std::string& cookie, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& type = "application/gzip") {
    e2e::Request req;
    req.method = method;
    req.target = target;
    req.headers = {{"Origin", h_.control().origin}, {"Cookie", cookie}, {"Content-Type", type}};
    req.body = body;
    auto r = h_.Send(req);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : e2e::Reply{};
  }
  // The version is part of the source path, so 1.0.0 and 1.1.0 of one plugin never share a folder.
  // It is also printed by s.py, which lets a test tell which copy is on disk. A failed packing
  // returns an empty string and an empty digest.
  std::string Archive(const std::string& name, const std::string& version, std::string* digest = nullptr) {
    const std::string dir = h_.root() + "/src-" + version + "/" + name;
    WriteFileMakingDirs(dir + "/plugin.json", EchoManifest(name, version));
    WriteFileMakingDirs(dir + "/s.py", "print('v" + version + "')\n");
    auto a = tools::plugins::ArchivePlugin(dir, name);
    EXPECT_TRUE(a) << a.error().message();
    if (digest) *digest = a ? a->digest : "";
    return a ? a->bytes : "";
  }
  std::string SymlinkArchive() {
    const std::string path = h_.root() + "/link.tgz";
    proc::Command cmd;
    cmd.name = "/usr/bin/python3";
    // With -c, sys.argv[1] is the first argument after the code, here the output path, and
    // sys.argv[2] the manifest. The manifest's size must be set before addfile, which copies just
    // that many bytes.
    cmd.args = {"-c",
                "import io,sys,tarfile\n"
                "t=tarfile.open(sys.argv[1],'w:gz')\n"
                "d=tarfile.TarInfo('echo-kit'); d.type=tarfile.DIRTYPE; d.mode=0o755; t.addfile(d)\n"
                "m=sys.argv[2].encode(); i=tarfile.TarInfo('echo-kit/l'); i.type=tarfile.SYMTYPE;"
                " i.linkname='/etc/passwd'; t.addfile(i)\n"
                "i=tarfile.TarInfo('echo-kit/plugin.json'); i.size=len(m); t.addfile(i,io.BytesIO(m))\n"
                "t.close()\n",
                path, EchoManifest("echo-kit", "1.0.0")};
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return ReadFile(path);
  }
  void NoStagingLeft() {
    for (const auto& e : fs::directory_iterator(Config("plugins")))
      EXPECT_FALSE(e.path().filename().string().starts_with(".sync-stage-")) << e.path();
  }
};

TEST_F(PluginSyncE2ETest, TheListOfInstalledPluginsIsForClientsOnly) {
  for (const char* method : {"GET", "POST"}) {
    // The body is no archive, yet the answer is 403 and not an archive error, so a refused session
    // is told nothing about the upload.
    e2e::Reply r = As(cookie_, method, "/api/host-tools/sync?name=echo-kit", "x");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, "请通过受信任的 Tolv 桌面窗口同步插件\n") << method;
  }

  e2e::Reply r = As(RemoteDesktop(), "GET", "/api/host-tools/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  // Matching the raw text pins the order of the leading fields, which a comparison of parsed
  // objects would not.
  EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(^\{"platform":"linux","headless":false,)"
                                                   R"("version":"\d+\.\d+\.\d+","plugins":\[)")))
      << r.body;
  // ordered_json keeps the keys as they were sent. Plain json would sort them, and the key check
  // below would see digest first.
  const nlohmann::ordered_json v = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> names;
  for (const auto& p : v["plugins"]) {
    const std::string name = p["name"];
    names.push_back(name);
    SCOPED_TRACE(name);
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "kind", "digest", "enabled"}));
    EXPECT_EQ(p["digest"], FolderDigest(Config("plugins/" + name)));
    EXPECT_EQ(p["enabled"], name != "use-tolv");
  }
  // The folder "odd", whose manifest says "other", must appear under neither name.
  EXPECT_EQ(names, (std::vector<std::string>{"tolv-plugin", "use-tolv"})) << r.body;
  NoStagingLeft();
}

TEST_F(PluginSyncE2ETest, AnUploadReplacesTheInstalledCopyOrChangesNothing) {
  std::string digest1, digest2;
  const std::string first = Archive("echo-kit", "1.0.0", &digest1);
  const std::string second = Archive("echo-kit", "1.1.0", &digest2);
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  // The cases share one service and run in order. Refusals come before the first 200, because the
  // check after each refusal wants no s.py on disk. The size limit is passed with 20,971,521
  // bytes, one more than 20 << 20. The encoded spaces around echo-kit must be gone from the name
  // in the reply.
  const Case cases[] = {
      {"an invalid name", "/api/host-tools/sync?name=Bad", first, 400, "插件名称无效\n"},
      {"an empty body", "/api/host-tools/sync?name=echo-kit", "", 413, "插件压缩包为空或超出大小限制\n"},
      {"one byte over 20 MiB", "/api/host-tools/sync?name=echo-kit", std::string((20 << 20) + 1, 'x'), 413,
       "插件压缩包为空或超出大小限制\n"},
      {"a symbolic link inside", "/api/host-tools/sync?name=echo-kit", SymlinkArchive(), 400,
       "插件包校验失败：the plugin archive holds \"echo-kit/l\", which is neither a file nor a folder\n"},
      {"a good archive", "/api/host-tools/sync?name=%20echo-kit%20", first, 200,
       R"({"name":"echo-kit","version":"1.0.0","kind":"host","digest":")" + digest1 + R"(","enabled":true})" "\n"},
      {"another version", "/api/host-tools/sync?name=echo-kit", second, 200,
       R"({"name":"echo-kit","version":"1.1.0","kind":"host","digest":")" + digest2 + R"(","enabled":true})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Reply r = As(RemoteDesktop(), "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.status != 200) {
      EXPECT_FALSE(fs::exists(Config("plugins/echo-kit/s.py"))) << "nothing installed";
    }
    NoStagingLeft();
  }
  EXPECT_EQ(ReadFile(Config("plugins/echo-kit/s.py")), "print('v1.1.0')\n");
  // The digest given when packing must match the unpacked folder, so it describes the content and
  // not the compressed bytes.
  EXPECT_EQ(FolderDigest(Config("plugins/echo-kit")), digest2);
  // The first version went into plugins-removed.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(Config("plugins-removed"))) {
    // Other entries in this folder don't count. One match is expected: the 1.0.0 upload found
    // nothing to set aside, and the 1.1.0 upload set aside 1.0.0.
    if (!e.path().filename().string().starts_with("echo-kit-")) continue;
    ++aside;
    EXPECT_EQ(ReadFile(e.path().string() + "/s.py"), "print('v1.0.0')\n");
  }
  EXPECT_EQ(aside, 1);

  // The listing shows the upload as installed, digest and all.
  json v = Parse(As(RemoteDesktop(), "GET", "/api/host-tools/sync"));
  // Stays false when the plugin is absent as well as when its digest or version differs, so one
  // check covers all three.
  bool listed = false;
  for (const auto& p : v["plugins"]) {
    if (p["name"] == "echo-kit") listed = p["digest"] == digest2 && p["version"] == "1.1.0";
  }
  EXPECT_TRUE(listed) << v.dump();
}

TEST_F(PluginSyncE2ETest, ADefaultPluginRemovedHereIsNotSyncedBack) {
  // The removal goes through the trusted window's session, while the later upload comes from the
  // remote client.
  e2e::Reply r = As(Trusted(), "POST", "/api/host-tools", R"({"remove":"use-tolv"})", "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string dir = h_.root() + "/src/use-tolv";
  WriteFileMakingDirs(dir + "/plugin.json", EchoManifest("use-tolv", "9.0.0"));
  auto a = tools::plugins::ArchivePlugin(dir, "use-tolv");
  ASSERT_TRUE(a) << a.error().message();
  r = As(RemoteDesktop(), "POST", "/api/host-tools/sync?name=use-tolv", a->bytes);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "此插件已在远程主机上卸载，可在远程主机的插件页恢复\n");
  // The folder must be absent both because the removal took it away and because the refused 9.0.0
  // upload did not bring it back.
  EXPECT_FALSE(fs::exists(Config("plugins/use-tolv")));
  NoStagingLeft();
}

}  // namespace
}  // namespace tolv
