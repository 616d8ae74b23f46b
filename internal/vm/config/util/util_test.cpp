#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/host.h"

#include <map>
#include <string>
#include <vector>

#include "internal/platform/test_temp_dir.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/fsutil.h"
#include "internal/vm/config/util/localpathutil.h"
#include "internal/vm/config/util/usrlocal.h"
#include "internal/vm/config/util/identifiers.h"
#include "internal/vm/config/util/strutil.h"
#include "internal/vm/config/util/textutil.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/util/versionutil.h"

namespace tolv::vm::config {
namespace {

TEST(Identifiers, AcceptAndRefuseNames) {
  for (const std::string& ok : std::vector<std::string>{"a", "a1", "a.b_c-d", std::string(76, 'x')}) EXPECT_FALSE(identifiers::Validate(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a..b", "a.-b", "_config", "a b", std::string(77, 'x'), "a/b", ".."}) {
    EXPECT_TRUE(identifiers::Validate(bad)) << bad;
  }
  EXPECT_EQ(identifiers::Validate("").message(), "identifier must not be empty");
  EXPECT_EQ(identifiers::Validate(std::string(77, 'x')).message(),
            "identifier `" + std::string(77, 'x') + "` greater than maximum length (76 characters)");
}

TEST(Dirnames, InstanceNameRule) {
  EXPECT_EQ(dirnames::ValidateInstName("a..b").message(),
            "instance name `a..b` is not a valid identifier: identifier `a..b` must match "
            "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$");
  for (const char* bad : {"web.yaml", "WEB.YML", "x.yaml"}) EXPECT_TRUE(dirnames::ValidateInstName(bad)) << bad;
  EXPECT_EQ(dirnames::ValidateInstName("WEB.YML").message(),
            "instance name `WEB.YML` must not end with .yml or .yaml suffix");
  for (const char* ok : {"web.yaml.d", "yaml", "g1.test"}) EXPECT_FALSE(dirnames::ValidateInstName(ok)) << ok;
}

class DirnamesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { dirnames::SetEnvLookup({}); }
  std::map<std::string, std::string> env_;
  platform::testing::TempDir tmp_;
};

TEST_F(DirnamesHome, MissingHomeIsReturnedAsGiven) {
  env_["VUVU_HOME"] = tmp_.path() + "/no/../such/";
  EXPECT_EQ(*dirnames::VuvuDir(), tmp_.path() + "/no/../such/");
  EXPECT_EQ(*dirnames::VuvuConfigDir(), tmp_.path() + "/such/_config");
}

TEST_F(DirnamesHome, LinkedHomeResolvesUnlessLogicalNamesIt) {
  std::string target = tmp_.path() + "/real";
  std::string link = tmp_.path() + "/link";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  env_["VUVU_HOME"] = link;
  auto real = *dirnames::VuvuDir();
  char buf[4096];
  ASSERT_NE(::realpath(target.c_str(), buf), nullptr);
  EXPECT_EQ(real, buf);
  env_["TOLV_LOGICAL_VUVU_HOME"] = link + "/";
  EXPECT_EQ(*dirnames::VuvuDir(), link);
  EXPECT_EQ(*dirnames::InstanceDir("g1"), link + "/g1");
}

TEST_F(DirnamesHome, NoPathOutsideTheHome) {
  env_["VUVU_HOME"] = tmp_.path();
  EXPECT_FALSE(dirnames::InstanceDir("a/b").has_value());
  EXPECT_FALSE(dirnames::InstanceDir("..").has_value());
  auto disk = dirnames::DiskDir("data.yaml");
  ASSERT_TRUE(disk.has_value());
  EXPECT_TRUE(disk->ends_with("/_disks/data.yaml"));
}

TEST_F(DirnamesHome, UnsetHomeIsDotVuvuInTheUserHome) {
  env_.clear();
  auto dir = dirnames::VuvuDir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->ends_with("/.vuvu")) << *dir;
}

TEST(Versionutil, ParseAndCompare) {
  auto v = versionutil::Parse("v2.1.0-rc.1");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_FALSE(versionutil::Parse("2.1").has_value());
  EXPECT_TRUE(versionutil::Parse("2.1.0.m").has_value());
  EXPECT_EQ(versionutil::Compare("", "1.0.0"), -1);
  EXPECT_EQ(versionutil::Compare("", ""), 0);
  EXPECT_EQ(versionutil::Compare("2.1.0-5-gabc", "2.1.0"), 1);
  EXPECT_EQ(versionutil::Compare("2.0.0", "2.1.0"), -1);
  EXPECT_EQ(versionutil::Compare("garbage", "2.1.0"), 1);
  EXPECT_EQ(versionutil::Compare("2.1.0", "2.1.0"), 0);
  EXPECT_EQ(versionutil::Compare("2.1.0", "2.1.0-beta.1"), 1);
  EXPECT_EQ(versionutil::Compare("2.0.9", "2.1.0"), -1);
}

TEST(Textutil, TemplatesAndIndent) {
  textutil::TemplateData data{{"User", std::string("dev")},
                              {"Param", std::map<std::string, std::string>{{"A", "1"}}}};
  EXPECT_EQ(*textutil::ExecuteTemplate("/home/{{.User}}.guest", data), "/home/dev.guest");
  EXPECT_EQ(*textutil::ExecuteTemplate("x {{ .Param.A }} {{.Param.B}}", data), "x 1 <no value>");
  EXPECT_EQ(*textutil::ExecuteTemplate("a  {{- .User -}}  b", data), "adevb");
  EXPECT_FALSE(textutil::ExecuteTemplate("{{.Nope}}", data).has_value());
  EXPECT_FALSE(textutil::ExecuteTemplate("{{ bad }}", data).has_value());
  EXPECT_FALSE(textutil::ExecuteTemplate("{{.User", data).has_value());
  EXPECT_EQ(textutil::IndentString(2, "a\n\nb\n"), "  a\n\n  b\n");
}

TEST(Units, SizesAndTheirErrors) {
  EXPECT_EQ(*units::RAMInBytes("4GiB"), int64_t{4} << 30);
  EXPECT_EQ(*units::RAMInBytes("4 GiB"), int64_t{4} << 30);
  EXPECT_EQ(*units::RAMInBytes("4g"), int64_t{4} << 30);
  EXPECT_EQ(*units::RAMInBytes("128KiB"), 128 * 1024);
  EXPECT_EQ(*units::RAMInBytes("1.5k"), 1536);
  EXPECT_EQ(*units::RAMInBytes("512"), 512);
  EXPECT_EQ(*units::RAMInBytes("7b"), 7);
  EXPECT_EQ(units::RAMInBytes("4gigs").error().message(), "invalid suffix: 'gigs'");
  EXPECT_EQ(units::RAMInBytes("4XB").error().message(), "invalid suffix: 'xb'");
  EXPECT_EQ(units::RAMInBytes("GiB").error().message(), "invalid size: 'GiB'");
  EXPECT_EQ(units::RAMInBytes("-1GiB").error().message(), "invalid size: '-1GiB'");
  EXPECT_FALSE(units::RAMInBytes("1..2G").has_value());
}

TEST(Strutil, UTF16) {
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("A\0", 2)), "A");
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("\xff\xfe" "A\0", 4)), "A");
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("\xfe\xff\0A", 4)), "A");
  EXPECT_EQ(*strutil::FromUTF16leToString(std::string("\x2d\x4e", 2)), "中");
  EXPECT_FALSE(strutil::FromUTF16leToString(std::string("A", 1)).has_value());
}

