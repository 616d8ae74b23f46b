// The table of command handlers and the stubs of commands that arrive with
// later parts of the program.
#include "cmd/tolv-client/commands.h"

#include <optional>
#include <string>
#include <utility>

#include "cmd/tolv-client/cli.h"

#include <unistd.h>

#include "internal/agents/agentcli/agentcli.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/hosts/controller/launcher.h"
#include "internal/hosts/controller/share_project.h"
#include "internal/service/assembly/assembly.h"
#include "internal/service/diagnostics/bundle.h"
#include "internal/service/diagnostics/local_service.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/managed.h"
#include "internal/foundation/webassets/webassets.h"
#include "internal/service/workbench/browser_file_command.h"
#include "internal/service/workbench/clipboard_files_command.h"
#include "internal/service/workbench/desktop_file_command.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/hosts/remote/managed.h"
#include "internal/service/workbench/serve.h"
#include "internal/service/workbench/upload_files_command.h"

namespace tolv::client {

Commands DefaultCommands() {
  Commands c;
  c.agent = Agent;
  c.verify_web_assets = VerifyWebAssets;
  c.serve = Serve;
  c.relay = Relay;
  c.desktop = Desktop;
  c.prepare_update = PrepareUpdate;
  c.managed_connect = ManagedConnect;
  c.diagnostics = ExportDiagnostics;
  c.desktop_file = DesktopFile;
  c.share_project = ShareProject;
  c.upload_files = UploadFiles;
  c.clipboard_files = ClipboardFiles;
  c.browser_file = BrowserFile;
  return c;
}

int Agent(const std::vector<std::string>& args, const IO&) {
  // The agent command line writes its own output and chooses its exit
  // code; it reads the process's standard input itself (it must tell a
  // pipe with data from a console) and is the lightweight client's.
  return agents::agentcli::RunAgent(args, STDIN_FILENO, STDOUT_FILENO, true);
}

base::Error VerifyWebAssets() { return webassets::VerifyWebAssets(); }

base::Error Serve(const Env& env, const ServeOptions& opts) {
  service::workbench::ServeOptions serve;
  serve.config_path = env.config_path;
  serve.client_only = true;
  serve.installs = service::assembly::Installs();
  // The web window's approval questions (those a remote workbench asks
  // here); every other neighbour keeps its absent form.
  auto neighbours = std::make_shared<service::workbench::Neighbours>();
  neighbours->approvals = std::make_shared<tools::approvals::ServiceApprovals>();
  serve.neighbours = std::move(neighbours);
  std::optional<service::workbench::ManagedServeOptions> managed;
  if (!opts.managed_config.empty()) {
    auto tunnel = hosts::remote::LoadManagedTunnelConfig(opts.managed_config);
    if (!tunnel) return tunnel.error();
    managed.emplace();
    managed->tunnel = *tunnel;
    tunnel->WipePassphrase();
    serve.managed = true;
    if (opts.ready) {
      managed->ready = [out = env.io.out](const service::workbench::ManagedServeReady& ready) {
        auto line = json::Encode(ready);
        if (!line) return line.error();
        return out(*line + "\n");
      };
    }
  }
  // Serve wipes the record's passphrase once the connection has started.
  return managed ? service::workbench::Serve(serve, *managed) : service::workbench::Serve(serve);
}

JSONResult Desktop(const Env& env, const DesktopOptions& opts) {
  hosts::controller::DesktopOptions desktop;
  desktop.config_path = env.config_path;
  desktop.complete_update = opts.complete_update;
  desktop.existing = opts.existing;
  desktop.managed_config = opts.managed_config;
  auto result = hosts::controller::Desktop(desktop);
  if (!result) return base::Fail(result.error());
  return json::Encode(*result);
}

JSONResult PrepareUpdate(const Env& env, bool stop) {
  auto result = hosts::controller::PrepareUpdate(env.config_path, stop);
  if (!result) return base::Fail(result.error());
  return json::Encode(*result);
}

JSONResult ManagedConnect(const Env& env, const std::string& managed_config) {
  return hosts::controller::ManagedConnect(env.config_path, managed_config);
}

base::Error ExportDiagnostics(const Env& env, const std::string& connection,
                              const std::string& target) {
  service::diagnostics::ExportDiagnosticsOptions opts;
  opts.config_path = env.config_path;
  opts.connection_id = connection;
  opts.target = target;
  opts.connect = service::diagnostics::ConnectLocalDiagnosticsService;
  return service::diagnostics::ExportDiagnostics(opts);
}

JSONResult DesktopFile(const Env& env, const std::string& connection, const std::string& request) {
  service::workbench::DesktopFileOptions opts;
  opts.config_path = env.config_path;
  opts.connection_id = connection;
  opts.request_id = request;
  return service::workbench::DesktopFileForConnection(opts);
}

JSONResult ShareProject(const Env& env, const std::string& connection, const std::string& folder,
                        bool readonly) {
  auto share = hosts::controller::ShareNativeCloudProject(env.config_path, connection, folder, readonly);
  if (!share) return base::Fail(share.error());
  return json::Encode(*share);
}

JSONResult UploadFiles(const Env& env, const std::string& connection, const std::string& kind,
                       const std::string& target, const std::vector<std::string>& files) {
  service::workbench::UploadFilesOptions opts;
  opts.config_path = env.config_path;
  opts.connection_id = connection;
  opts.kind = kind;
  opts.target_id = target;
  opts.paths = files;
  return service::workbench::UploadHostFilesForConnection(opts);
}

JSONResult ClipboardFiles(const Env& env, const std::string& connection, const std::string& mode,
                          const std::vector<std::string>& args) {
  service::workbench::ClipboardFilesOptions opts;
  opts.config_path = env.config_path;
  opts.connection_id = connection;
  opts.action = mode;
  opts.args = args;
  return service::workbench::ClipboardFilesForConnection(opts);
}

JSONResult BrowserFile(const Env& env, const std::string& connection, const std::string& action,
                       const std::string& download_id, const std::string& path) {
  service::workbench::BrowserFileOptions opts;
  opts.config_path = env.config_path;
  opts.connection_id = connection;
  opts.action = action;
  opts.download_id = download_id;
  opts.destination = path;
  auto record = service::workbench::BrowserFileForConnection(opts);
  if (!record) return base::Fail(record.error());
  return json::Encode(*record);
}

}  // namespace tolv::client
