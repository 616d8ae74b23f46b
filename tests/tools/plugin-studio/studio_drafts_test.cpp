// The plugin studio, as embedded, against the workbench's own draft checks:
// every starter draft it makes and submits passes ValidateDraftDir, and what
// the studio refuses the workbench refuses too.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/wording.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/tools/plugins/defaults.h"
#include "internal/tools/plugins/drafts.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::plugins {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StudioDrafts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    ASSERT_TRUE(InstallDefaultPlugin("tolv-plugin", temp_.Path("plugins")));
    fs::create_directories(temp_.Path("home"));
  }

  std::string Drafts() const { return temp_.Path("home/drafts"); }
  std::string Submissions() const { return temp_.Path("home/submissions"); }

  // Runs the installed studio with the requests, one per line; its replies.
  std::vector<json::Value> Exchange(const std::vector<json::Value>& requests) {
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    proc::Command cmd;
    cmd.name = "python3";
    cmd.args = {temp_.Path("plugins/tolv-plugin/server.py")};
    cmd.env_mode = proc::EnvMode::Replace;
    const char* path = ::getenv("PATH");
    cmd.env = {"HOME=" + temp_.Path("home"), std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LANG=C.UTF-8",
               "PLUGIN_DRAFTS_DIR=" + Drafts(), "PLUGIN_SUBMISSIONS_DIR=" + Submissions(),
               "PLUGIN_MARKET_CATALOG=" + temp_.Path("home/market-catalog.json")};
    cmd.in = proc::Input::Data(input);
    auto out = proc::Run(base::Context::Background(), std::move(cmd), size_t{16} << 20);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::vector<json::Value> replies;
    if (!out) return replies;
    size_t start = 0;
    while (start < out->out.size()) {
      size_t nl = out->out.find('\n', start);
      auto v = json::Parse(out->out.substr(start, nl - start));
      EXPECT_TRUE(v) << out->out.substr(start, nl - start);
      if (v) replies.push_back(*v);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return replies;
  }

  // One tool call; the result's text and whether it is an error.
  std::pair<std::string, bool> Call(const std::string& tool, json::Value args) {
    auto replies = Exchange({json::Value{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "tools/call"},
                                         {"params", {{"name", tool}, {"arguments", std::move(args)}}}}});
    if (replies.size() != 1) {
      ADD_FAILURE() << "no reply to " << tool;
      return {"", true};
    }
    const auto& result = replies[0]["result"];
    return {result["content"][0]["text"].get<std::string>(), result.value("isError", false)};
  }

  json::Value CallOk(const std::string& tool, json::Value args) {
    auto [text, error] = Call(tool, std::move(args));
    EXPECT_FALSE(error) << text;
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }

  platform::testing::TempDir temp_{"plugin-studio"};
};

TEST_F(StudioDrafts, TheStudioToolsUseNoReservedWord) {
  auto replies = Exchange({json::Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}});
  ASSERT_EQ(replies.size(), 1u);
  const auto& tools = replies[0]["result"]["tools"];
  ASSERT_EQ(tools.size(), 6u);
  for (const auto& tool : tools) {
    EXPECT_EQ(hosttools::CheckWording(tool), std::nullopt) << tool["name"];
  }
}

TEST_F(StudioDrafts, EverySubmittedStarterPassesTheWorkbenchCheck) {
  struct Case {
    std::string name, template_name, target, kind;
  };
  const std::vector<Case> cases = {
      {"py-kit", "mcp-python", "workspace", "guest"},
      {"node-kit", "mcp-node", "workspace", "guest"},
      {"view-kit", "mcp-with-view-python", "workspace", "guest"},
      {"local-kit", "mcp-with-view-python", "local", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallOk("plugin_scaffold", {{"name", c.name}, {"template", c.template_name}, {"target", c.target}});
    auto submitted = CallOk("plugin_submit_draft", {{"name", c.name}, {"summary", "starter"}});
    EXPECT_EQ(submitted["submitted"], true);
    const std::string files = Submissions() + "/" + c.name + "/files";
    auto checked = ValidateDraftDir(files, c.name, "");
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->manifest.name, c.name);
    EXPECT_EQ(checked->manifest.kind, c.kind);
    EXPECT_EQ(checked->manifest.ServerCommand().size(), 2u);
    EXPECT_EQ(checked->manifest.Unavailable("0.2.0", true), "");
    // The frozen manifest is the draft's, byte for byte.
    EXPECT_EQ(ReadText(files + "/extension.json"), ReadText(Drafts() + "/" + c.name + "/extension.json"));
    // So is the submission record's view of it.
    auto record = json::Parse(ReadText(Submissions() + "/" + c.name + "/submission.json"));
    ASSERT_TRUE(record);
    auto manifest = ParseDraftManifest(ReadText(files + "/extension.json"));
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ((*record)["target"], manifest->target);
    EXPECT_EQ((*record)["files"].size(), c.template_name == "mcp-with-view-python" ? 6u : 3u);
  }
}

