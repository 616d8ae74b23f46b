// The tests' MCP client: tests/fixtures/mcp_client.py, a stdlib Python
// client of the streamable HTTP transport, run on a list of steps.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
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

// The same client started once (its --lines mode) for a run of calls on one
// url and token: each Run is what RunClient gives, without a new interpreter
// every time. Runs from several threads at once each get what RunClient
// gives; only one at a time uses the kept interpreter.
class Client {
 public:
  Client(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  json::Value Run(const json::Value& steps) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return RunClient(url_, token_, steps);
    auto text = json::Write(steps);
    if (!text) return json::Value();
    if (!child_) {
      proc::Command cmd;
      cmd.name = "python3";
      cmd.args = {"-u", TOLV_MCP_CLIENT, "--lines", url_};
      if (!token_.empty()) cmd.args.push_back(token_);
      cmd.in = proc::Input::Pipe();
      cmd.out = proc::Sink::Pipe();
      auto child = proc::Start(base::Context::Background(), std::move(cmd));
      if (!child) {
        ADD_FAILURE() << "mcp client: " << child.error().message();
        return json::Value();
      }
      child_ = std::move(*child);
    }
    if (base::Error err = child_->in().WriteAll(*text + "\n")) {
      ADD_FAILURE() << "mcp client: " << err.message();
      child_.reset();
      return json::Value();
    }
    // One line of replies per line of steps.
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      char buf[65536];
      auto n = child_->out().Read(buf, sizeof buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << "mcp client ended: "
                      << (n ? std::string("end of its output") : n.error().message());
        child_.reset();
        pending_.clear();
        return json::Value();
      }
      pending_.append(buf, *n);
    }
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    auto parsed = json::Parse(line);
    if (!parsed) {
      ADD_FAILURE() << "mcp client output: " << line;
      return json::Value();
    }
    return *parsed;
  }

  // The end of its input ends the interpreter.
  ~Client() {
    if (!child_) return;
    (void)child_->in().Close();
    (void)child_->Wait();
  }

 private:
  std::string url_;
  std::string token_;
  std::mutex mu_;
  std::unique_ptr<proc::Child> child_;  // guarded by mu_
  std::string pending_;                 // guarded by mu_
};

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
