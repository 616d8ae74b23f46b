// Desktop file open: a program on a guest desktop asks to open a file or to
// show it in the file manager; the guest desktop's file service keeps the
// wish as a pending open request with an id. Two sides carry it out:
//
// - the route POST /api/input/files/desktop/open of the service that holds
//   the guest claims the request from the guest, turns the guest path into a
//   path on the service's host (or refuses it) and completes refused claims
//   at once;
// - the desktop-file command, run for the desktop window, drives the claim
//   and the completion through the local service of a connection and opens
//   or reveals the file on this computer.
//
// This package holds the route (behind RouteEnv), the path rules and the
// opening on this computer; the desktop-file command that drives a claim
// through the controller client uses them.
//
// Only files inside the user's projects and the environment's Downloads
// folder can be opened, and files of a remote environment not at all (their
// host paths lie on the remote host). An executable regular file (an x bit
// for anyone, "#!" or ELF magic, or a ".desktop" name) is revealed in the
// file manager even when the guest asked to open it: a guest program must not
// be able to run something an agent wrote into a project.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/files/fileopen/desktop_open.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/mounts.h"
#include "internal/foundation/web/http.h"

namespace tolv::files::fileopen {

// ---- Texts ------------------------------------------------------------------------

inline constexpr std::string_view kBadRequestIDText = "文件打开标识无效";
inline constexpr std::string_view kNoFileSessionText = "无法连接文件操作会话";
inline constexpr std::string_view kRemoteFileText =
    "此文件位于远程环境，请先在下载列表中保存到本机";
inline constexpr std::string_view kBadOpenReplyText = "文件打开响应无效";
inline constexpr std::string_view kFileLinkBrokenText = "文件操作连接已中断，请重新打开";
inline constexpr std::string_view kBadFileReplyText = "文件操作响应无效";
inline constexpr std::string_view kOpenRequestGoneText = "文件打开请求已失效，请重新操作";
inline constexpr std::string_view kBadOpenBodyText = "文件打开请求无效";
inline constexpr std::string_view kBadOpenActionText = "文件打开操作无效";
inline constexpr std::string_view kBadDownloadIDText = "下载标识无效";
inline constexpr std::string_view kBadGuestPathText = "文件位置无效";
inline constexpr std::string_view kFileGoneText = "文件已移动、删除或无法访问";
inline constexpr std::string_view kOutsideProjectText = "文件指向 Tolv 项目目录之外，无法打开";
inline constexpr std::string_view kNotRegularProjectText = "请选择 Tolv 项目中的普通文件或文件夹";
inline constexpr std::string_view kNotInProjectText = "只能打开 Tolv 项目目录中的文件和文件夹";
inline constexpr std::string_view kOutsideDownloadsText = "文件指向下载目录之外，无法打开";

// Client folder shares are mounted in the guest under this folder; project
// roots there are never opened on the service's host.
inline constexpr std::string_view kClientProjectsRoot = mounts::kClientSharesDir;

// How long the desktop may take to open or reveal one file.
inline constexpr auto kHostFileLimit = std::chrono::seconds(10);
// How long the route waits for the guest's answer to a claim or completion,
// and for the completion of a refused claim.
inline constexpr auto kGuestFileRequestLimit = std::chrono::minutes(30);
inline constexpr auto kRefusalCompletionLimit = std::chrono::seconds(5);
// The largest reply of the route that the command reads.
inline constexpr size_t kDesktopOpenReplyLimit = 65536;

// ---- Records ---------------------------------------------------------------------

// The route's body.
struct DesktopOpenBody {
  std::string id;
  std::string stage;  // "claim" or "complete"
  std::string error;  // with "complete": "" for success, else the failure's text
};

constexpr auto JsonFields(const DesktopOpenBody*) {
  return json::Fields(json::Field("id", &DesktopOpenBody::id),
                      json::Field("stage", &DesktopOpenBody::stage),
                      json::Field("error", &DesktopOpenBody::error));
}

// The route's answer to a claim; empty members are left out.
struct DesktopFileOpen {
  std::string id;
  std::string path;    // the path on the service's host
  std::string action;  // "open" or "reveal"
  bool handled = false;
};

constexpr auto JsonFields(const DesktopFileOpen*) {
  return json::Fields(json::Field("id", &DesktopFileOpen::id, json::OmitEmpty),
                      json::Field("path", &DesktopFileOpen::path, json::OmitEmpty),
                      json::Field("action", &DesktopFileOpen::action, json::OmitEmpty),
                      json::Field("handled", &DesktopFileOpen::handled, json::OmitEmpty));
}

// ---- Guest paths on the service's host ----------------------------------------

// Open request ids have the form of saved-download ids
// (browser::browser::IsDownloadID): a UUID in either letter case.

// Non-empty, absolute, equal to its cleaned form (no empty, "." or ".."
// element, no trailing slash), and without NUL or backslash.
bool ValidGuestPath(std::string_view path);

// The outcome of one resolver: matched tells whether the path belonged to
// the root or folder it was tried against; a matched path gives the host
// path or the failure.
struct RootMatch {
  bool matched = false;
  std::string path;
  base::Error err;
};

// One project root: the guest path under the guest form of root, resolved
// on the host (links followed) and kept inside the resolved root.
RootMatch ResolveFileWithinRoot(std::string_view guest_path, std::string_view root,
                                std::string_view outside_text, std::string_view not_regular_text);

// The project roots in order, skipping those of client folder shares; the
// first root that holds the path decides.
base::Result<std::string> ResolveProjectFilePath(std::string_view guest_path,
                                                 const std::vector<std::string>& roots);

// The Downloads folder of the environment directory, as configured and then
// resolved: the first whose guest form holds the path decides. An empty
// environment directory, an invalid path or an unresolvable directory does
// not match.
RootMatch ResolveDownloadDirFilePath(std::string_view guest_path,
                                     const std::string& environment_dir);

// What to do with a host path.
struct OpenTarget {
  std::string path;
  std::string action;  // "open" or "reveal"
};

// A download is shown in the file manager, never opened with its
// application: a folder gives "open", a regular file "reveal".
base::Result<OpenTarget> SafeDownloadOpenTarget(const std::string& host_path);

// A claim that names a saved download: the recorded file when it is still
// what was saved, else (with the directory flag) its folder when that is a
// real folder, else the Downloads folder rules for the guest path.
base::Result<OpenTarget> ResolveDesktopDownloadOpen(const std::string& profile,
                                                    const std::string& environment_dir,
                                                    const std::string& download_id,
                                                    std::string_view guest_path, bool directory);

// ---- The route ---------------------------------------------------------------------

// What the route needs of the service core and of the other areas, which
// the core hands in.
struct RouteEnv {
  std::string profile;  // the configuration directory, fixed at start-up
  // Empty while the environment is ready, else the refusal (answered 409).
  std::function<base::Error()> require_ready;
  // The environment directory of the profile.
  std::function<std::string()> environment_dir;
  // The service's lifetime, which bounds the completion of a refused claim.
  std::function<base::Context()> lifetime;
  // Sends one request (method, a path such as "/open-claim", a JSON body)
  // to the file service of the guest desktop session desktop_id for the
  // target ("desktop") and gives the reply, one JSON object as text; fails
  // with the not-built text of the feature while there is no such service.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& desktop_id,
                                          std::string_view target, std::string_view method,
                                          std::string_view path, const std::string& body)>
      guest_files;
  // The guest desktop session that owns a pending request; "" when unknown.
  std::function<std::string(const std::string& request_id)> owner;
  // The host paths of the shared projects followed by the workspace, or the
  // failure of reading the project list; none without projects.
  std::function<base::Result<std::vector<std::string>>()> project_paths;
};

// The pattern of the route.
inline constexpr std::string_view kDesktopOpenPattern = "POST /api/input/files/desktop/open";

// POST /api/input/files/desktop/open.
void HandleDesktopFileOpen(const RouteEnv& env, web::ResponseWriter& w, web::Request& r);

// ---- This computer -------------------------------------------------------------

// Whether a regular file must be revealed instead of opened: an x bit for
// anyone, a "#!" or ELF start, or a ".desktop" name (any letter case). A file
// that cannot be read counts as one.
bool RevealInsteadOfOpen(const std::string& host_path);

// Opens or reveals an existing file or folder of this computer within
// kHostFileLimit (the caller's context may end it sooner): "reveal", and an
// "open" of a file that RevealInsteadOfOpen names, reveal; any other action
// opens. The tasks run on group.
base::Error OpenHostFile(const base::Context& ctx, base::TaskGroup& group,
                         const DesktopShell& shell, const std::string& host_path,
                         std::string_view action);

}  // namespace tolv::files::fileopen
