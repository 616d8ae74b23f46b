// Diagnostic bundles of the workbench: the merge of a bundle with this
// computer's own events under "desktop/", and the save of a bundle at a path
// the user chose (the `diagnostics` command).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/client.h"

namespace tolv::service::diagnostics {

inline constexpr std::string_view kBundleIncomplete = "诊断包未完整生成，请重新导出";
inline constexpr std::string_view kBundleOutOfScope = "诊断包内容或大小不符合导出范围";
inline constexpr std::string_view kBundleTooLarge = "诊断包超过允许大小";
inline constexpr std::string_view kBundleUnreadable = "无法读取完整诊断包";
inline constexpr std::string_view kTargetNotAbsolute = "请选择本机绝对保存路径";
inline constexpr std::string_view kTargetNotRegular = "请选择普通文件作为保存位置";
inline constexpr std::string_view kRemoteUnavailable = "远程连接不可用，无法导出云端诊断包";
inline constexpr std::string_view kExportSessionFailed = "无法创建诊断导出会话，请重新打开 Tolv";
inline constexpr std::string_view kExportNotFinished = "诊断包导出未完成，请重新打开 Tolv 后重试";
inline constexpr std::string_view kExportUnsupported = "当前后台尚不支持诊断导出，请重启应用";

inline constexpr std::string_view kBundleFailed = "诊断包生成失败，请检查存储权限和剩余空间";

// What the guest collection needs of the environment.
struct GuestAccess {
  std::function<bool()> recovery_pending;             // storage recovery not finished
  std::function<bool(const base::Context&)> running;  // the guest runs
  // Runs a shell line in the guest as the privileged user through the guest
  // link and gives its standard output.
  std::function<base::Result<std::string>(const base::Context&, const std::string& line)> run;
};

struct GuestCollection {
  std::optional<std::string> lines;  // none: no guest/services.log
  std::string text;                  // the manifest's guest_collection
};

// Recent guest journal lines for the full-mode export route, within 8
// seconds of ctx; a null guest means that no environment exists.
GuestCollection CollectGuestLines(const base::Context& ctx, const GuestAccess* guest);

// A bundle of the store in `logs` of dir, in memory, built inside that
// store's lock with this program's version.
base::Result<std::string> BuildBundle(const std::string& dir,
                                      const std::optional<std::string>& guest_lines,
                                      std::string_view guest_collection);

// The merge: the entries of bundle under their own names, then the desktop
// part (a bundle of the store in `logs` of folder, "desktop connection
// service") under "desktop/". Entries from the input are texts from outside:
// event lines are re-encoded and redacted, the guest log and the safety
// report are redacted.
base::Result<std::string> DiagnosticBundleWithDesktop(std::string_view bundle,
                                                      const std::string& folder);

// Merges a forwarded export reply (status 200, a zip) with the events of
// the service's configuration directory config_dir; the reply's body,
// length and Content-Length become the merged bundle's.
base::Error AddDesktopDiagnosticResponse(const std::string& config_dir, web::ClientResponse& reply);

// Merges the saved bundle in fd with the desktop entry's events when
// `desktop-entry/logs` exists in the configuration directory.
base::Error AddDesktopDiagnosticFile(int fd, const std::string& config_dir);

// A running service reached for the export: fetch performs the session and
// connection binding (unless the link flag is set) and sends GET
// /api/diagnostics/export, giving the reply.
struct DiagnosticsService {
  std::function<base::Result<web::ClientResponse>(const std::string& connection_id, bool link)>
      fetch;
  std::function<void()> close;  // closes idle connections; may be empty
};
// Finds the running service of the configuration file; a failure means that
// none answers. The diagnostics command reaches the service through its
// control record (ConnectLocalDiagnosticsService, local_service.h).
using ConnectDiagnosticsService =
    std::function<base::Result<DiagnosticsService>(const std::string& config_path, bool link)>;

struct ExportDiagnosticsOptions {
  std::string config_path;    // absolute path of the configuration file
  std::string connection_id;  // "", "local" or a remote connection id
  std::string target;         // where the bundle is saved
  bool link = false;          // never replace an existing target
  // Empty: no service answers, and the bundle is a host-only one.
  ConnectDiagnosticsService connect;
};

// Saves a bundle at the target path: from the running service, or a
// host-only bundle when none answers.
base::Error ExportDiagnostics(const ExportDiagnosticsOptions& opts);

}  // namespace tolv::service::diagnostics
