#include "internal/browser/browser/downloaded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::browser::browser {
namespace {

using platform::testing::TempDirTest;
using platform::testing::WriteFile;

class DownloadedFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(Path("Downloads").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
    WriteFile(Path("Downloads/report.pdf"), "saved bytes", 0600);
    WriteFile(Path("elsewhere/report.pdf"), "other bytes", 0600);
  }
};

TEST_F(DownloadedFileTest, OpensOnlyTheFileThatWasSaved) {
  ASSERT_EQ(::symlink(Path("elsewhere/report.pdf").c_str(), Path("Downloads/link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("linked-folder").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("Downloads/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // "" for success
  } cases[] = {
      {"the saved file", Path("Downloads/report.pdf"), ""},
      {"the same file, written untidily", dir_ + "//Downloads/./report.pdf", ""},
      {"missing", Path("Downloads/gone.pdf"), "下载文件不可用"},
      {"a link in its place", Path("Downloads/link.pdf"), "下载文件不可用"},
      {"a folder", Path("Downloads"), "下载文件不可用"},
      {"a pipe", Path("Downloads/pipe"), "下载文件不可用"},
      {"its folder is a link now", Path("linked-folder/report.pdf"), "下载目录已被替换"},
  };
  for (const Case& c : cases) {
    auto file = OpenDownloadedFile(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().message();
      char buf[32] = {};
      ASSERT_EQ(::read(file->get(), buf, sizeof buf), 11) << c.name;
      EXPECT_EQ(std::string(buf, 11), "saved bytes") << c.name;
    } else {
      ASSERT_FALSE(file.has_value()) << c.name;
      EXPECT_EQ(file.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolv::browser::browser
