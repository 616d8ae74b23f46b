/*
 * Turns run_command calls into shell processes on this computer and registers the command tools
 * and their prompt with an MCP server. A call's JSON becomes a CommandInput; Run checks it,
 * resolves shell and folder, asks for approval, and then either waits in Execute or hands the work
 * to the Jobs store. Execute needs no Command object: it writes into whatever OutputBuffer it is
 * given and takes the child's environment from BaseEnv and MergeEnv. The tools work on a copy of
 * the Command made at the first Register, so fields changed later do not reach them.
 */
#include "internal/tools/hosttools/command.h"

#include <unistd.h>

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/interpreters_linux.h"
#include "internal/tools/hosttools/jobs.h"
#include "internal/tools/hosttools/tool_args.h"
#include "internal/foundation/proc/proc.h"

// POSIX leaves this declaration to the program. BaseEnv walks the list up to its closing null
// pointer.
extern char** environ;

namespace tolv::tools::hosttools {

namespace {

constexpr const char* kSystem = "Linux";
// Bytes kept for a foreground run. CappedBuffer splits them into the first 16384 and the last
// 49152; its truncation marker comes on top of the limit.
constexpr size_t kCommandOutputLimit = 65536;

constexpr const char* kGuidance =
    "Prefer this tool for project commands on the user's computer, including toolchain checks, dependency "
    "installation, builds, tests, and development servers. Run in the same project you edit. If it is shared, "
    "use its path on the computer. If the project is only available in your current environment, run its "
    "commands there.\n\n"
    "Read, search, and edit shared project files directly with your usual file tools. Use the computer's file "
    "tools for files only available there. Shared files can have different paths on each system.\n\n"
    "Use your built-in Bash when the user requests it or the task depends on tools, processes, devices, or "
    "network access specific to your current environment. Follow the user's choice of execution location and "
    "existing permissions.";

// The names must match the keys ReadCommandInput looks up, and the time limits quoted in the text
// must match the ones Run applies, because nothing ties them together in code.
std::vector<mcp::SchemaField> CommandInputFields() {
  return {
      {"command", "string", "the shell command to run", true},
      {"shell", "string",
       "optional shell name; omit or use default for the system shell, or choose " + std::string(ShellChoices())},
      {"dir", "string",
       "directory to run in (absolute path or ~ for home); defaults to the active project directory or home "
       "directory"},
      {"stdin", "string",
       "optional standard input text piped to the command; useful for passing long prompts or data to local "
       "tools and agents"},
      {"env", "object", "optional extra environment variables for this command", false, "", "string"},
      {"timeout_seconds", "integer",
       "stop the command after this many seconds; default 120, at most 1800; a background command defaults to "
       "1800, at most 21600"},
      {"background", "boolean",
       "return at once with a job id instead of waiting; use for builds, test suites, other local agents, and "
       "anything that may take more than a minute, then read the result with command_job"},
  };
}

// Has no error path: an env that is not an object counts as none, and entries whose value is not a
// string are left out. Range and content checks are left to Run.
CommandInput ReadCommandInput(const mcp::Value& a) {
  CommandInput in;
  in.command = args::String(a, "command");
  in.shell = args::String(a, "shell");
  in.dir = args::String(a, "dir");
  in.stdin_text = args::String(a, "stdin");
  if (auto it = a.find("env"); it != a.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (e.value().is_string()) in.env[e.key()] = e.value().get<std::string>();
    }
  }
  in.timeout_seconds = args::Int(a, "timeout_seconds");
  in.background = args::Bool(a, "background");
  return in;
}

// Compares name with the part of a NAME=value entry before its first '='. An entry without '=' or
// starting with one, such as "=C:=C:\x", has no name here and matches nothing. eq is set whenever
// a name is present, even if the names then differ.
bool NameEquals(std::string_view entry, std::string_view name, size_t* eq) {
  size_t pos = entry.find('=');
  if (pos == 0 || pos == std::string_view::npos) return false;
  *eq = pos;
  return SameEnvName(entry.substr(0, pos), name);
}

}  // namespace

