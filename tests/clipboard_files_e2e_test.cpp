// Clipboard files against a running guest: tolv-fullmode-harness with the
// stand-in guest, the guest's own clipboard agent sent over SSH and run
// through sudo as the service runs it, and `tolv-client clipboard-files`
// run against the harness's configuration. Every wait is a generous bound,
// not a measure of speed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

constexpr char kClipboardFilesPassword[] = "clipboard files e2e 8";

class ClipboardFilesTest : public e2e::FullModeTest {
 protected:
  ClipboardFilesTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kClipboardFilesPassword));
  }

  e2e::CommandOutcome Clipboard(std::vector<std::string> args) {
    args.insert(args.begin(), {"clipboard-files", "--json"});
    return h_.RunProgram(TOLV_CLIENT_PATH, args);
  }
  static std::string FailureLine(const std::string& message) {
    return json{{"status", "error"}, {"message", message}}.dump() + "\n";
  }
};

TEST_F(ClipboardFilesTest, FilesRoundTripThroughTheGuest) {
  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Before the environment runs: nothing to fetch, a release is fine.
  auto early = Clipboard({"receive", unknown});
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(early.out, FailureLine("剪贴板文件传递失败，请重新复制"));
  auto released = Clipboard({"release", "0F8FAD5B-D9CB-469F-A165-70867728950E"});
  EXPECT_EQ(released.code, 0) << released.out << released.err;
  EXPECT_EQ(released.out, "{\"ok\":true}\n");

  ASSERT_NO_FATAL_FAILURE(StartGuest());
  const std::string src = h_.root() + "/host-files";
  std::filesystem::create_directories(src + "/folder");
  std::ofstream(src + "/notes.txt") << "host clipboard notes\n";
  std::ofstream(src + "/folder/inner.txt") << "inner file\n";

  auto sent = Clipboard({"send", src + "/notes.txt", src + "/folder"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  json reply = json::parse(sent.out, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply["files"].is_string()) << sent.out;
  const std::string id = reply["files"].get<std::string>();

  // The guest's copy comes back through the guest's export as the work user.
  auto received = Clipboard({"receive", id});
  ASSERT_EQ(received.code, 0) << received.out << received.err;
  json got = json::parse(received.out, nullptr, false);
  ASSERT_TRUE(got.is_object() && got["paths"].is_array() && got["paths"].size() == 2)
      << received.out;
  const std::string notes = got["paths"][0].get<std::string>();
  EXPECT_TRUE(notes.ends_with("/notes.txt")) << notes;
  EXPECT_EQ(platform::testing::ReadFile(notes), "host clipboard notes\n");
  EXPECT_EQ(platform::testing::ReadFile(got["paths"][1].get<std::string>() + "/inner.txt"), "inner file\n");
  const std::string cache_id = got["cache_id"].get<std::string>();
  auto dropped = Clipboard({"cache", json{{"action", "release"}, {"cache_id", cache_id}}.dump()});
  EXPECT_EQ(dropped.out, "{\"ok\":true}\n") << dropped.err;
  EXPECT_FALSE(std::filesystem::exists(notes));

  // Released in the guest: the selection is gone.
  auto retired = Clipboard({"release", id});
  EXPECT_EQ(retired.out, "{\"ok\":true}\n") << retired.err;
  auto gone = Clipboard({"receive", id});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.out, FailureLine("剪贴板文件传递失败，请重新复制"));

  auto bad = Clipboard({"receive", unknown.substr(1)});
  EXPECT_EQ(bad.out, FailureLine("剪贴板文件操作无效"));
}

}  // namespace
}  // namespace tolv
