/*
 * Tests of the host-tools endpoint: its token check, the tools and prompts it lists, and how extra
 * plugins come and go. An Endpoint wraps a Command, and Run sends a batch of requests whose
 * replies are checked by their position in it. The Command's settings decide what is offered:
 * seven tools with any directory allowed and jobs present, a single one by default. Some tests
 * build servers directly instead, to compare what two of them hold without a request in between.
 */
#include "internal/tools/hosttools/bridge.h"

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using testing::Call;
using testing::CallTool;
using testing::Endpoint;
using testing::Value;

// A plugin with one tool whose calls it counts.
class CountingPlugin : public Plugin, public NamedPlugin {
 public:
  explicit CountingPlugin(std::string name) : name_(std::move(name)) {}
  // The handler captures this, so the plugin must outlive every server it has registered on.
  void Register(mcp::Server& s) const override {
    (void)s.AddTool(Value{{"name", name_}, {"inputSchema", Value{{"type", "object"}}}},
                    [this](const base::Context&, const Value&) {
                      calls_++;
                      return mcp::CallResult::Text("ok");
                    });
  }
  std::vector<std::string> Tools() const override { return {name_}; }
  // Mutable because Register is const and its handler does the counting; atomic so that the test
  // can read it whichever thread ran the call.
  mutable std::atomic<int> calls_{0};

 private:
  std::string name_;
};

// Both settings are needed for the full list of seven tools.
std::shared_ptr<Command> AnyDirCommand() {
  auto c = std::make_shared<Command>();
  c->allow_any_dir = true;
  c->jobs = std::make_shared<Jobs>();
  return c;
}

TEST(Bridge, TokenLengthAndNewToken) {
  // The minimum is 32 characters: 31 are refused, 32 accepted.
  auto short_token = Bridge::Start(std::string(31, 'x'), {});
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().message(), "token is too short");
  auto ok = Bridge::Start(std::string(32, 'x'), {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)->Addr().starts_with("127.0.0.1:"));
  EXPECT_FALSE((*ok)->Close());
  // Closing a second time is no error either.
  EXPECT_FALSE((*ok)->Close());

  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  // 64 hex digits, twice the length that Start demands.
  EXPECT_TRUE(base::IsLowerHex(*a, 64));
  EXPECT_NE(*a, *b);
}

TEST(Bridge, RefusesWithoutTheExactBearerToken) {
  auto plugin = std::make_shared<CountingPlugin>("probe");
  auto b = Bridge::Start(Endpoint::TestToken(), {plugin});
  ASSERT_TRUE(b);
  // The last step succeeds on this made-up path, so the answer depends on the token and not on the
  // path.
  std::string url = "http://" + (*b)->Addr() + "/any/path";
  std::string token = Endpoint::TestToken();
  Value step = CallTool("probe");
  // Works on a copy, so the steps differ in nothing but their auth value.
  auto with = [&](Value auth) {
    Value s = step;
    s["auth"] = std::move(auth);
    return s;
  };
  // Five near misses, then the exact header: no value, a lower-case scheme, two spaces, the first
  // character missing, one character too many.
  Value steps = Value::array({with(nullptr), with("bearer " + token), with("Bearer  " + token),
                              with("Bearer " + token.substr(1)), with("Bearer " + token + "b"),
                              with("Bearer " + token)});
  Value r = mcp::testing::RunClient(url, "", steps);
  ASSERT_EQ(r.size(), 6u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(r[i]["status"], 401) << i;
    EXPECT_EQ(r[i]["body"], "unauthorized") << i;
  }
  EXPECT_EQ(r[5]["status"], 200);
  // One call for six requests: the refused ones never reached the tool.
  EXPECT_EQ(plugin->calls_.load(), 1);
}

TEST(Bridge, InitializeListsAndPrompts) {
  Endpoint e(AnyDirCommand());
  // The request argument is only blanks and counts as no task, which gives the general prompt text
  // checked at the end.
  Value r = e.Run(Value::array({Call("initialize", Value{{"protocolVersion", "2024-11-05"}}), Call("tools/list"),
                                Call("prompts/list"),
                                Call("prompts/get", Value{{"name", "commands"}, {"arguments", Value{{"request", "  "}}}})}));
  ASSERT_EQ(r.size(), 4u);
  const Value& init = r[0]["json"]["result"];
  EXPECT_EQ(init["serverInfo"], (Value{{"name", "computer"}, {"version", "1"}}));
  EXPECT_EQ(init["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["instructions"],
            "Use run_command for ordinary shell commands on the user's computer, including retries, and use the local "
            "file tools for files on that computer. For background work, use run_command with background and follow "
            "it with command_job. Open a visible terminal only when the user explicitly asks for one.");
  const Value& tools = r[1]["json"]["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // Order matters here: tools are listed in this fixed order, while the prompt text below names
  // them alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"run_command", "command_job", "read_local_file", "write_local_file",
                                             "edit_local_file", "list_local_dir", "search_local_files"}));
  EXPECT_EQ(tools[0]["_meta"], (Value{{"anthropic/alwaysLoad", true}}));
  std::string desc = tools[0]["description"];
  EXPECT_TRUE(desc.starts_with("Run a shell command on the user's computer (Linux) and return its combined output "
                               "and exit code.\n\nPrefer this tool"))
      << desc;
  EXPECT_EQ(std::count(desc.begin(), desc.end(), '\n'), 6);
  // CheckWording returns something only when it objects to a tool.
  for (const auto& t : tools) EXPECT_FALSE(CheckWording(t)) << t["name"];
  const Value& prompt = r[2]["json"]["result"]["prompts"][0];
  EXPECT_EQ(prompt["name"], "commands");
  EXPECT_EQ(prompt["title"], "Computer Commands");
  EXPECT_EQ(r[3]["json"]["result"]["messages"][0]["content"]["text"],
            "Use the available tools (command_job, edit_local_file, list_local_dir, read_local_file, run_command, "
            "search_local_files, write_local_file) to help with the user's request, or briefly list what you can do "
            "with them if no task was given.");
}