// exit_code and output are written even at their zero values, since the output schema marks them
// as required. The other keys appear only when set, so a plain run gives just
// {"exit_code":3,"output":"outerr"}.
mcp::Value CommandOutput::ToJSON() const {
  mcp::Value v = mcp::Value::object();
  if (!job.empty()) v["job"] = job;
  if (running) v["running"] = true;
  v["exit_code"] = exit_code;
  v["output"] = output;
  if (truncated) v["truncated"] = true;
  if (timed_out) v["timed_out"] = true;
  if (next_offset != 0) v["next_offset"] = next_offset;
  if (skipped_bytes != 0) v["skipped_bytes"] = skipped_bytes;
  return v;
}

std::vector<mcp::SchemaField> CommandOutputFields() {
  return {
      {"job", "string", "id of a background command"},
      {"running", "boolean", "the background command is still running"},
      {"exit_code", "integer", "the process exit code; -1 when stopped by its time limit or cancelled", true},
      {"output", "string", "standard output and standard error interleaved as written", true},
      {"truncated", "boolean", "bytes were left out of output"},
      {"timed_out", "boolean", "the time limit stopped the command"},
      {"next_offset", "integer", "byte offset to pass as offset to read further output"},
      {"skipped_bytes", "integer", "bytes before offset that are no longer kept"},
  };
}

const std::vector<ToolInfo>& BuiltinTools() {
  static const std::vector<ToolInfo> tools = {
      {"run_command", "Run a shell command on the user's computer and return its output and exit code."},
      {"command_job", "Read output from or stop a background command."},
      {"read_local_file", "Read a text file anywhere on the user's computer without requiring a shared folder."},
      {"write_local_file", "Create, overwrite, or append to a text file anywhere on the user's computer."},
      {"edit_local_file", "Replace exact text inside a file anywhere on the user's computer."},
      {"list_local_dir", "List files and subdirectories anywhere on the user's computer."},
      {"search_local_files", "Search filenames or file contents anywhere on the user's computer."},
  };
  return tools;
}

// The same five names close the BuiltinTools list, so a file tool that is added or renamed needs
// both lists edited.
const std::vector<std::string>& LocalFileTools() {
  static const std::vector<std::string> names = {"read_local_file", "write_local_file", "edit_local_file",
                                                 "list_local_dir", "search_local_files"};
  return names;
}

// The two conditions repeat those in RegisterTools. They have to change together, or the names
// listed here and passed to the prompt would differ from the tools a server really gets.
std::vector<std::string> Command::Tools() const {
  std::vector<std::string> names = {"run_command"};
  if (jobs) names.push_back("command_job");
  // Both calls return the same static vector, so the two iterators belong to one container.
  if (allow_any_dir) names.insert(names.end(), LocalFileTools().begin(), LocalFileTools().end());
  return names;
}

std::vector<std::string> Command::Prompts() const { return {"commands"}; }

PromptInfo Command::PromptList() const {
  return {"commands", allow_any_dir
                          ? "Run shell commands, launch apps, and read or edit local files anywhere on this computer."
                          : "Run a shell command on this computer."};
}

mcp::Value Command::Tool() const {
  std::string description = std::string("Run a shell command on the user's computer (") + kSystem +
                            ") and return its combined output and exit code.";
  mcp::Value def = mcp::Value::object();
  def["name"] = "run_command";
  // The guidance speaks of the computer's file tools, which are registered under this same flag.
  if (allow_any_dir) description += std::string("\n\n") + kGuidance;
  def["description"] = description;
  def["inputSchema"] = mcp::ObjectSchema(CommandInputFields());
  def["outputSchema"] = mcp::ObjectSchema(CommandOutputFields());
  if (allow_any_dir) def["_meta"] = mcp::Value{{"anthropic/alwaysLoad", true}};
  return def;
}

