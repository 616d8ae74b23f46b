// The upload-files command's checks, in their order, before any service is
// asked.
#include "internal/files/fileinput/upload_files_command.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::files::fileinput {
namespace {

// Has the form the desktop target check accepts, so the later cases get past that check.
constexpr char kDesktop[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string Fails(const UploadFilesOptions& o) {
  auto got = UploadHostFilesForConnection(o);
  // An unexpected success turns into text that matches none of the expected messages, so the test
  // fails and shows the result.
  return got ? "succeeded: " + *got : got.error().message();
}

TEST(UploadFilesCommand, TargetThenFilesThenTheService) {
  platform::testing::TempDir dir("upload-files");
  const std::string file = dir.path() + "/a.txt";
  std::ofstream(file) << "a";
  const std::string link = dir.path() + "/link.txt";
  std::filesystem::create_symlink(file, link);
  UploadFilesOptions o;
  o.config_path = dir.path() + "/cfg/config.json";
  std::filesystem::create_directory(dir.path() + "/cfg");

  o.kind = "folder";
  o.target_id = kDesktop;
  // The path is bad as well, so the target message proves that the target is checked first.
  o.paths = {"relative"};
  EXPECT_EQ(Fails(o), "文件上传目标无效");
  o.kind = "desktop";
  o.paths = std::vector<std::string>(101, file);
  EXPECT_EQ(Fails(o), "请选择 1 至 100 个文件");
  // The good file in front shows that the check goes on past the first path.
  o.paths = {file, "relative.txt"};
  EXPECT_EQ(Fails(o), "所选文件路径或名称无效");
  // 256 characters, one too many. The file does not exist, so the name must be judged before the
  // disk is asked.
  o.paths = {dir.path() + "/" + std::string(256, 'n')};
  EXPECT_EQ(Fails(o), "所选文件路径或名称无效");
  // The link leads to a good file, yet it is refused as a link.
  o.paths = {link};
  EXPECT_EQ(Fails(o), "请选择本机普通文件；文件夹、链接或已删除的文件无法上传");
  o.paths = {dir.path()};
  EXPECT_EQ(Fails(o), "请选择本机普通文件；文件夹、链接或已删除的文件无法上传");
  // Root can read a file whatever its mode, so the case would not fail there.
  if (::geteuid() != 0) {
    const std::string locked = dir.path() + "/locked.txt";
    std::ofstream(locked) << "x";
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    o.paths = {locked};
    EXPECT_EQ(Fails(o), "无法读取所选文件，请检查文件权限");
  }
  // 100 good files pass the checks; then no service runs.
  o.paths = std::vector<std::string>(100, file);
  EXPECT_EQ(Fails(o), "control service is unavailable");
}

}  // namespace
}  // namespace tolv::files::fileinput