// A change to a fresh starter draft.
using Change = std::function<void(const fs::path& dir, json::Value& manifest)>;

struct Refusal {
  const char* label;
  Change change;
  std::string studio;  // a text the studio's report holds among its errors
};

std::string Repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

Change Set(const std::string& key, json::Value value) {
  return [key, value](const fs::path&, json::Value& m) { m[key] = value; };
}
Change View(const std::string& key, json::Value value) {
  return [key, value](const fs::path&, json::Value& m) { m["contributes"]["views"][0][key] = value; };
}
Change Server(const std::string& key, json::Value value) {
  return [key, value](const fs::path&, json::Value& m) { m["contributes"]["mcpServers"][0][key] = value; };
}
Change Setting(json::Value fields) {
  return [fields](const fs::path&, json::Value& m) {
    json::Value s = {{"id", "key"}, {"title", "Key"}, {"type", "string"}, {"env", "EXAMPLE_KEY"}};
    for (const auto& [k, v] : fields.items()) s[k] = v;
    m["contributes"]["settings"] = json::Value::array({s});
  };
}
// Replaces extension.json with these bytes.
Change Bytes(std::string text) {
  return [text](const fs::path& dir, json::Value& m) {
    m = nullptr;
    WriteText(dir / "extension.json", text);
  };
}

