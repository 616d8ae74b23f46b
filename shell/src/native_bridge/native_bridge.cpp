/*
 * Finds an action by name in one table and runs its handler with the caller's context and JSON
 * payload. Handlers share one signature, so functions that need only part of the context, such as
 * the clipboard, are wrapped in small lambdas that pick that part out. PayloadText and PayloadFlag
 * turn a missing or wrongly typed value into empty text or false, so handlers that use them meet
 * no JSON type errors. The table and the clipboard memory are built on first use and kept until
 * the process ends.
 */
#include "shell/src/native_bridge/native_bridge.h"

#include <functional>
#include <map>

#include "internal/foundation/base/text.h"
#include "shell/src/app/config.h"
#include "shell/src/app/link_opener.h"
#include "shell/src/native_bridge/clipboard.h"
#include "shell/src/native_bridge/dialogs.h"
#include "shell/src/native_bridge/file_selections.h"
#include "shell/src/native_bridge/theme_files.h"
#include "shell/src/native_bridge/transfers.h"

namespace tolv::shell {

// The result is a string of its own, so it may outlive the payload. Nothing is converted: {"k": 1}
// gives the same empty text as an absent key, and callers cannot tell the two apart.
std::string PayloadText(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  // get_ref throws when the value is not a string, so the type test has to come first.
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

// The text "true" and the number 1 both count as false. The tests run left to right, so get<bool>,
// which throws on other types, sees only a boolean.
bool PayloadFlag(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

namespace {

using Action = std::function<base::Result<Json>(const NativeBridgeContext&, const Json& payload)>;

// Also the answer to a permission request, which therefore changes nothing. The keys keep this
// order when serialized.
Json NotificationStatus() {
  return Json{
      {"supported", false}, {"permission", "denied"}, {"canOpenSettings", true}, {"sound", false}};
}

base::Result<Json> OpenWebSite() {
  auto opened = OpenAllowedLink(settings::kWebSiteUrl);
  if (!opened) return base::Fail(opened.error());
  return Json(true);
}

// Only the exact purpose "environmentStorage", after trimming, selects the storage title; another
// purpose or none gives the project title.
base::Result<Json> ChooseFolder(const NativeBridgeContext& ctx, const Json& payload) {
  std::string_view title = PayloadText(payload, "purpose") == "environmentStorage"
                               ? kStorageFolderTitle
                               : kProjectFolderTitle;
  auto folder = PickFolder(ctx.dialogs, ctx.owner, title);
  if (!folder) return base::Fail(folder.error());
  // A failed dialog was returned above; an empty optional here means the user cancelled and is
  // answered with "". PathDisplayText matters because a path may hold bytes that are not UTF-8,
  // which the JSON library refuses to serialize by default.
  return Json(*folder ? PathDisplayText(**folder) : std::string());
}

base::Result<Json> ChooseGuestMedia(const NativeBridgeContext& ctx, const Json&) {
  auto files = PickFiles(ctx.dialogs, ctx.owner, kGuestMediaTitle, false,
                         FileFilter{"Windows ISO (*.iso)", "*.iso"});
  if (!files) return base::Fail(files.error());
  // Several files were not allowed, so the front entry is the whole choice; an empty list means
  // cancelled.
  return Json(files->empty() ? std::string() : PathDisplayText(files->front()));
}

// The chosen files become a selection; the workbench gets its id and count.
base::Result<Json> ChooseUploadFiles(const NativeBridgeContext& ctx, const Json& payload) {
  // Without a file filter the dialog does not narrow the choice to one type.
  auto files = PickFiles(ctx.dialogs, ctx.owner, kUploadFilesTitle,
                         PayloadFlag(payload, "multiple"), std::nullopt);
  if (!files) return base::Fail(files.error());
  return FileSelectionFromDialog(ctx.selections, std::move(*files));
}

// The host clipboard is one per process, and so is what the shared
// clipboard actions remember of it.
ClipboardSyncMemory& SharedClipboardMemory() {
  // Allocated once and not deleted, so no destructor runs at exit while a worker might still use
  // it. C++ makes the first initialization thread-safe.
  static auto* memory = new ClipboardSyncMemory;
  return *memory;
}

// std::less<> lets find take a string_view without building a string. The map is const once built,
// so concurrent dispatches can search it without a lock.
const std::map<std::string, Action, std::less<>>& ActionTable() {
  static const auto* table = new std::map<std::string, Action, std::less<>>{
      {"shareLocalProject", ShareLocalProject},
      {"chooseFolder", ChooseFolder},
      {"chooseGuestMedia", ChooseGuestMedia},
      {"chooseUploadFiles", ChooseUploadFiles},
      {"uploadHostFiles",
       [](const NativeBridgeContext& ctx, const Json& p) {
         // The callback captures the context by reference, so it must not be kept beyond this
         // call.
         return UploadHostFiles(ctx, p,
                                [&](std::string_view id) { return ctx.selections.Take(id); });
       }},
      {"saveBrowserDownload", [](const NativeBridgeContext& ctx,
                                 const Json& p) { return BrowserDownloadAction(ctx, p, "save"); }},
      {"browserDownloadAction",
       [](const NativeBridgeContext& ctx, const Json& p) {
         // With no fixed operation, it is read from the payload; saveBrowserDownload above shares
         // the function but fixes it to "save".
         return BrowserDownloadAction(ctx, p, std::nullopt);
       }},
      {"desktopFileAction", DesktopFileAction},
      {"exportDiagnostics", ExportDiagnostics},
      {"importTheme", [](const NativeBridgeContext& ctx,
                         const Json&) { return ImportTheme(ctx.dialogs, ctx.owner); }},
      {"exportTheme", [](const NativeBridgeContext& ctx,
                         const Json& p) { return ExportTheme(ctx.dialogs, ctx.owner, p); }},
      {"saveRecoveryKey", [](const NativeBridgeContext& ctx,
                             const Json& p) { return SaveRecoveryKey(ctx.dialogs, ctx.owner, p); }},
      {"clipboardSyncCancel",
       [](const NativeBridgeContext&, const Json&) { return ClipboardSyncCancel(); }},
      {"clipboardRead",
       [](const NativeBridgeContext& c, const Json&) { return ClipboardRead(c.clipboard); }},
      {"clipboardWrite",
       [](const NativeBridgeContext& c, const Json& p) { return ClipboardWrite(c.clipboard, p); }},
      {"clipboardRevision",
       [](const NativeBridgeContext& c, const Json&) { return ClipboardRevision(c.clipboard); }},
      {"clipboardSyncRead",
       [](const NativeBridgeContext& c, const Json& p) {
         // Must be the same memory that clipboardSyncWrite gets, since reads and writes rely on
         // what the other has recorded.
         return ClipboardSyncRead(c.clipboard, p, SharedClipboardMemory(),
                                  ClipboardFilesRunner(c, p));
       }},
      {"clipboardSyncWrite",
       [](const NativeBridgeContext& c, const Json& p) {
         return ClipboardSyncWrite(c.clipboard, p, SharedClipboardMemory(),
                                   ClipboardFilesRunner(c, p));
       }},
      {"clipboardReadContent",
       [](const NativeBridgeContext& c, const Json&) {
         return ClipboardReadContent(c.clipboard, c.selections);
       }},
      {"clipboardSyncRelease", ClipboardSyncRelease},
      {"accountDevice",
       [](const NativeBridgeContext&, const Json& p) -> base::Result<Json> {
         // The value is trimmed but case counts: " status " passes, "Status" is refused.
         if (PayloadText(p, "operation") != "status") {
           return base::Fail("QuillBox桌面端请使用主界面账号登录或恢复密钥。");
         }
         return Json{{"supported", false}};
       }},
      {"appUpdate",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> {
         return Json{
             {"phase", "manual"},
             {"currentVersion", kAppVersion},
             {"message", "QuillBox使用独立安装包更新；更新客户端不会影响云端环境与项目文件。"}};
       }},
      {"notificationStatus",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> {
         return NotificationStatus();
       }},
      {"requestNotificationPermission",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> {
         return NotificationStatus();
       }},
      {"showNotification",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> {
         // The payload is not read; the reply just says that nothing was delivered.
         return Json{{"delivered", false}, {"permission", "denied"}};
       }},
      {"openNotificationSettings",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> {
         // An Error converts to true when it holds a failure, so the branch is the failing case.
         if (base::Error err = OpenNotificationSettings()) return base::Fail(err);
         return Json(true);
       }},
      {"remoteInput",
       [](const NativeBridgeContext&, const Json& p) -> base::Result<Json> {
         // The reply has two shapes: an object when the flag is true, otherwise a bare false.
         if (PayloadFlag(p, "returnFocus")) return Json{{"returnedFocus", false}};
         return Json(false);
       }},
      {"refreshLanguage",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> { return Json(true); }},
      {"workbenchReady",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> { return Json(true); }},
      {"appearance",
       [](const NativeBridgeContext&, const Json&) -> base::Result<Json> { return Json(true); }},
      {"appReference", [](const NativeBridgeContext&, const Json&) { return OpenWebSite(); }},
      {"guestInstallReference",
       [](const NativeBridgeContext&, const Json&) { return OpenWebSite(); }},
      {"openExternalUrl",
       [](const NativeBridgeContext&, const Json& p) -> base::Result<Json> {
         // A missing url reaches the link check as empty text. Unlike OpenWebSite, success returns
         // the value from OpenAllowedLink instead of true.
         auto opened = OpenAllowedLink(PayloadText(p, "url"));
         if (!opened) return base::Fail(opened.error());
         return Json(std::move(*opened));
       }},
  };
  return *table;
}

}  // namespace

// The name is not trimmed or folded, so " appUpdate" is unknown. The handler runs on the calling
// thread, and its result or error is returned unchanged.
base::Result<Json> DispatchNativeAction(const NativeBridgeContext& ctx, std::string_view action,
                                        const Json& payload) {
  const auto& table = ActionTable();
  auto it = table.find(action);
  if (it == table.end()) {
    return base::Fail("当前桌面端暂不支持该原生操作（" + std::string(action) + "）。");
  }
  return it->second(ctx, payload);
}

}  // namespace tolv::shell
