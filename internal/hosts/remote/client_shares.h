// Folder shares of this computer into the remote environment of the
// connected host. A share is registered in the gateway's table, its folder
// is served by one stream task over a "tolv-sftp-v1" upgrade sent through
// the session's own transport, and it becomes ready once the remote side
// confirms the mount at /run/client-projects/<id>. Every share ends with its
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/mounts.h"
#include "internal/hosts/remote/session.h"
#include "internal/foundation/web/conn.h"

namespace tolv::hosts::remote {

// One share, as the routes and the share-project command show it.
struct ClientProjectShare {
  std::string id;          // 32 lower-case hexadecimal digits
  std::string path;        // the shared folder on this computer, as checked
  std::string guest_path;  // "/run/client-projects/" + id
  bool readonly = false;
};

constexpr auto JsonFields(const ClientProjectShare*) {
  using S = ClientProjectShare;
  return json::Fields(json::Field("id", &S::id), json::Field("path", &S::path),
                      json::Field("guest_path", &S::guest_path),
                      json::Field("readonly", &S::readonly));
}

// Where the remote environment mounts client shares.
inline constexpr std::string_view kClientProjectsDir = mounts::kClientSharesDir;

// The identity of a directory on this computer.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An opened folder share: serves the folder on one stream.
class FolderShare {
 public:
  virtual ~FolderShare() = default;
  // Serves the folder on conn until the peer ends the stream, an error, or
  // conn is closed from another thread.
  virtual base::Error Serve(web::Conn& conn) = 0;
  // Ends serving and releases the folder; safe from any thread, more than
  // once.
  virtual void Close() = 0;
  // Whether the share's root is the directory of this identity.
  virtual bool MatchesRoot(const FileIdentity& id) const = 0;
};

// Opens the share of a checked folder, read-only or not.
using OpenFolderShareFunc = std::function<base::Result<std::unique_ptr<FolderShare>>(
    const std::string& folder, bool readonly)>;

// Opens folders as cloud shares: no links at all, no files with a second
// name, Windows-safe names, one stream in a share's life.
OpenFolderShareFunc OpenCloudFolderShare();

struct ClientSharesOptions {
  // The configuration directory the workspace rules check against.
  std::string config_dir;
  // OpenCloudFolderShare() when empty.
  OpenFolderShareFunc open_share;
  // How long the remote side has to take the stream and confirm the mount,
  // and how long to wait between confirmation requests.
  std::chrono::nanoseconds confirm_window = std::chrono::seconds(25);
  std::chrono::nanoseconds confirm_retry = std::chrono::milliseconds(180);
};

// The table of client shares. Its state is guarded by the gateway's lock,
// which it is given; the lock is held only to read or change the table,
// never across a network wait or a done signal.
class ClientShares {
 public:
  static constexpr size_t kMaxShares = 16;

  ClientShares(std::mutex& gateway_mu, ClientSharesOptions options);
  // Ends every share and joins the stream tasks.
  ~ClientShares();
  ClientShares(const ClientShares&) = delete;
  ClientShares& operator=(const ClientShares&) = delete;

  // Checks the folder: absolute, a valid workspace, on a local disk and
  // apart from the system directories. Gives the resolved folder.
  base::Result<std::string> Root(std::string_view folder) const;

  // Makes a share of the folder on the session and waits until the remote
  // side confirms it; ctx is the creating request's.
  base::Result<ClientProjectShare> Create(const base::Context& ctx,
                                          const std::shared_ptr<Session>& session,
                                          std::string_view folder, bool readonly);

  // The ready shares of the session, sorted by path in byte order.
  std::vector<ClientProjectShare> List(const std::shared_ptr<Session>& session) const;

  // Ends the share of this id when it belongs to the session and waits
  // until it is gone; false when there is no such share.
  bool End(const std::shared_ptr<Session>& session, std::string_view id);

  // Ends every share whose connection has ended, and waits for each.
  void DrainClosed();

  // Ends every share, waits for each and joins the stream tasks.
  void Close();

  // The number of shares in the table (ready or not).
  size_t Count() const;

 private:
  struct Grant;
  void StreamTask(std::shared_ptr<Grant> grant, std::shared_ptr<FolderShare> share,
                  std::string mount_url, std::shared_ptr<base::Signal> started,
                  std::shared_ptr<base::Signal> wake);
  // The ending of a share: its context, its folder, its grant, its done
  // signal.
  void Finish(const std::shared_ptr<Grant>& grant, FolderShare& share);

  std::mutex& mu_;  // the gateway's lock: guards table_
  ClientSharesOptions options_;
  std::map<std::string, std::shared_ptr<Grant>> table_;

  // The stream tasks, joined by Close.
  base::TaskGroup tasks_;
};

}  // namespace tolv::hosts::remote