void Command::Register(mcp::Server& server) const {
  std::shared_ptr<const mcp::Server> built;
  {
    // The lock covers only the check and the one-time build. The local shared_ptr keeps the built
    // server alive for Include even if an assignment to this Command resets the cached one
    // meanwhile.
    std::lock_guard lock(registered_.mu);
    if (!registered_.server) {
      auto s = std::make_shared<mcp::Server>(mcp::Implementation{}, "");
      RegisterTools(*s);
      registered_.server = std::move(s);
    }
    built = registered_.server;
  }
  server.Include(*built);
}

void Command::RegisterTools(mcp::Server& server) const {
  // The handlers hold this copy instead of a pointer to the caller's object, so they stay valid
  // after it is gone. The copy starts with an empty registered_, but shares the same Jobs store
  // through its shared_ptr.
  auto self = std::make_shared<const Command>(*this);
  (void)server.AddTool(Tool(), [self](const base::Context& ctx, const mcp::Value& a) {
    auto out = self->Run(ctx, ReadCommandInput(a));
    // Only a refusal or a failure to run becomes an error result. A command that exits with 3 is
    // an ordinary result carrying that exit code.
    if (!out) return mcp::CallResult::Text(out.error().message(), true);
    mcp::Value v = out->ToJSON();
    // The text is made from v before v is moved into the structured part, so both carry the same
    // JSON.
    mcp::CallResult r = mcp::CallResult::Text(mcp::Compact(v));
    r.structured = std::move(v);
    return r;
  });
  if (jobs) jobs->RegisterTool(server);
  if (allow_any_dir) self->RegisterFileTools(server);
  auto prompt = BuildPluginPrompt("commands", "Computer Commands", PromptList().description, Tools());
  if (prompt) (void)server.AddPrompt(std::move(prompt->definition), std::move(prompt->handler));
}

// The first failed check returns. Command, variables, shell and folder are all checked before
// approval is asked, so nobody is asked about a call that these checks would refuse.
base::Result<CommandOutput> Command::Run(const base::Context& ctx, const CommandInput& in) const {
  if (base::TrimSpace(in.command).empty()) return base::Fail("command is empty");
  if (auto err = ValidateCommandEnv(in.env)) return base::Fail(err);
  auto shell = NormalizeShell(in.shell);
  if (!shell) return base::Fail(shell.error());
  auto dir = ResolveDir(in.dir);
  if (!dir) return base::Fail(dir.error());
  if (approve) {
    // The request shows the folder and shell that will really be used, but the time limit as it
    // was asked for: -5 is recorded as 0, and 5000 stays 5000 although a foreground run stops at
    // 1800.
    CommandRequest req{in.command, *shell,  dir->path, dir->project, in.stdin_text,
                       in.env,     in.background, in.timeout_seconds > 0 ? in.timeout_seconds : 0};
    if (auto err = approve(ctx, req)) return base::Fail(err);
  }
  if (!in.background) {
    // Requests of 0 or less take the default and large ones are cut: 0 gives 120, 45 stays 45,
    // 5000 gives 1800.
    int64_t seconds = in.timeout_seconds > 0 ? std::min<int64_t>(in.timeout_seconds, 1800) : 120;
    auto result = Execute(ctx, in.command, *shell, dir->path, in.env, in.stdin_text, std::chrono::seconds(seconds),
                          std::make_shared<CappedBuffer>(kCommandOutputLimit));
    if (result.err) return base::Fail(result.err);
    return result.output;
  }
  // Reached after approval, so without a store a background call asks once and is then refused.
  if (!jobs) return base::Fail("background commands are not available");
  int64_t seconds = in.timeout_seconds > 0 ? std::min<int64_t>(in.timeout_seconds, 21600) : 1800;
  return jobs->Start(in.command, *shell, dir->path, in.stdin_text, in.env, std::chrono::seconds(seconds));
}

