// The guest channel programs run for real with python3 in a home folder of
// the test: the installer with the payload, the loader through the login
// shell command the service sends, the core program's actions, and the
// terminal job program serving a channel the way Claude Code starts it.
#include "internal/agents/conversations/channel.h"

#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/startup.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::agents::conversations {
namespace {

using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr char kCliId[] = "3f2a0c9e-1b7d-4c5e-9a8f-0123456789ab";
constexpr char kWorkspace[] = "/home/work/demo";

std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

class ChannelProgramsTest : public ::testing::Test {
 protected:
  // A guest command run by bash in the test's home, as sshd would run it.
  ChannelAttempt Guest(const std::string& command, std::string input) {
    proc::Command cmd;
    cmd.name = "/bin/bash";
    cmd.args = {"-c", command};
    cmd.env = {"HOME=" + home_.path()};
    return RunChannelProcess(base::Context::Background(), std::move(cmd), std::move(input));
  }
  ChannelAttempt Action(const std::string& action, const json::Value& request) {
    return Guest(ChannelActionCommand(action), request.dump());
  }
  // The action's JSON reply (the test fails on anything else).
  json::Value Reply(const std::string& action, const json::Value& request) {
    ChannelAttempt a = Action(action, request);
    EXPECT_FALSE(a.error) << a.error.message();
    EXPECT_EQ(a.exit_code, 0);
    auto parsed = json::Parse(a.out);
    EXPECT_TRUE(parsed && parsed->is_object()) << a.out;
    return parsed ? *parsed : json::Value();
  }
  void Install() {
    ChannelAttempt a = Guest(ChannelInstallCommand(), ChannelPayload());
    ASSERT_FALSE(a.error) << a.error.message();
    ASSERT_EQ(a.exit_code, 0);
  }
  std::string Programs() { return home_.path() + "/.local/share/workbench/cli-channel"; }
  std::string State(const std::string& connection) {
    return Programs() + "/state/" + connection + "/state.json";
  }
  std::string History(const std::string& slug) {
    return home_.path() + "/.claude/projects/" + slug + "/" + kCliId + ".jsonl";
  }

