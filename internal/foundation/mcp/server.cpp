/*
 * Answers one JSON-RPC message against a registry of tools and prompts. Registration comes first:
 * ToolDefinition::Make checks a definition and stores its compact text, and the Add methods append
 * definition and handler to parallel vectors, so index i in one belongs to index i in the other.
 * Handle then dispatches by method name; CallTool and GetPrompt find an entry by linear search,
 * check the arguments and run the handler at the same index.
 */
#include "internal/foundation/mcp/server.h"

#include <algorithm>

namespace tolv::mcp {

// Order matters: Initialize takes back() as the newest, so a newer version belongs at the end.
const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18"};
  return versions;
}

CallResult CallResult::Text(std::string text, bool is_error) {
  CallResult r;
  r.content.push_back(Value{{"type", "text"}, {"text", std::move(text)}});
  r.is_error = is_error;
  return r;
}

Value CallResult::ToJSON() const {
  Value v = Value::object();
  v["content"] = content;
  if (!structured.is_null()) v["structuredContent"] = structured;
  if (is_error) v["isError"] = true;
  return v;
}

Server::Server(Implementation impl, std::string instructions)
    : impl_(std::move(impl)), instructions_(std::move(instructions)) {}

base::Result<std::shared_ptr<const ToolDefinition>> ToolDefinition::Make(Value definition) {
  if (!definition.is_object()) return base::Fail("tool definition is not an object");
  auto name = definition.find("name");
  if (name == definition.end() || !name->is_string() || name->get<std::string>().empty())
    return base::Fail("tool has no name");
  auto input = definition.find("inputSchema");
  if (input == definition.end() || !input->is_object() || !input->contains("type") ||
      (*input)["type"] != "object")
    return base::Fail("tool \"" + name->get<std::string>() + "\": input schema must have type \"object\"");
  if (auto output = definition.find("outputSchema"); output != definition.end()) {
    // json::Write can fail, and its result serves here only as the test that the schema encodes;
    // the text itself is dropped.
    if (!output->is_object() || !json::Write(*output))
      return base::Fail("tool \"" + name->get<std::string>() + "\": output schema does not encode");
  }
  std::shared_ptr<ToolDefinition> d(new ToolDefinition());
  // name is an iterator into definition, so the string is copied out before the next line moves
  // the value away.
  d->name_ = name->get<std::string>();
  d->value_ = std::move(definition);
  // Points into this object's own value_, so it is taken after the move. value_ must not change
  // afterwards, and a copied ToolDefinition would still point into the one it came from.
  d->input_schema_ = &d->value_.find("inputSchema").value();
  d->text_ = Compact(d->value_);
  return std::shared_ptr<const ToolDefinition>(std::move(d));
}

base::Error Server::AddTool(Value definition, ToolHandler handler) {
  auto def = ToolDefinition::Make(std::move(definition));
  if (!def) return def.error();
  // Both pushes come after the check, so a refusal leaves the two vectors the same length and
  // their indexes paired.
  tool_defs_.push_back(std::move(*def));
  tool_handlers_.push_back(std::move(handler));
  return {};
}

base::Error Server::AddTypedTool(const TypedTool& tool, TypedHandler handler) {
  Value def = Value::object();
  def["name"] = tool.name;
  if (!tool.title.empty()) def["title"] = tool.title;
  def["description"] = tool.description;
  def["inputSchema"] = ObjectSchema(tool.input);
  if (!tool.output.empty()) def["outputSchema"] = ObjectSchema(tool.output);
  if (!tool.annotations.is_null()) def["annotations"] = tool.annotations;
  if (!tool.meta.is_null()) def["_meta"] = tool.meta;
  auto wrapped = [handler = std::move(handler)](const base::Context& ctx, const Value& args) {
    auto out = handler(ctx, args);
    if (!out) return CallResult::Text(out.error().message(), true);
    // The text is made before the next line moves the record out; swapping the two would compact a
    // moved-from value.
    CallResult r = CallResult::Text(Compact(*out));
    r.structured = std::move(*out);
    return r;
  };
  return AddTool(std::move(def), std::move(wrapped));
}

base::Error Server::AddPrompt(Value definition, PromptHandler handler) {
  if (!definition.is_object() || !definition.contains("name") || !definition["name"].is_string())
    return base::Error::New("prompt has no name");
  prompt_defs_.push_back(std::make_shared<const Value>(std::move(definition)));
  prompt_handlers_.push_back(std::move(handler));
  return {};
}

// All four vectors grow in step to keep definitions and handlers paired. Names are not compared:
// lookup takes the first match, so a tool already here is found ahead of an included one of the
// same name.
void Server::Include(const Server& other) {
  tool_defs_.insert(tool_defs_.end(), other.tool_defs_.begin(), other.tool_defs_.end());
  tool_handlers_.insert(tool_handlers_.end(), other.tool_handlers_.begin(), other.tool_handlers_.end());
  prompt_defs_.insert(prompt_defs_.end(), other.prompt_defs_.begin(), other.prompt_defs_.end());
  prompt_handlers_.insert(prompt_handlers_.end(), other.prompt_handlers_.begin(), other.prompt_handlers_.end());
}

