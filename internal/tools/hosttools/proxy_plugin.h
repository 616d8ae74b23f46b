// The proxy plugin: the tools that a connected client's shared plugins
// offer, checked one by one and offered on this endpoint as one ephemeral
// plugin; every call is forwarded through the call function the reverse
// bridge supplies. Each shared plugin gets one prompt listing its tools.
// It is not changed once installed, so it needs no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mcp/server.h"

namespace tolv::tools::hosttools {

inline constexpr size_t kMaxProxiedTools = 256;
inline constexpr size_t kMaxProxiedToolName = 200;

// A tool that was not offered, with the reason.
struct ProxySkipped {
  std::string name;
  std::string reason;
  bool operator==(const ProxySkipped&) const = default;
};
constexpr auto JsonFields(const ProxySkipped*) {
  return json::Fields(json::Field("name", &ProxySkipped::name), json::Field("reason", &ProxySkipped::reason));
}

// One shared plugin, for its prompt.
struct ProxyPromptGroup {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> tools;
};

// Forwards one call to the client: its result, none (an empty result) or
// the failure.
using ProxyCall = std::function<base::Result<std::optional<mcp::Value>>(
    const base::Context& ctx, const std::string& tool, const std::string& arguments)>;

// The endpoint's refusal of a tool definition: "invalid tool schema: %v".
base::Error ValidateToolSchema(const mcp::Value& tool);

class ProxyPlugin : public Plugin, public NamedPlugin, public NamedPromptPlugin {
 public:
  // Replaces the prompts: one per group whose trimmed name is not empty,
  // not taken and not repeated, listing its accepted tools.
  void SetPluginPrompts(const std::vector<ProxyPromptGroup>& groups, const std::set<std::string>& taken);

  std::vector<std::string> Tools() const override;
  std::vector<ToolInfo> ToolList() const;
  std::vector<std::string> Prompts() const override;
  std::vector<PromptInfo> PromptList() const;
  std::vector<ProxySkipped> Skipped() const { return skipped_; }
  void Register(mcp::Server& server) const override;

 private:
  friend base::Result<std::shared_ptr<ProxyPlugin>> NewProxyPlugin(const std::vector<mcp::Value>&,
                                                                   const std::set<std::string>&, ProxyCall);
  std::vector<mcp::Value> tools_;
  std::vector<PluginPrompt> prompts_;
  ProxyCall call_;
  std::vector<ProxySkipped> skipped_;
};

// Checks each definition in order (see the skip reasons) and keeps the
// accepted ones. Fails only without a call function ("proxy call handler
// is required") or with more than kMaxProxiedTools definitions ("too many
// proxied tools (%d > %d)").
base::Result<std::shared_ptr<ProxyPlugin>> NewProxyPlugin(const std::vector<mcp::Value>& tools,
                                                          const std::set<std::string>& taken, ProxyCall call);

}  // namespace tolv::tools::hosttools
