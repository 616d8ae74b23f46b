/*
 * Turns a table of built-in files into plugins that can be listed, looked up and installed. ByName
 * is the gate: it picks one folder's files, parses the manifest and computes the digest, and both
 * All and Install go through it, so a folder it rejects can be neither listed nor installed.
 * Install then writes the files to a staging folder and renames it into place. A set keeps a view
 * of the table, which must outlive it.
 */
#include "internal/tools/plugins/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/foundation/platform/fd.h"
#include "internal/tools/plugins/archive.h"

namespace tolv::tools::plugins::default_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace tolv::tools::plugins::default_files

namespace tolv::tools::plugins {

namespace {

// The files of one plugin: relative path -> bytes, sorted.
std::map<std::string, std::string_view> FilesOf(EmbeddedFiles files, std::string_view name) {
  std::map<std::string, std::string_view> out;
  // The slash keeps "demo" from matching "demo2/x". The path demo/a/b.txt becomes a/b.txt, and the
  // values stay views into the table.
  const std::string prefix = std::string(name) + "/";
  for (const auto& [path, bytes] : files) {
    if (path.starts_with(prefix)) out.emplace(std::string(path.substr(prefix.size())), bytes);
  }
  return out;
}

// The folders the files lie in, each once.
std::set<std::string> FoldersOf(const std::map<std::string, std::string_view>& files) {
  std::set<std::string> out;
  for (const auto& [rel, bytes] : files) {
    // Cuts at each slash, so a/b/c.txt gives a and a/b. In the sorted set a parent comes before
    // its children, so Install can make the folders in this order.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      out.insert(rel.substr(0, slash));
    }
  }
  return out;
}

// The lighter cleaning of the built-in translations.
I18n EmbeddedI18n(std::string_view bytes) {
  I18n raw, out;
  // DecodeLenient returns a true value on failure. Unreadable translations give an empty map and
  // the plugin stays usable.
  if (bytes.empty() || json::DecodeLenient(bytes, raw)) return {};
  for (const auto& [tag, text] : raw) {
    std::string_view desc = base::TrimSpace(text.description);
    // An entry needs a tag and a description; the display name may be empty. The tag is tested
    // trimmed but stored as written.
    if (base::TrimSpace(tag).empty() || desc.empty()) continue;
    out[tag] = {std::string(base::TrimSpace(text.display_name)), std::string(desc)};
  }
  return out;
}

// The table carries no modes, so the file ending decides between 0755 and 0644 at install.
bool Executable(std::string_view rel) { return rel.ends_with(".py") || rel.ends_with(".sh") || rel.ends_with(".js"); }

// O_EXCL makes an existing path an error, so nothing is overwritten. The fchmod is needed because
// open applies the umask: under 077, a mode of 0755 would come out as 0700.
base::Error WriteNew(const std::string& path, std::string_view bytes, mode_t mode) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::PathErr("open", path, errno);
  if (auto err = platform::WriteFull(fd.get(), bytes.data(), bytes.size(), path)) return err;
  if (::fchmod(fd.get(), mode) != 0) return base::PathErr("chmod", path, errno);
  return fd.Close();
}

}  // namespace

DefaultSet::DefaultSet() : files_(default_files::EmbeddedFiles()) {}

std::optional<DefaultPlugin> DefaultSet::ByName(std::string_view name) const {
  if (!ValidPluginName(name)) return std::nullopt;
  const auto files = FilesOf(files_, name);
  auto manifest_file = files.find("plugin.json");
  if (manifest_file == files.end()) return std::nullopt;
  auto manifest = ParseManifest(manifest_file->second);
  // The folder name must be the manifest's own name, since lookups and the install path use it.
  if (!manifest || manifest->name != name) return std::nullopt;
  // Folders and files in one byte order of their relative paths.
  std::map<std::string, const std::string_view*> items;
  const auto folders = FoldersOf(files);
  // A null pointer marks a folder. The others point into files, which must stay unchanged until
  // the digest loop ends. For a/b.txt and run.sh the order is a, a/b.txt, run.sh.
  for (const auto& f : folders) items.emplace(f, nullptr);
  for (const auto& [rel, bytes] : files) items.emplace(rel, &bytes);
  ContentDigest digest;
  for (const auto& [rel, bytes] : items) {
    if (bytes == nullptr) {
      digest.Folder(rel);
    } else {
      digest.File(rel, *bytes);
    }
  }
  DefaultPlugin out;
  out.manifest = std::move(*manifest);
  if (auto i18n = files.find("i18n.json"); i18n != files.end()) out.i18n = EmbeddedI18n(i18n->second);
  out.digest = digest.Hex();
  return out;
}

std::vector<DefaultPlugin> DefaultSet::All() const {
  std::set<std::string> names;
  for (const auto& [path, bytes] : files_) {
    size_t slash = path.find('/');
    if (slash != std::string_view::npos) names.emplace(path.substr(0, slash));
  }
  std::vector<DefaultPlugin> out;
  for (const auto& n : names) {
    if (auto p = ByName(n)) out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(),
            [](const DefaultPlugin& a, const DefaultPlugin& b) { return a.manifest.name < b.manifest.name; });
  return out;
}

base::Result<std::string> DefaultSet::Install(std::string_view name, const std::string& plugins_dir) const {
  auto plugin = ByName(name);
  if (!plugin) return base::Fail(std::string("unknown default plugin"));
  const std::string target = plugins_dir + "/" + std::string(name);
  struct stat st {};
  // lstat sees a dangling link too, so that also counts as installed.
  if (::lstat(target.c_str(), &st) == 0) return base::Fail("plugin " + std::string(name) + " is already installed");
  if (errno != ENOENT) return base::Fail(base::PathErr("lstat", target, errno));
  // Staging lies inside plugins_dir, so the rename below stays within one folder and the plugin
  // appears complete in one step.
  auto stage = StageDir::Make(plugins_dir, ".installing-default-");
  if (!stage) return base::Fail(stage.error());
  const auto files = FilesOf(files_, name);
  for (const auto& folder : FoldersOf(files)) {
    const std::string path = stage->path() + "/" + folder;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathErr("mkdir", path, errno));
  }
  for (const auto& [rel, bytes] : files) {
    if (auto err = WriteNew(stage->path() + "/" + rel, bytes, Executable(rel) ? 0755 : 0644)) return base::Fail(err);
  }
  // Staging folders are made 0700; the installed folder gets 0755 before it takes its final name.
  if (::chmod(stage->path().c_str(), 0755) != 0) return base::Fail(base::PathErr("chmod", stage->path(), errno));
  if (::rename(stage->path().c_str(), target.c_str()) != 0) {
    return base::Fail(base::PathErr("rename", stage->path(), errno));
  }
  return plugin->digest;
}

std::vector<DefaultPlugin> DefaultPlugins() { return DefaultSet().All(); }

std::optional<DefaultPlugin> DefaultPluginByName(std::string_view name) { return DefaultSet().ByName(name); }

base::Result<std::string> InstallDefaultPlugin(std::string_view name, const std::string& plugins_dir) {
  return DefaultSet().Install(name, plugins_dir);
}

}  // namespace tolv::tools::plugins
