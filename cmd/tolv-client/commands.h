// The handlers of the client's commands.
//
// Run (cli.h) checks each command's words and hands them, already parsed, to
// one handler of the table below. The commands that other parts of the
// program carry out start as stubs in commands.cpp that fail with
// "<command> is not available in this build yet"; each is replaced by
// filling in its one function there. Tests give a table of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/cmdline/cmdline.h"

namespace tolv::client {

// The standard streams and the configuration, shared with the other
// programs of the family.
using cmdline::Env;
using cmdline::IO;

// serve [--json] [--managed-config PATH]
struct ServeOptions {
  bool ready = false;          // --json: write the ready line (managed only)
  std::string managed_config;  // absolute; empty without --managed-config
};

// desktop [--json] [--existing] [--managed-config PATH] [--complete-update]
struct DesktopOptions {
  bool existing = false;
  bool complete_update = false;
  std::string managed_config;  // absolute; empty when not given
};

// log-relay controller [--managed-config PATH]
struct RelayOptions {
  std::string managed_config;  // as given (the relay makes it absolute)
  // The program the relay starts; empty for this program's own executable.
  std::string exe;
  // Called once the child runs and signals are forwarded (tests wait on it).
  std::function<void()> on_started;
};

using cmdline::JSONResult;

struct Commands {
  // agent ...: gets the words after "agent"; gives the exit code. It writes
  // its own output.
  std::function<int(const std::vector<std::string>& args, const IO& io)> agent;
  // verify-web-assets
  std::function<base::Error()> verify_web_assets;
  // serve: returns when the service stops.
  std::function<base::Error(const Env&, const ServeOptions&)> serve;
  // log-relay controller
  std::function<base::Error(const Env&, const RelayOptions&)> relay;
  // desktop: gives the desktop result.
  std::function<JSONResult(const Env&, const DesktopOptions&)> desktop;
  // prepare-update [--stop]: gives the desktop result.
  std::function<JSONResult(const Env&, bool stop)> prepare_update;
  // managed-connect: path is absolute.
  std::function<JSONResult(const Env&, const std::string& managed_config)> managed_connect;
  // diagnostics --json [--connection ID] PATH: writes the bundle; Run
  // answers {"status":"ok"}.
  std::function<base::Error(const Env&, const std::string& connection, const std::string& path)>
      diagnostics;
  // desktop-file --json --connection ID REQUEST
  std::function<JSONResult(const Env&, const std::string& connection, const std::string& request)>
      desktop_file;
  // share-project --json --connection ID read|write DIRECTORY
  std::function<JSONResult(const Env&, const std::string& connection, const std::string& directory,
                           bool read_only)>
      share_project;
  // upload-files --json [--connection ID] TARGET TARGET-ID FILE...
  std::function<JSONResult(const Env&, const std::string& connection, const std::string& target,
                           const std::string& target_id, const std::vector<std::string>& files)>
      upload_files;
  // clipboard-files --json [--connection ID] MODE ARG...
  std::function<JSONResult(const Env&, const std::string& connection, const std::string& mode,
                           const std::vector<std::string>& args)>
      clipboard_files;
  // browser-file --json [--connection ID] ACTION DOWNLOAD-ID [PATH]
  std::function<JSONResult(const Env&, const std::string& connection, const std::string& action,
                           const std::string& download_id, const std::string& path)>
      browser_file;
};

// The table of this build.
Commands DefaultCommands();

// ---- The handlers of this build -------------------------------------------

int Agent(const std::vector<std::string>& args, const IO& io);
base::Error VerifyWebAssets();
base::Error Serve(const Env& env, const ServeOptions& opts);
base::Error Relay(const Env& env, const RelayOptions& opts);
JSONResult Desktop(const Env& env, const DesktopOptions& opts);
JSONResult PrepareUpdate(const Env& env, bool stop);
JSONResult ManagedConnect(const Env& env, const std::string& managed_config);
base::Error ExportDiagnostics(const Env& env, const std::string& connection,
                              const std::string& path);
JSONResult DesktopFile(const Env& env, const std::string& connection, const std::string& request);
JSONResult ShareProject(const Env& env, const std::string& connection, const std::string& directory,
                        bool read_only);
JSONResult UploadFiles(const Env& env, const std::string& connection, const std::string& target,
                       const std::string& target_id, const std::vector<std::string>& files);
JSONResult ClipboardFiles(const Env& env, const std::string& connection, const std::string& mode,
                          const std::vector<std::string>& args);
JSONResult BrowserFile(const Env& env, const std::string& connection, const std::string& action,
                       const std::string& download_id, const std::string& path);

// The commands this part of the program carries out itself.

// The manual-update object of app-update.
JSONResult AppUpdate();
// diagnostic-event: one object {"source":"native","message":...} read from
// standard input (at most kMaxDiagnosticEvent bytes) becomes one error event.
inline constexpr size_t kMaxDiagnosticEvent = 32'768;
base::Error DiagnosticEvent(const Env& env);
// interface-language --json: the native language object of the
// configuration directory.
JSONResult InterfaceLanguage(const Env& env);

}  // namespace tolv::client
