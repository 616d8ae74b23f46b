// Small text files the workbench moves through the shell: a theme read from
// or written to a file the user picks, and the account recovery key saved
// once. The workbench never sees a path of this computer.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {

// A theme file holds at most this many bytes (exactly this many is fine).
inline constexpr size_t kThemeFileLimit = 262144;
// A recovery key has 1 to this many characters.
inline constexpr size_t kRecoveryKeyLimit = 256;

inline constexpr std::string_view kThemeTooLargeText = "主题文件不能超过 256 KB。";
inline constexpr std::string_view kThemeUnreadableText = "无法读取所选主题文件。";
inline constexpr std::string_view kThemeNotUtf8Text = "主题文件必须是有效的 UTF-8 文本。";
inline constexpr std::string_view kThemeFormatText = "主题文件格式无效。";
inline constexpr std::string_view kThemeWriteText = "主题文件未能保存，请检查保存位置的权限。";
inline constexpr std::string_view kRecoveryKeyFormatText = "恢复密钥格式无效。";
inline constexpr std::string_view kRecoveryKeyWriteText =
    "恢复密钥未能保存，请检查保存位置的权限。";

// The checks of a theme the workbench wants saved: the size, then one JSON
// object with "format" the text "tolv-theme" and "version" the integer 1.
base::Error CheckThemeText(std::string_view text);

// The checks of a (trimmed) recovery key: 1 to 256 ASCII letters, digits,
// "-" and "_".
base::Error CheckRecoveryKey(std::string_view key);

// Replaces the file at target with bytes: they go into a new file beside it
// (created with `mode`, before the umask, and then set to it exactly when
// `exact_mode`), which is flushed and renamed over the target. On failure
// the temporary file is removed and the target is left as it was.
base::Error ReplaceFileBeside(const std::string& target, std::string_view bytes, unsigned mode,
                              bool exact_mode);

// The actions: importTheme (the chosen file's text, "" when cancelled),
// exportTheme (true, false when cancelled) and saveRecoveryKey (the same).
// Every check runs before any dialog.
base::Result<nlohmann::ordered_json> ImportTheme(DialogPort& port, DialogOwner owner);
base::Result<nlohmann::ordered_json> ExportTheme(DialogPort& port, DialogOwner owner,
                                                 const nlohmann::ordered_json& payload);
base::Result<nlohmann::ordered_json> SaveRecoveryKey(DialogPort& port, DialogOwner owner,
                                                     const nlohmann::ordered_json& payload);

}  // namespace tolv::shell
