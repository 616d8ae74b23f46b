#include "internal/network/tailnet/control_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::network::tailnet {
namespace {

const std::string kBadHTTPS = "控制服务器地址须为有效的 HTTPS 地址，例如 " + std::string(DefaultService().example_url);

TEST(ControlURL, Normalise) {
  const std::string control(DefaultService().control_host);
  struct Case {
    std::string in;
    std::string want;  // the normalised form, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://Head.Example.COM:443/", "https://head.example.com", true},
      {"  https://head.example.com:8443  ", "https://head.example.com:8443", true},
      {"HTTPS://head.example.com", "https://head.example.com", true},
      {"https://[FD00::1]:8443", "https://[fd00::1]:8443", true},
      {"https://[FD00::1]", "https://[fd00::1]", true},
      {"", "", true},
      {"https://" + control, "", true},
      {"https://" + control + ":443", "", true},
      {"https://" + control + ":8443", "https://" + control + ":8443", true},
      {"http://head.example.com", kBadHTTPS, false},
      {"https://head.example.com/?a=1", kBadHTTPS, false},
      {"https://head.example.com/#top", kBadHTTPS, false},
      {"https://user@head.example.com", kBadHTTPS, false},
      {"https://head.example.com/api", "控制服务器地址只需填写协议、域名和端口，不要包含路径", false},
      {"https://head.example.com:0", "控制服务器端口须在 1–65535 之间", false},
      {"https://head.example.com:65536", "控制服务器端口须在 1–65535 之间", false},
      {"https://" + std::string(237, 'a') + ".example.com", "控制服务器地址过长", false},
  };
  for (const Case& c : cases) {
    auto got = NormalizeControlURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    }
  }
  EXPECT_EQ(("https://" + std::string(237, 'a') + ".example.com").size(), 257u);
}

TEST(ControlURL, LoginAddress) {
  const std::string login(DefaultService().login_host);
  struct Case {
    std::string auth;
    std::string saved;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://" + login + "/a/x", "", true},
      {"https://" + login + "/c/abc", "", true},
      {"https://" + login + "/a/", "", false},
      {"https://" + login + "/b/x", "", false},
      {"https://other.example.com/a/x", "", false},
      {"http://" + login + "/a/x", "", false},
      {"https://u@" + login + "/a/x", "", false},
      {"https://" + login + "/a/x#f", "", false},
      {"https://head.example.com/register/x", "https://head.example.com", true},
      {"https://HEAD.example.com:443/register/x", "https://head.example.com", true},
      {"https://head.example.com/", "https://head.example.com", false},
      {"https://evil.example.com/register/x", "https://head.example.com", false},
      {"https://head.example.com:8443/register/x", "https://head.example.com:8443", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAuthURLFor(c.auth, c.saved), c.ok) << c.auth << " for " << c.saved;
}

class ConfigTest : public platform::testing::TempDirTest {
 protected:
  std::string File() { return Path(std::string(kConfigFile)); }
  std::string Read() {
    std::ifstream in(File());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ConfigTest, SaveLoadAndDamage) {
  auto none = LoadConfig(dir_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_FALSE(SaveConfig(dir_, "https://Head.Example.COM:443/"));
  EXPECT_EQ(Read(), R"({"control_url":"https://head.example.com"})");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*LoadConfig(dir_), "https://head.example.com");
  EXPECT_TRUE(SaveConfig(dir_, "http://x.example.com"));
  EXPECT_EQ(Read(), R"({"control_url":"https://head.example.com"})");
  ASSERT_FALSE(SaveConfig(dir_, "https://" + std::string(DefaultService().control_host) + ":443"));
  EXPECT_FALSE(std::filesystem::exists(File()));
  ASSERT_FALSE(SaveConfig(dir_, ""));

  std::ofstream(File()) << R"({"control_url":"https://a.example.com","extra":1})";
  EXPECT_EQ(LoadConfig(dir_).error().message(), "Tailscale 控制服务器配置无效");
  std::filesystem::remove(File());
  std::ofstream(Path("real.json")) << R"({"control_url":"https://a.example.com"})";
  std::filesystem::create_symlink(Path("real.json"), File());
  EXPECT_EQ(LoadConfig(dir_).error().message(), "Tailscale 控制服务器配置无效");
  std::filesystem::remove(File());
  std::ofstream(File()) << std::string(16385, ' ');
  EXPECT_EQ(LoadConfig(dir_).error().message(), "Tailscale 控制服务器配置无效");
  ASSERT_FALSE(SaveConfig(dir_, "https://b.example.com"));
  EXPECT_EQ(*LoadConfig(dir_), "https://b.example.com");
}

}  // namespace
}  // namespace tolv::network::tailnet
