// The command line of `tolv`, the workbench service of this host in full
// mode: help, serve, server-entry --json and log-relay controller. It shares
// the family's plumbing (configuration file, event store, output rules and
// relay) with tolv-client.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/cmdline/cmdline.h"

namespace tolv::entry {

using cmdline::Env;
using cmdline::IO;
using cmdline::JSONResult;

// "Tolv workbench service <version>\nCommands: ...\n".
std::string HelpText();

// The configuration file below the home directory when TOLV_CONFIG is not
// set.
inline constexpr std::string_view kDefaultConfig = ".tolv/config.json";

// The commands of other environment kinds, not part of this build; each
// fails with "<word> is not available in this build yet".
inline constexpr std::string_view kNotYetCommands[] = {"init", "container-configure"};

struct Commands {
  // serve: the full-mode service; returns when it stops.
  std::function<base::Error(const Env&)> serve;
  // serve --desktop-entry: the desktop entry of the local environment whose
  // configuration env names; returns when it stops.
  std::function<base::Error(const Env&)> serve_desktop_entry;
  // server-entry --json: the encoded server manifest.
  std::function<JSONResult(const Env&)> server_entry;
  // log-relay controller: `serve` of this program as a relayed child.
  std::function<base::Error(const Env&)> relay;
  // agent ...: the agent command line (the arguments after "agent"); it
  // writes its own reply line and gives the exit status.
  std::function<int(const std::vector<std::string>& args)> agent;
  // setup, vm-start, stop, update-tools: the environment command side (the
  // whole command line; it writes its own output and gives the exit
  // status). DefaultCommands runs them on this host's VM layer.
  std::function<int(const Env& env, const std::vector<std::string>& words, const IO& io)>
      environment;
  // shell [FOLDER], claude [FOLDER]: this computer's command line attached
  // to a shell or to Claude Code in the guest (FOLDER, made absolute, a
  // project folder; none: the home folder). Gives the guest program's exit
  // status or the refusal.
  std::function<base::Result<int>(const Env& env, const std::string& kind,
                                  const std::string& folder)>
      host_cli;
};

// The environment commands' words.
inline constexpr std::string_view kEnvironmentCommands[] = {"setup", "vm-start", "stop",
                                                            "update-tools"};

// The table of this build.
Commands DefaultCommands();

// The environment commands of this build: vm::instance::RunCommand for the
// configuration file of env, its lines written to io.out.
int RunEnvironment(const Env& env, const std::vector<std::string>& words, const IO& io);

// Carries out the command line `words` (without the program name). Results
// go to io.out; failures come back as the error. From the configuration
// step on, the process's default event store is set.
base::Error Run(const std::vector<std::string>& words, const Commands& commands, const IO& io);

// Run plus the output rules; gives the exit code.
int Main(const std::vector<std::string>& words, const Commands& commands, const IO& io);

// ---- The handlers of this build --------------------------------------------

base::Error Serve(const Env& env);
base::Error ServeDesktopEntry(const Env& env);
JSONResult ServerEntry(const Env& env);
base::Error Relay(const Env& env);

}  // namespace tolv::entry
