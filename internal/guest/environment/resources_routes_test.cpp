/*
 * Checks how the sizes in an instance folder's vuvu.yaml become byte counts and a processor
 * number, and that the guest script for growing the disk is built in. The script test only
 * searches the text for required pieces; it runs nothing.
 */
#include "internal/guest/environment/resources_routes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

class InstanceResourcesTest : public platform::testing::TempDirTest {};

TEST_F(InstanceResourcesTest, SizesOfTheInstanceConfiguration) {
  struct Case {
    std::string yaml;  // "" for no file
    int64_t memory, cpus, disk;
  };
  int n = 0;
  // Short and decimal-looking units still count in binary: 512m is 512 << 20 and 100gb is 100 <<
  // 30, while a bare number is bytes. Whatever cannot be read leaves memory at -1 but processors
  // and disk at 0.
  for (const Case& c : std::vector<Case>{
           {"", -1, 0, 0},
           {"memory: 4GiB\ncpus: 2\ndisk: 24GiB\n", int64_t{4} << 30, 2, int64_t{24} << 30},
           {"memory: 512m\ncpus: 1\ndisk: 100gb\n", int64_t{512} << 20, 1, int64_t{100} << 30},
           {"memory: 1048576\n", 1048576, 0, 0},
           {"memory: lots\ncpus: two\n", -1, 0, 0},
           {"[not, a, mapping]\n", -1, 0, 0},
       }) {
    // Each row gets its own folder, so no row reads an earlier row's file.
    const std::string dir = dir_ + "/case" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (!c.yaml.empty()) platform::testing::WriteFile(dir + "/vuvu.yaml", c.yaml, 0600);
    InstanceResources r = ConfiguredInstanceResources(dir);
    EXPECT_EQ(r.memory_bytes, c.memory) << c.yaml;
    EXPECT_EQ(r.cpus, c.cpus) << c.yaml;
    EXPECT_EQ(r.disk_bytes, c.disk) << c.yaml;
  }
}

TEST(DiskGrowScriptTest, IsCompiledIn) {
  const std::string_view script = DiskGrowScript();
  ASSERT_FALSE(script.empty());
  EXPECT_TRUE(script.starts_with("#!/bin/bash\n"));
  for (const char* part : {"/var/lib/rootfs-resize/request", "ROOTFS_GROW_EOF", "ROOTFS_GROW_UNIT",
                           "After=local-fs.target", "WantedBy=multi-user.target", "growpart",
                           "sfdisk", "partprobe", "resize2fs", "systemctl enable rootfs-grow"}) {
    EXPECT_NE(script.find(part), std::string_view::npos) << part;
  }
}

}  // namespace
}  // namespace tolv::guest::environment
