// The page's native commands of the cloud workspace that answer with the
// status object or act on the client: get status, connect, disconnect, the
// human-verification configuration and the framed workbench's native
// actions.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Sets the handlers of cloud_workspace_get_status,
// cloud_workspace_refresh_and_connect, cloud_workspace_disconnect,
// cloud_workspace_captcha_config, cloud_workspace_native_action and the
// sign-in and sign-out commands (signin.h).
// Every member of ops must be set. Call before the first Dispatch.
void InstallCloudWorkspaceCommands(Dispatcher& dispatcher, CloudOps ops, NativeActionPorts ports);

}  // namespace tolv::shell