TEST(Localpathutil, Expand) {
  EXPECT_EQ(*localpathutil::Expand("~"), platform::HomeDir());
  EXPECT_EQ(*localpathutil::Expand("~/x/../y"), platform::HomeDir() + "/y");
  EXPECT_EQ(localpathutil::Expand("~user/x").error().message(), "unexpandable path `~user/x`");
  EXPECT_EQ(localpathutil::Expand("").error().message(), "empty path");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*localpathutil::Expand("rel"), std::string(cwd) + "/rel");
}

TEST(Fsutil, WindowsPaths) {
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithoutCygpath("C:\\Users\\me\\src"), "/c/Users/me/src");
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithoutCygpath("D:\\"), "/d/");
  EXPECT_TRUE(fsutil::WindowsSubsystemPathWithoutCygpath("\\\\server\\share\\x")
                  .error()
                  .message()
                  .ends_with("to an MSYS-style path: input is not an absolute drive-letter path"));
  auto ctx = base::Context::Background();
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithCygpath(ctx, "no-such-cygpath-tolv", "C:\\Work"), "/c/Work");
  auto failed = fsutil::WindowsSubsystemPathWithCygpath(ctx, "false", "C:\\Work");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to run `false` on ")) << failed.error().message();
  EXPECT_EQ(*fsutil::WindowsSubsystemPathWithCygpath(ctx, "echo", "C:\\Work"), "C:/Work");
}

TEST(Usrlocal, SelfDirsAndLibexec) {
  auto dirs = usrlocal::SelfDirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_TRUE(dirs.back().starts_with("/"));
  for (const auto& d : usrlocal::LibexecVuvu()) {
    EXPECT_TRUE(d.ends_with("/libexec/vuvu") || d.ends_with("/lib/vuvu")) << d;
  }
}

TEST(Fileutil, ReadFileErrorsNameThePath) {
  auto missing = fileutil::ReadFile("/no/such/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  EXPECT_NE(missing.error().message().find("/no/such/file"), std::string::npos);
  EXPECT_FALSE(fileutil::ReadFile("/").has_value());
}

}  // namespace
}  // namespace tolv::vm::config
