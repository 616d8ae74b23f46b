// The clipboard-files command against a stand-in controller that answers the
// archive routes as the service does.
#include "internal/files/clipboardfiles/clipboard_files_command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/hosts/controller/controller_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::files::clipboardfiles {
namespace {

using platform::testing::ReadFile;
using platform::testing::Tree;
using platform::testing::WriteFile;

// The id the fake upload route answers with and the receive tests ask for.
constexpr char kSelection[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs the command against a fake controller, with the user's cache moved into the fake's own
// folder. Posted bodies collect in uploads_ under mu_, and guest_tar_ is built anew for each test
// so that Download can serve it.
class ClipboardFilesCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Run();
    const std::string cache = fake_.dir() + "/cache";
    ::mkdir(cache.c_str(), 0700);
    // The old value and whether it was set are kept apart, because an unset variable and an empty
    // one must be restored differently.
    const char* old = std::getenv("XDG_CACHE_HOME");
    old_cache_ = old ? old : "";
    had_cache_ = old != nullptr;
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    fake_.On("/api/client/context",
             hosts::controller::testing::Answer(
                 200, R"({"mode":"local","connection_id":"local","connection":{"state":"connected"}})"));
    fake_.On("/api/settings", hosts::controller::testing::Answer(200, R"({"transfer_allow_unclean":false})"));
    // The reply ends with a newline, which the send test expects the command to have removed.
    fake_.On("/api/clipboard/files", [this](web::ResponseWriter& w, web::Request& r,
                                            const std::string& body) {
      std::lock_guard lock(mu_);
      uploads_.push_back(body);
      upload_type_ = r.header.Get("Content-Type");
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(std::string(R"({"files":")") + kSelection + "\"}\n");
    });
    // The sample selection the guest offers: a file and a folder.
    std::string src = fake_.dir() + "/guest";
    ::mkdir(src.c_str(), 0700);
    ::mkdir((src + "/dir").c_str(), 0700);
    WriteFile(src + "/a.txt", "guest text\n", 0644);
    // The bytes are 0, 1 and 'b'. The length is passed because a plain C string would end at the
    // first byte.
    WriteFile(src + "/dir/b.bin", std::string("\0\1b", 3), 0644);
    std::string tar;
    StringWriter out(tar);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the archive was written.
    ASSERT_FALSE(files::clipboardfiles::Write(out, {src + "/a.txt", src + "/dir"}));
    guest_tar_ = tar;
  }
  void TearDown() override {
    if (had_cache_) {
      ::setenv("XDG_CACHE_HOME", old_cache_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }

  // Appends to a string it does not own, which must outlive the writer.
  struct StringWriter : base::Writer {
    explicit StringWriter(std::string& s) : s(s) {}
    base::Error Write(std::string_view data) override {
      s.append(data);
      return {};
    }
    std::string& s;
  };

  // The download of a selection: the archive (cut to `cut` bytes when set)
  // and the status trailer.
  void Download(const std::string& id, const std::string& status, size_t cut = 0) {
    // One route serves both the download and the DELETE that releases the selection; the method
    // tells them apart.
    fake_.On(std::string("/api/clipboard/files/") + id,
             [this, status, cut](web::ResponseWriter& w, web::Request& r, const std::string&) {
               if (r.method == "DELETE") {
                 (void)w.Write("{\"ok\":true}\n");
                 return;
               }
               w.header().Set("Content-Type", "application/x-tar");
               // A trailer has to be announced before WriteHeader; its value is set after the
               // body, when an outcome would be known.
               w.header().Set("Trailer", "X-Tolv-Clipboard-Status");
               w.WriteHeader(200);
               (void)w.Write(cut ? guest_tar_.substr(0, cut) : guest_tar_);
               w.header().Set("X-Tolv-Clipboard-Status", status);
             });
  }
  base::Result<std::string> Run(const std::string& action, std::vector<std::string> args) {
    ClipboardFilesOptions o;
    o.config_path = fake_.dir() + "/config.json";
    o.action = action;
    o.args = std::move(args);
    return ClipboardFilesForConnection(o);
  }
  // The record files of the cache.
  std::vector<std::string> Records() {
    // The suffix filter leaves out the store's lock file and any temporary record.
    std::vector<std::string> out;
    for (const std::string& name :
         platform::testing::ListDir(fake_.dir() + "/cache/tolv/clipboard-ownership"))
      if (name.ends_with(".json")) out.push_back(name);
    return out;
  }
  // A failure comes back as text, so one comparison covers both outcomes.
  std::string Cache(const std::string& request) {
    auto out = Run("cache", {request});
    return out ? *out : "error: " + out.error().message();
  }

  hosts::controller::testing::FakeController fake_;
  std::mutex mu_;
  std::vector<std::string> uploads_;
  std::string upload_type_;
  std::string guest_tar_;
  std::string old_cache_;
  bool had_cache_ = false;
};

TEST_F(ClipboardFilesCommandTest, SendPostsTheCleanedArchiveOfTheHostFiles) {
  const std::string src = fake_.dir() + "/host";
  ::mkdir(src.c_str(), 0700);
  ::mkdir((src + "/folder").c_str(), 0700);
  WriteFile(src + "/notes.txt", "host notes\n", 0644);
  WriteFile(src + "/folder/inner.txt", "inner\n", 0644);
  auto sent = Run("send", {src + "/notes.txt", src + "/folder"});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, std::string(R"({"files":")") + kSelection + "\"}");
  std::lock_guard lock(mu_);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(upload_type_, "application/x-tar");
  // The posted archive unpacks to the same files.
  const std::string out = fake_.dir() + "/unpacked";
  ::mkdir(out.c_str(), 0700);
  WriteFile(fake_.dir() + "/posted.tar", uploads_[0], 0600);
  // The system's tar unpacks the posted archive, so its format is checked by a reader other than
  // this program's own.
  ASSERT_EQ(std::system(("tar -C " + base::ShellQuote(out) + " -xf " +
                         base::ShellQuote(fake_.dir() + "/posted.tar"))
                            .c_str()),
            0);
  EXPECT_EQ(Tree(out), Tree(src));
  // Only the upload request is checked for the Origin header; requests to other routes are passed
  // over.
  for (const auto& req : fake_.requests()) {
    if (req.path != "/api/clipboard/files") continue;
    EXPECT_EQ(req.header.Get("Origin"), fake_.record.origin);
  }
}

TEST_F(ClipboardFilesCommandTest, ReceiveUnpacksIntoTheCacheAndAFailedTrailerLeavesNothing) {
  Download(kSelection, "ok");
  auto got = Run("receive", {kSelection});
  ASSERT_TRUE(got) << got.error().message();
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(*got);
  ASSERT_EQ(reply["paths"].size(), 2u) << *got;
  // ordered_json keeps the keys as they were written, so this checks that paths comes first in the
  // reply.
  EXPECT_EQ(reply.begin().key(), "paths");
  // The paths follow the order of the archive: a.txt was packed first, then dir.
  const std::string first = reply["paths"][0].get<std::string>();
  EXPECT_TRUE(first.ends_with("/a.txt")) << first;
  EXPECT_EQ(ReadFile(first), "guest text\n");
  EXPECT_EQ(ReadFile(reply["paths"][1].get<std::string>() + "/b.bin"), std::string("\0\1b", 3));
  const std::string cache_id = reply["cache_id"].get<std::string>();
  EXPECT_EQ(Records(), std::vector<std::string>{cache_id + ".json"});
  EXPECT_EQ(Cache(R"({"action":"release","cache_id":")" + cache_id + "\"}"), R"({"ok":true})");
  EXPECT_FALSE(platform::testing::Exists(first));