std::vector<Value> Server::tools() const {
  std::vector<Value> out;
  for (const auto& t : tool_defs_) out.push_back(t->value());
  return out;
}

std::vector<Value> Server::prompts() const {
  std::vector<Value> out;
  for (const auto& p : prompt_defs_) out.push_back(*p);
  return out;
}

std::string Server::ListTools(std::string_view id) const {
  // The definitions' texts as they were compacted at registration: the
  // same bytes as compacting the whole list, without building it.
  size_t size = 16;
  // The starting 16 covers the 12 bytes of the wrapper, and the 1 per tool covers its comma. For
  // texts of 100 and 50 bytes this reserves 16 + 101 + 51 = 168, and the result takes 163.
  for (const auto& t : tool_defs_) size += t->text().size() + 1;
  std::string result;
  result.reserve(size);
  result += "{\"tools\":[";
  for (size_t i = 0; i < tool_defs_.size(); i++) {
    if (i > 0) result += ',';
    result += tool_defs_[i]->text();
  }
  result += "]}";
  return WriteRawResult(id, result);
}

Value Server::Initialize(const Value& params) const {
  const auto& versions = SupportedProtocolVersions();
  std::string version = versions.back();
  if (params.is_object()) {
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
      // An exact match is echoed; an unknown, missing or non-string version leaves the newest in
      // place and is not an error.
      if (std::find(versions.begin(), versions.end(), v->get<std::string>()) != versions.end())
        version = v->get<std::string>();
    }
  }
  Value result = Value::object();
  result["protocolVersion"] = version;
  result["capabilities"] = Value{{"prompts", Value{{"listChanged", true}}}, {"tools", Value{{"listChanged", true}}}};
  result["serverInfo"] = Value{{"name", impl_.name}, {"version", impl_.version}};
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

// Problems with the request itself, such as no name, an unknown tool or arguments that break the
// schema, answer as JSON-RPC errors; a tool that ran and failed answers as a result with isError
// set.
std::string Server::CallTool(const base::Context& ctx, const std::string& id, const Value& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return WriteError(id, kInvalidParams, "invalid params: missing tool name");
  std::string name = params["name"].get<std::string>();
  size_t i = 0;
  while (i < tool_defs_.size() && tool_defs_[i]->name() != name) i++;
  if (i == tool_defs_.size()) return WriteError(id, kInvalidParams, "unknown tool \"" + name + "\"");
  Value args = Value::object();
  // Missing and null arguments both become {}, which still has to satisfy the schema. Other
  // non-objects are kept as they are and refused by Validate, since registration required type
  // object: [] gives "invalid params: want object".
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) args = *a;
  if (auto err = Validate(tool_defs_[i]->input_schema(), args); !err.empty())
    return WriteError(id, kInvalidParams, "invalid params: " + err);
  CallResult result = tool_handlers_[i](ctx, args);
  return WriteResult(id, result.ToJSON());
}

std::string Server::GetPrompt(const base::Context& ctx, const std::string& id, const Value& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return WriteError(id, kInvalidParams, "invalid params: missing prompt name");
  std::string name = params["name"].get<std::string>();
  size_t i = 0;
  while (i < prompt_defs_.size() && (*prompt_defs_[i])["name"] != name) i++;
  if (i == prompt_defs_.size()) return WriteError(id, kInvalidParams, "unknown prompt \"" + name + "\"");
  Value args = Value::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return WriteError(id, kInvalidParams, "invalid params: arguments must be an object");
    // Prompts have no input schema, so the string rule is enforced here and handlers can rely on
    // it. Which names are present is not checked.
    for (auto it = a->begin(); it != a->end(); ++it) {
      if (!it.value().is_string())
        return WriteError(id, kInvalidParams, "invalid params: argument \"" + it.key() + "\" must be a string");
    }
    args = *a;
  }
  auto result = prompt_handlers_[i](ctx, args);
  // Unlike a typed tool's failure, a prompt handler's error becomes a JSON-RPC error, code -32603.
  if (!result) return WriteError(id, kInternalError, result.error().message());
  return WriteResult(id, *result);
}

std::string Server::Handle(const base::Context& ctx, const Message& m) {
  // Messages that get no reply end here, so a notification never reaches a handler even when its
  // method is tools/call.
  if (m.kind != MessageKind::Request) return "";
  if (m.method == "initialize") return WriteResult(m.id, Initialize(m.params));
  if (m.method == "ping") return WriteResult(m.id, Value::object());
  if (m.method == "tools/list") return ListTools(m.id);
  if (m.method == "tools/call") return CallTool(ctx, m.id, m.params);
  if (m.method == "prompts/list") {
    Value prompts = Value::array();
    for (const auto& p : prompt_defs_) prompts.push_back(*p);
    return WriteResult(m.id, Value{{"prompts", std::move(prompts)}});
  }
  if (m.method == "prompts/get") return GetPrompt(ctx, m.id, m.params);
  return WriteError(m.id, kMethodNotFound, "Method not found");
}

}  // namespace tolv::mcp
