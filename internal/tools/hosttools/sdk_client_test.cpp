// The host-tools endpoint against the official MCP client SDK
// (@modelcontextprotocol/sdk, pinned in tests/mcp_sdk and installed into the
// build folder by the mcp_sdk_install entry before this one runs): initialize,
// the lists, a call of every built-in tool through the SDK's own check of
// the result against the tool's output schema, a prompt, and the errors.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/jobs.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {
namespace {

using testing::Value;

// A tool whose result breaks its own output schema: the SDK must refuse it,
// which shows that its check runs on the built-in tools' results too.
class MisshapenPlugin : public Plugin {
 public:
  void Register(mcp::Server& server) const override {
    Value def = {{"name", "misshapen"},
                 {"description", "Answers a count as text."},
                 {"inputSchema", {{"type", "object"}}},
                 {"outputSchema",
                  {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}}}};
    (void)server.AddTool(std::move(def), [](const base::Context&, const Value&) {
      mcp::CallResult r = mcp::CallResult::Text("{\"n\":\"three\"}");
      r.structured = Value{{"n", "three"}};
      return r;
    });
  }
};

class SdkClientTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = *paths::Resolve(dir_);
    ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
    std::ofstream(Path("notes.txt")) << "alpha\nbeta\ngamma\n";
    std::ofstream(Path("config/host-tools.token")) << "secret\n";
    auto c = std::make_shared<Command>();
    c->allow_any_dir = true;
    c->default_dir = [this] { return root_; };
    c->protected_dirs = [this] { return std::vector<std::string>{Path("config")}; };
    c->jobs = std::make_shared<Jobs>();
    log_.Attach(*c);
    auto bridge = Bridge::Start(testing::Endpoint::TestToken(), {c, std::make_shared<MisshapenPlugin>()});
    ASSERT_TRUE(bridge) << bridge.error().message();
    bridge_ = *bridge;
  }
  void TearDown() override {
    if (bridge_) (void)bridge_->Close();
    TempDirTest::TearDown();
  }

  // The SDK client's report of the steps (see tests/mcp_sdk/client.mjs).
  Value Sdk(const Value& steps) {
    proc::Command cmd;
    cmd.name = "node";
    cmd.args = {TOLV_MCP_SDK_CLIENT, "http://" + bridge_->Addr() + "/", testing::Endpoint::TestToken()};
    cmd.in = proc::Input::Data(steps.dump());
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    if (!out) {
      ADD_FAILURE() << "the SDK client failed (is the SDK installed? the mcp_sdk_install entry does it): "
                    << out.error().message();
      return Value();
    }
    auto parsed = json::Parse(out->out);
    if (!parsed) {
      ADD_FAILURE() << "SDK client output: " << out->out << out->err;
      return Value();
    }
    return *parsed;
  }
  static Value Step(const std::string& op, const std::string& name = "", Value arguments = Value::object()) {
    Value s = {{"op", op}};
    if (!name.empty()) s["name"] = name;
    if (op == "callTool" || op == "getPrompt") s["arguments"] = std::move(arguments);
    return s;
  }
  std::string P(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
  testing::ApprovalLog log_;
  std::shared_ptr<Bridge> bridge_;
};

const std::vector<std::string> kBuiltins = {"run_command",    "command_job",    "read_local_file",   "write_local_file",
                                            "edit_local_file", "list_local_dir", "search_local_files"};

