#include "internal/tools/hosttools/guest_config.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using testing::Value;

class GuestConfigTest : public platform::testing::TempDirTest {};

TEST_F(GuestConfigTest, TokenFile) {
  std::string file = Path("host-tools.token");
  auto made = HostToolsToken(dir_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(base::IsLowerHex(*made, 64));
  EXPECT_EQ(platform::testing::ReadFile(file), *made + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*HostToolsToken(dir_), *made);

  std::ofstream(file, std::ios::trunc) << "  " << std::string(32, 'k') << "\n\n";
  EXPECT_EQ(*HostToolsToken(dir_), std::string(32, 'k'));
  std::ofstream(file, std::ios::trunc) << std::string(31, 'k') << "\n";
  auto replaced = HostToolsToken(dir_);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 64u);

  ASSERT_EQ(::mkdir(Path("unreadable").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("unreadable/host-tools.token").c_str(), 0700), 0);
  EXPECT_FALSE(HostToolsToken(Path("unreadable")));
}

TEST_F(GuestConfigTest, EntryShape) {
  EXPECT_EQ(mcp::Compact(HostToolsEntry("tok")),
            R"({"type":"http","url":"http://127.0.0.1:18962/","headers":{"Authorization":"Bearer tok"}})");
}

// The relay program between a stdio client (this test) and the endpoint.
class RelayTest : public platform::testing::TempDirTest {
 protected:
  std::string RunRelay(const std::string& url, const std::string& input) {
    std::ofstream(Path("relay.py"), std::ios::trunc) << RelayProgram();
    Value endpoint = {{"url", url}, {"headers", Value{{"Authorization", "Bearer " + testing::Endpoint::TestToken()}}}};
    std::ofstream(Path("endpoint.json"), std::ios::trunc) << mcp::Compact(endpoint);
    proc::Command cmd;
    cmd.name = "python3";
    cmd.args = {Path("relay.py"), Path("endpoint.json")};
    cmd.in = proc::Input::Data(input);
    auto out = proc::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? out->out : std::string();
  }
};

TEST_F(RelayTest, RelaysToTheEndpoint) {
  ASSERT_FALSE(RelayProgram().empty());
  auto c = std::make_shared<Command>();
  c->allow_any_dir = true;
  testing::Endpoint e(c);
  std::string out = RunRelay(e.url,
                             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
                             "\n\nnot json\n"
                             R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                             "\n");
  std::vector<Value> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    lines.push_back(*json::Parse(std::string_view(out).substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(lines[1]["result"]["tools"].size(), 6u);  // no background jobs here
}

TEST_F(RelayTest, EndpointDown) {
  std::string out = RunRelay("http://127.0.0.1:1/",
                             R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"
                             "\n"
                             R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                             "\n");
  auto v = json::Parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(v) << out;
  EXPECT_EQ((*v)["id"], "a");
  EXPECT_EQ((*v)["error"]["code"], -32000);
  EXPECT_TRUE((*v)["error"]["message"].get<std::string>().starts_with("server unavailable: ")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace tolv::tools::hosttools
