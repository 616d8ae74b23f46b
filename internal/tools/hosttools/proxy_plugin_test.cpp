/*
 * Tests the proxy plugin first alone, through its filters and prompt groups, and then on a running
 * endpoint. Echoing stands in for the connected client and picks its outcome by tool name, so one
 * function covers a result, an empty result and a failure. The endpoint test follows a definition
 * from NewProxyPlugin through SetPluginPrompts and SetEphemeral to the answers of real calls, and
 * then withdraws the plugin.
 */
#include "internal/tools/hosttools/proxy_plugin.h"

#include <gtest/gtest.h>

#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using testing::FixtureTool;

ProxyCall Echoing() {
  return [](const base::Context&, const std::string& tool, const std::string& args)
             -> base::Result<std::optional<mcp::Value>> {
    if (tool == "fails") return base::Fail("the client computer is offline");
    if (tool == "nothing") return std::optional<mcp::Value>();
    // The text joins the tool name and the raw arguments, so a test can see exactly what was
    // forwarded.
    return std::optional<mcp::Value>(mcp::Value{{"content", {{{"type", "text"}, {"text", tool + " " + args}}}}});
  };
}

// Copies the reserved names into the set type that NewProxyPlugin takes.
std::set<std::string> Taken() {
  const auto& names = ReservedToolNames();
  return {names.begin(), names.end()};
}

TEST(ProxyPluginTest, DefinitionLimits) {
  std::vector<mcp::Value> many;
  // 256 is the limit itself and must pass; the one added below makes 257 and fails the whole call
  // instead of skipping a tool.
  for (int i = 0; i < 256; i++) many.push_back(FixtureTool("t" + std::to_string(i)));
  auto full = NewProxyPlugin(many, {}, Echoing());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ((*full)->Tools().size(), 256u);
  many.push_back(FixtureTool("t256"));
  auto over = NewProxyPlugin(many, {}, Echoing());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many proxied tools (257 > 256)");
  // A null function is refused even with no tools to forward.
  auto no_call = NewProxyPlugin({}, {}, nullptr);
  ASSERT_FALSE(no_call);
  EXPECT_EQ(no_call.error().message(), "proxy call handler is required");
}

TEST(ProxyPluginTest, EachToolIsCheckedWithItsReason) {
  mcp::Value no_schema = {{"name", "plain"}, {"description", "Lists things."}};
  mcp::Value array = FixtureTool("listing");
  array["inputSchema"] = {{"type", "array"}};
  // Of these 15 definitions three are accepted, eleven are skipped with a reason and the final
  // null leaves no trace. The names of 200 and 201 characters lie on either side of the length
  // limit, and " search " comes before "search" so that the second is a duplicate once the first
  // is trimmed.
  const std::vector<mcp::Value> tools = {
      FixtureTool(std::string(200, 'a')),
      FixtureTool(std::string(201, 'b')),
      FixtureTool(""),
      FixtureTool("   "),
      FixtureTool("a\tb"),
      FixtureTool("a\nb"),
      FixtureTool("zero\u200bwidth"),
      FixtureTool(" search "),
      FixtureTool("search"),
      no_schema,
      array,
      FixtureTool("page", "", {{"ui", {{"visibility", {"app"}}}}}),
      FixtureTool("run_command"),
      FixtureTool("words", "Runs in the guest."),
      nullptr,
  };
  auto p = NewProxyPlugin(tools, Taken(), Echoing());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Tools(), (std::vector<std::string>{std::string(200, 'a'), "search", "plain"}));
  // The order is that of the definitions, not of the reasons, because each refusal is recorded as
  // it is met.
  const std::vector<ProxySkipped> want = {
      {std::string(201, 'b'), "invalid tool name"},
      {"", "invalid tool name"},
      {"   ", "invalid tool name"},
      {"a\tb", "invalid tool name"},
      {"a\nb", "invalid tool name"},
      {"zero\u200bwidth", "invalid tool name"},
      {"search", "duplicate proxied tool name"},
      {"listing", "invalid tool schema"},
      {"page", "not offered to the model"},
      {"run_command", "name already taken by remote plugin"},
      {"words", "mentions reserved word \"guest\""},
  };
  EXPECT_EQ((*p)->Skipped(), want);
  // Index 2 is "plain", which came without a schema and was accepted with the default one.
  EXPECT_EQ((*p)->ToolList()[2].description, "Lists things.");
  EXPECT_FALSE((*p)->ToolList()[2].page_only);
  EXPECT_TRUE(ValidateToolSchema(array));
  EXPECT_EQ(ValidateToolSchema(array).message().rfind("invalid tool schema: ", 0), 0u);
}

