/*
 * Turns tool definitions received from a client into a plugin whose calls go back through one call
 * function. NewProxyPlugin filters the definitions into tools_ and records the refused ones in
 * skipped_. SetPluginPrompts then builds prompts from the tools that were accepted, so it comes
 * after that and before Register, which puts both on a server. The listing methods read the same
 * two stored vectors, so they keep the order of acceptance.
 */
#include "internal/tools/hosttools/proxy_plugin.h"

#include <utility>

#include "internal/foundation/base/format_chars.h"
#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/wording.h"

namespace tolv::tools::hosttools {

namespace {

std::string NameOf(const mcp::Value& def) {
  if (!def.is_object()) return "";
  auto it = def.find("name");
  return it != def.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string DescriptionOf(const mcp::Value& def) {
  if (!def.is_object()) return "";
  auto it = def.find("description");
  return it != def.end() && it->is_string() ? it->get<std::string>() : "";
}

// Not empty, at most 200 bytes, no control (Cc) or format (Cf) character.
bool ValidProxiedName(std::string_view name) {
  if (name.empty() || name.size() > kMaxProxiedToolName) return false;
  // The name is walked by decoded character, since a format character such as U+200B takes several
  // bytes. A length of zero still advances by one, so the loop ends.
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const int32_t r = base::DecodeRune(name, i, &len);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || base::IsFormatRune(static_cast<char32_t>(r))) return false;
    i += len == 0 ? 1 : len;
  }
  return true;
}

}  // namespace

base::Error ValidateToolSchema(const mcp::Value& tool) {
  // The definition is tried on a throwaway server, so the rules applied are those of AddTool
  // itself. The handler is there just to complete the registration.
  mcp::Server probe({"probe", "1"}, "");
  base::Error refused = probe.AddTool(tool, [](const base::Context&, const mcp::Value&) { return mcp::CallResult{}; });
  if (refused) return base::WithCause("invalid tool schema: " + refused.message(), refused);
  return {};
}

base::Result<std::shared_ptr<ProxyPlugin>> NewProxyPlugin(const std::vector<mcp::Value>& tools,
                                                          const std::set<std::string>& taken, ProxyCall call) {
  if (!call) return base::Fail("proxy call handler is required");
  if (tools.size() > kMaxProxiedTools) {
    return base::Fail("too many proxied tools (" + std::to_string(tools.size()) + " > " +
                      std::to_string(kMaxProxiedTools) + ")");
  }
  auto p = std::shared_ptr<ProxyPlugin>(new ProxyPlugin());
  p->call_ = std::move(call);
  std::set<std::string> accepted;
  for (const mcp::Value& def : tools) {
    // A null definition is dropped without a skip record, though it still counts towards the limit
    // above.
    if (def.is_null()) continue;
    const std::string received = NameOf(def);
    const std::string name(base::TrimSpace(received));
    if (!def.is_object() || !ValidProxiedName(name)) {
      // Records the name as received, blanks included, while the later reasons record the trimmed
      // name.
      p->skipped_.push_back({received, "invalid tool name"});
      continue;
    }
    mcp::Value copy = def;
    // The trimmed name replaces the received one, so " search " is checked, offered and forwarded
    // as "search".
    copy["name"] = name;
    // A definition without a schema, or with a null one, gets a plain object schema before the
    // checks run.
    if (!copy.contains("inputSchema") || copy["inputSchema"].is_null()) copy["inputSchema"] = {{"type", "object"}};
    std::string reason;
    // The first failing check gives the reason, so the order matters: a definition with a bad
    // schema and a taken name is reported for its schema.
    if (!OfferedToModel(copy)) {
      reason = "not offered to the model";
    } else if (auto word = CheckWording(copy)) {
      reason = "mentions reserved word " + base::Quote(*word);
    } else if (ValidateToolSchema(copy)) {
      reason = "invalid tool schema";
    } else if (taken.contains(name)) {
      reason = "name already taken by remote plugin";
    } else if (accepted.contains(name)) {
      reason = "duplicate proxied tool name";
    }
    if (!reason.empty()) {
      p->skipped_.push_back({name, reason});
      continue;
    }
    // Names are noted once accepted, so a refused definition does not block a later valid one of
    // the same name.
    accepted.insert(name);
    p->tools_.push_back(std::move(copy));
  }
  return p;
}

void ProxyPlugin::SetPluginPrompts(const std::vector<ProxyPromptGroup>& groups, const std::set<std::string>& taken) {
  std::set<std::string> accepted;
  for (const auto& t : tools_) accepted.insert(NameOf(t));
  std::set<std::string> named;
  std::vector<PluginPrompt> out;
  for (const ProxyPromptGroup& g : groups) {
    const std::string name(base::TrimSpace(g.name));
    if (name.empty() || taken.contains(name) || named.contains(name)) continue;
    std::vector<std::string> kept;
    // Tools are matched by exact text against the accepted names, so refused or unknown ones are
    // left out of the prompt.
    for (const auto& t : g.tools)
      if (accepted.contains(t)) kept.push_back(t);
    auto prompt = BuildPluginPrompt(name, g.display_name, g.description, kept);
    if (!prompt || !prompt->handler) continue;
    // Noted after the prompt is built, so a group that yields none leaves its name free for a
    // later group.
    named.insert(NameOf(prompt->definition));
    out.push_back(std::move(*prompt));
  }
  prompts_ = std::move(out);
}

std::vector<std::string> ProxyPlugin::Tools() const {
  std::vector<std::string> out;
  for (const auto& t : tools_) out.push_back(NameOf(t));
  return out;
}

std::vector<ToolInfo> ProxyPlugin::ToolList() const {
  std::vector<ToolInfo> out;
  for (const auto& t : tools_) out.push_back({NameOf(t), DescriptionOf(t), false});
  return out;
}

std::vector<std::string> ProxyPlugin::Prompts() const {
  std::vector<std::string> out;
  for (const auto& p : prompts_) out.push_back(NameOf(p.definition));
  return out;
}

std::vector<PromptInfo> ProxyPlugin::PromptList() const {
  std::vector<PromptInfo> out;
  for (const auto& p : prompts_) out.push_back({NameOf(p.definition), DescriptionOf(p.definition)});
  return out;
}

void ProxyPlugin::Register(mcp::Server& server) const {
  for (const mcp::Value& t : tools_) {
    const std::string name = NameOf(t);
    // The handler holds its own copies of the call function and the name, and so does not depend
    // on this object staying alive.
    ProxyCall call = call_;
    (void)server.AddTool(t, [call, name](const base::Context& ctx, const mcp::Value& arguments) {
      // Null arguments are forwarded as an empty string, not as the text "null"; others as their
      // JSON text.
      auto r = call(ctx, name, arguments.is_null() ? std::string() : arguments.dump());
      // A failed call becomes a tool result flagged as an error, with the failure's message as its
      // text.
      if (!r) return mcp::CallResult::Text(r.error().message(), true);
      if (!r->has_value()) return mcp::CallResult{};
      return ToolResultOf(**r);
    });
  }
  for (const PluginPrompt& p : prompts_) (void)server.AddPrompt(p.definition, p.handler);
}

}  // namespace tolv::tools::hosttools
