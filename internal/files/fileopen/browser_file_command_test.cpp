// The browser-file command against a stand-in controller.
#include "internal/files/fileopen/browser_file_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/saved_download.h"
#include "internal/hosts/controller/controller_test_util.h"
#include "internal/files/fileopen/test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::files::fileopen {
namespace {

// Runs BrowserFileForConnection from end to end against a fake controller and a shell that records
// desktop calls instead of making them. The fixture answers three requests: the client context,
// the download's record and its content. A test changes a reply by registering it again, or by
// setting info_path_, and then calls Run. The fake's folder doubles as the configuration folder,
// so records that a save leaves behind are read back from there. The tests check the returned
// value, the files on disk and the recorded calls together.
constexpr char kDownload[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class BrowserFileCommandTest : public ::testing::Test {
 protected:
  // The defaults are a connected local context without an instance id and a content reply whose
  // declared length matches its bytes.
  void SetUp() override {
    fake_.Run();
    Context("local", "");
    // Saves go to a folder of their own, so listing it shows exactly what a save left behind,
    // temporary files included.
    folder_ = fake_.dir() + "/saved";
    ::mkdir(folder_.c_str(), 0700);
    // With -1 the reply declares the real size, here 20 bytes.
    Content("the download's bytes", -1);
  }
  // The connection id stays "local" in either mode, because Run always asks for that one; only the
  // mode and the instance differ.
  void Context(const std::string& mode, const std::string& instance) {
    nlohmann::ordered_json ctx = {{"mode", mode},
                                  {"connection_id", "local"},
                                  {"connection", {{"state", "connected"}}}};
    // A local context leaves the key out instead of sending an empty instance id.
    if (!instance.empty()) ctx["instance_id"] = instance;
    fake_.On("/api/client/context", hosts::controller::testing::Answer(200, ctx.dump()));
  }
  // The service's content reply: the bytes, with a declared length that
  // may differ from them (-1: their own).
  void Content(const std::string& bytes, int64_t declared) {
    const std::string path = std::string("/api/browser/files/downloads/") + kDownload;
    // The handler captures this and looks at info_path_ on each request, so a test can save first
    // and then set the path the service reports, without registering the reply again.
    fake_.On(path, [this](web::ResponseWriter& w, web::Request&, const std::string&) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(nlohmann::json{{"id", kDownload}, {"name", "report.txt"}, {"state", "saved"},
                                   {"path", info_path_.empty() ? fake_.dir() + "/gone.txt" : info_path_}}
                        .dump());
    });
    // The arguments are captured by value because the handler runs long after Content has
    // returned.
    fake_.On(path + "/content", [bytes, declared](web::ResponseWriter& w, web::Request&,
                                                  const std::string&) {
      // Content("short", 100) declares 100 bytes and sends 5, which is how a broken transfer is
      // played.
      w.header().Set("Content-Length",
                     std::to_string(declared < 0 ? static_cast<int64_t>(bytes.size()) : declared));
      w.WriteHeader(200);
      (void)w.Write(bytes);
    });
  }
  // Each call builds fresh options, so nothing but the fake, the recorder and the disk carries
  // over from one run to the next in a test.
  base::Result<browser::browser::SavedDownload> Run(const std::string& action, const std::string& dest = "",
                                           const std::string& id = kDownload) {
    BrowserFileOptions o;
    o.config_path = fake_.dir() + "/config.json";
    o.connection_id = "local";
    o.action = action;
    o.download_id = id;
    o.destination = dest;
    o.shell = shell_.Shell();
    return BrowserFileForConnection(o);
  }

  hosts::controller::testing::FakeController fake_;
  files::fileopen::testing::RecordingShell shell_;
  std::string folder_;
  std::string info_path_;  // the path the service reports ("" for a gone file)
};

TEST_F(BrowserFileCommandTest, SaveWritesTheFileAndRemembersIt) {
  const std::string target = folder_ + "/mine.txt";
  auto saved = Run("save", target);
  ASSERT_TRUE(saved) << saved.error().message();
  // The JSON library sorts these keys, and id, name, path, saved_at is already alphabetical, so
  // comparing text also fixes the member order. No instance_id is expected for a local connection.
  EXPECT_EQ(*json::Encode(*saved), nlohmann::json({{"id", kDownload},
                                                   {"name", "mine.txt"},
                                                   {"path", target},
                                                   {"saved_at", "0001-01-01T00:00:00Z"}})
                                       .dump());
  EXPECT_EQ(platform::testing::ReadFile(target), "the download's bytes");
  // A local connection keeps its record in the configuration folder itself, unlike a remote one,
  // which has a folder per instance.
  auto stored = browser::browser::ReadSavedDownload(fake_.dir(), kDownload);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->path, target);
  // The stored record has the real save time, while the returned one above carries the zero time.
  EXPECT_NE(stored->saved_at, "0001-01-01T00:00:00Z");
  // Reveal shows it selected; an executable is revealed for an open too,
  // a plain file opened.
  info_path_ = target;
  // Local runs follow the path the service reports, so this works only after info_path_ was set;
  // left empty, the reply names gone.txt, which does not exist.
  ASSERT_TRUE(Run("reveal"));
  ASSERT_TRUE(Run("open"));
  // The bytes stay plain text, so the x bit alone turns the next open into a reveal.
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  ASSERT_TRUE(Run("open"));
  EXPECT_EQ(shell_.Calls(),
            (std::vector<std::string>{"reveal " + target, "open " + target, "reveal " + target}));
}

