// A plugin's own MCP server, run as a child process that speaks JSON-RPC on
// its standard input and output. External holds the one client session to
// it with the tools and prompts it announced, starts, restarts, withdraws
// and closes it, and serves its tools and prompts: to agents through the
// endpoint (model-visible tools), to the plugin's pages (page-visible
// tools, with a time limit), with the approval, the project check and the
// recovery of a broken session.
//
// Lock order: restarting_, then mu_. mu_ is held for short reads and
// writes, and during a start (Start and the recovery of a broken session,
// up to the start limit); sessions are closed outside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/records.h"
#include "internal/tools/hosttools/start_errors.h"
#include "internal/foundation/mcp/server.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::mcp {
class StdioClient;
}

namespace tolv::tools::hosttools {

// The command with "${PROJECT_DIR}" replaced in every element after the
// program by the project folder as given; ErrNoProjectDir() when an element
// needs it and the folder is blank. The program element is never changed.
base::Result<std::vector<std::string>> ExpandCommand(const std::vector<std::string>& command,
                                                     const std::string& project_dir);
// An element after the program holds "${PROJECT_DIR}".
bool CommandUsesProjectDir(const std::vector<std::string>& command);
// The base entries with each extra entry appended, replacing every earlier
// entry of the same name (SameEnvName: exact on Linux).
std::vector<std::string> WithEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);
// The path can be examined (links followed) and is not a folder.
bool FileExists(const std::string& path);

// Whether a tool definition is offered to the model and to pages, by its
// _meta.ui.visibility array (both when it has none).
bool OfferedToModel(const mcp::Value& tool);
bool OfferedToPages(const mcp::Value& tool);

// A tool call's answer from a plugin's raw result (content, structured
// content and the error mark).
mcp::CallResult ToolResultOf(const mcp::Value& result);

// "the extension is not running"
const base::Error& ErrExtensionNotRunning();
// "the extension changed its tools while running"
const base::Error& ErrExtensionChangedTools();

class External : public ExternalPlugin,
                 public NamedPlugin,
                 public NamedPromptPlugin,
                 public std::enable_shared_from_this<External> {
 public:
  External(tools::plugins::Manifest manifest, std::string dir, std::string project_dir = {});
  ~External() override;
  External(const External&) = delete;
  External& operator=(const External&) = delete;

  // Set by the creator before Start, never changed after.
  std::function<base::Error(const std::string&)> check_project;
  std::function<base::Error(const base::Context&, const ToolRequest&)> approve;
  // Extra environment entries of a host plugin (its settings).
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> env;
  // Set for guest plugins: the whole process command.
  std::function<base::Result<proc::Command>(const base::Context&)> spawn;
  // The server's process ends when this ends (and at Close).
  base::Context life;
  std::function<bool()> uses_secrets;
  // How long the server may take to start, initialize and list.
  std::chrono::nanoseconds start_limit = std::chrono::seconds(20);

  const tools::plugins::Manifest& manifest() const { return manifest_; }
  const std::string& dir() const { return dir_; }
  std::string ProjectDir() const;

  // Lifecycle.
  base::Error Start(const base::Context& ctx);
  // Restarts the server; project (when given) gives the new project folder.
  base::Error RestartWith(const base::Context& ctx, const std::function<std::string()>& project);
  bool Running() const;

  // The lists.
  std::vector<mcp::Value> ModelTools() const;
  std::vector<PageTool> PageTools() const override;
  std::vector<ToolInfo> ToolList() const override;
  std::vector<PromptInfo> PromptList() const override;

  // Calls.
  base::Result<mcp::Value> CallForModel(const base::Context& ctx, const std::string& name,
                                        const std::string& arguments) const;
  // A call for the plugin's page with the arguments as JSON text (blank
  // for none); the tool's raw result.
  base::Result<mcp::Value> CallFromViewText(const base::Context& ctx, const std::string& name,
                                            const std::string& arguments, std::chrono::nanoseconds limit) const;
  // The same for the plugin pages' call route.
  base::Result<mcp::CallResult> CallFromView(const base::Context& ctx, const std::string& tool,
                                             const json::Value& arguments, std::chrono::milliseconds limit) override;
  base::Result<mcp::Value> GetPrompt(const base::Context& ctx, const std::string& name,
                                     const mcp::Value& arguments) const;

  // Plugin, NamedPlugin, NamedPromptPlugin.
  void Register(mcp::Server& server) const override;
  // The model-visible tool names, in listed order.
  std::vector<std::string> Tools() const override;
  // The prompt names, then the default prompt's.
  std::vector<std::string> Prompts() const override;

  // ExternalPlugin.
  std::string Name() const override { return manifest_.name; }
  bool Guest() const override { return manifest_.kind == "guest"; }
  std::vector<std::string> Permissions() const override { return manifest_.permission_list(); }
  std::vector<std::string> ToolNames() const override { return Tools(); }
  std::vector<std::string> PromptNames() const override { return Prompts(); }
  bool UsesProjectDir() const override;
  bool UsesSecrets() const override { return uses_secrets && uses_secrets(); }
  base::Error Restart(const base::Context& ctx, const std::optional<std::string>& project_dir) override;
  void Withdraw() override;
  void Close() override;

 private:
  struct Opened {
    std::shared_ptr<mcp::StdioClient> session;
    std::vector<mcp::Value> tools;
    std::vector<mcp::Value> prompts;
  };
  base::Result<Opened> open(const base::Context& ctx, const std::string& project_dir) const;
  base::Result<proc::Command> hostCommand(const base::Context& ctx, const std::string& project_dir,
                                          std::string& missing) const;
  base::Error startLocked(const base::Context& ctx) const;
  std::optional<PluginPrompt> defaultPromptLocked() const;
  std::optional<PluginPrompt> buildDefaultPromptLocked() const;
  // arguments: the raw text, for the approval; args: the same, decoded.
  base::Result<mcp::Value> callWithin(const base::Context& ctx, const std::string& tool,
                                      const std::string& arguments, const mcp::Value& args, bool from_page,
                                      std::chrono::nanoseconds limit) const;
  base::Result<mcp::Value> callText(const base::Context& ctx, const std::string& tool, const std::string& arguments,
                                    bool from_page, std::chrono::nanoseconds limit) const;
  // One request on the session, with the recovery of a broken session.
  base::Result<mcp::Value> run(const base::Context& ctx, bool from_page,
                               const std::function<base::Result<mcp::Value>(mcp::StdioClient&)>& request) const;
  base::Error checkModelProject(const std::string& folder, bool from_page) const;
  std::vector<mcp::Value> ToolsOfferedTo(std::string_view audience) const;

  const tools::plugins::Manifest manifest_;
  const std::string dir_;
  std::mutex restarting_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<mcp::StdioClient> session_;
  mutable std::vector<mcp::Value> tools_;
  mutable std::vector<mcp::Value> prompts_;
  // The default prompt of the current lists, once built (mu_).
  mutable std::optional<std::optional<PluginPrompt>> default_prompt_;
  std::string project_dir_;
};

}  // namespace tolv::tools::hosttools
