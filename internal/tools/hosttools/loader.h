// The plugin loader: every installed plugin of the plugins folder that is
// switched on, runs on this system and this application version and
// declares one MCP server gets an External whose server starts at once,
// with tool and prompt names kept unique across the endpoint (the built-in
// names always win; of two plugins the one whose folder sorts first keeps
// a name).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/instance.h"

namespace tolv::tools::hosttools {

struct PluginLoadResult {
  std::vector<std::shared_ptr<External>> plugins;  // in folder order
  std::vector<base::Error> errors;                 // in folder order
};

// Loads the plugins of options.dir (see LoadOptions).
PluginLoadResult LoadPlugins(const base::Context& ctx, const LoadOptions& options);

// One load error as the plugin list shows it: the plugin it is about
// ("" when none is named) and the error's text.
struct LoadProblem {
  std::string plugin;
  std::string message;
};
std::vector<LoadProblem> LoadProblems(const std::vector<base::Error>& errors);

// The loader of the host-tools instance. It keeps the problems of its last
// load for the plugin list.
class FolderPluginLoader : public PluginLoader {
 public:
  LoadResult LoadPlugins(const base::Context& ctx, const LoadOptions& options) override;
  // The problems of the last load, in folder order.
  std::vector<LoadProblem> Problems() const;

 private:
  mutable std::mutex mu_;
  std::vector<LoadProblem> problems_;
};

}  // namespace tolv::tools::hosttools