  platform::testing::TempDir home_{"tolv-channel-home"};
};

TEST(ChannelPayloadTest, HoldsTheThreeProgramsAndTheDigestNamesThemWithTheTexts) {
  const std::string& payload = ChannelPayload();
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(payload[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(payload[1]), 0x8b);
  EXPECT_EQ(&payload, &ChannelPayload());  // computed once
  auto programs = json::Parse(Gunzip(payload));
  ASSERT_TRUE(programs && programs->is_array());
  ASSERT_EQ(programs->size(), 3u);
  EXPECT_EQ((*programs)[0].get<std::string>(), ChannelCoreProgram());
  EXPECT_EQ((*programs)[1].get<std::string>(), ChannelTerminalProgram());
  EXPECT_EQ((*programs)[2].get<std::string>(), ChannelRuntimeProgram());
  EXPECT_EQ(CLIChannelDigest(),
            crypto::Sha256Hex(std::string(ChannelCoreProgram()) +
                              std::string(ChannelTerminalProgram()) +
                              std::string(ChannelRuntimeProgram()) + std::string(ResumeText()) +
                              std::string(AccountResumeText())));
  EXPECT_NE(ChannelLoader().find("DIGEST = \"" + CLIChannelDigest() + "\""), std::string::npos);
  // The notification watcher takes the state folder from this line.
  EXPECT_NE(ChannelCoreProgram().find("\nROOT = "), std::string_view::npos);
}

TEST_F(ChannelProgramsTest, TheLoaderAsksForTheProgramsUntilAChecksummedPayloadIsInstalled) {
  json::Value view = json::Value::object({{"cli_id", kCliId}, {"connection", "c1"}});
  EXPECT_EQ(Action("view", view).exit_code, 75);

  // A payload that does not match its sum installs nothing.
  ChannelAttempt bad = Guest(ChannelInstallCommand(), ChannelPayload() + "x");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_FALSE(Exists(Programs() + "/" + CLIChannelDigest() + ".py"));
  EXPECT_EQ(Action("view", view).exit_code, 75);

  ASSERT_NO_FATAL_FAILURE(Install());
  for (const char* suffix : {".py", ".terminal.py", ".runtime.py"})
    EXPECT_EQ(platform::testing::ModeOf(Programs() + "/" + CLIChannelDigest() + suffix), 0600u)
        << suffix;
  EXPECT_EQ(ReadFile(Programs() + "/" + CLIChannelDigest() + ".py"), ChannelCoreProgram());
  json::Value reply = Reply("view", view);
  EXPECT_EQ(reply["channel_ready"], false);
  EXPECT_EQ(reply["can_send"], false);
  EXPECT_EQ(reply["connection_notice"], "");

  // Installed files are kept as they are.
  const std::string runtime = Programs() + "/" + CLIChannelDigest() + ".runtime.py";
  const std::string kept = ReadFile(runtime) + "# kept\n";
  WriteFile(runtime, kept, 0600);
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(ReadFile(runtime), kept);

  // While Claude Code is being installed the loader answers 76.
  std::filesystem::create_directories(home_.path() + "/.cache/workbench/claude-install");
  const int fd = ::open((home_.path() + "/.cache/workbench/claude-install").c_str(),
                        O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(Action("view", view).exit_code, 76);
  ::close(fd);
  EXPECT_EQ(Action("view", view).exit_code, 0);

  // A request that is not a JSON object is no action.
  EXPECT_NE(Guest(ChannelActionCommand("view"), "[]").exit_code, 0);
  EXPECT_NE(Guest(ChannelActionCommand("remove"), "{}").exit_code, 0);
}

// The terminal job program serving the channel of connection c1, driven
// over its standard input and output like Claude Code drives it.
class ChannelServer {
 public:
  ChannelServer(const std::string& home, const std::string& programs, const json::Value& job) {
    proc::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-I", programs + "/" + CLIChannelDigest() + ".terminal.py", "c1", job.dump()};
    cmd.env = {"HOME=" + home};
    cmd.in = proc::Input::Pipe();
    cmd.out = proc::Sink::Pipe();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (child) child_ = std::move(*child);
  }
  ~ChannelServer() { Close(); }
  void Send(const json::Value& message) {
    ASSERT_FALSE(child_->in().WriteAll(message.dump() + "\n"));
  }
  // The next line the server writes.
  json::Value Next() {
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      auto n = child_->out().Read(chunk, sizeof chunk);
      if (!n || *n == 0) return {};
      buffer_.append(chunk, *n);
    }
    const size_t nl = buffer_.find('\n');
    auto parsed = json::Parse(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
    return parsed ? *parsed : json::Value();
  }
  json::Value Call(int id, const std::string& method, json::Value params) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return Next();
  }
  void Close() {
    if (!child_) return;
    (void)child_->in().Close();
    (void)child_->Wait();
    child_.reset();
  }

 private:
  std::unique_ptr<proc::Child> child_;
  std::string buffer_;
};

TEST_F(ChannelProgramsTest, AServedChannelIsViewedResumedOnceAndCarriesTheCodexMailbox) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const json::Value job = {{"cli_id", kCliId}, {"resume", true}, {"codex", true}};
  const json::Value view = {{"cli_id", kCliId}, {"connection", "c1"}};
  ChannelServer server(home_.path(), Programs(), job);
  json::Value init = server.Call(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  EXPECT_EQ(init["result"]["capabilities"]["experimental"].contains("claude/channel"), true)
      << init.dump();
  EXPECT_EQ(Reply("view", view)["channel_ready"], false);
  server.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  json::Value ready = json::Value::object();
  for (int i = 0; i < 100 && ready.value("channel_ready", false) == false; ++i) {
    ready = Reply("view", view);
    if (!ready.value("channel_ready", false)) ::usleep(50 * 1000);
  }
  EXPECT_EQ(ready["channel_ready"], true) << ready.dump();
  EXPECT_EQ(ready["can_send"], true);
  EXPECT_EQ(ready["paused"], false);
  const json::Value state = *json::Parse(ReadFile(State("c1")));
  EXPECT_EQ(state["cli_id"], kCliId);
  EXPECT_EQ(state["closed"], false);
  EXPECT_TRUE(state["updated_at"].is_number_integer());
  EXPECT_EQ(Reply("discover", json::Value::object())["running"], json::Value::array({kCliId}));

  // Another conversation's view of this connection gets a notice.
  json::Value other = Reply("view", {{"cli_id", "00000000-0000-4000-8000-000000000000"},
                                     {"connection", "c1"}});
  EXPECT_FALSE(other["connection_notice"].get<std::string>().empty());

  // The resume text is delivered once, as a channel event.
  const json::Value resume = {{"cli_id", kCliId},        {"connection", "c1"},
                              {"action", "resume"},      {"resume_text", "carry on"},
                              {"account_resume_text", "other account"}};
  EXPECT_EQ(Reply("rpc", resume)["ok"], true);
  json::Value event = server.Next();
  EXPECT_EQ(event["method"], "notifications/claude/channel") << event.dump();
  EXPECT_EQ(event["params"]["content"], "carry on");
  EXPECT_EQ(event["params"]["meta"]["kind"], "resume");
  EXPECT_EQ(Reply("rpc", resume)["ok"], true);
  EXPECT_EQ(Reply("rpc", json::Value({{"cli_id", kCliId}, {"connection", "zz"},
                                      {"action", "resume"}}))
                .contains("error"),
            true);

  // Claude Code sends a task with its tool; the service reads and answers it.
  json::Value tools = server.Call(2, "tools/list", json::Value::object());
  ASSERT_EQ(tools["result"]["tools"].size(), 2u) << tools.dump();
  json::Value sent = server.Call(3, "tools/call",
                                 {{"name", "send_to_codex"}, {"arguments", {{"message", "fix"}}}});
  const std::string task = sent["result"]["content"][0]["text"];
  json::Value read = Reply("rpc", {{"cli_id", kCliId}, {"connection", "c1"},
                                   {"action", "codex-read"}, {"wait", 0}});
  EXPECT_EQ(read["id"], task) << read.dump();
  EXPECT_EQ(read["message"], "fix");
  json::Value pending = server.Call(4, "tools/call",
                                    {{"name", "codex_result"}, {"arguments", {{"id", task}}}});
  EXPECT_EQ(pending["result"]["content"][0]["text"], "pending");
  EXPECT_EQ(Reply("rpc", {{"cli_id", kCliId}, {"connection", "c1"}, {"action", "codex-done"},
                          {"id", task}, {"status", "completed"}, {"answer", "done it"}})["ok"],
            true);
  json::Value result = server.Call(5, "tools/call",
                                   {{"name", "codex_result"}, {"arguments", {{"id", task}}}});
  EXPECT_NE(result["result"]["content"][0]["text"].get<std::string>().find("done it"),
            std::string::npos);
  EXPECT_EQ(Reply("rpc", {{"cli_id", kCliId}, {"connection", "c1"}, {"action", "codex-read"},
                          {"wait", 0}}),
            json::Value({{"ok", true}}));
  std::string big(8193, 'x');
  json::Value too_big = server.Call(
      6, "tools/call", {{"name", "send_to_codex"}, {"arguments", {{"message", big}}}});
  EXPECT_EQ(too_big["result"]["isError"], true);

  // A live channel keeps its history; once Claude Code closes it the state
  // says so.
  server.Close();
  json::Value closed = Reply("view", view);
  EXPECT_EQ(closed["channel_ready"], false);
  EXPECT_EQ((*json::Parse(ReadFile(State("c1"))))["closed"], true);
  EXPECT_EQ(Reply("discover", json::Value::object())["running"], json::Value::array());
}

TEST_F(ChannelProgramsTest, PurgeDeletesOnlyTheAuthorisedHistoryAndKeepsAReceiptForRetries) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const std::string slug = "-home-work-demo";
  std::filesystem::create_directories(home_.path() + "/.claude/projects/" + slug + "/" + kCliId);
  WriteFile(History(slug), "{}\n", 0600);
  const json::Value purge = {{"cli_id", kCliId}, {"workspace", kWorkspace},
                             {"config", ""},     {"account", ""},
                             {"expect_history", true}};

  struct Case {
    const char* name;
    json::Value request;
    std::string error;
  };
  json::Value elsewhere = purge;
  elsewhere["workspace"] = "/home/work/other";
  json::Value unknown = purge;
  unknown["cli_id"] = "00000000-0000-4000-8000-000000000000";
  const std::vector<Case> refused = {
      {"another project", elsewhere, "会话历史与已授权项目不一致"},
      {"no history", unknown, "当前账号配置中未找到原始会话，请核对主机配置后重试"},
  };
  for (const Case& c : refused) {
    json::Value reply = Reply("purge", c.request);
    EXPECT_EQ(reply["error"], c.error) << c.name;
    EXPECT_TRUE(Exists(History(slug))) << c.name;
  }
  json::Value none = unknown;
  none["expect_history"] = false;
  EXPECT_EQ(Reply("purge", none)["ok"], true);

  // A live channel of the session holds it.
  {
    ChannelServer server(home_.path(), Programs(), {{"cli_id", kCliId}});
    server.Call(1, "initialize", json::Value::object());
    EXPECT_EQ(Reply("purge", purge)["error"], "会话通道尚未退出，请稍后重试");
  }
  EXPECT_TRUE(Exists(History(slug)));

  EXPECT_EQ(Reply("purge", purge)["ok"], true);
  EXPECT_FALSE(Exists(History(slug)));
  EXPECT_FALSE(Exists(home_.path() + "/.claude/projects/" + slug + "/" + kCliId));
  EXPECT_FALSE(Exists(State("c1")));  // the exited channel state goes too
  // A retried purge finds its receipt.
  EXPECT_EQ(Reply("purge", purge)["ok"], true);

  // A symbolic link in place of the history folder is refused.
  std::filesystem::remove_all(home_.path() + "/.claude");
  std::filesystem::create_directories(home_.path() + "/elsewhere");
  std::filesystem::create_directories(home_.path() + "/.claude");
  std::filesystem::create_directory_symlink(home_.path() + "/elsewhere",
                                            home_.path() + "/.claude/projects");
  EXPECT_EQ(Reply("purge", purge)["error"], "会话目录是符号链接，请检查主机配置");
}

// The view tells the host whether the session's Claude Code login changed
// since the stamp it last saw, from the credentials file's identity, size
// and time alone.
TEST_F(ChannelProgramsTest, TheViewReportsALoginChangeAgainstTheStampTheHostSaw) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const std::string config = home_.path() + "/.claude";
  const std::string profile =
      home_.path() + "/.local/share/workbench/claude-accounts/0123456789abcdef01234567/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(profile);
  auto view = [&](const json::Value& extra) {
    json::Value request = {{"cli_id", kCliId}, {"connection", "c1"}};
    for (const auto& [k, v] : extra.items()) request[k] = v;
    return Reply("view", request);
  };
  // Without a stamp in the request nothing of the login is read.
  EXPECT_FALSE(view(json::Value::object()).contains("login_stamp"));
  json::Value first = view({{"login_stamp", ""}});
  EXPECT_EQ(first["login_stamp"], "none");
  EXPECT_EQ(first["login_changed"], false);
  WriteFile(config + "/.credentials.json", "{\"token\":\"secret-one\"}", 0600);
  json::Value logged = view({{"login_stamp", "none"}});
  const std::string stamp = logged["login_stamp"].get<std::string>();
  EXPECT_NE(stamp, "none");
  EXPECT_EQ(stamp.find("secret"), std::string::npos);
  EXPECT_EQ(logged["login_changed"], true);
  EXPECT_EQ(view({{"login_stamp", stamp}})["login_changed"], false);
  // Another login rewrites the file.
  std::filesystem::remove(config + "/.credentials.json");
  WriteFile(config + "/.credentials.json", "{\"token\":\"secret-two-longer\"}", 0600);
  EXPECT_EQ(view({{"login_stamp", stamp}})["login_changed"], true);
  // An account's session reads its own profile's configuration.
  json::Value account = view({{"login_stamp", stamp}, {"account", "0123456789abcdef01234567"}});
  EXPECT_EQ(account["login_stamp"], "none");
  EXPECT_EQ(account["login_changed"], true);
  WriteFile(profile + "/.credentials.json", "{}", 0600);
  json::Value named = view({{"login_stamp", "none"}, {"config", profile}});
  EXPECT_NE(named["login_stamp"], "none");
}

}  // namespace
}  // namespace tolv::agents::conversations
