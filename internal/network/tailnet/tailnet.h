// The workbench's tailnet panel: the routes GET /api/tailscale and POST
// /api/tailscale/{action}, which map a few actions onto the tools of the
// guest plugin "tailscale"; the control server choice (control_url.h); the
// install of the guest program and its registration as that plugin.
//
// What the area needs of the service comes in Env; the service wires it in
// one short file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::tailnet {

using Value = json::Value;

// A tool call of the guest program: its result, or the failure.
using ToolCaller =
    std::function<base::Result<Value>(const base::Context& ctx, const std::string& tool, const std::string& args)>;

struct Env {
  std::string profile;  // the configuration directory
  // Under the service lock: whether it is ready, and whether a job runs.
  std::function<std::pair<bool, bool>()> readiness;
  // Starts a job of this kind for the request and answers it.
  std::function<void(web::ResponseWriter& w, web::Request& r, std::string_view kind,
                     std::function<base::Error()> body)>
      launch_request;
  std::function<void(std::string_view text)> set_message;
  std::function<base::Context()> operation_context;
  std::function<bool(const base::Context&)> vm_running;
  std::function<void()> ensure_host_tools;
  std::function<void()> close_host_tools;
  // The running host-tools instance's plugin "tailscale", called as a page
  // does (CallFromView without a limit); fails when there is none.
  ToolCaller plugin_call;
  // The guest link: the one-shot script, the SSH target and command.
  std::function<base::Result<std::string>(const base::Context&, const std::string& script)> guest;
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  // The script rewritten for the guest profile's accounts.
  std::function<base::Result<std::string>(std::string_view script)> linux_template;
  // The standing grant of the grant store.
  std::function<base::Error(const std::string& key, const std::vector<std::string>& permissions)> grant;
  // The gzip payload of the guest program for "amd64" or "arm64";
  // base::ErrNotExist() when this build has none. Absent: the build's own.
  std::function<base::Result<std::string>(std::string_view arch)> payload;
};

// The mark of a refused tool call: a caller answers a call that the user
// did not allow with an error that wraps it.
const base::Error& ErrCallRefused();

// The route's action words and the tools they call.
const std::map<std::string, std::string, std::less<>>& ActionTools();

// The gzip payload of the guest program that this build carries for "amd64"
// or "arm64"; base::ErrNotExist() when it has none.
base::Result<std::string> BuiltInPayload(std::string_view arch);

// The plugin's folder and built-in manifest.
inline constexpr std::string_view kPluginName = "tailscale";
const std::string& BuiltInManifest();

class Tailnet {
 public:
  explicit Tailnet(Env env);

  // The route of both patterns.
  void Handle(web::ResponseWriter& w, web::Request& r);
  std::vector<std::pair<std::string, web::HandlerFunc>> Routes();

  // The replaceable tool caller: when set, it takes the place of the
  // plugin call and counts as an installed program.
  ToolCaller tailnet_tool;

  base::Result<Value> CallTailnet(const base::Context& ctx, const std::string& tool, const std::string& args);
  // The job "tailscale-install".
  base::Error InstallNow();
  base::Error Install();
  // Reinstalls when the guest has the program (an environment update).
  base::Error RefreshInstalled();
  std::string PluginDir() const;
  bool PluginInstalled() const;
  // Writes the manifest when it differs; grants "network" at the first
  // registration. The flag says whether it wrote.
  base::Result<bool> EnsurePlugin();

 private:
  Env env_;
};

}  // namespace tolv::network::tailnet
