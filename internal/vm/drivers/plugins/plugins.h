// External command plugins: executable files named "roruzev-<name>" in the
// program's own directories, on PATH or in the VM tool library directories,
// with an optional one-line description in scripts.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::drivers::plugins {

struct Plugin {
  std::string name;
  std::string path;
  std::string description;

  // Runs the command in place of this process: exits with its status.
  [[noreturn]] void Run(const base::Context& ctx, const std::vector<std::string>& args) const;
};
constexpr auto JsonFields(const Plugin*) {
  return json::Fields(json::Field("name", &Plugin::name), json::Field("path", &Plugin::path),
                      json::Field("description", &Plugin::description, json::OmitEmpty));
}

// The plugins, one per name (the first directory wins), sorted by name.
// Worked out once per process.
base::Result<std::vector<Plugin>> FindPlugins();
// Sets PATH to the search directories.
base::Error UpdatePath();

// The pieces, for tests: one directory, and a script's description.
std::vector<Plugin> ScanDirectory(const std::string& dir);
std::string ExtractDescFromScript(const std::string& path);

}  // namespace tolv::vm::drivers::plugins
