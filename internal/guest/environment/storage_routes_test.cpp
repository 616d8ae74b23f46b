/*
 * Checks the progress text and the placement rule against real directories in a temporary folder,
 * with the project list faked through RoutesEnv.
 */
#include "internal/guest/environment/storage_routes.h"

#include <gtest/gtest.h>

#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

TEST(StorageRoutes, ProgressText) {
  EXPECT_EQ(StorageProgressText(0, 0), "正在迁移环境数据 · 0.0 / 0.0 GiB");
  // 3 << 29 bytes is 1.5 GiB and 3 << 30 is 3 GiB, so the pair covers a fraction and a whole
  // number.
  EXPECT_EQ(StorageProgressText(uint64_t{3} << 29, uint64_t{3} << 30), "正在迁移环境数据 · 1.5 / 3.0 GiB");
}

class PlacementTest : public platform::testing::TempDirTest {};

TEST_F(PlacementTest, AStorageFolderMayNotOverlapASharedProject) {
  testing::MakeDirs(dir_ + "/project/sub");
  testing::MakeDirs(dir_ + "/real");
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/via-link").c_str()), 0);
  RoutesEnv env;
  env.project_paths = [this]() -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{dir_ + "/project", dir_ + "/via-link"};
  };
  const std::string text = "环境存储目录与已共享的项目重叠，请选择项目以外的专用文件夹";
  // The folder need not exist yet: new lies inside the shared project, and the next check takes
  // dir_, which contains it, so overlap counts both ways.
  EXPECT_EQ(ValidateStoragePlacement(dir_ + "/project/sub/new", env).message(), text);
  EXPECT_EQ(ValidateStoragePlacement(dir_, env).message(), text);
  EXPECT_EQ(ValidateStoragePlacement(dir_ + "/real/store", env).message(), text) << "through the link";
  EXPECT_FALSE(ValidateStoragePlacement(dir_ + "/other", env));
  // A failing project list refuses the folder with the list's own error.
  env.project_paths = []() -> base::Result<std::vector<std::string>> { return base::Fail("no list"); };
  EXPECT_EQ(ValidateStoragePlacement(dir_ + "/other", env).message(), "no list");
}

}  // namespace
}  // namespace tolv::guest::environment
