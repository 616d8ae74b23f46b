/*
 * Checks the dialog helpers without a desktop: the two text functions run on fixed input, and the
 * pickers run against ports that answer from a queue, wait for each other or throw. FakeDialogs
 * hands out its answers in the order they were queued, so a test queues them before the picks that
 * use them up. The pickers wait for their dialog, so once they return the test reads what the fake
 * recorded without taking its lock.
 */
#include "shell/src/native_bridge/dialogs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/src/native_bridge/fake_dialogs.h"

namespace tolv::shell {
namespace {

using testing::FakeDialogs;

TEST(SanitizeFileNameTest, OffersOnlyASafeLastComponent) {
  struct Case {
    const char* name;
    const char* want;
  };
  // A "." component is passed over while ".." leaves no name, so "dir/." gives "dir" but "dir/.."
  // the fallback. U+3000 is trimmed at an end but kept inside a name, and the two bytes of U+0085
  // become a single "_". The literals are split after \x escapes because a following hex digit
  // such as "c" or "e" would be read as part of the escape.
  const Case cases[] = {
      {"..\\..\\report?.json", "report_.json"},
      {"../../report?.json", "report_.json"},
      {"dir/sub\\file.txt", "file.txt"},
      {"a:b?c.json", "a_b_c.json"},
      {"\"*<>|.txt", "_____.txt"},
      {"report. ", "report"},
      {"  spaced name.json \t", "spaced name.json"},
      {". . .", "fallback"},
      {"...", "fallback"},
      {"", "fallback"},
      {"   ", "fallback"},
      {"dir/..", "fallback"},
      {"..", "fallback"},
      {"dir/", "dir"},
      {"dir/.", "dir"},
      {"/", "fallback"},
      {"tab\there", "tab_here"},
      {"del\x7f"
       "c1\xc2\x85"
       "end",
       "del_c1_end"},
      {"\xc2\xa0.hidden\xe3\x80\x80", "hidden"},
      {"报告\u3000.json", "报告\u3000.json"},
      {"._x_.", "_x_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeFileName(c.name, "fallback"), c.want) << c.name;
  }
}

TEST(PathDisplayTextTest, ReadsPathBytesAsLossyUtf8) {
  EXPECT_EQ(PathDisplayText("/home/u/项目"), "/home/u/项目");
  EXPECT_EQ(PathDisplayText("/tmp/a\xff"
                            "b"),
            "/tmp/a\xef\xbf\xbd"
            "b");
  // A character cut short counts as one invalid sequence: the two bytes e4 b8 give one U+FFFD, not
  // two.
  EXPECT_EQ(PathDisplayText("/tmp/\xe4\xb8"), "/tmp/\xef\xbf\xbd");
}

TEST(DialogThreadTest, EachDialogRunsOnANamedThreadOfItsOwn) {
  FakeDialogs port;
  port.Answer({"/a"});
  port.Answer({"/b"});
  int owner = 0;
  auto first = PickFolder(port, &owner, "t");
  auto second = PickFolder(port, nullptr, "t");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(**first, "/a");
  EXPECT_EQ(**second, "/b");
  ASSERT_EQ(port.threads.size(), 2u);
  EXPECT_NE(port.threads[0], std::this_thread::get_id());
  EXPECT_EQ(port.thread_names[0], "quillbox-dialog");
  EXPECT_EQ(port.owners[0], &owner);
  EXPECT_EQ(port.owners[1], nullptr);
}

TEST(DialogThreadTest, TwoDialogsCanBeOpenAtOnce) {
  // Each Show waits until the other one is open too.
  struct Meeting : DialogPort {
    base::Result<std::vector<std::string>> Show(const DialogRequest& r, DialogOwner) override {
      std::unique_lock lock(mu);
      ++open;
      cv.notify_all();
      // Waiting releases the mutex, so the other Show can enter. Were dialogs shown one after the
      // other, the first would give up after 20 seconds and return an empty path, which reads as
      // cancelled, and the test would fail instead of hanging.
      bool met = cv.wait_for(lock, std::chrono::seconds(20), [&] { return open == 2; });
      return std::vector<std::string>{met ? r.title : ""};
    }
    std::mutex mu;
    std::condition_variable cv;
    int open = 0;
  } port;
  base::Result<std::optional<std::string>> other;
  std::thread t([&] { other = PickFolder(port, nullptr, "b"); });
  auto mine = PickFolder(port, nullptr, "a");
  t.join();
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(*mine, "a");
  EXPECT_EQ(*other, "b");
}

TEST(DialogThreadTest, CancelErrorsAndAbortedDialogs) {
  struct Throwing : DialogPort {
    base::Result<std::vector<std::string>> Show(const DialogRequest&, DialogOwner) override {
      throw std::runtime_error("boom");
    }
  } throwing;
  // An exception leaving a std::thread function would end the process, so it has to come back as
  // an error.
  auto aborted = PickSavePath(throwing, nullptr, "t", "n", "", std::nullopt);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(), "系统对话框线程异常退出。");

  FakeDialogs port;
  port.Fail("打开系统另存为对话框失败（0x80070005）。");
  port.Answer({""});  // an empty path counts as cancelled
  auto failed = PickSavePath(port, nullptr, "t", "n", "", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "打开系统另存为对话框失败（0x80070005）。");
  auto empty = PickSavePath(port, nullptr, "t", "n", "", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto none = PickFolder(port, nullptr, "t");  // no answer left: cancelled
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(DialogThreadTest, FileDialogsPassOnAtMost128FilesInOrder) {
  FakeDialogs port;
  std::vector<std::string> many;
  // The paths run from /f0 to /f129, so cutting after 128 leaves /f127 last.
  for (int i = 0; i < 130; ++i) many.push_back("/f" + std::to_string(i));
  port.Answer(many);
  port.Answer({"/one", "/two"});
  port.Answer({"", "/x", ""});
  auto files = PickFiles(port, nullptr, "t", true, std::nullopt);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), kMaxDialogFiles);
  EXPECT_EQ(files->front(), "/f0");
  EXPECT_EQ(files->back(), "/f127");
  // The port offers two paths although one was asked for; the first is kept.
  auto single = PickFiles(port, nullptr, "t", false, FileFilter{"n", "*.iso"});
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<std::string>{"/one"});
  auto skipped = PickFiles(port, nullptr, "t", true, std::nullopt);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::vector<std::string>{"/x"});
  ASSERT_EQ(port.shown.size(), 3u);
  EXPECT_EQ(port.shown[1].kind, DialogKind::Open);
  EXPECT_FALSE(port.shown[1].multiple);
  EXPECT_EQ(port.shown[1].filter, (FileFilter{"n", "*.iso"}));
}

}  // namespace
}  // namespace tolv::shell
