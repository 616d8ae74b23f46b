// The typed errors of a plugin server's start, which callers test for along
// the error chain and turn into notices of the plugin list: missing
// settings, a missing program (with an install hint for the common
// runtimes) and a missing project folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools {

// "no project folder is open"
const base::Error& ErrNoProjectDir();

// Required settings of a plugin are missing: "plugin %s needs these
// settings: %s" with the titles joined by ", ".
class MissingSettingsError : public base::ErrorNode {
 public:
  MissingSettingsError(std::string plugin, std::vector<std::string> titles)
      : plugin_(std::move(plugin)), titles_(std::move(titles)) {}
  std::string message() const override;
  const std::string& plugin() const { return plugin_; }
  const std::vector<std::string>& titles() const { return titles_; }

 private:
  std::string plugin_;
  std::vector<std::string> titles_;
};

// A program a plugin's server needs was not found: "plugin %s: %s was not
// found on PATH (%s)" with the install hint, or without the parentheses
// when the program has none. The lookup's error is its cause.
class MissingProgramError : public base::ErrorNode {
 public:
  MissingProgramError(std::string plugin, std::string program, base::Error err = {})
      : plugin_(std::move(plugin)), program_(std::move(program)), err_(std::move(err)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override;
  const std::string& plugin() const { return plugin_; }
  const std::string& program() const { return program_; }

 private:
  std::string plugin_;
  std::string program_;
  base::Error err_;
};

// A plugin's command needs a project folder and none is open: "plugin %s
// requires an open project folder (${PROJECT_DIR})"; its cause is
// ErrNoProjectDir().
class MissingProjectDirError : public base::ErrorNode {
 public:
  explicit MissingProjectDirError(std::string plugin) : plugin_(std::move(plugin)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override { return {ErrNoProjectDir()}; }
  const std::string& plugin() const { return plugin_; }

 private:
  std::string plugin_;
};

// The install hint of a program by its base name (one trailing lower-case
// ".exe" removed, then lower-cased): uv/uvx, node/npm/npx and
// python/python3 have one ("install Node.js from <page> and reload
// plugins"); any other name gives "".
std::string ProgramInstallHint(std::string_view program);

}  // namespace tolv::tools::hosttools
