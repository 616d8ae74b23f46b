// System dialogs for the native actions: each runs on a thread of its own
// behind the DialogPort, while the action's worker waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {

// At most this many files of a multiple-file dialog are passed on.
inline constexpr size_t kMaxDialogFiles = 128;

// Titles of the dialogs.
inline constexpr std::string_view kStorageFolderTitle = "请选择用于保存镜像和虚拟磁盘的空文件夹";
inline constexpr std::string_view kProjectFolderTitle =
    "仅此文件夹会与QuillBox共享，请选择具体项目文件夹";
inline constexpr std::string_view kShareReadTitle =
    "选择要共享给QuillBox的本机项目文件夹（云端只读）";
inline constexpr std::string_view kShareWriteTitle =
    "选择要共享给QuillBox的本机项目文件夹（云端可读写）";
inline constexpr std::string_view kGuestMediaTitle = "选择 Windows 11 x64 安装镜像";
inline constexpr std::string_view kUploadFilesTitle = "选择要上传到QuillBox的本机文件";
inline constexpr std::string_view kImportThemeTitle = "导入主题";
inline constexpr std::string_view kExportThemeTitle = "导出主题";
inline constexpr std::string_view kDiagnosticsTitle = "导出诊断包";
inline constexpr std::string_view kRecoveryKeyTitle = "保存账户恢复密钥";
inline constexpr std::string_view kDownloadTitle = "将下载另存为到本机";

// Runs one dialog on a new thread and waits for it (without a time limit).
// A thread that cannot be started, or a dialog that ends by an exception,
// gives the matching text; otherwise what the port answered.
base::Result<std::vector<std::string>> RunOnDialogThread(DialogPort& port,
                                                         const DialogRequest& request,
                                                         DialogOwner owner);

// A folder: its path, or none when cancelled.
base::Result<std::optional<std::string>> PickFolder(DialogPort& port, DialogOwner owner,
                                                    std::string_view title);

// Existing files: one, or with `multiple` up to kMaxDialogFiles in the
// order chosen; empty when cancelled.
base::Result<std::vector<std::string>> PickFiles(DialogPort& port, DialogOwner owner,
                                                 std::string_view title, bool multiple,
                                                 std::optional<FileFilter> filter);

// A path to save to, or none when cancelled.
base::Result<std::optional<std::string>> PickSavePath(DialogPort& port, DialogOwner owner,
                                                      std::string_view title,
                                                      std::string_view suggested_name,
                                                      std::string_view default_extension,
                                                      std::optional<FileFilter> filter);

// A file name safe to offer in a save dialog: the last component of the
// trimmed name (either "/" or "\" separates components; none when it is
// empty or ".."), with the characters a file name may not hold replaced by
// "_", and white space and dots trimmed off both ends; `fallback` when
// nothing is left.
std::string SanitizeFileName(std::string_view name, std::string_view fallback);

// A chosen path as text for a reply: its bytes read as UTF-8, each invalid
// sequence replaced by U+FFFD. Command arguments carry the path's own bytes.
std::string PathDisplayText(std::string_view path);

}  // namespace tolv::shell
