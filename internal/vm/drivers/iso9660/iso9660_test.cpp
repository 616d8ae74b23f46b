#include "internal/vm/drivers/iso9660/iso9660.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::drivers::iso9660 {
namespace {

class IsoTest : public platform::testing::TempDirTest {};

TEST_F(IsoTest, ImageMadeByXorrisoIsRecognised) {
  if (!proc::LookPath("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  platform::testing::WriteFile(dir_ + "/user-data", "#cloud-config\n", 0644);
  proc::Command cmd;
  cmd.name = "xorriso";
  cmd.args = {"-as", "mkisofs", "-quiet", "-V", "cidata", "-J", "-R", "-o", dir_ + "/cidata.iso", dir_ + "/user-data"};
  auto out = proc::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
  auto yes = IsISO9660(dir_ + "/cidata.iso");
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_TRUE(*yes);

  // The same bytes with the primary descriptor's magic broken are no ISO.
  std::string bytes = platform::testing::ReadFile(dir_ + "/cidata.iso");
  bytes[32768 + 1] = 'X';
  platform::testing::WriteFile(dir_ + "/broken.iso", bytes, 0644);
  auto no = IsISO9660(dir_ + "/broken.iso");
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
}

TEST_F(IsoTest, OtherFilesAreNoIsoAndMissingOnesAnError) {
  platform::testing::WriteFile(dir_ + "/text", "hello\n", 0644);
  platform::testing::WriteFile(dir_ + "/big", std::string(40000, '\0'), 0644);
  for (const char* name : {"text", "big"}) {
    auto r = IsISO9660(dir_ + "/" + name);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(*r) << name;
  }
  auto missing = IsISO9660(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

}  // namespace
}  // namespace tolv::vm::drivers::iso9660
