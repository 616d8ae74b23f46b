// The clipboard's file archives against the real clipboard agent in its
// import and export modes (run through sudo as the guest runs it, with the
// work account mapped to this user as the guest profile maps it), and a
// stand-in for a bridge that breaks off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/files/clipboard/channel.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_server.h"
#include "tests/support/paths.h"

namespace tolv::files::clipboard {
namespace {

using platform::testing::ReadFile;
using platform::testing::Tree;
using platform::testing::WriteFile;

// The size test comes first because it is what makes reading s[14] valid for a short string. In
// 00000000-0000-4000-8000-000000000000 index 14 is the 4 that opens the third group, the version
// digit. Hex digits count in lowercase alone, so an id with A to F in capitals is refused.
bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos)
      return false;
  }
  return true;
}

// The result is the raw wait status of std::system, so callers compare it with 0 and do not read
// an exit code from it: on Linux, exit 3 comes back as 768.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Runs Channels behind an HTTP server, with the ssh step replaced by a local shell, so the command
// line meant for the guest runs on this host. The Core callbacks read the fixture's members at
// each call: a test changes a member between two requests and the next request sees the new value.
class ArchiveTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // The user id is tested first, so sudo is not tried for an ordinary user. TearDown still runs
    // after a skip, with server_ null and imported_ empty.
    if (::geteuid() != 0 || Shell("sudo -n true") != 0) GTEST_SKIP() << "needs root with sudo";
    agent_ = ReadFile(TOLV_CLIPBOARD_AGENT);
    ASSERT_FALSE(agent_.empty());
    Core c;
    // Channels and the tests lock the same mutex. AcquireSlot calls ready_locked and
    // closing_locked with it held, so those two must not lock it; ssh_command and vm_running lock
    // it themselves and must be called without it.
    c.mu = &mu_;
    c.slot = &slot_;
    c.ready_locked = [] { return true; };
    c.closing_locked = [] { return false; };
    // This is a view into agent_, so agent_ must not change while a request is in progress.
    c.bridge_program = [this] { return std::string_view(agent_); };
    // The guest profile maps the work account to this host's user.
    c.linux_template = [](std::string_view s) -> base::Result<std::string> {
      std::string out(s);
      // 16 is the length of getpwnam('tolv'). The replacement does not contain the searched text,
      // so the loop ends although each search starts again from the front.
      for (size_t at; (at = out.find("getpwnam('tolv')")) != std::string::npos;)
        out.replace(at, 16, "getpwnam('root')");
      return out;
    };
    c.ssh_target = [] { return std::string("guest"); };
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      std::lock_guard lock(mu_);
      commands_.push_back(args.back());
      proc::Command cmd;
      cmd.name = "/bin/sh";
      cmd.args = {"-c", broken_.empty() ? args.back() : broken_};
      return cmd;
    };
    c.vm_running = [this](const base::Context&) {
      std::lock_guard lock(mu_);
      return running_;
    };
    c.allow_unclean_locked = [this] { return allow_unclean_; };
    channels_ = std::make_unique<Channels>(std::move(c));
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) {
          constexpr std::string_view kBase = "/api/clipboard/files/";
          // Does the router's part: the text after the base becomes the id. An upload is posted to
          // the path without the trailing slash and gets no id.
          if (r.path.starts_with(kBase)) r.SetPathValue("id", r.path.substr(kBase.size()));
          channels_->ServeFiles(w, r);
        });
  }
  void TearDown() override {
    // The server goes first, as its handler calls channels_ and, through the callbacks, reads the
    // rest of the fixture.
    server_.reset();
    // The guest folders the imports made.
    for (const std::string& folder : imported_) Shell("rm -rf " + base::ShellQuote(folder));
    TempDirTest::TearDown();
  }

  // A status of 0 means that no response came at all.
  struct Answer {
    int status = 0;
    web::Header header;
    std::string body;
    web::Header trailer;
  };
  Answer Send(const std::string& method, const std::string& path, std::string body = "") {
    auto req = web::NewRequest(base::Context::Background(), method, server_->URL(path),
                               std::move(body));
    EXPECT_TRUE(req.has_value());
    auto resp = client_.Do(std::move(*req));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    Answer a;
    a.status = resp->status;
    a.header = resp->header;
    // The body is read to its end before the trailer is taken, since HTTP sends trailers after the
    // body. A body that breaks off is replaced by a text with the reason, which then shows up in
    // the failed comparison.
    auto all = web::ReadAll(resp->body.get());
    a.body = all ? *all : "<cut: " + all.error().message() + ">";
    a.trailer = resp->body->trailer();
    return a;
  }
  // A tar of the named entries of dir_/in.
  std::string Tar(const std::string& names) {
    // The names go into the command unquoted, so one string can list several entries, as in
    // "notes.txt folder", and their order is the order in the archive. Each call overwrites the
    // same upload.tar, which lies outside the in folder and so stays out of the tree comparison.
    const std::string out = Path("upload.tar");
    EXPECT_EQ(Shell("tar -C " + base::ShellQuote(Path("in")) + " -cf " + base::ShellQuote(out) + " " +
                  names),
              0);
    return ReadFile(out);
  }
  // Uploads a tar of a text file and a folder; the selection id.
  std::string UploadSample() {
    Shell("mkdir -p " + base::ShellQuote(Path("in/folder/sub")));
    WriteFile(Path("in/notes.txt"), "clipboard text file\n", 0644);
    // The length is given because the data starts with a zero byte, where a plain literal would
    // end: 3 control bytes and the 6 letters make 9.
    WriteFile(Path("in/folder/sub/data.bin"), std::string("\0\1\2binary", 9), 0644);
    Answer up = Send("POST", "/api/clipboard/files", Tar("notes.txt folder"));
    EXPECT_EQ(up.status, 200) << up.body;
    nlohmann::json reply = nlohmann::json::parse(up.body, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.contains("files")) << up.body;
    // The expectation above does not stop the helper, so a bad reply ends here with an empty id,
    // which the calling tests refuse.
    if (!reply.is_object() || !reply.contains("files")) return "";
    const std::string id = reply["files"].get<std::string>();
    auto selection = channels_->selections().Get(id);
    EXPECT_TRUE(selection.has_value());
    if (selection) {
      // Keeps the folder part, such as /tmp/a for /tmp/a/notes.txt. Paths that share a folder add
      // it once, and TearDown deletes it.
      for (const std::string& p : selection->paths) imported_.insert(p.substr(0, p.rfind('/')));
    }
    return id;
  }

  // Also handed to Channels as its own lock. A test must let go of it before calling Send, because
  // handling the request locks it too and would wait for the test without end.
  std::mutex mu_;
  Slot slot_;
  bool running_ = true;
  bool allow_unclean_ = false;
  std::string broken_;  // a stand-in bridge's shell text; empty for the real one
  std::vector<std::string> commands_;
  std::set<std::string> imported_;
  std::string agent_;
  std::unique_ptr<Channels> channels_;
  std::unique_ptr<web::testing::TestServer> server_;
  web::Client client_;
};

