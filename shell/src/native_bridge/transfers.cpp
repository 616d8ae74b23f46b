/*
 * Checks a workbench request, asks for a path where one is needed, and turns the result into one
 * tolv-client command line. Identifiers, operations and modes are checked before a dialog opens or
 * a command starts, so a refused request has no side effect. The connection comes from
 * ResolveConnectionId, the arguments from TransferArgs, and Run carries out the command and passes
 * on its JSON reply or error text. A cancelled dialog ends the action with a successful "canceled"
 * reply and starts no command.
 */
#include "shell/src/native_bridge/transfers.h"

#include "internal/foundation/base/text.h"
#include "shell/src/native_bridge/dialogs.h"
#include "shell/src/sidecar/client_command.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36-character form: hyphens after the 8th, 12th, 16th and 20th digit.
bool IsHyphenatedUuid(std::string_view s) {
  // The exact length comes first, so the loop meets all four hyphen positions. Index 13 is the
  // hyphen after the 12th digit, as the hyphen at index 8 takes one place too.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Blocks until the command has ended or timed out, and turns the plain error text of
// RunClientCommand into a base error.
base::Result<Json> Run(const NativeBridgeContext& ctx, std::vector<std::string> args,
                       std::chrono::seconds timeout) {
  auto reply = RunClientCommand(ctx.sidecar, ctx.search, args, timeout);
  if (!reply) return base::Fail(reply.error());
  return std::move(*reply);
}

Json Canceled() { return Json{{"canceled", true}}; }

}  // namespace

