/*
 * Settles where the environment's data lives and which folder is the workspace, then brings the
 * two JSON records in line with that choice. PrepareEnvironment loads the old record, takes the
 * writer lock, copies the preferences, and creates and validates a directory before it writes
 * anything. environment.json goes first, because later workspace checks read it back through
 * EnvironmentDir; workbench.json and the host's preferences follow. An error returns at once, so
 * earlier steps stay on disk and a later run starts from them.
 */
#include "internal/guest/environment/reconcile.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/guest/environment/records.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"

namespace tolv::guest::environment {
namespace {

// Writes the record as indented JSON unless the file holds exactly those
// bytes already.
template <class T>
base::Error WriteIfChanged(const std::string& path, const T& value) {
  auto text = json::EncodeIndented(value);
  if (!text) return text.error();
  text->push_back('\n');
  // The limit is one byte past the new text, so a longer file that merely starts with the same
  // bytes can't compare equal.
  auto old = records::ReadPrivateBytes(path, static_cast<int64_t>(text->size()) + 1);
  if (old && *old == *text) return {};
  return platform::WritePrivateFile(path, *text);
}

base::Error MakeDirs(const std::string& dir) {
  // Starting at 1 skips the leading slash, so "/a/b" makes "/a" and then "/a/b".
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErr("mkdir", part, errno);
  }
  // EEXIST is also what a plain file gives, so this check decides; stat follows links, and a link
  // to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::PathErr("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::PathErr("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace

base::Error PrepareEnvironment(Host& host) {
  const std::string config = host.Profile();
  EnvironmentRecord rec;
  if (base::Error err = LoadEnvironmentRecord(config, &rec)) return err;
  std::string identity = rec.identity_directory;
  // A writer of the preferences: copy, write, store back, one at a time.
  std::lock_guard writer(Writer().mutex());
  Preferences prefs = host.PreferencesCopy();

  std::string chosen = EnvironmentDir(config);
  const std::string record_path = config + "/environment.json";
  if (!PathExists(record_path) && !prefs.workspace.empty() &&
      PathExists(config + "/state/vuvu/" + InstanceName(config, prefs.workspace) + "/vuvu.yaml")) {
    chosen = prefs.workspace;
  }
  const std::string fallback = DefaultEnvironmentDir(config);
  if (chosen != fallback) {
    struct stat st {};
    if (::stat(chosen.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return base::Error::New("环境目录被文件占用，请保留原数据并恢复目录后重试");
      }
    } else if (errno != ENOENT) {
      return base::PathErr("stat", chosen, errno);
    }
    // InstanceName derives the name from the identity, so keeping the old folder here lets the
    // existing instance be found after the data directory moves to the default. An identity
    // already recorded wins.
    if (identity.empty()) identity = chosen;
    chosen = fallback;
  }
  if (base::Error err = MakeDirs(chosen)) return err;
  auto validated = ValidateWorkspace(chosen, config);
  if (!validated) return validated.error();
  if (base::Error err = WriteIfChanged(record_path, EnvironmentRecord{*validated, identity})) {
    return err;
  }

  if (!prefs.workspace.empty() && !identity.empty() &&
      paths::Equal(paths::Host(prefs.workspace), paths::Host(identity)) &&
      !ValidateWorkspace(prefs.workspace, config)) {
    prefs.workspace.clear();
  }
  if (prefs.workspace.empty()) {
    if (auto shared = host.ProjectPaths()) {
      for (const std::string& folder : *shared) {
        if (auto ok = ValidateWorkspace(folder, config)) {
          prefs.workspace = *ok;
          break;
        }
      }
    }
  }
  if (base::Error err = WriteIfChanged(config + "/" + std::string(kPreferencesFile), prefs)) {
    return err;
  }
  // Reached after the file write succeeded, so a failed write leaves the host's preferences as
  // they were.
  host.StorePreferences(prefs);
  return {};
}

}  // namespace tolv::guest::environment
