/*
 * Saves, opens or reveals one finished browser download for a bound connection. Opening and
 * revealing need a file on this computer: for a local connection the service names its path, for a
 * remote one the copy must have been saved earlier. Saving streams the content to the chosen path
 * and records it in the download list, and that record is what a later open or reveal of a remote
 * download looks up. The steps up to the binding are the same for the three actions, and one
 * deadline covers the whole command.
 */
#include "internal/files/fileopen/browser_file_command.h"

#include <climits>
#include <cstdlib>
#include <optional>

#include "internal/foundation/base/task_group.h"
#include "internal/browser/browser/downloaded_file.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/browser/browser/saved_list.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/files/fileopen/desktop_file.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/gateway.h"

namespace tolv::files::fileopen {
namespace {

using hosts::controller::ConnectController;
using hosts::controller::ControllerClient;

constexpr auto kCommandTimeout = std::chrono::minutes(30);
// Stands in saved_at where the returned record gives no time of saving.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

base::Error Refusal(std::string_view text) { return base::Error::New(std::string(text)); }

struct DownloadReply {
  std::string id;
  std::string name;
  std::string path;
};
constexpr auto JsonFields(const DownloadReply*) {
  return json::Fields(json::Field("id", &DownloadReply::id), json::Field("name", &DownloadReply::name),
                      json::Field("path", &DownloadReply::path));
}

}  // namespace

base::Result<browser::browser::SavedDownload> BrowserFileForConnection(const BrowserFileOptions& options) {
  // Checked before connecting; the id later becomes part of two request paths.
  if (!browser::browser::IsDownloadID(options.download_id) ||
      (options.action != "save" && options.action != "open" && options.action != "reveal")) {
    return base::Fail(Refusal("下载操作无效"));
  }
  const std::string config_dir = platform::DirOf(options.config_path);
  auto connected = ConnectController(config_dir);
  if (!connected) return base::Fail(connected.error());
  ControllerClient& c = **connected;
  // Destroying the client closes its idle connections on every way out.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommandTimeout);
  // Cancels the context on each return below, which also ends its timer.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } end{cancel};

  auto session = OpenSession(c, ctx);
  if (!session || session->status != 200) return base::Fail(Refusal("无法连接下载会话"));
  auto bound = BindConnection(c, ctx, options.connection_id);
  if (!bound) return base::Fail(bound.error());
  std::string profile = config_dir;
  // A local connection through the desktop gateway uses the folder above: with the configuration
  // in /a/b, the profile is /a.
  if (bound->desktop_gateway && bound->mode == "local") profile = platform::DirOf(config_dir);
  auto store = hosts::remote::ClientDownloadProfile(profile, *bound);
  if (!store) return base::Fail(store.error());

  browser::browser::SavedDownload record;
  const bool remote = bound->mode == "remote";
  if (remote && options.action != "save") {
    auto saved = browser::browser::ReadSavedDownload(*store, options.download_id);
    // The saved record must come from the instance now bound; a record with the same id from
    // another instance is treated as not saved.
    if (!saved || saved->instance_id != bound->instance_id)
      return base::Fail(Refusal("请先将文件另存为到本机，再打开或显示所在位置"));
    record = std::move(*saved);
  } else {
    DownloadReply reply;
    auto called = hosts::controller::CallReason(c, ctx, "GET",
                                         "/api/browser/files/downloads/" + options.download_id,
                                         hosts::controller::NoBody(),
                                         hosts::controller::Into(reply));
    if (!called || called->status != 200)
      return base::Fail(Refusal("下载文件不可用，请确认 Tolv 已解锁且下载已完成"));
    record.id = reply.id;
    record.name = reply.name;
    // A remote path names a file on the other machine, so it is left out of the record.
    record.path = remote ? std::string() : reply.path;
    // Stored with the record on save, so that the check above can match it when the file is opened
    // later.
    if (remote) record.instance_id = bound->instance_id;
    record.saved_at = kZeroTime;
  }

  if (options.action != "save") {
    // Opened just to learn whether the file is still there and readable; the descriptor is closed
    // at once, and OpenHostFile works from the path.
    auto fd = browser::browser::OpenDownloadedFile(record.path);
    if (!fd) return base::Fail(Refusal("文件已移动、删除或无法访问"));
    fd->reset();
    base::TaskGroup group;
    // A shell passed in the options takes precedence over the system's, so a caller can supply its
    // own.
    const files::fileopen::DesktopShell shell =
        options.shell.open ? options.shell : files::fileopen::SystemDesktopShell();
    base::Error opened = files::fileopen::OpenHostFile(ctx, group, shell, record.path, options.action);
    group.Close();
    if (opened) return base::Fail(opened);
    return record;
  }

  const std::string& dest = options.destination;
  const size_t slash = dest.rfind('/');
  const std::string leaf = slash == std::string::npos ? dest : dest.substr(slash + 1);
  // The order counts: front() may not be called on an empty string. Past this line the path starts
  // with a slash, so slash is a real position.
  if (dest.empty() || dest.front() != '/' || leaf.empty() || leaf == "." || leaf == "..")
    return base::Fail(Refusal("保存位置无效"));
  // For /a.txt the slash is at 0 and substr would give an empty folder, so the root is named
  // outright.
  const std::string folder = slash == 0 ? "/" : dest.substr(0, slash);
  char resolved[PATH_MAX];
  // Just the folder is resolved, and it must exist. The leaf is not, as the file may be new.
  if (::realpath(folder.c_str(), resolved) == nullptr) return base::Fail(Refusal("所选保存文件夹已不可用"));
  // The root is turned into an empty string so that /a.txt does not become //a.txt.
  const std::string target = (std::string(resolved) == "/" ? "" : std::string(resolved)) + "/" + leaf;

  auto req = NewControllerRequest(c, ctx, "GET",
                                  "/api/browser/files/downloads/" + options.download_id + "/content");
  if (!req) return base::Fail(Refusal("无法读取下载文件，请重试"));
  req->header.Set("Origin", c.origin);
  auto resp = c.http().Do(std::move(*req));
  if (!resp) return base::Fail(Refusal("无法读取下载文件，请重试"));
  struct Closer {
    web::ResponseBody* b;
    ~Closer() { (void)b->Close(); }
  } closer{resp->body.get()};
  if (resp->status != 200) return base::Fail(Refusal("下载源文件已不可用，请从原网页重新下载"));
  // The download list's lock is taken before the target is replaced and
  // held until the record is written: a list that cannot be written leaves
  // the chosen file as it was.
  std::optional<browser::browser::DownloadListLock> list_lock;
  // The callback's error comes back through SaveDownloadedStream and ends the save. The lock goes
  // into list_lock, outside the callback, because it is needed again after the call.
  base::Error saved = browser::browser::SaveDownloadedStream(target, *resp->body, resp->content_length, [&] {
    auto taken = browser::browser::DownloadListLock::Take(*store);
    if (!taken) return taken.error();
    list_lock.emplace(std::move(*taken));
    return base::Error();
  });
  if (saved) return base::Fail(saved);
  // From here the record describes the saved copy, with its own path and leaf, and no longer the
  // name the service gave.
  record.path = target;
  record.name = leaf;
  // Remember is given a copy, so the record returned to the caller is unaffected by what it does
  // with its argument.
  browser::browser::SavedDownload stored = record;
  // list_lock is filled in the callback alone, so this relies on a successful save having run it.
  if (base::Error err = list_lock->Remember(false, stored)) return base::Fail(err);
  record.saved_at = kZeroTime;
  return record;
}

}  // namespace tolv::files::fileopen