TEST_F(ArchiveTest, UploadedFilesComeBackAsTheSameTarWithTheStatusTrailer) {
  const std::string id = UploadSample();
  ASSERT_TRUE(IsUUIDv4(id)) << id;
  auto selection = channels_->selections().Get(id);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->user, "tolv");
  EXPECT_EQ(selection->desktop, "") << "no channel open: the default desktops";
  ASSERT_EQ(selection->paths.size(), 2u);
  EXPECT_TRUE(selection->paths[0].ends_with("/notes.txt")) << selection->paths[0];
  EXPECT_TRUE(selection->paths[1].ends_with("/folder")) << selection->paths[1];
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(commands_.size(), 1u);
    // ClipboardCommand appends --session and --desktop after --import, so a line that ends here
    // carries neither.
    EXPECT_TRUE(commands_[0].ends_with(" --import")) << "no session without a channel";
  }

  Answer down = Send("GET", "/api/clipboard/files/" + id);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.header.Get("Content-Type"), "application/x-tar");
  EXPECT_EQ(down.trailer.Get(std::string(kClipboardStatusTrailer)), "ok");
  WriteFile(Path("download.tar"), down.body, 0600);
  Shell("mkdir -p " + base::ShellQuote(Path("out")));
  ASSERT_EQ(Shell("tar -C " + base::ShellQuote(Path("out")) + " -xf " +
                base::ShellQuote(Path("download.tar"))),
            0);
  EXPECT_EQ(Tree(Path("out")), Tree(Path("in")));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(commands_.size(), 2u);
    // The paths travel as JSON on standard input, so the command line names the user and the flag
    // but no path.
    EXPECT_NE(commands_[1].find(" --export-user tolv --paths-stdin"), std::string::npos);
  }

  // Retired: a later download has nothing to send; an unknown id is
  // retired as well.
  Answer retired = Send("DELETE", "/api/clipboard/files/" + id);
  EXPECT_EQ(retired.status, 200);
  EXPECT_EQ(retired.body, "{\"ok\":true}\n");
  Answer gone = Send("GET", "/api/clipboard/files/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "剪贴板文件已过期，请重新复制\n");
  EXPECT_EQ(Send("DELETE", "/api/clipboard/files/not-an-id").body, "{\"ok\":true}\n");
}

