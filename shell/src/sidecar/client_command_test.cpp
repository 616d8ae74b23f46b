#include "shell/src/sidecar/client_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/src/sidecar/test_support.h"

namespace tolv::shell {
namespace {

using testing::FakeClientTest;
using Reply = std::expected<nlohmann::ordered_json, std::string>;

class ClientCommand : public FakeClientTest {
 protected:
  Reply Run(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return RunClientCommand(*manager_, SearchIn(bin_),
                            {"upload-files", "--json", "--connection", "c-1"}, timeout);
  }
  void SetUp() override {
    FakeClientTest::SetUp();
    manager_ = std::make_unique<SidecarState>(Path("root"));
  }
  void TearDown() override {
    manager_.reset();
    FakeClientTest::TearDown();
  }
  std::unique_ptr<SidecarState> manager_;
};

TEST_F(ClientCommand, RepliesAndTheirErrorPrecedence) {
  auto fail = [](std::string text) { return Reply(std::unexpect, std::move(text)); };
  struct Case {
    std::string script;
    Reply want;
  };
  const Case cases[] = {
      {"out log: starting\nout {\"status\":\"ok\",\"n\":1}\n",
       nlohmann::ordered_json::parse(R"({"status":"ok","n":1})")},
      {"out   [1, 2]  \n", nlohmann::ordered_json::parse("[1,2]")},
      {"out {\"a\":\r\nout 1}\n", nlohmann::ordered_json::parse(R"({"a":1})")},
      {"out done\n", fail("QuillBox后台未返回有效状态，请重试。")},
      {"exit 0\n", fail("QuillBox后台未返回有效状态，请重试。")},
      {"out {\"message\":\"  上传失败  \",\"status\":\"error\"}\nerr stderr text\nexit 1\n",
       fail("上传失败")},
      {"out {\"error\":\"只有 error\"}\nexit 2\n", fail("只有 error")},
      // "message" present but not a text: "error" is not looked at.
      {"out {\"message\":5,\"error\":\"ignored\"}\nerr  from stderr \nexit 1\n",
       fail("from stderr")},
      {"out {\"message\":\"   \"}\nexit 1\n", fail("QuillBox后台未能完成该操作，请稍后重试。")},
      {"err  first  \nerr second\nexit 1\n", fail("first\nsecond")},
      {"exit 1\n", fail("QuillBox后台未能完成该操作，请稍后重试。")},
  };
  for (const auto& c : cases) {
    Script(c.script);
    EXPECT_EQ(Run(), c.want) << c.script;
  }
  // Every run had the same command line, with the default configuration
  // path since no serve child is recorded.
  auto log = Log();
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& entry : log) {
    EXPECT_EQ(entry["args"], nlohmann::json({"upload-files", "--json", "--connection", "c-1"}));
    EXPECT_EQ(entry["tolv_config"], Path("root") + "/cloud-workspace/tolv-client-config.json");
    EXPECT_EQ(entry["program"], Executable());
  }
}

TEST_F(ClientCommand, OutputCap) {
  // One JSON text of exactly 8 MiB is read whole; one byte more is refused.
  auto script = [&](size_t total) {
    Script("raw-out \"\nbytes " + std::to_string(total - 2) + "\nraw-out \"\n");
  };
  script(kClientOutputLimit);
  auto whole = Run();
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->get<std::string>().size(), kClientOutputLimit - 2);

  script(kClientOutputLimit + 1);
  EXPECT_EQ(Run(), Reply(std::unexpect, std::string("QuillBox后台响应超过允许大小。")));
}

TEST_F(ClientCommand, TimeOutKillsTheCommand) {
  Script("pidfile " + Path("pid") + "\nsleep 30000\nout {}\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(std::chrono::milliseconds(300)),
            Reply(std::unexpect, std::string("QuillBox本机桥接操作超时，请稍后重试。")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(testing::ProcessGone(PidIn(Path("pid"))));
}

TEST_F(ClientCommand, OutputHeldOpenPastTheExit) {
  // The command exits but something it started keeps standard output open:
  // 3 s later the run gives up on the reply.
  Script("grandchild " + Path("grandchild") + "\nout {}\nexit 0\n");
  EXPECT_EQ(Run(), Reply(std::unexpect, std::string("读取 tolv-client 响应超时。")));
  ::kill(PidIn(Path("grandchild")), SIGKILL);
}

TEST_F(ClientCommand, ExecutableChoice) {
  // Without a recorded child and without an executable: the install text,
  // and nothing runs.
  EXPECT_EQ(RunClientCommand(*manager_, SearchIn(Path("nowhere")), {"diagnostics"},
                             std::chrono::seconds(5)),
            Reply(std::unexpect, std::string(kClientMissingText)));
  EXPECT_TRUE(Log().empty());

  // With a recorded serve child its executable and configuration are used,
  // even when another one would be found.
  const std::string other = Path("other");
  std::filesystem::create_directories(other);
  Install(other);
  Script(
      "@serve out "
      "{\"status\":\"ready\",\"url\":\"http://127.0.0.1:7000/\",\"connection_id\":\"c\"}\n"
      "@serve sleep 30000\n@diagnostics out {\"status\":\"ok\"}\n");
  ASSERT_TRUE(
      StartServe(*manager_, Executable(), Path("t.json"), Path("serve-config.json")).has_value());
  auto r = RunClientCommand(*manager_, SearchIn(other), {"diagnostics", "--json", "/tmp/x.zip"},
                            std::chrono::seconds(5));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["program"], Executable());
  EXPECT_EQ(log[1]["tolv_config"], Path("serve-config.json"));
  EXPECT_EQ(log[1]["args"], nlohmann::json({"diagnostics", "--json", "/tmp/x.zip"}));
  StopTolvClient(*manager_);
}

TEST(ParseReply, WholeTextOrFirstLine) {
  EXPECT_EQ(ParseReplyJson(" {\"a\": [1,\n2]} "), nlohmann::ordered_json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(ParseReplyJson("x\r\n\"text\"\r\n{}\n"), nlohmann::ordered_json("text"));
  EXPECT_EQ(ParseReplyJson("no json here\n"), std::nullopt);
  EXPECT_EQ(ParseReplyJson(""), std::nullopt);
}

}  // namespace
}  // namespace tolv::shell
