// The command-line plumbing shared by the programs of the family (tolv-client
// and tolv): the standard streams as commands see them, the configuration
// file and its event log, paths made absolute, and the output rules (one
// JSON value and a newline per result; a failure as
// {"message":...,"status":"error"} with exit code 1, logged first).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::cmdline {

// The process's standard streams as the commands see them.
struct IO {
  // Writes bytes to standard output.
  std::function<base::Error(std::string_view)> out;
  // Reads what standard input has, at most n bytes into buf, waiting until
  // some arrive; 0 at its end. A command that needs one value stops reading
  // once it has it, so a writer that keeps the stream open is answered.
  std::function<base::Result<size_t>(char* buf, size_t n)> read;
};

// IO over the process's standard input and output.
IO ProcessIO();

// What every command after the configuration step knows.
struct Env {
  std::string config_path;  // absolute; the file need not exist
  std::string config_dir;   // the directory of config_path
  IO io;
};

// A JSON value already encoded, without a newline.
using JSONResult = base::Result<std::string>;

// The configuration file: $TOLV_CONFIG when non-empty, otherwise the home
// directory joined with home_relative (".tolv/client/config.json" for the
// client); made absolute either way. No home directory is an error.
base::Result<std::string> ResolveConfigPath(std::string_view home_relative);

// Resolves the configuration file (as above) and makes the event store on
// its directory's "logs" the process's default store.
base::Result<Env> OpenEnv(std::string_view home_relative, const IO& io);

// The path made absolute against the working directory and cleaned
// lexically ("a/../b" -> "<cwd>/b"); an empty path is the working directory.
base::Result<std::string> AbsPath(std::string_view path);

// Lexical clean-up of a slash path: repeated slashes, "." and ".." removed
// ("" -> ".", "/.." -> "/").
std::string CleanPath(std::string_view path);

// The failure object {"message":...,"status":"error"} and a newline.
std::string FailureLine(std::string_view message);

// Writes one encoded JSON value and a newline; an encoding failure is
// returned unwritten.
base::Error WriteValue(const IO& io, const JSONResult& value);

// The end of a command: 0 on success; otherwise the failure is logged at
// level "error" with source "client" (once a default store exists), written
// as the failure object, and the exit code is 1.
int Finish(const base::Error& err, const IO& io);

}  // namespace tolv::cmdline