TEST_F(ArchiveTest, ABridgeThatBreaksOffEndsTheDownloadWithFailed) {
  const std::string id = UploadSample();
  ASSERT_FALSE(id.empty());
  WriteFile(Path("whole.tar"), std::string(20000, 'x'), 0600);
  // Set after the upload, which needs the real agent. The shell text sends 12000 of the 20000
  // bytes and then fails, when the reply has already begun; the trailer is what tells this from a
  // whole download.
  broken_ = "head -c 12000 " + base::ShellQuote(Path("whole.tar")) + "; exit 3";
  Answer down = Send("GET", "/api/clipboard/files/" + id);
  EXPECT_EQ(down.status, 200) << "the status went out before the break";
  EXPECT_EQ(down.body.size(), 12000u);
  EXPECT_EQ(down.trailer.Get(std::string(kClipboardStatusTrailer)), "failed");

  // A bridge that cannot even be started answers before the body.
  broken_.clear();
  // With broken_ empty again, the failure comes from ClipboardCommand, which refuses an empty
  // program. No byte of the body has been sent by then, so the reply can still carry an error
  // status.
  agent_.clear();
  Answer refused = Send("GET", "/api/clipboard/files/" + id);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "读取剪贴板文件失败\n");
}

TEST_F(ArchiveTest, UploadsThatTheCleaningOrTheBridgeRefuse) {
  Shell("mkdir -p " + base::ShellQuote(Path("in")));
  WriteFile(Path("in/b.psd"), "8BPS fake", 0644);
  const std::string psd = Tar("b.psd");

  Answer blocked = Send("POST", "/api/clipboard/files", psd);
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(blocked.body,
            "此格式暂不能安全清理元数据。可在设置→通用中明确开启“允许未支持格式原样传递”；"
            "原样文件可能保留定位、时区和地区元数据。\n");
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(commands_.empty()) << "a refused archive never reaches the guest";
  }
  // The same bytes now go through, with a warning header. The switch stays on for the rest of the
  // test, so the 500 further down is about the body not being a tar and not about its format.
  allow_unclean_ = true;
  Answer passed = Send("POST", "/api/clipboard/files", psd);
  EXPECT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(passed.header.Get("X-Tolv-Metadata-Warning"), "metadata-may-remain");
  nlohmann::json reply = nlohmann::json::parse(passed.body, nullptr, false);
  // Indexing a missing key of a non-const object yields null, which is_string refuses, so an odd
  // reply adds nothing to the cleanup list.
  if (reply.is_object() && reply["files"].is_string()) {
    if (auto s = channels_->selections().Get(reply["files"].get<std::string>()))
      for (const std::string& p : s->paths) imported_.insert(p.substr(0, p.rfind('/')));
  }

  Answer not_tar = Send("POST", "/api/clipboard/files", "this is not a tar archive");
  EXPECT_EQ(not_tar.status, 500);
  EXPECT_EQ(not_tar.body, "文件元数据清理失败，请重试\n");

  // A bridge that reports no paths, or too much, is refused with the
  // size-and-name text.
  broken_ = "cat >/dev/null; echo '{\"paths\":[]}'";
  Answer no_paths = Send("POST", "/api/clipboard/files", Tar("b.psd"));
  EXPECT_EQ(no_paths.status, 502);
  EXPECT_EQ(no_paths.body, "传递剪贴板文件失败，请核对文件大小和名称\n");
  broken_ = "cat >/dev/null; head -c 70000 /dev/zero";
  Answer too_long = Send("POST", "/api/clipboard/files", Tar("b.psd"));
  EXPECT_EQ(too_long.status, 502);
  EXPECT_EQ(too_long.body, "传递剪贴板文件失败，请核对文件大小和名称\n");
}

// The clipboard agent's records of its imports, by file name.
std::set<std::string> ImportRecords() {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code passed in, a missing folder gives an iterator already at its end, and so an
  // empty set instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/tmp/clipboard-ownership-0", ec)) {
    if (e.path().extension() == ".json") out.insert(e.path().string());
  }
  return out;
}

