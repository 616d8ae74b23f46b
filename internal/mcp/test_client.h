// The tests' MCP client: tests/fixtures/mcp_client.py, a stdlib Python
// client of the streamable HTTP transport, run on a list of steps.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/json/codec.h"
#include "internal/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv::mcp::testing {

// Runs the client against url with the token (none when empty) and gives
// its replies, one per step (see the client's usage text).
inline json::Value RunClient(const std::string& url, const std::string& token, const json::Value& steps) {
  proc::Command cmd;
  cmd.name = "python3";
  cmd.args = {TOLV_MCP_CLIENT, url};
  if (!token.empty()) cmd.args.push_back(token);
  auto text = json::Write(steps);
  if (!text) return json::Value();
  cmd.in = proc::Input::Data(*text);
  auto out = proc::Run(base::Context::Background(), cmd);
  if (!out) {
    ADD_FAILURE() << "mcp client: " << out.error().message();
    return json::Value();
  }
  auto parsed = json::Parse(out->out);
  if (!parsed) {
    ADD_FAILURE() << "mcp client output: " << out->out;
    return json::Value();
  }
  return *parsed;
}

// One request step.
inline json::Value Call(const std::string& method, json::Value params = nullptr) {
  json::Value step = {{"method", method}};
  if (!params.is_null()) step["params"] = std::move(params);
  return step;
}

// A tools/call step.
inline json::Value CallTool(const std::string& name, json::Value arguments = json::Value::object()) {
  return Call("tools/call", json::Value{{"name", name}, {"arguments", std::move(arguments)}});
}

}  // namespace tolv::mcp::testing
