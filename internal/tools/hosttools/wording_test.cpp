/*
 * Runs the wording checks and the plugin prompt builder on small literal inputs and compares the
 * results. The table fixes the matching rules, the next test takes definitions and results through
 * the field gathering, and the last covers how a prompt is built, falls back or is refused. Where
 * a word is compared, value_or turns "nothing found" into an empty string.
 */
#include "internal/tools/hosttools/wording.h"

#include <gtest/gtest.h>

#include "internal/tools/hosttools/bridge.h"

namespace tolv::tools::hosttools {
namespace {

// The rows set near misses beside hits: "vms" and "guests" are longer words and pass, "guest_tool"
// splits at the underscore and is caught, and "Virtual Machines" matches inside the plural.
TEST(Wording, TextTable) {
  struct Case {
    const char* text;
    const char* word;  // "" for none
  } cases[] = {
      {"Start the VM now", "vm"},
      {"vmware tools", ""},
      {"vms", ""},
      {"guest-agent", "guest"},
      {"guest_tool", "guest"},
      {"guests", ""},
      {"Virtual Machines", "virtual machine"},
      {"打开虚拟机吧", "虚拟机"},
      {"连接到客机上", "客机"},
      {"Tolv", "tolv"},
      {"ÉTOLV tolv/x", "tolv"},
      {"plain words", ""},
  };
  for (const auto& c : cases) {
    auto found = CheckTextWording(c.text);
    EXPECT_EQ(found.value_or(""), c.word) << c.text;
  }
}

TEST(Wording, DefinitionsAndResults) {
  mcp::Value tool = {{"name", "list"},
                     {"description", "lists things"},
                     {"inputSchema", {{"type", "object"},
                                      {"properties", {{"where", {{"type", "string"}, {"description", "inside the guest"}}}}}}}};
  EXPECT_EQ(CheckWording(tool).value_or(""), "guest");
  // The same tool is edited step by step, so the order matters: once the schema text is changed,
  // the next hit can come only from the annotation title.
  tool["inputSchema"]["properties"]["where"]["description"] = "a folder";
  EXPECT_FALSE(CheckWording(tool));
  tool["annotations"] = {{"title", "VM lister"}};
  EXPECT_EQ(CheckWording(tool).value_or(""), "vm");

  EXPECT_FALSE(CheckPromptWording(nullptr));
  mcp::Value prompt = {{"name", "p"}, {"arguments", mcp::Value::array({{{"name", "x"}, {"description", "the tolv id"}}})}};
  EXPECT_EQ(CheckPromptWording(prompt).value_or(""), "tolv");

  EXPECT_FALSE(CheckPromptResultWording(nullptr));
  // The image data holds "vm" but is skipped; the hit comes from the resource URI, where the slash
  // splits off "vm" as a word.
  mcp::Value result = {{"description", "fine"},
                       {"messages", mcp::Value::array({{{"role", "user"}, {"content", {{"type", "image"}, {"data", "vm"}}}},
                                                       {{"role", "user"},
                                                        {"content", {{"type", "resource"},
                                                                     {"resource", {{"uri", "file:///vm"}, {"text", "x"}}}}}}})}};
  EXPECT_EQ(CheckPromptResultWording(result).value_or(""), "vm");
}

TEST(PluginPrompt, BuildsFromCleanParts) {
  // The tool names are expected back trimmed, sorted and without duplicates or blanks, and the
  // empty title takes the name.
  auto p = BuildPluginPrompt("files", "", "  Read   and\nwrite  ", {" write", "read", "read", ""});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->definition["name"], "files");
  EXPECT_EQ(p->definition["title"], "files");
  EXPECT_EQ(p->definition["description"], "Read and write");
  EXPECT_EQ(p->definition["arguments"][0]["name"], "request");
  EXPECT_FALSE(p->definition["arguments"][0].contains("required"));
  auto none = p->handler(base::Context::Background(), mcp::Value::object());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["messages"][0]["content"]["text"],
            "Use the available tools (read, write) to help with the user's request, or briefly list what you can "
            "do with them if no task was given.");
  auto some = p->handler(base::Context::Background(), mcp::Value{{"request", " sort it "}});
  ASSERT_TRUE(some);
  EXPECT_EQ((*some)["messages"][0]["content"]["text"], "Use the available tools (read, write) to handle this request:\n\nsort it");
  EXPECT_EQ((*some)["messages"][0]["role"], "user");
  EXPECT_EQ((*some)["description"], "Read and write");

  // A title or description with a reserved word gives way to a default, whereas a reserved name,
  // tested below, yields no prompt.
  auto fallback = BuildPluginPrompt("files", "the VM files", "for the guest", {"read"});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->definition["title"], "files");
  EXPECT_EQ(fallback->definition["description"], "Use the files tools.");

  EXPECT_FALSE(BuildPluginPrompt("  ", "", "", {"read"}));
  EXPECT_FALSE(BuildPluginPrompt("vm", "", "", {"read"}));
  EXPECT_FALSE(BuildPluginPrompt("files", "", "", {}));
  // Neither a reserved nor a blank tool name counts, so this list ends up like the empty one
  // above.
  EXPECT_FALSE(BuildPluginPrompt("files", "", "", {"guest", " "}));
}

}  // namespace
}  // namespace tolv::tools::hosttools
