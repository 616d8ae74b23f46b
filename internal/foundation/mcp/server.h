// The MCP server of one request: an implementation record, instructions,
// the tools and prompts registered on it, and the answer to one JSON-RPC
// message (initialize, ping, tools/list, tools/call, prompts/list,
// prompts/get; -32601 for anything else).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/mcp/jsonrpc.h"
#include "internal/foundation/mcp/schema.h"

namespace tolv::mcp {

// The protocol versions the server speaks, oldest first; initialize echoes
// the client's when it is one of them and answers the newest otherwise.
const std::vector<std::string>& SupportedProtocolVersions();

struct Implementation {
  std::string name;
  std::string version;
};

// What a tool call answers: content items, optional structured content and
// the error mark.
struct CallResult {
  Value content = Value::array();
  Value structured;  // null when absent
  bool is_error = false;

  static CallResult Text(std::string text, bool is_error = false);
  Value ToJSON() const;
};

// A tool handler: the call's context and the checked arguments.
using ToolHandler = std::function<CallResult(const base::Context& ctx, const Value& arguments)>;
// A prompt handler: the call's context and the arguments (string values).
using PromptHandler = std::function<base::Result<Value>(const base::Context& ctx, const Value& arguments)>;

// A typed tool: its definition apart from the schemas, which come from the
// field tables.
struct TypedTool {
  std::string name;
  std::string title;
  std::string description;
  std::vector<SchemaField> input;
  std::vector<SchemaField> output;
  Value meta;         // _meta, null when absent
  Value annotations;  // null when absent
};

// A typed handler answers its output record as JSON (sent as structured
// content and as the same compact text in one text item) or an error (an
// isError result with the error's text).
using TypedHandler = std::function<base::Result<Value>(const base::Context& ctx, const Value& arguments)>;

// A tool definition that passed the registration checks, kept as received
// with its compact JSON text. It never changes, so the servers of many
// requests share one.
class ToolDefinition {
 public:
  // The checks of Server::AddTool; a refusal is an error value.
  static base::Result<std::shared_ptr<const ToolDefinition>> Make(Value definition);

  const std::string& name() const { return name_; }
  const Value& value() const { return value_; }
  const Value& input_schema() const { return *input_schema_; }
  // Compact(value()), as tools/list sends it.
  const std::string& text() const { return text_; }

 private:
  ToolDefinition() = default;
  std::string name_;
  Value value_;
  const Value* input_schema_ = nullptr;
  std::string text_;
};

class Server {
 public:
  Server(Implementation impl, std::string instructions);

  // Adds a tool from its raw definition, kept as received. The input schema
  // must be an object schema ("type" "object"); an output schema must be an
  // object that encodes. A refusal is an error value; nothing is added.
  base::Error AddTool(Value definition, ToolHandler handler);
  base::Error AddTypedTool(const TypedTool& tool, TypedHandler handler);
  // Adds a prompt from its definition (name, title, description, arguments).
  base::Error AddPrompt(Value definition, PromptHandler handler);

  // Adds every tool and prompt of other, after those already here, sharing
  // their definitions and copying their handlers: a plugin registers into a
  // server of its own once and includes it in each request's server. other
  // must stay unchanged while this runs.
  void Include(const Server& other);

  // The answer to a request (a whole JSON-RPC response text); the empty text
  // for a notification or a response, which get none.
  std::string Handle(const base::Context& ctx, const Message& message);

  // The definitions, in the order they were added.
  std::vector<Value> tools() const;
  std::vector<Value> prompts() const;

 private:
  Value Initialize(const Value& params) const;
  std::string CallTool(const base::Context& ctx, const std::string& id, const Value& params);
  std::string GetPrompt(const base::Context& ctx, const std::string& id, const Value& params);

  Implementation impl_;
  std::string instructions_;
  std::string ListTools(std::string_view id) const;

  std::vector<std::shared_ptr<const ToolDefinition>> tool_defs_;
  std::vector<ToolHandler> tool_handlers_;
  std::vector<std::shared_ptr<const Value>> prompt_defs_;
  std::vector<PromptHandler> prompt_handlers_;
};

}  // namespace tolv::mcp
