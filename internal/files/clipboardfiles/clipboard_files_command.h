// The clipboard-files command, run by the desktop shell for its clipboard
// actions: files copied on this computer go to the guest as a cleaned tar
// archive, files copied in the guest arrive in this user's clipboard cache,
// selections are released, and the cache is managed, through the running
// service of the configuration file's folder.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/files/clipboardfiles/clipboardfiles.h"
#include "internal/foundation/web/client.h"

namespace tolv::files::clipboardfiles {

struct ClipboardFilesOptions {
  std::string config_path;
  std::string connection_id;  // empty: the service's own
  std::string action;         // "send", "receive", "release" or "cache"
  std::vector<std::string> args;
};

// The action's result as one JSON object: send, the service's upload reply
// ({"files":id}); receive, {"paths":[...],"cache_id":id}; release, the
// service's reply ({"ok":true}); cache, the cache's reply. A failure is one
// of the command's texts.
base::Result<std::string> ClipboardFilesForConnection(const ClipboardFilesOptions& options);

// The cleaned tar archive of host paths, written to out: the packing and the
// cleaning run at the same time, joined by a pipe, so the archive is never
// held in memory. The result joins both failures.
base::Error WriteClipboardArchive(base::Writer& out, const std::vector<std::string>& paths,
                                  bool allow_unclean);

// Unpacks a download into a new entry of the cache and reads the rest of the
// body for its status trailer; anything but "ok" releases the entry again.
base::Result<files::clipboardfiles::CacheStore::Received> ReceiveClipboardArchive(
    web::ClientResponse& resp, files::clipboardfiles::CacheStore& store);

}  // namespace tolv::files::clipboardfiles
