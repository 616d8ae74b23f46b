// The host-tools tests' shared pieces: an endpoint with the commands plugin
// and recording approval fakes, driven by the stdlib Python MCP client; a
// plugin server the loader could have started; an account with a fixed
// master key; plugin folders written from a manifest.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/tools/hosttools/jobs.h"
#include "internal/foundation/mcp/test_client.h"
#include "internal/foundation/web/http.h"
#include "tests/support/paths.h"

namespace tolv::tools::hosttools::testing {

using mcp::Value;
using mcp::testing::Call;
using mcp::testing::CallTool;

// What the approval fakes saw, and whether they allow.
struct ApprovalLog {
  std::mutex mu;
  std::vector<CommandRequest> commands;
  // When each command was asked for: the moment before it runs.
  std::vector<std::chrono::steady_clock::time_point> command_times;
  std::vector<FileRequest> files;
  bool deny = false;

  void Attach(Command& c) {
    c.approve = [this](const base::Context&, const CommandRequest& r) -> base::Error {
      std::lock_guard lock(mu);
      commands.push_back(r);
      command_times.push_back(std::chrono::steady_clock::now());
      return deny ? base::Error::New("the user did not allow it") : base::Error();
    };
    c.approve_file = [this](const base::Context&, const FileRequest& r) -> base::Error {
      std::lock_guard lock(mu);
      files.push_back(r);
      return deny ? base::Error::New("the user did not allow it") : base::Error();
    };
  }
  size_t asked() {
    std::lock_guard lock(mu);
    return commands.size() + files.size();
  }
  std::chrono::steady_clock::time_point last_command_time() {
    std::lock_guard lock(mu);
    return command_times.empty() ? std::chrono::steady_clock::time_point() : command_times.back();
  }
};

// The endpoint serving one commands plugin.
struct Endpoint {
  std::shared_ptr<Bridge> bridge;
  std::string url;
  // One interpreter for the endpoint's calls; it ends before the bridge.
  std::unique_ptr<mcp::testing::Client> client;

  static std::string TestToken() { return std::string(64, 'a'); }

  explicit Endpoint(std::shared_ptr<const Command> command, PluginList more = {}) {
    PluginList plugins = {command};
    plugins.insert(plugins.end(), more.begin(), more.end());
    auto b = Bridge::Start(TestToken(), plugins);
    if (!b) {
      ADD_FAILURE() << b.error().message();
      return;
    }
    bridge = *b;
    url = "http://" + bridge->Addr() + "/";
    client = std::make_unique<mcp::testing::Client>(url, TestToken());
  }
  Value Run(Value steps) {
    return client ? client->Run(steps) : mcp::testing::RunClient(url, TestToken(), steps);
  }
  // One tools/call: the result object (content, structuredContent, isError).
  Value Tool(const std::string& name, Value arguments) {
    Value r = Run(Value::array({CallTool(name, std::move(arguments))}));
    if (!r.is_array() || r.empty()) return Value();
    return r[0]["json"].contains("result") ? r[0]["json"]["result"] : r[0]["json"];
  }
};

// A plugin server as the loader hands it over; what it offers and answers
// is set by the test.
class FakeExternal : public ExternalPlugin {
 public:
  FakeExternal(std::string name, std::vector<std::string> tools = {}) : name_(std::move(name)), tools_(std::move(tools)) {}
  void Register(mcp::Server&) const override {}
  std::string Name() const override { return name_; }
  bool Guest() const override { return guest; }
  std::vector<std::string> Permissions() const override { return permissions; }
  std::vector<std::string> ToolNames() const override { return tools_; }
  std::vector<std::string> PromptNames() const override { return {}; }
  bool UsesProjectDir() const override { return uses_project; }
  bool UsesSecrets() const override { return secrets; }
  base::Error Restart(const base::Context&, const std::optional<std::string>& dir) override {
    restarted_with = dir;
    ++restarts;
    return restart_error;
  }
  void Withdraw() override { withdrawn = true; }
  void Close() override { closed = true; }
  std::vector<PageTool> PageTools() const override { return page_tools; }
  base::Result<mcp::CallResult> CallFromView(const base::Context& ctx, const std::string& tool, const json::Value& args,
                                             std::chrono::milliseconds limit) override {
    if (!call) return ExternalPlugin::CallFromView(ctx, tool, args, limit);
    return call(tool, args);
  }

  bool guest = false;
  bool uses_project = false;
  bool secrets = false;
  std::vector<std::string> permissions;
  base::Error restart_error;
  std::optional<std::string> restarted_with;
  std::atomic<int> restarts{0};
  std::atomic<bool> withdrawn{false};
  std::atomic<bool> closed{false};
  std::vector<PageTool> page_tools;
  std::function<base::Result<mcp::CallResult>(const std::string&, const json::Value&)> call;