TEST_F(BrowserFileCommandTest, RefusalsWriteNothing) {
  const std::string target = folder_ + "/kept.txt";
  // The target exists beforehand, so a refused save that touched it would show as changed bytes.
  platform::testing::WriteFile(target, "kept", 0600);
  struct Case {
    std::string action, dest, id, text;
  };
  // Each row breaks one thing and keeps the rest valid: "print" comes with a good id and
  // destination, so just the action can be refused. The last row relies on the reported gone.txt
  // being absent.
  const std::vector<Case> cases = {
      {"save", target, "not-an-id", "下载操作无效"},
      {"print", target, kDownload, "下载操作无效"},
      {"save", "", kDownload, "保存位置无效"},
      {"save", "relative.txt", kDownload, "保存位置无效"},
      {"save", folder_, kDownload, "请选择普通文件保存位置"},
      {"save", fake_.dir() + "/no-such-folder/x.txt", kDownload, "所选保存文件夹已不可用"},
      {"open", "", kDownload, "文件已移动、删除或无法访问"},
  };
  for (const Case& c : cases) {
    auto out = Run(c.action, c.dest, c.id);
    ASSERT_FALSE(out) << c.action << " " << c.dest;
    EXPECT_EQ(out.error().message(), c.text) << c.action << " " << c.dest;
  }
  // A content reply shorter than it declared leaves the target as it was.
  Content("short", 100);
  // 5 of 100 declared bytes arrive, so the save must notice the gap before it replaces the target.
  auto cut = Run("save", target);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "保存未完成，原文件未覆盖；请检查空间或连接后重试");
  EXPECT_EQ(platform::testing::ReadFile(target), "kept");
  // The single entry shows that the partial data was not left beside the target.
  EXPECT_EQ(platform::testing::ListDir(folder_), std::vector<std::string>{"kept.txt"});
  EXPECT_TRUE(shell_.Calls().empty());
}

// A save that cannot write its record, because another writer holds the
// download list's lock past the retry window, refuses before the chosen
// file is replaced: the file keeps its bytes, no temporary file remains and
// no record is written.
TEST_F(BrowserFileCommandTest, AHeldDownloadListRefusesBeforeTheFileIsReplaced) {
  const std::string target = folder_ + "/kept.txt";
  platform::testing::WriteFile(target, "kept", 0600);
  // This is the folder where a local save keeps its record, so the save below competes for the
  // same lock.
  auto held = browser::browser::DownloadListLock::Take(fake_.dir());
  ASSERT_TRUE(held) << held.error().message();
  auto out = Run("save", target);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "下载位置正在更新，请重试");
  EXPECT_EQ(platform::testing::ReadFile(target), "kept");
  EXPECT_EQ(platform::testing::ListDir(folder_), std::vector<std::string>{"kept.txt"});
  EXPECT_FALSE(browser::browser::ReadSavedDownload(fake_.dir(), kDownload));
  // Once the other writer is done, the same save goes through.
  held = base::Fail("released");
  // The assignment above replaced the result that owned the lock, which released it; nothing else
  // changed since the refusal.
  auto saved = Run("save", target);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(platform::testing::ReadFile(target), "the download's bytes");
  auto stored = browser::browser::ReadSavedDownload(fake_.dir(), kDownload);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->path, target);
}

TEST_F(BrowserFileCommandTest, ARemoteOpenNeedsAnEarlierSave) {
  // The id also serves as a folder name below remote-downloads.
  const std::string instance(64, 'a');
  Context("remote", instance);
  auto out = Run("open");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "请先将文件另存为到本机，再打开或显示所在位置");
  // Saved first, it opens from the remote instance's own store.
  const std::string target = folder_ + "/remote.txt";
  auto saved = Run("save", target);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->instance_id, instance);
  // The record lies in the instance's folder, so downloads of different remote instances do not
  // mix.
  EXPECT_TRUE(browser::browser::ReadSavedDownload(fake_.dir() + "/remote-downloads/" + instance, kDownload));
  auto opened = Run("reveal");
  ASSERT_TRUE(opened) << opened.error().message();
  // info_path_ is still empty and the service reports gone.txt, yet the saved file is shown: for a
  // remote connection the path comes from the stored record.
  EXPECT_EQ(shell_.Calls(), std::vector<std::string>{"reveal " + target});
}

}  // namespace
}  // namespace tolv::files::fileopen
