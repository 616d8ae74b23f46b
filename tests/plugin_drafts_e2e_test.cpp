// Plugin drafts through the real service in full mode: the review routes
// without an environment (nothing asked in the guest, the refusals of plain
// sessions and of the plugin-control view), and with the stand-in guest a
// submission written there in the studio's layout, listed from its fresh
// snapshot, previewed, installed by the digest shown, refused once it
// changed after review, and discarded.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/view_proof.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ReadAll;
using nlohmann::json;
namespace fs = std::filesystem;

// Exercises the draft routes as two kinds of client: Get and Post act as a plain session, while
// AsControl adds the proof that previewing, installing and discarding ask for. A draft travels
// from SubmitInGuest through Listing, which yields the digest that the install must name. Results
// are checked in the replies, in the configuration folder and in the guest's home. SetUp only
// prepares the harness; each test calls Serve itself, and StartGuest after it where a guest is
// needed.
constexpr char kExtension[] =
    R"({"name":"echo-kit","displayName":"Echo Kit","version":"0.1.0","description":"Echoes.",)"
    R"("target":"workspace","permissions":[],)"
    R"("contributes":{"mcpServers":[{"id":"main","command":["python3","server.py"]}]}})";

class PluginDraftsE2ETest : public e2e::FullModeTest {
 protected:
  PluginDraftsE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}
  // Does not serve, so that a test can decide what happens before and after the start.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"plugins", "real"}}));
  }

  // A request with the cookies of a remote-desktop window.
  e2e::Reply AsControl(const std::string& method, const std::string& target,
                       const json& body = nullptr) {
    e2e::Request req;
    req.method = method;
    req.target = target;
    // The second cookie carries the control port in its name and a proof made from the control
    // token as its value; the ordinary session cookie is sent along with it.
    req.headers = {
        {"Origin", h_.control().origin},
        {"Cookie", cookie_ + "; tolv_session_" + std::to_string(h_.control().port) +
                       "-remote-desktop=" + crypto::RemoteDesktopProof(h_.control().token)}};
    // The default body is a null JSON value, which sends neither a body nor a content type.
    if (!body.is_null()) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = body.dump();
    }
    auto r = h_.Send(req);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }

  // Install stages its files in folders with this prefix, so none may remain afterwards, whether
  // it succeeded or was refused. If the plugins folder cannot be opened the loop has nothing to
  // visit and the answer is true.
  bool NoStaging() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Config("plugins"), ec)) {
      if (e.path().filename().string().starts_with(".installing-draft-")) return false;
    }
    return true;
  }

  // The service's ssh processes (they all name its configuration folder).
  int SSHProcesses() {
    int n = 0;
    // Matching on the configuration folder leaves out other ssh processes on the machine. The
    // kernel ends comm with a newline, hence "ssh\n".
    for (int pid : e2e::ProcessesNaming(h_.config_dir())) {
      if (ReadAll("/proc/" + std::to_string(pid) + "/comm") == "ssh\n") ++n;
    }
    return n;
  }

  // Writes a submission in the guest's home of the work user (the stand-in
  // guest's login, as the service's guest commands run there), in the
  // studio's layout: submission.json and files/, replaced whole.
  void SubmitInGuest(const std::string& readme) {
    // The files are built in a stage folder and moved into place at the end, so a submission is
    // not seen half written. The quoted EOF keeps the shell from expanding the JSON, and set -e
    // turns any failing step into a nonzero code. The readme goes between single quotes, so it
    // must not contain one.
    const std::string script =
        "set -e\n"
        "root=$HOME/.local/share/plugin-submissions\n"
        "mkdir -p \"$root/.stage-echo-kit/files\"\n"
        "cd \"$root/.stage-echo-kit\"\n"
        "cat > submission.json <<'EOF'\n"
        R"({"id":"echo-kit","name":"echo-kit","displayName":"Echo Kit","version":"0.1.0","description":"Echoes.",)"
        R"("summary":"Echoes its input","target":"workspace","platforms":[],"permissions":[],"categories":[],)"
        R"("contributes":{"mcpServers":[{"id":"main","command":["python3","server.py"]}]},)"
        R"("submittedAt":"2026-01-02T03:04:05+00:00","tools":[{"name":"echo_kit_run","description":"Echo","page_only":false}],)"
        R"("warnings":[],"files":[]})"
        "\nEOF\n"
        "cat > files/extension.json <<'EOF'\n" +
        std::string(kExtension) +
        "\nEOF\n"
        "printf 'print(\"hi\")\\n' > files/server.py\n"
        "chmod 755 files/server.py\n"
        "printf '%s' '" +
        readme +
        "' > files/readme.txt\n"
        "rm -rf \"$root/echo-kit\"\n"
        "mv \"$root/.stage-echo-kit\" \"$root/echo-kit\"\n";
    e2e::GuestOutcome o = InGuest("sh -s", script);
    ASSERT_EQ(o.code, 0) << o.err;
  }

  // The service's event log, for failure messages.
  std::string Logs() {
    std::string out;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(Config("logs"), ec))
      out += ReadAll(f.path());
    return out;
  }

  // Asks as a plain session, which may list drafts though it may not preview or install them.
  json Listing() {
    e2e::Reply r = Get("/api/host-tools/drafts");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
};