TEST_F(StudioDrafts, WhatTheStudioRefusesTheWorkbenchRefuses) {
  CallOk("plugin_scaffold", {{"name", "base-kit"}, {"template", "mcp-with-view-python"}});
  const fs::path dir = Drafts() + "/base-kit";
  const fs::path pristine = temp_.Path("pristine");
  fs::copy(dir, pristine, fs::copy_options::recursive);
  const auto base = json::Parse(ReadText(pristine / "extension.json")).value();

  const std::vector<Refusal> table = {
      {"name of another draft", Set("name", "other-kit"),
       "manifest name 'other-kit' must match draft folder name 'base-kit'"},
      {"invalid name", Set("name", "Base"), "name must be 1-40 lowercase letters, digits, or hyphens"},
      {"a kind", Set("kind", "guest"), "extension.json contains unknown top-level fields: kind"},
      {"engines", Set("engines", {{"tolv", ">=0.2.0"}}), "extension.json contains unknown top-level fields: engines"},
      {"target in capitals", Set("target", "Workspace"), "target must be 'workspace' or 'local'"},
      {"no target", [](const fs::path&, json::Value& m) { m.erase("target"); }, "target must be 'workspace' or 'local'"},
      {"platforms for workspace", Set("platforms", json::Value::array({"linux"})),
       "platforms is only allowed when target is 'local'"},
      {"unknown platform",
       [](const fs::path&, json::Value& m) {
         m["target"] = "local";
         m["platforms"] = json::Value::array({"beos"});
       },
       "platforms must be a list of darwin, linux, or windows"},
      {"unknown permission", Set("permissions", json::Value::array({"disk"})),
       "permissions must be a list using only: files, commands, screen, input, network"},
      {"four categories", Set("categories", json::Value::array({"developer", "system", "files", "example"})),
       "categories may list at most 3 values from"},
      {"a repeated category", Set("categories", json::Value::array({"files", "files"})),
       "categories must not contain duplicates"},
      {"display name of 81 bytes", Set("displayName", Repeat("界", 27)),
       "displayName must be a non-empty string up to 80 characters"},
      {"blank description", Set("description", "  "), "description must be a non-empty string up to 600 characters"},
      {"icon outside", Set("icon", "../icon.svg"), "icon must be a relative .svg or .png path inside the extension folder"},
      {"icon of another type", Set("icon", "icon.gif"),
       "icon must be a relative .svg or .png path inside the extension folder"},
      {"contributes not an object", Set("contributes", json::Value::array()), "contributes must be an object"},
      {"no contributes", [](const fs::path&, json::Value& m) { m.erase("contributes"); }, "contributes must be an object"},
      {"empty contributes", Set("contributes", json::Value::object()),
       "contributes must define at least one mcpServer or one view"},
      {"uri handlers",
       [](const fs::path&, json::Value& m) {
         m["contributes"]["uriHandlers"] = json::Value::array({{{"scheme", "x-kit"}, {"server", "main"}, {"tool", "t"}}});
       },
       "contributes contains unknown fields: uriHandlers"},
      {"two servers",
       [](const fs::path&, json::Value& m) {
         m["contributes"]["mcpServers"].push_back({{"id", "second"}, {"command", json::Value::array({"python3"})}});
       },
       "at most one entry in contributes.mcpServers is currently supported"},
      {"server id", Server("id", "Main"), "mcpServers[0].id is invalid"},
      {"empty command", Server("command", json::Value::array()), "mcpServers[0].command must be a non-empty array of strings"},
      {"empty program", Server("command", json::Value::array({""})),
       "mcpServers[0].command must be a non-empty array of strings"},
      {"server field", Server("env", json::Value::object()), "mcpServers[0] has unknown fields: env"},
      {"view field", View("extra", 1), "views[0] has unknown fields: extra"},
      {"view id", View("id", "Panel"), "views[0].id is invalid"},
      {"view title of 81 bytes", View("title", std::string(81, 't')),
       "views[0].title must be a non-empty string up to 80 chars"},
      {".htm entry", View("entry", "view/index.htm"), "views[0].entry must end in .html"},
      {"entry outside", View("entry", "/index.html"), "views[0].entry must be a relative .html/.htm file path"},
      {"missing entry", View("entry", "view/none.html"), "view entry file not found: view/none.html"},
      {"view server", View("server", "other"), "views[0].server 'other' does not match any mcpServers id"},
      {"view icon", View("icon", "icon.gif"), "views[0].icon must be a relative .svg or .png file path"},
      {"presentation", View("presentation", "modal"), "views[0].presentation must be 'page' or 'floating'"},
      {"narrow floating view",
       [](const fs::path&, json::Value& m) {
         m["contributes"]["views"][0]["presentation"] = "floating";
         m["contributes"]["views"][0]["width"] = 200;
       },
       "views[0].width must be an integer between 220 and 720"},
      {"width true",
       [](const fs::path&, json::Value& m) {
         m["contributes"]["views"][0]["presentation"] = "floating";
         m["contributes"]["views"][0]["width"] = true;
       },
       "views[0].width must be an integer between 220 and 720"},
      {"low floating view",
       [](const fs::path&, json::Value& m) {
         m["contributes"]["views"][0]["presentation"] = "floating";
         m["contributes"]["views"][0]["height"] = 99;
       },
       "views[0].height must be an integer between 100 and 720"},
      {"width on a page", View("width", 300), "views[0].width is only allowed when presentation is 'floating'"},
      {"plain http to a public host", View("openUrls", json::Value::array({"http://example.com/*"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"https to localhost", View("openUrls", json::Value::array({"https://localhost/"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"host in capitals", View("openUrls", json::Value::array({"https://Example.com/"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"host without a dot", View("openUrls", json::Value::array({"https://intranet/"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"star inside the path", View("openUrls", json::Value::array({"https://example.com/a*b"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"a query", View("openUrls", json::Value::array({"https://example.com/a?b"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"no path", View("openUrls", json::Value::array({"https://example.com"})),
       "views[0].openUrls contains an invalid URL pattern"},
      {"a page file of another type", [](const fs::path& d, json::Value&) { WriteText(d / "view/notes.md", "x"); },
       "view folder contains disallowed file extension: view/notes.md"},
      {"a page file without extension", [](const fs::path& d, json::Value&) { WriteText(d / "view/LICENSE", "x"); },
       "view folder contains disallowed file extension: view/LICENSE"},
      {"setting type", Setting({{"type", "number"}}), "settings[0].type must be string, secret, boolean, or choice"},
      {"setting env PATH", Setting({{"env", "PATH"}}), "settings[0].env 'PATH' is invalid, reserved, or duplicated"},
      {"setting env LD_", Setting({{"env", "LD_PRELOAD"}}), "settings[0].env 'LD_PRELOAD' is invalid, reserved, or duplicated"},
      {"setting env lower case", Setting({{"env", "Key"}}), "settings[0].env 'Key' is invalid, reserved, or duplicated"},
      {"setting title", Setting({{"title", ""}}), "settings[0].title must be 1-80 characters"},
      {"setting description", Setting({{"description", std::string(501, 'd')}}),
       "settings[0].description must be at most 500 characters"},
      {"secret default", Setting({{"type", "secret"}, {"default", "x"}}),
       "settings[0] of type secret cannot define a default value"},
      {"boolean default", Setting({{"type", "boolean"}, {"default", "yes"}}),
       "settings[0] of type boolean default must be 'true' or 'false'"},
      {"choice without choices", Setting({{"type", "choice"}}), "settings[0] of type choice requires 1-20 unique choices"},
      {"repeated choice", Setting({{"type", "choice"}, {"choices", json::Value::array({"a", "a"})}}),
       "settings[0] of type choice requires 1-20 unique choices"},
      {"empty choice", Setting({{"type", "choice"}, {"choices", json::Value::array({""})}}),
       "settings[0] of type choice requires 1-20 unique choices"},
      {"choice default", Setting({{"type", "choice"}, {"choices", json::Value::array({"a"})}, {"default", "b"}}),
       "settings[0].default must be one of choices"},
      {"choices on a string", Setting({{"choices", json::Value::array({"a"})}}),
       "settings[0].choices is only valid when type is choice"},
      {"default with a line break", Setting({{"default", "a\nb"}}), "settings[0].default is invalid"},
      {"required as text", Setting({{"required", "yes"}}), "settings[0].required must be true or false"},
      {"repeated env",
       [](const fs::path&, json::Value& m) {
         json::Value s = {{"id", "a"}, {"title", "A"}, {"type", "string"}, {"env", "SAME"}};
         json::Value t = s;
         t["id"] = "b";
         m["contributes"]["settings"] = json::Value::array({s, t});
       },
       "settings[1].env 'SAME' is invalid, reserved, or duplicated"},
      {"twenty-one settings",
       [](const fs::path&, json::Value& m) {
         json::Value list = json::Value::array();
         for (int i = 0; i < 21; ++i) {
           list.push_back({{"id", "s" + std::to_string(i)}, {"title", "S"}, {"type", "string"},
                           {"env", "S_" + std::to_string(i)}});
         }
         m["contributes"]["settings"] = list;
       },
       "contributes.settings supports at most 20 items"},
      {"not an object", Bytes("[]"), "extension.json must be a JSON object"},
      {"not JSON", Bytes("{"), "extension.json is not valid JSON: "},
      {"trailing content", Bytes(base.dump() + " {}"), "extension.json is not valid JSON: "},
      {"no extension.json", [](const fs::path& d, json::Value& m) { m = nullptr; fs::remove(d / "extension.json"); },
       "missing extension.json in draft directory"},
      {"a linked file", [](const fs::path& d, json::Value&) { fs::create_symlink("server.py", d / "again.py"); },
       "only plain files are allowed: again.py"},
      {"a linked folder", [](const fs::path& d, json::Value&) { fs::create_directory_symlink("view", d / "pages"); },
       "symbolic links are not allowed: pages"},
      {"a pipe", [](const fs::path& d, json::Value&) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0); },
       "only plain files are allowed: pipe"},
      {"a backslash in a file name", [](const fs::path& d, json::Value&) { WriteText(d / "a\\b", "x"); },
       "file paths must be UTF-8, at most 200 bytes and without backslashes: a\\b"},
      {"2001 files",
       [](const fs::path& d, json::Value&) {
         fs::create_directories(d / "many");
         for (int i = 0; i < 2001 - 6; ++i) WriteText(d / "many" / std::to_string(i), "");
       },
       "extension exceeds file count (2000) or size limit (100 MiB)"},
  };

  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    fs::remove_all(dir);
    fs::copy(pristine, dir, fs::copy_options::recursive);
    json::Value manifest = base;
    row.change(dir, manifest);
    if (!manifest.is_null()) WriteText(dir / "extension.json", manifest.dump(2) + "\n");

    auto report = CallOk("plugin_validate", {{"name", "base-kit"}});
    EXPECT_EQ(report["ok"], false);
    bool found = false;
    for (const auto& e : report["errors"]) found = found || e.get<std::string>().find(row.studio) != std::string::npos;
    EXPECT_TRUE(found) << row.studio << " not in " << report["errors"].dump();
    auto [text, refused] = Call("plugin_submit_draft", {{"name", "base-kit"}});
    EXPECT_TRUE(refused) << text;

    auto checked = ValidateDraftDir(dir.string(), "base-kit", "");
    EXPECT_FALSE(checked) << "the workbench accepted what the studio refused";
  }
  EXPECT_FALSE(fs::exists(Submissions() + "/base-kit")) << "nothing was submitted";

  // The pristine draft itself passes both.
  fs::remove_all(dir);
  fs::copy(pristine, dir, fs::copy_options::recursive);
  EXPECT_EQ(CallOk("plugin_validate", {{"name", "base-kit"}})["ok"], true);
  EXPECT_TRUE(ValidateDraftDir(dir.string(), "base-kit", ""));
}

}  // namespace
}  // namespace tolv::tools::plugins