TEST_F(SdkClientTest, InitializeListsAndEveryBuiltInToolWithItsOutputSchema) {
  Value report = Sdk(Value::array({
      Step("listTools"),
      Step("callTool", "run_command", {{"command", "echo sdk"}}),
      Step("callTool", "run_command", {{"command", "echo later"}, {"background", true}}),
      Step("callTool", "read_local_file", {{"path", "notes.txt"}, {"start_line", 2}}),
      Step("callTool", "write_local_file", {{"path", "out/new.txt"}, {"content", "one two"}}),
      Step("callTool", "edit_local_file", {{"path", "out/new.txt"}, {"old_text", "two"}, {"new_text", "three"}}),
      Step("callTool", "list_local_dir", {{"path", root_}}),
      Step("callTool", "search_local_files", {{"dir", root_}, {"query", "BETA"}}),
      Step("listPrompts"),
      Step("getPrompt", "commands"),
  }));
  ASSERT_TRUE(report.contains("steps")) << report.dump();

  EXPECT_EQ(report["server"]["info"], (Value{{"name", "computer"}, {"version", "1"}}));
  EXPECT_EQ(report["server"]["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(report["server"]["capabilities"]["prompts"]["listChanged"], true);
  EXPECT_TRUE(report["server"]["instructions"].is_string()) << report["server"].dump();

  const Value& steps = report["steps"];
  ASSERT_EQ(steps.size(), 10u) << report.dump();
  for (size_t i = 0; i < steps.size(); i++) EXPECT_FALSE(steps[i].contains("error")) << i << ": " << steps[i].dump();

  // The built-in tools come first, in order, each with an output schema the
  // SDK compiled (it checks every result below against it).
  std::vector<std::string> names;
  std::map<std::string, Value> listed;
  for (const auto& t : steps[0]["result"]["tools"]) {
    names.push_back(t["name"]);
    listed[t["name"]] = t;
  }
  ASSERT_GE(names.size(), kBuiltins.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + kBuiltins.size()), kBuiltins);
  for (const auto& name : kBuiltins) {
    EXPECT_EQ(listed[name]["outputSchema"]["type"], "object") << name;
    EXPECT_EQ(listed[name]["inputSchema"]["type"], "object") << name;
  }

  auto structured = [&](size_t i) { return steps[i]["result"]["structuredContent"]; };
  for (size_t i = 1; i <= 7; i++) {
    EXPECT_FALSE(steps[i]["result"].value("isError", false)) << steps[i].dump();
    EXPECT_TRUE(structured(i).is_object()) << steps[i].dump();
  }
  EXPECT_EQ(structured(1), (Value{{"exit_code", 0}, {"output", "sdk\n"}}));
  EXPECT_EQ(structured(2)["running"], true);
  const std::string job = structured(2)["job"];
  EXPECT_EQ(structured(3)["content"], "beta\ngamma");
  EXPECT_EQ(structured(3)["total_lines"], 3);
  EXPECT_EQ(structured(4), (Value{{"path", P("out/new.txt")}, {"bytes_written", 7}, {"created", true}}));
  EXPECT_EQ(structured(5), (Value{{"path", P("out/new.txt")}, {"replacements", 1}}));
  EXPECT_EQ(platform::testing::ReadFile(P("out/new.txt")), "one three");
  std::set<std::string> entries;
  const Value listing = structured(6);
  for (const auto& e : listing["entries"]) entries.insert(e["name"]);
  EXPECT_EQ(entries, (std::set<std::string>{"notes.txt", "out"}));  // never the configuration folder
  EXPECT_EQ(structured(7)["matches"], (Value::array({{{"path", P("notes.txt")}, {"line", 2}, {"text", "beta"}}})));

  std::set<std::string> prompts;
  for (const auto& p : steps[8]["result"]["prompts"]) prompts.insert(p["name"]);
  EXPECT_TRUE(prompts.contains("commands")) << steps[8].dump();
  EXPECT_EQ(steps[9]["result"]["messages"][0]["role"], "user") << steps[9].dump();

  // The background command, read back through command_job by a new client.
  Value later = Sdk(Value::array({Step("listTools"),
                                  Step("callTool", "command_job", {{"job", job}, {"wait_seconds", 30}})}));
  ASSERT_EQ(later["steps"].size(), 2u) << later.dump();
  Value read = later["steps"][1]["result"]["structuredContent"];
  EXPECT_FALSE(later["steps"][1].contains("error")) << later.dump();
  EXPECT_EQ(read["job"], job);
  EXPECT_EQ(read["exit_code"], 0);
  EXPECT_EQ(read["output"], "later\n");
  EXPECT_FALSE(read.contains("running")) << read.dump();
}

TEST_F(SdkClientTest, Errors) {
  Value report = Sdk(Value::array({
      Step("listTools"),
      Step("callTool", "no_such_tool"),
      Step("callTool", "run_command", {{"dir", "/"}}),
      Step("callTool", "read_local_file", {{"path", "missing.txt"}}),
      Step("callTool", "read_local_file", {{"path", Path("config/host-tools.token")}}),
      Step("getPrompt", "no_such_prompt"),
      Step("callTool", "misshapen"),
      Value{{"op", "connect"}, {"token", std::string(64, 'b')}},
  }));
  const Value& steps = report["steps"];
  ASSERT_EQ(steps.size(), 8u) << report.dump();
  auto error = [&](size_t i) { return steps[i]["error"]; };

  // Protocol errors: what the endpoint refuses before any tool runs.
  EXPECT_EQ(error(1)["code"], mcp::kInvalidParams) << steps[1].dump();
  EXPECT_NE(error(1)["message"].get<std::string>().find("unknown tool \"no_such_tool\""), std::string::npos);
  EXPECT_EQ(error(2)["code"], mcp::kInvalidParams) << steps[2].dump();
  EXPECT_NE(error(2)["message"].get<std::string>().find("command"), std::string::npos) << steps[2].dump();
  EXPECT_EQ(error(5)["code"], mcp::kInvalidParams) << steps[5].dump();

  // Tool failures: error-flagged results with the failure's text, which the
  // SDK takes without an output-schema complaint.
  for (size_t i : {3, 4}) {
    EXPECT_FALSE(steps[i].contains("error")) << steps[i].dump();
    EXPECT_EQ(steps[i]["result"]["isError"], true) << steps[i].dump();
    EXPECT_FALSE(steps[i]["result"].contains("structuredContent")) << steps[i].dump();
  }
  EXPECT_NE(testing::ErrorText(steps[3]["result"]).find("missing.txt"), std::string::npos) << steps[3].dump();
  EXPECT_EQ(testing::ErrorText(steps[4]["result"]).rfind(kProtectedDirError, 0), 0u) << steps[4].dump();
  EXPECT_FALSE(steps[0].contains("error")) << steps[0].dump();

  // The SDK's own output-schema check refuses a result that breaks it.
  EXPECT_NE(error(6)["message"].get<std::string>().find("output schema"), std::string::npos) << steps[6].dump();

  // A wrong token never gets past the HTTP layer.
  EXPECT_EQ(error(7)["code"], 401) << steps[7].dump();

  // Every refusal came before the user would have been asked.
  EXPECT_EQ(log_.asked(), 0u);
}

}  // namespace
}  // namespace tolv::tools::hosttools