TEST_F(PluginDraftsE2ETest, WithoutAnEnvironmentNothingIsAskedOfTheGuest) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  e2e::Reply list = Get("/api/host-tools/drafts");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"ready\":false,\"drafts\":[]}\n");
  EXPECT_EQ(SSHProcesses(), 0);

  // A plain session lists, but previews, installs and discards nothing.
  e2e::Reply r = Post("/api/host-tools/drafts/install", {{"id", "echo-kit"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "请在受信任的 Tolv 窗口安装插件草稿\n");
  r = Get("/api/host-tools/drafts/file?id=echo-kit&path=extension.json");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "请在受信任的 Tolv 窗口查看插件草稿\n");
  r = Post("/api/host-tools/drafts/discard", {{"id", "echo-kit"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "请在受信任的 Tolv 窗口管理插件草稿\n");

  // The plugin-control view meets the install's checks in their order.
  const struct {
    // Each case gets past the checks of the ones before it. "Guest" fails because the kind is
    // case-sensitive; use-tolv is refused first for being installed and, with replace, for being a
    // default plugin; fresh-kit without a digest has not been viewed, and with one that matches no
    // reviewed draft it counts as changed.
    json body;
    std::string text;
  } cases[] = {
      {{{"id", "commands"}}, "内置核心插件不允许被草稿覆盖"},
      {{{"id", "x"}, {"kind", "Guest"}}, "运行位置必须为 guest 或 host"},
      {{{"id", "Bad"}}, "插件名称无效"},
      {{{"id", "use-tolv"}}, "同名插件已安装，请确认覆盖后再安装"},
      {{{"id", "use-tolv"}, {"replace", true}}, "覆盖默认预装插件需要二次确认"},
      {{{"id", "fresh-kit"}}, "请先在待审核草稿中查看这个插件，再安装"},
      {{{"id", "fresh-kit"}, {"digest", std::string(64, '0')}},
       "草稿在审核后发生了变化，请刷新待审核草稿并重新查看"},
  };
  for (const auto& c : cases) {
    e2e::Reply w = AsControl("POST", "/api/host-tools/drafts/install", c.body);
    // 400 rather than the 403 of the plain session: this client is let in, and the request itself
    // is refused.
    EXPECT_EQ(w.status, 400) << c.body.dump();
    EXPECT_EQ(w.body, c.text + "\n") << c.body.dump();
  }
  EXPECT_TRUE(NoStaging());

  // The empty segment in a//b makes the path invalid, which is answered before any draft is looked
  // up; a valid path without a draft gives 404.
  r = AsControl("GET", "/api/host-tools/drafts/file?id=echo-kit&path=a//b");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "无效的草稿或文件路径\n");
  r = AsControl("GET", "/api/host-tools/drafts/file?id=echo-kit&path=extension.json");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // Still none after the refused installs and previews, not just after the listing.
  EXPECT_EQ(SSHProcesses(), 0);
}

class PluginDraftsGuestE2ETest : public PluginDraftsE2ETest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, because the skip returns at once and leaves no harness
    // prepared for nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    PluginDraftsE2ETest::SetUp();
  }
};