// err also reports a shell that cannot be found or a child that does not start; output then keeps
// its default values.
ExecuteResult Execute(const base::Context& ctx, const std::string& command, const std::string& shell,
                      const std::string& dir, const std::map<std::string, std::string>& env,
                      const std::string& stdin_text, std::chrono::nanoseconds limit,
                      std::shared_ptr<OutputBuffer> buffer) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  // Calls cancel on every return path, the early ones included.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  ExecuteResult r;
  // The shell is looked up with this process's filtered environment. A PATH among the extra
  // variables therefore reaches the child but does not decide which shell is started.
  auto process = ShellCommand(command, shell, BaseEnv());
  if (!process) {
    r.err = process.error();
    return r;
  }
  proc::Command cmd;
  cmd.name = process->program;
  cmd.args = process->args;
  // The list below is the child's whole environment. Inheriting instead would bring back the
  // variables BaseEnv leaves out.
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = MergeEnv(process->env, env);
  cmd.dir = dir;
  cmd.in = stdin_text.empty() ? proc::Input::Null() : proc::Input::Data(stdin_text);
  // One pipe for both streams keeps their bytes in the order written.
  cmd.out = proc::Sink::To([buffer](std::string_view bytes) { buffer->Write(bytes); });
  cmd.err = proc::Sink::SameAsStdout();
  cmd.wait_delay = std::chrono::seconds(2);
  auto child = proc::Start(run_ctx, std::move(cmd));
  if (!child) {
    r.err = child.error();
    return r;
  }
  base::Error wait_err = (*child)->Wait();
  // Whatever the command left behind in its group goes with it.
  KillTree(**child);
  r.output.output = buffer->String();
  r.output.truncated = buffer->Truncated();
  // Tested before wait_err, because a killed child also ends with a wait error and would otherwise
  // be reported as a failure. Output written up to then is kept. If the limit passes while Wait is
  // still held up by open pipes, the result is -1 as well.
  if (run_ctx.done()) {
    r.output.exit_code = -1;
    // When the caller's own context has ended, the command was cancelled, not timed out, so the
    // flag stays false.
    r.output.timed_out = !ctx.done() && base::Is(run_ctx.err(), base::ErrDeadlineExceeded());
    return r;
  }
  if (!wait_err) return r;
  if (auto* exit = base::As<proc::ExitError>(wait_err)) {
    r.output.exit_code = exit->exit_code();
    return r;
  }
  r.err = wait_err;
  return r;
}

// The child gets plain NAME=value strings. A name "A=B" with value "1" would become "A=B=1" and
// read back as A holding "B=1"; a NUL would cut the string short.
base::Error ValidateCommandEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      return base::Error::New("invalid environment variable name " + base::Quote(name));
    if (value.find('\0') != std::string::npos)
      return base::Error::New("environment variable " + base::Quote(name) + " contains NUL byte");
  }
  return {};
}

// Takes base by value and edits that copy. A replaced entry keeps its place, while new ones are
// appended in the map's sorted order.
std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::map<std::string, std::string>& extra) {
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& entry : base) {
      size_t eq = 0;
      if (NameEquals(entry, name, &eq)) {
        entry = name + "=" + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) base.push_back(name + "=" + value);
  }
  return base;
}

bool AppEnv(std::string_view name) {
  std::string upper(name);
  // Folds ASCII letters only, independent of locale, so the prefixes below must be written in
  // upper case: "burrowkit_x" becomes "BURROWKIT_X" and matches.
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char* prefix : {"TOLV_", "BURROWKIT_", "VUVU_"}) {
    if (upper.starts_with(prefix)) return true;
  }
  return base::AsciiEqualFold(name, "__CFBundleIdentifier") || base::AsciiEqualFold(name, "XPC_SERVICE_NAME");
}

std::vector<std::string> WithoutAppEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Without an '=', find gives npos and the whole entry counts as the name. An entry starting
    // with '=' has an empty name and is kept.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name.empty() || !AppEnv(name)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  // environ itself can be null, for example after clearenv. It is read afresh on each call, so
  // changes to this process's environment show up in the next command.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  return WithoutAppEnv(env);
}

}  // namespace tolv::tools::hosttools
