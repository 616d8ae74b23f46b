/*
 * Runs a plugin's MCP server as a child process and keeps its session together with the tools and
 * prompts it listed at the start. open does the main work without changing a field: it gets the
 * command from the spawn hook or from hostCommand, starts the client, asks for the lists and
 * checks their wording. Start and RestartWith store the result under mu_; Start holds that lock
 * during the whole opening, RestartWith does not. Withdraw and Close take the session out under
 * mu_ and close it once the lock is released.
 */
#include "internal/tools/hosttools/external.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/interpreters_linux.h"
#include "internal/tools/hosttools/wording.h"
#include "internal/foundation/mcp/stdio_client.h"

namespace tolv::tools::hosttools {

namespace {

// Replaced in arguments only; in the program name it stays as plain text.
constexpr std::string_view kProjectDirPlaceholder = "${PROJECT_DIR}";

base::Error PluginErr(const std::string& plugin, const base::Error& cause) {
  return base::Wrap(cause, "plugin " + plugin);
}

bool NotFound(const base::Error& err) { return base::Is(err, proc::ErrNotFound()) || base::Is(err, base::ErrNotExist()); }

// Without a "=", find returns npos and the whole entry counts as the name.
std::string EnvKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The listed tools' schemas the endpoint refuses, logged once per start.
void LogInvalidSchemas(const std::string& plugin, const std::vector<mcp::Value>& tools) {
  // The probe serves nobody. It exists so that AddTool checks the schemas, and its empty handler
  // is never called.
  mcp::Server probe({"probe", "1"}, "");
  for (const mcp::Value& t : tools) {
    if (!OfferedToModel(t)) continue;
    // An error from AddTool tests true and means the schema was refused. The tool is only logged
    // here and stays in the plugin's list.
    if (probe.AddTool(t, [](const base::Context&, const mcp::Value&) { return mcp::CallResult{}; })) {
      std::string name = t.is_object() && t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : "";
      eventlog::Log("warn", "host-tools", "plugin " + plugin + ": tool " + name + " has an invalid schema");
    }
  }
}

}  // namespace

// Puts the project folder into the arguments: with "/p", "--root=${PROJECT_DIR}/a" becomes
// "--root=/p/a". The input is left alone and a changed copy is returned; an empty command comes
// back empty.
base::Result<std::vector<std::string>> ExpandCommand(const std::vector<std::string>& command,
                                                     const std::string& project_dir) {
  std::vector<std::string> out = command;
  for (size_t i = 1; i < out.size(); i++) {
    if (out[i].find(kProjectDirPlaceholder) == std::string::npos) continue;
    // A missing folder is an error only once an argument needs it, so commands without the
    // placeholder work with no project open.
    if (base::TrimSpace(project_dir).empty()) return base::Fail(ErrNoProjectDir());
    std::string expanded;
    std::string_view rest = out[i];
    // The search goes on behind the inserted text, so a folder whose own name contains the
    // placeholder is not expanded again and the loop ends.
    for (size_t at; (at = rest.find(kProjectDirPlaceholder)) != std::string_view::npos;) {
      expanded.append(rest.substr(0, at));
      expanded.append(project_dir);
      rest.remove_prefix(at + kProjectDirPlaceholder.size());
    }
    expanded.append(rest);
    out[i] = std::move(expanded);
  }
  return out;
}

// Starts at 1 like ExpandCommand; the two must agree on which parts of the command count.
bool CommandUsesProjectDir(const std::vector<std::string>& command) {
  for (size_t i = 1; i < command.size(); i++)
    if (command[i].find(kProjectDirPlaceholder) != std::string::npos) return true;
  return false;
}

// Entries in extra win over base: {A=1, B=2} with {A=3} gives {B=2, A=3}. The erase also covers
// entries added from extra before, so of two with the same name the last one stays.
std::vector<std::string> WithEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  if (extra.empty()) return base;
  std::vector<std::string> out = base;
  for (const std::string& e : extra) {
    const std::string key = EnvKey(e);
    std::erase_if(out, [&](const std::string& have) { return SameEnvName(EnvKey(have), key); });
    out.push_back(e);
  }
  return out;
}

// stat follows links, so a link to a file counts as a file. Permission to execute is not looked
// at.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

const base::Error& ErrExtensionNotRunning() {
  return base::Sentinel<&ErrExtensionNotRunning>("the extension is not running");
}

const base::Error& ErrExtensionChangedTools() {
  return base::Sentinel<&ErrExtensionChangedTools>("the extension changed its tools while running");
}

// ---- External: the server process ------------------------------------------

External::External(plugins::Manifest manifest, std::string dir, std::string project_dir)
    : manifest_(std::move(manifest)), dir_(std::move(dir)), project_dir_(std::move(project_dir)) {}

External::~External() { Close(); }

std::string External::ProjectDir() const {
  std::lock_guard lock(mu_);
  return project_dir_;
}

bool External::UsesProjectDir() const { return CommandUsesProjectDir(manifest_.ServerCommand()); }