// The length alone selects the form, so the fixed substr offsets below stay in range: 38 is 36
// plus two braces, and 45 is the 9 characters of "urn:uuid:" plus 36.
bool IsUuid(std::string_view s) {
  switch (s.size()) {
    case 32:
      for (char c : s) {
        if (!IsHex(c)) return false;
      }
      return true;
    case 36:
      return IsHyphenatedUuid(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && IsHyphenatedUuid(s.substr(1, 36));
    case 45:
      return base::AsciiEqualFold(s.substr(0, 9), "urn:uuid:") && IsHyphenatedUuid(s.substr(9));
    default:
      return false;
  }
}

bool IsTerminalUploadId(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    // IsHex would not do here, since it also takes A-F and this id is lower case only.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ResolveConnectionId(const Json& payload, SidecarState& sidecar,
                                std::string_view fallback) {
  std::string id = PayloadText(payload, "connection_id");
  if (!id.empty()) return id;
  // Only the read of the recorded child's id happens under the lock.
  if (auto state = sidecar.LockState()) {
    if (const auto& serve = (*state)->serve) {
      // Trimming serves only the blank test. The returned string is copied while the lock is held,
      // so it stays valid when the child's record changes later.
      if (!base::TrimSpace(serve->connection_id).empty()) return serve->connection_id;
    }
  }
  return std::string(fallback);
}

// For example, "browser-file" on "local" with {"open", id} gives browser-file --json --connection
// local open id. The rest keeps its order, which the callers use for positional arguments.
std::vector<std::string> TransferArgs(std::string_view word, std::string_view connection,
                                      std::vector<std::string> rest) {
  std::vector<std::string> args{std::string(word), "--json", "--connection",
                                std::string(connection)};
  for (std::string& r : rest) args.push_back(std::move(r));
  return args;
}

base::Result<Json> UploadHostFiles(const NativeBridgeContext& ctx, const Json& payload,
                                   const TakeSelection& take) {
  const std::string target = PayloadText(payload, "target");
  const std::string id = PayloadText(payload, "id");
  bool target_ok = target == "browser" || target == "desktop" ||
                   (target == "terminal" && IsTerminalUploadId(id));
  if (!target_ok) return base::Fail(base::Error::New(kUploadTargetText));
  // take hands out a selection once, so it runs only after the target has passed; a refused target
  // leaves the selection for another try.
  auto paths = take(PayloadText(payload, "selection"));
  if (!paths) return base::Fail(paths.error());
  // The id keeps its place even when it is empty, as it may be for browser and desktop. Two files
  // for the browser give "browser", "", then the two paths.
  std::vector<std::string> rest{target, id};
  // The paths go to the command with their own bytes.
  for (std::string& p : *paths) rest.push_back(std::move(p));
  return Run(ctx,
             TransferArgs("upload-files", ResolveConnectionId(payload, ctx.sidecar, "local"),
                          std::move(rest)),
             kTransferTimeout);
}

base::Result<Json> DesktopFileAction(const NativeBridgeContext& ctx, const Json& payload) {
  const std::string id = PayloadText(payload, "id");
  if (!IsUuid(id)) return base::Fail(base::Error::New(kDesktopFileIdText));
  return Run(ctx,
             TransferArgs("desktop-file", ResolveConnectionId(payload, ctx.sidecar, "local"), {id}),
             kTransferTimeout);
}

base::Result<Json> BrowserDownloadAction(const NativeBridgeContext& ctx, const Json& payload,
                                         std::optional<std::string_view> fixed_operation) {
  const std::string id = PayloadText(payload, "id");
  if (!IsUuid(id)) return base::Fail(base::Error::New(kDownloadIdText));
  // A fixed operation wins over the payload's "operation", which is then not read.
  const std::string operation =
      fixed_operation ? std::string(*fixed_operation) : PayloadText(payload, "operation");
  if (operation != "save" && operation != "open" && operation != "reveal") {
    return base::Fail(base::Error::New(kDownloadOperationText));
  }
  // Settled before the dialog opens, so a serve child that changes while the user picks a place
  // does not redirect the download.
  const std::string connection = ResolveConnectionId(payload, ctx.sidecar, "local");
  if (operation != "save") {
    return Run(ctx, TransferArgs("browser-file", connection, {operation, id}), kTransferTimeout);
  }
  auto path =
      PickSavePath(ctx.dialogs, ctx.owner, kDownloadTitle,
                   SanitizeFileName(PayloadText(payload, "name"), "download"), "", std::nullopt);
  if (!path) return base::Fail(path.error());
  // path is a result around an optional: the outer level failed or not, the inner one is empty on
  // cancel. Hence the double dereference once both are checked.
  if (!*path) return Canceled();
  return Run(ctx, TransferArgs("browser-file", connection, {"save", id, std::move(**path)}),
             kTransferTimeout);
}

base::Result<Json> ExportDiagnostics(const NativeBridgeContext& ctx, const Json& payload) {
  auto path = PickSavePath(ctx.dialogs, ctx.owner, kDiagnosticsTitle, "tolv-diagnostics.zip", "zip",
                           FileFilter{"诊断包 (*.zip)", "*.zip"});
  if (!path) return base::Fail(path.error());
  if (!*path) return Canceled();
  return Run(ctx,
             TransferArgs("diagnostics", ResolveConnectionId(payload, ctx.sidecar, "local"),
                          {std::move(**path)}),
             kDiagnosticsTimeout);
}

base::Result<Json> ShareLocalProject(const NativeBridgeContext& ctx, const Json& payload) {
  const std::string mode = PayloadText(payload, "mode");
  if (mode != "read" && mode != "write") return base::Fail(base::Error::New(kShareModeText));
  // The fallback is empty here and not "local": without a named or running connection the request
  // is refused before the folder picker opens.
  const std::string connection = ResolveConnectionId(payload, ctx.sidecar, "");
  if (connection.empty()) return base::Fail(base::Error::New(kConnectionNotReadyText));
  auto folder =
      PickFolder(ctx.dialogs, ctx.owner, mode == "read" ? kShareReadTitle : kShareWriteTitle);
  if (!folder) return base::Fail(folder.error());
  if (!*folder) return Canceled();
  return Run(ctx, TransferArgs("share-project", connection, {mode, std::move(**folder)}),
             kShareProjectTimeout);
}

std::function<base::Result<Json>(std::vector<std::string> words)> ClipboardFilesRunner(
    const NativeBridgeContext& ctx, const Json& payload) {
  // The connection is resolved once, when the runner is made, so later calls stay on it even if
  // the serve child changes.
  return [&ctx, connection = ResolveConnectionId(payload, ctx.sidecar, "local")](
             std::vector<std::string> words) {
    // Read before words is moved into the argument list on the next line, after which its content
    // can no longer be relied on.
    const bool release = !words.empty() && words.front() == "release";
    return Run(ctx, TransferArgs("clipboard-files", connection, std::move(words)),
               release ? kClipboardReleaseTimeout : kTransferTimeout);
  };
}

base::Result<Json> ClipboardSyncRelease(const NativeBridgeContext& ctx, const Json& payload) {
  const std::string files = PayloadText(payload, "files");
  if (!IsUuid(files)) return base::Fail(base::Error::New(kClipboardFilesIdText));
  auto reply = ClipboardFilesRunner(ctx, payload)({"release", files});
  if (!reply) return reply;
  // The command's own reply is dropped; the caller learns only that the release succeeded.
  return Json{{"ok", true}};
}

}  // namespace tolv::shell
