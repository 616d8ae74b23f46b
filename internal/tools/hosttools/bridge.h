// The host-tools endpoint: an HTTP listener on 127.0.0.1 (a port the system
// assigns) behind a bearer token, serving an MCP server built afresh for
// every request from the plugins: the base plugins fixed at start, then the
// ephemeral ones that SetEphemeral swaps while it runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/mcp/server.h"

namespace tolv::web {
class Server;
}

namespace tolv::tools::hosttools {

// What the endpoint offers comes from plugins. Register adds the plugin's
// tools and prompts to one request's server; it runs once per request, so
// it must be cheap and safe from many threads.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void Register(mcp::Server& server) const = 0;
};

// A plugin that names the tools its Register adds.
class NamedPlugin {
 public:
  virtual ~NamedPlugin() = default;
  virtual std::vector<std::string> Tools() const = 0;
};

// A plugin that names the prompts its Register adds.
class NamedPromptPlugin {
 public:
  virtual ~NamedPromptPlugin() = default;
  virtual std::vector<std::string> Prompts() const = 0;
};

using PluginList = std::vector<std::shared_ptr<const Plugin>>;

// 32 random bytes as 64 lower-case hexadecimal digits.
base::Result<std::string> NewToken();

class Bridge {
 public:
  // Fails with "token is too short" for a token under 32 bytes (nothing is
  // opened), or with the listen error.
  static base::Result<std::shared_ptr<Bridge>> Start(std::string token, PluginList base);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const;
  const std::string& Token() const { return token_; }
  std::set<std::string> BaseToolNames() const;
  std::set<std::string> BasePromptNames() const;
  // Replaces the ephemeral plugins (an empty list removes them) from the
  // next request on.
  void SetEphemeral(PluginList plugins);
  // Closes the listener and every open connection, once; later calls do
  // nothing.
  base::Error Close();

  // The server of one request (what the MCP handler builds per request).
  std::unique_ptr<mcp::Server> NewServer() const;

 private:
  Bridge(std::string token, PluginList base);

  std::string token_;
  PluginList base_;
  std::string instructions_;
  mutable std::shared_mutex ephemeral_mu_;
  PluginList ephemeral_;
  std::once_flag once_;
  // Last, so that it goes first: its end waits for every request thread.
  std::unique_ptr<web::Server> server_;
};

// The answer of the request gate: true when the Authorization value is
// exactly "Bearer " and the token (compared in constant time).
bool Authorized(std::string_view authorization, std::string_view token);

// A plugin's default prompt: its definition and handler, or nothing when
// the name, the tools or the wording do not allow one.
struct PluginPrompt {
  mcp::Value definition;
  mcp::PromptHandler handler;
};
std::optional<PluginPrompt> BuildPluginPrompt(std::string_view name, std::string_view title,
                                              std::string_view description,
                                              const std::vector<std::string>& tools);

}  // namespace tolv::tools::hosttools
