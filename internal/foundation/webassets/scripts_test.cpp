// Runs the embedded page scripts under node (when it is installed) with a
// stand-in for the browser: testdata/page_harness.mjs checks the launch
// ticket flow, what the pages show, the failure reporter and the language
// bundles (against the service's catalogue of languages). Importing the
// scripts also proves that they parse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/webassets/webassets.h"
#include "tests/support/paths.h"

namespace tolv::webassets {
namespace {

namespace stdfs = std::filesystem;

bool HaveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

void WriteFile(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

TEST(PageScripts, RunUnderNode) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  platform::testing::TempDir temp("webassets");
  ASSERT_TRUE(temp);
  const stdfs::path dir = temp.path();

  // The scripts exactly as embedded, in a folder that marks .js as modules.
  int scripts = 0;
  for (const EmbeddedFile& f : Files()) {
    if (!f.path.starts_with("web/assets/")) continue;
    WriteFile(dir / std::string(f.path.substr(4)), f.bytes);
    if (f.path.ends_with(".js")) ++scripts;
  }
  EXPECT_GE(scripts, 3);
  WriteFile(dir / "package.json", "{\"type\": \"module\"}\n");

  std::string cmd = "node '" + std::string(TOLV_WEBASSETS_TESTDATA) + "/page_harness.mjs' '" + dir.string() +
                    "' '" + TOLV_UILOCALE_CATALOGUE + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  int status = pclose(p);

  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  EXPECT_NE(output.find("PASS phone page"), std::string::npos) << output;
}

}  // namespace
}  // namespace tolv::webassets
