// The host-tools tests' shared pieces: an endpoint with the commands plugin
// and recording approval fakes, driven by the stdlib Python MCP client.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/hosttools/bridge.h"
#include "internal/hosttools/command.h"
#include "internal/hosttools/jobs.h"
#include "internal/mcp/test_client.h"

namespace tolv::hosttools::testing {

using mcp::Value;
using mcp::testing::Call;
using mcp::testing::CallTool;

// What the approval fakes saw, and whether they allow.
struct ApprovalLog {
  std::mutex mu;
  std::vector<CommandRequest> commands;
  std::vector<FileRequest> files;
  bool deny = false;

  void Attach(Command& c) {
    c.approve = [this](const base::Context&, const CommandRequest& r) -> base::Error {
      std::lock_guard lock(mu);
      commands.push_back(r);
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
};

// The endpoint serving one commands plugin.
struct Endpoint {
  std::shared_ptr<Bridge> bridge;
  std::string url;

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
  }
  Value Run(Value steps) { return mcp::testing::RunClient(url, TestToken(), steps); }
  // One tools/call: the result object (content, structuredContent, isError).
  Value Tool(const std::string& name, Value arguments) {
    Value r = Run(Value::array({CallTool(name, std::move(arguments))}));
    if (!r.is_array() || r.empty()) return Value();
    return r[0]["json"].contains("result") ? r[0]["json"]["result"] : r[0]["json"];
  }
};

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

}  // namespace tolv::hosttools::testing