TEST_F(PluginDraftsGuestE2ETest, ASubmissionIsReviewedInstalledAndDiscarded) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  EXPECT_EQ(Get("/api/host-tools/drafts").body, "{\"ready\":true,\"drafts\":[]}\n");

  ASSERT_NO_FATAL_FAILURE(SubmitInGuest("first"));
  json list = Listing();
  // Must hold before the first draft is indexed. The guest's folder and the service's logs are
  // printed to show on which side a submission got lost.
  ASSERT_EQ(list["drafts"].size(), 1u)
      << list.dump() << InGuest("ls -laR ~/.local/share").out << Logs();
  json draft = list["drafts"][0];
  EXPECT_EQ(draft["id"], "echo-kit");
  EXPECT_EQ(draft["target"], "workspace");
  EXPECT_EQ(draft["exists"], false);
  EXPECT_EQ(draft["summary"], "Echoes its input");
  // extension.json, server.py and readme.txt. The submission's own "files" list is empty, so the
  // count comes from the folder.
  ASSERT_EQ(draft["files"].size(), 3u) << draft.dump();
  const std::string digest = draft.value("digest", "");
  ASSERT_EQ(digest.size(), 64u) << draft.dump();

  e2e::Reply file = AsControl("GET", "/api/host-tools/drafts/file?id=echo-kit&path=extension.json");
  ASSERT_EQ(file.status, 200) << file.body;
  json preview = json::parse(file.body);
  // The heredoc that wrote the file ends it with a newline, which the constant lacks.
  EXPECT_EQ(preview["content"], kExtension + std::string("\n"));
  EXPECT_EQ(preview["changed"], true);

  e2e::Reply installed =
      AsControl("POST", "/api/host-tools/drafts/install", {{"id", "echo-kit"}, {"digest", digest}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  // Installing turns extension.json into plugin.json: the target "workspace" becomes the kind
  // "guest", and an engines entry is added. The original manifest is not kept beside it.
  json manifest = json::parse(ReadAll(Config("plugins/echo-kit/plugin.json")));
  EXPECT_EQ(manifest["kind"], "guest");
  EXPECT_EQ(manifest["engines"]["tolv"], ">=0.2.0");
  EXPECT_FALSE(fs::exists(Config("plugins/echo-kit/extension.json")));
  EXPECT_EQ(ReadAll(Config("plugins/echo-kit/readme.txt")), "first");
  bool on = false;
  // The parsed document needs a name: looping over a member of a temporary would leave the loop
  // with a dangling reference.
  const json view = json::parse(installed.body);
  for (const auto& p : view["plugins"]) on |= p["name"] == "echo-kit" && p["enabled"] == true;
  EXPECT_TRUE(on) << installed.body;
  // A successful install also clears the submission in the guest and the review copy on the host.
  EXPECT_NE(InGuest("test -e ~/.local/share/plugin-submissions/echo-kit").code, 0);
  EXPECT_FALSE(fs::exists(Config("plugin-draft-review/echo-kit")));
  EXPECT_TRUE(NoStaging());

  // Changed and submitted again after the listing the user saw.
  ASSERT_NO_FATAL_FAILURE(SubmitInGuest("second"));
  // Only the readme changes between "second" and "third", and that alone must give another digest.
  const std::string seen = Listing()["drafts"][0].value("digest", "");
  ASSERT_EQ(seen.size(), 64u);
  ASSERT_NO_FATAL_FAILURE(SubmitInGuest("third"));
  EXPECT_NE(Listing()["drafts"][0].value("digest", ""), seen);
  // The name is already installed, so replace is set to get past that check; what refuses here is
  // the old digest. The installed readme must still be the first one.
  e2e::Reply stale = AsControl("POST", "/api/host-tools/drafts/install",
                               {{"id", "echo-kit"}, {"digest", seen}, {"replace", true}});
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, "草稿在审核后发生了变化，请刷新待审核草稿并重新查看\n");
  EXPECT_EQ(ReadAll(Config("plugins/echo-kit/readme.txt")), "first");
  EXPECT_TRUE(NoStaging());

  // Discarding needs only the id, not a digest, and removes the submission from the guest as well.
  e2e::Reply discarded = AsControl("POST", "/api/host-tools/drafts/discard", {{"id", "echo-kit"}});
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  EXPECT_EQ(discarded.body, "{\"discarded\":\"echo-kit\"}\n");
  EXPECT_NE(InGuest("test -e ~/.local/share/plugin-submissions/echo-kit").code, 0);
  EXPECT_EQ(Get("/api/host-tools/drafts").body, "{\"ready\":true,\"drafts\":[]}\n");
}

}  // namespace
}  // namespace tolv
