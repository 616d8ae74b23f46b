// The built-in commands plugin: run_command, command_job (with a Jobs store)
// and the five local file tools (when any folder may be used), with the
// prompt "commands"; the approval records it asks with, the folder and path
// resolution the tools share, and the environment of host-tool children.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/capped_buffer.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/mcp/server.h"

namespace tolv::tools::hosttools {

class Jobs;

// What Approve is asked about one command.
struct CommandRequest {
  std::string command;
  std::string shell;    // the normalised shell; empty for the default
  std::string dir;      // the resolved working folder
  std::string project;  // the project folder holding dir, or empty
  std::string stdin_text;
  std::map<std::string, std::string> env;
  bool background = false;
  int64_t timeout_seconds = 0;  // as requested; 0 for 0 or less
};

// What ApproveFile is asked about one file operation.
struct FileRequest {
  std::string tool;
  std::string path;     // resolved
  std::string project;  // the project folder holding it, or empty
  std::string summary;
  int64_t bytes = 0;  // bytes to be written; 0 for reads
  bool write = false;
};

// The arguments of run_command.
struct CommandInput {
  std::string command;
  std::string shell;
  std::string dir;
  std::string stdin_text;
  std::map<std::string, std::string> env;
  int64_t timeout_seconds = 0;
  bool background = false;
};

// The result of run_command and command_job.
struct CommandOutput {
  std::string job;
  bool running = false;
  int64_t exit_code = 0;
  std::string output;
  bool truncated = false;
  bool timed_out = false;
  int64_t next_offset = 0;
  int64_t skipped_bytes = 0;

  mcp::Value ToJSON() const;
};

// The output schema's field table of CommandOutput.
std::vector<mcp::SchemaField> CommandOutputFields();

// The listing entries of the built-in tools, in order; the last five are the
// local file tools.
const std::vector<ToolInfo>& BuiltinTools();
const std::vector<std::string>& LocalFileTools();

inline constexpr const char* kProtectedDirError = "access to protected directory is not allowed: ";

// Its fields are read at the first Register, which builds the tools and the
// prompt once; later requests share them. Set every field before the
// Command is offered (a copy builds afresh).
class Command final : public Plugin, public NamedPlugin, public NamedPromptPlugin {
 public:
  // The project folders shared with the guest, the active one first.
  std::function<std::vector<std::string>()> dirs;
  // Maps a path written as the guest's shells write it to a host path.
  std::function<std::string(const std::string&)> map_dir;
  std::function<base::Error(const base::Context&, const CommandRequest&)> approve;
  std::function<base::Error(const base::Context&, const FileRequest&)> approve_file;
  // The background-command store; none means no background commands.
  std::shared_ptr<Jobs> jobs;
  // Any folder of this computer may be used (and the file tools are offered).
  bool allow_any_dir = false;
  // Folders that nothing may touch.
  std::function<std::vector<std::string>()> protected_dirs;
  // The folder used when none is named.
  std::function<std::string()> default_dir;

  void Register(mcp::Server& server) const override;
  std::vector<std::string> Tools() const override;
  std::vector<std::string> Prompts() const override;
  PromptInfo PromptList() const;
  // The definition of run_command.
  mcp::Value Tool() const;

  // The run_command handler.
  base::Result<CommandOutput> Run(const base::Context& ctx, const CommandInput& in) const;

  // Folder and path resolution.
  base::Result<std::string> ExpandHomePath(const std::string& path) const;
  base::Result<std::string> FallbackBaseDir() const;
  std::string MatchingProject(const std::string& path) const;
  bool IsProtected(const std::string& path) const;
  std::string ResolveMaybeNewPath(const std::string& path) const;
  struct Resolved {
    std::string path;
    std::string project;
  };
  base::Result<Resolved> ResolveFilePath(bool must_exist, const std::string& path, bool is_dir) const;
  base::Result<Resolved> ResolveDir(const std::string& dir) const;

  // The file tool handlers (arguments already checked against the schema).
  base::Result<mcp::Value> ReadLocalFile(const base::Context& ctx, const mcp::Value& args) const;
  base::Result<mcp::Value> WriteLocalFile(const base::Context& ctx, const mcp::Value& args) const;
  base::Result<mcp::Value> EditLocalFile(const base::Context& ctx, const mcp::Value& args) const;
  base::Result<mcp::Value> ListLocalDir(const base::Context& ctx, const mcp::Value& args) const;
  base::Result<mcp::Value> SearchLocalFiles(const base::Context& ctx, const mcp::Value& args) const;

 private:
  void RegisterTools(mcp::Server& server) const;
  void RegisterFileTools(mcp::Server& server) const;

  // What Register includes in each request's server, built once.
  class Registered {
   public:
    Registered() = default;
    Registered(const Registered&) {}
    Registered& operator=(const Registered&) {
      std::lock_guard lock(mu);
      server.reset();
      return *this;
    }
    std::mutex mu;
    std::shared_ptr<const mcp::Server> server;
  };
  mutable Registered registered_;
};

// The outcome of execute: the output, and an error only for a wait failure
// other than the command's own exit status.
struct ExecuteResult {
  CommandOutput output;
  base::Error err;
};

// Runs one command in a new process group with the children's environment
// plus the extra variables, standard input as data (or none), both output
// streams into the buffer in write order, and the time limit. Ending ctx or
// the limit kills the group; the result then has exit_code -1 (timed_out
// for the limit). Output pipes still open 2 s after the exit do not hold the
// call; what is left of the group is killed then.
ExecuteResult Execute(const base::Context& ctx, const std::string& command, const std::string& shell,
                      const std::string& dir, const std::map<std::string, std::string>& env,
                      const std::string& stdin_text, std::chrono::nanoseconds limit,
                      std::shared_ptr<OutputBuffer> buffer);

// "invalid environment variable name %q" / "environment variable %q contains NUL byte".
base::Error ValidateCommandEnv(const std::map<std::string, std::string>& env);
// The base list with each extra variable replacing the first entry of the
// same name (SameEnvName: exact on Linux) or appended; "=..." entries are
// never replaced.
std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::map<std::string, std::string>& extra);
// True for the application's own variables (TOLV_, BURROWKIT_, VUVU_ prefixes,
// __CFBundleIdentifier, XPC_SERVICE_NAME; any case).
bool AppEnv(std::string_view name);
std::vector<std::string> WithoutAppEnv(const std::vector<std::string>& env);
// This process's environment without the application's own variables.
std::vector<std::string> BaseEnv();

}  // namespace tolv::tools::hosttools
