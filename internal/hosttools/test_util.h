// The host-tools tests' shared pieces: an endpoint with the commands plugin
// and recording approval fakes, driven by the stdlib Python MCP client.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace tolv::hosttools::testing
