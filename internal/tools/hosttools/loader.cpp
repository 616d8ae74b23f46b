/*
 * Turns a folder of installed plugins into running External objects plus a list of errors. For one
 * folder at a time, in sorted order, it reads the manifest, drops what does not apply, wires the
 * callbacks for the plugin's kind, starts the server and then checks its tool and prompt names
 * against those already taken. One plugin's failure does not stop the others. FolderPluginLoader
 * wraps this and keeps a readable form of the errors behind a mutex.
 */
#include "internal/tools/hosttools/loader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/tools/hosttools/dir_names.h"
#include "internal/tools/hosttools/plugin_problems.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::hosttools {

namespace {

// The folder's entry names, sorted; an error when it cannot be read.
base::Result<std::vector<std::string>> EntryNames(const std::string& dir) {
  // O_DIRECTORY makes the open fail when a plain file stands at the path, so that case is an error
  // and not an empty list.
  return SortedEntryNames(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
}

// lstat does not follow links, so a symbolic link to a plugin folder is not taken for a folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PluginLoadResult LoadPlugins(const base::Context& ctx, const LoadOptions& o) {
  PluginLoadResult out;
  auto names = EntryNames(o.dir);
  if (!names) {
    // A plugins folder that does not exist just means no plugins; other failures to read it are
    // reported.
    if (!base::Is(names.error(), base::ErrNotExist())) out.errors.push_back(names.error());
    return out;
  }
  std::set<std::string> taken_tools(o.taken_tools.begin(), o.taken_tools.end());
  std::set<std::string> taken_prompts(o.taken_prompts.begin(), o.taken_prompts.end());
  const bool guests = static_cast<bool>(o.guest_command);

  for (const std::string& entry : *names) {
    const std::string path = o.dir + "/" + entry;
    if (!IsFolder(path)) continue;
    auto manifest = plugins::LoadManifest(path);
    if (!manifest) {
      // A folder without a manifest is passed over in silence, while a broken manifest is reported
      // under the folder's name.
      if (base::Is(manifest.error(), base::ErrNotExist())) continue;
      out.errors.push_back(base::Wrap(manifest.error(), entry));
      continue;
    }
    plugins::Manifest& m = *manifest;
    if (m.name != entry) {
      out.errors.push_back(base::Error::New(entry + ": the directory must be named after the plugin, " + m.name));
      continue;
    }
    // These plugins are well formed but not meant to run here, so they are skipped without an
    // error.
    if (!m.Supported() || o.off.contains(m.name) || !m.Unavailable(o.version, guests).empty() ||
        m.ServerCommand().empty() || (o.guest_only && m.kind != "guest")) {
      continue;
    }

    auto ext = std::make_shared<External>(m, path, o.project_dir);
    ext->check_project = o.check_project;
    ext->approve = o.approve_tool;
    if (m.kind == "guest") {
      GuestPluginCommand guest = o.guest_command;
      // The manifest and the callbacks are copied into the lambdas because m refers to a local of
      // this loop round, which is gone if the External calls them later.
      const plugins::Manifest copy = m;
      ext->spawn = [guest, path, copy](const base::Context& c) { return guest(c, path, copy); };
      ext->life = o.guest_life;
    } else {
      auto settings = o.settings_env;
      auto host_env = o.host_env;
      const plugins::Manifest copy = m;
      if (settings || host_env) {
        ext->env = [settings, host_env, copy](const base::Context& c) -> base::Result<std::vector<std::string>> {
          std::vector<std::string> entries;
          if (settings) {
            // Missing settings fail the environment, and through it the plugin's start, with the
            // typed error that LoadProblems looks for.
            auto got = settings(c, copy);
            if (!got) return base::Fail(got.error());
            entries = std::move(*got);
          }
          if (host_env) {
            std::vector<std::string> more = host_env(copy.name, copy.kind);
            entries.insert(entries.end(), more.begin(), more.end());
          }
          return entries;
        };
      }
    }
    if (o.uses_secrets) {
      auto uses = o.uses_secrets;
      const plugins::Manifest copy = m;
      ext->uses_secrets = [uses, copy] { return uses(copy); };
    }

    if (base::Error err = ext->Start(ctx)) {
      out.errors.push_back(err);
      // A plugin that lacks just a project folder stays in the result without a running server,
      // next to its error. Other start failures leave it out.
      if (base::As<MissingProjectDirError>(err)) out.plugins.push_back(ext);
      continue;
    }
    std::vector<std::string> tools = ext->Tools();
    auto tool_clash = std::find_if(tools.begin(), tools.end(), [&](const auto& n) { return taken_tools.contains(n); });
    if (tool_clash != tools.end()) {
      // The names are read after the start, so a refused plugin already has a server, which must
      // be closed here.
      ext->Close();
      out.errors.push_back(base::Error::New("plugin " + m.name + ": tool name " + *tool_clash + " is already in use"));
      continue;
    }
    std::vector<std::string> prompts = ext->Prompts();
    auto prompt_clash =
        std::find_if(prompts.begin(), prompts.end(), [&](const auto& n) { return taken_prompts.contains(n); });
    if (prompt_clash != prompts.end()) {
      ext->Close();
      out.errors.push_back(
          base::Error::New("plugin " + m.name + ": prompt name " + *prompt_clash + " is already in use"));
      continue;
    }
    // Names are claimed only after both checks have passed, so a refused plugin blocks no later
    // one. If alpha has claimed search, bravo offering search is refused and its other names stay
    // free.
    taken_tools.insert(tools.begin(), tools.end());
    taken_prompts.insert(prompts.begin(), prompts.end());
    out.plugins.push_back(std::move(ext));
  }
  return out;
}

std::vector<LoadProblem> LoadProblems(const std::vector<base::Error>& errors) {
  std::vector<LoadProblem> out;
  for (const base::Error& err : errors) {
    LoadProblem p;
    p.message = err.message();
    // Typed errors name their plugin themselves; text is examined only after them. The last rule
    // takes what stands before ": " if it holds no space: "Notes: the directory..." gives Notes,
    // but "plugin bravo: ..." does not match it.
    if (const auto* e = base::As<MissingSettingsError>(err)) p.plugin = e->plugin();
    else if (const auto* e = base::As<MissingProgramError>(err)) p.plugin = e->plugin();
    else if (const auto* e = base::As<MissingProjectDirError>(err)) p.plugin = e->plugin();
    else if (auto named = PluginProblemOfText(p.message)) p.plugin = named->first;
    else if (size_t at = p.message.find(": "); at != std::string::npos && p.message.find(' ') > at)
      p.plugin = p.message.substr(0, at);  // "<folder>: ..." of a manifest error
    out.push_back(std::move(p));
  }
  return out;
}

LoadResult FolderPluginLoader::LoadPlugins(const base::Context& ctx, const LoadOptions& options) {
  // The qualified name picks the free function, as the plain one would find this method. Loading
  // starts servers, so it runs before the lock is taken and Problems does not wait for it.
  PluginLoadResult loaded = hosttools::LoadPlugins(ctx, options);
  {
    std::lock_guard lock(mu_);
    // The problems are built before the errors are moved into the result below.
    problems_ = LoadProblems(loaded.errors);
  }
  LoadResult out;
  out.plugins.assign(loaded.plugins.begin(), loaded.plugins.end());
  out.errors = std::move(loaded.errors);
  return out;
}

std::vector<LoadProblem> FolderPluginLoader::Problems() const {
  // The copy is made under the lock, so a caller keeps a whole list even if another load replaces
  // it.
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace tolv::tools::hosttools
