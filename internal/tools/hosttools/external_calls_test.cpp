/*
 * Drives an External plugin against a fixture MCP server and pins down how calls are offered,
 * approved, refused, timed out and recovered. A test builds a plugin folder from a JSON behaviour,
 * starts it, then calls it directly as the model or a page, or through a Bridge endpoint with a
 * client's steps. An approve callback in the fixture records the requests and can turn them down.
 * Where restarts matter the server's process id is compared before and after, and where repeated
 * work matters the lines of the server's call log are counted.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mcp/stdio_client.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using namespace testing;  // the plugin-folder helpers of test_util.h

// Builds the metadata of a fixture tool: Visible({"app"}) gives {"ui": {"visibility": ["app"]}}.
mcp::Value Visible(mcp::Value audiences) { return {{"ui", {{"visibility", std::move(audiences)}}}}; }

// A result without content gives "", so a wrong shape shows up as a failed comparison and not as
// an exception from the JSON library.
std::string FirstText(const mcp::Value& result) {
  if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
  return result["content"][0].value("text", "");
}

class ExternalCallsTest : public platform::testing::TempDirTest {
 protected:
  // Uses EXPECT and not ASSERT because it returns a value. A manifest that does not load gives
  // nullptr, but a failed Start still returns the object. project_ is read here, so a test that
  // needs a project folder sets it before this call.
  std::shared_ptr<External> Started(const std::string& name, const mcp::Value& behaviour,
                                    const std::string& manifest = "") {
    std::string dir = MakeFixturePlugin(Path("plugins"), name, behaviour, manifest);
    auto m = plugins::LoadManifest(dir);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    auto ext = std::make_shared<External>(*m, dir, project_);
    // The callback keeps a pointer to the fixture, so the plugin must not be called after the test
    // object is gone. The request is recorded before deny_ is looked at, so refused calls are
    // counted too.
    ext->approve = [this](const base::Context&, const ToolRequest& r) -> base::Error {
      std::lock_guard lock(mu_);
      asked_.push_back(r);
      return deny_.empty() ? base::Error() : base::Error::New(deny_);
    };
    base::Error err = ext->Start(base::Context::Background());
    EXPECT_FALSE(err) << err.message();
    return ext;
  }
  // The endpoint serving the plugins, and a client's replies to steps.
  mcp::Value Through(const PluginList& plugins, const mcp::Value& steps) {
    // The bridge lives for this one exchange, while the plugins stay started after it closes. That
    // lets a test send steps through it and then ask the same plugin for its process id. The
    // replies are read by index in the order of the steps.
    auto bridge = Bridge::Start(std::string(64, 'a'), plugins);
    EXPECT_TRUE(bridge);
    if (!bridge) return nullptr;
    mcp::Value out = mcp::testing::RunClient("http://" + (*bridge)->Addr() + "/", std::string(64, 'a'), steps);
    (void)(*bridge)->Close();
    return out;
  }
  std::vector<std::string> ListedTools(const mcp::Value& reply) {
    std::vector<std::string> names;
    for (const auto& t : reply["json"]["result"]["tools"]) names.push_back(t["name"]);
    return names;
  }
  // The tool's text is itself JSON, hence the second parse. This is an ordinary model call: it
  // adds an entry to asked_, so a test that counts approvals takes its starting count after
  // calling this.
  int Pid(External& ext) {
    auto r = ext.CallForModel(base::Context::Background(), "pid", "{}");
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return -1;
    return (*json::Parse(FirstText(*r)))["pid"].get<int>();
  }
  // Gives the log's lines in order; a log that does not exist yet gives an empty list.
  std::vector<std::string> Calls(const std::string& log) {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::mutex mu_;
  std::vector<ToolRequest> asked_;
  // Empty allows the call; other text refuses it and becomes the error's message.
  std::string deny_;
  std::string project_;
};

TEST_F(ExternalCallsTest, VisibilityDecidesWhoIsOffered) {
  // The five tools cover no setting, the page alone, a plain string where a list is expected, an
  // empty list, and a list with a non-string member. The string is treated like no setting, and
  // the 3 beside "model" is passed over.
  auto ext = Started("vis", {{"tools",
                              {FixtureTool("both"), FixtureTool("page", "", Visible({"app"})),
                               FixtureTool("text", "", {{"ui", {{"visibility", "model"}}}}),
                               FixtureTool("none", "", Visible(mcp::Value::array())),
                               FixtureTool("model", "", Visible({"model", 3}))}}});
  std::vector<ToolInfo> listed = ext->ToolList();
  ASSERT_EQ(listed.size(), 5u);
  std::vector<bool> page_only;
  for (const auto& t : listed) page_only.push_back(t.page_only);
  // page_only means withheld from the model, not open to pages: "none" has it set as well,
  // although the page call further down is refused for it.
  EXPECT_EQ(page_only, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(ext->Tools(), (std::vector<std::string>{"both", "text", "model"}));
  EXPECT_EQ(ext->PageTools().size(), 3u);  // both, page, text

  mcp::Value replies = Through({ext}, mcp::Value::array({mcp::testing::Call("tools/list")}));
  EXPECT_EQ(ListedTools(replies[0]), (std::vector<std::string>{"both", "text", "model"}));

  // The same tool is refused to the model and answered for a page, so the refusal depends on who
  // calls and not on the tool being absent.
  auto model = ext->CallForModel(base::Context::Background(), "page", "{}");
  ASSERT_FALSE(model);
  EXPECT_NE(base::As<RefusedError>(model.error()), nullptr);
  EXPECT_EQ(model.error().message(), "tool page is not offered");
  auto view = ext->CallFromViewText(base::Context::Background(), "page", "{}", std::chrono::seconds(5));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(FirstText(*view), "ok page");
  for (const char* hidden : {"none", "model"}) {
    auto refused = ext->CallFromViewText(base::Context::Background(), hidden, "{}", std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrNotOfferedToPages()));
    EXPECT_EQ(refused.error().message(), std::string("plugin vis, tool ") + hidden + ": the tool is not offered to pages");
  }
  std::lock_guard lock(mu_);
  // Four direct calls were made and one was put to the user: a tool that is not offered is refused
  // before the question.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(asked_[0].from_view);
  EXPECT_EQ(asked_[0].plugin, "vis");
}

TEST_F(ExternalCallsTest, DefaultPromptRules) {
  // The default prompt carries the plugin's name. Here the server already has a prompt called
  // "own", so none is added and the name appears once.
  auto own = Started("own", {{"tools", {FixtureTool("echo")}},
                             {"announce_prompts", true},
                             {"prompts", {{{"name", "own"}}, {{"name", "other"}}}}});
  EXPECT_EQ(own->Prompts(), (std::vector<std::string>{"own", "other"}));
  // With no tool for the model there is nothing a default prompt could lead to, and the list stays
  // empty.
  auto pages = Started("pages", {{"tools", {FixtureTool("page", "", Visible({"app"}))}}});
  EXPECT_TRUE(pages->Prompts().empty());
  auto plain = Started("plain", {{"tools", {FixtureTool("echo")}},
                                 {"announce_prompts", true},
                                 {"prompts", {{{"name", "first"}}}}});
  // The default comes after the server's own prompts; the endpoint below must give the same order.
  EXPECT_EQ(plain->Prompts(), (std::vector<std::string>{"first", "plain"}));

  mcp::Value replies = Through({plain}, mcp::Value::array({mcp::testing::Call("prompts/list")}));
  std::vector<std::string> names;
  for (const auto& p : replies[0]["json"]["result"]["prompts"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "plain"}));
}

TEST_F(ExternalCallsTest, ADeadServerIsRestartedForTheNextCall) {
  auto ext = Started("life", {{"tools", {FixtureTool("pid"), FixtureTool("echo")}}});
  const int first = Pid(*ext);
  ASSERT_GT(first, 0);
  // The kill goes past the plugin object, which finds out about the dead server when the next call
  // is made.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  size_t before = asked_.size();
  mcp::Value replies = Through({ext}, mcp::Value::array({mcp::testing::CallTool("pid")}));
  mcp::Value result = replies[0]["json"]["result"];
  ASSERT_FALSE(result.value("isError", false)) << result.dump();
  ASSERT_TRUE(result.contains("content")) << result.dump();
  const int second = (*json::Parse(FirstText(result)))["pid"].get<int>();
  // A different process id proves that a new server answered and not a remembered result.
  EXPECT_NE(second, first);
  EXPECT_EQ(asked_.size(), before + 1);  // one approval for the call
  EXPECT_TRUE(ext->Running());
}

TEST_F(ExternalCallsTest, AnErrorReplyIsTheAnswerAndNothingRunsTwice) {
  const std::string log = Path("calls.log");
  // The log is written by the server, so it shows what was run and not merely what was asked for.
  auto ext = Started("acts", {{"tools", {FixtureTool("fail"), FixtureTool("pid")}}, {"calls_log", log}});
  const int pid = Pid(*ext);
  ASSERT_GT(pid, 0);

  auto direct = ext->CallForModel(base::Context::Background(), "fail", "{}");
  ASSERT_FALSE(direct);
  // A direct caller gets the server's reply as a typed error with its code; through the bridge the
  // same message arrives as the text of a tool result.
  const auto* reply = base::As<mcp::RPCErrorNode>(direct.error());
  ASSERT_NE(reply, nullptr) << direct.error().message();
  EXPECT_EQ(reply->error().code, -32000);
  EXPECT_EQ(direct.error().message(), "the tool failed after acting");

  mcp::Value replies = Through({ext}, mcp::Value::array({mcp::testing::CallTool("fail")}));
  EXPECT_EQ(testing::ErrorText(replies[0]["json"]["result"]), "the tool failed after acting");

  // Each call reached the server once, and the server is the one it was.
  std::vector<std::string> calls = Calls(log);
  // One direct call and one through the bridge make 2. A retry after the error reply would raise
  // the count, and for a tool that has already acted it would repeat the action.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& l) { return l.find("\"fail\"") != std::string::npos; }),
            2);
  // An error reply does not count as a dead server, so the process must not have been replaced.
  EXPECT_EQ(Pid(*ext), pid);
}

TEST_F(ExternalCallsTest, ChangedToolsAfterARestartStopThePlugin) {
  mcp::Value behaviour = {{"tools", {FixtureTool("pid"), FixtureTool("echo")}}};
  auto ext = Started("drift", behaviour);
  const int pid = Pid(*ext);
  behaviour["tools"][1]["description"] = "Repeats a text.";
  // The file is rewritten before the kill, so the server that is started in place of the old one
  // reads the new description. Index 1 is "echo"; its name stays and the description alone
  // differs.
  WriteTestFile(ext->dir() + "/fixture.json", behaviour.dump());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  mcp::Value replies = Through({ext}, mcp::Value::array({mcp::testing::CallTool("echo", {{"text", "a"}}),
                                                          mcp::testing::CallTool("echo", {{"text", "b"}})}));
  // The first call triggers the restart, which finds the changed list and stops the plugin. The
  // second finds it stopped and does not try again.
  EXPECT_EQ(testing::ErrorText(replies[0]["json"]["result"]), "the extension changed its tools while running");
  EXPECT_EQ(testing::ErrorText(replies[1]["json"]["result"]), "the extension is not running");
  EXPECT_FALSE(ext->Running());
  // The names of the first start are still listed after the stop.
  EXPECT_EQ(ext->Tools(), (std::vector<std::string>{"pid", "echo"}));
  // A restart takes the new lists.
  ASSERT_FALSE(ext->Restart(base::Context::Background(), std::nullopt));
  EXPECT_EQ(ext->ToolList()[1].description, "Repeats a text.");
}

TEST_F(ExternalCallsTest, PageLimitAndTheCallersOwnEnd) {
  auto ext = Started("slow", {{"tools", {FixtureTool("sleep"), FixtureTool("pid")}}});
  const int pid = Pid(*ext);
  // The tool sleeps for 2 s against a page limit of 1 s, so the limit ends the call.
  auto late = ext->CallFromViewText(base::Context::Background(), "sleep", R"({"seconds":2})", std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrToolTimeout()));
  EXPECT_EQ(late.error().message(), "the tool did not answer in time");

  // Here the caller's 300 ms run out before the page limit of 1 s. The error must be the caller's
  // deadline and not the tool time-out, so that the two can be told apart.
  auto [caller, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto own = ext->CallFromViewText(caller, "sleep", R"({"seconds":2})", std::chrono::seconds(1));
  cancel();
  ASSERT_FALSE(own);
  EXPECT_TRUE(base::Is(own.error(), base::ErrDeadlineExceeded())) << own.error().message();
  EXPECT_FALSE(base::Is(own.error(), ErrToolTimeout()));
  // A time-out is no broken session: the same server answers on.
  EXPECT_EQ(Pid(*ext), pid);
}

TEST_F(ExternalCallsTest, ArgumentsApprovalsAndProjectChecks) {
  const std::string log = Path("calls.log");
  auto ext = Started("args", {{"tools", {FixtureTool("args")}}, {"calls_log", log}});
  // Empty arguments reach the server as {}, while the approval request keeps the empty text as it
  // was given.
  auto empty = ext->CallForModel(base::Context::Background(), "args", "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(FirstText(*empty), "{}");
  EXPECT_EQ(asked_.back().arguments, "");

  deny_ = "The user did not allow this call.";
  mcp::Value replies = Through({ext}, mcp::Value::array({mcp::testing::CallTool("args", {{"x", 1}})}));
  EXPECT_EQ(testing::ErrorText(replies[0]["json"]["result"]), "The user did not allow this call.");
  EXPECT_EQ(asked_.back().arguments, R"({"x":1})");
  EXPECT_FALSE(asked_.back().from_view);
  // The refused call left no line in the log, so the refusal came before anything was sent.
  EXPECT_EQ(Calls(log).size(), 1u);  // only the first call reached the server
  deny_.clear();

  // Must be set before Started, which hands it to the new object; the command below uses the
  // placeholder and needs a folder.
  project_ = "/work/p";
  auto bound = Started("bound", {{"tools", {FixtureTool("args")}}},
                       PluginManifest("bound", mcp::Value::array({"python3", "server.py", "fixture.json", "${PROJECT_DIR}"})));
  std::vector<std::string> checked;
  // The check always fails here, which makes it visible who is subject to it.
  bound->check_project = [&](const std::string& folder) -> base::Error {
    checked.push_back(folder);
    return base::Error::New("the folder is not a project");
  };
  auto model = bound->CallForModel(base::Context::Background(), "args", "{}");
  ASSERT_FALSE(model);
  EXPECT_NE(base::As<RefusedError>(model.error()), nullptr);
  EXPECT_EQ(model.error().message(), "the folder is not a project");
  auto page = bound->CallFromViewText(base::Context::Background(), "args", "{}", std::chrono::seconds(5));
  EXPECT_TRUE(page) << page.error().message();
  // Two calls were made and the folder was checked once: the model's call was stopped by it, and
  // the page's call went through without it.
  EXPECT_EQ(checked, (std::vector<std::string>{"/work/p"}));
}

TEST_F(ExternalCallsTest, PromptResultsPassTheWordingCheck) {
  auto ext = Started("words", {{"tools", {FixtureTool("echo")}},
                               {"announce_prompts", true},
                               {"prompts", {{{"name", "p"}}}},
                               {"prompt_text", "Run it in the vm."}});
  // The wording is checked when the prompt is fetched, since its text is not part of the list that
  // Start reads.
  auto r = ext->GetPrompt(base::Context::Background(), "p", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "prompt p returned wording that cannot be shown");
  mcp::Value replies = Through({ext}, mcp::Value::array({mcp::testing::Call("prompts/get", {{"name", "p"}})}));
  // A refused prompt is a protocol error in the reply, unlike a refused tool call, whose text
  // comes inside a result.
  EXPECT_EQ(replies[0]["json"]["error"]["message"], "prompt p returned wording that cannot be shown");

  // The counterpart without the refused wording, which shows that the prompt's text and not the
  // fetch itself caused the error.
  auto fine = Started("fine", {{"tools", {FixtureTool("echo")}},
                               {"announce_prompts", true},
                               {"prompts", {{{"name", "p"}}}}});
  auto ok = fine->GetPrompt(base::Context::Background(), "p", nullptr);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["messages"][0]["content"]["text"], "hello");
}

}  // namespace
}  // namespace tolv::tools::hosttools