TEST(Bridge, ConfinedCommandsAnnounceNoInstructions) {
  // Neither any directory nor jobs, so a single tool is left, without the instructions and the
  // _meta entry of the wider setting.
  auto c = std::make_shared<Command>();
  Endpoint e(c);
  Value r = e.Run(Value::array({Call("initialize"), Call("tools/list")}));
  EXPECT_FALSE(r[0]["json"]["result"].contains("instructions"));
  ASSERT_EQ(r[1]["json"]["result"]["tools"].size(), 1u);
  EXPECT_FALSE(r[1]["json"]["result"]["tools"][0].contains("_meta"));
}

TEST(Bridge, EphemeralPluginsAndBaseNames) {
  auto c = AnyDirCommand();
  Endpoint e(c);
  EXPECT_EQ(e.bridge->BaseToolNames().size(), 7u);
  EXPECT_EQ(e.bridge->BasePromptNames(), (std::set<std::string>{"commands"}));
  e.bridge->SetEphemeral({std::make_shared<CountingPlugin>("remote_probe")});
  // Base names leave ephemeral tools out. A client that registers the same tools again would
  // otherwise clash with its own earlier registration.
  EXPECT_EQ(e.bridge->BaseToolNames().count("remote_probe"), 0u);
  Value r = e.Run(Value::array({Call("tools/list")}));
  EXPECT_EQ(r[0]["json"]["result"]["tools"].size(), 8u);
  // Ephemeral tools follow the seven built-in ones, hence index 7.
  EXPECT_EQ(r[0]["json"]["result"]["tools"][7]["name"], "remote_probe");
  // SetEphemeral replaces the whole set, so an empty list takes the tool away.
  e.bridge->SetEphemeral({});
  r = e.Run(Value::array({Call("tools/list")}));
  EXPECT_EQ(r[0]["json"]["result"]["tools"].size(), 7u);
}

TEST(Bridge, ARequestKeepsThePluginsItCopied) {
  auto c = AnyDirCommand();
  Endpoint e(c);
  e.bridge->SetEphemeral({std::make_shared<CountingPlugin>("remote_probe")});
  // The server takes its plugins when it is made. Clearing them afterwards leaves it at 7 + 1 = 8
  // tools, and only the next server is back at 7.
  auto server = e.bridge->NewServer();
  e.bridge->SetEphemeral({});
  EXPECT_EQ(server->tools().size(), 8u);
  EXPECT_EQ(e.bridge->NewServer()->tools().size(), 7u);
}

// The commands plugin builds its tools once and every request's server
// shares them; a copy with other settings builds its own.
TEST(Bridge, RequestsShareTheBuiltInToolsBuiltOnce) {
  auto c = AnyDirCommand();
  mcp::Server first({"a", "1"}, ""), second({"b", "1"}, "");
  c->Register(first);
  c->Register(second);
  ASSERT_EQ(first.tools().size(), 7u);
  EXPECT_EQ(first.tools(), second.tools());
  EXPECT_EQ(first.prompts(), second.prompts());
  EXPECT_EQ(first.tools()[0], c->Tool());

  // Copied after the tools were built, so this fails if the copy carries the built list along
  // instead of following its own settings.
  Command narrow = *c;
  narrow.allow_any_dir = false;
  narrow.jobs = nullptr;
  mcp::Server third({"c", "1"}, "");
  narrow.Register(third);
  ASSERT_EQ(third.tools().size(), 1u);
  EXPECT_EQ(third.tools()[0], narrow.Tool());
  EXPECT_FALSE(third.tools()[0].contains("_meta"));
  // The original must still give seven tools after its copy was changed and registered.
  mcp::Server fourth({"d", "1"}, "");
  c->Register(fourth);
  EXPECT_EQ(fourth.tools().size(), 7u);
}

}  // namespace
}  // namespace tolv::tools::hosttools
