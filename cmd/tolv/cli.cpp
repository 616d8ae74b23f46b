#include "cmd/tolv/cli.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "internal/agents/agentcli/agentcli.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/foundation/cmdline/relay.h"
#include "internal/hosts/controller/server_entry.h"
#include "internal/hosts/desktopentry/import.h"
#include "internal/guest/environment/local_runtime.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netsettings/probes.h"
#include "internal/network/proxy/core.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/foundation/version/version.h"
#include "internal/vm/instance/commands.h"
#include "internal/service/assembly/assembly.h"
#include "internal/service/workbench/host_cli_command.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/serve.h"

namespace tolv::entry {
namespace {

base::Error Usage(std::string_view text) { return base::Error::New(std::string(text)); }

}  // namespace

std::string HelpText() {
  return "Tolv workbench service " + version::Version() +
         "\nCommands: serve, server-entry --json, shell [FOLDER], claude [FOLDER]. The environment "
         "runs on this host.\n";
}

base::Error Run(const std::vector<std::string>& words, const Commands& commands, const IO& io) {
  if (words.empty() || words[0] == "help" || words[0] == "--help") return io.out(HelpText());

  auto opened = cmdline::OpenEnv(kDefaultConfig, io);
  if (!opened) return opened.error();
  const Env& env = *opened;
  const std::string& cmd = words[0];

  if (cmd == "serve") {
    if (words.size() == 2 && words[1] == "--desktop-entry")
      return commands.serve_desktop_entry(env);
    if (words.size() > 1) return Usage("unsupported serve option");
    return commands.serve(env);
  }
  if (cmd == "server-entry") {
    if (words.size() != 2 || words[1] != "--json") return Usage("server-entry --json");
    return cmdline::WriteValue(io, commands.server_entry(env));
  }
  if (cmd == "log-relay") {
    if (words.size() != 2 || words[1] != "controller")
      return Usage("unsupported controller service");
    return commands.relay(env);
  }
  for (std::string_view word : kNotYetCommands) {
    if (cmd == word) return Usage(cmd + " is not available in this build yet");
  }
  return Usage("unknown command");
}

int Main(const std::vector<std::string>& words, const Commands& commands, const IO& io) {
  // The agent command line comes before everything else, start-up steps
  // included.
  if (!words.empty() && words[0] == "agent" && commands.agent) {
    return commands.agent(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  // The host command line attaches this terminal until the guest's program
  // ends, and exits with its status.
  if (!words.empty() && (words[0] == "shell" || words[0] == "claude") && commands.host_cli) {
    if (words.size() > 2 || (words.size() == 2 && words[1].starts_with("-")))
      return cmdline::Finish(Usage(words[0] + " [FOLDER]"), io);
    auto opened = cmdline::OpenEnv(kDefaultConfig, io);
    if (!opened) return cmdline::Finish(opened.error(), io);
    std::string folder = words.size() == 2 ? words[1] : "";
    if (!folder.empty()) {
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::weakly_canonical(folder, ec);
      if (ec) return cmdline::Finish(Usage("无法读取文件夹：" + folder), io);
      folder = absolute.string();
    }
    auto status = commands.host_cli(*opened, words[0], folder);
    if (!status) return cmdline::Finish(status.error(), io);
    return *status;
  }
  if (!words.empty() && commands.environment) {
    for (std::string_view word : kEnvironmentCommands) {
      if (words[0] != word) continue;
      auto opened = cmdline::OpenEnv(kDefaultConfig, io);
      if (!opened) return cmdline::Finish(opened.error(), io);
      return commands.environment(*opened, words, io);
    }
  }
  return cmdline::Finish(Run(words, commands, io), io);
}

Commands DefaultCommands() {
  Commands c;
  c.serve = Serve;
  c.serve_desktop_entry = ServeDesktopEntry;
  c.server_entry = ServerEntry;
  c.relay = Relay;
  c.agent = [](const std::vector<std::string>& args) {
    return agents::agentcli::RunAgent(args, STDIN_FILENO, STDOUT_FILENO, false);
  };
  c.environment = RunEnvironment;
  c.host_cli = [](const Env& env, const std::string& kind, const std::string& folder) {
    return service::workbench::RunHostCLI({env.config_path, kind, folder, STDIN_FILENO, STDOUT_FILENO});
  };
  return c;
}

int RunEnvironment(const Env& env, const std::vector<std::string>& words, const IO& io) {
  return vm::instance::RunCommand(env.config_path, words,
                                  [&io](std::string_view line) { (void)io.out(line); });
}

base::Error Serve(const Env& env) {
  // Full mode: not client-only, no desktop entry, no managed connection.
  // The environment runtime is the service's own on this host, the network
  // is the real configuration loader with its probes, and the service keeps
  // its own picture of the gate (the gate file in the environment's instance
  // folder) and the managed proxy core of the configuration directory,
  // whose applied check the network's managed-proxy requirement uses; the
  // other neighbours keep this build's absent forms.
  service::workbench::ServeOptions serve;
  serve.config_path = env.config_path;
  serve.client_only = false;
  serve.installs = service::assembly::Installs();
  auto neighbours = std::make_shared<service::workbench::Neighbours>();
  neighbours->runtime = std::make_shared<guest::environment::LocalRuntime>();
  neighbours->network =
      std::make_shared<network::netsettings::ProbingNetwork>(network::egress::DefaultSettings(), network::proxy::AppliedCheck);
  neighbours->proxy = std::make_shared<network::proxy::ManagedCore>(env.config_dir);
  neighbours->network_state.emplace();
  neighbours->approvals = std::make_shared<tools::approvals::ServiceApprovals>();
  serve.neighbours = std::move(neighbours);
  return service::workbench::Serve(serve);
}

base::Error ServeDesktopEntry(const Env& env) {
  // The entry runs with its own configuration in desktop-entry/ beside the
  // local environment's, and starts this program as the local controller.
  service::workbench::ServeOptions serve;
  serve.config_path = hosts::desktopentry::DesktopConfigPath(env.config_path);
  serve.client_only = false;
  serve.desktop_entry = env.config_path;
  serve.installs = service::assembly::Installs();
  return service::workbench::Serve(serve);
}

JSONResult ServerEntry(const Env& env) {
  auto manifest = hosts::controller::ServerEntry(env.config_dir);
  if (!manifest) return base::Fail(manifest.error());
  auto line = json::Encode(*manifest);
  manifest->WipeSecrets();
  return line;
}

base::Error Relay(const Env& env) {
  cmdline::RelayChild child;
  child.args = {"serve"};
  return cmdline::Relay(env.config_path, child);
}

}  // namespace tolv::entry
