// `cmake --install` of the build: the program beside the tolv-client it
// starts, the desktop entry under the application's identifier and the
// hicolor icon set, each icon a PNG of its folder's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv::shell {
namespace {

using platform::testing::Exists;
using platform::testing::ReadFile;

class InstallTest : public platform::testing::TempDirTest {};

// The keys of the [Desktop Entry] group; fails the test on a line that is
// neither a key, a comment nor the group header.
std::map<std::string, std::string> DesktopEntry(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (first) {
      EXPECT_EQ(line, "[Desktop Entry]");
      first = false;
      continue;
    }
    size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    if (eq == std::string::npos) continue;
    EXPECT_FALSE(keys.contains(line.substr(0, eq))) << "repeated key " << line;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Width and height from a PNG's IHDR chunk; 0 x 0 when it is no PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(InstallTest, InstallsProgramDesktopEntryAndIcons) {
  proc::Command cmd;
  cmd.name = CMAKE_COMMAND;
  cmd.args = {"--install", PROJECT_BINARY_DIR, "--prefix", dir_};
  auto run = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(run) << run.error().message();

  EXPECT_TRUE(Exists(Path("bin/quillbox")));
  EXPECT_TRUE(Exists(Path("bin/tolv-client")));

  auto entry = DesktopEntry(ReadFile(Path("share/applications/com.lanternmoth.quillbox.desktop")));
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "QuillBox");
  EXPECT_EQ(entry["Exec"], "quillbox");
  EXPECT_EQ(entry["Icon"], "com.lanternmoth.quillbox");
  // The class part of the window's WM_CLASS ("quillbox", "Quillbox").
  EXPECT_EQ(entry["StartupWMClass"], "Quillbox");
  EXPECT_EQ(entry["Terminal"], "false");

  std::string largest;
  for (uint32_t size : {16u, 32u, 48u, 64u, 128u}) {
    std::string dim = std::to_string(size) + "x" + std::to_string(size);
    std::string png =
        ReadFile(Path("share/icons/hicolor/" + dim + "/apps/" + entry["Icon"] + ".png"));
    EXPECT_EQ(PngSize(png), std::make_pair(size, size)) << dim;
    largest = png;
  }
  // The page's icon is the same picture as the largest installed one.
  EXPECT_EQ(largest, ReadFile(std::string(PROJECT_SOURCE_DIR) +
                              "/shell/data/icons/128x128/quillbox-icon.png"));
}

}  // namespace
}  // namespace tolv::shell