// Tells whether a session is held, not whether the process still answers. It is false while a
// restart is under way.
bool External::Running() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr;
}

// Builds the command for a server on the host. missing is set only for a bare name that is not in
// the plugin's folder; open uses it to report a missing program if the start itself fails later.
base::Result<proc::Command> External::hostCommand(const base::Context& ctx, const std::string& project_dir,
                                                  std::string& missing) const {
  const std::string& name = manifest_.name;
  auto expanded = ExpandCommand(manifest_.ServerCommand(), project_dir);
  if (!expanded) {
    if (base::Is(expanded.error(), ErrNoProjectDir()))
      return base::Fail(base::Error(std::make_shared<MissingProjectDirError>(name)));
    return base::Fail(PluginErr(name, expanded.error()));
  }
  std::vector<std::string> argv = std::move(*expanded);
  // Needs a command with at least one element; open turns an empty one away before calling this.
  std::string program = argv[0];
  bool bare = false;
  if (program.starts_with("/")) {
    // An absolute path is used as it is.
  } else if (program.find('/') == std::string::npos) {
    // A file in the plugin's folder wins over a program of the same name on the search path. A
    // name with a slash inside, such as "bin/srv", is taken from the plugin's folder without a
    // search.
    if (FileExists(dir_ + "/" + program)) {
      program = dir_ + "/" + program;
    } else {
      bare = true;
      missing = program;
    }
  } else {
    program = dir_ + "/" + program;
  }

  std::vector<std::string> environment = BaseEnv();
  if (env) {
    auto extra = env(ctx);
    if (!extra) {
      // Passed on without the plugin prefix, as open does for the spawn hook.
      if (base::As<MissingSettingsError>(extra.error())) return base::Fail(extra.error());
      return base::Fail(PluginErr(name, extra.error()));
    }
    environment = WithEnv(environment, *extra);
  }

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (bare) {
    // Runs after the plugin's own variables are merged, so the search sees the same environment as
    // the child.
    auto resolved = ResolveHostCommand(ctx, program, environment);
    if (resolved && resolved->program == program) {
      // Not an interpreter: the child's own search path decides.
      std::string found = LookPathIn(program, environment);
      // Turned into the not-found error so that the branch below reports it as a
      // MissingProgramError.
      if (found.empty()) resolved = base::Fail(proc::ErrNotFound());
      else resolved->program = found;
    }
    if (!resolved) {
      if (NotFound(resolved.error()))
        return base::Fail(base::Error(std::make_shared<MissingProgramError>(name, missing, resolved.error())));
      return base::Fail(PluginErr(name, resolved.error()));
    }
    program = resolved->program;
    // The resolved prefix must stand before the plugin's own arguments: prefix {p} with {s.py}
    // gives {p, s.py}.
    args.insert(args.begin(), resolved->prefix.begin(), resolved->prefix.end());
  }

  proc::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  // The child gets exactly the list built above and inherits nothing else.
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = std::move(environment);
  cmd.dir = dir_;
  cmd.err = proc::Sink::Null();
  return cmd;
}

