// The default plugins built into the program: the plugin studio
// ("tolv-plugin", a guest plugin) and workspace control ("use-tolv", a host
// plugin). The embedded set is read from the files compiled in; a set of
// other files can stand in for it (tests).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/tools/plugins/market.h"

namespace tolv::tools::plugins {

// One embedded default plugin, as read.
struct DefaultPlugin {
  Manifest manifest;
  I18n i18n;           // empty when none
  std::string digest;  // the content digest of the embedded folder
};

// Files of an embedded set: paths "<name>/<relative path>", sorted.
using EmbeddedFiles = std::span<const std::pair<std::string_view, std::string_view>>;

class DefaultSet {
 public:
  // The set compiled into the program.
  DefaultSet();
  explicit DefaultSet(EmbeddedFiles files) : files_(files) {}

  // Every readable default plugin, by name in byte order.
  std::vector<DefaultPlugin> All() const;
  // The default plugin of that name; nullopt when there is no usable one.
  std::optional<DefaultPlugin> ByName(std::string_view name) const;
  // Installs the built-in copy as <plugins_dir>/<name> through a staging
  // folder; returns its content digest.
  base::Result<std::string> Install(std::string_view name, const std::string& plugins_dir) const;

 private:
  EmbeddedFiles files_;
};

// The same on the compiled-in set.
std::vector<DefaultPlugin> DefaultPlugins();
std::optional<DefaultPlugin> DefaultPluginByName(std::string_view name);
base::Result<std::string> InstallDefaultPlugin(std::string_view name, const std::string& plugins_dir);

}  // namespace tolv::tools::plugins