 private:
  std::string name_;
  std::vector<std::string> tools_;
};

// An account holding a fixed master key until it is locked.
class KeyedAccount : public SettingsAccount {
 public:
  explicit KeyedAccount(uint8_t fill) : key_(32, fill) {}
  base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t>)>& fn) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (locked_) return ErrPluginsLocked();
    return fn(key_);
  }
  void Lock(bool locked) {
    std::lock_guard lock(mu_);
    locked_ = locked;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> key_;
  bool locked_ = false;
  int calls_ = 0;
};

// Writes <plugins_dir>/<folder>/plugin.json and the other files (relative
// path -> bytes), making the folders on the way.
inline void WritePluginFolder(const std::string& plugins_dir, const std::string& folder, const std::string& manifest,
                              const std::map<std::string, std::string>& files = {}) {
  const std::filesystem::path dir = std::filesystem::path(plugins_dir) / folder;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plugin.json", std::ios::binary) << manifest;
  for (const auto& [rel, bytes] : files) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }
}

// A guest plugin with settings of all four kinds.
inline constexpr std::string_view kNotesManifest =
    R"({"name":"notes","version":"1.0.0","description":"d","permissions":[],"engines":{"tolv":">=0.2.0"},)"
    R"("kind":"guest","contributes":{"settings":[)"
    R"({"id":"token","title":"Token","type":"secret","env":"NOTES_TOKEN","required":true},)"
    R"({"id":"mode","title":"Mode","type":"choice","env":"NOTES_MODE","choices":["a","b"],"default":"a"},)"
    R"({"id":"on","title":"On","type":"boolean","env":"NOTES_ON"},)"
    R"({"id":"label","title":"Label","type":"string","env":"NOTES_LABEL"}]}})";

// The tests' mark of a window that may control plugins.
inline bool ControlWindow(const web::Request& r) { return r.header.Get("X-Control") == "1"; }

// A JSON POST of body to the handler, marked as coming from a control
// window when control is set.
inline web::ResponseRecorder PostJSONTo(const std::function<void(web::ResponseWriter&, web::Request&)>& handler,
                                        const std::string& path, const std::string& body, bool control) {
  web::StringBody b(body);
  web::Request r;
  r.method = "POST";
  r.path = path;
  r.header.Set("Content-Type", "application/json");
  if (control) r.header.Set("X-Control", "1");
  r.body = &b;
  r.content_length = static_cast<int64_t>(body.size());
  web::ResponseRecorder w;
  handler(w, r);
  return w;
}

// The text of an error result ("" when it is not one).
inline std::string ErrorText(const Value& result) {
  if (!result.is_object() || !result.value("isError", false)) return "";
  return result["content"][0]["text"].get<std::string>();
}

// ---- Plugin folders with the fixture MCP server ---------------------------------

// Writes a file, with its folders.
inline void WriteTestFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The manifest of a host plugin whose one server runs command.
inline std::string PluginManifest(const std::string& name, const Value& command = Value::array({"python3", "server.py"}),
                                  const std::string& extra = "") {
  return R"({"name":")" + name + R"(","version":"1.0.0","description":"The )" + name +
         R"( helper.","permissions":[],"kind":"host","engines":{"tolv":">=0.1.0"},)" + extra + R"("contributes":{"mcpServers":[{"id":"main","command":)" +
         command.dump() + "}]}}";
}

// A tool definition with an object schema.
inline Value FixtureTool(const std::string& name, const std::string& description = "", Value meta = nullptr) {
  Value t = {{"name", name}, {"description", description.empty() ? "Runs " + name + "." : description},
             {"inputSchema", {{"type", "object"}}}};
  if (!meta.is_null()) t["_meta"] = std::move(meta);
  return t;
}

// plugins/<name>/ with the manifest, the fixture server and its behaviour
// (fixture.json, re-read at each start).
inline std::string MakeFixturePlugin(const std::string& plugins_dir, const std::string& name, const Value& behaviour,
                                     const std::string& manifest = "") {
  const std::string dir = plugins_dir + "/" + name;
  WriteTestFile(dir + "/plugin.json", manifest.empty() ? PluginManifest(name) : manifest);
  std::filesystem::copy_file(TOLV_MCP_PLUGIN_SERVER, dir + "/server.py",
                             std::filesystem::copy_options::overwrite_existing);
  WriteTestFile(dir + "/fixture.json", behaviour.dump());
  return dir;
}

}  // namespace tolv::tools::hosttools::testing
