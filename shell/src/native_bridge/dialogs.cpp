/*
 * Shows folder, open and save dialogs through a DialogPort and turns the paths it reports into
 * what callers need; it also cleans up file names and path texts. Each Pick function fills a
 * DialogRequest and hands it to RunOnDialogThread, which runs Show on a thread of its own while
 * the caller waits. A failure comes back as an error, while a dialog that yields no path is a
 * success with an empty result.
 */
#include "shell/src/native_bridge/dialogs.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "internal/foundation/base/text.h"

namespace tolv::shell {

base::Result<std::vector<std::string>> RunOnDialogThread(DialogPort& port,
                                                         const DialogRequest& request,
                                                         DialogOwner owner) {
  // Written by the dialog thread and read here only after join, which orders the two accesses, so
  // no lock is needed.
  base::Result<std::vector<std::string>> outcome = base::Fail("系统对话框线程异常退出。");
  std::thread thread;
  try {
    thread = std::thread([&] {
      // Thread names are limited to 15 bytes.
      ::pthread_setname_np(::pthread_self(), "quillbox-dialog");
      // An exception leaving a thread's function would end the whole process, so it becomes an
      // error result instead.
      try {
        outcome = port.Show(request, owner);
      } catch (...) {
        outcome = base::Fail("系统对话框线程异常退出。");
      }
    });
  } catch (const std::system_error& e) {
    // The constructor threw, so no thread exists and there is nothing to join.
    return base::Fail("无法创建系统对话框线程：" + e.code().message());
  }
  // The lambda holds references to this function's locals and parameters, so it must finish before
  // they go away; destroying a thread that is still joinable would also terminate the process.
  thread.join();
  return outcome;
}

namespace {

// The one path of a folder or save dialog; an empty path counts as none.
base::Result<std::optional<std::string>> SinglePath(
    base::Result<std::vector<std::string>> outcome) {
  if (!outcome) return base::Fail(outcome.error());
  // Only the first entry counts: {"", "/a"} gives none, whereas PickFiles would skip the blank and
  // return "/a".
  if (outcome->empty() || outcome->front().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(outcome->front()));
}

}  // namespace

base::Result<std::optional<std::string>> PickFolder(DialogPort& port, DialogOwner owner,
                                                    std::string_view title) {
  DialogRequest request;
  request.kind = DialogKind::Folder;
  request.title = std::string(title);
  return SinglePath(RunOnDialogThread(port, request, owner));
}

base::Result<std::vector<std::string>> PickFiles(DialogPort& port, DialogOwner owner,
                                                 std::string_view title, bool multiple,
                                                 std::optional<FileFilter> filter) {
  DialogRequest request;
  request.kind = DialogKind::Open;
  request.title = std::string(title);
  request.multiple = multiple;
  request.filter = std::move(filter);
  auto outcome = RunOnDialogThread(port, request, owner);
  if (!outcome) return outcome;
  std::vector<std::string> paths;
  // Applied to the paths kept, not to those reported: with multiple off, {"", "/a", "/b"} gives
  // {"/a"}.
  const size_t limit = multiple ? kMaxDialogFiles : 1;
  for (std::string& path : *outcome) {
    if (paths.size() == limit) break;
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

base::Result<std::optional<std::string>> PickSavePath(DialogPort& port, DialogOwner owner,
                                                      std::string_view title,
                                                      std::string_view suggested_name,
                                                      std::string_view default_extension,
                                                      std::optional<FileFilter> filter) {
  DialogRequest request;
  request.kind = DialogKind::Save;
  request.title = std::string(title);
  request.suggested_name = std::string(suggested_name);
  request.default_extension = std::string(default_extension);
  request.filter = std::move(filter);
  return SinglePath(RunOnDialogThread(port, request, owner));
}

namespace {

bool ForbiddenInFileName(int32_t r) {
  switch (r) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      // Control characters: below 0x20, DEL, and 0x80 to 0x9F.
      return r < 0x20 || (r >= 0x7F && r <= 0x9F);
  }
}

// The last component of a path whose separators are "/" and "\": empty
// components and "." are skipped; none when nothing is left or the last
// component is "..".
std::string_view LastComponent(std::string_view path) {
  // Works from the end, cutting one component per turn, so it finishes once no separator is left.
  // For "a\b/./" it skips the empty part and ".", then returns "b". The result is a view into the
  // caller's string.
  while (!path.empty()) {
    size_t sep = path.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
    if (last.empty() || last == ".") continue;
    if (last == "..") return {};
    return last;
  }
  return {};
}

}  // namespace

std::string SanitizeFileName(std::string_view name, std::string_view fallback) {
  std::string valid = base::ToValidUTF8(name);
  // last points into valid, which therefore has to stay a named local until the loop below is
  // done.
  std::string_view last = LastComponent(base::TrimSpace(valid));
  std::string replaced;
  replaced.reserve(last.size());
  for (size_t i = 0; i < last.size();) {
    size_t len = 1;
    // len receives the rune's byte count, so a forbidden rune of two bytes becomes a single
    // underscore.
    int32_t r = base::DecodeRune(last, i, &len);
    if (ForbiddenInFileName(r)) {
      replaced.push_back('_');
    } else {
      replaced.append(last.substr(i, len));
    }
    i += len;
  }
  // Trim white space and dots from both ends, rune by rune.
  std::string_view rest = replaced;
  // Removing dots can expose white space and the reverse, so this repeats until a turn changes
  // nothing: ". .name. ." becomes " .name. ", then "name".
  for (;;) {
    std::string_view before = rest;
    rest = base::TrimSpace(rest);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest == before) break;
  }
  // Reached for names such as "..." or "a/.."; the fallback is returned as given, without any of
  // the cleaning above.
  if (rest.empty()) return std::string(fallback);
  return std::string(rest);
}

// Invalid bytes are replaced, so the result can differ from the real path and is meant for
// showing, not for opening the file.
std::string PathDisplayText(std::string_view path) { return base::ToValidUTF8(path); }

}  // namespace tolv::shell
