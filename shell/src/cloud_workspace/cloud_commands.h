// The page's native commands of the cloud workspace that answer with the
// status object or act on the client: get status, connect, disconnect, the
// human-verification configuration and the framed workbench's native
// actions.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/app/commands.h"
#include "shell/src/cloud_workspace/status.h"
#include "shell/src/native_bridge/native_bridge.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {

// The refusal of a connect while the workspace is not active.
inline constexpr std::string_view kWorkspaceNotActiveText =
    "QuillBox工作区已冻结或已到期，恢复后才能连接。";

// The control plane's verification configuration path.
inline constexpr std::string_view kCaptchaConfigPath = "/api/v1/auth/lm-captcha-config";

// The command's answer {"required", "provider", "supported",
// "verifyBaseUrl"} for the control plane's reply (any JSON value). The
// verification site is checked against the configured verification hosts.
nlohmann::ordered_json CaptchaConfigReply(const nlohmann::ordered_json& reply);

// What the native actions need besides the application state: the desktop's
// dialogs and clipboard (both must outlive the dispatcher), and whether the
// source tree is searched for tolv-client (the real program only).
struct NativeActionPorts {
  DialogPort* dialogs = nullptr;
  ClipboardPort* clipboard = nullptr;
  bool development_fallback = false;
  // Runs one action; DispatchNativeAction unless a test puts its own here.
  std::function<base::Result<nlohmann::ordered_json>(const NativeBridgeContext& ctx,
                                                     std::string_view action,
                                                     const nlohmann::ordered_json& payload)>
      dispatch = DispatchNativeAction;
};

// The status the page asks for first (cloud_workspace_get_status with
// refresh and autoConnect), started while the window is still being built,
// so that the stored session's refresh and the workbench client's start
// overlap the window's own start-up. The page's first such request takes
// this answer, running or finished, instead of starting the same work a
// second time. An answer that finished longer than kFresh before it is asked
// for is dropped, and the request runs the routine itself.
class BootStatus : public std::enable_shared_from_this<BootStatus> {
 public:
  static constexpr std::chrono::seconds kFresh{5};

  // Runs the status routine with refresh and autoConnect on the runtime's
  // blocking pool. Call at most once, on an object owned by a shared_ptr.
  void Start(std::shared_ptr<const CloudOps> ops, std::shared_ptr<CoreState> core,
             std::optional<std::string> resource_dir, CommandRuntime& runtime);
  // The started answer, at most once; nullopt when nothing was started,
  // it was taken already or it is stale.
  std::optional<std::shared_future<base::Result<nlohmann::ordered_json>>> Take();
  // The started answer when it has finished, is fresh and is a status, at
  // most once (as Take); nullopt otherwise, and then a running or failed
  // answer stays for the page's own request.
  std::optional<nlohmann::ordered_json> TakeIfDone();

 private:
  void Finish();

  std::mutex mu_;
  std::shared_future<base::Result<nlohmann::ordered_json>> answer_;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> finished_;    // guarded by mu_
};

// Starts the page's first status: the status routine with refresh and
// autoConnect on runtime's blocking pool, with ops and core (and the
// resource folder of core). runtime must outlive the commands. Null
// without core.
std::shared_ptr<BootStatus> StartBootStatus(CloudOps ops, std::shared_ptr<CoreState> core,
                                            CommandRuntime& runtime);

// Sets the handlers of cloud_workspace_get_status,
// cloud_workspace_refresh_and_connect, cloud_workspace_disconnect,
// cloud_workspace_captcha_config, cloud_workspace_native_action and the
// sign-in and sign-out commands (signin.h).
// Every member of ops must be set. Call before the first Dispatch. The
// page's first status request takes boot's answer when there is one.
void InstallCloudWorkspaceCommands(Dispatcher& dispatcher, CloudOps ops, NativeActionPorts ports,
                                   std::shared_ptr<BootStatus> boot = nullptr);

}  // namespace tolv::shell
