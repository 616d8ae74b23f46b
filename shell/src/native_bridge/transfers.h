// Transfers between this computer and the remote environment: each checks
// its request, asks the user where needed, and runs tolv-client once with a
// command line that names the connection. The command's JSON reply is the
// action's result.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/native_bridge/native_bridge.h"

namespace tolv::shell {

// Time limits of the commands.
inline constexpr std::chrono::seconds kShareProjectTimeout{90};
inline constexpr std::chrono::seconds kTransferTimeout{1800};
inline constexpr std::chrono::seconds kDiagnosticsTimeout{60};
inline constexpr std::chrono::seconds kClipboardReleaseTimeout{10};

inline constexpr std::string_view kUploadTargetText = "文件上传目标无效。";
inline constexpr std::string_view kDesktopFileIdText = "文件打开标识无效。";
inline constexpr std::string_view kDownloadIdText = "下载标识无效。";
inline constexpr std::string_view kDownloadOperationText = "下载操作无效。";
inline constexpr std::string_view kShareModeText = "请在云端工作台重新选择共享权限模式。";
inline constexpr std::string_view kConnectionNotReadyText =
    "当前QuillBox连接尚未就绪，请稍后重试。";
inline constexpr std::string_view kClipboardFilesIdText = "剪贴板文件标识无效。";

// A UUID in one of its four standard forms (32 hex digits; 36 with hyphens
// after the 8th, 12th, 16th and 20th digit; that in braces; "urn:uuid:" in
// any letter case followed by the 36-character form), digits in either case.
bool IsUuid(std::string_view text);

// A terminal upload id: exactly 16 characters of 0-9 and a-f.
bool IsTerminalUploadId(std::string_view text);

// The connection a command acts on: the payload's trimmed "connection_id";
// else the running serve child's connection id (as stored, when it is not
// blank); else `fallback`.
std::string ResolveConnectionId(const nlohmann::ordered_json& payload, SidecarState& sidecar,
                                std::string_view fallback);

// The command line of a transfer: the command word, "--json",
// "--connection", the connection id, then the rest.
std::vector<std::string> TransferArgs(std::string_view word, std::string_view connection,
                                      std::vector<std::string> rest);

// Takes the paths of a file selection out of the cache (once).
using TakeSelection = std::function<base::Result<std::vector<std::string>>(std::string_view id)>;

// The actions.
base::Result<nlohmann::ordered_json> UploadHostFiles(const NativeBridgeContext& ctx,
                                                     const nlohmann::ordered_json& payload,
                                                     const TakeSelection& take);
base::Result<nlohmann::ordered_json> DesktopFileAction(const NativeBridgeContext& ctx,
                                                       const nlohmann::ordered_json& payload);
// saveBrowserDownload passes "save" as the operation; browserDownloadAction
// none, so that the payload's "operation" is read.
base::Result<nlohmann::ordered_json> BrowserDownloadAction(
    const NativeBridgeContext& ctx, const nlohmann::ordered_json& payload,
    std::optional<std::string_view> operation);
base::Result<nlohmann::ordered_json> ExportDiagnostics(const NativeBridgeContext& ctx,
                                                       const nlohmann::ordered_json& payload);
base::Result<nlohmann::ordered_json> ShareLocalProject(const NativeBridgeContext& ctx,
                                                       const nlohmann::ordered_json& payload);
// Runs `clipboard-files` for the shared clipboard on the connection the
// payload names (else the running client's, else "local"): release within
// 10 s, send and receive within the transfer limit. The context must
// outlive the runner.
std::function<base::Result<nlohmann::ordered_json>(std::vector<std::string> words)>
ClipboardFilesRunner(const NativeBridgeContext& ctx, const nlohmann::ordered_json& payload);

base::Result<nlohmann::ordered_json> ClipboardSyncRelease(const NativeBridgeContext& ctx,
                                                          const nlohmann::ordered_json& payload);

}  // namespace tolv::shell