  // A download whose bridge failed, whole or cut short: no entry is left.
  for (size_t cut : {size_t{0}, size_t{700}}) {
    // A cut of 0 serves the whole archive, so only the trailer reports the failure; 700 stops
    // inside the second 512-byte tar block, so the archive itself is incomplete as well.
    Download(kSelection, "failed", cut);
    auto failed = Run("receive", {kSelection});
    ASSERT_FALSE(failed) << cut;
    EXPECT_EQ(failed.error().message(), "剪贴板文件传递中断，请重新复制");
    EXPECT_TRUE(Records().empty()) << cut;
  }
}

TEST_F(ClipboardFilesCommandTest, ReleaseAndTheRefusals) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The same id in upper case is accepted too; the fake has its route under that spelling.
  Download(upper, "ok");
  auto released = Run("release", {upper});
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(*released, R"({"ok":true})");

  struct Case {
    std::string action;
    std::vector<std::string> args;
    std::string text;
  };
  // The first id has 11 digits in its last group instead of 12. The next three cases fail on the
  // number of arguments or an unknown action.
  const std::vector<Case> cases = {
      {"receive", {"0f8fad5b-d9cb-469f-a165-70867728950"}, "剪贴板文件操作无效"},
      {"receive", {kSelection, kSelection}, "剪贴板文件操作无效"},
      {"copy", {"/f"}, "剪贴板文件操作无效"},
      {"release", {}, "剪贴板文件操作无效"},
      // The service knows no such selection.
      {"receive", {"11111111-2222-4333-8444-555555555555"}, "剪贴板文件传递失败，请重新复制"},
      // Packing refuses before anything is accepted.
      {"send", {"relative/path"}, "剪贴板文件名称无效或重复"},
      {"cache", {"not json"}, "剪贴板缓存请求无效"},
  };
  for (const Case& c : cases) {
    auto out = Run(c.action, c.args);
    ASSERT_FALSE(out) << c.action;
    EXPECT_EQ(out.error().message(), c.text) << c.action;
  }
  {
    std::lock_guard lock(mu_);
    // Packing and posting overlap, so a request may have begun before the refusal. A finished tar
    // ends with two zero blocks of 512 bytes, so fewer than 1024 bytes can't be a complete one.
    EXPECT_TRUE(uploads_.empty() || uploads_[0].size() < 1024) << "no archive went whole";
  }

  // With the setting unreadable, send stops rather than pick either value.
  fake_.On("/api/settings", hosts::controller::testing::Answer(404, "no"));
  auto unsure = Run("send", {fake_.dir() + "/config.json"});
  ASSERT_FALSE(unsure);
  EXPECT_EQ(unsure.error().message(), "无法确认文件元数据传递设置");

  // Without a session even release fails, with the text for the connection.
  fake_.On("/api/session", hosts::controller::testing::Answer(403, "no"));
  auto no_session = Run("release", {kSelection});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().message(), "无法连接剪贴板会话");
}

}  // namespace
}  // namespace tolv::files::clipboardfiles