TEST(ProxyPluginTest, PromptGroups) {
  auto p = NewProxyPlugin({FixtureTool("read_mail"), FixtureTool("send_mail"), FixtureTool("notes_add")}, {},
                          Echoing());
  ASSERT_TRUE(p);
  (*p)->SetPluginPrompts({{" mail ", "Mail", "Reads and sends mail.", {"read_mail", "send_mail", "gone"}},
                          {"commands", "Taken", "", {"notes_add"}},
                          {"mail", "Again", "", {"read_mail"}},
                          {"empty", "Nothing", "", {"gone"}},
                          {"", "Blank", "", {"notes_add"}},
                          {"notes", "Notes", "", {"notes_add"}}},
                         {"commands"});
  // " mail " is trimmed and kept; the second "mail" is a repeat, "commands" is taken, "empty" has
  // no accepted tool and the blank name is passed over.
  EXPECT_EQ((*p)->Prompts(), (std::vector<std::string>{"mail", "notes"}));
  EXPECT_EQ((*p)->PromptList()[0].description, "Reads and sends mail.");
  (*p)->SetPluginPrompts({}, {});
  // Each call replaces the whole prompt list, so an empty one clears it.
  EXPECT_TRUE((*p)->Prompts().empty());
}

TEST(ProxyPluginTest, OfferedAfterTheBaseToolsWithForwardedCalls) {
  auto command = std::make_shared<Command>();
  testing::Endpoint ep(command);
  ASSERT_TRUE(ep.bridge);
  // The taken names come from the bridge's own base tools, so "run_command" must be refused here.
  auto p = NewProxyPlugin({FixtureTool("remote_echo"), FixtureTool("fails"), FixtureTool("nothing"),
                           FixtureTool("run_command")},
                          ep.bridge->BaseToolNames(), Echoing());
  ASSERT_TRUE(p);
  (*p)->SetPluginPrompts({{"remote", "Remote", "", {"remote_echo"}}}, ep.bridge->BasePromptNames());
  // The prompts are set before this step, as the plugin is not to change once installed.
  ep.bridge->SetEphemeral({*p});

  // The five requests go in one run, and their answers are read by position, r[0] to r[4].
  mcp::Value r = ep.Run(mcp::Value::array({mcp::testing::Call("tools/list"), mcp::testing::CallTool("remote_echo", {{"x", 1}}),
                                           mcp::testing::CallTool("fails"), mcp::testing::CallTool("nothing"),
                                           mcp::testing::Call("prompts/list")}));
  std::vector<std::string> names;
  for (const auto& t : r[0]["json"]["result"]["tools"]) names.push_back(t["name"]);
  const std::set<std::string> base = ep.bridge->BaseToolNames();
  ASSERT_TRUE(base.contains("run_command"));
  // Three of the four definitions were accepted; the lines below check that they stand last, in
  // the order given.
  ASSERT_EQ(names.size(), base.size() + 3);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"remote_echo", "fails", "nothing"}));
  EXPECT_EQ(r[1]["json"]["result"]["content"][0]["text"], R"(remote_echo {"x":1})");
  EXPECT_EQ(testing::ErrorText(r[2]["json"]["result"]), "the client computer is offline");
  // The flag may be absent from an empty result, so it is read with false as the default.
  EXPECT_FALSE(r[3]["json"]["result"].value("isError", false));
  bool has_remote = false;
  // Looks for the prompt anywhere in the list, since its position is not what is tested.
  for (const auto& pr : r[4]["json"]["result"]["prompts"]) has_remote |= pr["name"] == "remote";
  EXPECT_TRUE(has_remote);
  EXPECT_EQ((*p)->Skipped(), (std::vector<ProxySkipped>{{"run_command", "name already taken by remote plugin"}}));

  ep.bridge->SetEphemeral({});
  mcp::Value after = ep.Run(mcp::Value::array({mcp::testing::Call("tools/list")}));
  // With the plugin withdrawn, the list is back to the size of the base tools.
  EXPECT_EQ(after[0]["json"]["result"]["tools"].size(), base.size());
}

}  // namespace
}  // namespace tolv::tools::hosttools