// The archive is cleaned straight into the guest's import. An entry refused
// after earlier ones went in ends it without the end-of-archive blocks, and
// the agent removes what it had unpacked before the answer: the earlier
// entry ends on a block boundary (what went in is a whole entry the agent
// could take for a finished archive) or inside its data.
TEST_F(ArchiveTest, ARefusalAfterTheImportStartedLeavesNothingInTheGuest) {
  Shell("mkdir -p " + base::ShellQuote(Path("in")));
  WriteFile(Path("in/b.psd"), "8BPS fake", 0644);
  // With its 512-byte header the first entry takes 1,024,000 bytes, exactly 100 records of 10240,
  // tar's default record size. The second size is 1953 blocks of 512 and 64 bytes more, so 448
  // bytes of padding follow its data.
  for (const size_t size : {size_t{100 * 10240 - 512}, size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    // The process id keeps the name apart from what other runs left under /tmp/clipboard-*, where
    // the search below would find it too; the size keeps the two rounds apart.
    const std::string name = "refused-" + std::to_string(::getpid()) + "-" + std::to_string(size) + ".bin";
    WriteFile(Path("in/" + name), std::string(size, 'r'), 0644);
    const std::set<std::string> records_before = ImportRecords();
    {
      std::lock_guard lock(mu_);
      commands_.clear();
    }
    // The order matters: the plain file goes first, so the import is under way when b.psd is
    // refused, allow_unclean_ being false here.
    Answer refused = Send("POST", "/api/clipboard/files", Tar(name + " b.psd"));
    EXPECT_EQ(refused.status, 422) << refused.body;
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(commands_.size(), 1u) << "the import started with the first entry";
    }
    EXPECT_NE(Shell("ls -d /tmp/clipboard-*/" + name + " >/dev/null 2>&1"), 0)
        << "the unpacked entry is gone";
    for (const std::string& record : ImportRecords()) {
      // Records from before the upload do not count. A new one passes if its folder exists without
      // this entry, as another import's would; a folder that is gone or still holds the entry
      // fails the test.
      if (records_before.count(record) != 0) continue;
      std::ifstream in(record);
      nlohmann::json r = nlohmann::json::parse(in, nullptr, false);
      if (!r.is_object() || !r["directory"].is_string()) continue;
      const std::string folder = r["directory"].get<std::string>();
      EXPECT_TRUE(std::filesystem::exists(folder) && !std::filesystem::exists(folder + "/" + name))
          << "a record of the refused import is left: " << record;
    }
  }
}

TEST_F(ArchiveTest, AnUploadBelongsToTheChannelHoldingTheSlot) {
  {
    std::lock_guard lock(mu_);
    // A non-null cancel is what marks the slot as taken, so this stands for an open channel with
    // no page or bridge behind it.
    slot_.cancel = [] {};
    slot_.desktop = "0123456789abcdef01234567";
    slot_.guest_session = "session-1";
  }
  broken_ = "cat >/dev/null; echo '{\"paths\":[\"/tmp/clipboard-x/a.txt\"]}'";
  Shell("mkdir -p " + base::ShellQuote(Path("in")));
  WriteFile(Path("in/a.txt"), "a", 0644);
  Answer up = Send("POST", "/api/clipboard/files", Tar("a.txt"));
  ASSERT_EQ(up.status, 200) << up.body;
  auto id = nlohmann::json::parse(up.body)["files"].get<std::string>();
  auto selection = channels_->selections().Get(id);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->desktop, "0123456789abcdef01234567");
  std::lock_guard lock(mu_);
  ASSERT_EQ(commands_.size(), 1u);
  // The request names neither session nor desktop: both come from the slot.
  EXPECT_TRUE(commands_[0].ends_with(" --import --session session-1 --desktop 0123456789abcdef01234567"))
      << commands_[0].substr(commands_[0].rfind("--import"));
  slot_.cancel = nullptr;
}

TEST_F(ArchiveTest, NothingButReleaseBeforeTheEnvironmentRuns) {
  // In a running environment an unregistered id gives 404 and a body that is no tar gives 500.
  // Getting 409 for both shows that the running check comes before either.
  running_ = false;
  Answer get = Send("GET", "/api/clipboard/files/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(get.status, 409);
  EXPECT_EQ(get.body, "请先启动环境\n");
  Answer post = Send("POST", "/api/clipboard/files", "x");
  EXPECT_EQ(post.status, 409);
  EXPECT_EQ(post.body, "请先启动环境\n");
  Answer del = Send("DELETE", "/api/clipboard/files/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
}

}  // namespace
}  // namespace tolv::files::clipboard