// Starts a server and returns its session and lists, leaving it to the caller to store them. An
// unsupported platform or an empty command is refused before a process starts.
base::Result<External::Opened> External::open(const base::Context& ctx, const std::string& project_dir) const {
  const std::string& name = manifest_.name;
  if (!manifest_.Supported())
    return base::Fail("plugin " + name + " does not support " + std::string(plugins::kPlatform));
  if (manifest_.ServerCommand().empty()) return base::Fail("plugin " + name + " has no MCP server");

  std::string missing;
  proc::Command cmd;
  if (spawn) {
    // The guest steps before the start (copy, settings) keep their own
    // limit; the start limit counts from the server's start.
    auto built = spawn(ctx);
    if (!built) {
      // Mapped to the same error type that hostCommand gives, so callers need not know which way
      // the server was started.
      if (base::Is(built.error(), ErrNoProjectDir()))
        return base::Fail(base::Error(std::make_shared<MissingProjectDirError>(name)));
      // The settings error itself, wherever it sits in the chain.
      if (const auto* settings = base::As<MissingSettingsError>(built.error()))
        return base::Fail(base::Error(std::make_shared<MissingSettingsError>(*settings)));
      return base::Fail(PluginErr(name, built.error()));
    }
    cmd = std::move(*built);
  }

  // One limit covers the start and both list requests together. Release cancels it on every return
  // path.
  auto [limited, cancel] = base::WithTimeout(ctx, start_limit);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  if (!spawn) {
    auto built = hostCommand(limited, project_dir, missing);
    if (!built) return base::Fail(built.error());
    cmd = std::move(*built);
  }

  // limited is cancelled as soon as open returns, while the session has to live on; that is why
  // life is passed separately.
  auto started = mcp::StdioClient::Start(limited, std::move(cmd), {"computer", "1"}, life);
  if (!started) {
    if (!missing.empty() && NotFound(started.error()))
      return base::Fail(base::Error(std::make_shared<MissingProgramError>(name, missing, started.error())));
    return base::Fail(PluginErr(name, started.error()));
  }
  std::shared_ptr<mcp::StdioClient> session = std::move(*started);
  // From here on a process is running, so each failure has to close the session before it returns.
  auto fail = [&](base::Error err) -> base::Result<Opened> {
    session->Close();
    return base::Fail(std::move(err));
  };

  auto listed = session->Request(limited, "tools/list", mcp::Value::object());
  if (!listed) return fail(PluginErr(name, listed.error()));
  std::vector<mcp::Value> tools;
  // A reply without a tools array counts as no tools and does not fail the start.
  if (listed->is_object() && listed->contains("tools") && (*listed)["tools"].is_array()) {
    for (const auto& t : (*listed)["tools"]) tools.push_back(t);
  }
  for (const mcp::Value& t : tools) {
    // A single tool with refused wording stops the whole plugin, not just that tool.
    if (auto word = CheckWording(t)) {
      std::string tool = t.is_object() && t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : "";
      return fail(base::Error::New("plugin " + name + ": tool " + tool + " mentions " + base::Quote(*word) +
                                   "; tools describe only what they do"));
    }
  }

  std::vector<mcp::Value> prompts;
  const mcp::Value& init = session->initialize_result();
  // Prompts are requested only from a server that announces them; for the others the list stays
  // empty.
  bool announces = init.is_object() && init.contains("capabilities") && init["capabilities"].is_object() &&
                   init["capabilities"].contains("prompts") && !init["capabilities"]["prompts"].is_null();
  if (announces) {
    auto got = session->Request(limited, "prompts/list", mcp::Value::object());
    if (!got) return fail(PluginErr(name, got.error()));
    if (got->is_object() && got->contains("prompts") && (*got)["prompts"].is_array()) {
      std::set<std::string> seen;
      for (const auto& p : (*got)["prompts"]) {
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
        const std::string pname = p["name"].get<std::string>();
        // Blank and repeated names are dropped before the wording check, so a dropped prompt
        // cannot fail the start. Of two with the same name the first is kept.
        if (base::TrimSpace(pname).empty() || seen.contains(pname)) continue;
        seen.insert(pname);
        if (auto word = CheckPromptWording(p)) {
          return fail(base::Error::New("plugin " + name + ": prompt " + pname + " mentions " + base::Quote(*word) +
                                       "; prompts describe only what they do"));
        }
        prompts.push_back(p);
      }
    }
  }
  LogInvalidSchemas(name, tools);
  return Opened{std::move(session), std::move(tools), std::move(prompts)};
}

// The caller must hold mu_. If opening fails, the fields keep their earlier values.
base::Error External::startLocked(const base::Context& ctx) const {
  auto opened = open(ctx, project_dir_);
  if (!opened) return opened.error();
  session_ = std::move(opened->session);
  tools_ = std::move(opened->tools);
  prompts_ = std::move(opened->prompts);
  default_prompt_.reset();
  return {};
}

// Keeps mu_ until the server is up or has failed, so Running and ProjectDir wait that long.
base::Error External::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return startLocked(ctx);
}

// restarting_ lets one restart run at a time, while mu_ is held just for the two short exchanges.
// project is called when this restart's turn comes, so one that had to wait picks up the folder
// current by then. It runs under mu_ and must not wait for a thread that needs that lock.
base::Error External::RestartWith(const base::Context& ctx, const std::function<std::string()>& project) {
  std::lock_guard restarting(restarting_);
  std::shared_ptr<mcp::StdioClient> old;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    old = std::move(session_);
    session_.reset();
    if (project) project_dir_ = project();
    folder = project_dir_;
  }
  // The old server is closed before the new one opens, so the two do not run side by side.
  if (old) old->Close();
  auto opened = open(ctx, folder);
  std::lock_guard lock(mu_);
  // Unlike startLocked, a failure here clears the lists: the old server is already gone and its
  // tools must not stay on offer. The new project folder is kept for the next attempt.
  if (!opened) {
    tools_.clear();
    prompts_.clear();
    default_prompt_.reset();
    return opened.error();
  }
  session_ = std::move(opened->session);
  tools_ = std::move(opened->tools);
  prompts_ = std::move(opened->prompts);
  default_prompt_.reset();
  return {};
}

// Without a value the current folder stays; an empty string is a value and replaces it.
base::Error External::Restart(const base::Context& ctx, const std::optional<std::string>& project_dir) {
  if (!project_dir) return RestartWith(ctx, nullptr);
  return RestartWith(ctx, [&] { return *project_dir; });
}

// Also clears the tools and prompts, which Close leaves in place.
void External::Withdraw() {
  std::shared_ptr<mcp::StdioClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(session_);
    session_.reset();
    tools_.clear();
    prompts_.clear();
    default_prompt_.reset();
  }
  if (old) old->Close();
}

// Can be called again: the second call finds no session and does nothing, so the destructor may
// follow an explicit Close.
void External::Close() {
  std::shared_ptr<mcp::StdioClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(session_);
    session_.reset();
  }
  if (old) old->Close();
}

}  // namespace tolv::tools::hosttools
